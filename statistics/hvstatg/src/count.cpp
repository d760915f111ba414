// The counts of API records: the event-count collector and the counter collector that wraps it.
#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/qualifiers.h>
#include <hvrt/hvunit.h>

#include "hvstatg/collectorlist.h"
#include "hvstatg/collectors.h"
#include "hvstatg/statistic.h"

// Counts matching records in one collector and accumulates the counts in another that wraps it.
// The wrapper passes records, interest tests and updates to the inner event collector. At an
// update the inner count becomes its value and restarts at zero, and the wrapper adds that value
// to a publishing total and a database total. The two totals are emptied separately, so publishing
// and database writes can run at different intervals.
CCollectorCntEvent::CCollectorCntEvent(OQQuilloSession& session, CStatistic* statistic,
                                       CQualifierContainer* qualifiers, const std::string& name)
    : CCollector(session, statistic, qualifiers,
                 name + (qualifiers ? qualifiers->Container2Str('|') : std::string())) {
  m_name = m_keyName;
}

CCollectorCntEvent::~CCollectorCntEvent() {
  // The container is the wrapping counter's.
  m_qualifiers = nullptr;
}

int CCollectorCntEvent::IsInterested(CSpoolRec* record) {
  if (!m_active || !record || !IsMyRecord(*record)) return 0;
  return PassesQualifiers(*record, true);
}

int CCollectorCntEvent::Update() {
  m_value = static_cast<double>(m_count);
  m_count = 0;
  return 0;
}

CCollectorCount::~CCollectorCount() {
  HV_GUARD_BEGIN
  if (m_eventStatistic) {
    if (m_eventCollector) m_eventCollector->Stop();
    delete m_eventStatistic;  // deletes the event collector
  }
  HV_GUARD_END_NOTHROW
}

void CCollectorCount::SetEventStatistic(CStatistic* eventStatistic) {
  m_eventStatistic = eventStatistic;
  m_eventCollector = eventStatistic ? eventStatistic->GetCollector() : nullptr;
  if (m_eventCollector) m_eventCollector->Start();
  // Interest is answered by the inner collector, so answers the collector lists have kept are out
  // of date once it is swapped.
  hvstatg_detail::interestChanged();
}

void CCollectorCount::Wakeup(std::int64_t* now) {
  if (*now > m_dueTime && m_eventCollector) m_eventCollector->Wakeup(now);
  WakeupRule(*now, true);
}

int CCollectorCount::IsInterested(CSpoolRec* record) {
  return m_eventCollector ? m_eventCollector->IsInterested(record) : 0;
}

int CCollectorCount::ProcessSpoolEntry(CSpoolRec* record) {
  return m_eventCollector ? m_eventCollector->ProcessSpoolEntry(record) : 0;
}

int CCollectorCount::Update() {
  if (!m_eventCollector) return 0;
  // Has to precede the read below: the inner update turns the running count into the value.
  m_eventCollector->Update();
  m_value = m_eventCollector->GetValue();
  m_dbTotal += m_value;
  m_publishTotal += m_value;
  return 0;
}

int CCollectorCount::Publish() {
  if (CCollectorTimeEvent::Publish() == 1) return 1;
  const int result = StatUpdateNumber(&m_publishTotal, nullptr);
  // A failed update keeps the total: with 5 unpublished and 3 more counted, the next publish sends
  // 8.
  if (result == 0) m_publishTotal = 0.0;
  return result;
}

int CCollectorCount::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  const int written = WriteDbEntry(m_dbTotal, when, database, "");
  m_dbTotal = 0.0;
  return written ? 0 : 1;
  HV_GUARD_END_AS("CollCount")
}
