// The Lookout's readers of console text: a time of day as a maintenance window gives it, and the record of
// the monitoring settings in each message version. Whatever the text, a parsed time is a time of day on
// 30 December 1899 that formats within its buffer, and a parsed record formats back into a record that
// parses to the same settings.
//
// Input: the first byte chooses the reader (bit 0: 0 time, 1 settings record) and, for a record, the
// message version (the next three bits, 0 to 7); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "datetime.h"
#include "settingsdoc.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

void fuzzTime(const std::string& text) {
  CDateTime d(12345.5);
  bool ok = d.ParseTime(text.c_str());
  check(ok == (d.GetStatus() == CDateTime::valid));
  if (!ok) return;
  check(d.Value() >= 0 && d.Value() < 1);
  check(d.GetDay() == 30 && d.GetMonth() == 12 && d.GetYear() == 1899);
  check(d.GetHour() >= 0 && d.GetHour() < 24 && d.GetMinute() >= 0 && d.GetMinute() < 60);
  char out[16];
  d.Format(out, sizeof out);
  check(std::string(out).size() < sizeof out);
  CDateTimeSpan span;
  check(span.ParseTime(text.c_str()) && span.Value() == d.Value());
}

void fuzzRecord(const std::string& text, int version) {
  MonitoringSettings s;
  bool ok = ParseSettingsRecord(text.c_str(), version, s);
  check(ok == (version >= 1 && version <= 5));
  if (!ok) return;
  if (version <= 2) check(!s.activityLogging);
  std::optional<std::string> record = FormatSettingsRecord(0, s, version);
  check(record.has_value());
  MonitoringSettings back;
  check(ParseSettingsRecord(record->c_str(), version, back));
  check(FormatSettingsRecord(0, back, version) == record);
  check(ClampFrequency(s.frequency) >= 15 && ClampFrequency(s.frequency) <= 3000);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The readers take NUL-terminated texts.
  text = text.substr(0, text.find('\0'));
  if (data[0] & 1)
    fuzzRecord(text, (data[0] >> 1) & 7);
  else
    fuzzTime(text);
  return 0;
}
