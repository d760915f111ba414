// The monitor's lines in the server log.
#include "hvnrt/hvsrvlog.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hvnrt/hvquillo.h"
#include "hvrt/hvunit.h"

namespace {
// At most n bytes of a text, null counting as empty.
std::string bounded(const char* text, std::size_t n) {
  if (!text) return {};
  // strnlen stops after n bytes, so a text of 2,000 bytes is cut to its first 1,023 without being
  // read to its end.
  return std::string(text, strnlen(text, n));
}
}  // namespace

// The kind picks the wording of the line and whether the status goes with it. Kinds that use
// neither text nor status ignore what the caller passed for them.
HVNRT_C void LogQsfMessage(int kind, const char* text1, const char* text2, std::uint32_t status) {
  HV_GUARD_BEGIN
  // Each text keeps at most what its 1,024-byte platform buffer held.
  std::string a = bounded(text1, 1023), b = bounded(text2, 1023);
  // Keeps the low 14 bits and drops the flags above them: 0x4203 becomes 0x0203, logged as 515.
  int code = static_cast<int>(status & 0x3FFF);
  std::string line;
  // Stays 0 unless the kind reports an error, so that a status passed with an ordinary line does
  // not reach the log call.
  QSTATUS statusArg = 0;
  // snprintf returns the length the whole text needs, even when it had to cut it. With 600
  // characters, n is 600, the buffer grows to 601 for the terminator and the text is formatted
  // again. A negative result leaves the line empty.
  auto format = [&](const char* f, auto... args) {
    std::vector<char> buf(512);
    int n = std::snprintf(buf.data(), buf.size(), f, args...);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) >= buf.size()) {
      buf.resize(static_cast<std::size_t>(n) + 1);
      std::snprintf(buf.data(), buf.size(), f, args...);
    }
    line.assign(buf.data(), static_cast<std::size_t>(n));
  };
  switch (kind) {
    case 0:
      format("%s %s", a.c_str(), b.c_str());
      break;
    // Both kinds give the same line: status 259 with the text "Open failed" is logged as "Halvern
    // Monitor error: 259 Open failed".
    case 1:
    case 3:
      statusArg = static_cast<QSTATUS>(code);
      format("Halvern Monitor error: %d %s", code, a.c_str());
      break;
    case 2:
      line = a;
      break;  // the caller's text is data, never a format
    case 4:
      line = "Halvern Monitor";
      break;
    case 5:
      line = "Version 4.5";
      break;
    case 6:
      format("Halvern Monitor : %s command executed: %s", a.c_str(), b.c_str());
      break;
    case 7:
      format("Halvern Monitor : >>>>> %s trigger: %s", a.c_str(), b.c_str());
      break;
    case 8:
      format("Halvern Monitor : evaluating %s trigger: %s", a.c_str(), b.c_str());
      break;
    case 9:
      statusArg = static_cast<QSTATUS>(code);
      format("Halvern Monitor error message: %d  %s", code, a.c_str());
      break;
    case 10:
      format("Halvern Monitor pager explanation : %s  %s", a.c_str(), b.c_str());
      break;
    case 11:
      statusArg = static_cast<QSTATUS>(code);
      format("Halvern Monitor error number     : %d", code);
      break;
    case 12:
      format("Halvern Monitor error explanation: %s", a.c_str());
      break;
    case 13:
      statusArg = static_cast<QSTATUS>(code);
      format("Halvern Monitor OS error: %d %s", code, a.c_str());
      break;
    case 14:
      format("Halvern Monitor : evaluated to true: %s trigger: %s", a.c_str(), b.c_str());
      break;
    // A kind outside 0 to 14, negative ones included, still produces a line with both texts.
    default:
      format("Halvern Monitor : %s %s", a.c_str(), b.c_str());
      break;
  }
  hvAddInLogMessageText(line.c_str(), statusArg);
  HV_GUARD_END
}
