// The statistics application object and the library's globals, in the order they must be constructed: the
// record ring, the module log, the application, the hook table.
#include "hvstatg/hvStatsApp.h"

#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/hvBPMStatDef.h>
#include <hvnrt/hvgroup.h>
#include <hvnrt/hvpmstat.h>
#include <hvnrt/hvquillo.h>
#include <hvnrt/qualifiers.h>
#include <hvrt/hvfunc.h>
#include <hvrt/hvparam.h>
#include <hvrt/hvunit.h>
#include <hvrt/ntcountr.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <new>

#include "hvstatg/collector.h"
#include "hvstatg/collectorlist.h"
#include "hvstatg/keslog.h"
#include "hvstatg/mailatttype.h"
#include "hvstatg/maildelivery.h"
#include "hvstatg/maildomain.h"
#include "hvstatg/mailperatt.h"
#include "hvstatg/mailsize.h"
#include "hvstatg/mailvolume.h"
#include "hvstatg/repldelay.h"
#include "hvstatg/replication.h"
#include "hvstatg/statistic.h"
#include "hvstatg/statstables.h"
#include "os/text.h"

// Builds the set of statistics a server collects from stored definitions and drives them. Init
// creates the tables, lists, definition store and request-log scan; LoadColls then walks the
// definitions in the store's order and keeps, creates or deletes the statistic of each. Afterwards
// Update, Wakeup and WakeupDb cycle the collectors in the cycle list, while ProcessSpoolEntry
// routes single records by hook id. A created statistic is entered under its name and its note id,
// and its collector in the cycle list and under its hook ids, so a change to one of these has to
// consider the others.
CSpool PmSpool;
namespace {
HVCLog g_moduleLog;
}  // namespace
// Globals of one source file are constructed from top to bottom and destroyed in reverse, so the
// log exists before this object and outlives it.
CHvStatsApp Controls;
CHookCont PmHookControl;

namespace hvstatg_detail {
HVCLog& moduleLog() {
  return g_moduleLog;
}

void outOfMemory() {
  g_moduleLog.LogMsg(20002, 1);
  // std::exit runs the destructors of the globals but does not unwind the stack, so locks and
  // objects held by the callers' locals are not released on the way out.
  std::exit(1);
}
}  // namespace hvstatg_detail

namespace {
NTCounterErrors g_initErrors{};
// A failed scan of the request log was reported; cleared by a successful one.
bool g_kesLogFailureLogged = false;
// Tested once at the start of CreateStat, before a definition's server-statistic mirrors are
// added: with 499 entries, a definition that brings three new mirrors leaves the table at 503.
constexpr std::size_t kMaxStatistics = 500;

void logErrors(const std::vector<std::string>& errors) {
  for (const std::string& e : errors) g_moduleLog.LogMsg(20015, 1, e.c_str());
}

// The directory of the request log database: the data directory setting, "" when unset.
std::string kesLogPath() {
  char directory[256] = "";
  if (!GetParamStringEx("Data Directory", directory, "Quillo", HV_COMPONENT_BREVANT)) directory[0] = 0;
  std::string dir(directory);
  // "/data" becomes "/data/", and "/data/" stays as it is. An empty directory gets no separator,
  // which leaves the file name relative instead of pointing at the root.
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir + "keslog.qsf";
}

// Both locks of a load, released in the reverse order whichever way the load ends.
class LoadLocks {
 public:
  LoadLocks(CStatisticsTable& stats, CCollectorList& list) : m_stats(stats), m_list(list) {
    // The table's lock comes before the list's. Code that needs both has to take them in this
    // order, or two threads could each hold one and wait for the other.
    m_stats.Lock();
    m_list.Lock();
  }
  ~LoadLocks() {
    m_list.Unlock();
    m_stats.Unlock();
  }
  LoadLocks(const LoadLocks&) = delete;
  LoadLocks& operator=(const LoadLocks&) = delete;

 private:
  CStatisticsTable& m_stats;
  CCollectorList& m_list;
};

// The directory of the statistics database, ended by a separator; "halvern/" when unset.
std::string statsDirectory() {
  char directory[256] = "";
  if (!GetParamStringEx("Database Directory", directory, "Database Directory", HV_COMPONENT_BREVANT) ||
      directory[0] == 0)
    return "halvern/";
  std::string dir(directory);
  // An empty setting has already returned the default above, so back() has a character to read.
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir;
}
}  // namespace

CHvStatsApp::CHvStatsApp() = default;
CHvStatsApp::~CHvStatsApp() = default;

void CHvStatsApp::SetLog(HVCLog log) {
  g_moduleLog = log;
}

// Derives the server's names from the user name the process runs under. If that name cannot be
// read, both members stay as they were. The two conversions fail independently: a failed one is
// logged and leaves its own member empty, and the other is still attempted.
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

// Creates the objects in the order they depend on each other and sets m_initialised as the last
// step. A failure returns earlier, so Shutdown then skips its teardown of the tables and the
// store, and what was built so far stays in its members.
CONTROL_STAT CHvStatsApp::Init(OQQuilloSession& session) {
  HV_GUARD_BEGIN
  g_moduleLog.LogMsg(22040, 4);
  m_statsTable.reset(new (std::nothrow) CStatisticsTable);
  m_noteTable.reset(new (std::nothrow) CStatisticsNoteTable);
  m_collList.reset(new (std::nothrow) CCollectorList);
  m_ormalaList.reset(new (std::nothrow) CCollectorList);
  m_collTable.reset(new (std::nothrow) CCollectorTable);
  if (!m_statsTable || !m_noteTable || !m_collList || !m_ormalaList || !m_collTable) {
    g_moduleLog.LogMsg(20002, 1);
    return CONTROL_FAILED;
  }
  findServerName();
  std::uint32_t there = 0, back = 0;
  // The two latency figures are dropped; the call is made for the server version, which
  // RunOnThisServer compares with the version masks. It needs the server name, so findServerName
  // has to run first.
  hvQSFGetServerLatency(m_serverName.c_str(), 60000, &there, &back, &m_serverVersion);
  m_statsDb = statsDirectory() + "hvstats.qsf";

  m_ownedStore.reset(new (std::nothrow) CHvpmstat(session));
  if (!m_ownedStore) {
    g_moduleLog.LogMsg(20002, 1);
    return CONTROL_FAILED;
  }
  m_pmStatDb = m_ownedStore.get();

  m_kesLogScan.reset(new (std::nothrow) KesLogScan);
  if (!m_kesLogScan) {
    g_moduleLog.LogMsg(20002, 1);
    return CONTROL_FAILED;
  }
  m_kesLogCountdown = 2;
  OQDatetime start;
  // The scan starts from the session's time. When the session throws a status instead of giving
  // one, the object's own SetNow supplies the start, so a failure here does not stop the
  // initialisation.
  try {
    session.GetCurrentDatetime(start);
  } catch (OQSTATUS) {
    start.SetNow();
  }
  KesLogScanCntDec();
  m_kesLogScan->Init(session, kesLogPath(), start, g_moduleLog);

  std::vector<std::string> errors;
  std::int32_t inMemory = 0;
  // The value read is not kept. The call tests that the store can answer, and LoadColls reads the
  // interval again on each load.
  if (m_pmStatDb->getInMemUpdateInterval(inMemory, errors) != 0) {
    logErrors(errors);
    return CONTROL_FAILED;
  }

  int enabled = 1;
  // A missing setting counts as enabled; a stored 0 turns the counters off.
  if (!GetParamIntEx("NT Counters Enabled", &enabled, "Stat Generator", HV_COMPONENT_PERFMGR)) enabled = 1;
  m_ntCounters = enabled != 0;
  if (m_ntCounters) {
    g_initErrors.count = 0;
    // First attempt without a computer name; if it fails, a second one passes the name, or null
    // when the name cannot be read. The error count is zeroed before both, so the messages logged
    // below come from the last attempt.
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
      // The second bound keeps the index inside the message array even if the count exceeds what
      // the array can hold.
      for (int i = 0; i < g_initErrors.count && i < NT_MAX_ERRORS; ++i)
        g_moduleLog.LogMsg(20015, 1, g_initErrors.messages[i]);
      return CONTROL_FAILED;
    }
  }
  m_initialised = 1;
  return CONTROL_OK;
  HV_GUARD_END_AS("hvStats")
}

// Reads and checks the settings before the lists are touched, so a refused interval leaves the
// running collectors in place. Then, under both locks, the cycle list is emptied and refilled: the
// mirrors of server statistics first, then the collectors of the definitions in the store's order.
// Returns 1 when the definitions were read through, and 0 for a missing object, a refused setting
// or a failed read.
int CHvStatsApp::LoadColls(OQQuilloSession& session, bool initial) {
  HV_GUARD_BEGIN
  if (!m_pmStatDb || !m_statsTable || !m_collList) return 0;
  std::vector<std::string> errors;
  std::int32_t report = 0, inMemory = 0;
  if (m_pmStatDb->getdbWriteInterval(report, errors) != 0) {
    logErrors(errors);
    return 0;
  }
  // Past a year the intervals would overflow as seconds; below 0 no cycle runs (0 fails as no multiple).
  if (report < 0 || report > HVBPM_MAX_PUBLISH_MINUTES) {
    errors.push_back("Failed in initialization database write interval " + std::to_string(report) +
                     " is not between 1 and " + std::to_string(HVBPM_MAX_PUBLISH_MINUTES) +
                     " minutes.  Please make the changes and restart hvstatg");
    logErrors(errors);
    return 0;
  }
  if (!initial && report != m_reportInterval) g_moduleLog.LogMsg(22055, 4, m_reportInterval, report);
  m_reportInterval = report;
  if (m_pmStatDb->getInMemUpdateInterval(inMemory, errors) != 0) {
    logErrors(errors);
    return 0;
  }
  // An in-memory interval of 0 would divide by zero; it fails as a write interval that is no multiple.
  if (report == 0 || inMemory <= 0 || report % inMemory != 0) {
    errors.push_back(
        "Failed in initialization database write interval is not a multiple of In memory write interval from "
        "the database.  Please make the changes and restart hvstatg");
    logErrors(errors);
    return 0;
  }
  // Minutes to seconds: 5 becomes 300.
  m_internalInterval = inMemory * 60;

  std::vector<std::string> order;
  const std::int32_t ordered = m_pmStatDb->SafeOrdering(order, errors, nullptr);
  if (ordered != 0) {
    logErrors(errors);
    // These three results are logged, but the load goes on with the order that was returned; other
    // failures end it before the lists change. 48 gets a second pass over the refused definitions
    // further down.
    if (ordered != 48 && ordered != 75 && ordered != 83) return 0;
  }
  // The ordering messages are already logged; left in place, they would be logged again with a
  // later failure.
  errors.clear();

  bool modified = false;
  {
    LoadLocks locks(*m_statsTable, *m_collList);
    // Drops the pointers without deleting the collectors, so from here a collector cycles again
    // only if it is put back. The mirrors have no definition of their own to do that, which is why
    // they are appended at once.
    m_collList->RemoveAll();
    m_collList->Append(*m_ormalaList);
    std::vector<hvBPMStatDef> definitions;
    const std::int32_t read = m_pmStatDb->getStatDefs(order, definitions, errors);
    for (const hvBPMStatDef& definition : definitions)
      if (applyDefinition(session, definition, initial)) modified = true;
    if (read != 0) {
      logErrors(errors);
      // The statistics not reached yet keep running: their collectors go back into the list, so none of
      // them is left taking records without being cycled.
      for (std::size_t k = definitions.size() + 1; k < order.size(); ++k) {
        hvBPMStatDef rest;
        std::vector<std::string> ignored;
        // A definition that cannot be read here is passed over without a message, as the failure
        // that ended the main read has been logged.
        if (m_pmStatDb->getStatDef(order[k], rest, ignored) != 0) continue;
        CStatistic* kept = nullptr;
        if (m_noteTable->Find(rest.getNoteID(), kept) && kept->GetCollector())
          m_collList->AddBack(kept->GetCollector());
      }
      return 0;
    }
    // A definition that took the name another one holds is left out of the order, and a look-up by that
    // name finds the holder: the refused ones are met here, so their statistics go and the refusal is told.
    if (ordered == 48) {
      std::vector<hvBPMStatDef> all;
      if (const std::int32_t st = m_pmStatDb->getAllStatDefs(all, errors, 0); st != 0 && st != 48)
        logErrors(errors);
      for (const hvBPMStatDef& definition : all)
        if (definition.getStatus() == HVBPM_DUPLICATE_NAME) applyDefinition(session, definition, initial);
    }
  }
  if (modified) g_moduleLog.LogMsg(22087, 1);
  return 1;
  HV_GUARD_END_AS("hvStats")
}

// Brings one statistic in line with the status the store gave its definition. Returns true when a
// reload changed the set, which LoadColls reports once for the whole load; on the initial load it
// returns false, since everything is new then. The caller holds the locks and has emptied the
// cycle list, so a kept statistic has to be put back here.
bool CHvStatsApp::applyDefinition(OQQuilloSession& session, const hvBPMStatDef& definition, bool initial) {
  const char* name = definition.getName().c_str();
  bool modified = false;
  // The store hands a reported cycle on as "to be ignored" until it orders the whole set again: the cycle
  // lasts, and its message is not told twice.
  if (definition.getStatus() != HVBPM_CYCLE && definition.getStatus() != HVBPM_INVALID_REPORTED)
    m_cycleReported.erase(definition.getNoteID());
  // The statistic goes whichever server the definition is meant for, but the message is logged
  // only where the definition would have run.
  auto refuse = [&](std::uint32_t message) {
    DeleteStat(definition);
    if (RunOnThisServer(definition)) g_moduleLog.LogMsg(message, 1, name);
  };
  switch (definition.getStatus()) {
    case HVBPM_UNCHANGED:
      // The existing statistic is kept, with what its collector has gathered, and just rejoins the
      // cycle list. If none exists, for example because an earlier creation failed, it is created
      // now.
      if (RunOnThisServer(definition)) {
        CStatistic* kept = nullptr;
        if (m_noteTable->Find(definition.getNoteID(), kept) && kept->GetCollector())
          m_collList->AddBack(kept->GetCollector());
        else
          CreateStat(session, definition);
      }
      break;
    case HVBPM_CHANGED:
      modified = !initial;
      // A changed definition is a new reading: forgetting the earlier reports lets its messages be
      // logged once more if the fault is still there.
      m_mistypedReported.erase(definition.getNoteID());
      m_counterReported.erase(definition.getNoteID());
      // The old statistic goes even if the definition no longer applies to this server. It has to
      // go before the new one is created, because both use the same note id.
      DeleteStat(definition);
      if (RunOnThisServer(definition)) CreateStat(session, definition);
      break;
    case HVBPM_DELETED:
      modified = !initial;
      m_mistypedReported.erase(definition.getNoteID());
      m_counterReported.erase(definition.getNoteID());
      DeleteStat(definition);
      break;
    case HVBPM_NEW:
      if (RunOnThisServer(definition)) {
        modified = !initial;
        CreateStat(session, definition);
      }
      break;
    case HVBPM_DUPLICATE_NAME:
      refuse(22076);
      break;
    case HVBPM_CYCLE:
      DeleteStat(definition);
      // The store marks a definition as reported while it orders, before the load sees it, so the load keeps
      // its own account: one message while the definition stays in the cycle.
      if (RunOnThisServer(definition) && m_cycleReported.insert(definition.getNoteID()).second)
        g_moduleLog.LogMsg(22077, 1, name);
      break;
    case HVBPM_BAD_SUBSTAT_COUNT:
      refuse(22101);
      break;
    case HVBPM_BAD_PUBLISH_INTERVAL:
      refuse(22102);
      break;
    case HVBPM_INVALID_DEFINITION:
      refuse(22100);
      break;
    case HVBPM_MISSING_SUBSTAT:
      refuse(22110);
      break;
    case HVBPM_INVALID_REPORTED:
      break;
    default:
      refuse(22078);
      break;
  }
  return modified;
}

// Decides in a fixed order. The version mask comes first and can rule out the rest. A
// sub-statistic then runs even without outputs or with other servers listed, because another
// statistic builds on it. After that, a definition that writes nowhere is turned down, an empty
// server list means every server, and a filled one is searched.
int CHvStatsApp::RunOnThisServer(const hvBPMStatDef& definition) {
  HV_GUARD_BEGIN
  int result = 0;
  const std::uint16_t mask = definition.getKessraVersionMask();
  bool versionOk = mask == 0xFFFF;
  if (!versionOk) {
    // The bits select version ranges: 1 is below 161, 2 is 161 to 172, 4 is 173 and up. A mask of
    // 5 therefore accepts 160 and 173 but not 165, and a mask of 0 accepts nothing.
    if ((mask & 1) && m_serverVersion < 161) versionOk = true;
    if ((mask & 2) && m_serverVersion >= 161 && m_serverVersion <= 172) versionOk = true;
    if ((mask & 4) && m_serverVersion >= 173) versionOk = true;
  }
  std::vector<std::string> texts;
  if (!versionOk) {
    result = 0;
  } else if (m_pmStatDb && m_pmStatDb->isSubstat(definition, texts)) {
    result = 1;
  } else if (!definition.getWriteLS() && !definition.getWriteDb()) {
    result = 0;
  } else if (definition.getServerList().empty()) {
    result = 1;
  } else {
    std::string joined;
    for (const std::string& server : definition.getServerList()) {
      if (!joined.empty()) joined += ',';
      joined += server;
    }
    result = NameInList(joined.c_str(), nullptr, 0, 0) ? 1 : 0;
  }
  const std::string line =
      "RunOnThisServer: Statistic " + definition.getName() + ", enabled is " + std::to_string(result);
  g_moduleLog.LogMsg(20015, 4, line.c_str());
  return result;
  HV_GUARD_END_AS("hvStats")
}

namespace {
// A module qualifier as the collectors compare it: "<program>" names the program itself, any other entry an
// add-in task, which gets the letter of the platform's add-in programs.
std::string moduleQualifier(const std::string& entry) {
  // "<qreplica>" gives "qreplica". The length is tested first because front() and back() must not
  // be called on an empty string.
  if (entry.size() >= 2 && entry.front() == '<' && entry.back() == '>')
    return entry.substr(1, entry.size() - 2);
  // The entry is cut to 255 characters in a buffer of 512, which leaves room for the leading
  // character that is added in place.
  char named[512];
  os::text::copyTo(named, entry.substr(0, 255));
  addLeadingCharacter(named);
  return named;
}

// A reference the table cannot resolve is left out without a message. A statistic whose references
// all fail ends up with no hook ids and is entered in no hook list.
CHookIDArray hookIdsOf(std::initializer_list<std::uint16_t> references) {
  CHookIDArray ids;
  CAPIRef2HookID table;
  for (std::uint16_t r : references) {
    CHookID id;
    if (table.Lookup(r, id)) ids.Add(id);
  }
  return ids;
}

// Leaves by an exception, so callers delete the raw pointers they still own before they call it.
void throwOutOfMemory() {
  g_moduleLog.LogMsg(20002, 1);
  throw -1;
}
}  // namespace

// Works in four stages: limits and intervals, mirrors for the server statistics, the statistic
// object by type, then its collector and the registration. A refusal returns without entering the
// definition's own statistic, so a later load that finds the definition unchanged tries again.
// Mirrors made before such a return stay registered and are found by the next attempt.
void CHvStatsApp::CreateStat(OQQuilloSession& session, const hvBPMStatDef& definition) {
  HV_GUARD_BEGIN
  const std::string& name = definition.getName();
  if (m_statsTable->size() >= kMaxStatistics) {
    g_moduleLog.LogMsg(22067, 1, static_cast<unsigned long>(kMaxStatistics), name.c_str());
    // A definition over many server statistics fills the table with their mirrors: say so, or the count
    // of definitions seems far below the maximum.
    g_moduleLog.LogMsg(22117, 1, static_cast<unsigned long>(m_ormalaList->GetCount()),
                       static_cast<unsigned long>(m_statsTable->size()));
    return;
  }
  // Once per reading of the document: a statistic that cannot be created is tried again on every reload.
  if (const std::vector<std::string>& mistyped = definition.getMistypedNumbers();
      !mistyped.empty() && m_mistypedReported.insert(definition.getNoteID()).second) {
    std::string items;
    for (const std::string& item : mistyped) items += (items.empty() ? "" : ", ") + item;
    g_moduleLog.LogMsg(22111, 1, name.c_str(), items.c_str());
  }
  // The store refuses intervals outside 0 to a year; one handed in otherwise is refused here too, before
  // it could overflow as seconds.
  const std::int64_t minutes = definition.getPublishInterval();
  if (minutes < 0 || minutes > HVBPM_MAX_PUBLISH_MINUTES) {
    g_moduleLog.LogMsg(22102, 1, name.c_str());
    return;
  }
  // Computed in 64 bits and narrowed after the range check above; 15 minutes gives 900 seconds.
  const int interval = static_cast<int>(minutes * 60);
  std::vector<std::string> subStats = definition.getHVSubStats();
  for (const std::string& serverStat : definition.getQuilloSubStats()) {
    // A mirror is shared: the first definition that names a server statistic creates it, with that
    // definition's write flags and interval, and later ones add just the name to their
    // sub-statistics.
    if (!m_ormalaList->Find(serverStat)) {
      auto* mirror = new (std::nothrow) CStatOrmalaStat(CHookIDArray(), serverStat, {});
      auto* empty =
          new (std::nothrow) CQualifierContainer(nullptr, nullptr, nullptr, nullptr, nullptr, &g_moduleLog);
      // Either allocation may have failed. Deleting null does nothing, so both can be deleted
      // without asking which one it was.
      if (!mirror || !empty) {
        delete mirror;
        delete empty;
        throwOutOfMemory();
      }
      CCollector* c = mirror->CreateCollector(session, empty, serverStat, definition.getWriteDb(),
                                              definition.getWriteLS(), interval);
      if (!c) {
        delete mirror;
        throwOutOfMemory();
      }
      // This list outlives a reload and is what refills the cycle list next time. In the cycle
      // list the mirror goes to the front, ahead of the statistics that are built on it.
      m_ormalaList->AddFront(c);
      m_collList->AddFront(c);
      StartCollector(c);
      c->Publish();
      (*m_statsTable)[serverStat] = mirror;
    }
    subStats.push_back(serverStat);
  }
  // Server statistics were appended after the others, so one that should come first is last here.
  // Moving the head to the end turns {own, server} into {server, own}, which matters because a
  // difference depends on the order of its operands.
  if (definition.getType() == HVBPM_DIFFERENCE && definition.getOrdering() == FIRST_IN_QUILLOSUBSTATS &&
      !subStats.empty())
    std::rotate(subStats.begin(), subStats.begin() + 1, subStats.end());

  CStatistic* statistic = nullptr;
  switch (definition.getType()) {
    case HVBPM_SERVER_EVENT_COUNT:
      // This reference gets a statistic without hook ids, so it is not entered in the hook table.
      // Other references are looked up and give a counter on a single hook.
      if (definition.getAPISubStat() == 18) {
        statistic = new (std::nothrow) CStatKesLog(CHookIDArray(), name, subStats);
      } else {
        CHookID id;
        if (!CAPIRef2HookID().Lookup(definition.getAPISubStat(), id)) {
          // Tried again on every reload: told once per reading of the definition.
          if (m_counterReported.insert(definition.getNoteID()).second)
            g_moduleLog.LogMsg(22121, 1, name.c_str(), definition.getAPISubStatStr().c_str());
          return;
        }
        CHookIDArray ids;
        ids.Add(id);
        statistic = new (std::nothrow) CStatCounter(ids, name, {});
      }
      break;
    case HVBPM_TYPE_2:
      break;
    case HVBPM_DELTA:
      statistic = new (std::nothrow) CStatDelta(CHookIDArray(), name, subStats);
      break;
    case HVBPM_DIFFERENCE:
      statistic = new (std::nothrow) CStatDiff(CHookIDArray(), name, subStats);
      break;
    case HVBPM_TYPE_6:
      statistic = new (std::nothrow) CStatPlus(CHookIDArray(), name, subStats);
      break;
    case HVBPM_SUMMATION:
      statistic = new (std::nothrow) CStatSum(CHookIDArray(), name, subStats);
      break;
    case HVBPM_AVERAGE:
      statistic = new (std::nothrow) CStatAvg(CHookIDArray(), name, subStats);
      break;
    case HVBPM_ADDIN_PERFORMANCE:
      return;
    case HVBPM_VIEW_PERFORMANCE:
      statistic = new (std::nothrow)
          CStatPerfView(hookIdsOf({6, 17, 2, 7}), name, subStats, definition.getViewType() != HVBPM_VP_2);
      break;
    case HVBPM_NT_COUNTER:
      statistic = new (std::nothrow)
          CStatNTCounter(CHookIDArray(), name, subStats, definition.getCtrObjName().c_str(),
                         definition.getCtrInstName().c_str(), definition.getCtrCtrName().c_str(), m_pmStatDb);
      break;
    case HVBPM_FILE_SYSTEM_INFO:
      statistic = new (std::nothrow) CStatFSInfo(CHookIDArray(), name, subStats);
      break;
    case HVBPM_MAIL_SIZE_SUMMARY:
      statistic = new (std::nothrow) CStatMailSize(hookIdsOf({100, 101}), name, subStats);
      break;
    case HVBPM_MAIL_SIZE_USER_REPORT:
      statistic = new (std::nothrow) CStatMailSizeUserRpt(hookIdsOf({100, 101}), name, subStats);
      break;
    case HVBPM_MAIL_SIZE_SERVER_REPORT:
      statistic = new (std::nothrow) CStatMailSizeRpt(hookIdsOf({103}), name, subStats);
      break;
    case HVBPM_MAIL_SERVER_VOLUME:
      statistic = new (std::nothrow) CStatMailVol(hookIdsOf({103}), name, subStats);
      break;
    case HVBPM_MAIL_ATTACH_PERCENT:
      statistic = new (std::nothrow) CStatMailPerAtt(hookIdsOf({103}), name, subStats);
      break;
    case HVBPM_MAIL_ATTACH_TYPE:
      statistic = new (std::nothrow) CStatMailAttType(hookIdsOf({100}), name, subStats);
      break;
    case HVBPM_MAIL_DELIVERY:
      statistic =
          new (std::nothrow) CStatMailDel(hookIdsOf({102}), name, subStats, definition.getMailDeliveryRpt());
      break;
    case HVBPM_MAIL_DOMAIN:
      // The sent-mail records too: the incoming side counts each message once, from its sender.
      statistic = new (std::nothrow) CStatMailDomain(hookIdsOf({101, 100}), name, subStats);
      break;
    case HVBPM_REPLICATION:
      statistic = new (std::nothrow) CStatRepl(hookIdsOf({17, 2}), name, subStats);
      break;
    case HVBPM_REPLICATION_DELAY:
      statistic = new (std::nothrow)
          CStatReplDelay(CHookIDArray(), name, subStats, definition.getReplDelayDatabase());
      break;
    default:
      g_moduleLog.LogMsg(22024, 1, name.c_str());
      return;
  }
  if (!statistic) throwOutOfMemory();

  std::vector<std::string> paths = definition.getDbQuals();
  std::vector<std::string> users = definition.getUserQuals();
  std::vector<std::string> views = definition.getViewQuals();
  std::vector<std::string> misc = definition.getMiscQuals();
  // The replication statistic counts the replicator programs' records whatever its own add-in qualifiers.
  std::vector<std::string> modules;
  if (definition.getType() == HVBPM_REPLICATION)
    for (const char* program : {"<qreplica>", "<qclrepl>"}) modules.push_back(moduleQualifier(program));
  for (const std::string& task : definition.getAddinQuals()) modules.push_back(moduleQualifier(task));
  auto* qualifiers =
      new (std::nothrow) CQualifierContainer(&paths, &modules, &users, &views, &misc, &g_moduleLog);
  if (!qualifiers) {
    // Nothing else refers to the statistic yet, and the exception would lose the pointer.
    delete statistic;
    throwOutOfMemory();
  }
  CCollector* collector = statistic->CreateCollector(session, qualifiers, name, definition.getWriteDb(),
                                                     definition.getWriteLS(), interval);
  if (!collector) {
    g_moduleLog.LogMsg(22025, 1, 1, name.c_str());
    // No table or list holds the statistic at this point, so deleting it is the whole clean-up.
    delete statistic;
    return;
  }
  // Collectors of other kinds have no thresholds and are passed over. The values are set before
  // the collector is registered and started, so it does not take a record without them.
  if (auto* timed = dynamic_cast<CCollectorTimeEvent*>(collector))
    timed->SetThresholds(definition.getCntThreshold(), definition.getSizeThreshold(),
                         definition.getThreshold());
  m_collList->AddBack(collector);
  const CHookIDArray& ids = statistic->GetHookIds();
  // Add locks the cycle list itself, and during a load this thread already holds that lock. A
  // statistic with two hook ids has the same collector in two hook lists.
  for (int i = 0; i < ids.GetSize(); ++i) m_collTable->Add(ids.GetAt(i).GetEventId(), collector);
  StartCollector(collector);
  (*m_statsTable)[name] = statistic;
  m_noteTable->Set(definition.getNoteID(), statistic);
  HV_GUARD_END_AS("hvStats")
}

// Looks the statistic up by note id, since the definition may carry a new name by now; the name
// table is searched under the name the statistic was created with. An unknown note id is no error,
// which lets refused definitions come through here on repeated loads.
void CHvStatsApp::DeleteStat(const hvBPMStatDef& definition) {
  HV_GUARD_BEGIN
  if (!m_noteTable) return;
  CStatistic* statistic = nullptr;
  if (!m_noteTable->Find(definition.getNoteID(), statistic)) return;
  m_noteTable->Erase(definition.getNoteID());
  auto it = m_statsTable->find(statistic->GetName());
  // The name may have passed to another statistic in the meantime. Comparing the pointers keeps
  // that one's entry in place.
  if (it != m_statsTable->end() && it->second == statistic) m_statsTable->erase(it);
  delete statistic;
  HV_GUARD_END_AS("hvStats")
}

// Deletes the statistics while the lists and the hook table still exist, then takes down the
// containers, the store last. The mirrors are in the name table too, so the loop covers them.
void CHvStatsApp::Shutdown() {
  HV_GUARD_BEGIN
  g_moduleLog.LogMsg(22042, 4);
  if (m_initialised) {
    m_statsTable->Lock();
    for (auto& [name, statistic] : *m_statsTable) {
      delete statistic;
      // Keeps the table from holding a dangling pointer until it is destroyed below.
      statistic = nullptr;
    }
    m_statsTable->Unlock();
    m_statsTable.reset();
    m_noteTable.reset();
    m_collTable.reset();
    m_collList.reset();
    m_ormalaList.reset();
    m_ownedStore.reset();
    // It pointed at the store just destroyed; LoadColls tests it for null.
    m_pmStatDb = nullptr;
    m_initialised = 0;
  }
  if (m_ntCounters && CleanupNTCounter() != 0) g_moduleLog.LogMsg(20088, 1);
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

// The request log is scanned before the collectors update and cleared after them, so what the scan
// gathered is available for this one pass. The scan runs outside the list lock, so record dispatch
// does not have to wait for it.
void CHvStatsApp::Update() {
  HV_GUARD_BEGIN
  if (!m_collList) return;
  if (m_kesLogScan) {
    if (m_kesLogScan->Scan()) {
      KesLogScanCntDec();
      g_kesLogFailureLogged = false;
    } else {
      if (!g_kesLogFailureLogged) g_moduleLog.LogMsg(22120, 2);
      g_kesLogFailureLogged = true;
    }
  }
  {
    // The list's Update takes no lock of its own, unlike its Wakeup and WakeupDb, so it is taken
    // here.
    CCollectorListLock hold(*m_collList);
    m_collList->Update();
  }
  if (m_kesLogScan) m_kesLogScan->Clear();
  HV_GUARD_END_AS("hvStats")
}

void CHvStatsApp::Wakeup(std::int64_t* now) {
  HV_GUARD_BEGIN
  if (m_collList) m_collList->Wakeup(now);
  HV_GUARD_END_AS("hvStats")
}

// Writes the collectors' figures to the statistics database. Returns 0 on success, or the failing
// status cut to 16 bits. Statuses that are returned and statuses that are thrown while opening are
// brought together in st, so both are logged the same way.
std::uint16_t CHvStatsApp::WakeupDb(TIMEDATE when, OQQuilloSession& session) {
  HV_GUARD_BEGIN
  if (!m_collList) return 0;
  OQDatabase database;
  OQSTATUS st = 0;
  try {
    st = session.GetDatabase(database, m_statsDb.c_str(), "");
    // The session may hand back a database that is not open yet.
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
    // A status thrown out of the walk ends it, so the collectors behind the failing one are not
    // written in this call.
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
  // At most 300, so it fits.
  const int interval = static_cast<int>(Gcd(300, m_collList->GetIntervalGcd()));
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

// Tells whether a periodic job is due, with boundaries counted on the local clock, so a daily
// interval falls at local midnight. The caller keeps *last between calls; 0 means no boundary has
// been seen yet.
int ShouldRun(long interval, std::int64_t now, std::int64_t* last) {
  HV_GUARD_BEGIN
  tzset();
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  const std::uint32_t dst = local.tm_isdst > 0 ? 3600u : 0u;
  // Has to stand before the remainder below, which would divide by zero; an interval of 0 is never
  // due.
  if (interval == 0) return 0;
  // timezone holds the seconds west of UTC without daylight saving. One hour east it is -3600, so
  // in summer a now of 7200 becomes 7200 + 3600 + 3600 = 14400.
  const std::uint32_t seconds = static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(timezone) + dst;
  const std::uint32_t remainder = seconds % static_cast<std::uint32_t>(interval);
  if (remainder == 0) {
    // Once per boundary: the loop passes a boundary second many times.
    if (*last == now) return 0;
    *last = now;
    return 1;
  }
  // The first call between boundaries just records the boundary behind it, so the job does not run
  // right after the start.
  if (*last == 0) {
    *last = now - remainder;
    return 0;
  }
  // Catches a boundary second the loop missed. With an interval of 900, a last of 9000 and a call
  // at 9907 on a clock where 9900 is a boundary, the job runs and *last becomes 9900, not 9907, so
  // lateness does not add up.
  if (*last + interval > now) return 0;
  *last = now - remainder;
  return 1;
  HV_GUARD_END_AS("hvStats")
}
