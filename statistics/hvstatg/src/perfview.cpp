// The view performance collector: the transaction view's response times as maximum, mean, count and the
// share under the threshold, for all views or per view title.
#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/hvLog.h>
#include <hvrt/hvgen.h>
#include <hvrt/hvparam.h>
#include <hvrt/hvunit.h>

#include <cstdio>
#include <new>

#include "hvstatg/hvStatsApp.h"
#include "hvstatg/perfview.h"
#include "mutexhold.h"

namespace {
constexpr std::uint32_t kStatsLockWait = 1000;

using hvstatg_detail::Hold;

// The four sub-names of the values, after prefix (empty for all views, "title." for one view).
struct SubNames {
  std::string max, avg, count, under;
  SubNames(const std::string& prefix, int threshold)
      : max(prefix + HVCLog::GetMsg(22096)),
        avg(prefix + HVCLog::GetMsg(22097)),
        count(prefix + HVCLog::GetMsg(22094)),
        under(prefix + HVCLog::GetMsg(22124, threshold)) {}
};

double percentUnder(const ViewTimeStats& s, int slot) {
  return s.count[slot] == 0 ? 100.0 : static_cast<double>(s.under[slot]) / s.count[slot] * 100.0;
}
}  // namespace

CCollectorPerfView::CCollectorPerfView(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                                       CQualifierContainer* qualifiers, std::string name,
                                       const std::vector<std::string>& subStats, unsigned writeDb)
    : CCollectorTimeEvent(session, statistic, interval, qualifiers, std::move(name), subStats, writeDb) {
  MutexCreate(nullptr, &m_statsLock, 0);
}

CCollectorPerfView::~CCollectorPerfView() {
  HV_GUARD_BEGIN
  m_view.reset();  // a collector deleted without its Stop still ends its thread first
  m_viewStats.clear();
  MutexDestroy(nullptr, &m_statsLock);
  HV_GUARD_END_NOTHROW
}

ViewTimeStats* CCollectorPerfView::GetViewStats(const std::string& title) {
  auto it = m_viewStats.find(title);
  if (it != m_viewStats.end()) return it->second.get();
  auto made = std::unique_ptr<ViewTimeStats>(new (std::nothrow) ViewTimeStats);
  if (!made) hvstatg_detail::outOfMemory();
  return m_viewStats.emplace(title, std::move(made)).first->second.get();
}

std::vector<std::string> CCollectorPerfView::ViewTitles() {
  Hold hold(&m_statsLock, HV_INFINITE);
  std::vector<std::string> titles;
  for (const auto& [title, stats] : m_viewStats) titles.push_back(title);
  return titles;
}

void CCollectorPerfView::Start() {
  HV_GUARD_BEGIN
  CCollectorTimeEvent::Start();
  const std::string text = GetProfileStr(HV_COMPONENT_PERFMGR, HVCLog::GetMsg(31109).c_str(),
                                         "TransactionBorderThreshold", "300000");
  int border = 0;
  if (std::sscanf(text.c_str(), "%d", &border) != 1) {
    hvstatg_detail::moduleLog().LogMsg(22058, 2);
    border = 60000;
  }
  m_view.reset(new (std::nothrow) GenTransactionView(hvstatg_detail::moduleLog(), border, this));
  if (!m_view) hvstatg_detail::outOfMemory();
  HV_GUARD_END_AS("CollectorPerfView")
}

void CCollectorPerfView::Stop() {
  HV_GUARD_BEGIN
  CCollectorTimeEvent::Stop();
  if (m_view) {
    m_view->SetStop();
    GenSleep(200);
    m_view.reset();
  }
  Hold hold(&m_statsLock, kStatsLockWait);
  if (!hold.held) return;
  const SubNames all("", m_threshold);
  for (const std::string* sub : {&all.max, &all.avg, &all.count, &all.under}) StatDelete(sub->c_str());
  for (const auto& [title, stats] : m_viewStats) {
    const SubNames one(title + ".", m_threshold);
    for (const std::string* sub : {&one.max, &one.avg, &one.count, &one.under}) StatDelete(sub->c_str());
  }
  m_viewStats.clear();
  HV_GUARD_END_AS("CollectorPerfView")
}

int CCollectorPerfView::IsInterested(CSpoolRec* record) {
  HV_GUARD_BEGIN
  if (!m_active || !record || !IsMyRecord(*record) || !record->hasBeginTime) return 0;
  return PassesQualifiers(*record, false);
  HV_GUARD_END_AS("CollectorPerfView")
}

int CCollectorPerfView::ProcessSpoolEntry(CSpoolRec* record) {
  HV_GUARD_BEGIN
  if (m_view) m_view->ProcessSpoolEntry(record);
  return 0;
  HV_GUARD_END_AS("CollectorPerfView")
}

int CCollectorPerfView::Update() {
  Hold hold(&m_statsLock, kStatsLockWait);
  if (!hold.held) return 1;
  m_totals.Merge();
  for (auto& [title, stats] : m_viewStats) stats->Merge();
  return 0;
}

int CCollectorPerfView::Publish() {
  HV_GUARD_BEGIN
  CCollectorTimeEvent::Publish();
  Hold hold(&m_statsLock, kStatsLockWait);
  if (!hold.held) return 1;
  auto publish = [this](ViewTimeStats& s, const SubNames& names) {
    const double count = s.count[2], under = percentUnder(s, 2);
    StatUpdateNumber(&s.maximum[2], names.max.c_str());
    StatUpdateNumber(&s.average[2], names.avg.c_str());
    StatUpdateNumber(&count, names.count.c_str());
    StatUpdateNumber(&under, names.under.c_str());
  };
  if (m_publishTotals == 1) publish(m_totals, SubNames("", m_threshold));
  m_totals.Clear(2);
  for (auto& [title, stats] : m_viewStats) {
    publish(*stats, SubNames(title + ".", m_threshold));
    stats->Clear(2);
  }
  return 0;
  HV_GUARD_END_AS("CollectorPerfView")
}

int CCollectorPerfView::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  Hold hold(&m_statsLock, kStatsLockWait);
  if (!hold.held) return 1;
  int result = 0;
  auto write = [&](const ViewTimeStats& s, const SubNames& names) {
    const double values[4] = {s.maximum[1], s.average[1], static_cast<double>(s.count[1]),
                              percentUnder(s, 1)};
    const std::string* subs[4] = {&names.max, &names.avg, &names.count, &names.under};
    for (int i = 0; i < 4; ++i)
      if (!WriteDbEntry(values[i], when, database, *subs[i])) result = 1;
  };
  if (m_publishTotals == 1) write(m_totals, SubNames("", m_threshold));
  m_totals.Clear(1);
  for (auto& [title, stats] : m_viewStats) {
    write(*stats, SubNames(title + ".", m_threshold));
    stats->Clear(1);
  }
  return result;
  HV_GUARD_END_AS("CollectorPerfView")
}

void CCollectorPerfView::Wakeup(std::int64_t* now) {
  WakeupRule(*now, false);
}
