// Text and formatting functions, wildcard matching, directory links, and a few questions to the system.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

#include "hvrt/export.h"

// Operating-system version.
struct hvver {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t build;
};
// Seconds since 1970-01-01 UTC and the milliseconds within that second.
struct hvcurtime {
  std::int64_t seconds;
  std::uint32_t millis;
};
// Room that DetermineLinkPath may use in its path argument, terminator included.
inline constexpr std::size_t HV_LINKPATH_MAX = 1024;

// What printf would print, whole (no buffer to outgrow); "" for a null format or one the C library refuses.
HVRT_API std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same from a va_list, which it reads through a copy: the caller may use it again and ends it itself.
HVRT_API std::string formatTextV(const char* format, va_list args);
// Formats like printf and replaces s with the whole result; 0.
HVRT_API int hv_format(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// At most size - 1 characters and a NUL; the count written, or -1 when the result was cut.
HVRT_C int hv_vsnprintf(char* buffer, int size, const char* format, va_list args);
// Releases a buffer allocated with new[] and sets the pointer to null.
HVRT_C void hv_cleanbuffer(char** buffer);
// First occurrence of search in text without regard to case, pointing into text; null when absent.
HVRT_C char* stristr(const char* text, const char* search);
// Line feeds and carriage returns among the first length bytes become c; the length, or 0.
HVRT_C int ReplaceNewLines(char* buffer, int length, char c);
// Every occurrence of search replaced (no rescan) into out, which must be large enough; 0 replaced, 1 none.
HVRT_C int HVSubstituteSubstring(const char* text, const char* search, const char* replacement, char* out);
HVRT_C int FileNameHasWildCard(const char* name);
// '*' any run, '?' one character, '#' one digit; exact 0 compares without regard to case.
HVRT_C int WildCardMatch(const char* text, const char* pattern, int exact);
HVRT_C int isIPAddress(const char* text);
// Puts the processor letter of add-in program names in front of name (512 bytes).
HVRT_C void addLeadingCharacter(char* name);
HVRT_C char* stripLeadingCharacter(char* name);
// Resolves path below dataDir through "<dir>.dir" link files; path (HV_LINKPATH_MAX bytes) gets the result,
// which ends with '/'. 1 resolved, 0 not (path unchanged).
HVRT_C int DetermineLinkPath(char* path, const char* dataDir);
HVRT_C int GetOsVersion(hvver* version);
HVRT_C std::uint16_t GetOSPlatform(void);
// size: in the buffer size, out the characters written or the size needed; non-zero when written.
HVRT_C int hv_GetComputerName(char* buffer, std::uint32_t* size);
HVRT_C int HVGetCurrentTime(hvcurtime* now);
