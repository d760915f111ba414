// The semaphore time-out splitter: the value of Sem.Timeouts ("name:count" tokens separated by blanks)
// becomes one "hvStats" statistic "Semaphore.Timeout.<name>" per semaphore; such statistics of earlier runs
// that no token names any more are deleted.
#pragma once
#include <quillo/ocppq801.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

struct SemSplit {
  // Semaphore name and count of each token with a ":", in order (a count that is no number is 0).
  std::vector<std::pair<std::string, int>> counts;
  // A token without ":" was met.
  bool invalid = false;
};
// The split of one value; tokens are cut at 99 characters.
SemSplit SplitSemTimeouts(const std::string& value);

void SemTimeoutTaskMain(OQQuilloSession& session, int argc, char** argv);
