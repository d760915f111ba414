// The working weekdays of a report: weekday numbers 1 (Sunday) to 7 (Saturday), each at most once, in order.
#pragma once
#include <quillo/ocppq801.h>

#include <array>
#include <set>

namespace hvinfo {

class HVCalendar {
 public:
  // Replaces the days by those flagged, Sunday first.
  void SetWorkDays(const std::array<bool, 7>& flags);
  // A day outside 1..7 is not a weekday and is not added.
  void AddWorkDay(int weekday);
  // Appends "0" (Sunday) to "6" (Saturday) for each day, ascending.
  void WorkDaysToText(OQText& list) const;
  const std::set<int>& days() const { return days_; }
  bool operator==(const HVCalendar&) const = default;

 private:
  std::set<int> days_;
};

}  // namespace hvinfo
