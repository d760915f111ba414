// remote_view: the client side of the view verbs. A view's entries come from the server that holds the file,
// computed there for the caller, and are rebuilt here into the same ViewData a local view gives, so every
// navigation call works on them unchanged. They are kept per (server, file, view) with the server's stamp:
// opening the view again costs one short round trip while the file is unchanged.
#include <quillo/nquillo.h>
#include <quillo/qstatus.h>

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "store/remote_db.h"
#include "store/store.h"
#include "store/wire.h"

namespace quillo::store::remote {

namespace {

// Beyond this many views the one unused for longest is dropped.
constexpr size_t kKeptViews = 64;
// At four bytes an id, a full request is 200000 bytes before escaping.
constexpr size_t kIdsPerRequest = 50000;

// `used` is the value of `turn` when the entry was last stored or handed out; the smallest marks
// the one to drop.
struct Kept {
  std::string stamp;
  std::shared_ptr<const ViewData> view;
  uint64_t used = 0;
};
using Key = std::tuple<std::string, std::string, QNOTEID>;

// Guards `kept` and `turn`. `received` is atomic instead, as it is counted and read without this
// lock.
std::mutex keptMu;
std::map<Key, Kept> kept;
uint64_t turn = 0;
std::atomic<uint64_t> received{0};

std::string idsField(const QNOTEID* ids, size_t n) {
  wire::Writer w;
  for (size_t i = 0; i < n; ++i) w.u32(ids[i]);
  return wire::escape(w.str());
}

// Columns come before categories because each category is an index into them. Testing r.ok() in
// the loops stops a wrong count from adding entries past the end of the data.
bool readHeader(const std::string& field, ViewData& v) {
  auto raw = wire::unescape(field);
  if (!raw) return false;
  wire::Reader r(*raw);
  v.name = r.bytes();
  v.folder = r.u8() != 0;
  uint32_t n = r.u32();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    ViewColumn c;
    c.flags = r.bytes();
    c.title = r.bytes();
    c.kind = r.bytes();
    c.expr = r.bytes();
    v.columns.push_back(std::move(c));
  }
  n = r.u32();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    uint32_t c = r.u32();
    // With three columns only 0 to 2 are valid.
    if (c >= v.columns.size()) return false;
    v.categories.push_back(c);
  }
  return r.atEnd();
}

using Heads = std::unordered_map<const ViewRow*, uint16_t>;

// Appends to `rows` and `heads`, so it can run once per batch. `heads` is keyed by the row's
// address, which stays valid because `rows` shares ownership of the row. The key is a part of the
// row's bytes and so cannot be longer than they are.
bool readRows(const std::string& field, size_t levels, std::vector<RowPtr>& rows, Heads& heads) {
  auto raw = wire::unescape(field);
  if (!raw) return false;
  wire::Reader r(*raw);
  while (!r.atEnd()) {
    auto row = std::make_shared<ViewRow>();
    row->noteId = r.u32();
    uint16_t h = r.u16();
    row->keyLength = r.u32();
    row->bytes = r.bytes();
    if (!r.ok() || row->keyLength > row->bytes.size() || h > levels) return false;
    heads.emplace(row.get(), h);
    rows.push_back(std::move(row));
  }
  return true;
}

// Replies carrying batches: the batch at `at`, the cursor after it; the rest fetched with DBMORE.
template <typename Take>
QSTATUS batches(const Database& db, std::vector<std::string>& res, size_t at, Take take) {
  while (true) {
    if (res.size() < at + 2) return QSTS_REMOTE | QERR_BAD_REPLY;
    std::string cursor = res[at + 1];
    if (!take(res[at])) {
      // More batches wait under this cursor, so the server is told to end it. The outcome is
      // ignored, as the bad reply is reported either way.
      if (!cursor.empty()) remoteCall(db.server, net::Verb::DbMore, {cursor, "end"}, res);
      return QSTS_REMOTE | QERR_BAD_REPLY;
    }
    if (cursor.empty()) return 0;
    if (QSTATUS st = remoteCall(db.server, net::Verb::DbMore, {cursor}, res)) return st;
    at = 1;  // DBMORE: the time field of a search reply, then the batch
  }
}

}  // namespace

QSTATUS findDesign(const Database& db, const std::string& name, uint16_t cls, bool privateOnly,
                   const char* pattern, QNOTEID& id) {
  std::vector<std::string> res;
  // Whether a pattern was given travels as its own field, so a null pattern stays distinct from an
  // empty one.
  if (QSTATUS st = call(db, net::Verb::DbDesign,
                        {wire::escape(name), wire::decimal(cls), privateOnly ? "1" : "0", pattern ? "1" : "0",
                         wire::escape(pattern ? pattern : "")},
                        res))
    return st;
  uint64_t v = 0;
  if (res.empty() || !wire::parseDecimal(res[0], v) || v > 0xFFFFFFFFu) return QSTS_REMOTE | QERR_BAD_REPLY;
  id = static_cast<QNOTEID>(v);
  return 0;
}

// Sends the stamp of the kept entry, if there is one, and gets back either "same" or the whole
// view. `out` and the kept entry change only on success.
QSTATUS viewEntries(const Database& db, QNOTEID viewId, std::shared_ptr<const ViewData>& out) {
  Key key{db.server, db.remoteFile, viewId};
  std::string stamp;
  {
    // The lock is released before the request so that other threads do not wait on the network;
    // the entry must therefore be looked up again afterwards.
    std::lock_guard lk(keptMu);
    auto it = kept.find(key);
    if (it != kept.end()) stamp = it->second.stamp;
  }
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbView, {wire::decimal(viewId), stamp}, res)) return st;
  if (res.size() < 2) return QSTS_REMOTE | QERR_BAD_REPLY;
  if (res[1] == "same") {
    std::lock_guard lk(keptMu);
    auto it = kept.find(key);
    // Another thread may also have replaced the entry with a newer one, so its stamp must still be
    // the one the server confirmed.
    if (it != kept.end() && it->second.stamp == res[0]) {
      it->second.used = ++turn;
      out = it->second.view;
      return 0;
    }
    // dropped meanwhile by another thread: ask for the whole view
    res.clear();
  }
  if (res.empty()) {
    // An empty stamp matches no kept entry, so the header and rows are sent.
    if (QSTATUS st = call(db, net::Verb::DbView, {wire::decimal(viewId), ""}, res)) return st;
    if (res.size() < 2) return QSTS_REMOTE | QERR_BAD_REPLY;
  }
  std::string newStamp = res[0];
  auto v = std::make_shared<ViewData>();
  if (!readHeader(res[1], *v)) return QSTS_REMOTE | QERR_BAD_REPLY;
  std::vector<RowPtr> rows;
  Heads heads;
  size_t levels = v->categories.size();
  if (QSTATUS st =
          batches(db, res, 2, [&](const std::string& b) { return readRows(b, levels, rows, heads); }))
    return st;
  // The tree is built only after the last batch, from all rows together; readRows entered each of
  // them in `heads`, so at() finds every one.
  v->rows = RowTree::build(rows, [&](const ViewRow*, const ViewRow& r) { return heads.at(&r); });
  ++received;
  std::lock_guard lk(keptMu);
  // Replacing or dropping an entry does not disturb callers that still hold the old view, as they
  // share its ownership. The new entry has the highest turn, so the loop below does not pick it
  // while others remain.
  kept[key] = Kept{newStamp, v, ++turn};
  while (kept.size() > kKeptViews) {
    auto oldest = kept.begin();
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    kept.erase(oldest);
  }
  out = std::move(v);
  return 0;
}

uint64_t viewsReceived() {
  return received.load();
}

QSTATUS folderChange(const Database& db, QNOTEID folderId, QHANDLE idTable, bool add) {
  auto t = rt::find<IdTable>(idTable);
  if (!t) return QERR_BAD_HANDLE;
  if (db.readOnly()) return QERR_READONLY;
  std::vector<QNOTEID> ids;
  // Only the bits of the id itself are sent; flag bits outside the mask are dropped.
  for (QNOTEID id : t->ids) ids.push_back(id & QNOTEID_MASK);
  std::vector<std::string> res;
  return call(db, net::Verb::DbFolder,
              {wire::decimal(folderId), add ? "1" : "0", idsField(ids.data(), ids.size())}, res);
}

// 120000 ids take three requests of 50000, 50000 and 20000, each possibly answered in several
// batches. On failure `out` may be partly filled.
QSTATUS readNotes(const Database& db, const std::vector<QNOTEID>& ids, uint32_t flags,
                  std::vector<std::shared_ptr<Note>>& out) {
  out.clear();
  for (size_t from = 0; from < ids.size(); from += kIdsPerRequest) {
    size_t n = std::min(kIdsPerRequest, ids.size() - from);
    std::vector<std::string> res;
    if (QSTATUS st =
            call(db, net::Verb::DbNotes, {idsField(ids.data() + from, n), wire::decimal(flags)}, res))
      return st;
    QSTATUS st = batches(db, res, 0, [&](const std::string& b) {
      auto raw = wire::unescape(b);
      if (!raw) return false;
      wire::Reader r(*raw);
      while (!r.atEnd()) {
        // The id is read only to step over it; entries are matched to the request by position.
        r.u32();
        QSTATUS one = static_cast<QSTATUS>(r.u32());
        if (!r.ok()) return false;
        // An entry with a status has no note after it, but it still takes its place in `out` so
        // that later notes keep their index.
        if (one) {
          out.push_back(nullptr);
          continue;
        }
        auto note = std::make_shared<Note>();
        if (!wire::decodeNote(r.bytes(), *note)) return false;
        out.push_back(std::move(note));
      }
      return true;
    });
    if (st) return st;
  }
  // A missing or extra entry would shift the notes against their ids. An empty list sends no
  // request and succeeds.
  return out.size() == ids.size() ? 0 : QSTS_REMOTE | QERR_BAD_REPLY;
}

}  // namespace quillo::store::remote
