// dbserve_view: the database verbs of design lookup, collections, folders, and of notes read in bulk for
// them. A view's entries are computed here, by this server's view engine on the caller's handle, and sent
// whole (in batches) with a stamp of the file state they show, so a client that holds the entries of that
// stamp gets a short "same" instead.
#include <quillo/nquillo.h>
#include <quillo/qstatus.h>

#include <deque>

#include "os/text.h"
#include "runtime/runtime.h"
#include "serve/served.h"
#include "store/store.h"
#include "store/view.h"
#include "store/wire.h"

namespace quillo::serve {

namespace {

namespace wire = store::wire;

constexpr size_t kBatchBytes = 1u << 20;

bool id32(const std::vector<std::string>& a, size_t i, QNOTEID& out) {
  uint64_t v = 0;
  if (!number(a, i, v) || v > 0xFFFFFFFFu) return false;
  out = static_cast<QNOTEID>(v);
  return true;
}

}  // namespace

// DBDESIGN file, name, class, private (0/1), has pattern (0/1), pattern → note id
std::vector<std::string> design(Served& s, const std::vector<std::string>& a) {
  uint64_t cls = 0, priv = 0, hasPattern = 0;
  auto name = a.size() > 1 ? wire::unescape(a[1]) : std::nullopt;
  auto pattern = a.size() > 5 ? wire::unescape(a[5]) : std::nullopt;
  if (!name || !number(a, 2, cls) || cls > 0xFFFF || !number(a, 3, priv) || !number(a, 4, hasPattern) ||
      (hasPattern && !pattern))
    return fail(QERR_BAD_ARG);
  QNOTEID id = 0;
  auto c = static_cast<uint16_t>(cls);
  QSTATUS st = hasPattern ? QIFFindDesignNoteByFlags(s.handle(), name->c_str(), c, pattern->c_str(), &id)
               : priv     ? QIFFindPrivateDesignNote(s.handle(), name->c_str(), c, &id)
                          : QIFFindDesignNote(s.handle(), name->c_str(), c, &id);
  if (st) return fail(st);
  return {"0", wire::decimal(id)};
}

// What the entries of a view depend on: the file (its identity on disk and its database id), its changes
// (folder membership included) and its design.
std::string stampOf(Served& s, QNOTEID viewId) {
  store::Database& db = s.db();
  std::string out = wire::decimal(store::fileIdentity(db.path)) + "." + wire::decimal(viewId) + "." +
                    std::to_string(db.infoInt("lastchange", 0)) + "." +
                    std::to_string(db.infoInt("design_seq", 0)) + ".";
  const std::vector<uint8_t> dbid = db.info("dbid").value_or(std::vector<uint8_t>{});
  out += os::text::hex(std::string_view(reinterpret_cast<const char*>(dbid.data()), dbid.size()));
  return out;
}

// DBVIEW file, view id, the stamp the caller holds ("" none) → stamp, "same" | header, first batch of rows,
// cursor of the next batch ("" for the last). Header: name, folder flag, columns (flags, title, kind,
// expression), category columns. Rows in view order: note id, category entries before it, key length, bytes.
std::vector<std::string> view(Served& s, const std::vector<std::string>& a) {
  QNOTEID viewId = 0;
  if (!id32(a, 1, viewId) || a.size() < 3) return fail(QERR_BAD_ARG);
  // read before the entries: a change landing in between leaves an older stamp, which only costs a resend
  std::string stamp = stampOf(s, viewId);
  if (!a[2].empty() && a[2] == stamp) return {"0", stamp, "same"};
  std::shared_ptr<const store::ViewData> v;
  if (QSTATUS st = store::viewEntries(s.handle(), viewId, v)) return fail(st);
  wire::Writer h;
  h.bytes(v->name);
  h.u8(v->folder ? 1 : 0);
  h.u32(static_cast<uint32_t>(v->columns.size()));
  for (const auto& c : v->columns) {
    h.bytes(c.flags);
    h.bytes(c.title);
    h.bytes(c.kind);
    h.bytes(c.expr);
  }
  h.u32(static_cast<uint32_t>(v->categories.size()));
  for (size_t c : v->categories) h.u32(static_cast<uint32_t>(c));
  std::deque<std::string> batches{std::string()};
  for (store::RowTree::Cursor c(v->rows, 0); c.valid(); c.next()) {
    if (c.part() != c.heads()) continue;  // a category entry: the row's document entry follows
    if (batches.back().size() >= kBatchBytes) batches.emplace_back();
    wire::Writer w;
    const store::ViewRow& r = c.row();
    w.u32(r.noteId);
    w.u16(c.heads());
    w.u32(r.keyLength);
    w.bytes(r.bytes);
    batches.back() += w.str();
  }
  std::string first = std::move(batches.front());
  batches.pop_front();
  return {"0", stamp, wire::escape(h.str()), wire::escape(first),
          keepBatches(std::move(batches), s.identity())};
}

// DBFOLDER file, folder id, add (1) or remove (0), the ids (u32 each) → status
std::vector<std::string> folder(Served& s, const std::vector<std::string>& a) {
  QNOTEID folderId = 0;
  uint64_t add = 0;
  auto ids = a.size() > 3 ? wire::unescape(a[3]) : std::nullopt;
  if (!id32(a, 1, folderId) || !number(a, 2, add) || !ids || ids->size() % 4) return fail(QERR_BAD_ARG);
  QHANDLE t = store::newIdTable();
  if (!t) return fail(QERR_MEMORY);
  wire::Reader r(*ids);
  while (!r.atEnd()) IDInsert(t, r.u32(), nullptr);
  QSTATUS st = add ? qcFolderAdd(s.handle(), folderId, t) : qcFolderRemove(s.handle(), folderId, t);
  qcMemFree(t);
  return {std::to_string(flag(st))};
}

// DBNOTES file, ids (u32 each), open flags → batch, cursor of the next batch ("" for the last). Per id: the
// id, the status of its open, the note encoded when it opened.
std::vector<std::string> notes(Served& s, const std::vector<std::string>& a) {
  auto ids = a.size() > 1 ? wire::unescape(a[1]) : std::nullopt;
  uint64_t flags = 0;
  if (!ids || ids->size() % 4 || !number(a, 2, flags) || flags > 0xFFFFFFFFu) return fail(QERR_BAD_ARG);
  // the access check is this server's: a caller's flag cannot waive it
  auto f = static_cast<uint32_t>(flags) & ~QOPEN_NOACCESSCHECK;
  std::deque<std::string> batches{std::string()};
  wire::Reader r(*ids);
  while (!r.atEnd()) {
    QNOTEID id = r.u32();
    if (batches.back().size() >= kBatchBytes) batches.emplace_back();
    wire::Writer w;
    w.u32(id);
    QNOTEHANDLE hn = 0;
    QSTATUS st = qcNoteOpenWithFlags(s.handle(), id, f, &hn);
    std::shared_ptr<store::Note> n = st ? nullptr : store::findNote(hn, st);
    w.u32(flag(st));
    if (n) w.bytes(wire::encodeNote(*n));
    if (hn) QSFnoteClose(hn);
    batches.back() += w.str();
  }
  std::string first = std::move(batches.front());
  batches.pop_front();
  return {"0", wire::escape(first), keepBatches(std::move(batches), s.identity())};
}

}  // namespace quillo::serve
