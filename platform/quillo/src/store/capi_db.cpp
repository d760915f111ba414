// capi_db: the C calls on databases: open, close, create, delete, compact, information, ids, settings.
#include <quillo/nquillo.h>

#include <cstring>
#include <filesystem>

#include "runtime/dispatch.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/dbpool.h"
#include "store/itemkeys.h"
#include "store/remote_db.h"
#include "store/store.h"
#include "store/values.h"

namespace fs = std::filesystem;
using namespace quillo;
using namespace quillo::store;

namespace {

// A names list of one canonical name (its first name becomes a handle's user).
class NamesList : public rt::MemBlock {
 public:
  // The canonical name as set by qcNamesListCreate; the block's bytes hold the same text with a
  // terminating zero.
  std::string name;
};

// Copies what fits and always terminates: with size 4, "abcdef" arrives as "abc". A null target or
// size 0 is left alone.
void copyOut(const std::string& s, char* out, size_t size) {
  if (!out || size == 0) return;
  size_t n = std::min(s.size(), size - 1);
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}

// Splits an info buffer at its newlines. The result has at least one field, and empty ones are
// kept: "A\n\nC" gives "A", "" and "C". A buffer without a zero is read up to QDBINFO_SIZE only.
std::vector<std::string> infoFields(const char* buffer) {
  std::string b(buffer, strnlen(buffer, QDBINFO_SIZE));
  std::vector<std::string> f;
  size_t s = 0;
  while (true) {
    size_t e = b.find('\n', s);
    f.push_back(b.substr(s, e == std::string::npos ? std::string::npos : e - s));
    if (e == std::string::npos) break;
    s = e + 1;
  }
  return f;
}

// The shared part of both open calls. Without a names list the user passed on is empty, and hDb is
// 0 after every failure past the argument check.
QSTATUS openCommon(const char* path, uint16_t options, QHANDLE hNames, QDBHANDLE* hDb, TIMEDATE* dataMod,
                   TIMEDATE* nonDataMod) {
  if (!path || !hDb) return QERR_BAD_ARG;
  *hDb = 0;
  std::string user;
  if (hNames) {
    auto nl = rt::find<NamesList>(hNames);
    if (!nl) return QERR_BAD_HANDLE;
    user = nl->name;
  }
  rt::SettingsScope settings;
  std::shared_ptr<Database> db;
  DbInfo info;
  // The change times of a file are asked for only when the caller wants at least one of them.
  QSTATUS st = openDatabase(path, options, user, db, dataMod || nonDataMod ? &info : nullptr);
  if (st) return st;
  // For a remote database the times are already on the handle, for a local file they come from
  // info. A handle with neither leaves both outputs as they were.
  if (db->remote()) {
    if (dataMod) *dataMod = timeOfModKey(db->remoteChange);
    if (nonDataMod) *nonDataMod = timeOfModKey(db->remoteDesign);
  } else if (db->conn) {
    if (dataMod) *dataMod = timeOfModKey(info.lastChange);
    if (nonDataMod) *nonDataMod = timeOfModKey(info.lastDesign);
  }
  *hDb = rt::addObject(std::move(db));
  return 0;
}

QSTATUS closeDb(QDBHANDLE h) {
  rt::SettingsScope settings;
  auto db = rt::find<Database>(h);
  if (!db) return QERR_BAD_HANDLE;
  // The remote side is closed while the handle is still in the table; removing it comes last.
  if (db->remote()) remote::close(*db);
  rt::removeObject(h);
  return 0;
}

}  // namespace

extern "C" {

QUILLO_API QSTATUS qcNamesListCreate(const char* name, QHANDLE* hNames) {
  if (!name || !hNames) return QERR_BAD_ARG;
  auto nl = std::make_shared<NamesList>();
  nl->name = rt::canonicalName(name);
  // The block itself carries the name as a zero-terminated string, next to the name member that
  // openCommon reads.
  nl->bytes.assign(nl->name.begin(), nl->name.end());
  nl->bytes.push_back(0);
  *hNames = rt::addObject(std::move(nl));
  return 0;
}

QUILLO_API QSTATUS QSFDbOpen(const char* path, QDBHANDLE* hDb) {
  TIMEDATE a{}, b{};
  return rt::hooked(QEVT_DBOPEN, {rt::slot(path), 0, 0, 0, rt::slot(hDb), rt::slot(&a), rt::slot(&b)},
                    [&] { return openCommon(path, 0, 0, hDb, &a, &b); });
}

QUILLO_API QSTATUS QSFDbOpenExtended(const char* path, uint16_t options, QHANDLE hNames,
                                     const TIMEDATE* since, QDBHANDLE* hDb, TIMEDATE* dataModified,
                                     TIMEDATE* nonDataModified) {
  return rt::hooked(QEVT_DBOPEN,
                    {rt::slot(path), rt::slot(options), rt::slot(hNames), rt::slot(since), rt::slot(hDb),
                     rt::slot(dataModified), rt::slot(nonDataModified)},
                    [&] { return openCommon(path, options, hNames, hDb, dataModified, nonDataModified); });
}

QUILLO_API QSTATUS QSFDbClose(QDBHANDLE hDb) {
  return rt::hooked(QEVT_DBCLOSESESSION, {rt::slot(hDb)}, [&] { return closeDb(hDb); });
}

QUILLO_API QSTATUS qcDbClose(QDBHANDLE hDb) {
  // Does the same work as QSFDbClose and differs only in the event its hooks are registered for.
  return rt::hooked(QEVT_DBCLOSE, {rt::slot(hDb)}, [&] { return closeDb(hDb); });
}

QUILLO_API QSTATUS QSFDbCreate(const char* path, uint16_t dbClass, uint32_t flags) {
  return rt::hooked(QEVT_DBCREATE, {rt::slot(path), rt::slot(dbClass), rt::slot(flags)}, [&]() -> QSTATUS {
    if (!path) return QERR_BAD_ARG;
    std::string abs;
    bool server = false;
    QSTATUS st = resolvePath(path, false, abs, server);
    if (st) return st;
    // A path that names only a server holds no file to create.
    if (server) return QERR_BAD_PATH;
    return createDatabase(abs, dbClass, flags);
  });
}

QUILLO_API QSTATUS QSFDbDelete(const char* path) {
  return rt::hooked(QEVT_DBDELETE, {rt::slot(path)}, [&]() -> QSTATUS {
    if (!path) return QERR_BAD_ARG;
    std::string abs;
    bool server = false;
    QSTATUS st = resolvePath(path, true, abs, server);
    if (st) return st;
    if (server) return QERR_BAD_PATH;
    // The connections this process keeps of the file must go before the file does, or they would
    // hold on to a deleted database.
    forgetConnections(abs);
    std::error_code ec;
    // The side files of SQLite are often absent, so errors here are ignored and only the removal
    // of the main file decides the status.
    fs::remove(abs + "-wal", ec);
    fs::remove(abs + "-shm", ec);
    // remove also returns false, without an error code, when the file was not there; that ends up
    // as QERR_FILE_IO.
    if (!fs::remove(abs, ec)) return ec == std::errc::permission_denied ? QERR_ACCESS : QERR_FILE_IO;
    return 0;
  });
}

// Rebuilds the file under an exclusive lock after purging old deletion stubs and old activity
// rows, and reports the bytes gained in stats.
QUILLO_API QSTATUS QSFDbCompact(const char* path, uint16_t options, uint32_t* stats) {
  return rt::hooked(QEVT_DBCOMPACT, {rt::slot(path), rt::slot(options), rt::slot(stats)}, [&]() -> QSTATUS {
    if (!path) return QERR_BAD_ARG;
    std::string abs;
    bool server = false;
    // the connections this process keeps of the file count as others
    if (resolvePath(path, true, abs, server) == 0 && !server) forgetConnections(abs);
    std::shared_ptr<Database> db;
    // A path that failed to resolve above was passed over silently; its error comes out here.
    QSTATUS st = openDatabase(path, QDBOPEN_NOACTIVITY, "", db);
    if (st) return st;
    if (db->serverHandle) return QERR_NOT_A_DB;
    // exclusive: no other connection may hold the file while it is rebuilt (nor take it over afterwards)
    db->poolable = false;
    // In this locking mode SQLite keeps its file lock after a transaction ends. The empty
    // transaction therefore takes the lock, and holds it for all the steps below, or fails if
    // another connection is in the way.
    st = db->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;");
    if (st) return st;
    std::error_code ec;
    auto before = fs::file_size(db->path, ec);
    // Stubs last changed before this key are purged: with the default of 90 it lies 90 days' worth
    // of ticks before now.
    int64_t cutoff = db->nextModKey() - static_cast<int64_t>(rt::settingLong("StubLifetimeDays", 90)) *
                                            static_cast<int64_t>(QTICKS_PER_DAY);
    if (sqlite3_stmt* s = db->prepare("DELETE FROM note WHERE deleted = 1 AND modkey < ?")) {
      Stmt q(s);
      q.bind(1, cutoff);
      q.step();
    }
    if (sqlite3_stmt* s = db->prepare("DELETE FROM activity WHERE day < ?")) {
      Stmt q(s);
      // Keeps more than the 30-day window of QSFDbGetUserActivity needs: if today is day 20000,
      // rows before day 19969 go.
      q.bind(1, db->nextModKey() / QTICKS_PER_DAY - 31);
      q.step();
    }
    if (options & 1) db->exec("REINDEX");
    // In WAL mode the rebuilt pages land in the log first. The checkpoint moves them into the
    // database file, so it has to run before the size is taken again.
    st = db->exec("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
    auto after = fs::file_size(db->path, ec);
    // The gain is 0 when the file did not shrink, and is clamped to 32 bits.
    if (stats)
      *stats = before > after ? static_cast<uint32_t>(std::min<uintmax_t>(before - after, 0xFFFFFFFFu)) : 0;
    return st;
  });
}

// The buffer must have room for QDBINFO_SIZE bytes. All of it is zeroed and at most one byte less
// is copied, so the text is always terminated. A file without an info entry gives an empty buffer
// and status 0.
QUILLO_API QSTATUS QSFDbInfoGet(QDBHANDLE hDb, char* buffer) {
  if (!buffer) return QERR_BAD_ARG;
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) {
    remote::Info info;
    if ((st = remote::info(*r, info))) return st;
    std::memset(buffer, 0, QDBINFO_SIZE);
    std::memcpy(buffer, info.buffer.data(), std::min<size_t>(info.buffer.size(), QDBINFO_SIZE - 1));
    return 0;
  }
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  std::memset(buffer, 0, QDBINFO_SIZE);
  auto v = db->info("info");
  if (v) std::memcpy(buffer, v->data(), std::min<size_t>(v->size(), QDBINFO_SIZE - 1));
  return 0;
}

QUILLO_API QSTATUS QSFDbInfoSet(QDBHANDLE hDb, const char* buffer) {
  if (!buffer) return QERR_BAD_ARG;
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) return remote::infoSet(*r, buffer);
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  char b[QDBINFO_SIZE] = {};
  // One byte less than the size is taken, so the zeroed copy stays terminated. It is stored at
  // full size, with zeros and not the caller's leftover bytes behind the text.
  std::memcpy(b, buffer, strnlen(buffer, QDBINFO_SIZE - 1));
  WriteTx tx(*db);
  if (tx.status()) return tx.status();
  st = db->setInfo("info", b, sizeof b);
  if (st) return st;
  // the icon note's $TITLE mirrors the buffer
  Stmt q(db->prepare(
      "SELECT note_id FROM note WHERE class & 0x7FFF = 16 AND deleted = 0 ORDER BY note_id LIMIT 1"));
  // A database without an icon note still gets its info stored; only the mirroring is skipped.
  if (q && q.step() == SQLITE_ROW) {
    int64_t icon = q.i64(0);
    // An update alone: an icon note that has no $TITLE item does not gain one.
    Stmt u(db->prepare("UPDATE item SET type = 1280, value = ? WHERE note_id = ? AND name = '$TITLE'"));
    std::string t(b, strnlen(b, sizeof b));
    u.blob(1, t.data(), t.size()).bind(2, icon);
    if ((st = statusOf(u.step()))) return st;
    // The item was changed past saveNote, so its keys have to be renewed in the same transaction.
    if ((st = rekeyNote(*db, static_cast<QNOTEID>(icon)))) return st;
  }
  int64_t mk = db->nextModKey();
  // Part of the same transaction, so the new info is never visible without the new change time.
  if ((st = db->bumpLastChange(mk, true))) return st;
  return tx.commit();
}

// Changes one field in the caller's buffer only; QSFDbInfoSet is what stores it. The buffer must
// be QDBINFO_SIZE bytes long, and a field above 4 is ignored.
QUILLO_API void QSFDbInfoModify(char* buffer, uint16_t field, const char* value) {
  if (!buffer || field > 4) return;
  auto f = infoFields(buffer);
  while (f.size() <= field) f.emplace_back();
  // A null value empties the field but keeps its place, so the fields after it do not move up.
  f[field] = value ? value : "";
  // Newlines separate the fields, so one inside a value would shift all later fields: "A\nB" is
  // stored as "AB".
  for (auto& x : f) std::erase(x, '\n');
  auto joined = [&] {
    std::string s;
    for (size_t i = 0; i < f.size(); ++i) s += (i ? "\n" : "") + f[i];
    return s;
  };
  std::string s = joined();
  if (s.size() > QDBINFO_SIZE - 1) {
    // The first field gives way first: 10 bytes too many turn a title of 40 bytes into one of 30,
    // and the other fields stay whole.
    size_t over = s.size() - (QDBINFO_SIZE - 1);
    f[0].resize(f[0].size() > over ? f[0].size() - over : 0);
    // do not leave half a UTF-8 character at the end of the title
    while (!f[0].empty() && (static_cast<unsigned char>(f[0].back()) & 0xC0) == 0x80) f[0].pop_back();
    if (!f[0].empty() && (static_cast<unsigned char>(f[0].back()) & 0xC0) == 0xC0) f[0].pop_back();
    s = joined();
    // Reached with too much text only if emptying the title was not enough; then the end of the
    // last fields is cut.
    if (s.size() > QDBINFO_SIZE - 1) s.resize(QDBINFO_SIZE - 1);
  }
  std::memset(buffer, 0, QDBINFO_SIZE);
  std::memcpy(buffer, s.data(), s.size());
}

// Returns the bytes that fit, without the zero, and not the full length: "Sales" with size 4 gives
// "Sal" and 3. A field that does not exist returns 0 and an empty string.
QUILLO_API uint16_t QSFDbInfoParse(const char* buffer, uint16_t field, char* out, uint16_t size) {
  if (out && size) out[0] = 0;
  if (!buffer) return 0;
  auto f = infoFields(buffer);
  if (field >= f.size()) return 0;
  copyOut(f[field], out, size);
  return static_cast<uint16_t>(size ? std::min<size_t>(f[field].size(), size - 1u) : 0);
}

QUILLO_API QSTATUS QSFDbPathGet(QDBHANDLE hDb, char* canonical, char* expanded) {
  if (canonical) canonical[0] = 0;
  if (expanded) expanded[0] = 0;
  QSTATUS st;
  auto db = findDbHandle(hDb, st);
  if (!db) return st;
  std::string prefix = db->server.empty() ? std::string() : db->server + "!!";
  // A handle on a server alone has no path, so both outputs are just the server name with its
  // separator.
  if (db->serverHandle) {
    copyOut(prefix, canonical, QMAXPATH_OUT);
    copyOut(prefix, expanded, QMAXPATH_OUT);
    return 0;
  }
  // The slash belongs to the comparison: with the data directory /data, /data/apps/x becomes
  // apps/x, while /data2/x does not match and stays whole.
  std::string dd = rt::dataDirectory() + "/";
  std::string canon = db->remote()                 ? db->remoteFile
                      : db->path.rfind(dd, 0) == 0 ? db->path.substr(dd.size())
                                                   : db->path;
  // Both buffers must hold QMAXPATH_OUT bytes, as no sizes are passed in; longer paths are cut.
  copyOut(prefix + canon, canonical, QMAXPATH_OUT);
  copyOut(prefix + db->path, expanded, QMAXPATH_OUT);
  return 0;
}

QUILLO_API QSTATUS QSFDbUserNameGet(QDBHANDLE hDb, char* out, uint16_t size) {
  if (!out || !size) return QERR_BAD_ARG;
  QSTATUS st;
  auto db = findDbHandle(hDb, st);
  if (!db) return st;
  // A name that does not fit is cut without an error; a handle opened without a names list may
  // give an empty one.
  copyOut(db->user, out, size);
  return 0;
}

QUILLO_API QSTATUS qcDbBuildNumber(QDBHANDLE hDb, uint16_t* build) {
  if (!build) return QERR_BAD_ARG;
  QSTATUS st;
  // The handle only has to be valid; the number comes from a setting and not from the database.
  if (!findDbHandle(hDb, st)) return st;
  *build = static_cast<uint16_t>(rt::settingLong("ServerBuild", 173));
  return 0;
}

QUILLO_API QSTATUS qcDbSpaceUsage64(QDBHANDLE hDb, uint64_t* allocated, uint64_t* freeBytes) {
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) {
    uint64_t a = 0, f = 0;
    if ((st = remote::spaceUsage(*r, a, f))) return st;
    if (allocated) *allocated = a;
    if (freeBytes) *freeBytes = f;
    return 0;
  }
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  auto q = [&](const char* sql) -> int64_t {
    Stmt s(db->prepare(sql));
    return s && s.step() == SQLITE_ROW ? s.i64(0) : 0;
  };
  // page_count includes the free pages, so they are taken off for the used part: 100 pages of 4096
  // bytes with 10 free give 368,640 allocated and 40,960 free.
  int64_t pages = q("PRAGMA page_count"), freel = q("PRAGMA freelist_count"), size = q("PRAGMA page_size");
  auto bytes = [](int64_t v) { return static_cast<uint64_t>(std::max<int64_t>(v, 0)); };
  if (allocated) *allocated = bytes((pages - freel) * size);
  if (freeBytes) *freeBytes = bytes(freel * size);
  return 0;
}

// The 32-bit form of qcDbSpaceUsage64. Values of 4 GB and more are returned as 0xFFFFFFFF, so
// callers with large files need the other call.
QUILLO_API QSTATUS QSFDbSpaceUsage(QDBHANDLE hDb, uint32_t* allocated, uint32_t* freeBytes) {
  uint64_t a = 0, f = 0;
  QSTATUS st = qcDbSpaceUsage64(hDb, &a, &f);
  if (st) return st;
  auto sat = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
  if (allocated) *allocated = sat(a);
  if (freeBytes) *freeBytes = sat(f);
  return 0;
}

QUILLO_API QSTATUS qcDbIdRead(QDBHANDLE hDb, QDBID* dbId, TIMEDATE* replicaId) {
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) {
    remote::Info info;
    if ((st = remote::info(*r, info))) return st;
    if (dbId) *dbId = info.dbId;
    if (replicaId) *replicaId = info.repl.replicaId;
    return 0;
  }
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  if (dbId) {
    auto v = db->info("dbid");
    // The id is copied as 8 raw bytes, so an entry of any other length is taken as damage.
    if (!v || v->size() != 8) return QERR_DAMAGED;
    std::memcpy(dbId, v->data(), 8);
  }
  if (replicaId) {
    QREPLINFO ri{};
    // Read through the public call, so for a local file hooks on QEVT_REPLINFOGET run here too.
    if ((st = qcDbReplSettingsGet(hDb, &ri))) return st;
    *replicaId = ri.replicaId;
  }
  return 0;
}

// If several notes share the class, the one with the lowest id is returned. The top bit is masked
// on both sides and plays no part in the match.
QUILLO_API QSTATUS qcDbSpecialNoteId(QDBHANDLE hDb, uint16_t noteClass, QNOTEID* id) {
  if (!id) return QERR_BAD_ARG;
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) return remote::specialNoteId(*r, noteClass, *id);
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  Stmt q(db->prepare(
      "SELECT note_id FROM note WHERE class & 0x7FFF = ? AND deleted = 0 ORDER BY note_id LIMIT 1"));
  q.bind(1, noteClass & 0x7FFF);
  if (q.step() != SQLITE_ROW) return QERR_DESIGN_NOT_FOUND;
  *id = static_cast<QNOTEID>(q.i64(0));
  return 0;
}

QUILLO_API QSTATUS qcDbNewOriginatorId(QDBHANDLE hDb, QOID* oid) {
  if (!oid) return QERR_BAD_ARG;
  QSTATUS st;
  // an originator id is random: the file has no part in it, wherever it lies
  auto db = findDbHandle(hDb, st);
  if (!db) return st;
  // A handle on a server alone is refused, even though no file would be read.
  if (db->serverHandle) return QERR_NOT_A_DB;
  oid->unid = randomUnid();
  oid->sequence = 0;
  oid->sequenceTime = nowTime();
  return 0;
}

QUILLO_API QSTATUS qcDbReplSettingsGet(QDBHANDLE hDb, QREPLINFO* info) {
  return rt::hooked(QEVT_REPLINFOGET, {rt::slot(hDb), rt::slot(info)}, [&]() -> QSTATUS {
    if (!info) return QERR_BAD_ARG;
    QSTATUS st;
    if (auto r = findRemoteDb(hDb, st)) {
      remote::Info got;
      if ((st = remote::info(*r, got))) return st;
      *info = got.repl;
      return 0;
    }
    auto db = findDbFile(hDb, st);
    if (!db) return st;
    Stmt q(db->prepare("SELECT info FROM replica WHERE id = 1"));
    if (!q || q.step() != SQLITE_ROW) return QERR_DAMAGED;
    auto b = q.bytes(0);
    // The record is the raw struct, so a change to the layout of QREPLINFO that alters its size
    // makes existing records read as damaged.
    if (b.size() != sizeof(QREPLINFO)) return QERR_DAMAGED;
    std::memcpy(info, b.data(), sizeof(QREPLINFO));
    return 0;
  });
}

QUILLO_API QSTATUS qcDbReplSettingsSet(QDBHANDLE hDb, const QREPLINFO* info) {
  return rt::hooked(QEVT_REPLINFOSET, {rt::slot(hDb), rt::slot(info)}, [&]() -> QSTATUS {
    if (!info) return QERR_BAD_ARG;
    QSTATUS st;
    if (auto r = findRemoteDb(hDb, st)) return remote::replSettingsSet(*r, *info);
    auto db = findDbFile(hDb, st);
    if (!db) return st;
    WriteTx tx(*db);
    if (tx.status()) return tx.status();
    // The fixed id keeps the table at one row: the first call inserts it and later ones replace
    // it.
    Stmt q(db->prepare("INSERT OR REPLACE INTO replica(id, info) VALUES(1, ?)"));
    q.blob(1, info, sizeof(QREPLINFO));
    if ((st = statusOf(q.step()))) return st;
    // Committed together with the settings, so a changed record always comes with a new change
    // time.
    if ((st = db->bumpLastChange(db->nextModKey(), true))) return st;
    return tx.commit();
  });
}
}
