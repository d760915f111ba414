// The command cache and the run of a command by its id.
#include "engine/commandcache.h"
#include <quillo/qhandles.h>

#include <map>
#include <string>
#include <utility>

#include "agent.h"
#include "engine/dispatcher.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvrt/hvunit.h"
#include "params.h"

namespace {
// By UniqueID, compared exactly; under the command cache lock.
std::map<std::string, COMMAND_INFO> g_commands;
// The point from which a mode 0 load looks for changes. LoadCommands hands its address to the full
// load and later moves it on only when a search for modified documents has succeeded.
TIMEDATE g_commandStamp{};

std::string commandPath() {
  return monitorPath(*agentSettings(), "hvcmd.qsf", true);
}

void logUnreadable(const std::string& path) {
  logAgent(
      formatText("Halvern Monitor : ERROR - Unable to read database %s listed in \"MA Database List\" in "
                 "the \"HVAgent\" section.",
                 path.c_str()));
}

// Scans by note id because the map is keyed by UniqueID. Stopping at the first match is enough:
// CacheCommand removes a note's entry before it stores the new one, so a note has at most one.
void removeByNoteId(QNOTEID noteId) {
  for (auto it = g_commands.begin(); it != g_commands.end(); ++it)
    if (it->second.noteId == noteId) {
      g_commands.erase(it);
      return;
    }
}
}  // namespace

// Holds the command cache lock for the whole load, so a thread in CopyCachedCommand waits instead
// of finding a half-filled cache.
void LoadCommands(int mode) {
  HV_GUARD_BEGIN
  Hold hold(agent().commandLock);
  std::string path = commandPath();
  quillo::DbSessionHandle db;
  if (mode == 1) {
    g_commands.clear();
    if (agentShouldStop()) return;
    if (GetDataNote("hvcmd.qsf", kCommandDocuments, CacheCommand, 0, 0, nullptr, &g_commandStamp) != 0)
      logUnreadable(path);
    return;
  }
  // The configured path is tried first, then the plain file name. If neither opens, the cache and
  // the stamp stay as they were.
  if (hvQSFDbOpen(path.c_str(), db.put()) != 0 && hvQSFDbOpen("hvcmd.qsf", db.put()) != 0) return;
  if (agentShouldStop()) return;
  QHANDLE table = 0;
  TIMEDATE end{};
  QSTATUS st = qcDbChangedIdTable(db.get(), QNOTE_CLASS_DOCUMENT, &g_commandStamp, &table, &end);
  if (st == 0) {
    logAgent(formatText("Halvern Monitor : Modified commands in %s being updated.", path.c_str()));
    GetModifiedDataNote(table, db.get(), 0, kCommandDocuments);
    // Moved on only after the changed documents were read, to the end time that the search itself
    // returned.
    g_commandStamp = end;
  } else if (QERR(st) != QERR_NO_MODIFIED_NOTES) {
    logUnreadable(path);
  }
  HV_GUARD_END
}

QSTATUS CacheCommand(SearchContext* context, QNOTEID noteId) {
  HV_GUARD_BEGIN
  if (agentShouldStop() || !context) return 0;
  // The reader opens the document itself.
  quillo::NoteHandle(std::exchange(context->note, 0)).close();
  COMMAND_INFO record{};
  QSTATUS st = ReadCommandFields(&record, noteId, context->db, 1);
  if (st != 0) {
    logPlatformError(1, "QSFNoteOpen/CacheCommand", st, "");
    // An unreadable document is logged but not reported to the search as an error. Its earlier
    // cache entry, if there is one, stays.
    return 0;
  }
  if (record.conflict) return 0;
  if (agentShouldStop()) return 0;
  // A document whose UniqueID changed leaves no entry under its old id.
  removeByNoteId(noteId);
  g_commands[record.UniqueID] = record;
  return 0;
  HV_GUARD_END
}

void RemoveCommand(QNOTEID noteId) {
  HV_GUARD_BEGIN
  if (noteId == 0) {
    g_commands.clear();
    return;
  }
  removeByNoteId(noteId);
  HV_GUARD_END
}

// Copies the record under the lock, so the caller can go on using it after a refresh has replaced
// or erased the cached one.
std::unique_ptr<COMMAND_INFO> CopyCachedCommand(const char* commandId) {
  Hold hold(agent().commandLock);
  auto it = g_commands.find(commandId ? commandId : "");
  if (it == g_commands.end()) return nullptr;
  return std::make_unique<COMMAND_INFO>(it->second);
}

std::size_t CachedCommandCount() {
  Hold hold(agent().commandLock);
  return g_commands.size();
}

std::uint16_t ExecuteCommandById(const char* slotDatabase, const char* commandId, std::int16_t runActions,
                                 trigger_info* trigger, std::int16_t choice, OQQuilloSession& session) {
  HV_GUARD_BEGIN(void) slotDatabase;
  if (agentShouldStop()) return 1;
  // The action works on this private copy, and the cache lock is already free again when it
  // starts.
  std::unique_ptr<COMMAND_INFO> copy = CopyCachedCommand(commandId);
  if (!copy) {
    logAgent("Unable to find command in hvcmd.qsf.  Make sure it has not been deleted. ",
             formatText("Command ID: %s", commandId ? commandId : ""));
    return 1;
  }
  if (agentSettings()->debug) logAgent("Excuting Command", formatText(" %s", commandId));
  char scratch[1024] = "";
  return DispatchCommand(copy.get(), runActions, trigger, choice, scratch, session);
  HV_GUARD_END
}
