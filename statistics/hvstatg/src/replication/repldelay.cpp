// The replication delay statistic, its collector and the owner of its history reader.
#include "hvstatg/repldelay.h"

#include <hvnrt/hvLog.h>
#include <hvrt/hvunit.h>

#include <vector>

#include "hvstatg/hvStatsApp.h"

namespace {
constexpr std::uint32_t kRecvWord = 22103, kSendWord = 22104;
}  // namespace

ReplicationHistoryWrap::ReplicationHistoryWrap() = default;
ReplicationHistoryWrap::~ReplicationHistoryWrap() = default;

int ReplicationHistoryWrap::Init(OQQuilloSession& session, const std::string& database) {
  HV_GUARD_BEGIN
  m_history.reset();
  m_history.reset(new (std::nothrow) ReplicationHistory(session, database.c_str()));
  return m_history ? 1 : 0;
  HV_GUARD_END_AS("ReplicationHistoryWrap")
}

std::uint16_t ReplicationHistoryWrap::Lookup() {
  HV_GUARD_BEGIN
  return m_history ? m_history->Lookup() : 0;
  HV_GUARD_END_AS("ReplicationHistoryWrap")
}

int ReplicationHistoryWrap::GetNextServer(char* name, int* received, int* sent, bool* updated) {
  HV_GUARD_BEGIN
  return m_history && m_history->GetServerInfo(name, received, sent, updated) == 0 ? 1 : 0;
  HV_GUARD_END_AS("ReplicationHistoryWrap")
}

CStatReplDelay::CStatReplDelay(const CHookIDArray& hookIds, std::string name,
                               const std::vector<std::string>& subStats, std::string database)
    : CStatisticTimeEvent(hookIds, std::move(name), subStats), m_database(std::move(database)) {}

CCollector* CStatReplDelay::CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers,
                                            std::string name, int writeDb, int publish, int interval) {
  HV_GUARD_BEGIN
  auto* made = hvstatg_detail::makeCollector<CCollReplDelay>(this, session, qualifiers, std::move(name),
                                                             writeDb, publish, interval, {});
  made->SetDbName(m_database);
  return made;
  HV_GUARD_END_AS("StatReplDelay")
}

CCollReplDelay::CCollReplDelay(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                               CQualifierContainer* qualifiers, std::string name,
                               const std::vector<std::string>& subStats, unsigned writeDb)
    : CCollectorTimeEvent(session, statistic, interval, qualifiers, std::move(name), subStats, writeDb),
      m_recv("." + HVCLog::GetMsg(kRecvWord)),
      m_send("." + HVCLog::GetMsg(kSendWord)) {}

const ReplDelayTimes* CCollReplDelay::Partner(const std::string& name) const {
  auto found = m_partners.find(name);
  return found == m_partners.end() ? nullptr : found->second.get();
}

void CCollReplDelay::Start() {
  HV_GUARD_BEGIN
  m_history.Init(m_session, m_database);
  CCollectorTimeEvent::Start();
  HV_GUARD_END_AS("CollReplDelay")
}

int CCollReplDelay::Update() {
  HV_GUARD_BEGIN
  for (auto& entry : m_partners) entry.second->received = entry.second->sent = ReplDelayTimes::kUnseen;
  m_history.Lookup();
  char name[512] = "";
  int received = 0, sent = 0;
  bool updated = false;
  while (m_history.GetNextServer(name, &received, &sent, &updated)) {
    if (updated) {
      auto found = m_partners.find(std::string_view(name));
      if (found == m_partners.end())
        found =
            m_partners.emplace(name, std::unique_ptr<ReplDelayTimes>(hvstatg_detail::make<ReplDelayTimes>()))
                .first;
      found->second->received = received;
      found->second->sent = sent;
    }
    name[0] = 0;
  }
  return 0;
  HV_GUARD_END_AS("CollReplDelay")
}

int CCollReplDelay::Publish() {
  HV_GUARD_BEGIN
  std::vector<std::string> gone;
  for (auto& [partner, times] : m_partners) {
    const std::string recv = partner + m_recv, send = partner + m_send;
    if (times->received == ReplDelayTimes::kUnseen) {
      StatDelete(recv.c_str());
      StatDelete(send.c_str());
      gone.push_back(partner);
      continue;
    }
    if (StatUpdateNumber(&times->received, recv.c_str()) == 1) return 1;
    if (StatUpdateNumber(&times->sent, send.c_str()) == 1) return 1;
  }
  for (const std::string& partner : gone) m_partners.erase(partner);
  return 0;
  HV_GUARD_END_AS("CollReplDelay")
}

int CCollReplDelay::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  for (auto& [partner, times] : m_partners) {
    if (times->received == ReplDelayTimes::kUnseen) continue;
    if (!WriteDbEntry(times->received, when, database, partner + m_recv)) return 1;
    if (!WriteDbEntry(times->sent, when, database, partner + m_send)) return 1;
  }
  return 0;
  HV_GUARD_END_AS("CollReplDelay")
}

void CCollReplDelay::Stop() {
  HV_GUARD_BEGIN
  CCollector::Stop();
  for (auto& entry : m_partners) {
    StatDelete((entry.first + m_recv).c_str());
    StatDelete((entry.first + m_send).c_str());
  }
  m_partners.clear();
  HV_GUARD_END_AS("CollReplDelay")
}
