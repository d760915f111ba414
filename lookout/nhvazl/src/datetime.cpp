// Date values in days since 30 December 1899. Before that day the fraction counts forward from the day's
// midnight although the day number counts backward, so adding and comparing go through a linear day count.
#include "datetime.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "os/clock.h"
#include "os/text.h"

namespace {
constexpr double kMinDate = -657434.0;  // 1 January 100
constexpr double kMaxDate = 2958465.0;  // 31 December 9999
// Limit for the sum of two spans, just under the 3615899 days between kMinDate and kMaxDate.
constexpr double kMaxSpan = 3615897.0;
// Half a second as a part of a day: 0.5 / 86400.
constexpr double kHalfSecond = 1.0 / 172800.0;
// Days before each month in a common year: entry m - 1 is the count before month m, and entry m
// minus entry m - 1 is its length. Leap days are added by the callers.
constexpr int kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr std::size_t kFormatMax = 128;

bool leapYear(int y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}
// Turns a stored value into a true day count. 29 December 1899 06:00 is stored as -1.25 and gives
// 2 * -1 + 1.25 = -0.75, six hours after -1.
double linear(double v) {
  return v >= 0 ? v : 2 * std::ceil(v) - v;
}
// The inverse of linear: -0.75 gives 2 * -1 + 0.75 = -1.25.
double fromLinear(double x) {
  return x >= 0 ? x : 2 * std::floor(x) - x;
}
// Both ends belong to the range; a NaN fails the comparisons and so is out of range.
bool inRange(double v) {
  return v >= kMinDate && v <= kMaxDate;
}

// Civil date of a day count from 1970-01-01 (proleptic Gregorian).
void civil(std::int64_t z, int& y, int& m, int& d) {
  // Counts from 1 March of year 0, so that a leap day is the last day of its year. Day 0 becomes
  // 719468, which ends as year 1969, day 306 from March, and so 1 January 1970.
  z += 719468;
  // Integer division rounds toward zero; the shift by 146096 makes it round down for negative
  // counts, which keeps doe within 0 to 146096.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t yy = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the year that began in March, so they belong to the next civil
  // year.
  y = static_cast<int>(yy + (m <= 2 ? 1 : 0));
}
constexpr std::int64_t kEpochOffset = 25569;  // days from 30 December 1899 to 1 January 1970

template <typename A, typename B>
CDateTime::Status combined(const A& a, const B& b) {
  // Null wins over invalid when the operands differ, whichever side it is on.
  if (a.GetStatus() == CDateTime::null || b.GetStatus() == CDateTime::null) return CDateTime::null;
  if (a.GetStatus() == CDateTime::invalid || b.GetStatus() == CDateTime::invalid) return CDateTime::invalid;
  return CDateTime::valid;
}

// Shared by dates and spans. A value that is not valid or is out of range leaves an empty text,
// and at most 127 characters are written even into a larger buffer.
void formatValue(double value, CDateTime::Status status, char* out, std::size_t size, const char* format) {
  if (!out || size == 0) return;
  out[0] = '\0';
  CDateTime date(value);
  date.SetStatus(status);
  if (status != CDateTime::valid || !inRange(value)) return;
  char pattern[kFormatMax];
  os::text::copyTo(pattern, sizeof pattern, format ? format : " %H:%M ");
  std::tm t{};
  // The getters give the full year and count months, weekdays and days of the year from 1, while
  // strftime wants years since 1900 and the others from 0.
  t.tm_year = date.GetYear() - 1900;
  t.tm_mon = date.GetMonth() - 1;
  t.tm_mday = date.GetDay();
  t.tm_hour = date.GetHour();
  t.tm_min = date.GetMinute();
  t.tm_sec = date.GetSecond();
  t.tm_wday = date.GetDayOfWeek() - 1;
  t.tm_yday = date.GetDayOfYear() - 1;
  t.tm_isdst = -1;
  // A result of 0 can mean that the text did not fit, and the buffer's content is then
  // unspecified, so it is emptied.
  if (std::strftime(out, std::min(size, kFormatMax), pattern, &t) == 0) out[0] = '\0';
}
}  // namespace

// About 86398.96 seconds into the day; the half second added in parts makes it read as 23:59:59.
const CDateTime kEndOfDay(0.999988);

// Stores the local wall-clock time, not UTC. A time that cannot be converted gives an invalid
// date.
CDateTime::CDateTime(std::time_t seconds) {
  std::tm t{};
  if (!localtime_r(&seconds, &t)) {
    status_ = invalid;
    return;
  }
  SetDateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

CDateTime::CDateTime(int year, int month, int day, int hour, int minute, int second) {
  SetDateTime(year, month, day, hour, minute, second);
}

CDateTime CDateTime::GetCurrentDateTime() {
  return CDateTime(static_cast<std::time_t>(os::clock::now().seconds));
}

CDateTime& CDateTime::operator=(double value) {
  value_ = value;
  status_ = valid;
  return *this;
}

// Stored values cannot be compared directly: 06:00 on 29 December 1899 is -1.25 and 18:00 is
// -1.75, but their linear counts -0.75 and -0.25 are in order. The status is not looked at.
bool CDateTime::operator<(const CDateTime& o) const {
  return linear(value_) < linear(o.value_);
}
bool CDateTime::operator>(const CDateTime& o) const {
  return linear(value_) > linear(o.value_);
}
bool CDateTime::operator<=(const CDateTime& o) const {
  return linear(value_) <= linear(o.value_);
}
bool CDateTime::operator>=(const CDateTime& o) const {
  return linear(value_) >= linear(o.value_);
}

// On failure only the status changes; the earlier value stays.
CDateTime::Status CDateTime::SetDateTime(int year, int month, int day, int hour, int minute, int second) {
  // The parts are 16-bit unsigned numbers: a negative one reads as a large one and fails the checks.
  auto u = [](int v) { return static_cast<int>(static_cast<std::uint16_t>(v)); };
  year = u(year), month = u(month), day = u(day), hour = u(hour), minute = u(minute), second = u(second);
  bool leap = leapYear(year);
  if (year > 9999 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || day == 0) {
    status_ = invalid;
    return status_;
  }
  int length = kDaysBefore[month] - kDaysBefore[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > length) {
    status_ = invalid;
    return status_;
  }
  std::int64_t n = static_cast<std::int64_t>(year) * 365 + year / 4 - year / 100 + year / 400 +
                   kDaysBefore[month - 1] + day;
  // The year / 4 term already counts this year's leap day, which in January and February is still
  // to come.
  if (month <= 2 && leap) --n;
  // 693959 is the count for 30 December 1899, which makes that day 0.
  n -= 693959;
  double t = (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
  // Before day 0 the time is subtracted, so day -1 at 06:00 is stored as -1.25.
  value_ = n >= 0 ? static_cast<double>(n) + t : static_cast<double>(n) - t;
  status_ = valid;
  return status_;
}

// Rounds to the nearest second before splitting, since a stored time can lie just under its second
// and would read one second early. When it returns false, out is untouched.
bool CDateTime::parts(std::tm& out) const {
  if (status_ != valid || !inRange(value_)) return false;
  double v = value_ > 0 ? value_ + kHalfSecond : value_ - kHalfSecond;
  std::int64_t d = static_cast<std::int64_t>(std::trunc(v));
  double a = std::fabs(v);
  int s = static_cast<int>(std::trunc((a - std::floor(a)) * 86400.0));
  int y, m, day;
  civil(d - kEpochOffset, y, m, day);
  out = std::tm{};
  // These are not the usual std::tm conventions: full year, and month, weekday and day of the year
  // from 1. Do not hand the result to a library function without converting it, as formatValue
  // does.
  out.tm_year = y;
  out.tm_mon = m;
  out.tm_mday = day;
  out.tm_hour = s / 3600;
  out.tm_min = (s / 60) % 60;
  out.tm_sec = s % 60;
  // Sunday is 1. The double remainder keeps days before day 0 from going negative; day 0 gives (0
  // + 6) % 7 + 1 = 7, a Saturday.
  out.tm_wday = static_cast<int>(((d % 7 + 7) % 7 + 6) % 7) + 1;
  out.tm_yday = kDaysBefore[m - 1] + day + (m > 2 && leapYear(y) ? 1 : 0);
  return true;
}

// This and the getters below split the value anew on each call and return -1 for a date that is
// not valid or is out of range.
int CDateTime::GetYear() const {
  std::tm t;
  return parts(t) ? t.tm_year : -1;
}
int CDateTime::GetMonth() const {
  std::tm t;
  return parts(t) ? t.tm_mon : -1;
}
int CDateTime::GetDay() const {
  std::tm t;
  return parts(t) ? t.tm_mday : -1;
}
int CDateTime::GetHour() const {
  std::tm t;
  return parts(t) ? t.tm_hour : -1;
}
int CDateTime::GetMinute() const {
  std::tm t;
  return parts(t) ? t.tm_min : -1;
}
int CDateTime::GetSecond() const {
  std::tm t;
  return parts(t) ? t.tm_sec : -1;
}
int CDateTime::GetDayOfWeek() const {
  std::tm t;
  return parts(t) ? t.tm_wday : -1;
}
int CDateTime::GetDayOfYear() const {
  std::tm t;
  return parts(t) ? t.tm_yday : -1;
}
// Runs from 0 to 1439: 13:05 gives 785.
int CDateTime::GetMinuteOfDay() const {
  std::tm t;
  return parts(t) ? t.tm_hour * 60 + t.tm_min : -1;
}

bool CDateTime::IsLastDayOfMonth() const {
  std::tm t;
  if (!parts(t)) return false;
  int length =
      kDaysBefore[t.tm_mon] - kDaysBefore[t.tm_mon - 1] + (t.tm_mon == 2 && leapYear(t.tm_year) ? 1 : 0);
  return t.tm_mday == length;
}

// Adds on the linear count: -1.25 plus one day is -0.75 + 1 = 0.25, 06:00 on 30 December 1899. If
// an operand is not valid, the result keeps this date's value and takes the combined status.
CDateTime CDateTime::operator+(const CDateTimeSpan& span) const {
  CDateTime r;
  Status s = combined(*this, span);
  if (s != valid) {
    r.status_ = s;
    r.value_ = value_;
    return r;
  }
  r.value_ = fromLinear(linear(value_) + span.Value());
  r.status_ = inRange(r.value_) ? valid : invalid;
  return r;
}

CDateTime CDateTime::operator-(const CDateTimeSpan& span) const {
  CDateTimeSpan negative(-span.Value());
  // Carried over by hand, so that subtracting a null or invalid span does not yield a valid date.
  negative.SetStatus(span.GetStatus());
  return *this + negative;
}

CDateTime& CDateTime::operator+=(const CDateTimeSpan& span) {
  return *this = *this + span;
}
CDateTime& CDateTime::operator-=(const CDateTimeSpan& span) {
  return *this = *this - span;
}

// From -1.25 to 0.25 is 0.25 - (-0.75) = 1 day, where the stored values would differ by 1.5.
CDateTimeSpan CDateTime::operator-(const CDateTime& other) const {
  CDateTimeSpan r(linear(value_) - linear(other.value_));
  r.SetStatus(combined(*this, other));
  return r;
}

void CDateTime::Format(char* out, std::size_t size, const char* format) const {
  formatValue(value_, status_, out, size, format);
}

std::string CDateTime::Format(const char* format) const {
  char out[kFormatMax];
  Format(out, sizeof out, format);
  return out;
}

bool CDateTime::ParseTime(const char* text) {
  // Set first, so that every early return leaves the date invalid.
  status_ = invalid;
  if (!text || !*text) return false;
  char buffer[256];
  os::text::copyTo(buffer, sizeof buffer, text);
  for (char* p = buffer; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  int hour = 0, minute = 0, second = 0;
  const char* colon = std::strchr(buffer, ':');
  if (!colon) {
    int n = 0;
    if (std::sscanf(buffer, "%d", &n) != 1) n = 0;
    // Without a colon the last two digits are the minutes: "930" is 9:30 and "9" is 0:09. Text
    // without a leading number counts as 0.
    hour = n / 100;
    minute = n % 100;
  } else if (std::strchr(colon + 1, ':')) {
    if (std::sscanf(buffer, "%d:%d:%d", &hour, &minute, &second) != 3) return false;
  } else if (std::sscanf(buffer, "%d:%d", &hour, &minute) != 2) {
    return false;
  }
  // A single letter anywhere decides, and an 'a' wins over a 'p'. "12:30 am" becomes 0:30, "1:15
  // pm" 13:15, and "12:15 pm" stays as it is.
  bool am = std::strchr(buffer, 'a') != nullptr;
  bool pm = !am && std::strchr(buffer, 'p') != nullptr;
  if (hour == 24)
    hour = 0;
  else if (hour == 12 && am)
    hour = 0;
  else if (pm && hour < 12)
    hour += 12;
  // The range check happens here: "9:75" parses as numbers but is refused for its minutes.
  return SetTime(hour, minute, second) == valid;
}

CDateTimeSpan::CDateTimeSpan(int days, int hours, int minutes, int seconds)
    : value_(hours / 24.0 + days + minutes / 1440.0 + seconds / 86400.0) {}

CDateTimeSpan& CDateTimeSpan::operator=(double days) {
  value_ = days;
  status_ = CDateTime::valid;
  return *this;
}

// The parts are cut toward zero and carry the span's sign: -1.25 gives -1 day and -6 hours.
int CDateTimeSpan::GetDays() const {
  return static_cast<int>(std::trunc(value_));
}
int CDateTimeSpan::GetHours() const {
  return static_cast<int>(std::trunc(std::fmod(value_, 1.0) * 24));
}
int CDateTimeSpan::GetMinutes() const {
  return static_cast<int>(std::trunc(std::fmod(value_ * 24, 1.0) * 60));
}
int CDateTimeSpan::GetSeconds() const {
  return static_cast<int>(std::trunc(std::fmod(value_ * 1440, 1.0) * 60));
}

CDateTimeSpan CDateTimeSpan::operator+(const CDateTimeSpan& o) const {
  CDateTimeSpan r(value_ + o.value_);
  CDateTime::Status s = combined(*this, o);
  // A sum beyond the limit keeps its value but is marked invalid.
  if (s == CDateTime::valid && std::fabs(r.value_) > kMaxSpan) s = CDateTime::invalid;
  r.status_ = s;
  return r;
}

CDateTimeSpan CDateTimeSpan::operator-(const CDateTimeSpan& o) const {
  CDateTimeSpan negative(-o.value_);
  negative.status_ = o.status_;
  return *this + negative;
}

// Formats the span as if it were a date, so hours are those within the day: 1.25 days shows 06:00,
// not 30:00.
void CDateTimeSpan::Format(char* out, std::size_t size, const char* format) const {
  formatValue(value_, status_, out, size, format);
}

bool CDateTimeSpan::ParseTime(const char* text) {
  // Parsed into a separate date, so a text that fails leaves this span as it was.
  CDateTime t;
  if (!t.ParseTime(text)) return false;
  value_ = t.Value();
  status_ = CDateTime::valid;
  return true;
}
