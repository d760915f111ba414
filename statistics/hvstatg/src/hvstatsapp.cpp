// The statistics application object and the library's globals, in the order they must be constructed: the
// record ring, the module log, the application, the hook table.
#include "hvstatg/hvStatsApp.h"

#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/hvquillo.h>
#include <hvrt/hvfunc.h>
#include <hvrt/hvparam.h>
#include <hvrt/hvunit.h>
#include <hvrt/ntcountr.h>

#include <cstdlib>
#include <new>

#include "hvstatg/collector.h"
#include "hvstatg/collectorlist.h"

CSpool PmSpool;
namespace {
HVCLog g_moduleLog;
}  // namespace
CHvStatsApp Controls;
CHookCont PmHookControl;

namespace hvstatg_detail {
HVCLog& moduleLog() {
  return g_moduleLog;
}

void outOfMemory() {
  g_moduleLog.LogMsg(20002, 1);
  std::exit(1);
}
}  // namespace hvstatg_detail

namespace {
NTCounterErrors g_initErrors{};

// The directory of the statistics database, ended by a separator; "halvern/" when unset.
std::string statsDirectory() {
  char directory[256] = "";
  if (!GetParamStringEx("Database Directory", directory, "Database Directory", HV_COMPONENT_BREVANT) ||
      directory[0] == 0)
    return "halvern/";
  std::string dir(directory);
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir;
}
}  // namespace

CHvStatsApp::CHvStatsApp() = default;
CHvStatsApp::~CHvStatsApp() = default;

void CHvStatsApp::SetLog(HVCLog log) {
  g_moduleLog = log;
}

void CHvStatsApp::findServerName() {
  char user[256] = "";
  if (const QSTATUS st = hvSECKFMGetUserName(user); st != 0) {
    g_moduleLog.LogMsg(28014, 1, static_cast<int>(st));
    return;
  }
  char abbreviated[256] = "", canonical[256] = "";
  std::uint16_t len = 0;
  if (const QSTATUS st = hvDNAbbreviate(0, nullptr, user, abbreviated, sizeof abbreviated, &len); st != 0) {
    g_moduleLog.LogMsg(20069, 1, static_cast<int>(st), user);
    g_moduleLog.LogMsg(28014, 1, static_cast<int>(st));
    abbreviated[0] = 0;
  }
  m_serverName = abbreviated;
  g_moduleLog.LogMsg(20070, 4, abbreviated);
  if (const QSTATUS st = hvDNCanonicalize(0, nullptr, user, canonical, sizeof canonical, &len); st != 0) {
    g_moduleLog.LogMsg(20083, 1, static_cast<int>(st), user);
    g_moduleLog.LogMsg(28014, 1, static_cast<int>(st));
    canonical[0] = 0;
  }
  m_canonicalName = canonical;
}

CONTROL_STAT CHvStatsApp::Init(OQQuilloSession&) {
  HV_GUARD_BEGIN
  g_moduleLog.LogMsg(22040, 4);
  m_collList.reset(new (std::nothrow) CCollectorList);
  m_ormalaList.reset(new (std::nothrow) CCollectorList);
  m_collTable.reset(new (std::nothrow) CCollectorTable);
  if (!m_collList || !m_ormalaList || !m_collTable) {
    g_moduleLog.LogMsg(20002, 1);
    return CONTROL_FAILED;
  }
  findServerName();
  std::uint32_t there = 0, back = 0;
  hvQSFGetServerLatency(m_serverName.c_str(), 60000, &there, &back, &m_serverVersion);
  m_statsDb = statsDirectory() + "hvstats.qsf";

  int enabled = 1;
  if (!GetParamIntEx("NT Counters Enabled", &enabled, "Stat Generator", HV_COMPONENT_PERFMGR)) enabled = 1;
  m_ntCounters = enabled != 0;
  if (m_ntCounters) {
    g_initErrors.count = 0;
    int st = InitializeNTCounter(0, nullptr, &g_initErrors, nullptr);
    if (st != 0) {
      char computer[16] = "";
      std::uint32_t size = sizeof computer;
      const bool named = hv_GetComputerName(computer, &size) != 0;
      g_initErrors.count = 0;
      st = InitializeNTCounter(0, nullptr, &g_initErrors, named ? computer : nullptr);
    }
    if (st != 0) {
      g_moduleLog.LogMsg(20087, 1, st);
      for (int i = 0; i < g_initErrors.count && i < NT_MAX_ERRORS; ++i)
        g_moduleLog.LogMsg(20015, 1, g_initErrors.messages[i]);
      return CONTROL_FAILED;
    }
  }
  m_initialised = 1;
  return CONTROL_OK;
  HV_GUARD_END_AS("hvStats")
}

void CHvStatsApp::StartCollector(CCollector* collector) {
  HV_GUARD_BEGIN
  if (collector) collector->Start();
  HV_GUARD_END_AS("hvStats")
}

void CHvStatsApp::StopCollector(CCollector* collector) {
  HV_GUARD_BEGIN
  if (collector) collector->Stop();
  HV_GUARD_END_AS("hvStats")
}

CCollector* CHvStatsApp::FindColl(const std::string& keyName) {
  return m_collList ? m_collList->Find(keyName) : nullptr;
}

int CHvStatsApp::IsActive(const std::string& keyName) {
  CCollector* c = FindColl(keyName);
  return c ? c->IsActive() : 0;
}

void CHvStatsApp::Update() {
  HV_GUARD_BEGIN
  if (!m_collList) return;
  CCollectorListLock hold(*m_collList);
  m_collList->Update();
  HV_GUARD_END_AS("hvStats")
}

void CHvStatsApp::Wakeup(std::int64_t* now) {
  HV_GUARD_BEGIN
  if (m_collList) m_collList->Wakeup(now);
  HV_GUARD_END_AS("hvStats")
}

std::uint16_t CHvStatsApp::WakeupDb(TIMEDATE when, OQQuilloSession& session) {
  HV_GUARD_BEGIN
  if (!m_collList) return 0;
  OQDatabase database;
  OQSTATUS st = 0;
  try {
    st = session.GetDatabase(database, m_statsDb.c_str(), "");
    if (st == 0 && !database.IsOpen()) st = database.Open();
  } catch (OQSTATUS thrown) {
    st = thrown;
  }
  if (st != 0) {
    g_moduleLog.LogMsg(20053, 1, static_cast<int>(st), m_statsDb.c_str());
    g_moduleLog.LogMsg(22049, 1, m_statsDb.c_str());
    return static_cast<std::uint16_t>(st);
  }
  try {
    m_collList->WakeupDb(when, database);
  } catch (OQSTATUS failed) {
    st = failed;
    char text[512] = "";
    OQGetErrorMessageText(st, text, sizeof text, 0);
    g_moduleLog.LogMsg(20094, 1, "CHvStatsApp::WakeupDb");
    g_moduleLog.LogMsg(20015, 1, text);
    g_moduleLog.LogMsg(22049, 1, m_statsDb.c_str());
    return static_cast<std::uint16_t>(st);
  }
  database.Close();
  return 0;
  HV_GUARD_END_AS("hvStats")
}

void CHvStatsApp::SetWakeUpInt() {
  HV_GUARD_BEGIN
  if (!m_collList) return;
  CCollectorListLock hold(*m_collList);
  const int interval = Gcd(300, m_collList->GetIntervalGcd());
  if (interval != m_wakeupInterval) {
    g_moduleLog.LogMsg(22052, 4, m_wakeupInterval, interval);
    m_wakeupInterval = interval;
  }
  HV_GUARD_END_AS("hvStats")
}

void CHvStatsApp::ProcessSpoolEntry(int hookId, CSpoolRec* record) {
  HV_GUARD_BEGIN
  if (m_collTable) m_collTable->ProcessSpoolEntry(hookId, record);
  HV_GUARD_END_AS("hvStats")
}
