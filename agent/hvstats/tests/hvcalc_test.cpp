// The availability calculation over status logs the tests write: the five windows, the report and the
// published statistics, the start-up publish, and the calculation time across changes of the clocks (the
// tests run in a zone with daylight-saving time).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "stats_fixture.h"
#include "testing/timezone.h"

namespace {
using namespace statstest;

// Checks the calculation against status records placed at known distances from the end of the
// windows. Most log tests build the windows for the present moment, write records relative to
// w[0].end, and let StatusLogViewSearch or CalculateAvailability read them back. They then compare
// down minutes, covered minutes, stored reports and published values. The fixture sets the time
// zone for each test and takes back the clock offset that one of them sets.
constexpr int kHour = 3600;

class CalculationTest : public StatsTest {
 protected:
  // The offset sits in the process environment and would otherwise move the clock for later tests
  // in the same run.
  void TearDown() override {
    ::unsetenv("QUILLO_CLOCK_OFFSET");
    StatsTest::TearDown();
  }
  // The windows as a calculation now would begin them.
  void windowsNow(AvailabilityWindow (&w)[kWindows]) { InitAvailabilityWindows(w, now()); }

  // The dates in the tests rely on this zone: its clocks go back on 10/25/2026 and forward on
  // 03/28/2027.
  hvtest::ScopedTimeZone zone_{"Europe/Berlin"};
};

TEST_F(CalculationTest, WindowsEndAtTheLastCalculationTimeOfDay) {
  AvailabilityWindow w[kWindows];
  windowsNow(w);
  const TIMEDATE current = now();
  EXPECT_LE(qcTimeCompare(&w[0].end, &current), 0);
  // With the check before it, this places the end at a moment that has passed, but less than 24
  // hours ago.
  EXPECT_GT(qcTimeDiffFloat(&w[0].end, &current), -86400.0);
  EXPECT_NE(timeText(w[0].end).find(" 11:45:00 PM"), std::string::npos) << timeText(w[0].end);
  for (int i = 0; i < kWindows; ++i) {
    EXPECT_DOUBLE_EQ(qcTimeDiffFloat(&w[i].end, &w[i].start), kWindowDays[i] * 86400.0) << i;
    EXPECT_STREQ(w[i].lastStatus, "Up");
    EXPECT_EQ(w[i].done, 0);
  }
}

TEST_F(CalculationTest, DownTimeOfEachWindowFromTheStatusLog) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, const char*>> records;  // seconds from the window end, status (own server)
    double dailyDown, dailyMinutes, weeklyMinutes, monthlyMinutes;
  };
  const int day = 24 * kHour;
  // Offsets count from 11:45 PM: -15 h 45 min is 8:00 AM and -16 h 45 min is 7:00 AM, the hour
  // down of the first case. The expected minutes run from the oldest record to the end, capped at
  // the window's length: 38 h 45 min gives 2325 for week and month, but 1440 for the day.
  const std::vector<Case> cases = {
      {"an hour down today",
       {{-15 * kHour - 2700, "Up"}, {-16 * kHour - 2700, "Down"}, {-38 * kHour - 2700, "Up"}},
       60,
       1440,
       (38 * kHour + 2700) / 60.0,
       (38 * kHour + 2700) / 60.0},
      {"down since before the window, up an hour into it",
       {{-day + kHour, "Up"}, {-day - 3 * day, "Down"}},
       60,
       1440,
       (4 * day) / 60.0,
       (4 * day) / 60.0},
      {"two downs in a row count from the later",
       {{-16 * kHour, "Up"}, {-17 * kHour, "Down"}, {-18 * kHour, "Down"}},
       60,
       18 * 60,
       18 * 60,
       18 * 60},
      {"a log of ten days covers the week, not the month", {{-10 * day, "Up"}}, 0, 1440, 10080, 10 * 1440},
      {"covered without a down", {{-30 * kHour, "Up"}}, 0, 1440, 30 * 60, 30 * 60},
      {"a status that is neither counts as the last record", {{-10 * kHour, "Starting"}}, 0, 600, 600, 600},
      {"records after the end are left out",
       {{kHour, "Down"}, {2 * kHour, "Up"}, {-5 * kHour, "Up"}},
       0,
       300,
       300,
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected figures hold only over a case's own records; those of an earlier case would
    // change both the down time and the time covered.
    createDb(kStatsDb);
    // The search writes its results into the windows, so each case needs new ones.
    AvailabilityWindow w[kWindows];
    windowsNow(w);
    for (const auto& [seconds, status] : c.records) writeStatus({kSelf, status, shifted(w[0].end, seconds)});
    // Another server's records in the same database are not this server's availability.
    writeStatus({"Beta/Acme", "Down", shifted(w[0].end, -2 * kHour)});
    // If this hour were counted, "covered without a down" would show 60 daily minutes instead of
    // 0.
    writeStatus({"Beta/Acme", "Up", shifted(w[0].end, -kHour)});
    ASSERT_EQ(StatusLogViewSearch(w), 0);
    EXPECT_NEAR(w[0].downMinutes, c.dailyDown, 1e-6);
    EXPECT_NEAR(WindowMinutes(w[0], 1440), c.dailyMinutes, 1e-6);
    EXPECT_NEAR(WindowMinutes(w[1], 10080), c.weeklyMinutes, 1e-6);
    EXPECT_NEAR(WindowMinutes(w[2], 43200), c.monthlyMinutes, 1e-6);
  }
}

TEST_F(CalculationTest, CalculationStoresAndPublishesTheRatios) {
  AvailabilityWindow w[kWindows];
  windowsNow(w);
  // One hour down within every window. The record 400 days back covers even the 365-day window in
  // full, so each ratio divides by the window's nominal minutes.
  writeStatus({kSelf, "Up", shifted(w[0].end, -15 * kHour)});
  writeStatus({kSelf, "Down", shifted(w[0].end, -16 * kHour)});
  writeStatus({kSelf, "Up", shifted(w[0].end, -400 * 24 * kHour)});
  state().calculationDue = 1;
  const TIMEDATE next = state().nextCalculationTime;

  CalculateAvailability();
  EXPECT_EQ(state().calculationDue, 0);
  EXPECT_DOUBLE_EQ(qcTimeDiffFloat(&state().nextCalculationTime, &next), 86400.0) << "one day on";
  EXPECT_FALSE(setting(kLastCalculationTime).empty());
  auto reports = documents(kStatsDb, "Statistics Report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["Server.Name"], kSelf);
  EXPECT_NEAR(std::stod(reports[0]["Availability.Daily"]), 1380.0 / 1440, 1e-9);
  EXPECT_NEAR(std::stod(reports[0]["Availability.Weekly"]), (10080.0 - 60) / 10080, 1e-9);
  EXPECT_NEAR(std::stod(reports[0]["Availability.Yearly"]), (525600.0 - 60) / 525600, 1e-9);
  auto stats = published();
  // 1380 / 1440 = 0.95833 and 10020 / 10080 = 0.99405. As percentages with two decimals these are
  // 95.83 and 99.40, the latter published without its trailing zero.
  EXPECT_EQ(stats["Daily"], "95.83");
  EXPECT_EQ(stats["Weekly"], "99.4");
  EXPECT_EQ(stats["Time"], reports[0]["Availability.Time"]);
}

TEST_F(CalculationTest, AMissingStatusDatabaseLeavesNoReport) {
  state().statusDatabase = 1;  // hvstatus.qsf, which does not exist
  state().calculationDue = 1;
  const TIMEDATE next = state().nextCalculationTime;
  CalculateAvailability();
  // A failed run must still clear the flag, or no later pass could start a calculation. The next
  // time and the stored last time stay put, so the calculation remains due.
  EXPECT_EQ(state().calculationDue, 0);
  EXPECT_EQ(qcTimeCompare(&state().nextCalculationTime, &next), 0) << "tried again at the next pass";
  EXPECT_TRUE(setting(kLastCalculationTime).empty());
  EXPECT_TRUE(documents(kStatsDb, "Statistics Report").empty());
  bool logged = false;
  for (const std::string& line : serverLog())
    logged = logged || (line.find("(StatusLogViewSearch) FILE PATH/NAME - ") != std::string::npos &&
                        line.find(data_ + "/hvstatus.qsf") != std::string::npos);
  EXPECT_TRUE(logged);
}

TEST_F(CalculationTest, DueOnceWhenTheNextTimeHasCome) {
  const TIMEDATE current = now();
  struct Case {
    const char* what;
    int next, last;  // seconds from now
    int due;
  };
  for (const Case& c : {Case{"due", -60, -3600, 1}, Case{"not yet", 60, -3600, 0},
                        Case{"calculated after it", -60, -30, 0}}) {
    SCOPED_TRACE(c.what);
    // New for each case, since a flag left set by the "due" case would make the following ones
    // answer 0 for the wrong reason.
    std::atomic<int> flag{0};
    EXPECT_EQ(IsCalculationDue(shifted(current, c.next), shifted(current, c.last), flag), c.due);
    EXPECT_EQ(flag, c.due);
    EXPECT_EQ(IsCalculationDue(shifted(current, c.next), shifted(current, c.last), flag), 0) << "once only";
  }
}

TEST_F(CalculationTest, TheNextCalculationStaysAtTheLocalHourAcrossClockChanges) {
  struct Case {
    const char* lastCalculation;
    const char* next;
  };
  for (const Case& c : {Case{"03/27/2027 11:45:30 PM", "03/28/2027 11:45:00 PM"},     // a 23-hour day
                        Case{"10/24/2026 11:45:30 PM", "10/25/2026 11:45:00 PM"},     // a 25-hour day
                        Case{"06/10/2026 11:45:30 PM", "06/11/2026 11:45:00 PM"}}) {  // no change
    SCOPED_TRACE(c.lastCalculation);
    // Each last calculation is 30 seconds past the configured time, so the next one falls a day
    // later. From 03/27/2027, 24 hours lead to 12:45 AM on the 29th and an hour comes off; from
    // 10/24/2026 they lead to 10:45 PM on the 25th and an hour is added.
    state().lastCalculationTime = at(c.lastCalculation);
    state().nextCalculationTime = state().configuredCalculationTime;  // as the service loop sets it
    ComputeNextCalculationTime(1);
    EXPECT_EQ(timeText(state().nextCalculationTime), c.next);
  }
  // From now: the configured time of day today, or tomorrow once it has passed.
  state().nextCalculationTime = state().configuredCalculationTime;
  ComputeNextCalculationTime(0);
  const TIMEDATE current = now();
  EXPECT_GE(qcTimeCompare(&state().nextCalculationTime, &current), 0);
  EXPECT_LE(qcTimeDiffFloat(&state().nextCalculationTime, &current), 86400.0);
}

TEST_F(CalculationTest, DownTimeAcrossTheChangeToSummerTimeIsRealTime) {
  // The calculation runs on the morning after the clocks went forward.
  const TIMEDATE target = at("03/29/2027 10:00:00 AM");
  // Read before the offset is set; afterwards the clock would already be moved and the difference
  // to the target wrong.
  const TIMEDATE real = now();
  ::setenv("QUILLO_CLOCK_OFFSET",
           std::to_string(static_cast<long long>(qcTimeDiffFloat(&target, &real))).c_str(), 1);
  // Lies before the window's start at 10:45 PM, so the whole 1440 minutes are covered.
  writeStatus({kSelf, "Up", at("03/27/2027 09:00:00 PM")});
  // The clocks jump from 2:00 to 3:00 that night: 1:30 to 3:30 looks like two hours on the wall
  // but is 60 minutes.
  writeStatus({kSelf, "Down", at("03/28/2027 01:30:00 AM")});
  writeStatus({kSelf, "Up", at("03/28/2027 03:30:00 AM")});  // one real hour later
  AvailabilityWindow w[kWindows];
  windowsNow(w);
  EXPECT_EQ(timeText(w[0].end), "03/28/2027 11:45:00 PM");
  EXPECT_EQ(timeText(w[0].start), "03/27/2027 10:45:00 PM") << "24 hours back";
  ASSERT_EQ(StatusLogViewSearch(w), 0);
  EXPECT_NEAR(w[0].downMinutes, 60, 1e-6);
  EXPECT_NEAR(WindowMinutes(w[0], 1440), 1440, 1e-6);
}

TEST_F(CalculationTest, StartUpPublishesThisServersLatestReport) {
  const TIMEDATE current = now();
  // The reports are not written in order of their times. The one expected, an hour old with 0.75,
  // is neither the last written nor the newest of all, so both the server name and the report time
  // have to decide.
  writeReport(kSelf, shifted(current, -3 * kHour), 0.25);
  writeReport(kSelf, shifted(current, -kHour), 0.75);
  writeReport("", shifted(current, -2 * kHour), 0.5);
  writeReport("Beta/Acme", current, 0.1);  // another server's, newer
  state().statusDatabase = 1;              // the status log elsewhere: the reports are still read here
  PublishLastReport(shifted(current, -24 * kHour));
  auto stats = published();
  EXPECT_EQ(stats["Daily"], "75");
  EXPECT_EQ(stats["Weekly"], "50");
  EXPECT_EQ(stats["Yearly"], "80");
  EXPECT_EQ(stats["Time"], timeText(shifted(current, -kHour)));
}

TEST_F(CalculationTest, StartUpWithoutAReportPublishesAHundred) {
  // With no report found, the ratios keep their presets of 1, which are published as 100.
  PublishLastReport(now());
  auto stats = published();
  for (const char* name : {"Daily", "Weekly", "Monthly", "Quarterly", "Yearly"})
    EXPECT_EQ(stats[name], "100") << name;
  EXPECT_FALSE(stats["Time"].empty());
}
}  // namespace
