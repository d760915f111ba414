/*
 * Reads the library's sizes and log levels from the profile as text, and holds two logging
 * helpers, a once-a-second limit and a mapping of error codes to messages.
 */
#include "settings.h"

#include "hvnrt/hvLog.h"
#include "hvrt/hvparam.h"
#include "os/clock.h"

namespace apictr {
std::uint32_t sizeSetting(const char* name, const char* defaultText) {
  std::string text = GetProfileStr(HV_COMPONENT_BREVANT, kRingSection, name, defaultText);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap however long the text is.
    if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(value);
}

std::string logLevel(const char* section) {
  return GetProfileStr(HV_COMPONENT_BREVANT, section, "LogLevel", "1");
}

bool onceASecond(std::atomic<std::uint64_t>& last) {
  std::uint64_t second = os::clock::steadyMs() / 1000 + 1;
  std::uint64_t seen = last.load(std::memory_order_relaxed);
  // When threads race within one second, the exchange succeeds for one of them and the others get
  // false.
  return seen != second && last.compare_exchange_strong(seen, second, std::memory_order_relaxed);
}

void logSharedMemoryError(HVCLog& log, int code, const char* segment) {
  if (code == 0) return;
  std::uint32_t id = code >= 1 && code <= 9 ? 27011 + static_cast<std::uint32_t>(code) : 27021;
  log.LogMsg(id, 1, segment ? segment : "");
}
}  // namespace apictr
