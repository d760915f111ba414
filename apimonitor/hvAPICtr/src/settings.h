// What the units of the library share: their settings, log files and the once-a-second limit of warnings.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

class HVCLog;

namespace apictr {
inline constexpr const char* kTableSection = "API Control";
inline constexpr const char* kRingSection = "Memory Storage Buffer";
inline constexpr std::uint32_t kTableLogFile = 31004;  // "hvapictr.log"
inline constexpr std::uint32_t kRingLogFile = 31005;   // "hvmembuf.log"

// A size of section "Memory Storage Buffer" (component Brevant) from the leading digits of its text;
// values past 32 bits give 0xFFFFFFFF.
std::uint32_t sizeSetting(const char* name, const char* defaultText);
// "LogLevel" of the section, default "1".
std::string logLevel(const char* section);
// True for the first call in each second of the monotonic clock; last holds that second (plus one, so 0
// means never).
bool onceASecond(std::atomic<std::uint64_t>& last);
// A shared-memory error code as a level-1 line: codes 1 to 9 messages 27012 to 27020, others 27021, 0 none.
void logSharedMemoryError(HVCLog& log, int code, const char* segment);
}  // namespace apictr
