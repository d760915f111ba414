// time: the international settings block, from the Intl variables of the settings file.
#include <quillo/nquillo.h>

#include <cstring>

#include "os/text.h"
#include "time/qtime.h"

namespace quillo::time {
namespace {
// Copies the variable when it is set; values longer than the field are cut (never past the field).
void fromVar(const char* name, char* dst, size_t size) {
  char buf[64] = {};
  // An unset or empty variable leaves the default already in dst.
  if (OSGetEnvironmentString(name, buf, sizeof buf) && buf[0]) os::text::copyPadded(dst, size, buf);
}
}  // namespace

QINTL intlDefaults() {
  QINTL b;
  // Clears the fields not set below as well; flags starts at 0, so the clock is a 12-hour one
  // unless the settings say otherwise.
  std::memset(&b, 0, sizeof b);
  b.dateOrder = 0;
  b.currencyDigits = 2;
  os::text::copyPadded(b.amText, "AM");
  os::text::copyPadded(b.pmText, "PM");
  os::text::copyPadded(b.currencySymbol, "$");
  os::text::copyPadded(b.thousandSep, ",");
  os::text::copyPadded(b.decimalSep, ".");
  os::text::copyPadded(b.dateSep, "/");
  os::text::copyPadded(b.timeSep, ":");
  return b;
}

QINTL intlFromSettings() {
  QINTL b = intlDefaults();
  char buf[64] = {};
  // Each order can be given by name or by number; any other text keeps the default order 0.
  if (OSGetEnvironmentString("IntlDateOrder", buf, sizeof buf)) {
    if (os::text::asciiEqual(buf, "DMY") || std::strcmp(buf, "1") == 0)
      b.dateOrder = 1;
    else if (os::text::asciiEqual(buf, "YMD") || std::strcmp(buf, "2") == 0)
      b.dateOrder = 2;
  }
  // Empties the date order's text, so the test of buf[0] below cannot mistake it for this
  // variable's value.
  buf[0] = 0;
  // Any text but "0" turns the 24-hour clock on.
  if (OSGetEnvironmentString("IntlClock24", buf, sizeof buf) && buf[0] && std::strcmp(buf, "0") != 0)
    b.flags |= QINTL_24HOUR;
  // The currency symbol and digits have no variable here and keep their defaults.
  fromVar("IntlDateSep", b.dateSep, sizeof b.dateSep);
  fromVar("IntlTimeSep", b.timeSep, sizeof b.timeSep);
  fromVar("IntlThousandSep", b.thousandSep, sizeof b.thousandSep);
  fromVar("IntlDecimalSep", b.decimalSep, sizeof b.decimalSep);
  fromVar("IntlAM", b.amText, sizeof b.amText);
  fromVar("IntlPM", b.pmText, sizeof b.pmText);
  return b;
}

}  // namespace quillo::time

// Builds the block anew at each call and keeps no copy of it between calls.
extern "C" QUILLO_API QSTATUS qcIntlSettingsGet(QINTL* block) {
  if (!block) return QERR_BAD_ARG;
  *block = quillo::time::intlFromSettings();
  return NOERROR;
}
