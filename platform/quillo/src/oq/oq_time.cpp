// oq_time: OQDatetime and OQInternational over the C time calls.
#include <cstring>

#include "oq/oq.h"

using quillo::oq::result;

namespace {
// Wraps a TIMEDATE whose first word holds ticks of a hundredth of a second and whose second holds
// the day number in its low 24 bits with zone bits above. Either part may be missing: day 0 means
// no date, and the tick value below means no time. SetTime and SetDate break the value into local
// fields, replace one part and build it again through dayNumber and localValue. OQInternational
// holds its own copy of the international settings.
constexpr uint32_t kNoTime = 0xFFFFFFFFu;
constexpr uint32_t kDayMask = 0x00FFFFFFu;

TIMEDATE none() {
  TIMEDATE t;
  qcTimeSetSpecial(&t, QTIME_SPECIAL_NONE);
  return t;
}

uint32_t dayNumber(int year, int month, int day, QSTATUS& st) {
  QTIME q{};
  q.year = year;
  q.month = month;
  q.day = day;
  // Hour -1 marks the fields as a date without a time. The returned day counts only when st is 0.
  q.hour = -1;
  st = qcTimeFieldsToTimeDate(&q);
  return q.td.hi & kDayMask;
}

// A dated value from a local calendar day and a local time of day (the DST rules of that date apply).
QSTATUS localValue(uint32_t day, uint32_t ticks, uint32_t zoneBits, TIMEDATE& out) {
  TIMEDATE t{ticks, (zoneBits & ~kDayMask) | day};
  // out is written on success alone, so a caller passing its own td_ keeps the old value on
  // failure.
  const QSTATUS st = qcTimeDateConvert(&t, 1);
  if (st == 0) out = t;
  return st;
}
}  // namespace

OQDatetime::OQDatetime() : td_(none()) {}
OQDatetime::OQDatetime(const TIMEDATE& td) : td_(td) {}
OQDatetime::OQDatetime(const OQString& text) : td_(none()) {
  // The parser takes the address of a writable pointer, hence the copy. Text it rejects leaves the
  // value unset, with no status to tell.
  std::string s = text.str();
  char* p = s.data();
  TIMEDATE t;
  if (ConvertTextToTIMEDATE(nullptr, nullptr, &p, 0xFFFF, &t) == 0) td_ = t;
}
OQDatetime::~OQDatetime() = default;

// Either part is enough, so a date alone or a time alone counts as set.
BOOL OQDatetime::IsSet() const {
  return qcTimeDayNumber(&td_) != 0 || qcTimeTicksPart(&td_) != kNoTime;
}
void OQDatetime::Clear() {
  td_ = none();
}

OQSTATUS OQDatetime::SetNow() {
  qcTimeNow(&td_);
  return 0;
}

OQSTATUS OQDatetime::SetTimeDate(const TIMEDATE& td) {
  td_ = td;
  return 0;
}

OQSTATUS OQDatetime::GetText(OQString& out) const {
  char buf[80];
  const QSTATUS st = ConvertTIMEDATEToText(nullptr, nullptr, &td_, buf, sizeof buf, nullptr);
  if (st == 0) out = buf;
  return result(st);
}

OQSTATUS OQDatetime::SetText(const OQString& text) {
  std::string s = text.str();
  char* p = s.data();
  TIMEDATE t;
  const QSTATUS st = ConvertTextToTIMEDATE(nullptr, nullptr, &p, 0xFFFF, &t);
  // A failed parse clears the old value, and does so before result() may throw.
  td_ = st == 0 ? t : none();
  return result(st);
}

// The status is dropped, so with the throw-all switch off IsSet is the way to learn whether the
// text was understood.
OQDatetime& OQDatetime::operator=(const OQString& text) {
  SetText(text);
  return *this;
}

// False for an unset value as well as for a failed split; the fields of q are to be used after
// true only.
bool OQDatetime::fields(QTIME& q) const {
  q = QTIME{};
  q.td = td_;
  return IsSet() && qcTimeDateToFields(&q) == 0;
}

OQSTATUS OQDatetime::SetTime(int hour, int minute, int second, int hundredth) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || hundredth < 0 ||
      hundredth > 99)
    return result(QERR_TIME_VALUE);
  // 13:30:15.20 gives 4861520.
  const uint32_t ticks = uint32_t(((hour * 60 + minute) * 60 + second) * 100 + hundredth);
  QTIME q;
  if (!fields(q) || q.year < 0) {  // unset or time only: a time of day
    td_ = TIMEDATE{ticks, 0};
    return 0;
  }
  QSTATUS st;
  // The day is worked out from the local fields because localValue expects a local day and
  // converts it together with the time.
  const uint32_t day = dayNumber(q.year, q.month, q.day, st);
  if (st) return result(st);
  return result(localValue(day, ticks, td_.hi, td_));
}

// Keeps the time of day when there is one. Passing -1 for all three arguments removes the date.
OQSTATUS OQDatetime::SetDate(int month, int day, int year) {
  QTIME q;
  const bool have = fields(q);
  const bool hasTime = have && q.hour >= 0;
  const uint32_t ticks =
      hasTime ? uint32_t(((q.hour * 60 + q.minute) * 60 + q.second) * 100 + q.hundredth) : 0;
  if (month == -1 && day == -1 && year == -1) {
    td_ = TIMEDATE{ticks, 0};
    return 0;
  }
  QSTATUS st;
  const uint32_t d = dayNumber(year, month, day, st);
  if (st) return result(st);
  if (!hasTime) {
    // A date alone is stored without conversion, and its zone bits are kept.
    td_ = TIMEDATE{kNoTime, (td_.hi & ~kDayMask) | d};
    return 0;
  }
  return result(localValue(d, ticks, td_.hi, td_));
}

OQSTATUS OQDatetime::SetTimeZone(int zone) {
  // Replaces the zone bits in steps of 15: 300 gives 20, stored as 0x14000000. Day and ticks are
  // not converted.
  td_.hi = (td_.hi & ~0x7F000000u) | ((uint32_t(zone / 15) & 0x7Fu) << 24);
  return 0;
}

BOOL OQDatetime::IsDSTInEffect() const {
  QTIME q;
  // Needs both a date and a time; a value with one of them gives false.
  return fields(q) && q.year >= 0 && q.hour >= 0 && q.dst == 1;
}

OQSTATUS OQDatetime::AdjustTime(int hours, int minutes, int seconds, int hundredths) {
  // The shift takes its amounts from seconds up to years and has no place for hundredths, which
  // are added once it has succeeded.
  const QSTATUS st = qcTimeShift(&td_, seconds, minutes, hours, 0, 0, 0);
  if (st) return result(st);
  if (hundredths) qcTimeAddTicks(&td_, hundredths);
  return 0;
}

OQSTATUS OQDatetime::AdjustDate(int days, int months, int years) {
  return result(qcTimeShift(&td_, 0, 0, 0, days, months, years));
}

int OQDatetime::GetYear() const {
  QTIME q;
  return fields(q) ? q.year : -1;
}
int OQDatetime::GetMonth() const {
  QTIME q;
  return fields(q) ? q.month : -1;
}
int OQDatetime::GetDay() const {
  QTIME q;
  return fields(q) ? q.day : -1;
}
int OQDatetime::GetHour() const {
  QTIME q;
  return fields(q) ? q.hour : -1;
}
int OQDatetime::GetMinute() const {
  QTIME q;
  return fields(q) ? q.minute : -1;
}
int OQDatetime::GetSecond() const {
  QTIME q;
  return fields(q) ? q.second : -1;
}
int OQDatetime::GetWeekday() const {
  QTIME q;
  // The fields count weekdays from 0 and callers from 1; the check keeps a weekday of -1 from
  // turning into 0.
  return fields(q) && q.weekday >= 0 ? q.weekday + 1 : -1;
}

double OQDatetime::TimeDifference(const OQDatetime& other) const {
  return qcTimeDiffFloat(&td_, &other.td_);
}
bool OQDatetime::operator<(const OQDatetime& o) const {
  return qcTimeCompare(&td_, &o.td_) < 0;
}
bool OQDatetime::operator==(const OQDatetime& o) const {
  return qcTimeCompare(&td_, &o.td_) == 0;
}
bool OQDatetime::operator>(const OQDatetime& o) const {
  return qcTimeCompare(&td_, &o.td_) > 0;
}

OQInternational::OQInternational() {
  // The setters change this copy and not the settings it was read from.
  qcIntlSettingsGet(&block_);
}
OQInternational::~OQInternational() = default;

OQSTATUS OQInternational::GetBlock(QINTL& out) const {
  out = block_;
  return 0;
}
OQSTATUS OQInternational::SetBlock(const QINTL& in) {
  block_ = in;
  return 0;
}
BOOL OQInternational::IsTime24Hour() const {
  return (block_.flags & QINTL_24HOUR) != 0;
}
void OQInternational::SetTime24Hour(BOOL on) {
  block_.flags = on ? uint16_t(block_.flags | QINTL_24HOUR) : uint16_t(block_.flags & ~QINTL_24HOUR);
}
OQSTATUS OQInternational::GetThousandsSeparator(OQString& out) const {
  // The length bound covers a separator that fills its field without a terminator.
  out = OQString(block_.thousandSep, DWORD(sizeof block_.thousandSep));
  return 0;
}
OQSTATUS OQInternational::GetDecimalSeparator(OQString& out) const {
  out = OQString(block_.decimalSep, DWORD(sizeof block_.decimalSep));
  return 0;
}
