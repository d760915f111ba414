/*
 * Fills an ordered set of weekday numbers from flags or single days; flag 0 becomes day 1, which
 * is written back as "0".
 */
#include "records/hvcalendar.h"

#include <string>

namespace hvinfo {

void HVCalendar::SetWorkDays(const std::array<bool, 7>& flags) {
  days_.clear();
  for (int d = 0; d < 7; ++d)
    if (flags[static_cast<std::size_t>(d)]) days_.insert(d + 1);
}

void HVCalendar::AddWorkDay(int weekday) {
  if (weekday >= 1 && weekday <= 7) days_.insert(weekday);
}

void HVCalendar::WorkDaysToText(OQText& list) const {
  for (int d : days_) list.Append(OQString(std::to_string(d - 1)));
}

}  // namespace hvinfo
