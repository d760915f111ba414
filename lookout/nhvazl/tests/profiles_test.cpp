// Maintenance windows at exact moments (midnight, the last second of a window, the last days of months),
// the two profile text forms both ways, and the profile lists with their default and walks.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "maintprof.h"
#include "notifprof.h"

namespace {
constexpr char kSep = '\x1f';

// A local time; January 2026 (no daylight saving change in it): the 5th is a Monday.
std::time_t at(int year, int month, int day, int hour, int minute, int second) {
  // Zeroes the fields not set below. tm_year counts from 1900 and tm_mon from 0, so January 2026
  // is stored as 126 and 0.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
  // claim that it does not.
  t.tm_isdst = -1;
  return std::mktime(&t);
}
CDateTime timeOfDay(int h, int m) {
  CDateTime t;
  t.SetTime(h, m, 0);
  return t;
}
// Every profile made here has id 1 and the group "*", so a test that lists several must set their
// ids itself. The length is given in minutes and may exceed an hour or a day.
CMaintenanceProfile window(std::uint32_t flags, std::uint32_t days, int h, int m, int minutes) {
  return CMaintenanceProfile("w", "*", flags, days, timeOfDay(h, m), CDateTimeSpan(0, 0, minutes, 0), 1);
}
std::string fields(const std::vector<std::string>& f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) out += (i ? std::string(1, kSep) : "") + f[i];
  return out;
}

TEST(MaintenanceWindow, TestsInSequenceKeepTheWindowState) {
  struct Probe {
    int day, h, m, s;
    bool in;
  };
  struct Case {
    const char* what;
    std::uint32_t flags, days;
    int h, m, minutes;
    std::vector<Probe> probes;  // in order, on one profile
  };
  // In weekly profiles the days are weekday bits, Monday 1 and Tuesday 2.
  const std::uint32_t daily = kMaintDaily | kMaintRecurring, weekly = kMaintWeekly | kMaintRecurring;
  // A window across midnight belongs to the day it began: Tuesday the 6th at 01:00 is inside
  // Monday's window, but outside the Tuesday one, which is met on the 7th at 01:00. The end
  // depends on state. From 22:00 for 240 minutes, a profile already inside stays in at 02:00:01
  // and leaves at 02:00:02. From 10:00 for 60 minutes, one already inside stays in at 11:00:00 and
  // leaves at 11:00:01, while a first test at 11:00:00 does not enter.
  const std::vector<Case> cases = {
      {"daily across midnight",
       daily,
       0,
       22,
       0,
       240,
       {{5, 21, 59, 59, false}, {5, 22, 0, 0, true}, {6, 2, 0, 1, true}, {6, 2, 0, 2, false}}},
      {"Monday only, entered on Monday",
       weekly,
       1,
       22,
       0,
       240,
       {{5, 22, 0, 0, true}, {6, 2, 0, 1, true}, {6, 2, 0, 2, false}, {6, 22, 0, 0, false}}},
      {"Monday only, first test on Tuesday night", weekly, 1, 22, 0, 240, {{6, 1, 0, 0, true}}},
      {"Tuesday only", weekly, 2, 22, 0, 240, {{6, 1, 0, 0, false}, {7, 1, 0, 0, true}}},
      {"not across midnight: not entered at its end", daily, 0, 10, 0, 60, {{5, 11, 0, 0, false}}},
      {"not across midnight: kept at its end",
       daily,
       0,
       10,
       0,
       60,
       {{5, 10, 30, 0, true}, {5, 11, 0, 0, true}, {5, 11, 0, 1, false}}},
      {"length 0", daily, 0, 10, 0, 0, {{5, 10, 0, 0, false}, {5, 10, 0, 30, false}}},
      {"invalid kind", kMaintDaily, 0, 10, 0, 60, {{5, 10, 30, 0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One profile serves all probes of a case, so that each answer builds on the state left by the
    // one before; a new case starts outside its window.
    CMaintenanceProfile p = window(c.flags, c.days, c.h, c.m, c.minutes);
    for (const Probe& pr : c.probes)
      EXPECT_EQ(p.IsScheduledNow(at(2026, 1, pr.day, pr.h, pr.m, pr.s)), pr.in)
          << pr.day << " " << pr.h << ":" << pr.m << ":" << pr.s;
  }
}

TEST(MaintenanceWindow, ANonRecurringWindowExpiresWhenItEnds) {
  CMaintenanceProfile p = window(kMaintDaily | kMaintOnce, 0, 10, 0, 60);
  EXPECT_TRUE(p.IsScheduledNow(at(2026, 1, 5, 10, 30, 0)));
  EXPECT_EQ(p.expired, 0u);
  // The expiry is noticed by the test itself: this call finds the window over and sets expired,
  // which no clock does in the background.
  EXPECT_FALSE(p.IsScheduledNow(at(2026, 1, 5, 11, 30, 0)));
  EXPECT_EQ(p.expired, 1u);
}

TEST(MaintenanceWindow, ScheduledDays) {
  struct Case {
    const char* what;
    std::uint32_t flags, days;
    int year, month, day;
    bool on;
  };
  const std::uint32_t monthly = kMaintMonthly | kMaintRecurring, dom = kMaintDayOfMonth | kMaintRecurring;
  // Weekday bits run from Monday as 1 to Sunday as 64, which makes Friday the fifth bit.
  const std::uint32_t friday = 16;
  // Monthly days are a day number, with 32 for the last day. 31 is not moved to the end of a
  // shorter month, so April 30th fails. With kMaintDayOfMonth a week bit and a weekday bit must
  // both match. December 2026 ends on the 31st, so its last seven days begin on the 25th: that
  // Friday counts and the 18th does not.
  const std::vector<Case> cases = {
      {"day 31 in January", monthly, 31, 2026, 1, 31, true},
      {"day 31 not on April's last", monthly, 31, 2026, 4, 30, false},
      {"last day, common February", monthly, 32, 2026, 2, 28, true},
      {"last day, leap February 28th", monthly, 32, 2028, 2, 28, false},
      {"last day, leap February 29th", monthly, 32, 2028, 2, 29, true},
      {"day 15", monthly, 15, 2026, 3, 15, true},
      {"last Friday of December", dom, friday | kWeekLast, 2026, 12, 25, true},
      {"a Friday before the last week", dom, friday | kWeekLast, 2026, 12, 18, false},
      {"last Friday of January", dom, friday | kWeekLast, 2026, 1, 30, true},
      {"no week bit", dom, friday, 2026, 12, 25, false},
      {"first Friday", dom, friday | kWeekFirst, 2026, 1, 2, true},
      {"first week, wrong weekday", dom, friday | kWeekFirst, 2026, 1, 3, false},
      {"weekly Sunday", kMaintWeekly | kMaintRecurring, 64, 2026, 1, 4, true},
      {"weekly Sunday on a Saturday", kMaintWeekly | kMaintRecurring, 64, 2026, 1, 3, false},
      {"daily", kMaintDaily | kMaintRecurring, 0, 2026, 7, 9, true},
  };
  for (const Case& c : cases) {
    CMaintenanceProfile p = window(c.flags, c.days, 1, 0, 10);
    // Noon lies outside the window of 01:00 to 01:10, yet the day counts as scheduled:
    // IsScheduledDay looks at the date and not at the hours.
    CDateTime date(c.year, c.month, c.day, 12, 0, 0);
    EXPECT_EQ(p.IsScheduledDay(date), c.on) << c.what;
  }
}

TEST(MaintenanceProfile, InvalidFlagsAndDaysAreNotStored) {
  struct Case {
    std::uint32_t flags, days, storedFlags, storedDays;
  };
  // Flags that do not fit together clear both values: 0x01 has neither 0x10 nor 0x20, 0x31 has
  // both, and 0x03 has two kinds. With valid flags, unfit days alone become 0: 33 is past the 32
  // for the last day, 0x1000 is a week without a weekday, and 128 is above Sunday's 64.
  for (const Case& c : std::vector<Case>{{0x21, 5, 0x21, 5},
                                         {0x01, 5, 0, 0},
                                         {0x31, 5, 0, 0},
                                         {0x03, 5, 0, 0},
                                         {0x24, 32, 0x24, 32},
                                         {0x24, 33, 0x24, 0},
                                         {0x28, 0x1010, 0x28, 0x1010},
                                         {0x28, 0x1000, 0x28, 0},
                                         {0x22, 128, 0x22, 0}}) {
    CMaintenanceProfile p = window(c.flags, c.days, 1, 0, 10);
    EXPECT_EQ(p.flags, c.storedFlags) << std::hex << c.flags;
    EXPECT_EQ(p.days, c.storedDays) << std::hex << c.flags << " " << c.days;
  }
}

TEST(MaintenanceProfile, CrossesMidnight) {
  struct Case {
    int h, minutes;
    std::uint32_t crosses;
  };
  // 22:00 plus 240 minutes passes midnight and 10:00 plus 60 does not. A full day of 1440 minutes
  // still counts as crossing, but 1500, which is longer than a day, gives 0, as does an empty
  // window.
  for (const Case& c : std::vector<Case>{{22, 240, 1}, {10, 60, 0}, {10, 1440, 1}, {10, 1500, 0}, {10, 0, 0}})
    EXPECT_EQ(window(0x21, 0, c.h, 0, c.minutes).crossesMidnight, c.crosses) << c.h << "+" << c.minutes;
}

TEST(MaintenanceProfile, DisplayTexts) {
  // 65 is Sunday's 64 plus Monday's 1; the text puts Sunday first although its bit is the highest.
  CMaintenanceProfile weekly = window(0x22, 65, 1, 0, 10);
  EXPECT_EQ(weekly.KindText(), "Weekly");
  EXPECT_EQ(weekly.DaysText(), "Sunday,Monday");
  // One number feeds two texts: 0x100 and 0x1000 go to the weeks, 1 and 16 to the weekdays.
  CMaintenanceProfile dom = window(0x28, 0x1000 | 0x100 | 16 | 1, 1, 0, 10);
  EXPECT_EQ(dom.KindText(), "Day of Month");
  EXPECT_EQ(dom.WeeksText(), "1st,Last");
  EXPECT_EQ(dom.DaysText(), "Monday,Friday");
  EXPECT_EQ(window(0x24, 32, 1, 0, 10).DaysText(), "Last");
  EXPECT_EQ(window(0x24, 7, 1, 0, 10).DaysText(), "7");
  EXPECT_EQ(window(0x21, 0, 1, 0, 10).KindText(), "Daily");
  // The constructor stored 0 for these flags, as they are not valid, so there is no kind to name.
  EXPECT_EQ(window(0x01, 0, 1, 0, 10).KindText(), "");
}

TEST(MaintenanceProfile, TextFormBothWays) {
  CMaintenanceProfile p("Nightly", "*", 0x22, 65, timeOfDay(22, 0), CDateTimeSpan(0, 0, 240, 0), 42);
  // The form carries the kind 2 instead of the flags 0x22, and the start has a space on either
  // side.
  const std::string text = fields({"42", "Nightly", "*", " 22:00 ", "240", "2", "65"});
  EXPECT_EQ(p.ProfileToText(), text);

  CMaintenanceProfile back("x", "", 0, 0, CDateTime(0.0), CDateTimeSpan(0.0), 7);
  // Reading stops at the record separator 0x1e, so the id becomes 42 and not 99.
  back.ProfileFromText(text + "\x1e" + "99" + kSep + "ignored");
  EXPECT_EQ(back.id, 42u);
  EXPECT_EQ(back.name, "Nightly");
  EXPECT_EQ(back.flags, 0x22u);
  EXPECT_EQ(back.days, 65u);
  EXPECT_EQ(back.start.GetMinuteOfDay(), 22 * 60);
  EXPECT_EQ(back.ProfileToText(), text);

  // A second text gets its own first field; missing and non-numeric fields leave their values.
  back.ProfileFromText(fields({"43", "Other", "CN=A/O=B", "x:y", "x"}));
  EXPECT_EQ(back.id, 43u);
  EXPECT_EQ(back.serverGroup, "CN=A/O=B");
  EXPECT_EQ(back.start.GetStatus(), CDateTime::invalid);  // an unparsable start
  EXPECT_EQ(back.days, 65u);
  EXPECT_EQ(back.flags, 0x22u);
  // Monday at 22:30 would lie in the earlier window of 22:00 plus 240 minutes, so the refusal
  // comes from the invalid start.
  EXPECT_FALSE(back.IsScheduledNow(at(2026, 1, 5, 22, 30, 0)));

  // Start forms: "10:15pm" and "1015" with an am marker.
  back.ProfileFromText(fields({"43", "Other", "*", "10:15pm"}));
  EXPECT_EQ(back.start.GetMinuteOfDay(), 22 * 60 + 15);
  back.ProfileFromText(fields({"43", "Other", "*", "1015a"}));
  EXPECT_EQ(back.start.GetMinuteOfDay(), 10 * 60 + 15);
}

TEST(ProfileIds, CountersRiseAndAreSeparate) {
  // The argument picks the counter: 0 for maintenance and 1 for notification profiles.
  // Constructors called without an id draw from the same counters, which is why their ids below
  // are higher still.
  std::uint32_t m1 = NextProfileId(0), m2 = NextProfileId(0);
  std::uint32_t n1 = NextProfileId(1);
  EXPECT_GT(m2, m1);
  EXPECT_GE(n1, static_cast<std::uint32_t>(std::time(nullptr)) - 5);
  EXPECT_GT(CNotificationProfile("a").id, n1);
  EXPECT_GT(CMaintenanceProfile().id, m2);
}

TEST(NotificationProfile, TextFormBothWays) {
  CNotificationProfile p("Night shift", 12);
  p.serverGroup = "CN=Beta/O=Test,Servers";
  p.retries = 2;
  // 0x13 is 16 + 2 + 1, three bits for the three channel names in the text; Page is the 2.
  p.channels = 0x13;
  p.emailAddress = "Ann Archer/Acme";
  p.pagerId = "555";
  p.trapPriority.Set(2, 5);
  p.program = "/bin/notify";
  p.busyUp = false;
  const std::string text =
      fields({"12", "Night shift", "CN=Beta/O=Test,Servers", "2", "Email,Page,NT Event Log",
              "Ann Archer/Acme", "555", "2", "5", "/bin/notify", "0"});
  // Unlike the documents, the text form writes the fields of channels that are off: the priorities
  // 2 and 5 appear although no trap channel is named.
  EXPECT_EQ(p.ProfileToText(), text);

  CNotificationProfile back;
  back.ProfileFromText(text);
  EXPECT_EQ(back.ProfileToText(), text);

  // Only Page: channels 2; busy-up any number but 0 is on; missing fields leave their values.
  back.ProfileFromText(fields({"12", "Night shift", "*", "0", "Page", "", "", "x", "", "", "7"}));
  EXPECT_EQ(back.channels, 2u);
  EXPECT_TRUE(back.busyUp);
  EXPECT_EQ(back.trapPriority.priority, 2u);
  EXPECT_EQ(back.program, "");
  // Without the channels field every channel is off.
  back.ProfileFromText(fields({"12", "Night shift", "*", "4"}));
  EXPECT_EQ(back.channels, 0u);
  EXPECT_EQ(back.retries, 4);
  EXPECT_EQ(back.emailAddress, "");  // from the text before
}

TEST(NotificationProfileList, DefaultProfileAndWalk) {
  CNotificationProfileList list;
  EXPECT_EQ(list.Find(0), &list.defaultProfile);  // never set: id 0 finds the default
  CNotificationProfile a("alpha", 30), b("beta", 20), d("DEFAULT", 40);
  a.serverGroup = "A";
  b.serverGroup = "B";
  d.serverGroup = "*";
  EXPECT_EQ(list.Add(a), 30u);
  EXPECT_EQ(list.Add(b), 20u);
  // Lowered so that the check below shows that storing the default raises the flag too.
  list.changed = false;
  EXPECT_EQ(list.Add(d), 40u);
  EXPECT_TRUE(list.changed);
  // The default went into defaultProfile and not into profiles, where only alpha and beta are
  // held.
  EXPECT_EQ(list.profiles.size(), 2u);
  EXPECT_EQ(list.Find(40), &list.defaultProfile);

  std::string group;
  std::vector<std::pair<std::uint32_t, std::string>> walked;
  // True starts the walk and false continues it, with group filled at each step; 0 ends it. The
  // default comes first, then the others by rising id and not in the order they were added: 40,
  // 20, 30.
  for (std::uint32_t id = list.NextServerGroup(group, true); id; id = list.NextServerGroup(group, false))
    walked.emplace_back(id, group);
  EXPECT_EQ(walked, (std::vector<std::pair<std::uint32_t, std::string>>{{40, "*"}, {20, "B"}, {30, "A"}}));

  CNotificationProfile changedB("beta", 20);
  changedB.retries = 3;
  EXPECT_TRUE(list.Update(changedB));
  EXPECT_EQ(list.Find(20)->retries, 3);
  // Update replaces a profile with the same id; an unknown id is refused and not added.
  EXPECT_FALSE(list.Update(CNotificationProfile("none", 99)));
  EXPECT_FALSE(list.Remove(40));  // the default cannot be removed
  EXPECT_TRUE(list.Remove(30));

  list.Clear();
  EXPECT_EQ(list.NextServerGroup(group, true), 0u);  // the default's id is 0 now: skipped
}

TEST(MaintenanceProfileList, UpdateChangesOnlyForANewGroupAndWalksCopies) {
  CMaintenanceProfileList list;
  CMaintenanceProfile now = window(0x21, 0, 0, 0, 1440);  // always in its window
  now.id = 5;
  CMaintenanceProfile never = window(0x21, 0, 0, 0, 0);
  never.id = 3;
  ASSERT_EQ(list.Add(now), 1);
  ASSERT_EQ(list.Add(never), 1);
  list.changed = 0;
  CMaintenanceProfile longer = now;
  // A new length is stored but leaves the flag down. Only the new group further on raises it,
  // since the group decides which servers a profile applies to.
  longer.length = CDateTimeSpan(0, 0, 100, 0);
  EXPECT_EQ(list.Update(longer), 1);
  EXPECT_EQ(list.changed, 0u);
  longer.serverGroup = "CN=Beta/O=Test";
  EXPECT_EQ(list.Update(longer), 1);
  EXPECT_EQ(list.changed, 1u);
  EXPECT_EQ(list.Update(window(0x21, 0, 0, 0, 10)), 0);  // an id not listed

  // Back to the whole day; with 100 minutes from midnight the walk below would depend on the time
  // of the run.
  longer.length = CDateTimeSpan(0, 0, 1440, 0);
  list.Update(longer);
  CMaintenanceProfile out;
  EXPECT_EQ(list.NextScheduledProfile(out, true), 5u);
  EXPECT_EQ(out.inWindow, 1u);
  EXPECT_EQ(list.Find(5)->inWindow, 0u);  // the stored profile is left alone
  EXPECT_EQ(list.NextScheduledProfile(out, false), 0u);
  // Asking by id tests the stored profile itself, so its inWindow is now set, where the walk had
  // set it in the copy alone.
  EXPECT_EQ(list.IsScheduledNow(5), 1);
  EXPECT_EQ(list.Find(5)->inWindow, 1u);
  EXPECT_EQ(list.IsScheduledNow(77), 0);
}
}  // namespace
