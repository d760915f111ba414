// time: the text forms of time stamps, both ways.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "os/text.h"
#include "time/qtime.h"

namespace quillo::time {
namespace {

// A text field of the settings block, bounded by its size; empty fields fall back to the default.
std::string field(const char* text, size_t size, const char* fallback) {
  // A field filled to its last byte has no terminator, so the search must stop at the field's
  // size.
  const size_t n = strnlen(text, size);
  if (n == 0) return fallback;
  return std::string(text, n);
}

// The settings block in checked form: order is 0 for month-day-year, 1 for day-month-year and 2
// for year-month-day, and intlOf leaves none of the texts empty.
struct Intl {
  bool clock24 = false;
  int order = 0;
  std::string am, pm, dateSep, timeSep;
};

Intl intlOf(const QINTL* given) {
  const QINTL block = given ? *given : intlFromSettings();
  Intl r;
  r.clock24 = (block.flags & QINTL_24HOUR) != 0;
  // An order outside 0..2 is treated as month-day-year, so the code below can rely on the three
  // known values.
  r.order = block.dateOrder <= 2 ? block.dateOrder : 0;
  r.am = field(block.amText, sizeof block.amText, "AM");
  r.pm = field(block.pmText, sizeof block.pmText, "PM");
  r.dateSep = field(block.dateSep, sizeof block.dateSep, "/");
  r.timeSep = field(block.timeSep, sizeof block.timeSep, ":");
  return r;
}

std::string two(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// Form 1 shortens the year to two digits, form 2 leaves it out, and other forms show four. Without
// a year, orders 0 and 2 look the same, month before day.
std::string dateText(const Intl& in, uint8_t form, int y, int m, int d) {
  char yb[16];
  if (form == 1)
    std::snprintf(yb, sizeof yb, "%02d", y % 100);
  else
    std::snprintf(yb, sizeof yb, "%04d", y);
  const std::string& s = in.dateSep;
  if (form == 2) return in.order == 1 ? two(d) + s + two(m) : two(m) + s + two(d);
  switch (in.order) {
    case 1:
      return two(d) + s + two(m) + s + yb;
    case 2:
      return yb + s + two(m) + s + two(d);
    default:
      return two(m) + s + two(d) + s + yb;
  }
}

std::string timeText(const Intl& in, uint8_t form, int h, int mi, int s, int hh) {
  // On the 12-hour clock 0 and 12 both show as 12, and 13 shows as 1; the marker then tells the
  // halves of the day apart.
  const int shown = in.clock24 ? h : (h % 12 == 0 ? 12 : h % 12);
  std::string r = two(shown) + in.timeSep + two(mi);
  // The forms build on one another: 0 stops at minutes, 1 adds seconds, 2 adds hundredths. The
  // point before the hundredths is fixed, and scanTime accepts nothing else there.
  if (form >= 1) r += in.timeSep + two(s);
  if (form >= 2) r += "." + two(hh);
  if (!in.clock24) r += " " + (h < 12 ? in.am : in.pm);
  return r;
}

std::string zoneText(int offsetEast) {
  char b[32];
  // The sign is written apart from the size, because dividing a negative offset would put a minus
  // on both hours and minutes. -210 gives " UTC-03:30".
  const int a = offsetEast < 0 ? -offsetEast : offsetEast;
  std::snprintf(b, sizeof b, " UTC%c%02d:%02d", offsetEast < 0 ? '-' : '+', a / 60, a % 60);
  return b;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over text it does not own, so the text must outlive it. A read that fails leaves pos
// where it was; callers save and restore pos themselves to undo several reads. pos must not pass
// the end, since substr would throw.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}
  size_t pos = 0;
  bool atEnd() const { return pos >= t_.size(); }
  void skipBlanks() {
    while (!atEnd() && isBlank(t_[pos])) ++pos;
  }
  // A run of 1..maxDigits digits; false (position kept) when there is none or it is longer.
  bool number(int& value, size_t& digits, size_t maxDigits) {
    size_t p = pos;
    while (p < t_.size() && isDigit(t_[p])) ++p;
    digits = p - pos;
    // A run that is too long is refused whole, not cut: "20240" is no four-digit number. The
    // limits used here also keep the value well inside an int. The count is returned so that the
    // caller can tell "24" from "0024".
    if (digits == 0 || digits > maxDigits) return false;
    value = 0;
    for (size_t i = pos; i < p; ++i) value = value * 10 + (t_[i] - '0');
    pos = p;
    return true;
  }
  bool oneOf(std::initializer_list<std::string_view> options) {
    for (std::string_view o : options) {
      // An empty option would match everywhere without moving the cursor, so it is skipped.
      if (!o.empty() && t_.substr(pos, o.size()) == o) {
        pos += o.size();
        return true;
      }
    }
    return false;
  }
  bool wordNoCase(std::string_view w) {
    if (w.empty() || t_.size() - pos < w.size() || !os::text::asciiEqual(t_.substr(pos, w.size()), w))
      return false;
    pos += w.size();
    return true;
  }

 private:
  std::string_view t_;
};

// NotThere means the text has another shape and the caller may try something else. BadValue means
// the shape fits but the date or time cannot exist, which ends the parse.
enum class Form { Ok, NotThere, BadValue };

// Date in the configured order. Month and day take 1 or 2 digits, the year 2 or 4.
Form scanDate(Scanner& sc, const Intl& in, int& y, int& m, int& d) {
  const size_t start = sc.pos;
  int v[3];
  size_t n[3];
  for (int i = 0; i < 3; ++i) {
    // The usual separators are accepted beside the configured one, and the two in a date need not
    // be the same.
    if (i > 0 && !sc.oneOf({in.dateSep, "/", "-", "."})) {
      sc.pos = start;
      return Form::NotThere;
    }
    if (!sc.number(v[i], n[i], 4)) {
      sc.pos = start;
      return Form::NotThere;
    }
  }
  // Positions of year, month and day among the three numbers. "03/04/2024" is 4 March in order 0
  // and 3 April in order 1.
  const int yi = in.order == 2 ? 0 : 2;
  const int mi = in.order == 1 ? 1 : (in.order == 2 ? 1 : 0);
  const int di = in.order == 1 ? 0 : (in.order == 2 ? 2 : 1);
  // Each number was read with up to four digits, so the lengths are checked once its role is
  // known. A year of one or three digits makes this no date at all.
  if (n[mi] > 2 || n[di] > 2 || (n[yi] != 2 && n[yi] != 4)) {
    sc.pos = start;
    return Form::NotThere;
  }
  y = v[yi];
  // Two-digit years below 50 fall in the 2000s: 49 is 2049 and 50 is 1950. Four digits are taken
  // literally, so "0049" stays year 49.
  if (n[yi] == 2) y += y < 50 ? 2000 : 1900;
  m = v[mi];
  d = v[di];
  // The month is checked before daysInMonth is asked about it. 29 February 2023 ends here as a bad
  // value.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return Form::BadValue;
  return Form::Ok;
}

// h:m[:s[.hh]] with an optional AM/PM marker.
Form scanTime(Scanner& sc, const Intl& in, uint32_t& ticks) {
  const size_t start = sc.pos;
  int h = 0, mi = 0, s = 0, hh = 0;
  size_t n = 0;
  if (!sc.number(h, n, 2) || !sc.oneOf({in.timeSep, ":"}) || !sc.number(mi, n, 2)) {
    sc.pos = start;
    return Form::NotThere;
  }
  // mark is the end of the last complete part. In "10:30:" the second colon stays unread, and in
  // "10:30:15.123" the three digits are refused, so the cursor goes back to before the point.
  size_t mark = sc.pos;
  if (sc.oneOf({in.timeSep, ":"})) {
    if (sc.number(s, n, 2)) {
      mark = sc.pos;
      if (sc.oneOf({"."})) {
        if (sc.number(hh, n, 2)) {
          if (n == 1) hh *= 10;  // a single digit is tenths
          mark = sc.pos;
        }
      }
    }
  }
  sc.pos = mark;
  // The marker may follow blanks; without one the blanks are left for the caller.
  sc.skipBlanks();
  int half = -1;
  // The configured markers come first, with plain AM and PM accepted beside them, in any letter
  // case.
  if (sc.wordNoCase(in.am) || sc.wordNoCase("AM"))
    half = 0;
  else if (sc.wordNoCase(in.pm) || sc.wordNoCase("PM"))
    half = 1;
  else
    sc.pos = mark;
  if (half >= 0) {
    if (h > 12) return Form::BadValue;
    // 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
    h = h % 12 + (half == 1 ? 12 : 0);
  }
  if (h > 23 || mi > 59 || s > 59) return Form::BadValue;
  ticks = uint32_t(((h * 60 + mi) * 60 + s) * 100 + hh);
  return Form::Ok;
}

}  // namespace

std::string toText(const TIMEDATE& value, const QINTL* intl, const QTFMT* format) {
  const TIMEDATE t = normalise(value);
  const Kind k = kindOf(t);
  // A value with neither date nor time gives an empty string, before the settings are looked at.
  if (k == Kind::None) return std::string();
  const Intl in = intlOf(intl);
  const QTFMT f = format ? *format : QTFMT{0, 1, 0, 2};

  int y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0, hh = 0;
  std::string zone;
  if (k == Kind::Dated) {
    Fields lf;
    const int processZone = processZoneMinutes();
    if (f.zone == 1 && zoneMinutesOf(t) != processZone) {
      // Shown in the zone the value was made in, with that zone's offset.
      const int east = -zoneMinutesOf(t) + (dstOf(t) ? 60 : 0);
      // The sum is 64-bit because a day number times the ticks of a day does not fit 32 bits. A
      // value made 300 minutes west under DST has east = -240, so 12:00 UTC shows as 08:00 with "
      // UTC-04:00".
      const int64_t abs = int64_t(dayOf(t)) * kTicksPerDay + t.lo + int64_t(east) * 6000;
      civilFromDay(abs / kTicksPerDay, y, m, d);
      const int64_t tod = abs % kTicksPerDay;
      h = int(tod / 360000);
      mi = int(tod / 6000 % 60);
      s = int(tod / 100 % 60);
      hh = int(tod % 100);
      zone = zoneText(east);
    } else if (toLocal(t, lf)) {
      y = lf.year;
      m = lf.month;
      d = lf.day;
      h = lf.hour;
      mi = lf.minute;
      s = lf.second;
      hh = lf.hundredth;
      if (f.zone == 2) zone = zoneText(lf.offsetEast);
    }
  } else if (k == Kind::DateOnly) {
    civilFromDay(dayOf(t), y, m, d);
  } else {
    h = int(t.lo / 360000);
    mi = int(t.lo / 6000 % 60);
    s = int(t.lo / 100 % 60);
    hh = int(t.lo % 100);
  }

  const bool hasDate = k != Kind::TimeOnly, hasTime = k != Kind::DateOnly;
  bool showDate = f.structure != 1 && hasDate;
  bool showTime = f.structure != 0 && hasTime;
  // When the format asks for just the part the value lacks, the part it has is shown instead of
  // nothing: a date-only value with structure 1 still gives its date.
  if (!showDate && !showTime) {
    showDate = hasDate;
    showTime = hasTime;
  }
  const std::string dt = showDate ? dateText(in, f.date, y, m, d) : std::string();
  // The zone text belongs to the time and disappears with it.
  const std::string tt = showTime ? timeText(in, f.time, h, mi, s, hh) + zone : std::string();
  if (!showDate) return tt;
  if (!showTime) return dt;
  return f.structure == 3 ? tt + " " + dt : dt + " " + tt;
}

// Tries a date with an optional time after it, then a time alone. out is written once the value is
// complete, so on QERR_TIME_VALUE and QERR_TIME_TEXT it keeps its old content.
QSTATUS parse(std::string_view text, TIMEDATE& out, size_t* consumed, const QINTL* intl) {
  if (consumed) *consumed = 0;
  const Intl in = intlOf(intl);
  Scanner sc(text);
  sc.skipBlanks();

  int y = 0, m = 0, d = 0;
  uint32_t ticks = kNoTime;
  bool haveDate = false, haveTime = false;
  Form fd = scanDate(sc, in, y, m, d);
  if (fd == Form::BadValue) return QERR_TIME_VALUE;
  if (fd == Form::Ok) {
    haveDate = true;
    const size_t afterDate = sc.pos;
    sc.skipBlanks();
    const Form ft = scanTime(sc, in, ticks);
    if (ft == Form::BadValue) return QERR_TIME_VALUE;
    if (ft == Form::Ok)
      haveTime = true;
    else
      sc.pos = afterDate;
  } else {
    // scanDate put the cursor back, so the time is read from the same place. "10:30" gets here
    // because a colon is not among the usual date separators.
    const Form ft = scanTime(sc, in, ticks);
    if (ft == Form::BadValue) return QERR_TIME_VALUE;
    if (ft == Form::NotThere) return QERR_TIME_TEXT;
    haveTime = true;
  }

  TIMEDATE r{};
  if (haveDate && haveTime) {
    // Going through fromLocal applies the DST rule of the date itself, not the one in force now.
    Fields f;
    f.year = y;
    f.month = m;
    f.day = d;
    f.hour = int(ticks / 360000);
    f.minute = int(ticks / 6000 % 60);
    f.second = int(ticks / 100 % 60);
    f.hundredth = int(ticks % 100);
    if (!fromLocal(f, r)) return QERR_TIME_VALUE;
  } else if (haveDate) {
    // With no time there is nothing to convert, so the day is stored as written, with the zone
    // bits in force now.
    r = TIMEDATE{kNoTime, processZoneBits() | uint32_t(dayFromCivil(y, m, d))};
  } else {
    r = TIMEDATE{ticks, processZoneBits() & ~kDayMask};
  }
  out = r;
  sc.skipBlanks();
  // The count includes the blanks before and after the value. With QERR_TIME_EXTRA it points at
  // the first character that was not understood.
  if (consumed) *consumed = sc.pos;
  return sc.atEnd() ? NOERROR : QERR_TIME_EXTRA;
}

}  // namespace quillo::time
