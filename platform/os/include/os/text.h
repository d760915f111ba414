// Character sets (native locale set vs the platform's UTF-8), multibyte-aware case handling, trimming and
// splitting, and the one bounded copy of a text into a fixed field.
#pragma once
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "os/err.h"

namespace os::text {
// $QUILLO_NATIVE_CHARSET, else the locale's codeset; an ASCII codeset counts as ISO-8859-1.
OS_API const std::string& nativeCharset();
inline constexpr const char* kPlatformCharset = "UTF-8";
OS_API std::string nativeToPlatform(std::string_view);
OS_API std::string platformToNative(std::string_view);
OS_API std::u16string nativeToUtf16(std::string_view);
OS_API std::string utf16ToNative(std::u16string_view);
// Unmappable characters become '?', invalid input one '?' per byte; the conversion goes on.
OS_API std::string convert(std::string_view, const char* from, const char* to);
// Whether every byte is below 0x80.
OS_API bool isAscii(std::string_view);
// Whether a set writes the 128 ASCII characters as their own bytes (so ASCII text passes between two such
// sets unchanged); the platform's set and the native set are answered without a lock or an allocation.
OS_API bool keepsAscii(const char* charset);
OS_API std::string upper(std::string_view);
OS_API std::string lower(std::string_view);
// The same into out, which keeps its capacity (s must not lie in out).
OS_API void lower(std::string_view s, std::string& out);
// Compared as their lower() forms would compare (bytes unsigned), without building them or allocating.
OS_API int icompare(std::string_view, std::string_view);  // -1, 0, 1
OS_API bool iequal(std::string_view, std::string_view);
// The offset of the character where pattern's lower() form first occurs in text's; 0 for an empty pattern,
// npos when absent. Allocates nothing.
OS_API std::size_t ifind(std::string_view text, std::string_view pattern);
// ASCII-only folding, for names (hive keys, INI sections) whose bytes from 0x80 compare exactly.
OS_API int asciiCompare(std::string_view, std::string_view);
OS_API bool asciiEqual(std::string_view, std::string_view);
OS_API std::string asciiLower(std::string_view);
OS_API std::string asciiUpper(std::string_view);
// The view without leading and trailing blanks, tabs, carriage returns and line feeds; without those at its
// start only, or at its end only.
OS_API std::string_view trim(std::string_view);
OS_API std::string_view trimLeading(std::string_view);
OS_API std::string_view trimTrailing(std::string_view);
// The lines of a text: split at '\n', a '\r' at the end of each dropped (a CR elsewhere stays); a final '\n'
// ends the last line rather than starting an empty one, so "" and "\n" give none and one empty line, "a\n\n"
// gives "a" and "".
OS_API std::vector<std::string> lines(std::string_view);
// Every field between separators, empty ones included ("" gives one empty field); trimmed when asked.
OS_API std::vector<std::string> split(std::string_view, char separator, bool trimFields = false);
// The same where a field ends at any one of the separators (";," for a names list).
OS_API std::vector<std::string> split(std::string_view, std::string_view separators, bool trimFields = false);
// The entries of a list such as "a, b;,c" or a search path: the fields of split, trimmed unless asked not to,
// empty ones left out.
OS_API std::vector<std::string> splitList(std::string_view, std::string_view separators,
                                          bool trimFields = true);
// The entries of a list such as a names list: the fields between any of the separators with their leading
// blanks skipped (trailing ones stay), those left empty dropped.
OS_API std::vector<std::string> splitEntries(std::string_view, std::string_view separators);
// Copies a text into a fixed field of `size` bytes: cut to size - 1 bytes, always terminated, the bytes after
// the terminator left as they were; returns the length copied. A size of 0 (or a null field) writes nothing
// and gives 0; the text may overlap the field.
inline std::size_t copyTo(char* field, std::size_t size, std::string_view text) {
  if (!field || size == 0) return 0;
  const std::size_t n = text.size() < size ? text.size() : size - 1;
  if (n) std::memmove(field, text.data(), n);
  field[n] = 0;
  return n;
}
// The same for a C text, read no further than the field holds (so it need not be terminated there); null is
// "".
inline std::size_t copyTo(char* field, std::size_t size, const char* text) {
  if (!field || size == 0) return 0;
  return copyTo(field, size, std::string_view(text ? text : "", text ? strnlen(text, size - 1) : 0));
}
// The field's size taken from its array type.
template <std::size_t N, class Text>
std::size_t copyTo(char (&field)[N], const Text& text) {
  return copyTo(field, N, text);
}
// copyTo with every byte after the text cleared, for a field that is written out whole (a record of a file,
// a request on the wire), where nothing of an earlier value may stay behind.
template <class Text>
std::size_t copyPadded(char* field, std::size_t size, const Text& text) {
  const std::size_t n = copyTo(field, size, text);
  if (field && size > n) std::memset(field + n, 0, size - n);
  return n;
}
template <std::size_t N, class Text>
std::size_t copyPadded(char (&field)[N], const Text& text) {
  return copyPadded(field, N, text);
}
// Every control byte (0x00 to 0x1F, and DEL) as a blank, except those named in `keep`: a text from outside
// made safe for a one-line record (a log line, a field of a line-based text), or kept to its lines with keep
// "\n".
OS_API void blankControls(std::string& text, std::string_view keep = {});
// The words of a command line: split at blanks and tabs, a double-quoted part (quotes dropped) belongs to its
// word, so `set "a b"` is two words and `""` one empty word.
OS_API std::vector<std::string> words(std::string_view line);
// Bytes as lower-case hexadecimal digits, two per byte.
OS_API std::string hex(std::string_view bytes);
// The bytes of hexadecimal digits (either case); false for an odd count or another character, `out` then
// unspecified.
OS_API bool unhex(std::string_view digits, std::string& out);
}  // namespace os::text
