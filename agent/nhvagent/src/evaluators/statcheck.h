// The Statistic trigger: the server's statistics of a facility and name compared as numbers or texts, or as
// a percentage of a base statistic.
#pragma once
#include <quillo/qnames.h>

#include <cstdint>
#include <set>
#include <string>

#include "hvnrt/hvtrigger.h"

// Fires (or, for a Compound condition, sets trueThisCycle) once per statistic that meets the condition;
// "does not contain" is judged over all of them.
void CheckStatistic(trigger_info* trigger, int thread, const char* slotDatabase);
// True when the text is a number; a number in exponent form is rewritten in plain notation.
bool IsStatNumber(std::string& text);
// The digit-group separators left out and the decimal separator made a point, for the numeric reading.
void NormalizeStatNumber(std::string& text);
// The "facility.name" of every statistic a "facility.pattern" matches, in order.
std::set<std::string> MatchingStatisticNames(const std::string& pattern);

// The statistics of one monitor cycle: while a scope lives on a thread, the first walk there reads the
// server's table whole and every Statistic trigger and Compound condition of the cycle walks that copy.
namespace detail {
struct StatisticsSnapshot;
}
class StatisticsSnapshotScope {
 public:
  StatisticsSnapshotScope();
  ~StatisticsSnapshotScope();
  StatisticsSnapshotScope(const StatisticsSnapshotScope&) = delete;
  StatisticsSnapshotScope& operator=(const StatisticsSnapshotScope&) = delete;

 private:
  detail::StatisticsSnapshot* previous_;
  detail::StatisticsSnapshot* own_;
};
// The statistics a facility and a name pattern match, in the table's order, handed to the routine until it
// returns nonzero: from the thread's snapshot when there is one, else from the server's table.
void TraverseStatisticTable(const char* facility, const char* name, QSTATROUTINE routine, void* ctx);
// How often a snapshot read the whole table in this process.
std::uint64_t StatisticsSnapshotReads();
