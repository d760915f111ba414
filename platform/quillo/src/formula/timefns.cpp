// formula times: the bridge to the platform's time module, so that the rest of the engine never touches the
// bits of a TIMEDATE.
#include <cmath>

#include "formula/formula_internal.h"
#include "time/qtime.h"

namespace quillo::formula {

namespace {

TIMEDATE td(Time t) {
  return TIMEDATE{t.lo, t.hi};
}
Time fm(TIMEDATE t) {
  return Time{t.lo, t.hi};
}

}  // namespace

Time timeNow() {
  return fm(time::now());
}

Time timeNormalize(Time t) {
  return fm(time::normalise(td(t)));
}

// Keeps the date and zone bits of `now` and drops its time of day. A Dated value goes through
// local fields first, so the result carries the local calendar day. A DateOnly value comes back
// merely normalised, and other kinds or a failed conversion give a default Time.
Time timeToday(Time now) {
  const TIMEDATE n = time::normalise(td(now));
  const uint32_t zone = n.hi & ~time::kDayMask;
  switch (time::kindOf(n)) {
    case time::Kind::Dated: {
      time::Fields f;
      if (!time::toLocal(n, f)) return Time{};
      const int64_t day = time::dayFromCivil(f.year, f.month, f.day);
      return Time{time::kNoTime, zone | (static_cast<uint32_t>(day) & time::kDayMask)};
    }
    case time::Kind::DateOnly:
      return fm(n);
    default:
      return Time{};
  }
}

std::string timeText(Time t) {
  return time::toText(td(t));
}

// Succeeds only when the parser used up the whole text, so trailing characters count as failure.
// `out` is written on success alone.
bool timeParse(std::string_view text, Time& out) {
  TIMEDATE v{};
  std::size_t used = 0;
  const QINTL intl = time::intlDefaults();
  if (time::parse(text, v, &used, &intl) != 0 || used != text.size()) return false;
  out = fm(v);
  return true;
}

int timeCompare(Time a, Time b) {
  return time::compare(td(a), td(b));
}

bool timeAddSeconds(Time t, double seconds, Time& out) {
  TIMEDATE v = td(t);
  // Whole hundredths, with halves rounded away from zero: 1.234 seconds become 123. The negated
  // comparison below also rejects NaN, and its bound keeps the cast to int64_t in range.
  const double h = std::round(seconds * 100);
  if (!(std::fabs(h) < 9.0e15)) return false;
  if (time::shift(v, static_cast<int64_t>(h), 0, 0) != 0) return false;
  out = fm(v);
  return true;
}

double timeDiffSeconds(Time a, Time b) {
  return static_cast<double>(time::diffHundredths(td(a), td(b))) / 100.0;
}

}  // namespace quillo::formula
