// dbserve_object: the database verbs of objects, attachments, copies. A note travels with its objects, so
// that a note with attachments is stored here whole or not at all: objects too large for one request are sent
// ahead in parts (DBOBJPUT), kept aside under a token bound to the caller and the file, and taken by the save
// that names the token; read back, they come in parts of at most kPart bytes.
#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <quillo/qstatus.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "net/net.h"
#include "runtime/runtime.h"
#include "serve/served.h"
#include "serve/staging.h"
#include "store/store.h"
#include "store/wire.h"

namespace quillo::serve {

namespace {

namespace wire = store::wire;
using Clock = std::chrono::steady_clock;

// Escaping at most doubles a part: two parts and a note fit a protocol frame.
constexpr uint64_t kPart = 4u << 20;
constexpr uint64_t kMaxObject = uint64_t{QITEM_MAX_VALUE} * 16u;
constexpr uint64_t kMaxStaged = uint64_t{1} << 30;  // all callers' parts waiting for their saves
// One caller's share: the largest object, so that no caller can fill what the others need.
constexpr uint64_t kMaxStagedPerCaller = kMaxObject;
constexpr auto kStageLife = std::chrono::seconds(120);

struct Stage {
  std::string identity, file;
  std::map<uint32_t, std::vector<uint8_t>> objects;  // pending key -> bytes so far
  Clock::time_point expires;
};
std::mutex stageMu;
std::map<std::string, Stage> stages;
StagedBytes staged(kMaxStagedPerCaller, kMaxStaged);

void unstage(const Stage& s) {
  uint64_t n = 0;
  for (const auto& [k, v] : s.objects) n += v.size();
  staged.give(s.identity, n);
}

void dropExpired() {
  auto now = Clock::now();
  for (auto it = stages.begin(); it != stages.end();) {
    if (it->second.expires < now) {
      unstage(it->second);
      it = stages.erase(it);
    } else {
      ++it;
    }
  }
}

// The parts kept under `token` for this caller and file, taken out; false when there are none such.
bool takeStage(const std::string& token, const std::string& identity, const std::string& file, Stage& out) {
  std::lock_guard lk(stageMu);
  dropExpired();
  auto it = stages.find(token);
  // another caller's token is as unknown as an expired one
  if (it == stages.end() || it->second.identity != identity || it->second.file != file) return false;
  unstage(it->second);
  out = std::move(it->second);
  stages.erase(it);
  return true;
}

}  // namespace

// args: token ("" for a new one), pending key, the part's bytes. Reply: the token.
std::vector<std::string> objectPut(Served& s, const std::vector<std::string>& a) {
  uint64_t key = 0;
  auto bytes = a.size() > 3 ? wire::unescape(a[3]) : std::nullopt;
  if (!number(a, 2, key) || key == 0 || key > 0xFFFFFFFFu || !bytes) return fail(QERR_BAD_ARG);
  uint16_t level = s.level();
  if (level < ACL_LEVEL_AUTHOR && level != ACL_LEVEL_DEPOSITOR) return fail(QERR_NOT_AUTHORIZED);
  std::lock_guard lk(stageMu);
  dropExpired();
  std::string token = a[1];
  if (token.empty()) {
    token = net::newToken();
    stages[token] = Stage{s.identity(), s.db().path, {}, {}};
  }
  auto it = stages.find(token);
  if (it == stages.end() || it->second.identity != s.identity() || it->second.file != s.db().path)
    return fail(QERR_BAD_HANDLE);
  auto& data = it->second.objects[static_cast<uint32_t>(key)];
  if (data.size() + bytes->size() > kMaxObject || !staged.take(s.identity(), bytes->size()))
    return fail(QERR_TOO_LARGE);
  size_t at = data.size();
  data.resize(at + bytes->size());
  if (!bytes->empty()) std::memcpy(data.data() + at, bytes->data(), bytes->size());
  it->second.expires = Clock::now() + kStageLife;
  return {"0", token};
}

// args: mode ("U" a save with the update flags, "R" a replica copy, "F" a new copy, with the copy options),
// flags, token of parts sent ahead ("" none), the note with its objects. Reply: the saved note (U), or the
// copy's note id and class.
std::vector<std::string> noteSave(Served& s, const std::vector<std::string>& a) {
  uint64_t flags = 0;
  auto n = std::make_shared<store::Note>();
  if (a.size() < 5 || (a[1] != "U" && a[1] != "R" && a[1] != "F") || !number(a, 2, flags) || flags > 0xFFFF ||
      !wire::decodeNote(a[4], *n))
    return fail(QERR_BAD_ARG);
  char mode = a[1][0];
  if (!a[3].empty()) {
    Stage stage;
    if (!takeStage(a[3], s.identity(), s.db().path, stage)) return fail(QERR_BAD_HANDLE);
    for (auto& po : n->pendingObjects) {
      auto sent = stage.objects.find(po.key);
      if (sent == stage.objects.end()) continue;
      if (!po.data.empty()) return fail(QERR_BAD_ARG);  // sent twice: ahead and inline
      po.data = std::move(sent->second);
    }
  }
  // a depositor may add documents, never change one; a reader neither (the parts sent ahead are gone either
  // way). A replica copy may replace the note of its universal id: a change, an author's at least.
  if (QSTATUS st = writeAllowed(s, mode == 'U' ? n->row.id : 0, n->row.cls)) return fail(st);
  if (mode == 'R' && s.level() < ACL_LEVEL_AUTHOR) return fail(QERR_NOT_AUTHORIZED);
  if (mode != 'U') {
    QNOTEID made = 0;
    uint16_t cls = n->row.cls;
    if (QSTATUS st = store::copyNoteIn(s.db(), *n, mode == 'F', static_cast<uint16_t>(flags), &made))
      return fail(st);
    return {"0", wire::decimal(made), wire::decimal(cls)};
  }
  n->db = s.handle();
  n->summaryOnly = false;
  QNOTEHANDLE hn = rt::addObject(n);
  if (QSTATUS st = QSFNoteUpdate(hn, static_cast<uint16_t>(flags))) {
    rt::removeObject(hn);
    return fail(st);
  }
  return noteReply(hn);
}

// args: object id, offset, length (0: type and size alone). Reply: type, 1 when named, name, size, the bytes
// from the offset (at most kPart); nothing when there is no such object.
std::vector<std::string> objectRead(Served& s, const std::vector<std::string>& a) {
  uint64_t id = 0, offset = 0, length = 0;
  if (!number(a, 1, id) || !number(a, 2, offset) || !number(a, 3, length) || id > 0xFFFFFFFFu ||
      offset > kMaxObject)
    return fail(QERR_BAD_ARG);
  length = std::min(length, kPart);
  store::Database& db = s.db();
  store::ReadTx rtx(db);
  store::Stmt q(db.prepare("SELECT type, name, length(data) FROM object WHERE object_id = ?"));
  if (!q) return fail(QERR_INTERNAL);
  q.bind(1, static_cast<int64_t>(id));
  int rc = q.step();
  if (rc == SQLITE_DONE) return {"0"};
  if (rc != SQLITE_ROW) return fail(store::statusOf(rc));
  bool named = sqlite3_column_type(q.get(), 1) != SQLITE_NULL;
  auto total = static_cast<uint64_t>(q.i64(2));
  std::string part(offset < total ? std::min(length, total - offset) : 0, '\0');
  if (!part.empty()) {
    // the part alone is read, not the whole object for each part
    sqlite3_blob* blob = nullptr;
    rc = sqlite3_blob_open(db.conn, "main", "object", "data", static_cast<int64_t>(id), 0, &blob);
    if (rc == SQLITE_OK)
      rc = sqlite3_blob_read(blob, part.data(), static_cast<int>(part.size()), static_cast<int>(offset));
    sqlite3_blob_close(blob);
    if (rc != SQLITE_OK) return fail(store::statusOf(rc));
  }
  return {"0",
          wire::decimal(static_cast<uint64_t>(q.i64(0))),
          named ? "1" : "0",
          named ? wire::escape(q.text(1)) : std::string(),
          wire::decimal(total),
          wire::escape(part)};
}

// args: note id. Reply: the note with its objects (keyed by their object ids), and the ids and sizes (u32
// pairs) of the objects left out of it for DBOBJREAD, so that the reply stays within a frame.
std::vector<std::string> noteWithObjects(Served& s, const std::vector<std::string>& a) {
  uint64_t id = 0;
  if (!number(a, 1, id) || id > 0xFFFFFFFFu) return fail(QERR_BAD_ARG);
  store::Note n;
  if (QSTATUS st = store::copySource(s.db(), static_cast<QNOTEID>(id), n)) return fail(st);
  wire::Writer left;
  uint64_t inlined = 0;
  for (auto& po : n.pendingObjects) {
    if (inlined + po.data.size() <= kPart) {
      inlined += po.data.size();
      continue;
    }
    left.u32(po.key);
    left.u32(static_cast<uint32_t>(po.data.size()));
    po.data.clear();
  }
  return {"0", wire::encodeNote(n), wire::escape(left.str())};
}

// args: since (escaped time, "" for all), class mask. Reply: u32 note id and u8 stub of each note modified
// since, oldest change first.
std::vector<std::string> copyList(Served& s, const std::vector<std::string>& a) {
  bool bad = false;
  auto since = timeArg(a, 1, bad);
  uint64_t mask = 0;
  if (bad || !number(a, 2, mask) || mask > 0xFFFF) return fail(QERR_BAD_ARG);
  std::vector<std::pair<QNOTEID, bool>> ids;
  if (QSTATUS st = store::copyCandidates(s.db(), since ? &*since : nullptr, static_cast<uint16_t>(mask), ids))
    return fail(st);
  wire::Writer w;
  for (auto [nid, stub] : ids) {
    w.u32(nid);
    w.u8(stub ? 1 : 0);
  }
  return {"0", wire::escape(w.str())};
}

}  // namespace quillo::serve
