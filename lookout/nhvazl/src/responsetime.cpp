// The averages of one period per watched server. A failed poll in a period makes the whole period's value
// the missing-response marker; a period without polls deletes the published statistic.
#include "responsetime.h"

#include <quillo/nquillo.h>

#include "hvnrt/hvLog.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvwritestats.h"
#include "hvrt/hvunit.h"
#include "serverlist.h"

namespace {
constexpr std::uint32_t kFacilityMessage = 30037;
constexpr std::uint16_t kStatNumber = 3;
}  // namespace

// A failed poll is counted but kept out of the sum: after 100, -1 and 200 the count is 3 and the
// sum 300, yet GetAverage returns -1 because of the failure.
void ResponseTimeAverage::Add(std::int32_t value) {
  if (value == kMissingResponse)
    failed_ = true;
  else
    sum_ += value;
  ++count_;
}

double ResponseTimeAverage::GetAverage() {
  // Tested first, which also keeps the division below from having a zero count.
  if (count_ == 0) return kNoSample;
  if (failed_) return kMissingResponse;
  average_ = sum_ / count_;
  return average_;
}

void ResponseTimeAverage::Reset() {
  average_ = 0;
  sum_ = 0;
  count_ = 0;
  failed_ = false;
}

std::string ResponseTimeLogger::StatisticName(const std::string& own, const std::string& watched) {
  return "ResponseTime.from." + own + ".to." + watched;
}

std::string ResponseTimeLogger::Facility() {
  return HVCLog::GetMsg(kFacilityMessage);
}

void ResponseTimeLogger::AddResponseTime(const std::string& server, std::int32_t value) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(lock_);
  averages_[server].Add(value);
  HV_GUARD_END_PASS_STATUS
}

// The lock is held for the whole write, so polls wait and none falls between reading an average
// and resetting it. The database is opened before the first reset; if opening throws, the period's
// samples are still there for the next call.
int ResponseTimeLogger::WriteToDb(OQQuilloSession& session) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(lock_);
  if (averages_.empty()) return 1;
  OQDatabase db;
  session.GetDatabase(db, MakeDatabasePath("hvstats.qsf", false).c_str(), "");
  db.Open();
  char own[256] = "";
  GetServerName(own);
  TIMEDATE now;
  qcTimeNow(&now);
  std::string facility = Facility();
  std::size_t handled = 0;
  for (auto& [server, average] : averages_) {
    double value = average.GetAverage();
    // Only the numbers are cleared. The entry stays in the map, so a server not polled in the next
    // period yields kNoSample and has its statistic deleted.
    average.Reset();
    std::string name = StatisticName(own, server);
    if (value == kNoSample) {
      hvStatDelete(facility.c_str(), name.c_str());
      ++handled;
      continue;
    }
    hvStatUpdate(facility.c_str(), name.c_str(), 1, kStatNumber, &value);
    std::string error;
    // A failed store lowers the result to 0 but does not stop the loop; the remaining servers are
    // still published.
    if (WriteStatEntryToDb(session, value, now, db, own, name, "", error) == 1) ++handled;
  }
  db.Close();
  return handled == averages_.size() ? 1 : 0;
  HV_GUARD_END_PASS_STATUS
}

// Removes the published statistics only; the collected averages stay until Clear.
void ResponseTimeLogger::DeleteStatistics() {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(lock_);
  char own[256] = "";
  GetServerName(own);
  std::string facility = Facility();
  for (const auto& entry : averages_) hvStatDelete(facility.c_str(), StatisticName(own, entry.first).c_str());
  HV_GUARD_END_PASS_STATUS
}

void ResponseTimeLogger::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  averages_.clear();
}

std::size_t ResponseTimeLogger::GetCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return averages_.size();
}

ResponseTimeLogger& responseTimeLogger() {
  // Built on the first call; C++ makes that initialisation safe when several threads arrive
  // together.
  static ResponseTimeLogger logger;
  return logger;
}
