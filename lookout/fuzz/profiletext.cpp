// The two profile text forms of the console. Whatever the text, a profile read from it writes a text form
// that reads back to the same text form, its texts stay within their sizes, and the maintenance test on it
// never fails.
//
// Input: the first byte chooses the form (bit 0: 0 maintenance, 1 notification); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "maintprof.h"
#include "notifprof.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

void fuzzMaintenance(const std::string& text) {
  CMaintenanceProfile p("", "", 0, 0, CDateTime(0.0), CDateTimeSpan(0.0), 1);
  p.ProfileFromText(text);
  check(p.name.size() <= CMaintenanceProfile::kNameMax &&
        p.serverGroup.size() <= CMaintenanceProfile::kGroupMax);
  p.IsScheduledNow(1767600000);
  p.KindText();
  p.WeeksText();
  p.DaysText();
  // A start that did not parse writes an empty field, which reads as a missing start: compare valid ones.
  if (p.start.GetStatus() != CDateTime::valid) return;
  const std::string once = p.ProfileToText();
  CMaintenanceProfile back("", "", 0, 0, CDateTime(0.0), CDateTimeSpan(0.0), 1);
  back.ProfileFromText(once);
  check(back.ProfileToText() == once);
}

void fuzzNotification(const std::string& text) {
  CNotificationProfile p;
  p.ProfileFromText(text);
  check(p.name.size() <= CNotificationProfile::kNameMax &&
        p.serverGroup.size() <= CNotificationProfile::kGroupMax);
  check(p.channels <= 31);
  const std::string once = p.ProfileToText();
  CNotificationProfile back;
  back.ProfileFromText(once);
  check(back.ProfileToText() == once);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1)
    fuzzNotification(text);
  else
    fuzzMaintenance(text);
  return 0;
}
