// A maintenance profile: a recurring window (daily, on weekdays, on a day of the month, or on weekdays of
// chosen weeks) in which the servers it names are down for planned work, its text form for the console and
// the test whether it is in its window at a moment.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "datetime.h"

// Schedule kinds (flags bits 0-3) and recurrence (bits 4-7).
constexpr std::uint32_t kMaintDaily = 1;
constexpr std::uint32_t kMaintWeekly = 2;
constexpr std::uint32_t kMaintMonthly = 4;
constexpr std::uint32_t kMaintDayOfMonth = 8;
constexpr std::uint32_t kMaintOnce = 0x10;
constexpr std::uint32_t kMaintRecurring = 0x20;
// Days of the monthly kind: 32 is the last day of the month.
constexpr std::uint32_t kMaintLastDay = 32;
// Week bits of the day-of-month kind.
constexpr std::uint32_t kWeekFirst = 0x100, kWeekSecond = 0x200, kWeekThird = 0x400, kWeekFourth = 0x800,
                        kWeekLast = 0x1000;

// A new profile id: the time in seconds, or one above the last id given when that is not greater. Each kind
// of profile has its own counter (0 maintenance, 1 notification); safe from any thread.
std::uint32_t NextProfileId(int kind);

// The fields of a record between separators: a field runs to the next separator or the end, two adjacent
// separators give an empty field, "" gives one empty field. No state is kept between calls.
std::vector<std::string> SplitFields(const std::string& text, char separator);
// A decimal number at the start of a field (blanks before it skipped); false when the field does not start
// with one, and out is then unchanged.
bool LeadingNumber(const std::string& field, long& out);
// The text cut to `max` characters, then up to its first record separator (0x1E).
std::string FirstRecord(const std::string& text, std::size_t max);

class CMaintenanceProfile {
 public:
  static constexpr std::size_t kNameMax = 49;
  static constexpr std::size_t kGroupMax = 1023;

  // Every field 0, an id from the counter.
  CMaintenanceProfile();
  // Flags and days are stored only when valid (else 0); id 0 takes one from the counter.
  CMaintenanceProfile(const std::string& name, const std::string& group, std::uint32_t flags,
                      std::uint32_t days, const CDateTime& start, const CDateTimeSpan& length,
                      std::uint32_t id);
  // A copy with the source's id, or a new one when newId is set.
  CMaintenanceProfile(const CMaintenanceProfile& other, bool newId);
  CMaintenanceProfile(const CMaintenanceProfile&) = default;
  CMaintenanceProfile& operator=(const CMaintenanceProfile&) = default;

  static bool ValidFlags(std::uint32_t flags);
  // Days judged against the flags given.
  static bool ValidDays(std::uint32_t flags, std::uint32_t days);

  void SetName(const std::string& n) { name = n.substr(0, kNameMax); }
  void SetServerGroup(const std::string& g) { serverGroup = g.substr(0, kGroupMax); }
  // Stored only when valid; whether it was.
  bool SetKind(std::uint32_t flags);
  bool SetDays(std::uint32_t days);
  void UpdateCrossesMidnight();

  // "Daily", "Weekly", "Monthly", "Day of Month", or "".
  std::string KindText() const;
  // "1st,2nd,3rd,4th,Last" as set.
  std::string WeeksText() const;
  // Weekday names from Sunday, or the monthly day ("Last" for 32).
  std::string DaysText() const;

  // Seven fields joined by 0x1F: id, name, group, " %H:%M ", minutes, kind, days.
  std::string ProfileToText() const;
  // Missing fields and numbers that do not start with a digit leave their values; the kind read gains the
  // recurring bit. Validity is not checked here.
  void ProfileFromText(const std::string& text);

  bool IsScheduledDay(const CDateTime& date) const;
  // Whether the window holds at t (seconds since 1970, 0 now); keeps the window state between calls.
  bool IsScheduledNow(std::time_t t = 0);

  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t days = 0;
  std::uint32_t expired = 0;
  std::uint32_t inWindow = 0;
  std::uint32_t crossesMidnight = 0;
  CDateTime start{0.0};
  CDateTimeSpan length{0.0};
  std::string name;
  std::string serverGroup;
};
