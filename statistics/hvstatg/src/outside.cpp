// The collectors of outside numbers: the mirror of a groupware server statistic, the performance counter and
// the file-system information collector.
#include <hvnrt/hvLog.h>
#include <hvrt/hvunit.h>
#include <hvrt/ntcountr.h>

#include <cstdio>

#include "hvstatg/collectors.h"
#include "hvstatg/hvStatsApp.h"

namespace {
// The library's one error-detail record of the counter calls; used from the main thread only.
NTCounterErrors g_errors{};

void logErrors() {
  for (int i = 0; i < g_errors.count && i < NT_MAX_ERRORS; ++i)
    hvstatg_detail::moduleLog().LogMsg(20015, 1, g_errors.messages[i]);
}
constexpr int kAccessDenied = static_cast<int>(0x80070005u);
}  // namespace

int CCollectorOrmalaStat::Update() {
  HV_GUARD_BEGIN
  if (QueryServerStatNumber(m_name, m_value)) return 0;
  hvstatg_detail::moduleLog().LogMsg(20078, 1, 0, m_name.c_str());
  return 1;
  HV_GUARD_END
}

void CCollectorNTCounter::SetCounter(const std::string& object, const std::string& instance,
                                     const std::string& counter) {
  m_object = object;
  m_instance = instance;
  m_counter = counter;
}

void CCollectorNTCounter::ResetMean(int entry) {
  if (entry == -1) {
    for (int i = 0; i < 3; ++i) ResetMean(i);
    return;
  }
  if (entry < 0 || entry > 2) return;
  m_means[entry] = 0.0;
  m_samples[entry] = 0;
}

void CCollectorNTCounter::Start() {
  HV_GUARD_BEGIN
  if (!Controls.areNtCountersEnabled()) return;
  g_errors.count = 0;
  const int st =
      AddObjectToMonitorList(m_object.c_str(), m_instance.c_str(), m_counter.c_str(), 1, 0, &g_errors);
  if (st == 0) {
    CCollectorTimeEvent::Start();
  } else if (st != kAccessDenied) {
    hvstatg_detail::moduleLog().LogMsg(20085, 1, st, m_name.c_str());
    logErrors();
  }
  HV_GUARD_END
}

void CCollectorNTCounter::Stop() {
  HV_GUARD_BEGIN
  if (!Controls.areNtCountersEnabled()) return;
  g_errors.count = 0;
  const int st =
      RemoveObjectFromMonitorList(m_object.c_str(), m_instance.c_str(), m_counter.c_str(), &g_errors);
  if (st != 0 && st != 509) {
    hvstatg_detail::moduleLog().LogMsg(20086, 1, st, m_name.c_str());
    logErrors();
  }
  HV_GUARD_END
}

int CCollectorNTCounter::Update() {
  HV_GUARD_BEGIN
  if (!Controls.areNtCountersEnabled()) return 0;
  g_errors.count = 0;
  double v = 0.0;
  const int st = GetCounterValue(m_object.c_str(), m_instance.c_str(), m_counter.c_str(), &v, &g_errors);
  if (st == 509 || st == 514) return 1;
  if (st != 0) {
    hvstatg_detail::moduleLog().LogMsg(20084, 1, st, m_name.c_str());
    logErrors();
    return 1;
  }
  char shown[64];
  std::snprintf(shown, sizeof shown, "%g", v);
  hvstatg_detail::moduleLog().LogMsg(22109, 4, shown, m_object.c_str(), m_instance.c_str(),
                                     m_counter.c_str());
  for (int entry = 1; entry <= 2; ++entry) {
    const double n = m_samples[entry];
    m_means[entry] = RoundDown(m_samples[entry] == 0 ? v : (v + n * m_means[entry]) / (n + 1.0));
    ++m_samples[entry];
  }
  m_value = m_means[2];
  return 0;
  HV_GUARD_END_AS("CollNTCounter")
}

int CCollectorNTCounter::Publish() {
  HV_GUARD_BEGIN
  if (!Controls.areNtCountersEnabled()) return 0;
  if (StatUpdateNumber(&m_means[2], nullptr) == 1) return 1;
  ResetMean(2);
  return 0;
  HV_GUARD_END
}

int CCollectorNTCounter::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  if (!Controls.areNtCountersEnabled()) return 0;
  const int written = WriteDbEntry(m_means[1], when, database, "");
  ResetMean(1);
  return written ? 0 : 1;
  HV_GUARD_END_AS("CollNTCounter")
}

void CCollectorFSInfo::Stop() {
  HV_GUARD_BEGIN
  for (const std::string& fs : m_fileSystems)
    for (std::uint32_t word : {22113u, 22115u, 22119u}) {
      const std::string sub = fs + "." + HVCLog::GetMsg(word);
      StatDelete(sub.c_str());
    }
  HV_GUARD_END
}
