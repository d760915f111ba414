// dbserve: the database verbs. Requests are stateless: each names the file (below this server's data
// directory), so a pooled connection may carry requests of many handles and a client that goes away leaves
// nothing open here. The files' connections are kept between requests in a small cache per caller and file.
// Access is this server's to decide: the caller's level in the file's access list (qcAclNameLevel, groups
// expanded as for local callers) for every request; the work runs through the C calls, so the extension
// manager's hooks see it on a handle whose user is the caller.
#include "serve/dbserve.h"

#include "serve/served.h"

#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <quillo/qstatus.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/fold.h"
#include "names/names.h"
#include "net/net.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/dbpool.h"
#include "store/store.h"
#include "store/wire.h"

namespace fs = std::filesystem;

namespace quillo::serve {

namespace {

using Clock = std::chrono::steady_clock;
using store::Database;
namespace wire = store::wire;

constexpr auto kIdle = std::chrono::seconds(30);
constexpr size_t kMaxIdle = 64;
constexpr size_t kBatchBytes = 1u << 20;  // a search reply's batch
constexpr auto kCursorLife = std::chrono::seconds(60);

// ---- the files' connections ----

struct Idle {
  std::string key;
  std::shared_ptr<Database> db;
  uint64_t fileId;
  uint64_t serial;  // the connection's own number, for the levels read through it
  Clock::time_point since;
};
std::mutex cacheMu;
// Never destroyed: a connection closed while the process exits would write its activity through statics
// already gone. The runtime's last stop lets them go while everything is still there.
std::deque<Idle>& idle = *new std::deque<Idle>;

void dropIdle() {
  std::deque<Idle> gone;
  std::lock_guard lk(cacheMu);
  gone.swap(idle);
}

// The key of a caller's entry for a file: NUL is in neither a name nor a path, so no two pairs share one.
std::string callerFileKey(const std::string& identity, const std::string& abs) {
  std::string key = identity;
  key += '\0';
  key += abs;
  return key;
}

std::atomic<uint64_t> nextSerial{1};

// A connection of the caller to the file; an idle one when the file is still the one it opened.
// `id`: the file's identity at `abs` as this request found it; `serial` receives the connection's number.
QSTATUS lease(const std::string& identity, const std::string& abs, uint64_t id,
              std::shared_ptr<Database>& out, uint64_t& serial) {
  std::string key = callerFileKey(identity, abs);
  {
    std::lock_guard lk(cacheMu);
    auto now = Clock::now();
    idle.erase(std::remove_if(idle.begin(), idle.end(), [&](const Idle& i) { return now - i.since > kIdle; }),
               idle.end());
    // the one given back last: a caller's requests keep to one connection, whose level stays known
    for (auto it = idle.end(); it != idle.begin();) {
      --it;
      if (it->key != key) continue;
      bool same = it->fileId == id;
      auto db = std::move(it->db);
      const uint64_t kept = it->serial;
      idle.erase(it);
      if (same) {
        out = std::move(db);
        serial = kept;
        return 0;
      }
      break;
    }
  }
  serial = nextSerial++;
  return store::openDatabase(abs, 0, identity, out);
}

// `id`: the file the connection was leased for (0: the one at its path now).
void giveBack(const std::string& identity, std::shared_ptr<Database> db, uint64_t id, uint64_t serial) {
  if (!db || !db->conn) return;
  if (!id) id = store::fileIdentity(db->path);
  static const bool dropped = (rt::atLastStop(dropIdle), true);
  (void)dropped;
  std::lock_guard lk(cacheMu);
  idle.push_back({callerFileKey(identity, db->path), std::move(db), id, serial, Clock::now()});
  if (idle.size() > kMaxIdle) idle.pop_front();
}

// ---- the callers' levels ----

// A caller's level in a file is kept until the file or an address book changes. A connection's data version
// moves with every commit made through any other connection (of this server or of another process), so a
// changed access list, group or "no access list" option counts on the next request: the file's part is the
// version of the connection the level was read through, the address books' parts those of connections that
// only watch them. Every commit of another connection counts, not only those to the access list (a stale
// level is never used); a connection's own commits do not move its version, so a verb that may change access
// through it forgets the level (`keepsLevel`), while a note written through it costs no second reading.
struct Part {
  std::string path;
  uint64_t fileId;
  int64_t version;
  uint64_t watch = 0;  // the watching connection whose version it is (0: the file's own part)
  bool operator==(const Part&) const = default;
};
using Stamp = std::vector<Part>;
struct KnownLevel {
  Stamp stamp;
  uint16_t level;
  bool byBooks;     // decided without an own entry: groups or "-Default-", so the address books count
  uint64_t serial;  // the connection whose version the file's part is
};
constexpr size_t kMaxLevels = 1024;
std::mutex levelMu;
std::map<std::string, KnownLevel> levels;  // by caller and file

// An address book's part of a stamp; false when it cannot be watched (then no level resting on it is kept).
bool watchPart(const std::string& abs, Stamp& out) {
  uint64_t id = store::fileIdentity(abs);
  if (!id) return false;
  std::optional<store::DataVersion> v = store::dataVersion(abs, id);
  if (!v) return false;
  out.push_back({abs, id, v->version, v->watch});
  return true;
}

// What a level rests on: the file's part, and the address books that expand the caller's groups.
std::optional<Stamp> levelStamp(Part own, bool withBooks) {
  std::vector<std::string> books;
  if (withBooks)
    for (const std::string& b : names::addressBooks()) {
      std::string path;
      bool serverHandle = false;
      if (store::resolvePath(b, true, path, serverHandle) || serverHandle) return std::nullopt;
      books.push_back(std::move(path));
    }
  Stamp s{std::move(own)};
  std::lock_guard lk(levelMu);
  for (const std::string& b : books)
    if (!watchPart(b, s)) return std::nullopt;
  return s;
}

// Whether the access list has an entry of the caller's own (the first rule of qcAclNameLevel).
bool ownEntry(QHANDLE acl, const std::string& identity) {
  struct Ctx {
    const std::string& identity;
    bool found = false;
  } ctx{identity};
  qcAclEnumEntries(
      acl,
      [](void* c, const char* name, uint16_t, const uint8_t*, uint16_t) -> QSTATUS {
        auto* x = static_cast<Ctx*>(c);
        if (!equalFolded(name, "-Default-") && names::namesMatch(name, x->identity)) x->found = true;
        return 0;
      },
      &ctx);
  return ctx.found;
}

// ---- search cursors: the batches of a search not yet fetched ----

struct Cursor {
  std::deque<std::string> batches;
  std::string identity;
  Clock::time_point expires;
};
std::mutex cursorMu;
std::map<std::string, Cursor> cursors;

std::vector<std::string> nextBatch(const std::string& token, const std::string& identity, bool end) {
  std::lock_guard lk(cursorMu);
  auto now = Clock::now();
  for (auto it = cursors.begin(); it != cursors.end();)
    it = it->second.expires < now ? cursors.erase(it) : ++it;
  auto it = cursors.find(token);
  // another caller's cursor is as unknown as an expired one
  if (it == cursors.end() || it->second.identity != identity) return fail(QERR_BAD_HANDLE);
  if (end) {
    cursors.erase(it);
    return {"0", "", "", ""};
  }
  std::string batch = std::move(it->second.batches.front());
  it->second.batches.pop_front();
  std::string next = token;
  if (it->second.batches.empty()) {
    cursors.erase(it);
    next.clear();
  }
  return {"0", "", wire::escape(batch), next};
}

// ---- one request ----

// The file a request names, below the data directory: a path that leaves it (absolute elsewhere, "..") or
// names a server is refused.
// `fileId` receives the file's identity, from the same look that found it.
QSTATUS fileOf(const std::string& given, std::string& abs, uint64_t& fileId) {
  if (given.empty() || given.find("!!") != std::string::npos) return QERR_BAD_PATH;
  bool serverHandle = false;
  if (QSTATUS st = store::resolvePath(given, true, abs, serverHandle, nullptr, &fileId)) return st;
  thread_local std::string dataDir, root;
  if (std::string d = rt::dataDirectory(); d != dataDir) {
    root = fs::path(d).lexically_normal().string();
    dataDir = std::move(d);
  }
  // mostly resolved to a normal path already: made normal only when a part could change it
  const bool normal = abs.find("//") == std::string::npos && abs.find("/.") == std::string::npos;
  std::string norm = normal ? abs : fs::path(abs).lexically_normal().string();
  if (serverHandle || norm.size() <= root.size() || norm.compare(0, root.size(), root) != 0 ||
      norm[root.size()] != '/')
    return QERR_BAD_PATH;
  if (norm != abs) {
    abs = std::move(norm);
    fileId = store::fileIdentity(abs);
  }
  return 0;
}

}  // namespace

QSTATUS flag(QSTATUS st) {
  return st == 0 || (st & QSTS_REMOTE) ? st : static_cast<QSTATUS>(st | QSTS_REMOTE);
}

std::vector<std::string> fail(QSTATUS st) {
  return {std::to_string(flag(st))};
}

Served::Served(std::string identity, std::shared_ptr<Database> db, uint64_t fileId, uint64_t serial)
    : identity_(std::move(identity)),
      db_(std::move(db)),
      fileId_(fileId),
      serial_(serial ? serial : nextSerial++) {
  h_ = rt::addObject(db_);
}

Served::~Served() {
  if (h_) rt::removeObject(h_);
  giveBack(identity_, std::move(db_), fileId_, serial_);
}

uint16_t Served::level() {
  std::string key = callerFileKey(identity_, db_->path);
  std::optional<KnownLevel> known;
  {
    std::lock_guard lk(levelMu);
    if (auto it = levels.find(key); it != levels.end()) known = it->second;
  }
  // the file's part is taken before the access list is read: a change in between moves the next one
  std::optional<Part> own;
  if (uint64_t id = fileId_ ? fileId_ : store::fileIdentity(db_->path); id && db_->conn) {
    sqlite3_stmt* q = db_->prepare("PRAGMA data_version");
    if (q && sqlite3_step(q) == SQLITE_ROW) own = Part{db_->path, id, sqlite3_column_int64(q, 0)};
    if (q) sqlite3_reset(q);
  }
  if (known && own && known->serial == serial_) {
    std::optional<Stamp> now = levelStamp(*own, known->byBooks);
    if (now && *now == known->stamp) return known->level;
  }
  std::optional<Stamp> stamp;
  if (own) stamp = levelStamp(*own, true);
  QHANDLE acl = 0;
  QSTATUS st = DbReadACL(h_, &acl);
  uint16_t lvl = 0;
  bool byBooks = true;
  if (st == QERR_NOT_RECORDED) {
    lvl = ACL_LEVEL_MANAGER;
    byBooks = false;
  } else if (st == 0) {
    qcAclNameLevel(acl, identity_.c_str(), &lvl);
    byBooks = !ownEntry(acl, identity_);
  }
  if (acl) qcMemFree(acl);
  // a failed reading is not kept: the next request reads again
  std::lock_guard lk(levelMu);
  if (stamp && (st == 0 || st == QERR_NOT_RECORDED)) {
    if (!byBooks) stamp->resize(1);  // the file's own part
    if (levels.size() >= kMaxLevels) levels.clear();
    levels[key] = KnownLevel{std::move(*stamp), lvl, byBooks, serial_};
  } else {
    levels.erase(key);
  }
  return lvl;
}

void Served::forgetLevel() {
  std::lock_guard lk(levelMu);
  levels.erase(callerFileKey(identity_, db_->path));
}

bool number(const std::vector<std::string>& args, size_t i, uint64_t& out) {
  return i < args.size() && wire::parseDecimal(args[i], out);
}

std::optional<TIMEDATE> timeArg(const std::vector<std::string>& args, size_t i, bool& bad) {
  bad = false;
  if (i >= args.size() || args[i].empty()) return std::nullopt;
  auto raw = wire::unescape(args[i]);
  if (!raw || raw->size() != sizeof(TIMEDATE)) {
    bad = true;
    return std::nullopt;
  }
  TIMEDATE t;
  std::memcpy(&t, raw->data(), sizeof t);
  return t;
}

std::string timeField(const TIMEDATE& t) {
  return wire::escape(std::string_view(reinterpret_cast<const char*>(&t), sizeof t));
}

bool designClass(uint16_t cls) {
  return (cls & QNOTE_CLASS_ALL & ~QNOTE_CLASS_DOCUMENT) != 0;
}

QSTATUS writeAllowed(Served& s, QNOTEID id, uint16_t cls) {
  bool design = designClass(cls);
  if (id) {
    // what the file holds counts, not what the caller says it is
    store::Stmt q(s.db().prepare("SELECT class FROM note WHERE note_id = ?"));
    if (!q) return QERR_INTERNAL;
    q.bind(1, static_cast<int64_t>(id));
    if (q.step() == SQLITE_ROW && designClass(static_cast<uint16_t>(q.i64(0)))) design = true;
  }
  const uint16_t level = s.level();
  if (design) return level >= ACL_LEVEL_DESIGNER ? 0 : QERR_NOT_AUTHORIZED;
  if (level >= ACL_LEVEL_AUTHOR || (level == ACL_LEVEL_DEPOSITOR && id == 0)) return 0;
  return QERR_NOT_AUTHORIZED;
}

std::vector<std::string> noteReply(QNOTEHANDLE hn) {
  QSTATUS st;
  auto n = store::findNote(hn, st);
  if (!n) return fail(st);
  std::vector<std::string> out{"0", wire::encodeNote(*n)};
  rt::removeObject(hn);
  return out;
}

// The reply to a caller's note open, the note then closed as the caller would close it (QSFnoteClose), so
// that the serving server's hooks see the close of every note they saw opened.
std::vector<std::string> openedNoteReply(QNOTEHANDLE hn) {
  QSTATUS st;
  auto n = store::findNote(hn, st);
  std::vector<std::string> out = n ? std::vector<std::string>{"0", wire::encodeNote(*n)} : fail(st);
  QSFnoteClose(hn);
  return out;
}

std::string keepBatches(std::deque<std::string> rest, const std::string& identity) {
  if (rest.empty()) return {};
  std::string token = net::newToken();
  std::lock_guard lk(cursorMu);
  cursors[token] = Cursor{std::move(rest), identity, Clock::now() + kCursorLife};
  return token;
}

namespace {

// A search's batches: the first in this thread's buffer, kept between searches (fresh memory costs a fault
// per page), the later ones in strings of their own that wait for DBMORE.
struct SearchBatches {
  wire::Writer* current;
  wire::Writer more;
  std::deque<std::string> rest;
};

QSTATUS collectMatch(void* ctx, const QSEARCHMATCH* m, const void* summary) {
  auto* b = static_cast<SearchBatches*>(ctx);
  if (b->current->str().size() >= kBatchBytes) {
    if (b->current != &b->more)
      b->current = &b->more;
    else
      b->rest.push_back(std::exchange(b->more.str(), std::string()));
  }
  // one allocation per batch, not one copy of the batch per doubling
  if (b->current->str().empty()) b->current->str().reserve(kBatchBytes + 4096);
  wire::putMatch(*b->current, *m, summary);
  return 0;
}

}  // namespace

// ---- the verbs of dbserve's area ----

std::vector<std::string> search(Served& s, const std::vector<std::string>& a) {
  uint64_t hasFormula = 0, flags = 0, mask = 0;
  bool bad = false;
  auto since = timeArg(a, 5, bad);
  if (!number(a, 1, hasFormula) || a.size() < 6 || !number(a, 3, flags) || !number(a, 4, mask) || bad)
    return fail(QERR_BAD_ARG);
  QMEMHANDLE hf = 0;
  if (hasFormula) {
    auto f = wire::unescape(a[2]);
    if (!f) return fail(QERR_BAD_ARG);
    hf = rt::newBlock(std::vector<uint8_t>(f->begin(), f->end()));
  }
  thread_local wire::Writer first;
  first.str().clear();
  SearchBatches b{&first, {}, {}};
  TIMEDATE until{};
  QSTATUS st = QSFSearch(s.handle(), hf, nullptr, static_cast<uint16_t>(flags), static_cast<uint16_t>(mask),
                         since ? &*since : nullptr, collectMatch, &b, &until);
  if (hf) qcMemFree(hf);
  if (st) return fail(st);
  if (!b.more.str().empty()) b.rest.push_back(std::move(b.more.str()));
  std::vector<std::string> reply{"0", timeField(until), std::string()};
  wire::escapeInto(reply[2], first.str());
  reply.push_back(keepBatches(std::move(b.rest), s.identity()));
  return reply;
}

// results: the path below the data directory, the absolute path, the last change and the last design change
std::vector<std::string> openFile(Served& s, const std::vector<std::string>&) {
  std::string dd = fs::path(rt::dataDirectory()).lexically_normal().string() + "/";
  Database& db = s.db();
  return {"0", db.path.substr(dd.size()), db.path, std::to_string(db.infoInt("lastchange", 0)),
          std::to_string(db.infoInt("lastdesign", db.infoInt("lastchange", 0)))};
}

std::vector<std::string> closeFile(Served& s, const std::vector<std::string>&) {
  return {std::to_string(flag(qcDbClose(s.handle())))};
}

std::vector<std::string> fileInfo(Served& s, const std::vector<std::string>&) {
  QDBHANDLE h = s.handle();
  char buffer[QDBINFO_SIZE] = {};
  QDBID dbId{};
  QREPLINFO repl{};
  QSTATUS st = QSFDbInfoGet(h, buffer);
  if (!st) st = qcDbIdRead(h, &dbId, nullptr);
  if (!st) st = qcDbReplSettingsGet(h, &repl);
  if (st) return fail(st);
  Database& db = s.db();
  return {"0",
          wire::escape(std::string_view(buffer, sizeof buffer)),
          wire::escape(std::string_view(reinterpret_cast<const char*>(&dbId), sizeof dbId)),
          wire::escape(std::string_view(reinterpret_cast<const char*>(&repl), sizeof repl)),
          std::to_string(db.infoInt("lastchange", 0)),
          std::to_string(db.infoInt("lastdesign", db.infoInt("lastchange", 0)))};
}

std::vector<std::string> note(Served& s, const std::vector<std::string>& a) {
  uint64_t x = 0, y = 0;
  if (!number(a, 1, x) || !number(a, 2, y) || x > 0xFFFFFFFFu || y > 0xFFFFFFFFu) return fail(QERR_BAD_ARG);
  QNOTEHANDLE hn = 0;
  // the access check is this server's: a caller's flag cannot waive it
  uint32_t flags = static_cast<uint32_t>(y) & ~QOPEN_NOACCESSCHECK;
  if (QSTATUS st = qcNoteOpenWithFlags(s.handle(), static_cast<QNOTEID>(x), flags, &hn)) return fail(st);
  return openedNoteReply(hn);
}

std::vector<std::string> noteByUnid(Served& s, const std::vector<std::string>& a) {
  uint64_t y = 0;
  auto u = a.size() > 1 ? wire::unescape(a[1]) : std::nullopt;
  if (!u || u->size() != sizeof(QUNID) || !number(a, 2, y) || y > 0xFFFF) return fail(QERR_BAD_ARG);
  QUNID unid;
  std::memcpy(&unid, u->data(), sizeof unid);
  QNOTEHANDLE hn = 0;
  if (QSTATUS st = qcNoteOpenByUnid(s.handle(), &unid, static_cast<uint16_t>(y), &hn)) return fail(st);
  return openedNoteReply(hn);
}

std::vector<std::string> update(Served& s, const std::vector<std::string>& a) {
  uint64_t y = 0;
  auto n = std::make_shared<store::Note>();
  if (!number(a, 1, y) || y > 0xFFFF || a.size() < 3 || !wire::decodeNote(a[2], *n))
    return fail(QERR_BAD_ARG);
  if (QSTATUS st = writeAllowed(s, n->row.id, n->row.cls)) return fail(st);
  n->db = s.handle();
  n->summaryOnly = false;
  QNOTEHANDLE hn = rt::addObject(n);
  QSTATUS st = QSFNoteUpdate(hn, static_cast<uint16_t>(y));
  if (st) {
    rt::removeObject(hn);
    return fail(st);
  }
  return noteReply(hn);
}

std::vector<std::string> deleteNote(Served& s, const std::vector<std::string>& a) {
  uint64_t x = 0, y = 0;
  if (!number(a, 1, x) || !number(a, 2, y) || x == 0 || x > 0xFFFFFFFFu || y > 0xFFFF)
    return fail(QERR_BAD_ARG);
  if (QSTATUS st = writeAllowed(s, static_cast<QNOTEID>(x), QNOTE_CLASS_DOCUMENT)) return fail(st);
  return {std::to_string(flag(QSFNoteDelete(s.handle(), static_cast<QNOTEID>(x), static_cast<uint16_t>(y))))};
}

std::vector<std::string> changed(Served& s, const std::vector<std::string>& a) {
  uint64_t x = 0;
  bool bad = false;
  auto since = timeArg(a, 2, bad);
  if (!number(a, 1, x) || x > 0xFFFF || bad) return fail(QERR_BAD_ARG);
  QHANDLE t = 0;
  TIMEDATE end{};
  QSTATUS st = qcDbChangedIdTable(s.handle(), static_cast<uint16_t>(x), since ? &*since : nullptr, &t, &end);
  if (st && st != QERR_NO_MODIFIED_NOTES) return fail(st);
  wire::Writer w;
  QNOTEID id;
  if (t)
    for (QBOOL first = 1; qcIdTableNext(t, first, &id); first = 0) w.u32(id);
  if (t) qcMemFree(t);
  return {"0", timeField(end), wire::escape(w.str())};
}

std::vector<std::string> replHistory(Served& s, const std::vector<std::string>& a) {
  uint64_t y = 0;
  if (!number(a, 1, y) || y > 0xFFFF) return fail(QERR_BAD_ARG);
  QMEMHANDLE mh = 0;
  uint32_t count = 0;
  if (QSTATUS st = qcDbReplHistory(s.handle(), static_cast<uint16_t>(y), &mh, &count)) return fail(st);
  std::string bytes(static_cast<const char*>(qcMemLock(mh)), qcMemSize(mh));
  qcMemUnlock(mh);
  qcMemFree(mh);
  return {"0", wire::escape(bytes), std::to_string(count)};
}

std::vector<std::string> acl(Served& s, const std::vector<std::string>&) {
  QHANDLE acl = 0;
  if (QSTATUS st = DbReadACL(s.handle(), &acl)) return fail(st);
  std::string field = names::aclToWire(acl);
  qcMemFree(acl);
  return {"0", field};
}

std::vector<std::string> aclStore(Served& s, const std::vector<std::string>& a) {
  QHANDLE acl = a.size() > 1 ? names::aclFromWire(a[1]) : 0;
  if (!acl) return fail(QERR_BAD_ARG);
  QSTATUS st = DbStoreACL(s.handle(), acl, 0, 0);
  qcMemFree(acl);
  return {std::to_string(flag(st))};
}

// ---- the verbs that name no file ----

std::vector<std::string> more(const std::string& identity, const std::vector<std::string>& args) {
  if (args.empty()) return fail(QERR_BAD_ARG);
  return nextBatch(args[0], identity, args.size() > 1 && args[1] == "end");
}

std::vector<std::string> replicaFind(const std::string&, const std::vector<std::string>& args) {
  auto id = args.empty() ? std::nullopt : wire::unescape(args[0]);
  if (!id || id->size() != sizeof(TIMEDATE)) return fail(QERR_BAD_ARG);
  TIMEDATE replicaId;
  std::memcpy(&replicaId, id->data(), sizeof replicaId);
  char path[QMAXPATH_OUT] = "";
  if (QSTATUS st = qcReplicaFind(nullptr, &replicaId, path)) return fail(st);
  return {"0", path};
}

// Whether the caller's level in a file lets it open the file, as DBOPEN asks.
bool mayOpen(const std::string& identity, const std::string& given) {
  std::string abs;
  uint64_t fileId = 0;
  std::shared_ptr<Database> db;
  uint64_t serial = 0;
  if (fileOf(given, abs, fileId) || lease(identity, abs, fileId, db, serial)) return false;
  Served s(identity, std::move(db), fileId, serial);
  return s.level() >= ACL_LEVEL_DEPOSITOR;
}

std::vector<std::string> listFiles(const std::string& identity, const std::vector<std::string>& args) {
  uint64_t kinds = 0;
  std::vector<std::string> files;
  if (args.empty() || !number(args, 1, kinds) || kinds > 0xFFFF) return fail(QERR_BAD_ARG);
  if (QSTATUS st = store::listDatabaseFiles(args[0], static_cast<uint16_t>(kinds), files)) return fail(st);
  // a caller learns of the databases it may open, not of every file
  std::erase_if(files, [&](const std::string& f) { return !mayOpen(identity, f); });
  files.insert(files.begin(), "0");
  return files;
}

namespace {

std::vector<std::string> serveOnFile(net::Verb verb, Served& s, const std::vector<std::string>& a) {
#define QUILLO_VERB_HANDLER(handler) handler(s, a)
  switch (verb) {
    QUILLO_FILE_VERBS(QUILLO_VERB_CASE)
    default:
      return {std::to_string(QERR_REQUEST_REJECTED)};
  }
#undef QUILLO_VERB_HANDLER
}

std::vector<std::string> serveNoFile(net::Verb verb, const std::string& identity,
                                     const std::vector<std::string>& a) {
#define QUILLO_VERB_HANDLER(handler) handler(identity, a)
  switch (verb) {
    QUILLO_DATABASE_VERBS(QUILLO_VERB_CASE)
    default:
      return {std::to_string(QERR_REQUEST_REJECTED)};
  }
#undef QUILLO_VERB_HANDLER
}

// The caller's open, as the extension manager sees it: a handle whose user is the caller.
QSTATUS openForCaller(const std::string& identity, const std::string& abs, uint64_t fileId,
                      const std::vector<std::string>& args, std::shared_ptr<Database>& db) {
  uint64_t options = 0;
  if (!number(args, 1, options) || options > 0xFFFF) return QERR_BAD_ARG;
  std::shared_ptr<Database> probe;
  uint64_t probeSerial = 0;
  if (QSTATUS st = lease(identity, abs, fileId, probe, probeSerial)) return st;
  {
    Served check(identity, probe, fileId, probeSerial);
    if (check.level() < ACL_LEVEL_DEPOSITOR) return QERR_NOT_AUTHORIZED;
  }
  QHANDLE names = 0;
  if (QSTATUS st = qcNamesListCreate(identity.c_str(), &names)) return st;
  QDBHANDLE h = 0;
  // an internal open is one of this server's own tasks, which the open watch leaves out: never a caller's
  QSTATUS st =
      QSFDbOpenExtended(abs.c_str(), static_cast<uint16_t>(options & ~(QDBOPEN_READONLY | QDBOPEN_INTERNAL)),
                        names, nullptr, &h, nullptr, nullptr);
  qcMemFree(names);
  if (st) return st;
  db = std::dynamic_pointer_cast<Database>(rt::removeObject(h));
  return db ? 0 : QERR_INTERNAL;
}

}  // namespace

std::vector<std::string> serveDatabase(const std::string& identity, net::Verb verb,
                                       const std::vector<std::string>& args) {
  const int needed = net::fileLevel(verb);
  if (!needed) return serveNoFile(verb, identity, args);
  std::string abs;
  if (args.empty()) return fail(QERR_BAD_ARG);
  // one look at the file for the whole request: found, the connection leased, its level and its return
  uint64_t fileId = 0;
  if (QSTATUS st = fileOf(args[0], abs, fileId)) return fail(st);
  std::shared_ptr<Database> db;
  uint64_t serial = 0;
  const bool opening = verb == net::Verb::DbOpen;
  if (QSTATUS st =
          opening ? openForCaller(identity, abs, fileId, args, db) : lease(identity, abs, fileId, db, serial))
    return fail(st);
  Served s(identity, std::move(db), opening ? 0 : fileId, serial);
  // a note read sees the file as its level was judged, and the two take one read transaction
  std::optional<store::ReadTx> reading;
  if (verb == net::Verb::DbNote || verb == net::Verb::DbNoteUnid || verb == net::Verb::DbNotes)
    reading.emplace(s.db());
  if (s.level() < needed) return fail(QERR_NOT_AUTHORIZED);
  std::vector<std::string> reply = serveOnFile(verb, s, args);
  // a verb that may change who may do what through this connection: its own commits do not move the
  // version the level rests on
  if (net::row(verb).change == net::Change::Anything) s.forgetLevel();
  return reply;
}

}  // namespace quillo::serve
