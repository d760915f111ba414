// db: connection, schema, paths, create and open, transactions and note reads.
#include "store/db.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "formula/formula.h"
#include "runtime/runtime.h"
#include "store/dbpool.h"
#include "store/itemkeys.h"
#include "store/store.h"
#include "store/walvfs.h"
#include "time/qtime.h"

namespace fs = std::filesystem;

namespace quillo::store {

int64_t modKeyOf(const TIMEDATE& t0) {
  TIMEDATE t = time::normalise(t0);
  uint32_t day = t.hi & 0x00FFFFFFu;
  if (day == 0) return INT64_MIN;
  uint32_t lo = t.lo == QTIME_NO_TIME ? 0 : t.lo;
  return (static_cast<int64_t>(day) - QDAY_1970) * QTICKS_PER_DAY + lo;
}

namespace {
TIMEDATE timeInZone(int64_t k, uint32_t zoneBits) {
  int64_t day = k / QTICKS_PER_DAY, lo = k % QTICKS_PER_DAY;
  if (lo < 0) {
    lo += QTICKS_PER_DAY;
    --day;
  }
  TIMEDATE t;
  t.lo = static_cast<uint32_t>(lo);
  t.hi = (static_cast<uint32_t>(day + QDAY_1970) & 0x00FFFFFFu) | zoneBits;
  return t;
}
}  // namespace

TIMEDATE timeOfModKey(int64_t k) {
  return timeInZone(k, time::processZoneBits());
}

TIMEDATE nowTime() {
  return time::now();
}

// Only 25,600 values per second are random, so ids this process has handed out are never drawn twice:
// files created together (a test's, a setup run's) must not turn into replicas of each other.
TIMEDATE creationId(const TIMEDATE& now, void (*random)(uint8_t r[2])) {
  static std::mutex issuedLock;
  static std::set<std::pair<uint32_t, uint32_t>> issued;
  std::lock_guard<std::mutex> hold(issuedLock);
  for (int attempt = 0;; ++attempt) {
    TIMEDATE t = now;
    uint8_t r[2];
    random(r);
    t.lo = t.lo - t.lo % 100 + r[0] % 100;
    if (t.lo >= QTICKS_PER_DAY) t.lo = QTICKS_PER_DAY - 1;
    t.hi = (t.hi & 0x00FFFFFFu) | (static_cast<uint32_t>(r[1]) << 24);
    if (issued.size() > 100000) issued.clear();
    if (issued.emplace(t.hi, t.lo).second || attempt > 65536) return t;
  }
}

QUNID randomUnid() {
  QUNID u{};
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(&u);
  while (got < sizeof u) {
    ssize_t n = getrandom(p + got, sizeof u - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return u;
}

// ---- schema ----------------------------------------------------------------------------------------------

namespace {
const char* kSchema = R"(
CREATE TABLE dbinfo (key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE replica (id INTEGER PRIMARY KEY CHECK (id = 1), info BLOB NOT NULL);
CREATE TABLE note (
  note_id INTEGER PRIMARY KEY, unid BLOB NOT NULL UNIQUE, seq INTEGER NOT NULL, seq_time BLOB NOT NULL,
  class INTEGER NOT NULL, subtype INTEGER NOT NULL DEFAULT 0, created BLOB NOT NULL, modified BLOB NOT NULL,
  modkey INTEGER NOT NULL, added BLOB NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, parent_unid BLOB);
CREATE UNIQUE INDEX note_modkey ON note(modkey);
CREATE TABLE item (
  note_id INTEGER NOT NULL REFERENCES note(note_id) ON DELETE CASCADE, ord INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE QCASE, type INTEGER NOT NULL, flags INTEGER NOT NULL, value BLOB NOT NULL,
  vkey BLOB NOT NULL,
  PRIMARY KEY (note_id, ord)) WITHOUT ROWID;
CREATE INDEX item_vkey ON item(vkey, note_id);
CREATE TABLE ikey (note_id INTEGER NOT NULL, vkey BLOB NOT NULL, PRIMARY KEY (note_id, vkey)) WITHOUT ROWID;
CREATE INDEX ikey_vkey ON ikey(vkey, note_id);
CREATE TABLE object (object_id INTEGER PRIMARY KEY, note_id INTEGER, type INTEGER NOT NULL, name TEXT,
  data BLOB NOT NULL);
CREATE TABLE acl (name TEXT PRIMARY KEY COLLATE QCASE, level INTEGER NOT NULL, usertype INTEGER NOT NULL,
  flags INTEGER NOT NULL, privileges BLOB NOT NULL);
CREATE TABLE acl_history (seq INTEGER PRIMARY KEY AUTOINCREMENT, line TEXT NOT NULL);
CREATE TABLE repl_history (partner TEXT NOT NULL COLLATE QCASE, direction INTEGER NOT NULL, time BLOB NOT NULL,
  database TEXT NOT NULL, PRIMARY KEY (partner, direction));
CREATE TABLE activity (day INTEGER NOT NULL, user TEXT NOT NULL, uses INTEGER NOT NULL, reads INTEGER NOT NULL,
  writes INTEGER NOT NULL, PRIMARY KEY (day, user));
CREATE TABLE folder (folder_id INTEGER NOT NULL, note_id INTEGER NOT NULL, PRIMARY KEY (folder_id, note_id))
  WITHOUT ROWID;
)";

bool isMailbox(const std::string& p) {
  std::string b = fold(fs::path(p).filename().string());
  return b.rfind("mail", 0) == 0 && b.find(".box") != std::string::npos;
}
}  // namespace

QSTATUS openConnection(const std::string& absolute, bool create, sqlite3** out) {
  *out = nullptr;
  sqlite3* c = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(absolute.c_str(), &c, flags, walVfsName());
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(c);
    return rc == SQLITE_CANTOPEN && !create ? QERR_NOEXIST : statusOf(rc);
  }
  sql::addFoldedCollation(c);
  sqlite3_busy_timeout(c, busyTimeoutMs());
  // The log stays when the last connection closes: a close that changed nothing then writes nothing (no
  // checkpoint, no sync, no removal of the log and its index); a handle that wrote settles the log when it
  // closes (settleLog). A file being created is closed with its log moved in, since it is renamed into place
  // alone.
  if (!create) sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // pages read through a memory map: a scan of a file beyond the page cache would otherwise copy each page
  // in again on every pass
  std::string pragmas =
      "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-2000; PRAGMA mmap_size=268435456; "
      "PRAGMA journal_size_limit=8388608;";
  pragmas += isMailbox(absolute) ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;";
  rc = sqlite3_exec(c, pragmas.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(c);
    return statusOf(rc);
  }
  *out = c;
  return 0;
}

// ---- paths -----------------------------------------------------------------------------------------------

namespace {
uint64_t identityOf(const struct stat& sb) {
  return (static_cast<uint64_t>(sb.st_dev) << 40) ^ static_cast<uint64_t>(sb.st_ino);
}

// One component: exact first, else the single entry that matches without regard to case; nothing when the
// directory holds neither (or is none).
std::optional<std::string> matchComponent(const std::string& dir, const std::string& name) {
  struct stat sb {};
  if (::stat((dir + "/" + name).c_str(), &sb) == 0) return name;
  std::error_code ec;
  std::string found;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string e = it->path().filename().string();
    if (equalFolded(e, name)) {
      found = e;
      ++n;
    }
  }
  if (n == 1) return found;
  return std::nullopt;
}
}  // namespace

QSTATUS resolvePath(std::string_view given, bool mustExist, std::string& absolute, bool& serverHandle,
                    RemoteServer* remote, uint64_t* identity) {
  if (identity) *identity = 0;
  serverHandle = false;
  if (remote) *remote = RemoteServer{};
  // The platform's own limit: no call of it makes a longer path, and a longer one would only cost a walk.
  if (given.size() >= QMAXPATH) return QERR_BAD_PATH;
  std::string p(given);
  std::string server;
  std::string base = rt::dataDirectory();
  if (p.find("!!") != std::string::npos) {
    std::string port, rest;
    if (!rt::splitNetPath(p, port, server, rest)) return QERR_BAD_NETPATH;
    if (!equalFolded(rt::canonicalName(server), rt::identity())) {
      if (!remote) return QERR_NO_PATH_TO_SERVER;
      if (QSTATUS st = resolveRemoteServer(server, *remote)) return st;
      // that server resolves the file below its own data directory
      if (!remote->name.empty()) {
        remote->file = rest;
        serverHandle = rest.empty();
        absolute.clear();
        return 0;
      }
    }
    p = rest;
  }
  if (p.empty()) {
    serverHandle = true;
    absolute.clear();
    return 0;
  }
  for (auto& ch : p)
    if (ch == '\\') ch = '/';
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') p = p.substr(2);
  if (fs::path(p).extension().empty()) p += ".qsf";
  // the file itself is looked at once: found as named, regular, and its identity, from one stat
  struct stat found {};
  bool looked = false;
  if (!p.empty() && p[0] == '/') {
    absolute = fs::path(p).lexically_normal().string();
  } else {
    absolute = base;
    const fs::path rel = fs::path(p).lexically_normal();
    // below a component that is not there nothing is: the rest is taken as given, without looking
    bool missing = false;
    for (auto it = rel.begin(); it != rel.end(); ++it) {
      std::string c = it->string();
      if (c.empty() || c == ".") continue;
      if (!missing && mustExist && std::next(it) == rel.end() &&
          ::stat((absolute + "/" + c).c_str(), &found) == 0) {
        absolute += "/" + c;
        looked = true;
        break;
      }
      std::optional<std::string> match = missing ? std::nullopt : matchComponent(absolute, c);
      missing = !match;
      absolute += "/" + (match ? *match : c);
    }
  }
  if (!mustExist) return 0;
  if (!looked && ::stat(absolute.c_str(), &found) != 0) return QERR_NOEXIST;
  if (!S_ISREG(found.st_mode)) return QERR_NOEXIST;
  if (identity) *identity = identityOf(found);
  return 0;
}

QSTATUS createDatabase(const std::string& absolute, uint16_t dbClass, uint32_t flags) {
  std::error_code ec;
  if (fs::exists(absolute, ec)) {
    if (!(flags & QDBCREATE_FORCE)) return QERR_EXISTS;
    forgetConnections(absolute);  // the file they have open is being replaced
  }
  fs::create_directories(fs::path(absolute).parent_path(), ec);
  std::string tmp = absolute + ".new" + std::to_string(::getpid());
  fs::remove(tmp, ec);
  sqlite3* c = nullptr;
  QSTATUS st = openConnection(tmp, true, &c);
  if (st) return st;
  struct Closer {
    sqlite3*& c;
    ~Closer() {
      if (c) sqlite3_close_v2(c);
    }
  } closer{c};
  std::string setup = "PRAGMA page_size=4096; PRAGMA auto_vacuum=NONE; PRAGMA application_id=" +
                      std::to_string(kApplicationId) +
                      "; PRAGMA user_version=" + std::to_string(kUserVersion) + "; BEGIN;" + kSchema;
  int rc = sqlite3_exec(c, setup.c_str(), nullptr, nullptr, nullptr);
  auto put = [&](const char* key, const void* p, size_t n) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c, "INSERT INTO dbinfo(key, value) VALUES(?, ?)", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, p, static_cast<int>(n), SQLITE_TRANSIENT);
    int r = sqlite3_step(s);
    sqlite3_finalize(s);
    return r == SQLITE_DONE ? SQLITE_OK : r;
  };
  auto putInt = [&](const char* key, int64_t v) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c, "INSERT INTO dbinfo(key, value) VALUES(?, ?)", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, v);
    int r = sqlite3_step(s);
    sqlite3_finalize(s);
    return r == SQLITE_DONE ? SQLITE_OK : r;
  };
  TIMEDATE now = nowTime();
  auto draw = [](uint8_t r[2]) {
    while (getrandom(r, 2, 0) != 2) {
    }
  };
  char info[QDBINFO_SIZE] = {};
  TIMEDATE dbid = creationId(now, draw), rid = creationId(now, draw);
  int64_t created = modKeyOf(now);
  if (rc == SQLITE_OK) rc = put("info", info, sizeof info);
  if (rc == SQLITE_OK) rc = put("dbid", &dbid, 8);
  if (rc == SQLITE_OK) rc = putInt("class", dbClass);
  if (rc == SQLITE_OK) rc = put("created", &now, 8);
  if (rc == SQLITE_OK) rc = putInt("lastchange", created);
  if (rc == SQLITE_OK) rc = putInt("lastdesign", created);
  if (rc == SQLITE_OK) rc = putInt("options", (flags & QDBCREATE_NOACL) ? 3 : 1);
  if (rc == SQLITE_OK) rc = putInt("design_seq", 0);
  if (rc == SQLITE_OK) rc = putInt("lastid", 0);
  if (rc == SQLITE_OK) rc = putInt("itemkeys", kItemKeysVersion);
  if (rc == SQLITE_OK) {
    QREPLINFO ri{};
    ri.replicaId = rid;
    ri.cutoffDays = static_cast<uint16_t>(rt::settingLong("StubLifetimeDays", 90));
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c, "INSERT INTO replica(id, info) VALUES(1, ?)", -1, &s, nullptr);
    sqlite3_bind_blob(s, 1, &ri, sizeof ri, SQLITE_TRANSIENT);
    rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    sqlite3_finalize(s);
  }
  if (rc == SQLITE_OK && !(flags & QDBCREATE_NOACL)) {
    std::string me = rt::identity();
    const char* sql =
        "INSERT OR REPLACE INTO acl(name, level, usertype, flags, privileges) VALUES(?, 6, ?, 0, ?)";
    uint8_t priv[10] = {};
    for (auto [name, type] :
         {std::pair<std::string, int>{"-Default-", 5}, {me, rt::setting("ServerName").has_value() ? 1 : 0}}) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(c, sql, -1, &s, nullptr);
      sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(s, 2, type);
      sqlite3_bind_blob(s, 3, priv, sizeof priv, SQLITE_TRANSIENT);
      if (sqlite3_step(s) != SQLITE_DONE) rc = SQLITE_ERROR;
      sqlite3_finalize(s);
    }
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(c);
    c = nullptr;
    fs::remove(tmp, ec);
    return statusOf(rc);
  }
  // closing checkpoints and removes the -wal, so the renamed file is complete by itself
  sqlite3_close_v2(c);
  c = nullptr;
  ::chmod(tmp.c_str(), 0660);
  fs::remove(absolute + "-wal", ec);
  fs::remove(absolute + "-shm", ec);
  if (::rename(tmp.c_str(), absolute.c_str()) != 0) {
    fs::remove(tmp, ec);
    return errno == EACCES ? QERR_ACCESS : QERR_FILE_IO;
  }
  return 0;
}

namespace {
std::string schemaSql(Database& db, const char* name) {
  Stmt q(db.prepare("SELECT sql FROM sqlite_master WHERE name = ?"));
  if (!q) return {};
  q.bind(1, std::string_view(name));
  return q.step() == SQLITE_ROW ? q.text(0) : std::string();
}

// Files of earlier builds keep other item keys (the bare value under an index on (name, vkey), or one key
// per item that only judges short single texts), and indexes on item names and note classes that nothing
// reads but every write pays for. Upgraded in place when the handle may write and the file is free at once;
// a file left with the old keys is searched without the index.
void upgradeSchema(Database& db) {
  bool oldIndex = schemaSql(db, "item_vkey").find("(vkey, note_id)") == std::string::npos;
  bool oldKeys = oldIndex || db.infoInt("itemkeys", 0) != kItemKeysVersion;
  bool unread = !schemaSql(db, "item_name").empty() || !schemaSql(db, "note_class").empty();
  db.keyedItems = !oldKeys;
  if (db.readOnly()) return;
  db.schemaChecked = true;
  if (!oldKeys && !unread) return;
  sqlite3_busy_timeout(db.conn, 0);
  QSTATUS st = db.exec("BEGIN IMMEDIATE");
  // another connection may have upgraded it meanwhile
  if (st == 0) oldIndex = schemaSql(db, "item_vkey").find("(vkey, note_id)") == std::string::npos;
  if (st == 0 && oldIndex) st = db.exec("DROP INDEX IF EXISTS item_vkey");
  if (st == 0 && (oldIndex || db.infoInt("itemkeys", 0) != kItemKeysVersion)) st = rekeyAll(db);
  if (st == 0 && oldIndex) st = db.exec("CREATE INDEX item_vkey ON item(vkey, note_id)");
  if (st == 0 && unread) st = db.exec("DROP INDEX IF EXISTS item_name; DROP INDEX IF EXISTS note_class");
  if (st == 0 && (st = db.exec("COMMIT")) == 0) db.keyedItems = true;
  if (st) db.exec("ROLLBACK");
  sqlite3_busy_timeout(db.conn, busyTimeoutMs());
}
}  // namespace

namespace {
// A new connection of the file, checked to be a database of this store, its schema upgraded where it may be.
// `identity` is the file's as the path was resolved; the connection's is that one unless the file was
// replaced at the path meanwhile (then it is not known, and the connection is never kept for another handle).
int64_t schemaVersionOf(Database& db) {
  Stmt q(db.prepare("PRAGMA schema_version"));
  return q && q.step() == SQLITE_ROW ? q.i64(0) : -1;
}

QSTATUS attachFile(Database& db, uint64_t identity) {
  QSTATUS st = openConnection(db.path, false, &db.conn);
  if (st) return st;
  db.generation = processGeneration();
  int appId = 0, ver = 0;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db.conn, "PRAGMA application_id", -1, &s, nullptr);
  if (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) appId = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  s = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db.conn, "PRAGMA user_version", -1, &s, nullptr);
  if (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) ver = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  if (rc != SQLITE_OK || appId != kApplicationId || ver > kUserVersion) {
    sqlite3_close_v2(db.conn);
    db.conn = nullptr;
    return QERR_DAMAGED;
  }
  int moved = 1;
  if (sqlite3_file_control(db.conn, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && !moved &&
      fileIdentity(db.path) == identity)
    db.fileId = identity;
  upgradeSchema(db);
  db.schemaVersion = schemaVersionOf(db);
  return 0;
}

// A kept connection taken over: what it learnt of the schema is looked at again when the schema changed
// meanwhile (another connection upgraded or rebuilt it), and by a handle that may write when it could not.
QSTATUS takeOver(Database& db, Connection kept, DbInfo& info) {
  db.adopt(std::move(kept));
  if (QSTATUS st = db.readInfo(info)) return st;
  int64_t version = schemaVersionOf(db);
  // a file whose item keys an earlier build rewrote keeps its schema
  bool upgrade = version != db.schemaVersion || (!db.readOnly() && !db.schemaChecked) ||
                 (!db.readOnly() && info.itemKeys != kItemKeysVersion);
  if (!upgrade) return 0;
  upgradeSchema(db);
  db.schemaVersion = schemaVersionOf(db);
  return db.readInfo(info);
}
}  // namespace

QSTATUS openDatabase(const std::string& given, uint16_t options, const std::string& user,
                     std::shared_ptr<Database>& out, DbInfo* info) {
  auto db = std::make_shared<Database>();
  db->given = given;
  db->options = options;
  db->user = user.empty() ? rt::identity() : user;
  RemoteServer remote;
  uint64_t identity = 0;
  QSTATUS st = resolvePath(given, true, db->path, db->serverHandle, &remote, &identity);
  db->server = remote.name;
  if (st) return remoteStatus(*db, st);
  if (db->remote()) {
    std::vector<std::string> res;
    // the server flags its own failures; those of reaching it carry no flag
    st = remoteCall(db->server, net::Verb::DbOpen, {remote.file, std::to_string(options)}, res);
    if (st) return st;
    if (res.size() < 4) return QSTS_REMOTE | QERR_BAD_REPLY;
    db->remoteFile = res[0];
    db->path = res[1];
    db->remoteChange = std::strtoll(res[2].c_str(), nullptr, 10);
    db->remoteDesign = std::strtoll(res[3].c_str(), nullptr, 10);
    out = std::move(db);
    return 0;
  }
  if (!db->serverHandle) {
    db->stamp = fileStamp(db->path);
    DbInfo own;
    DbInfo& state = info ? *info : own;
    if (auto kept = takeConnection(db->path, identity, db->stamp)) {
      if ((st = takeOver(*db, std::move(*kept), state))) return st;
    } else if ((st = attachFile(*db, identity)) || (info && (st = db->readInfo(*info)))) {
      return remoteStatus(*db, st);
    } else {
      db->stamp = fileStamp(db->path);  // after what an upgrade wrote
    }
    db->poolable = true;
    db->changesAtOpen = sqlite3_total_changes64(db->conn);
    if (!(db->options & QDBOPEN_NOACTIVITY)) db->uses = 1;
  }
  out = std::move(db);
  return 0;
}

std::shared_ptr<Database> findDbHandle(QDBHANDLE h, QSTATUS& st) {
  auto db = rt::find<Database>(h);
  st = db ? 0 : QERR_BAD_HANDLE;
  return db;
}

std::shared_ptr<Database> findRemoteDb(QDBHANDLE h, QSTATUS& st) {
  auto db = findDbHandle(h, st);
  return db && db->remote() ? db : nullptr;
}

std::shared_ptr<Database> findDb(QDBHANDLE h, QSTATUS& st) {
  auto db = findDbHandle(h, st);
  if (db && db->remote()) {
    st = QSTS_REMOTE | QERR_NOT_SUPPORTED;
    return nullptr;
  }
  return db;
}

std::shared_ptr<Database> findDbFile(QDBHANDLE h, QSTATUS& st) {
  auto db = findDb(h, st);
  if (db && db->serverHandle) {
    st = QERR_NOT_A_DB;
    return nullptr;
  }
  return db;
}

namespace {
// Readers ask for dozens of items of one note in a row: the note this thread found last is taken again
// while no handle was removed since, without the table's lock. The thread holds it until it finds another
// one, so that a call reading it through noteFor finishes on a live note even when another thread closes it
// meanwhile; a note this thread closes is released at its close, one another thread closed when this one
// finds another note or ends.
struct LastNote {
  QNOTEHANDLE h = 0;
  uint64_t removals = 0;
  std::shared_ptr<Note> note;
};
thread_local LastNote tLastNote __attribute__((tls_model("initial-exec")));

const std::shared_ptr<Note>* lastNote(QNOTEHANDLE h, QSTATUS& st) {
  LastNote& last = tLastNote;
  if (h && h == last.h && last.removals == rt::removals() && last.note) {
    st = 0;
    return &last.note;
  }
  const uint64_t removals = rt::removals();  // before the look-up: a removal after it is seen next time
  auto n = rt::find<Note>(h);
  st = n ? 0 : QERR_BAD_HANDLE;
  if (!n) return nullptr;
  // the note held until now is released once this one is in place (its destructor removes handles)
  const std::shared_ptr<Note> held = std::move(last.note);
  last = LastNote{h, removals, std::move(n)};
  return &last.note;
}
}  // namespace

std::shared_ptr<Note> findNote(QNOTEHANDLE h, QSTATUS& st) {
  const std::shared_ptr<Note>* n = lastNote(h, st);
  return n ? *n : nullptr;
}

Note* noteFor(QNOTEHANDLE h, QSTATUS& st) {
  const std::shared_ptr<Note>* n = lastNote(h, st);
  return n ? n->get() : nullptr;
}

std::shared_ptr<Note> forgetNote(QNOTEHANDLE h) {
  LastNote& last = tLastNote;
  if (h != last.h) return nullptr;
  last.h = 0;
  return std::move(last.note);
}

// ---- Database --------------------------------------------------------------------------------------------

Database::~Database() {
  if (!conn) return;
  if (generation != processGeneration()) {
    leaveOpen(release());  // a forked child's copy of its parent's handle
    return;
  }
  keepActivity(*this);
  const bool wrote = sqlite3_total_changes64(conn) != changesAtOpen;
  if (!poolable) {
    if (wrote) settleLog(conn);
    release();
    return;
  }
  if (activityDue(*this)) writeActivity(conn, path, fileId);
  if (wrote) settleLog(conn);
  keepConnection(release());
}

Connection Database::release() {
  Connection c;
  c.conn = std::exchange(conn, nullptr);
  infoSeen_.reset();
  c.stmts = std::move(stmts_);
  stmts_.clear();
  {
    std::lock_guard lk(readerLock_);
    c.reader = std::move(reader_);
    reader_.reset();
  }
  c.path = path;
  c.fileId = fileId;
  c.keyedItems = keyedItems;
  c.schemaChecked = schemaChecked;
  c.schemaVersion = schemaVersion;
  c.stamp = stamp;
  // what this connection wrote moved the file's stamp: it knows the file as it is now, unless the file at
  // the path is another one by now
  if (c.conn && sqlite3_total_changes64(c.conn) != changesAtOpen) {
    c.stamp = fileStamp(path);
    if (fileIdentity(path) != fileId) c.fileId = 0;
  }
  return c;
}

void Database::adopt(Connection c) {
  conn = std::exchange(c.conn, nullptr);
  infoSeen_.reset();
  stmts_ = std::move(c.stmts);
  c.stmts.clear();
  {
    std::lock_guard lk(readerLock_);
    reader_ = std::move(c.reader);
  }
  fileId = c.fileId;
  keyedItems = c.keyedItems;
  schemaChecked = c.schemaChecked;
  schemaVersion = c.schemaVersion;
  stamp = c.stamp;
  generation = processGeneration();
  changesAtOpen = conn ? sqlite3_total_changes64(conn) : 0;
}

sqlite3_stmt* Database::prepare(const char* sql) {
  if (!conn) return nullptr;
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(conn, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  stmts_.emplace(sql, s);
  return s;
}

QSTATUS Database::exec(const char* sql) {
  if (!conn) return QERR_NOT_A_DB;
  return statusOf(sqlite3_exec(conn, sql, nullptr, nullptr, nullptr));
}

QSTATUS Database::run(const char* sql) {
  if (!conn) return QERR_NOT_A_DB;
  Stmt s(prepare(sql));
  if (!s) return QERR_INTERNAL;
  return statusOf(s.step());
}

std::optional<std::vector<uint8_t>> Database::info(std::string_view key) {
  Stmt s(prepare("SELECT value FROM dbinfo WHERE key = ?"));
  if (!s) return std::nullopt;
  s.bind(1, key);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return s.bytes(0);
}

// What a connection changed of `dbinfo`, counted by its update hook as each row is touched, so that a change
// rolled back later still counts: the row of `lastchange` apart from the others. After the connection's own
// note write only that row moved, and a read of the file's state reads it alone instead of the table.
// The value this connection last wrote to that row (bumpLastChange) is known without a read once the
// transaction that wrote it committed (WriteTx), as long as nothing touched the row since: `pending` is that
// write until then, forgotten when a transaction begins afresh or a savepoint rolls back.
struct InfoWatch {
  int64_t lastChangeRow = 0;  // 0 until a read found it
  uint64_t lastChangeTouched = 0, otherTouched = 0;
  struct Written {
    int64_t value = 0;
    uint64_t touched = 0;  // lastChangeTouched right after the write
  };
  std::optional<Written> pending, committed;
};

namespace {
void countInfoChange(void* p, int, const char* db, const char* table, sqlite3_int64 row) {
  if (std::strcmp(table, "dbinfo") != 0 || std::strcmp(db, "main") != 0) return;
  auto* w = static_cast<InfoWatch*>(p);
  if (w->lastChangeRow && row == w->lastChangeRow)
    ++w->lastChangeTouched;
  else
    ++w->otherTouched;
}

void noResult(sqlite3_context*, int, sqlite3_value**) {}
void dropWatch(void* p) {
  delete static_cast<InfoWatch*>(p);
}

// The connection's watch, installed on first use as the argument of its update hook (the store sets no other
// hook). SQLite owns it through a function of the connection, whose destructor runs when the connection
// closes: the watch lives exactly as long as the connection, whichever handle or pool holds it. Null when it
// could not be installed.
InfoWatch* watchOf(sqlite3* c) {
  if (void* p = sqlite3_update_hook(c, nullptr, nullptr)) {
    sqlite3_update_hook(c, countInfoChange, p);
    return static_cast<InfoWatch*>(p);
  }
  auto* w = new InfoWatch;  // handed to SQLite, which calls dropWatch, also when the registration fails
  if (sqlite3_create_function_v2(c, "quillo_info_watch", 0, SQLITE_UTF8, w, noResult, nullptr, nullptr,
                                 dropWatch) != SQLITE_OK)
    return nullptr;
  sqlite3_update_hook(c, countInfoChange, w);
  return w;
}
}  // namespace

QSTATUS Database::readInfo(DbInfo& out) {
  // in a transaction that only reads, the file stays as it was at the snapshot: what was read under the same
  // data version (other connections' commits) still holds for the rows of `dbinfo` this connection has not
  // touched since (no changed row at all, or none its watch counted). A write transaction may roll back what
  // it changed, so nothing read in one is kept.
  std::optional<InfoSeen> seen;
  if (conn && !sqlite3_get_autocommit(conn)) {
    Stmt v(prepare("PRAGMA data_version"));
    if (v && v.step() == SQLITE_ROW && sqlite3_txn_state(conn, "main") == SQLITE_TXN_READ) {
      const bool mine = infoSeen_ && infoSeen_->conn == conn;
      InfoWatch* w = mine ? infoSeen_->watch : watchOf(conn);
      seen = InfoSeen{conn, w, v.i64(0), sqlite3_total_changes64(conn), 0, 0, 0, false, {}};
      if (w) {
        seen->lastChangeTouched = w->lastChangeTouched;
        seen->otherTouched = w->otherTouched;
        seen->lastChangeRow = w->lastChangeRow;
      }
      if (mine && infoSeen_->version == seen->version) {
        InfoSeen& was = *infoSeen_;
        const bool othersStay =
            w && was.otherTouched == seen->otherTouched && was.lastChangeRow == seen->lastChangeRow;
        bool holds =
            was.changes == seen->changes || (othersStay && was.lastChangeTouched == seen->lastChangeTouched);
        if (!holds && othersStay && was.lastChangeRow) {
          // the last touch of the row was this connection's committed write: its value is known
          if (w->committed && w->committed->touched == seen->lastChangeTouched) {
            was.info.lastChange = w->committed->value;
            if (!was.hasDesign) was.info.lastDesign = was.info.lastChange;
            holds = true;
          } else {
            holds = readLastChange(was);
          }
        }
        if (holds) {
          was.changes = seen->changes;
          was.lastChangeTouched = seen->lastChangeTouched;
          was.otherTouched = seen->otherTouched;
          out = was.info;
          return 0;
        }
      }
    }
  }
  infoSeen_.reset();
  QSTATUS st = readInfoRows(out, seen ? &*seen : nullptr);
  if (!st && seen) {
    seen->info = out;
    infoSeen_ = std::move(seen);
  }
  return st;
}

// The row of `lastchange` that `seen` found, read again into its answer; false when it could not be (that
// row holds another key by now, or the read failed), and the table is read whole instead.
bool Database::readLastChange(InfoSeen& seen) {
  Stmt q(prepare("SELECT key, value FROM dbinfo WHERE rowid = ?"));
  if (!q) return false;
  q.bind(1, seen.lastChangeRow);
  if (q.step() != SQLITE_ROW) return false;
  std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0)),
                       static_cast<size_t>(sqlite3_column_bytes(q.get(), 0)));
  if (key != "lastchange") return false;
  seen.info.lastChange = q.i64(1);
  if (!seen.hasDesign) seen.info.lastDesign = seen.info.lastChange;
  return true;
}

QSTATUS Database::readInfoRows(DbInfo& out, InfoSeen* seen) {
  Stmt q(prepare("SELECT key, value, rowid FROM dbinfo"));
  if (!q) return QERR_INTERNAL;
  bool design = false;
  int64_t lastChangeRow = 0;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0)),
                         static_cast<size_t>(sqlite3_column_bytes(q.get(), 0)));
    if (key == "lastchange") {
      out.lastChange = q.i64(1);
      lastChangeRow = q.i64(2);
    } else if (key == "lastdesign") {
      out.lastDesign = q.i64(1);
      design = true;
    } else if (key == "design_seq") {
      out.designSeq = q.i64(1);
    } else if (key == "options") {
      out.options = q.i64(1);
    } else if (key == "itemkeys") {
      out.itemKeys = q.i64(1);
    } else if (key == "purged") {
      out.purged = q.i64(1);
    } else if (key == "dbid") {
      out.dbid = q.bytes(1);
    }
  }
  if (!design) out.lastDesign = out.lastChange;
  if (rc != SQLITE_DONE) return statusOf(rc);
  // from here on the watch counts changes of that row apart from the others (nothing writes inside this read)
  if (seen && seen->watch) {
    seen->watch->lastChangeRow = lastChangeRow;
    seen->lastChangeRow = lastChangeRow;
    seen->hasDesign = design;
  }
  return 0;
}

int64_t Database::infoInt(std::string_view key, int64_t fallback) {
  Stmt s(prepare("SELECT value FROM dbinfo WHERE key = ?"));
  if (!s) return fallback;
  s.bind(1, key);
  if (s.step() != SQLITE_ROW) return fallback;
  return s.i64(0);
}

QSTATUS Database::setInfo(std::string_view key, const void* p, size_t n) {
  Stmt s(prepare(
      "INSERT INTO dbinfo(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  if (!s) return QERR_INTERNAL;
  s.bind(1, key).blob(2, p, n);
  return statusOf(s.step());
}

int64_t Database::nextModKey(TIMEDATE* at) {
  TIMEDATE now = nowTime();
  int64_t mk = std::max(modKeyOf(now), infoInt("lastchange", 0) + 1);
  if (at) *at = timeInZone(mk, now.hi & ~0x00FFFFFFu);
  return mk;
}

InfoWatch* Database::infoWatch() const {
  if (infoSeen_ && infoSeen_->conn == conn) return infoSeen_->watch;
  void* p = conn ? sqlite3_update_hook(conn, nullptr, nullptr) : nullptr;
  if (p) sqlite3_update_hook(conn, countInfoChange, p);
  return static_cast<InfoWatch*>(p);
}

QSTATUS Database::bumpLastChange(int64_t modkey, bool design) {
  Stmt s(prepare("UPDATE dbinfo SET value = ? WHERE key = ?"));
  if (!s) return QERR_INTERNAL;
  s.bind(1, modkey).bind(2, std::string_view("lastchange"));
  InfoWatch* w = infoWatch();
  const uint64_t before = w ? w->lastChangeTouched : 0, others = w ? w->otherTouched : 0;
  QSTATUS st = statusOf(s.step());
  if (w) {
    // known only when the update touched the watched row alone, once
    w->pending.reset();
    if (!st && w->lastChangeTouched == before + 1 && w->otherTouched == others)
      w->pending = InfoWatch::Written{modkey, w->lastChangeTouched};
  }
  if (st || !design) return st;
  Stmt d(
      prepare("INSERT INTO dbinfo(key, value) VALUES('lastdesign', ?) ON CONFLICT(key) DO UPDATE SET value = "
              "excluded.value"));
  d.bind(1, modkey);
  st = statusOf(d.step());
  if (st) return st;
  return exec("UPDATE dbinfo SET value = value + 1 WHERE key = 'design_seq'");
}

uint64_t fileIdentity(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return identityOf(sb);
}

uint64_t fileStamp(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return 0;
  auto ns =
      static_cast<uint64_t>(sb.st_ctim.tv_sec) * 1000000000u + static_cast<uint64_t>(sb.st_ctim.tv_nsec);
  return (ns * 0x9E3779B97F4A7C15u) ^ static_cast<uint64_t>(sb.st_size) ^ 1;
}

std::shared_ptr<Database> Database::takeReader() const {
  std::shared_ptr<Database> r;
  {
    std::lock_guard lk(readerLock_);
    r = std::move(reader_);
    reader_.reset();
  }
  // a file deleted or replaced since stays open under the old connection
  if (r && r->fileId != fileIdentity(path)) r.reset();
  return r;
}

void Database::keepReader(std::shared_ptr<Database> reader) const {
  if (!reader || !reader->conn) return;
  if (!sqlite3_get_autocommit(reader->conn)) reader->run("COMMIT");
  if (!sqlite3_get_autocommit(reader->conn)) return;
  std::lock_guard lk(readerLock_);
  if (reader_ || !reader->fileId) return;
  reader_ = std::move(reader);
}

std::optional<QNOTEID> Database::idOfUnid(const QUNID& unid) {
  Stmt s(prepare("SELECT note_id FROM note WHERE unid = ?"));
  if (!s) return std::nullopt;
  s.blob(1, &unid, sizeof unid);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return static_cast<QNOTEID>(s.i64(0));
}

QSTATUS Database::loadItems(QNOTEID id, bool summaryOnly, std::vector<Item>& out) {
  Stmt s(prepare("SELECT name, type, flags, value FROM item WHERE note_id = ? ORDER BY ord"));
  if (!s) return QERR_INTERNAL;
  s.bind(1, id);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    Item it;
    it.flags = static_cast<uint16_t>(s.i64(2));
    if (summaryOnly && !(it.flags & QITEM_SUMMARY)) continue;
    it.name = s.text(0);
    it.type = static_cast<uint16_t>(s.i64(1));
    it.value = s.bytes(3);
    out.push_back(std::move(it));
  }
  return rc == SQLITE_DONE ? 0 : statusOf(rc);
}

void readNoteRow(const Stmt& s, int from, NoteRow& r) {
  // the ids straight from the row: views catching up read many rows
  auto unid = [&](int c, QUNID& out) {
    if (sqlite3_column_bytes(s.get(), c) == 16) std::memcpy(&out, sqlite3_column_blob(s.get(), c), 16);
  };
  unid(from, r.unid);
  r.seq = static_cast<uint32_t>(s.i64(from + 1));
  r.seqTime = s.td(from + 2);
  r.cls = static_cast<uint16_t>(s.i64(from + 3));
  r.subtype = static_cast<uint16_t>(s.i64(from + 4));
  r.created = s.td(from + 5);
  r.modified = s.td(from + 6);
  r.added = s.td(from + 7);
  r.deleted = s.i64(from + 8) != 0;
  unid(from + 9, r.parent);
}

QSTATUS Database::loadNote(QNOTEID id, bool withItems, bool summaryItems, Note& out) {
  Stmt s(prepare("SELECT " QSTORE_NOTE_ROW_COLUMNS " FROM note WHERE note_id = ?"));
  if (!s) return QERR_INTERNAL;
  s.bind(1, id);
  int rc = s.step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? QERR_NOTE_INVALID : statusOf(rc);
  NoteRow& r = out.row;
  r.id = id;
  readNoteRow(s, 0, r);
  out.openedSeq = r.seq;
  if (withItems && !r.deleted) return loadItems(id, summaryItems, out.items);
  return 0;
}

// ---- transactions ----------------------------------------------------------------------------------------

WriteTx::WriteTx(Database& db) : db_(db) {
  if (db.readOnly()) {
    status_ = QERR_READONLY;
    return;
  }
  if (!db.conn) {
    status_ = QSTS_REMOTE | QERR_NOT_SUPPORTED;
    return;
  }
  // Inside a transaction the caller opened (several writes committed as one), a savepoint: a failed write
  // undoes only itself.
  nested_ = db.conn && !sqlite3_get_autocommit(db.conn);
  if (InfoWatch* w = db.infoWatch(); w && !nested_) w->pending.reset();
  status_ = db.run(nested_ ? "SAVEPOINT write" : "BEGIN IMMEDIATE");
  open_ = status_ == 0;
}

WriteTx::~WriteTx() {
  if (!open_) return;
  // what was written may be undone: the value of `lastchange` is read again
  if (InfoWatch* w = db_.infoWatch()) w->pending.reset();
  if (nested_) {
    db_.run("ROLLBACK TO write");
    db_.run("RELEASE write");
  } else {
    db_.run("ROLLBACK");
  }
}

QSTATUS WriteTx::commit() {
  if (!open_) return status_ ? status_ : QERR_INTERNAL;
  QSTATUS st = db_.run(nested_ ? "RELEASE write" : "COMMIT");
  if (st == 0) open_ = false;
  if (InfoWatch* w = db_.infoWatch(); w && st == 0 && !nested_ && w->pending)
    w->committed = std::exchange(w->pending, std::nullopt);
  return st;
}

ReadTx::ReadTx(Database& db) : db_(db) {
  open_ = db.conn && sqlite3_get_autocommit(db.conn) && db.run("BEGIN") == 0;
}

ReadTx::~ReadTx() {
  if (open_) db_.run("COMMIT");
}

// ---- Note ------------------------------------------------------------------------------------------------

namespace {
// Item vectors of closed notes, their elements' buffers kept for the notes of the next walks: a load opens
// and closes notes by the hundred, and a note's items are read into buffers instead of each value allocated
// anew. Bounded in count and in the bytes each may hold, so that an idle process keeps little.
struct ItemBin {
  static constexpr size_t kMostVectors = 128, kMostBytes = 16 * 1024;
  std::mutex mu;
  std::vector<std::vector<Item>> kept;
};

ItemBin& itemBin() {
  static auto* b = [] {
    auto* made = new ItemBin;  // lives as long as the process: notes may close while it exits
    ::pthread_atfork([] { itemBin().mu.lock(); }, [] { itemBin().mu.unlock(); },
                     [] { itemBin().mu.unlock(); });
    return made;
  }();
  return *b;
}
}  // namespace

Note::~Note() {
  if (pool) rt::removeObject(pool);
  if (items.empty()) return;
  size_t bytes = items.capacity() * sizeof(Item);
  for (const Item& it : items) bytes += it.name.capacity() + it.value.capacity();
  if (bytes > ItemBin::kMostBytes) return;
  ItemBin& b = itemBin();
  std::lock_guard lk(b.mu);
  if (b.kept.size() < ItemBin::kMostVectors) b.kept.push_back(std::move(items));
}

std::vector<Item> Note::keptItems() {
  ItemBin& b = itemBin();
  std::lock_guard lk(b.mu);
  if (b.kept.empty()) return {};
  std::vector<Item> v = std::move(b.kept.back());
  b.kept.pop_back();
  return v;
}

namespace {
// A hash of the folded name, eight bytes at a time: an ASCII name folded word by word as fold folds it, any
// other folded first (fold leaves ASCII as the words are folded, so names that fold alike hash alike).
uint32_t foldedHash(std::string_view name) {
  auto mix = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 32);
  };
  uint64_t h = 0x9E3779B97F4A7C15ull ^ name.size(), any = 0;
  for (size_t i = 0; i < name.size(); i += 8) {
    const uint64_t w = wordAt(name, i);
    any |= w;
    h = mix(h, foldAsciiWord(w));
  }
  if (any & kHighBits) {
    const std::string folded = fold(name);
    h = 0x9E3779B97F4A7C15ull ^ folded.size();
    for (size_t i = 0; i < folded.size(); i += 8) h = mix(h, wordAt(folded, i));
  }
  return static_cast<uint32_t>(h ^ (h >> 29));
}

// A slot of the item index: the item's index + 1 in the low half, the high half of its name's hash above,
// so that a probe compares names only where the hashes agree.
uint32_t slotOf(size_t item, uint32_t hash) {
  return static_cast<uint32_t>(item + 1) | (hash & 0xFFFF0000u);
}
}  // namespace

void Note::indexItems() {
  index_.clear();
  if (items.size() >= 0xFFFF) return;
  size_t slots = 16;
  while (slots < items.size() * 2) slots *= 2;
  index_.assign(slots, 0);
  for (size_t i = 0; i < items.size(); ++i) {
    const uint32_t hash = foldedHash(items[i].name);
    for (size_t at = hash & (slots - 1);; at = (at + 1) & (slots - 1)) {
      const uint32_t slot = index_[at];
      if (!slot) {
        index_[at] = slotOf(i, hash);
        break;
      }
      // a later item of a name
      if ((slot ^ hash) >> 16 == 0 && equalFolded(items[(slot & 0xFFFF) - 1].name, items[i].name)) break;
    }
  }
  indexedData_ = items.data();
  indexedCount_ = items.size();
}

int Note::findIndexed(std::string_view name) const {
  const size_t mask = index_.size() - 1;
  const uint32_t hash = foldedHash(name);
  for (size_t at = hash & mask; index_[at]; at = (at + 1) & mask) {
    const uint32_t slot = index_[at];
    if ((slot ^ hash) >> 16 == 0 && equalFolded(items[(slot & 0xFFFF) - 1].name, name))
      return static_cast<int>(slot & 0xFFFF) - 1;
  }
  return -1;
}

int Note::findItem(std::string_view name, size_t from) const {
  if (from == 0 && !index_.empty() && indexedData_ == items.data() && indexedCount_ == items.size())
    return findIndexed(name);
  for (size_t i = from; i < items.size(); ++i)
    if (equalFolded(items[i].name, name)) return static_cast<int>(i);
  return -1;
}

size_t Note::removeItems(std::string_view name) {
  size_t before = items.size();
  std::erase_if(items, [&](const Item& it) { return equalFolded(it.name, name); });
  if (before != items.size()) changed();
  return before - items.size();
}

void Note::buildPool() {
  if (!poolDirty && pool) return;
  std::vector<uint8_t> bytes;
  poolOffsets.clear();
  for (const auto& it : items) {
    poolOffsets.push_back(static_cast<uint32_t>(bytes.size()));
    putU16(bytes, it.type);
    bytes.insert(bytes.end(), it.value.begin(), it.value.end());
  }
  if (pool) {
    if (auto b = rt::find<rt::MemBlock>(pool)) b->bytes = std::move(bytes);
  } else {
    pool = rt::newBlock(std::move(bytes));
  }
  poolDirty = false;
}

}  // namespace quillo::store
