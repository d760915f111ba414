// The statistic classes: hook-id lists, registration with the hook table, and the collector factories.
#include "hvstatg/statistic.h"

#include <hvnrt/hvpmstat.h>
#include <hvnrt/qualifiers.h>
#include <hvrt/hvfunc.h>
#include <hvrt/hvunit.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "hvstatg/collectorlist.h"
#include "hvstatg/collectors.h"
#include "hvstatg/hvStatsApp.h"
#include "hvstatg/perfview.h"
#include "os/text.h"

using hvstatg_detail::make;

// A duplicate is dropped silently, so the list can be shorter than the number of calls;
// CStatisticTimeEvent therefore reads its count from GetSize after adding.
void CHookIDArray::Add(const CHookID& id) {
  for (auto it = m_ids.rbegin(); it != m_ids.rend(); ++it)
    if (*it == id) return;
  m_ids.push_back(id);
}

CStatistic::CStatistic(std::string name) : m_name(std::move(name)) {}

CStatistic::~CStatistic() {
  HV_GUARD_BEGIN
  DeleteCollector();
  HV_GUARD_END_NOTHROW
}

// Keeps the first collector: while one is set, another is refused with 0. DeleteCollector makes
// room for a new one.
int CStatistic::SetCollector(CCollector* collector) {
  if (m_collector) return 0;
  m_collector = collector;
  return 1;
}

// Registers the hooks once, however often it is called. The same flag lets Stop give back just
// what was registered, with the same ids and flags.
void CStatistic::Start() {
  if (m_registered) return;
  for (int i = 0; i < m_hookIdCount; ++i) {
    const CHookID id = m_hookIds.GetAt(i);
    PmHookControl.Register(id.GetEventId(), id.GetFlags());
  }
  m_registered = 1;
}

void CStatistic::Stop() {
  if (!m_registered) return;
  for (int i = 0; i < m_hookIdCount; ++i) {
    const CHookID id = m_hookIds.GetAt(i);
    PmHookControl.Deregister(id.GetEventId(), id.GetFlags());
  }
  m_registered = 0;
}

// The id must be equal and at least one flag bit shared: 3 asked against 2 matches, 0 matches
// nothing. Taking the smaller count also honours an m_hookIdCount of 0 over a filled list, as
// CStatNTCounter has it.
int CStatistic::IsMyEvent(int eventId, std::uint32_t flags) const {
  const int n = std::min(m_hookIdCount, m_hookIds.GetSize());
  for (int i = 0; i < n; ++i) {
    const CHookID& id = m_hookIds.Ref(i);
    if (id.GetEventId() == eventId && (id.GetFlags() & flags) != 0) return 1;
  }
  return 0;
}

// The order matters: the collector is stopped and its hooks deregistered, then the list and the
// table forget it, and the delete comes last, so that neither keeps a pointer to freed memory.
// Without a collector it does nothing, so the destructor may call it again.
void CStatistic::DeleteCollector() {
  if (!m_collector) return;
  m_collector->Stop();
  Stop();
  if (CCollectorList* list = Controls.GetCollList()) list->Remove(m_collector);
  if (CCollectorTable* table = Controls.GetCollTable())
    for (int i = 0; i < m_hookIdCount; ++i) {
      const int id = m_hookIds.GetAt(i).GetEventId();
      if (table->GetList(id)) table->Remove(id, m_collector);
    }
  delete m_collector;
  m_collector = nullptr;
}

CStatisticTimeEvent::CStatisticTimeEvent(const CHookIDArray& hookIds, std::string name,
                                         const std::vector<std::string>& subStats)
    : CStatistic(std::move(name)), m_subStats(subStats) {
  for (int i = 0; i < hookIds.GetSize(); ++i) m_hookIds.Add(hookIds.GetAt(i));
  m_hookIdCount = m_hookIds.GetSize();
}

// Makes the collector for the number that GetCollectorKind gives; 6 has no case and ends in the
// default with null. The statistic keeps the collector through SetCollector and deletes it later,
// so the caller must not.
CCollector* CStatisticTimeEvent::CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers,
                                                 std::string name, int writeDb, int publish, int interval) {
  HV_GUARD_BEGIN
  const unsigned seconds = static_cast<unsigned>(interval);
  const unsigned db = static_cast<unsigned>(writeDb);
  CCollectorTimeEvent* made = nullptr;
  switch (GetCollectorKind()) {
    case 1:
      made = make<CCollectorDelta>(session, this, seconds, qualifiers, name, m_subStats, db);
      break;
    case 2:
      made = make<CCollectorDifference>(session, this, seconds, qualifiers, name, m_subStats, db);
      break;
    case 3:
      made = make<CCollectorAvg>(session, this, seconds, qualifiers, name, m_subStats, db);
      break;
    case 4:
      made = make<CCollectorPlus>(session, this, seconds, qualifiers, name, m_subStats, db);
      break;
    case 5:
      made = make<CCollectorSum>(session, this, seconds, qualifiers, name, m_subStats, db);
      break;
    case 7:
      made = make<CCollectorFSInfo>(session, this, seconds, qualifiers, name, m_subStats, db);
      break;
    default:
      // No collector of that kind: the container was handed over all the same.
      delete qualifiers;
      return nullptr;
  }
  made->SetWriteLS(static_cast<unsigned>(publish));
  SetCollector(made);
  return made;
  HV_GUARD_END
}

CStatCntEvent::CStatCntEvent(const CHookID& id, std::string name) : CStatistic(std::move(name)) {
  m_hookIds.Add(id);
  m_hookIdCount = 1;
}

// Ignores the name and the three numbers passed in: the collector is named after the statistic
// itself.
CCollector* CStatCntEvent::CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers,
                                           std::string, int, int, int) {
  HV_GUARD_BEGIN
  CCollector* made = make<CCollectorCntEvent>(session, this, qualifiers, GetName());
  SetCollector(made);
  return made;
  HV_GUARD_END
}

// Builds a pair: a timed collector, and an inner statistic with a collector of its own for the
// hook's records. SetEventStatistic joins them, and the timed one is what this statistic keeps and
// returns.
CCollector* CStatCounter::CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers,
                                          std::string name, int writeDb, int publish, int interval) {
  HV_GUARD_BEGIN
  auto* count = make<CCollectorCount>(session, this, static_cast<unsigned>(interval), qualifiers, name,
                                      m_subStats, static_cast<unsigned>(writeDb));
  // The inner statistic gets the first hook id alone; an empty list gives it a default CHookID.
  const CHookID first = m_hookIds.GetSize() > 0 ? m_hookIds.GetAt(0) : CHookID();
  auto* events = make<CStatCntEvent>(first, "API Counter Stat");
  if (!events->CreateCollector(session, qualifiers, name, writeDb, publish, interval))
    hvstatg_detail::outOfMemory();
  count->SetWriteLS(static_cast<unsigned>(publish));
  count->SetEventStatistic(events);
  SetCollector(count);
  return count;
  HV_GUARD_END
}

CCollector* CStatOrmalaStat::CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers,
                                             std::string name, int writeDb, int publish, int interval) {
  HV_GUARD_BEGIN
  auto* made = make<CCollectorOrmalaStat>(session, this, static_cast<unsigned>(interval), qualifiers, name,
                                          m_subStats, static_cast<unsigned>(writeDb));
  made->SetWriteLS(static_cast<unsigned>(publish));
  SetCollector(made);
  return made;
  HV_GUARD_END
}

CStatNTCounter::CStatNTCounter(const CHookIDArray& hookIds, std::string name,
                               const std::vector<std::string>& subStats, const char* object,
                               const char* instance, const char* counter, CHvpmstat* store)
    : CStatisticTimeEvent(hookIds, std::move(name), subStats),
      m_object(object ? object : ""),
      m_counter(counter ? counter : "") {
  // With a count of 0 the ids stored by the base class are not registered, matched or looked up in
  // the collector table.
  m_hookIdCount = 0;
  std::string text = instance ? instance : "";
  // The cut to 255 leaves room in the 512 bytes of the copy for the character put in front.
  if (text.size() > 255) text.resize(255);
  if (!store) store = Controls.GetPMStatDb();
  // For a process that the store knows as an add-in task, the instance becomes the name of its
  // program: "hvagent" under "Process" turns into "nhvagent", while under "Memory" it stays. The
  // case of the object does not count, and without a store the name is kept.
  if (store && os::text::iequal(m_object, "Process") && store->isAddinTask(text.c_str(), 0)) {
    char named[512];
    os::text::copyTo(named, text);
    addLeadingCharacter(named);
    text = named;
  }
  m_instance = std::move(text);
}

CCollector* CStatNTCounter::CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers,
                                            std::string name, int writeDb, int publish, int interval) {
  HV_GUARD_BEGIN
  auto* made = make<CCollectorNTCounter>(session, this, static_cast<unsigned>(interval), qualifiers, name,
                                         m_subStats, static_cast<unsigned>(writeDb));
  // The names are set before the collector is handed out, so it cannot be started without them.
  made->SetCounter(m_object, m_instance, m_counter);
  made->SetWriteLS(static_cast<unsigned>(publish));
  SetCollector(made);
  return made;
  HV_GUARD_END
}

CStatPerfView::CStatPerfView(const CHookIDArray& hookIds, std::string name,
                             const std::vector<std::string>& subStats, bool summary)
    : CStatisticTimeEvent(hookIds, std::move(name), subStats), m_summary(summary) {}

CCollector* CStatPerfView::CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers,
                                           std::string name, int writeDb, int publish, int interval) {
  HV_GUARD_BEGIN
  auto* made = make<CCollectorPerfView>(session, this, static_cast<unsigned>(interval), qualifiers, name,
                                        std::vector<std::string>{}, static_cast<unsigned>(writeDb));
  made->SetWriteLS(static_cast<unsigned>(publish));
  // With totals on, GenTransactionView::Pass folds a view open into the totals alone; with them
  // off, also into the figures of its view title.
  made->SetPublishTotals(m_summary);
  SetCollector(made);
  return made;
  HV_GUARD_END
}
