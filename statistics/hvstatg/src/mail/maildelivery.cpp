// The mail delivery statistic and its collector.
#include "hvstatg/maildelivery.h"

#include <hvAPICtr/CSpoolRec.h>
#include <hvrt/hvunit.h>

#include <algorithm>

namespace {
// Measures mail delivery times, in total and for each route server: how many exceeded a threshold,
// and optionally their mean, maximum and minimum. ProcessSpoolEntry counts into slot 0, and Update
// folds that slot into the database and publish slots. WakeupDb and Publish then empty their own
// slots at their own pace. The collector's m_lock guards the totals and the server table
// throughout.
constexpr std::uint32_t kOverWord = 22123, kAvgWord = 22097, kMaxWord = 22096, kMinWord = 22105;
constexpr int kDb = 1, kPublish = 2;
}  // namespace

void MailDelCounters::Count(std::uint32_t seconds, std::uint32_t threshold, bool report) {
  // In 64 bits, so that a threshold of many years does not wrap to a small one.
  if (threshold != CCollectorMailDel::kNoThreshold && std::uint64_t{threshold} * 60 < seconds) ++over[0];
  if (!report) return;
  max[0] = std::max(max[0], seconds);
  // The first sample is taken as it is, since the formula below divides by the count and a cleared
  // minimum of 0 would win every comparison.
  if (count[0] == 0) {
    min[0] = seconds;
    avg[0] = seconds;
  } else {
    const double n = static_cast<double>(count[0]);
    min[0] = std::min(min[0], seconds);
    // Running mean without a stored sum. With two samples of mean 10 and a new time of 40, this is
    // (20 + 10) / 1.5 = 20.
    avg[0] = (seconds / n + avg[0]) / (1 / n + 1);
  }
  timed[0] = true;
  ++count[0];
}

void MailDelCounters::Fold(std::uint32_t threshold, bool report) {
  for (int s = kDb; s <= kPublish; ++s) {
    if (threshold != CCollectorMailDel::kNoThreshold) over[s] += over[0];
    if (!report) continue;
    const std::uint64_t n = count[s] + count[0];
    max[s] = std::max(max[s], max[0]);
    // An untimed slot holds a minimum of 0 that was never measured, so the flag decides which side
    // may take part.
    if (timed[0]) {
      min[s] = timed[s] ? std::min(min[s], min[0]) : min[0];
      timed[s] = true;
    }
    // Mean weighted by the counts: 3 samples of mean 10 and 1 of 30 give 7.5 + 7.5 = 15. It needs
    // the old count[s], which is therefore replaced only afterwards.
    avg[s] = n == 0 ? 0.0
                    : avg[0] / static_cast<double>(n) * static_cast<double>(count[0]) +
                          avg[s] / static_cast<double>(n) * static_cast<double>(count[s]);
    count[s] = n;
  }
  // Cleared only after both slots have taken it over; otherwise the next Fold would add the same
  // samples again.
  Clear(0);
}

void MailDelCounters::Clear(int slot) {
  over[slot] = count[slot] = 0;
  max[slot] = min[slot] = 0;
  timed[slot] = false;
  avg[slot] = 0;
}

CStatMailDel::CStatMailDel(const CHookIDArray& hookIds, std::string name,
                           const std::vector<std::string>& subStats, int report)
    : CStatisticTimeEvent(hookIds, std::move(name), subStats), m_report(report) {}

CCollector* CStatMailDel::CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers,
                                          std::string name, int writeDb, int publish, int interval) {
  HV_GUARD_BEGIN
  auto* made = hvstatg_detail::makeCollector<CCollectorMailDel>(this, session, qualifiers, std::move(name),
                                                                writeDb, publish, interval, m_subStats);
  // The constructor does not receive the report mode, so it is handed over here. Only the value 1
  // turns on mean, maximum and minimum.
  made->SetReport(m_report);
  return made;
  HV_GUARD_END_AS("StatMailDel")
}

CCollectorMailDel::CCollectorMailDel(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                                     CQualifierContainer* qualifiers, std::string name,
                                     const std::vector<std::string>& subStats, unsigned writeDb)
    : CCollectorMail(session, statistic, interval, qualifiers, std::move(name), subStats, writeDb),
      m_over(MailWord(kOverWord)),
      m_avg(MailWord(kAvgWord)),
      m_max(MailWord(kMaxWord)),
      m_min(MailWord(kMinWord)) {}

int CCollectorMailDel::IsInterested(CSpoolRec* record) {
  HV_GUARD_BEGIN
  return AcceptsUser(record->routeServer);
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailDel::ProcessSpoolEntry(CSpoolRec* record) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  // Each record goes into the totals and into its server's counters, so the totals span all
  // servers.
  m_totals.Count(record->routeTime, Threshold(), m_report == 1);
  m_table.Get(record->routeServer).Count(record->routeTime, Threshold(), m_report == 1);
  return 0;
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailDel::Update() {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  m_totals.Fold(Threshold(), m_report == 1);
  for (auto& entry : m_table) entry.second->Fold(Threshold(), m_report == 1);
  return 0;
  HV_GUARD_END_AS(Unit())
}

void CCollectorMailDel::PublishRecord(MailDelCounters& c, const std::string& prefix, bool totals) {
  // The total is published even at zero, while a server with nothing over the threshold has its
  // statistic removed.
  if (OverOn())
    PublishOrDelete(totals || c.over[kPublish] != 0, static_cast<double>(c.over[kPublish]),
                    SubName(prefix, m_over));
  if (m_report == 1) {
    PublishOrDelete(true, c.avg[kPublish], SubName(prefix, m_avg));
    PublishOrDelete(true, c.max[kPublish], SubName(prefix, m_max));
    PublishOrDelete(true, c.min[kPublish], SubName(prefix, m_min));
  }
  // Makes the next publish cover only what Update folds in from here on.
  c.Clear(kPublish);
}

int CCollectorMailDel::Publish() {
  HV_GUARD_BEGIN
  CCollectorTimeEvent::Publish();
  // A std::mutex must not be locked twice by one thread, so PublishRecord relies on this lock and
  // must not take it itself.
  std::lock_guard<std::mutex> hold(m_lock);
  PublishRecord(m_totals, std::string(), true);
  for (auto& [name, server] : m_table) {
    // Kept apart from the SubName buffer, because the prefix is needed again for each word:
    // "mail1." plus the word.
    m_prefix.assign(name).append(".");
    PublishRecord(*server, m_prefix, false);
  }
  return 0;
  HV_GUARD_END_AS(Unit())
}

bool CCollectorMailDel::WriteRecord(MailDelCounters& c, const std::string& prefix, TIMEDATE when,
                                    OQDatabase& database) {
  if (OverOn() && !WriteAndClear(c.over[kDb], when, database, SubName(prefix, m_over))) return false;
  if (m_report != 1) return true;
  // A failed write leaves mean and count in place, so later samples are still averaged with them.
  if (!WriteSample(c.avg[kDb], when, database, SubName(prefix, m_avg))) return false;
  // A mean written goes with its weight.
  c.avg[kDb] = 0;
  // With an old count of 3 left beside the mean of 0, one new sample of 30 would fold to 7.5
  // instead of 30.
  c.count[kDb] = 0;
  if (!WriteAndClear(c.max[kDb], when, database, SubName(prefix, m_max))) return false;
  if (!WriteSample(c.min[kDb], when, database, SubName(prefix, m_min))) return false;
  c.min[kDb] = 0;
  // Lets the next Fold take its minimum afresh instead of comparing with the 0 just set.
  c.timed[kDb] = false;
  return true;
}

int CCollectorMailDel::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  // The first failure ends the run; servers not yet reached keep their database slot for a later
  // call.
  if (!WriteRecord(m_totals, std::string(), when, database)) return 1;
  for (auto& [name, server] : m_table) {
    m_prefix.assign(name).append(".");
    if (!WriteRecord(*server, m_prefix, when, database)) return 1;
  }
  return 0;
  HV_GUARD_END_AS(Unit())
}

void CCollectorMailDel::DeleteRecord(const std::string& prefix) {
  // Removes all four names whatever the report mode or threshold.
  for (const std::string* word : {&m_avg, &m_max, &m_min, &m_over})
    StatDelete(SubName(prefix, *word).c_str());
}

void CCollectorMailDel::Stop() {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  DeleteRecord(std::string());
  for (auto& entry : m_table) {
    m_prefix.assign(entry.first).append(".");
    DeleteRecord(m_prefix);
  }
  // Emptied last, as the loop needs the server names to build the statistics to delete.
  m_table.clear();
  HV_GUARD_END_AS(Unit())
}
