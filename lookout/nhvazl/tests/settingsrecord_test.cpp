// The console record of the monitoring settings, by message version, both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settingsdoc.h"

namespace {

// Joins the fields as a console record does, with separators between them and none at the end.
std::string rec(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Skipped for the first field; a leading separator would make the record start with an empty
    // field and shift the others by one.
    if (i) out += kFieldSeparator;
    out += fields[i];
  }
  return out;
}

// Later versions only append: 3 adds the logging flag again and its frequency, 5 adds
// housekeeping, its action, agent monitoring and its threshold. The numbers differ from each
// other, so two swapped fields would show.
TEST(SettingsRecord, FormatByVersion) {
  MonitoringSettings s;
  s.frequency = 60;
  s.threshold = 250;
  s.activityLogging = true;
  s.activityFrequency = 10;
  s.housekeeping = true;
  s.housekeepingAction = 2;
  s.agentMonitoring = false;
  s.agentThreshold = 30;
  struct Case {
    int version;
    std::string record;
  };
  const std::vector<Case> cases = {
      {1, rec({"17", "60", "250", "1"})},
      {2, rec({"17", "60", "250", "1"})},
      {3, rec({"17", "60", "250", "1", "1", "10"})},
      {4, rec({"17", "60", "250", "1", "1", "10"})},
      {5, rec({"17", "60", "250", "1", "1", "10", "1", "2", "0", "30"})},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSettingsRecord(17, s, c.version), c.record) << c.version;
  // Outside versions 1 to 5 the result is an empty optional, which a caller can tell from an empty
  // record.
  EXPECT_FALSE(FormatSettingsRecord(17, s, 0).has_value());
  EXPECT_FALSE(FormatSettingsRecord(17, s, 6).has_value());
}

// The first field, the document's id, is read past and has no place in the settings. Fields a
// record does not carry must keep what the caller's settings held.
TEST(SettingsRecord, ParseByVersion) {
  struct Case {
    int version;
    std::string text;
    MonitoringSettings want;
  };
  MonitoringSettings defaults;
  // Each expectation starts from a fresh copy of the defaults and changes only what its record
  // carries, so a parser that touches another field fails the comparison.
  auto with = [&](auto f) {
    MonitoringSettings s = defaults;
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      // Versions 1 and 2: frequency and threshold; activity logging off whatever the fourth field says.
      {1, rec({"0", "60", "250", "1"}), with([](auto& s) { s.frequency = 60, s.threshold = 250; })},
      // Versions 3 and 4: the fourth field is ignored, the fifth is the flag.
      {3, rec({"0", "60", "250", "0", "1", "10"}), with([](auto& s) {
         s.frequency = 60, s.threshold = 250, s.activityLogging = true, s.activityFrequency = 10;
       })},
      {4, rec({"0", "60", "250", "1", "0", "10"}),
       with([](auto& s) { s.frequency = 60, s.threshold = 250, s.activityFrequency = 10; })},
      {5, rec({"0", "45", "90", "0", "1", "20", "1", "2", "0", "40"}), with([](auto& s) {
         // After the leading 0 the fields are 45, 90, the ignored fourth, flag 1 and 20, followed
         // by the four that only version 5 has.
         s.frequency = 45, s.threshold = 90, s.activityLogging = true, s.activityFrequency = 20;
         s.housekeeping = true, s.housekeepingAction = 2, s.agentMonitoring = false, s.agentThreshold = 40;
       })},
      // Parsing stops at the first field that is no number; the rest keep their values.
      {5, rec({"0", "45", "x", "0", "1"}), with([](auto& s) { s.frequency = 45; })},
      // A separator position takes any one character.
      {3, "0;60|250 0,1.10", with([](auto& s) {
         // Read as 0, 60, 250, 0, 1, 10: the dot in "1.10" stands at a separator position and is
         // no decimal point.
         s.frequency = 60, s.threshold = 250, s.activityLogging = true, s.activityFrequency = 10;
       })},
      {5, "", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MonitoringSettings got;
    // For versions 3 to 5 it starts as false, so a record that breaks off before the flag has to
    // leave it off.
    got.activityLogging = c.version <= 2;  // versions 1 and 2 must turn it off
    // A record that is empty or breaks off early still counts as parsed; false is kept for an
    // unsupported version.
    ASSERT_TRUE(ParseSettingsRecord(c.text.c_str(), c.version, got));
    EXPECT_EQ(got.frequency, c.want.frequency);
    EXPECT_EQ(got.threshold, c.want.threshold);
    EXPECT_EQ(got.activityLogging, c.want.activityLogging);
    EXPECT_EQ(got.activityFrequency, c.want.activityFrequency);
    EXPECT_EQ(got.housekeeping, c.want.housekeeping);
    EXPECT_EQ(got.housekeepingAction, c.want.housekeepingAction);
    EXPECT_EQ(got.agentMonitoring, c.want.agentMonitoring);
    EXPECT_EQ(got.agentThreshold, c.want.agentThreshold);
  }
  MonitoringSettings s;
  EXPECT_FALSE(
      ParseSettingsRecord("0\x1f"
                          "60",
                          0, s));
  EXPECT_FALSE(
      ParseSettingsRecord("0\x1f"
                          "60",
                          6, s));
  // Still the default and not the 60 in the text: a refused version leaves the settings untouched.
  EXPECT_EQ(s.frequency, 300);
}

// The trip is checked by formatting again: a version 5 record carries all the settings, so equal
// records mean that no field was lost or swapped on the way.
TEST(SettingsRecord, FormatThenParseKeepsEveryField) {
  MonitoringSettings s;
  s.frequency = 3000, s.threshold = 0, s.activityLogging = true, s.activityFrequency = 1;
  s.housekeeping = true, s.housekeepingAction = 2, s.agentMonitoring = false, s.agentThreshold = -5;
  std::optional<std::string> r = FormatSettingsRecord(99, s, 5);
  // Has to stop the test when empty, since the next lines dereference the optional.
  ASSERT_TRUE(r);
  MonitoringSettings back;
  ASSERT_TRUE(ParseSettingsRecord(r->c_str(), 5, back));
  EXPECT_EQ(FormatSettingsRecord(99, back, 5), r);
}

// A value out of range becomes the default 300, not the nearest bound: 14 gives 300, not 15. The
// bounds 15 and 3000 are themselves allowed, and a fraction is cut off, so 15.9 gives 15.
TEST(SettingsRecord, FrequencyRange) {
  struct Case {
    // A double, so that 1e12, which does not fit in a 32-bit int, can be passed in; the range has
    // to be tested before the conversion.
    double in;
    int out;
  };
  for (const Case& c :
       std::vector<Case>{{14, 300}, {15, 15}, {3000, 3000}, {3001, 300}, {15.9, 15}, {-20, 300}, {1e12, 300}})
    EXPECT_EQ(ClampFrequency(c.in), c.out) << c.in;
}

}  // namespace
