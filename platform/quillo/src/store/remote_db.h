// remote_db: the C calls on a database of another server, served by that server through the database verbs.
// Every request names the file; the server keeps no state a client must end. Statuses are the server's (its
// own failures carry the remote flag) or those of reaching it.
#pragma once
#include <quillo/qtypes.h>

#include <string>
#include <vector>

#include "store/db.h"

namespace quillo::store::remote {

// One verb on the handle's file: the file is the first argument.
QSTATUS call(const Database& db, const std::string& verb, std::vector<std::string> args,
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
QSTATUS deleteNote(const Database& db, QNOTEID id, uint16_t flags);
// The server's matches, handed to `routine` batch by batch as they arrive.
QSTATUS search(const Database& db, const std::vector<uint8_t>* formula, uint16_t flags, uint16_t classMask,
               const TIMEDATE* since, QSEARCHROUTINE routine, void* ctx, TIMEDATE* until);
QSTATUS changedIds(const Database& db, uint16_t classMask, const TIMEDATE* since, std::vector<QNOTEID>& ids,
                   TIMEDATE* endTime);
QSTATUS replHistory(const Database& db, uint16_t flags, QMEMHANDLE* h, uint32_t* count);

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
