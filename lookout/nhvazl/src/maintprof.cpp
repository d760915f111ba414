// Maintenance windows. A window is remembered once entered (inWindow), so a test just past its end on a
// loaded machine still finds where it stands; the end of the day stops 1.04 seconds short of midnight.
#include "maintprof.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "settingsdoc.h"

namespace {
constexpr std::size_t kTextMax = 2047;
constexpr std::size_t kStartMax = 49;
constexpr double kMinutesPerDay = 1440.0;
// Weekday bits of the days word by CDateTime's day of the week (1 Sunday to 7 Saturday).
constexpr std::uint32_t kWeekdayBit[8] = {0, 64, 1, 2, 4, 8, 16, 32};
// Counted from 0 for Sunday, while kWeekdayBit is indexed by the day of the week from 1; hence the
// dow - 1 in DaysText.
constexpr const char* kWeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

std::atomic<std::uint32_t> g_lastId[2];

int daysInMonth(int year, int month) {
  static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 and 2024 are leap years, 1900 is not.
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month];
}

void append(std::string& out, const char* word) {
  if (!out.empty()) out += ',';
  out += word;
}

// Minutes of a time of day on 30 December 1899.
double minutesOf(const CDateTime& t) {
  // The value is in days, and on that date it is the bare fraction of the day: 06:00 is 0.25,
  // which gives 360.
  return t.Value() * kMinutesPerDay;
}
}  // namespace

std::uint32_t NextProfileId(int kind) {
  std::atomic<std::uint32_t>& last = g_lastId[kind == 0 ? 0 : 1];
  auto now = static_cast<std::uint32_t>(os::clock::now().seconds);
  std::uint32_t prev = last.load();
  std::uint32_t next;
  do {
    // With the last id at 1000 and the clock at 1000 the result is 1001, and a second call in that
    // second gives 1002. If another thread stores first, the failed exchange reloads prev and the
    // id is worked out anew, so no two callers share one.
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

std::vector<std::string> SplitFields(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(separator, from);
    if (at == std::string::npos) {
      out.push_back(text.substr(from));
      return out;
    }
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

bool LeadingNumber(const std::string& field, long& out) {
  const char* begin = field.c_str();
  char* end = nullptr;
  long v = std::strtol(begin, &end, 10);
  // No digits were consumed. Text after the number is ignored, so "12ab" gives 12.
  if (end == begin) return false;
  out = v;
  return true;
}

std::string FirstRecord(const std::string& text, std::size_t max) {
  // The cut comes first, so a separator beyond max plays no part.
  std::string copy = text.substr(0, max);
  std::size_t cut = copy.find(kRecordSeparator);
  if (cut != std::string::npos) copy.resize(cut);
  return copy;
}

CMaintenanceProfile::CMaintenanceProfile() : id(NextProfileId(0)) {}

CMaintenanceProfile::CMaintenanceProfile(const std::string& n, const std::string& group, std::uint32_t f,
                                         std::uint32_t d, const CDateTime& s, const CDateTimeSpan& len,
                                         std::uint32_t i)
    : id(i ? i : NextProfileId(0)), start(s), length(len) {
  HV_GUARD_BEGIN
  SetName(n);
  SetServerGroup(group);
  // Days are judged against the stored flags, so the kind has to be set first; when it is refused,
  // the days stay 0 too.
  if (SetKind(f)) SetDays(d);
  UpdateCrossesMidnight();
  HV_GUARD_END_AS("maintprof")
}

CMaintenanceProfile::CMaintenanceProfile(const CMaintenanceProfile& other, bool newId)
    : CMaintenanceProfile(other) {
  // The copy has also taken the window state and the expired mark; only the id differs.
  if (newId) id = NextProfileId(0);
}

bool CMaintenanceProfile::ValidFlags(std::uint32_t f) {
  std::uint32_t kind = f & 0x0F, recur = f & 0xF0;
  // Exactly one kind and one recurrence must be set: 0x22 is weekly and recurring, while 0x23
  // fails because 3 is no kind.
  bool kindOk =
      kind == kMaintDaily || kind == kMaintWeekly || kind == kMaintMonthly || kind == kMaintDayOfMonth;
  return kindOk && (recur == kMaintOnce || recur == kMaintRecurring);
}

bool CMaintenanceProfile::ValidDays(std::uint32_t f, std::uint32_t d) {
  if (f & kMaintMonthly) return d >= 1 && d <= kMaintLastDay;
  // Only the weekday bits in the low byte are judged; the week bits lie above it. 0x102 is the
  // first Tuesday of the month.
  if (f & kMaintDayOfMonth) return (d & 0xFF) >= 1 && (d & 0xFF) <= 127;
  return d >= 1 && d <= 127;
}

bool CMaintenanceProfile::SetKind(std::uint32_t f) {
  if (!ValidFlags(f)) return false;
  flags = f;
  return true;
}

bool CMaintenanceProfile::SetDays(std::uint32_t d) {
  // The days are judged for the kind held now; a later SetKind does not judge them again.
  if (!ValidDays(flags, d)) return false;
  days = d;
  return true;
}

void CMaintenanceProfile::UpdateCrossesMidnight() {
  if (length.GetTotalMinutes() == 0) {
    crossesMidnight = 0;
    return;
  }
  CDateTime end = start + length;
  // A start at 22:00 with 240 minutes ends at 02:00, and 1320 >= 120 sets the flag. An end exactly
  // at midnight, minute 0, counts as crossing too. IsScheduledNow relies on this flag, so it must
  // be refreshed after a change of start or length.
  crossesMidnight = start.GetMinuteOfDay() >= end.GetMinuteOfDay() ? 1 : 0;
}

std::string CMaintenanceProfile::KindText() const {
  switch (flags & 0x0F) {
    case kMaintDaily:
      return "Daily";
    case kMaintWeekly:
      return "Weekly";
    case kMaintMonthly:
      return "Monthly";
    case kMaintDayOfMonth:
      return "Day of Month";
    default:
      return "";
  }
}

std::string CMaintenanceProfile::WeeksText() const {
  static constexpr const char* kWords[5] = {"1st", "2nd", "3rd", "4th", "Last"};
  std::string out;
  // The week bits follow each other from 0x100, so 0x1100 gives "1st,Last".
  for (int i = 0; i < 5; ++i)
    if (days & (kWeekFirst << i)) append(out, kWords[i]);
  return out;
}

std::string CMaintenanceProfile::DaysText() const {
  std::uint32_t kind = flags & 0x0F;
  std::string out;
  if (kind == kMaintWeekly || kind == kMaintDayOfMonth) {
    // Walks by day of the week and not by bit, so Sunday comes first although its bit, 64, is the
    // highest: 65 gives "Sunday,Monday".
    for (int dow = 1; dow <= 7; ++dow)
      if (days & kWeekdayBit[dow]) append(out, kWeekdayNames[dow - 1]);
  } else if (kind == kMaintMonthly) {
    out = days == kMaintLastDay ? "Last" : std::to_string(days);
  }
  return out;
}

std::string CMaintenanceProfile::ProfileToText() const {
  // A whole number of minutes held in days comes back a hair short; the fraction dropped is a real one.
  auto minutes = static_cast<long>(std::floor(length.GetTotalMinutes() + 1e-6));
  char buffer[1100];
  std::snprintf(buffer, sizeof buffer, "%u%c%s%c%s%c%s%c%ld%c%u%c%u", id, kFieldSeparator, name.c_str(),
                kFieldSeparator, serverGroup.c_str(), kFieldSeparator, start.Format().c_str(),
                kFieldSeparator, minutes, kFieldSeparator, flags & 0x0F, kFieldSeparator, days);
  return buffer;
}

void CMaintenanceProfile::ProfileFromText(const std::string& text) {
  HV_GUARD_BEGIN
  std::vector<std::string> f = SplitFields(FirstRecord(text, kTextMax), kFieldSeparator);
  long v = 0;
  if (f.size() > 0 && LeadingNumber(f[0], v)) id = static_cast<std::uint32_t>(v);
  if (f.size() > 1) name = f[1].substr(0, kNameMax);
  if (f.size() > 2) serverGroup = f[2].substr(0, kGroupMax);
  if (f.size() > 3) start.ParseTime(f[3].substr(0, kStartMax).c_str());
  if (f.size() > 4 && LeadingNumber(f[4], v)) length = CDateTimeSpan(0, 0, static_cast<int>(v), 0);
  // The text carries only the kind, so 2 becomes 0x22. Without the recurring bit IsScheduledNow
  // would mark the profile expired once its first window closed.
  if (f.size() > 5 && LeadingNumber(f[5], v)) flags = static_cast<std::uint32_t>(v) | kMaintRecurring;
  if (f.size() > 6 && LeadingNumber(f[6], v)) days = static_cast<std::uint32_t>(v);
  HV_GUARD_END_AS("maintprof")
}

bool CMaintenanceProfile::IsScheduledDay(const CDateTime& date) const {
  int dow = date.GetDayOfWeek();
  int day = date.GetDay();
  switch (flags & 0x0F) {
    case kMaintDaily:
      return true;
    case kMaintWeekly:
      return dow >= 1 && dow <= 7 && (days & kWeekdayBit[dow]) != 0;
    case kMaintMonthly:
      // A fixed day that a month lacks is skipped, so 31 does not fall in April, whereas 32
      // matches the last day of every month.
      return days == kMaintLastDay ? date.IsLastDayOfMonth() : day == static_cast<int>(days);
    case kMaintDayOfMonth: {
      if (dow < 1 || dow > 7 || !(days & kWeekdayBit[dow])) return false;
      // This length is the number of days in the month and hides the member of the same name.
      int length = daysInMonth(date.GetYear(), date.GetMonth());
      // Days 1 to 7 are the first week, 8 to 14 the second: day 15 gives 14 / 7 = 2 and so tests
      // the bit 0x400. Days 29 to 31 can match only through the last-week bit.
      if (day >= 1 && day <= 28 && (days & (kWeekFirst << ((day - 1) / 7)))) return true;
      // The last seven days, 24 to 30 in a month of 30. Day 25 can thus be both in the fourth week
      // and in the last.
      return (days & kWeekLast) && day >= length - 6;
    }
    default:
      return false;
  }
}

bool CMaintenanceProfile::IsScheduledNow(std::time_t t) {
  HV_GUARD_BEGIN
  // A start that did not parse is never scheduled.
  if (start.GetStatus() != CDateTime::valid) {
    inWindow = 0;
    return false;
  }
  CDateTime now = t ? CDateTime(t) : CDateTime::GetCurrentDateTime();
  CDateTime yesterday = now - CDateTimeSpan(1.0);
  CDateTime nowTime;
  // Only the time of day is set, so that it compares directly with start, which has no date
  // either.
  nowTime.SetTime(now.GetHour(), now.GetMinute(), now.GetSecond());
  double sinceToday = minutesOf(nowTime) - minutesOf(start);
  // Minutes since yesterday's start. At 01:00 with a start at 22:00, sinceToday is 60 - 1320 =
  // -1260 and this comes to just under 180, which a 240-minute window still covers.
  double sinceYesterday = sinceToday + (kEndOfDay.Value() - 0.0) * kMinutesPerDay;
  double len = length.GetTotalMinutes();
  if (inWindow) {
    double elapsed = sinceToday;
    bool yesterdayOn = crossesMidnight && IsScheduledDay(yesterday);
    bool todayOn = IsScheduledDay(now);
    // The elapsed time is taken from yesterday's start when only yesterday is scheduled, or when
    // both days are and today's start is still ahead.
    if (yesterdayOn && !todayOn)
      elapsed = sinceYesterday;
    else if (yesterdayOn && todayOn && nowTime < start)
      elapsed = sinceYesterday;
    // An entered window still holds when elapsed equals the length, while entering needs strictly
    // less: a 60-minute window from 10:00 is kept at 11:00:00 but cannot be entered then. A
    // negative value means today's start is still ahead and yesterday's does not count.
    if (elapsed > len || elapsed < 0) {
      inWindow = 0;
      // Set only when an entered window closes, so a one-time profile expires at the first test
      // after its end and not by the clock alone.
      if (!(flags & kMaintRecurring)) expired = 1;
    }
  } else if (nowTime >= start && len > sinceToday) {
    inWindow = IsScheduledDay(now) ? 1 : 0;
  } else if (crossesMidnight && len > sinceYesterday) {
    // The day the window began decides: Friday's window from 22:00 is tested against Friday's bit
    // at 01:00 on Saturday.
    inWindow = IsScheduledDay(yesterday) ? 1 : 0;
  }
  return inWindow != 0;
  HV_GUARD_END_AS("maintprof")
}
