// The collectors that compute a statistic from the current values of others: delta, difference, average,
// plus and sum.
#include <hvrt/hvunit.h>

#include "hvstatg/collectors.h"
#include "hvstatg/hvStatsApp.h"

// The call names the base class's Publish because the derived Publish methods call this one; a
// virtual call would come straight back here and recurse. A 1 from the base stops the update and
// is passed on as the failure.
int CCollectorArithmetic::PublishNumber(double value) {
  if (CCollectorTimeEvent::Publish() == 1) return 1;
  return StatUpdateNumber(&value, nullptr);
}

// WriteDbEntry returns nonzero for success while the wake-up methods return 0 for it, hence the
// swap.
int CCollectorArithmetic::WriteNumber(double value, TIMEDATE when, OQDatabase& database) {
  return WriteDbEntry(value, when, database, "") ? 0 : 1;
}

CCollectorDelta::CCollectorDelta(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                                 CQualifierContainer* qualifiers, std::string name,
                                 const std::vector<std::string>& subStats, unsigned writeDb)
    : CCollectorArithmetic(session, statistic, interval, qualifiers, std::move(name), subStats, writeDb) {
  // A trial read that only serves to log a sub-statistic that cannot be found yet; the value is
  // dropped and m_previous is not set from it.
  double v = 0.0;
  if (m_subStats.empty() || !GetSubStatValue(m_subStats.front(), v))
    hvstatg_detail::moduleLog().LogMsg(22068, 1, m_name.c_str());
}

// With readings of 100, 130 and 125 on the first three calls, the first only sets m_previous and
// the next two add 30 and -5 to both totals.
int CCollectorDelta::Update() {
  ++m_updates;
  double v = 0.0;
  if (m_subStats.empty() || !GetSubStatValue(m_subStats.front(), v)) return 1;
  m_value = v - m_previous;
  m_previous = v;
  if (m_updates == 1) return 0;  // primes the collector only
  m_publishTotal += m_value;
  m_dbTotal += m_value;
  return 0;
}

int CCollectorDelta::Publish() {
  if (m_updates < 2) return 0;
  const int result = PublishNumber(m_publishTotal);
  // A failed publication keeps its total for the next one.
  if (result == 0) m_publishTotal = 0.0;
  return result;
}

int CCollectorDelta::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  if (m_updates < 2) return 0;
  const int result = WriteNumber(m_dbTotal, when, database);
  // This total is kept apart from m_publishTotal, so writing a sample does not disturb the sum
  // still waiting for publication.
  m_dbTotal = 0.0;
  return result;
  HV_GUARD_END_AS("CollDelta")
}

int CCollectorDifference::Update() {
  if (m_subStats.size() < 2) return 1;
  double a = 0.0, b = 0.0;
  // When either operand is missing, m_value keeps the result of the last complete update.
  if (!GetSubStatValue(m_subStats[0], a) || !GetSubStatValue(m_subStats[1], b)) return 1;
  m_value = a - b;
  return 0;
}

int CCollectorDifference::Publish() {
  return PublishNumber(m_value);
}

int CCollectorDifference::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  return WriteNumber(m_value, when, database);
  HV_GUARD_END_AS("CollDifference")
}

int CCollectorAvg::Update() {
  if (m_subStats.empty()) return 0;
  // The sum builds up in a local, so a sub-statistic that is not found leaves the previous average
  // standing. Values 2, 4 and 9 give 15 / 3 = 5. The return on an empty list above keeps the
  // divisor from being zero.
  double sum = 0.0;
  for (auto it = m_subStats.rbegin(); it != m_subStats.rend(); ++it) {
    double v = 0.0;
    if (!GetSubStatValue(*it, v)) return 1;
    sum += v;
  }
  m_value = sum / static_cast<double>(m_subStats.size());
  return 0;
}

int CCollectorAvg::Publish() {
  m_publishTotal = m_value;
  if (m_subStats.empty()) return 0;
  const int result = PublishNumber(m_value);
  if (result == 0) m_publishTotal = 0.0;
  return result;
}

int CCollectorAvg::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  m_dbTotal = m_value;
  const int result = m_subStats.empty() ? 0 : WriteNumber(m_value, when, database);
  m_dbTotal = 0.0;
  return result;
  HV_GUARD_END_AS("CollAvg")
}

int CCollectorPlus::Publish() {
  return PublishNumber(m_value);
}

int CCollectorPlus::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  return WriteNumber(m_value, when, database);
  HV_GUARD_END_AS("CollPlus")
}

int CCollectorSum::Publish() {
  return PublishNumber(m_value);
}

// Without sub-statistics no sample is written, and that counts as success.
int CCollectorSum::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  return m_subStats.empty() ? 0 : WriteNumber(m_value, when, database);
  HV_GUARD_END_AS("CollSum")
}
