// The replication statistic, its collector and the owner of its search of the server log.
#include "hvstatg/replication.h"

#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/DbQualifiers.h>
#include <hvnrt/ModuleQualifiers.h>
#include <hvnrt/hvLog.h>
#include <hvnrt/hvquillo.h>
#include <hvnrt/qualifiers.h>
#include <hvrt/hvunit.h>

#include <algorithm>

#include "hvstatg/hvStatsApp.h"
#include "os/text.h"

namespace {
constexpr std::uint32_t kPulled = 22092, kPushed = 22093, kKBReceived = 22086, kKBSent = 22085,
                        kDocuments = 22088, kTime = 22089, kMissed = 22106, kSuccesses = 22107;
constexpr std::uint32_t kOpen = 63, kClose = 2;

// The abbreviated form of a name, of whatever length; the name itself when it has none.
std::string abbreviated(const std::string& name) {
  std::string out(std::max<std::size_t>(name.size() + 1, 256), '\0');
  // The size is passed as a 16-bit number, and the cast would cut a buffer above 0xFFFF, so such a
  // name comes back unabbreviated, as it does when the call fails.
  if (out.size() > 0xFFFF || hvDNAbbreviate(0, nullptr, name.c_str(), out.data(),
                                            static_cast<std::uint16_t>(out.size()), nullptr) != 0)
    return name;
  out.resize(std::strlen(out.c_str()));
  return out;
}
}  // namespace

ReplicationLogWrap::ReplicationLogWrap() = default;
ReplicationLogWrap::~ReplicationLogWrap() = default;

int ReplicationLogWrap::Init(OQQuilloSession& session) {
  HV_GUARD_BEGIN
  m_log.reset();
  m_log.reset(new (std::nothrow) ReplicationLog(session, {}));
  return m_log ? 1 : 0;
  HV_GUARD_END_AS("ReplicationLogWrap")
}

// Returns 0 both when there is no log and when reading it failed. Of a run of failures just the
// first is logged, since it takes a successful search to clear m_failureLogged.
int ReplicationLogWrap::Search() {
  HV_GUARD_BEGIN
  if (!m_log) return 0;
  try {
    const int result = static_cast<int>(m_log->Search(m_minutes));
    m_failureLogged = false;
    return result;
  } catch (OQSTATUS status) {
    // A log that cannot be read leaves nothing to add this time; it must not end the statistics task.
    if (!m_failureLogged) {
      char text[512] = "";
      OQGetErrorMessageText(status, text, sizeof text, 0);
      hvstatg_detail::moduleLog().LogMsg(20094, 2, "ReplicationLog::Search");
      hvstatg_detail::moduleLog().LogMsg(20015, 2, text);
    }
    m_failureLogged = true;
    return 0;
  }
  HV_GUARD_END_AS("ReplicationLogWrap")
}

// Hands out one server's figures per call with 1, and gives 0 at the end or without a log. On 0,
// *stats keeps what it held, as the figures are gathered in a local first.
int ReplicationLogWrap::GetNextServer(char* name, REPLICA_STATS* stats) {
  HV_GUARD_BEGIN
  if (!m_log) return 0;
  REPLICA_STATS found{};
  if (m_log->GetServerInfo(name, &found) != 0) return 0;
  *stats = found;
  return 1;
  HV_GUARD_END_AS("ReplicationLogWrap")
}

// Each figure goes into two independent sums, because they are emptied at different times:
// CCollRepl::Publish clears the one, WakeupDb the other. The order of the array has to match the
// indexes under which the constructor files the name prefixes.
void ReplServerTotals::Add(const REPLICA_STATS& s) {
  const double values[kValues] = {s.kbReceived[0],
                                  s.kbSent[0],
                                  static_cast<double>(s.documents[0]),
                                  s.kbReceived[1],
                                  s.kbSent[1],
                                  static_cast<double>(s.documents[1]),
                                  s.minutes,
                                  static_cast<double>(s.missed),
                                  static_cast<double>(s.completed)};
  for (int i = 0; i < kValues; ++i) {
    db[i] += values[i];
    publish[i] += values[i];
  }
}

CCollRepl::CCollRepl(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                     CQualifierContainer* qualifiers, std::string name,
                     const std::vector<std::string>& subStats, unsigned writeDb)
    : CCollectorTimeEvent(session, statistic, interval, qualifiers, std::move(name), subStats, writeDb) {
  const std::string pulled = HVCLog::GetMsg(kPulled), pushed = HVCLog::GetMsg(kPushed);
  const std::uint32_t words[3] = {kKBReceived, kKBSent, kDocuments};
  for (int i = 0; i < 3; ++i) {
    m_prefixes[ReplServerTotals::kPulledKBReceived + i] = pulled + HVCLog::GetMsg(words[i]) + ".";
    m_prefixes[ReplServerTotals::kPushedKBReceived + i] = pushed + HVCLog::GetMsg(words[i]) + ".";
  }
  m_prefixes[ReplServerTotals::kTime] = HVCLog::GetMsg(kTime) + ".";
  m_prefixes[ReplServerTotals::kMissed] = HVCLog::GetMsg(kMissed) + ".";
  m_prefixes[ReplServerTotals::kSuccesses] = HVCLog::GetMsg(kSuccesses) + ".";
}

// The result refers to m_sub, which the next call overwrites, so use it before asking for another
// name. The callers hold m_lock, which keeps two threads from building a name at once.
const std::string& CCollRepl::SubName(int value, const std::string& partner) {
  m_sub.assign(m_prefixes[value]).append(partner);
  return m_sub;
}

const ReplServerTotals* CCollRepl::Partner(const std::string& name) const {
  auto found = m_partners.find(name);
  return found == m_partners.end() ? nullptr : found->second.get();
}

// Takes m_lock itself, so it must not be called with that lock held: a std::mutex cannot be taken
// twice by one thread. A partner gets its totals with its first figures.
void CCollRepl::AddStats(const std::string& partner, const REPLICA_STATS& stats) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto found = m_partners.find(partner);
  if (found == m_partners.end())
    found = m_partners
                .emplace(partner, std::unique_ptr<ReplServerTotals>(hvstatg_detail::make<ReplServerTotals>()))
                .first;
  found->second->Add(stats);
}

// Judges the module alone. The database path is tested in ProcessRecord, since the record that
// opens the partner's server carries no path to test.
int CCollRepl::IsInterested(CSpoolRec* record) {
  HV_GUARD_BEGIN
  if (!m_active || !m_qualifiers) return 0;
  CModuleQualifier module(&hvstatg_detail::moduleLog());
  module.SetQualStr(&record->module, 1);
  return m_qualifiers->TestQualifier(HVQUAL_MODULE, &module);
  HV_GUARD_END_AS("CollRepl")
}

bool CCollRepl::IsThisServer(const std::string& user) const {
  // The whole name counts: a user whose name only begins like this server's is a partner.
  return os::text::iequal(abbreviated(user), m_serverName);
}

int CCollRepl::ProcessSpoolEntry(CSpoolRec* record) {
  HV_GUARD_BEGIN
  ProcessRecord(*record);
  return 0;
  HV_GUARD_END_AS("CollRepl")
}

// Counts a completed replication when a thread has closed a database as often as it opened it:
// open, open, close, close makes 2 and 2, adds one success for the partner and starts again from
// zero.
void CCollRepl::ProcessRecord(const CSpoolRec& r) {
  const std::string module = os::text::lower(r.module);
  const bool replicator = module.find("replica") != std::string::npos;
  if (!replicator && module.find("clrepl") == std::string::npos) return;
  // The replicator opens the partner's server first: the thread works for that partner from now on.
  if (replicator && !r.db.server.empty() && r.db.path.empty()) {
    ReplThreadState& state = m_threads[r.threadId];
    state = ReplThreadState{abbreviated(r.db.server), std::string(), 0, 0};
    return;
  }
  if (!r.db.server.empty() || r.db.path.empty() || IsThisServer(r.db.user)) return;
  std::string path = r.db.path;
  CDbQualifier db(&hvstatg_detail::moduleLog());
  db.SetQualStr(&path, 1);
  if (!m_qualifiers || !m_qualifiers->TestQualifier(HVQUAL_DBPATH, &db)) return;
  auto found = m_threads.find(r.threadId);
  if (found == m_threads.end()) {
    // A replicator thread without an earlier server open has no known partner and is passed over;
    // for the other module the user of the record is the partner.
    if (replicator) return;
    found = m_threads.emplace(r.threadId, ReplThreadState{r.db.user, r.db.path, 0, 0}).first;
  }
  ReplThreadState& state = found->second;
  // Another path starts new counts, so an unfinished database cannot be balanced by closes of the
  // next one.
  if (state.path != r.db.path) {
    state.opens = state.closes = 0;
    state.path = r.db.path;
  }
  // Other hooks leave here, before the comparison: with both counts at zero they would otherwise
  // pass for a completed replication.
  if (r.hookId == kOpen)
    ++state.opens;
  else if (r.hookId == kClose)
    ++state.closes;
  else
    return;
  if (state.opens != state.closes) return;
  REPLICA_STATS done{};
  done.completed = 1;
  AddStats(state.partner, done);
  state.opens = state.closes = 0;
}

void CCollRepl::Start() {
  HV_GUARD_BEGIN
  m_log.Init(m_session);
  // The division turns an interval of 300 into a search span of 5. The log is set up before the
  // base class starts the collector, since without it a search finds nothing.
  m_log.SetSearchMinutes(Controls.GetInternalInterval() / 60);
  CCollectorTimeEvent::Start();
  HV_GUARD_END_AS("CollRepl")
}

// Runs the search, then drains its results into the partner totals. AddStats locks for one partner
// at a time, so m_lock is not held while the log is read. The update count makes Publish and
// WakeupDb wait for the second update after a start.
int CCollRepl::Update() {
  HV_GUARD_BEGIN
  ++m_updateCount;
  m_log.Search();
  char name[256] = "";
  REPLICA_STATS stats{};
  while (m_log.GetNextServer(name, &stats)) {
    AddStats(name, stats);
    name[0] = 0;
  }
  return 0;
  HV_GUARD_END_AS("CollRepl")
}

// Stops with 1 as soon as StatUpdateNumber returns 1. The partner at hand then keeps its sums for
// a later call, while those before it are already back at zero.
int CCollRepl::Publish() {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_updateCount < 2) return 0;
  for (auto& [partner, totals] : m_partners) {
    for (int i = 0; i < ReplServerTotals::kValues; ++i)
      if (StatUpdateNumber(&totals->publish[i], SubName(i, partner).c_str()) == 1) return 1;
    std::fill(std::begin(totals->publish), std::end(totals->publish), 0.0);
  }
  return 0;
  HV_GUARD_END_AS("CollRepl")
}

int CCollRepl::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  if (m_updateCount < 2) return 0;
  std::lock_guard<std::mutex> hold(m_lock);
  for (auto& [partner, totals] : m_partners)
    for (int i = 0; i < ReplServerTotals::kValues; ++i) {
      // A failed write ends the round: the values written so far are zero and cannot be written
      // twice, the rest keep their sums for a later call.
      if (!WriteDbEntry(totals->db[i], when, database, SubName(i, partner))) return 0;
      totals->db[i] = 0;
    }
  return 0;
  HV_GUARD_END_AS("CollRepl")
}

void CCollRepl::Stop() {
  HV_GUARD_BEGIN
  CCollectorTimeEvent::Stop();
  {
    std::lock_guard<std::mutex> hold(m_lock);
    constexpr int order[] = {ReplServerTotals::kPulledKBSent,
                             ReplServerTotals::kPulledKBReceived,
                             ReplServerTotals::kPulledDocuments,
                             ReplServerTotals::kPushedKBSent,
                             ReplServerTotals::kPushedKBReceived,
                             ReplServerTotals::kPushedDocuments,
                             ReplServerTotals::kTime,
                             ReplServerTotals::kMissed,
                             ReplServerTotals::kSuccesses};
    // The names are built from the keys of the map, so the statistics are deleted before it is
    // cleared.
    for (auto& entry : m_partners)
      for (int i : order) StatDelete(SubName(i, entry.first).c_str());
    m_partners.clear();
  }
  m_threads.clear();
  m_updateCount = 0;
  HV_GUARD_END_AS("CollRepl")
}
