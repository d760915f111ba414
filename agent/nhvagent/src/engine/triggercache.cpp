// The trigger table, its loaders and the refresh thread, and the per-cycle driver.
#include "engine/triggercache.h"
#include <quillo/qhandles.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "actions/actionenv.h"
#include "agent.h"
#include "engine/agentmain.h"
#include "engine/commandcache.h"
#include "engine/evaluate.h"
#include "evaluators/statcheck.h"
#include "evalutil.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvmonitordb.h"
#include "hvnrt/hvping.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtrigdoc.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/fs.h"
#include "os/text.h"
#include "params.h"
#include "plugins.h"

namespace {
std::vector<DatabaseSlot> g_slots;
TIMEDATE g_parameterStamp{};

// Locks of the whole table in their order, released in reverse.
class TableHold {
 public:
  TableHold() {
    Agent& a = agent();
    a.tableLock.lock();
    for (auto& row : a.rowLock) row.lock();
  }
  ~TableHold() {
    Agent& a = agent();
    for (int r = 2; r >= 0; --r) a.rowLock[r].unlock();
    a.tableLock.unlock();
  }
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;
};

void freeCell(std::vector<trigger_info*>& cell) {
  for (trigger_info* n : cell) FreeTriggerNode(n);
  cell.clear();
}

void freeSlot(DatabaseSlot& slot) {
  for (auto& cell : slot.cells) freeCell(cell);
  if (slot.refreshDb) QSFDbClose(slot.refreshDb);
  slot.refreshDb = 0;
}

std::string slotPath(const std::string& name) {
  return monitorPath(*agentSettings(), name, true);
}

// Opens the slot's database for the refresh: its path, else the bare name in the data directory.
bool openForRefresh(DatabaseSlot& slot, const std::string& path) {
  if (slot.refreshDb) return true;
  if (hvQSFDbOpen(path.c_str(), &slot.refreshDb) == 0 || hvQSFDbOpen(slot.name.c_str(), &slot.refreshDb) == 0)
    return true;
  slot.refreshDb = 0;
  return false;
}

// The file the slot loads whole and its identity, taken before it is read.
void rememberFile(DatabaseSlot& slot) {
  slot.filePath.clear();
  char canonical[QMAXPATH_OUT] = "", expanded[QMAXPATH_OUT] = "";
  os::fs::Stat st;
  if (hvQSFDbPathGet(slot.refreshDb, canonical, expanded) != 0 || os::fs::stat(expanded, st) != 0) return;
  slot.filePath = expanded;
  slot.fileDevice = st.device;
  slot.fileInode = st.inode;
}

// Whether another file now stands under the slot's name; a file that is gone is no other file (the slot keeps
// its triggers and its refresh tries the name again).
bool fileReplaced(const DatabaseSlot& slot) {
  os::fs::Stat st;
  if (slot.filePath.empty() || os::fs::stat(slot.filePath, st) != 0) return false;
  return st.device != slot.fileDevice || st.inode != slot.fileInode;
}

void logUnreadable(const std::string& name) {
  logAgent(
      formatText("Halvern Monitor : ERROR - Unable to read database %s listed in \"MA Database List\" in "
                 "the \"HVAgent\" section.",
                 name.c_str()));
}

void setObjectName(trigState* state, const char* name) {
  os::text::copyTo(state->uniqueId, textOf(name));
}

// How much of a node's condition record its kind uses: an Application trigger's part alone, since every
// reader of the record takes the part of the node's kind (a switch over the kind, or a check of it); the
// whole record for every other kind.
std::size_t conditionBytes(std::int32_t kind) {
  return kind == APPLICATION_TRIGGER ? sizeof(APPLICATION_TRIGGER_INFO) : sizeof(TRIGGER_CONDITION);
}

// The kind-specific set-up of one condition record of a node; true when it makes the trigger one of row 2.
bool prepareCondition(std::int32_t kind, TRIGGER_CONDITION* c, const std::string& database) {
  switch (kind) {
    case FILE_TRIGGER:
      os::text::copyTo(c->file.fileWork, database);
      return false;
    case DBACTIVITY_TRIGGER:
      c->dbActivity.result = -1;
      return false;
    case REPINTEGRITY_TRIGGER:
      c->repIntegrity.repWork = 0;
      return true;
    default:
      return false;
  }
}

// Frees the slot's node of the document, if it holds one; true when it did.
bool removeNodeOfNote(DatabaseSlot& slot, QNOTEID noteId) {
  for (auto& cell : slot.cells) {
    auto it = std::find_if(cell.begin(), cell.end(), [&](trigger_info* n) { return n->noteId == noteId; });
    if (it != cell.end()) {
      FreeTriggerNode(*it);
      cell.erase(it);
      return true;
    }
  }
  return false;
}

// One trigger's evaluation in the walk: what it throws is recorded and logged, and the walk goes on.
void evaluateInWalk(trigger_info* node, int row, const char* database, trigger_info** scanList,
                    OQQuilloSession& session) {
  try {
    EvaluateTrigger(node, row, database, scanList, 1, session);
  } catch (...) {
    HV_LOG_EXCEPTION();
    logAgent(formatText("Halvern Monitor : ERROR - %s trigger %s not evaluated: its evaluation failed.",
                        GetKindName(node->basic.kind).c_str(), node->basic.Description));
  }
}
}  // namespace

std::vector<DatabaseSlot>& databaseSlots() {
  return g_slots;
}

TIMEDATE& parameterStamp() {
  return g_parameterStamp;
}

trigger_info* AllocateTriggerNode() {
  // Zeroed but for the condition record, the bulk of it: BuildTriggerNode clears as much of that as the
  // trigger's kind uses, so a load of thousands of small triggers neither clears nor faults in the rest.
  auto* node = static_cast<trigger_info*>(std::malloc(sizeof(trigger_info)));
  if (!node) return nullptr;
  auto* bytes = reinterpret_cast<unsigned char*>(node);
  constexpr std::size_t from = offsetof(trigger_info, condition), to = from + sizeof(TRIGGER_CONDITION);
  std::memset(bytes, 0, from);
  std::memset(bytes + to, 0, sizeof(trigger_info) - to);
  return node;
}

void FreeTriggerNode(trigger_info* node) {
  if (!node) return;
  FreeTriggerInfo(node, 1, 1, 1);
}

int IsNewDatabase(const std::string& name) {
  for (const DatabaseSlot& s : g_slots)
    if (os::text::iequal(s.name, name)) return 0;
  return 1;
}

void RemoveDatabase(std::size_t slot) {
  if (slot >= g_slots.size()) return;
  freeSlot(g_slots[slot]);
  g_slots.erase(g_slots.begin() + static_cast<std::ptrdiff_t>(slot));
}

void BuildDatabaseList() {
  HV_GUARD_BEGIN
  TableHold hold;
  const std::vector<std::string> names = hvMonitorDatabaseNames(agentSettings()->maDatabaseList);
  // Whole names compared without regard to case: "a.qsf" goes while "data.qsf" stays.
  for (std::size_t i = g_slots.size(); i-- > 0;) {
    bool listed = std::any_of(names.begin(), names.end(),
                              [&](const std::string& n) { return os::text::iequal(n, g_slots[i].name); });
    if (!listed) RemoveDatabase(i);
  }
  for (const std::string& n : names) {
    if (!IsNewDatabase(n)) continue;
    DatabaseSlot slot;
    slot.name = n;
    char title[129] = "";
    GetDatabaseTitle(slotPath(n).c_str(), title);
    slot.title = title;
    g_slots.push_back(std::move(slot));
  }
  HV_GUARD_END
}

void LoadTriggers(int mode) {
  HV_GUARD_BEGIN
  TableHold hold;
  for (std::size_t i = 0; i < g_slots.size(); ++i) {
    DatabaseSlot& slot = g_slots[i];
    std::string path = slotPath(slot.name);
    // A database replaced by another file: the kept handle still reads the old one, so it is loaded whole.
    if (mode == 0 && !slot.isNew && fileReplaced(slot)) {
      logAgent(formatText("Halvern Monitor : %s was replaced by another file; its triggers are loaded again.",
                          slot.name.c_str()));
      slot.isNew = true;
    }
    if (mode == 0 && !slot.isNew) {
      // As the full load does, the bare name in the data directory is tried next.
      if (!openForRefresh(slot, path)) continue;
      if (agentShouldStop()) return;
      QHANDLE table = 0;
      TIMEDATE end{};
      QSTATUS st = qcDbChangedIdTable(slot.refreshDb, QNOTE_CLASS_DOCUMENT, &slot.stamp, &table, &end);
      if (st == 0) {
        logAgent(formatText("Halvern Monitor : Modified triggers in %s being updated.", slot.name.c_str()));
        GetModifiedDataNote(table, slot.refreshDb, static_cast<std::int32_t>(i), kTriggerDocuments);
        slot.stamp = end;
      } else if (QERR(st) != QERR_NO_MODIFIED_NOTES) {
        logUnreadable(slot.name);
        // A database that went wrong is opened afresh next time.
        QSFDbClose(slot.refreshDb);
        slot.refreshDb = 0;
      }
      continue;
    }
    freeSlot(slot);
    if (agentShouldStop()) return;
    // The handle kept for the refresh is the one the load searches: one open of the file, not two.
    TIMEDATE until{};
    if (OpenMonitored(slot.name, &slot.refreshDb) == 0) rememberFile(slot);
    if (slot.refreshDb && GetDataNoteOf(slot.refreshDb, kTriggerDocuments, CacheTrigger, &until,
                                        static_cast<std::int32_t>(i)) == 0) {
      slot.stamp = until;
      slot.isNew = false;
    } else {
      logUnreadable(slot.name);
    }
  }
  HV_GUARD_END
}

QSTATUS CacheTrigger(SearchContext* context, QNOTEID noteId) {
  HV_GUARD_BEGIN
  if (agentShouldStop() || !context) return 0;
  if (context->slot < 0 || static_cast<std::size_t>(context->slot) >= g_slots.size()) return 0;
  const quillo::NoteHandle owned(TakeContextNote(context, noteId, "QSFNoteOpen/CacheTrigger"));
  const QNOTEHANDLE note = owned.get();
  if (!note) return 0;
  // A save or replication conflict is not a trigger of its own.
  if (hvQSFItemIsPresent(note, "$Conflict", 9)) return 0;
  trigger_info* node = AllocateTriggerNode();
  if (!node) {
    LogQsfMessage(1, "QSFNoteOpen/CacheTrigger", "", 0);
    logAgent("Unable to allocate memory.");
    return 0;
  }
  bool replication = false;
  std::size_t slot = static_cast<std::size_t>(context->slot);
  if (BuildTriggerNode(note, node, noteId, g_slots[slot].name, &replication))
    InsertTriggerNode(node, replication, slot);
  else
    FreeTriggerNode(node);
  return 0;
  HV_GUARD_END
}

bool BuildTriggerNode(QNOTEHANDLE note, trigger_info* node, QNOTEID noteId, const std::string& database,
                      bool* replication) {
  HV_GUARD_BEGIN
  InitTriggerInfo(node);
  node->monitor.serverList = nullptr;
  node->noteId = noteId;
  os::text::copyTo(node->slotDatabase, database);
  ReadTriggerIDs(note, node);
  ReadBasicTriggerFields(note, &node->basic, 1);
  ReadMonitorTriggerFields(note, &node->monitor, 1);
  ReadActionTriggerFields(note, &node->action, 1);
  std::memset(&node->condition, 0, conditionBytes(node->basic.kind));
  ReadTriggerTypeFields(note, node, 1);
  const std::int32_t kind = node->basic.kind;
  // The record owns the two condition records of a Compound trigger from here on.
  if (kind == COMPOUND_TRIGGER) node->compoundFlag = 1;
  auto s = agentSettings();
  if (kind == DATABASE_TRIGGER && HVGetQuilloVersion() > 172 &&
      os::text::iequal(node->condition.database.dbname, s->logDatabase) &&
      os::text::iequal(node->condition.database.fieldname, "Events"))
    os::text::copyTo(node->condition.database.fieldname, "EventList");
  if (agentShouldStop()) return false;
  trigState* state = AllocateTriggerStateInfo();
  if (!state) return false;
  node->stateList = node->currentState = state;
  if (node->monitor.GenerateStatistic) {
    char monitor[HV_STATNAME_MAX + 1] = "";
    GetStatisticName(node, false, monitor);
  }
  if (agentShouldStop()) return false;
  bool repl = false;
  TRIGGER_CONDITION& c = node->condition;
  // Only the kinds that stamp their state read the clock, not every node of a load of thousands.
  auto now = [] {
    TIMEDATE t{};
    qcTimeNow(&t);
    return t;
  };
  switch (kind) {
    case APPLICATION_TRIGGER:
      setObjectName(state, c.application.AppName);
      break;
    case DATABASE_TRIGGER:
      setObjectName(state, c.database.dbname);
      break;
    case FILE_TRIGGER:
      setObjectName(state, c.file.FileName);
      prepareCondition(kind, &c, database);
      break;
    case STATISTIC_TRIGGER:
      setObjectName(state, c.statistic.StatName);
      break;
    case USER_TRIGGER:
      setObjectName(state, c.user.AppName);
      break;
    case WHITESPACE_TRIGGER:
    case DOCCOUNT_TRIGGER:
      setObjectName(state, c.whiteSpace.dbname);
      break;
    case DOCTIMEOUT_TRIGGER:
      setObjectName(state, c.docTimeout.dbname);
      break;
    case DBACTIVITY_TRIGGER:
      setObjectName(state, c.dbActivity.dbname);
      prepareCondition(kind, &c, database);
      break;
    case ACLHISTORY_TRIGGER:
      setObjectName(state, c.aclHistory.dbname);
      state->eventStamp[0] = now();
      break;
    case COMPOUND_TRIGGER: {
      setObjectName(state, database.c_str());
      COMPOUND_TRIGGER_INFO& cc = c.compound;
      if (cc.condition1 && prepareCondition(cc.conditionType1, cc.condition1, database)) repl = true;
      if (cc.condition2 && prepareCondition(cc.conditionType2, cc.condition2, database)) repl = true;
      state->eventStamp[0] = state->eventStamp[1] = now();
      break;
    }
    case AVAILABILITY_TRIGGER:
      if (c.availability.Type == 1) {
        setObjectName(state, c.availability.dbname);
      } else {
        char port[16] = "";
        ConvertPortNumToString(static_cast<std::uint16_t>(c.availability.Port), port);
        setObjectName(state, port);
      }
      repl = true;
      break;
    case REPINTEGRITY_TRIGGER:
      setObjectName(state, c.repIntegrity.dbname);
      state->eventStamp[0] = now();
      prepareCondition(kind, &c, database);
      repl = true;
      break;
    case REPREADINESS_TRIGGER:
      setObjectName(state, c.repReadiness.dbname);
      break;
    default:
      break;
  }
  node->conditionIndex = 0;
  if (kind != COMPOUND_TRIGGER) node->compoundFlag = 0;
  node->countdown = 0;
  if (replication) *replication = repl;
  return true;
  HV_GUARD_END
}

int TriggerRow(const trigger_info* node, bool replication) {
  if (replication) return 2;
  return node->monitor.MonitorFrequency != 0 ? 1 : 0;
}

void InsertTriggerNode(trigger_info* node, bool replication, std::size_t slot) {
  HV_GUARD_BEGIN
  if (agentShouldStop() || slot >= g_slots.size()) {
    FreeTriggerNode(node);
    return;
  }
  std::vector<trigger_info*>& cell = g_slots[slot].cells[TriggerRow(node, replication)];
  auto before = [](const trigger_info* a, const char* id) { return os::text::icompare(a->UniqueID, id) < 0; };
  auto at = std::lower_bound(cell.begin(), cell.end(), node->UniqueID, before);
  if (at != cell.end() && os::text::icompare((*at)->UniqueID, node->UniqueID) == 0) {
    trigger_info* old = *at;
    // Firing threads of the old version see level 4 and end; the new version counts them until they do.
    if (node->stateList && old->stateList) node->stateList->level = old->stateList->level == 0 ? 0 : 4;
    node->firingThreads = old->firingThreads;
    *at = node;
    FreeTriggerNode(old);
    // A second node of the same document elsewhere in the slot (another row) is an older version.
    for (auto& c : g_slots[slot].cells) {
      auto dup = std::find_if(c.begin(), c.end(),
                              [&](trigger_info* n) { return n != node && n->noteId == node->noteId; });
      if (dup != c.end()) {
        FreeTriggerNode(*dup);
        c.erase(dup);
        break;
      }
    }
    return;
  }
  // A node of the document under its earlier UniqueID goes; the place is looked for again only then.
  if (removeNodeOfNote(g_slots[slot], node->noteId))
    at = std::lower_bound(cell.begin(), cell.end(), node->UniqueID, before);
  node->firingThreads = 0;
  cell.insert(at, node);
  HV_GUARD_END
}

void RemoveTrigger(QNOTEID noteId, std::int32_t slot) {
  HV_GUARD_BEGIN
  if (noteId == 0) {
    for (DatabaseSlot& s : g_slots) freeSlot(s);
    return;
  }
  if (slot < 0 || static_cast<std::size_t>(slot) >= g_slots.size()) return;
  removeNodeOfNote(g_slots[static_cast<std::size_t>(slot)], noteId);
  HV_GUARD_END
}

trigger_info* FindTrigger(const char* database, const char* uniqueId, int row) {
  HV_GUARD_BEGIN
  if (row < 0 || row > 2 || !uniqueId || !database) return nullptr;
  for (DatabaseSlot& s : g_slots) {
    if (agentShouldStop()) return nullptr;
    if (!os::text::iequal(s.name, database)) continue;
    for (trigger_info* n : s.cells[row])
      if (os::text::iequal(n->UniqueID, uniqueId)) return n;
  }
  return nullptr;
  HV_GUARD_END
}

void FreeCaches() {
  HV_GUARD_BEGIN
  TableHold hold;
  for (DatabaseSlot& s : g_slots) freeSlot(s);
  g_slots.clear();
  Hold commands(agent().commandLock);
  RemoveCommand(0);
  HV_GUARD_END
}

void ResetStateFlags(trigger_info* node) {
  for (trigState* s = node ? node->stateList : nullptr; s; s = s->next)
    s->firstSearch[0] = s->firstSearch[1] = 1;
}

void StoreUserValue(const char* name, const char* value) {
  HV_GUARD_BEGIN
  if (!name || !*name) {
    logAgent("Halvern Monitor : ERROR - Could not update value for file trigger.", "#10000");
    return;
  }
  SetParamStringEx(name, value ? value : "", "User", HV_COMPONENT_MONITOR);
  HV_GUARD_END
}

void RunCycleTriggers(int row, OQQuilloSession& session) {
  HV_GUARD_BEGIN
  if (agentShouldStop() || row < 0 || row > 2) return;
  Agent& a = agent();
  // The User programs this walk will evaluate run first, without the table locks: a program may take its
  // whole time-out, and the other threads and the refresh go on meanwhile.
  UserProgramRuns programs;
  {
    Hold table(a.tableLock);
    Hold rowHold(a.rowLock[row]);
    for (DatabaseSlot& slot : g_slots)
      for (trigger_info* node : slot.cells[row])
        if (row == 0 || node->countdown - 1 < 1) CollectUserPrograms(node, programs);
  }
  RunUserPrograms(programs);
  UserProgramScope prepared(programs);
  // The walk reads the server's statistics once, not once per Statistic trigger and condition, and each
  // database, search and note once for all the triggers that read them.
  StatisticsSnapshotScope statistics;
  CycleReadsScope reads;
  Hold table(a.tableLock);
  Hold rowHold(a.rowLock[row]);
  trigger_info* scanList = nullptr;
  const std::uint32_t global = agentSettings()->monitoringFrequency;
  for (std::size_t i = 0; i < g_slots.size(); ++i) {
    DatabaseSlot& slot = g_slots[i];
    for (std::size_t k = 0; k < slot.cells[row].size(); ++k) {
      if (agentShouldStop()) return;
      trigger_info* node = slot.cells[row][k];
      bool due = row == 0;
      if (!due) {
        node->countdown = static_cast<std::int16_t>(node->countdown - 1);
        due = node->countdown < 1;
      }
      if (!due) continue;
      node->currentState = node->stateList;
      evaluateInWalk(node, row, slot.name.c_str(), &scanList, session);
      if (row != 0 && node->countdown < 1) {
        std::int32_t f = node->monitor.MonitorFrequency;
        if (f == 0) f = global < 1 ? 15 : static_cast<std::int32_t>(std::min<std::uint32_t>(global, 32767));
        node->countdown = static_cast<std::int16_t>(f);
      }
    }
  }
  if (scanList) {
    if (auto search = evaluatorTable().sharedSearch) {
      search(scanList, row, session);
    } else {
      for (trigger_info* t = scanList; t; t = t->sharedNext)
        logAgent(
            formatText("Halvern Monitor : Database trigger %s not evaluated: the shared server log search "
                       "is not part of this agent.",
                       t->basic.Description));
    }
    for (trigger_info* t = scanList; t;) {
      trigger_info* next = t->sharedNext;
      t->sharedNext = nullptr;
      MaintainTriggerState(t, t->slotDatabase, row, session);
      t = next;
    }
  }
  HV_GUARD_END
}

void ReduceCountdowns(std::int64_t minutes, int row) {
  HV_GUARD_BEGIN
  if (row != 2 || minutes <= 0) return;
  Agent& a = agent();
  Hold table(a.tableLock);
  Hold rowHold(a.rowLock[2]);
  for (DatabaseSlot& s : g_slots)
    for (trigger_info* n : s.cells[2]) {
      if (agentShouldStop()) return;
      std::int64_t left = n->countdown - minutes;
      n->countdown = static_cast<std::int16_t>(left < 0 ? 0 : left);
    }
  HV_GUARD_END
}

void RefreshOnce(OQQuilloSession& session) {
  HV_GUARD_BEGIN
  std::string correctiveBefore = agentSettings()->correctiveAction;
  clearParametersChanged();
  LoadParameterDocuments(0, &g_parameterStamp);
  if (parametersChanged()) ReadAgentParameters();
  SetServerEnvironment();
  BuildDatabaseList();
  LoadTriggers(0);
  LoadCommands(0);
  auto s = agentSettings();
  if (os::text::iequal(correctiveBefore, "OFF") && !os::text::iequal(correctiveBefore, s->correctiveAction))
    StartCrashDetector(false);
  Agent& a = agent();
  AgentServices& services = agentServices();
  if (a.availabilityRunning.load()) {
    if (services.updateAvailStatsParameters) {
      std::string calc = s->calculationTime, dir = s->monitorDatabaseDirectory;
      services.updateAvailStatsParameters(static_cast<int>(s->availabilityPrecision), calc.data(),
                                          static_cast<int>(s->availabilityEnabled), dir.data(),
                                          static_cast<int>(s->useStatusDb));
    }
  } else if (s->availabilityEnabled) {
    StartAvailabilityThread(session);
  }
  HV_GUARD_END
}

void* RefreshCaches(OQQuilloSession& session, void*, const int&) {
  HV_GUARD_BEGIN
  addThreadCount(1);
  for (;;) {
    std::uint32_t minutes = agentSettings()->refreshCacheTime;
    // A refresh time of 0 stands for one second.
    std::uint64_t left = minutes == 0 ? 1000 : static_cast<std::uint64_t>(minutes) * 60000;
    while (left > 0) {
      std::uint32_t step = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 5000));
      GenSleep(step);
      left -= step;
      if (agentShouldStop()) {
        addThreadCount(-1);
        return nullptr;
      }
    }
    WaitOutIdleTime(0);
    if (agentShouldStop()) break;
    RefreshOnce(session);
  }
  addThreadCount(-1);
  return nullptr;
  HV_GUARD_END
}
