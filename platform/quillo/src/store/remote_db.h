// remote_db: the C calls on a database of another server, served by that server through the database verbs.
// Every request names the file; the server keeps no state a client must end. Statuses are the server's (its
// own failures carry the remote flag) or those of reaching it.
#pragma once
#include <quillo/qtypes.h>

#include <string>
#include <vector>

#include "store/db.h"
#include "store/view.h"

namespace quillo::store::remote {

// One verb on the handle's file: the file is the first argument.
QSTATUS call(const Database& db, net::Verb verb, std::vector<std::string> args,
             std::vector<std::string>& results);
// The close the server's extensions see; the handle is gone either way.
void close(const Database& db);

struct Info {
  std::string buffer;  // the information buffer, QDBINFO_SIZE bytes
  QDBID dbId{};
  QREPLINFO repl{};
  int64_t lastChange = 0, lastDesign = 0;
};
QSTATUS info(const Database& db, Info& out);

QSTATUS openNote(QDBHANDLE hDb, const Database& db, QNOTEID id, uint32_t flags, QNOTEHANDLE* h);
QSTATUS openNoteByUnid(QDBHANDLE hDb, const Database& db, const QUNID& unid, uint16_t flags, QNOTEHANDLE* h);
// Saves through the server (its conflict check and access check); the note takes the stored row and items.
QSTATUS saveNote(const Database& db, Note& n, uint16_t flags);
// The note as the server stored it (first result of a save): row, sequence and items; no objects pending.
QSTATUS takeSaved(const std::vector<std::string>& res, Note& n);
QSTATUS deleteNote(const Database& db, QNOTEID id, uint16_t flags);
// The server's matches, handed to `routine` batch by batch as they arrive.
QSTATUS search(const Database& db, const std::vector<uint8_t>* formula, uint16_t flags, uint16_t classMask,
               const TIMEDATE* since, QSEARCHROUTINE routine, void* ctx, TIMEDATE* until);
QSTATUS changedIds(const Database& db, uint16_t classMask, const TIMEDATE* since, std::vector<QNOTEID>& ids,
                   TIMEDATE* endTime);
QSTATUS replHistory(const Database& db, uint16_t flags, QMEMHANDLE* h, uint32_t* count);

// settings, activity, full text (remote_admin.cpp)
QSTATUS infoSet(const Database& db, const char* buffer);
QSTATUS spaceUsage(const Database& db, uint64_t& allocated, uint64_t& freeBytes);
QSTATUS specialNoteId(const Database& db, uint16_t noteClass, QNOTEID& id);
QSTATUS replSettingsSet(const Database& db, const QREPLINFO& info);
// The history lines, each NUL-terminated, newest first.
QSTATUS aclHistory(const Database& db, std::string& lines, uint16_t& count);
QSTATUS userActivity(const Database& db, QUSERACTIVITY& summary, std::string& entries, uint16_t& count);
QSTATUS ftIndex(const Database& db, uint16_t options, uint32_t stats[4]);
QSTATUS ftSearch(const Database& db, const std::string& query, uint32_t options, uint16_t limit,
                 std::vector<QNOTEID>& ids);

// views: design lookup, view entries, folders, notes read in bulk (remote_view.cpp)
QSTATUS findDesign(const Database& db, const std::string& name, uint16_t cls, bool privateOnly,
                   const char* pattern, QNOTEID& id);
// The entries the server computes for the caller; kept per (server, file, view) and sent again only when
// the server's file changed since.
QSTATUS viewEntries(const Database& db, QNOTEID viewId, std::shared_ptr<const ViewData>& out);
// How many views' entries came over the wire in this process (a seam for the tests).
QUILLO_PRIVATE uint64_t viewsReceived();
QSTATUS folderChange(const Database& db, QNOTEID folderId, QHANDLE idTable, bool add);
// Notes by id in few round trips: one per id, in order; null where the server could not open it.
QSTATUS readNotes(const Database& db, const std::vector<QNOTEID>& ids, uint32_t flags,
                  std::vector<std::shared_ptr<Note>>& out);

}  // namespace quillo::store::remote

namespace quillo::store::remote {

// objects, attachments, copies (remote_object.cpp)
struct ObjectData {
  uint16_t type = 0;
  std::optional<std::string> name;
  std::vector<uint8_t> data;
};
// The object of that id, read in parts; nullopt when there is none.
QSTATUS readObject(const Database& db, uint32_t objectId, std::optional<ObjectData>& out);
// Type and size of the object alone; `found` false when there is none.
QSTATUS objectSize(const Database& db, uint32_t objectId, bool& found, uint16_t& type, uint32_t& size);
// A save that carries the note's unsaved objects: large ones are sent ahead in parts and stored with the note
// in the save's one transaction.
QSTATUS saveNoteWithObjects(const Database& db, Note& n, uint16_t flags);
// A note with its objects (keyed by their object ids), as copies carry it.
QSTATUS readCopySource(const Database& db, QNOTEID id, Note& out);
// A replica copy (a new note when `fresh`) of such a note made by the server of `db`.
QSTATUS copyNoteIn(const Database& db, const Note& source, bool fresh, uint16_t options, QNOTEID* newId);
QSTATUS copyCandidates(const Database& db, const TIMEDATE* since, uint16_t classMask,
                       std::vector<std::pair<QNOTEID, bool>>& ids);

}  // namespace quillo::store::remote

// replication: the partner's side of the replicator and the template lookup of a design refresh
#include <map>
#include <optional>
#include <string_view>

#include "store/store.h"
#include "store/wire.h"

namespace quillo::store::remote {

// A note's version as the replicator compares it.
struct ReplVersion {
  QNOTEID id = 0;
  QUNID unid{};
  uint32_t seq = 0;
  TIMEDATE seqTime{};
  uint16_t cls = 0;
  bool deleted = false;
};
// A note fetched whole; `bytes` counts its items' names and values.
struct Fetched {
  CopySource note;
  uint64_t bytes = 0;
};
// How the transfers are cut into requests; `afterWrite` (tests) runs after each write batch was committed,
// with the number of batches written before it.
struct ReplBatching {
  size_t notes = 64;
  size_t bytes = 4u << 20;  // escaped at most twice that, below the 16 MiB of a frame
  void (*afterWrite)(size_t batch) = nullptr;
  size_t written = 0;
};
QUILLO_PRIVATE ReplBatching& replBatching();

void putVersion(wire::Writer& w, const ReplVersion& v);
bool getVersion(wire::Reader& r, ReplVersion& v);
void putSource(wire::Writer& w, const CopySource& s);
bool getSource(wire::Reader& r, CopySource& s);

// The notes changed at or after the modified key (INT64_MIN: all), in the order of their change.
QSTATUS replChanged(const Database& db, int64_t since, std::vector<ReplVersion>& out);
// The versions of those universal ids (none where the file has no such note).
QSTATUS replVersions(const Database& db, const std::vector<QUNID>& unids,
                     std::vector<std::optional<ReplVersion>>& out);
// The notes with their objects; a note gone since it was listed is left out.
QSTATUS replFetch(const Database& db, const std::vector<QNOTEID>& ids, std::map<QNOTEID, Fetched>& out);
// Replica copies written as they are, each batch committed whole; per note 0, QERR_NOTE_EXISTS (the file's
// version is not older) or QSTS_REMOTE | QERR_NOT_AUTHORIZED (a design note the caller may not change).
struct ReplWrite {
  const CopySource* note = nullptr;
  bool force = false;
};
QSTATUS replWrite(const Database& db, const std::vector<ReplWrite>& notes, std::vector<QSTATUS>& results);
// The file's history entry of the replication with the caller.
QSTATUS replHistorySet(const Database& db, int direction, const TIMEDATE& time,
                       const std::string& callerPath);
// The template of the server offering `name`: its path below the server's data directory.
QSTATUS findTemplate(std::string_view server, const std::string& name, std::string& rel);

}  // namespace quillo::store::remote
