// Time texts: any text parses to a time or is refused, under every date order and with the input's own
// separators; a parsed time writes as a text in every format.
#include <quillo/nquillo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "time/qtime.h"

namespace qt = quillo::time;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the settings block, the rest is the text.
  QINTL intl = qt::intlDefaults();
  const std::uint8_t a = data[0], b = data[1];
  intl.dateOrder = static_cast<uint8_t>(a % 3);
  if ((a >> 2) & 1) intl.flags |= QINTL_24HOUR;
  if (b & 1) intl.dateSep[0] = static_cast<char>(b >> 1);
  if (b & 2) intl.timeSep[0] = static_cast<char>(b >> 2);
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  auto writeAll = [&](const TIMEDATE& t) {
    for (int date = 0; date < 4; ++date)
      for (int time = 0; time < 4; ++time) {
        QTFMT fmt{static_cast<uint8_t>(date), static_cast<uint8_t>(time),
                  static_cast<uint8_t>((date + time) % 3), static_cast<uint8_t>((a >> 3) % 4)};
        qt::toText(t, &intl, &fmt);
      }
  };
  // The same bytes as a stored time value, whatever its bits say.
  if (text.size() >= 8) {
    TIMEDATE raw{};
    std::memcpy(&raw.lo, text.data(), 4);
    std::memcpy(&raw.hi, text.data() + 4, 4);
    writeAll(raw);
  }
  TIMEDATE t{};
  std::size_t used = 0;
  if (qt::parse(text, t, &used, &intl) != 0) return 0;
  if (used > text.size()) std::abort();  // consumed past the end
  writeAll(t);
  // Through the C calls, with a bounded text.
  char out[80];
  uint16_t len = 0;
  ConvertTIMEDATEToText(&intl, nullptr, &t, out, sizeof out, &len);
  if (len >= sizeof out) std::abort();
  char* p = text.data();
  TIMEDATE back{};
  ConvertTextToTIMEDATE(&intl, nullptr, &p,
                        static_cast<uint16_t>(text.size() > 0xFFFF ? 0xFFFF : text.size()), &back);
  if (p < text.data() || p > text.data() + text.size()) std::abort();
  return 0;
}
