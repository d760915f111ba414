// search: formula compile and compute calls, QSFSearch, the changed-notes table and summary buffers.
#include <quillo/nquillo.h>

#include <algorithm>
#include <cstring>

#include "os/text.h"
#include "store/db.h"
#include "store/dbpool.h"
#include "store/formula_glue.h"
#include "store/judge.h"
#include "store/noteitems.h"
#include "store/remote_db.h"
#include "store/store.h"
#include "store/values.h"

using namespace quillo;
using namespace quillo::store;

namespace {

class ComputeCtx : public rt::Object {
 public:
  CompiledFormula f;
};

std::vector<uint8_t> summaryBuffer(const std::vector<Item>& items) {
  std::vector<uint8_t> b;
  uint16_t count = 0;
  putU16(b, 0);
  for (const auto& it : items) {
    if (!(it.flags & QITEM_SUMMARY) || it.name.size() > 0xFFFF) continue;
    putU16(b, static_cast<uint16_t>(it.name.size()));
    b.insert(b.end(), it.name.begin(), it.name.end());
    putU16(b, it.type);
    putU32(b, static_cast<uint32_t>(it.value.size()));
    b.insert(b.end(), it.value.begin(), it.value.end());
    ++count;
  }
  b[0] = static_cast<uint8_t>(count);
  b[1] = static_cast<uint8_t>(count >> 8);
  return b;
}

struct Candidate {
  QNOTEID id;
  QUNID unid;
  uint32_t seq;
  TIMEDATE seqTime, modified;
  uint16_t cls;
  uint16_t subtype;
  bool deleted;
  // the row it was read from, which stays on it while the candidate is visited
  const sql::Query* row;
  // read only for a formula to be evaluated
  TIMEDATE created() const { return row->td(7); }
};

// The columns candidateOf reads: a note by its id; those of a span in the IdSet ?3; every note of the
// classes ?1 (and the stubs), or those of them in the IdSet ?2; the changes after the modified key ?2.
constexpr const char* kCandidateById =
    "SELECT note_id, unid, seq, seq_time, class, deleted, modified, created, subtype FROM note "
    "WHERE note_id = ?";
constexpr const char* kCandidatesBetween =
    "SELECT note_id, unid, seq, seq_time, class, deleted, modified, created, subtype FROM note "
    "WHERE note_id BETWEEN ?1 AND ?2 AND inset(note_id, ?3) ORDER BY note_id";
constexpr const char* kEveryLive =
    "SELECT note_id, unid, seq, seq_time, class, deleted, modified, created, subtype FROM note "
    "WHERE (class & ?1) != 0 AND deleted = 0 ORDER BY note_id";
constexpr const char* kEveryOrStub =
    "SELECT note_id, unid, seq, seq_time, class, deleted, modified, created, subtype FROM note "
    "WHERE (class & ?1) != 0 ORDER BY note_id";
constexpr const char* kCandidatesLive =
    "SELECT note_id, unid, seq, seq_time, class, deleted, modified, created, subtype FROM note "
    "WHERE (class & ?1) != 0 AND deleted = 0 AND inset(note_id, ?2) ORDER BY note_id";
constexpr const char* kCandidatesOrStubs =
    "SELECT note_id, unid, seq, seq_time, class, deleted, modified, created, subtype FROM note "
    "WHERE (class & ?1) != 0 AND (deleted = 1 OR inset(note_id, ?2)) ORDER BY note_id";
constexpr const char* kChangedSince =
    "SELECT note_id, unid, seq, seq_time, class, deleted, modified, created, subtype FROM note "
    "WHERE (class & ?1) != 0 AND modkey > ?2 ORDER BY modkey";

Candidate candidateOf(const sql::Query& q) {
  Candidate c{};
  c.id = static_cast<QNOTEID>(q.i64(0));
  if (sqlite3_column_bytes(q.get(), 1) == 16) std::memcpy(&c.unid, sqlite3_column_blob(q.get(), 1), 16);
  c.seq = static_cast<uint32_t>(q.i64(2));
  c.seqTime = q.td(3);
  c.cls = static_cast<uint16_t>(q.i64(4));
  c.deleted = q.i64(5) != 0;
  c.modified = q.td(6);
  c.subtype = static_cast<uint16_t>(q.i64(8));
  c.row = &q;
  return c;
}

}  // namespace

namespace quillo::store {
uint64_t ownFile(const Database& db) {
  if (!db.conn || db.remote() || !db.fileId) return 0;
  // the store's writes begin with the write lock taken (BEGIN IMMEDIATE): a transaction of the caller that
  // holds none only reads
  if (!sqlite3_get_autocommit(db.conn) && sqlite3_txn_state(db.conn, "main") == SQLITE_TXN_WRITE) return 0;
  // the identity of the connection's file was taken when the handle got it
  return fileIdentity(db.path) == db.fileId ? db.fileId : 0;
}

// A private connection for one snapshot, so that a routine may write through the caller's handle meanwhile.
QSTATUS snapshotDb(const Database& of, std::shared_ptr<Database>& out, DbInfo* info) {
  auto d = of.takeReader();
  if (!d) {
    d = std::make_shared<Database>();
    d->path = of.path;
    d->user = of.user;
    d->options = QDBOPEN_NOACTIVITY | QDBOPEN_READONLY;
    d->keyedItems = of.keyedItems;
    d->fileId = fileIdentity(of.path);
    QSTATUS st = openConnection(of.path, false, &d->conn);
    if (st) return st;
    d->generation = processGeneration();
  }
  QSTATUS st = d->run("BEGIN");
  if (st) return st;
  // the file's state read at once, so the snapshot is taken now, not at the first later read
  DbInfo own;
  if ((st = d->readInfo(info ? *info : own))) return st;
  out = std::move(d);
  return 0;
}
}  // namespace quillo::store

extern "C" {

QUILLO_API QSTATUS QSFFormulaCompile(const char*, uint16_t, const char* text, uint16_t textLen,
                                     QMEMHANDLE* hFormula, uint16_t* formulaLen, QSTATUS* compileError,
                                     uint16_t* line, uint16_t* column, uint16_t* offset, uint16_t* length) {
  if (hFormula) *hFormula = 0;
  if (compileError) *compileError = 0;
  if (!text || !hFormula) return QERR_BAD_ARG;
  std::string src = textLen == 0xFFFF ? std::string(text) : std::string(text, textLen);
  CompileOutcome c = compileFormula(src);
  if (c.status) {
    if (compileError) *compileError = c.status;
    if (line) *line = c.line;
    if (column) *column = c.column;
    if (offset) *offset = c.offset;
    if (length) *length = c.length;
    return c.status;
  }
  if (c.bytes.size() > 0xFFFF) return QERR_TOO_LARGE;
  if (formulaLen) *formulaLen = static_cast<uint16_t>(c.bytes.size());
  *hFormula = rt::newBlock(std::move(c.bytes));
  return 0;
}

QUILLO_API QSTATUS QSFComputeStart(uint16_t, const void* compiled, QHANDLE* hCompute) {
  if (!compiled || !hCompute) return QERR_BAD_ARG;
  *hCompute = 0;
  size_t len = compiledLength(compiled);
  if (!len) return QERR_FORMULA_SYNTAX;
  auto f = loadFormula(compiled, len);
  if (!f) return QERR_FORMULA_SYNTAX;
  auto c = std::make_shared<ComputeCtx>();
  c->f = std::move(*f);
  *hCompute = rt::addObject(std::move(c));
  return 0;
}

QUILLO_API QSTATUS QSFComputeEvaluate(QHANDLE hCompute, QNOTEHANDLE hNote, QMEMHANDLE* hResult,
                                      uint32_t* resultLen, QBOOL* selected, QBOOL* deleteNote,
                                      QBOOL* modified) {
  if (hResult) *hResult = 0;
  auto c = rt::find<ComputeCtx>(hCompute);
  if (!c) return QERR_BAD_HANDLE;
  std::shared_ptr<Note> n;
  if (hNote) {
    QSTATUS st;
    n = findNote(hNote, st);
    if (!n) return st;
  }
  EvalOutcome r = evaluateFormula(c->f, n ? &n->items : nullptr, n ? &n->row : nullptr, Mode::Compute, "");
  if (r.status) return r.status;
  if (n && r.modified) n->changed();
  if (selected) *selected = r.selected;
  if (deleteNote) *deleteNote = 0;
  if (modified) *modified = r.modified;
  std::vector<uint8_t> buf;
  putU16(buf, r.type);
  putU32(buf, static_cast<uint32_t>(r.value.size()));
  buf.insert(buf.end(), r.value.begin(), r.value.end());
  if (resultLen) *resultLen = static_cast<uint32_t>(buf.size());
  if (hResult) *hResult = rt::newBlock(std::move(buf));
  return 0;
}

QUILLO_API QSTATUS QSFComputeStop(QHANDLE hCompute) {
  if (!rt::find<ComputeCtx>(hCompute)) return QERR_BAD_HANDLE;
  rt::removeObject(hCompute);
  return 0;
}

QUILLO_API QSTATUS QSFSearch(QDBHANDLE hDb, QMEMHANDLE hFormula, const char*, uint16_t flags,
                             uint16_t classMask, const TIMEDATE* since, QSEARCHROUTINE routine, void* ctx,
                             TIMEDATE* until) {
  if (!routine) return QERR_BAD_ARG;
  QSTATUS st;
  auto r = findRemoteDb(hDb, st);
  auto db = r ? nullptr : findDbFile(hDb, st);
  if (!db && !r) return st;
  std::optional<CompiledFormula> f;
  if (hFormula) {
    auto b = rt::find<rt::MemBlock>(hFormula);
    if (!b) return QERR_BAD_HANDLE;
    if (r) return remote::search(*r, &b->bytes, flags, classMask, since, routine, ctx, until);
    f = loadFormula(b->bytes.data(), b->bytes.size());
    if (!f) return QERR_FORMULA_SYNTAX;
  }
  if (r) return remote::search(*r, nullptr, flags, classMask, since, routine, ctx, until);
  uint16_t mask = classMask ? classMask : QNOTE_CLASS_DOCUMENT;
  SnapshotLease lease{*db, nullptr};
  DbInfo info;
  if ((st = snapshotDb(*db, lease.snap, &info))) return st;
  Database* snap = lease.snap.get();
  int64_t sinceKey = since ? modKeyOf(*since) : INT64_MIN;
  bool useSince = since && sinceKey != INT64_MIN && !(since->lo == 0 && (since->hi & 0xFFFFFF) == 1);
  bool stubs = useSince || (flags & QSEARCH_STUBS);
  // the notes the item keys show the formula may select; every candidate without them
  std::optional<Judged> judged;
  if (f && !useSince) {
    judged = judgeSelection(*snap, *f, info, st);
    if (st) return st;
  }
  TIMEDATE end = timeOfModKey(info.lastChange);
  std::optional<IdSetCursor> sure;
  if (judged) sure.emplace(judged->sure);
  std::optional<Selector> selector;
  if (f) selector.emplace(*f, db->path);
  // a summary holds every summary item; a formula reads only the items it names
  const bool summaries = flags & QSEARCH_SUMMARY;
  ItemNames names =
      summaries ? ItemNames::every() : ItemNames(f ? selector->itemsRead() : std::vector<std::string>{});
  std::optional<NoteItems> reader;
  // reused from note to note, buffers and all
  std::vector<Item> items;

  auto visit = [&](const Candidate& c) -> QSTATUS {
    QSEARCHMATCH m{};
    m.noteId = c.id | (c.deleted ? QNOTEID_STUB : 0);
    m.oid = QOID{c.unid, c.seq, c.seqTime};
    m.noteClass = c.cls;
    m.subtype = c.subtype;
    m.modified = c.modified;
    items.clear();
    bool exact = sure && !c.deleted && sure->has(c.id);
    if (!c.deleted && exact && !summaries) {
      m.flags |= QMATCH_SELECTED;
    } else if (!c.deleted) {
      if (QSTATUS s = reader->read(c.id, items)) return s;
      if (f && !exact) {
        NoteRow row;
        row.id = c.id;
        row.created = c.created();
        row.modified = c.modified;
        if (selector->selects(items, row)) m.flags |= QMATCH_SELECTED;
      } else {
        m.flags |= QMATCH_SELECTED;
      }
    } else {
      m.flags |= QMATCH_STUB;
    }
    // without a since time only matches are reported; with one every change is, so callers see stubs
    if (!useSince && !(m.flags & QMATCH_SELECTED) && !(m.flags & QMATCH_STUB)) return 0;
    std::vector<uint8_t> summary;
    if (summaries) summary = summaryBuffer(items);
    return routine(ctx, &m, summaries ? summary.data() : nullptr);
  };

  if (judged && !judged->maybe.complement) {
    // few candidates: each one's row by its id, stubs (which hold no items) merged in when asked for
    std::vector<QNOTEID> ids = std::move(judged->maybe.ids);
    if (stubs) {
      std::vector<QNOTEID> dead;
      Stmt q(
          snap->prepare("SELECT note_id FROM note WHERE deleted = 1 AND (class & ?) != 0 ORDER BY note_id"));
      if (!q) return QERR_INTERNAL;
      q.bind(1, mask);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) dead.push_back(static_cast<QNOTEID>(q.i64(0)));
      if (rc != SQLITE_DONE) return statusOf(rc);
      ids = unite(IdSet{std::move(ids), false}, IdSet{std::move(dead), false}).ids;
    }
    // candidates close together (ids go up by 4): one walk over their span reads fewer pages than a
    // look-up of each
    bool close = !ids.empty() && (ids.back() - ids.front()) / 4 < ids.size() * 4;
    reader.emplace(*snap, info, std::move(names), close, ids.empty() ? 0 : ids.front(),
                   ids.empty() ? 0 : ids.back());
    if (close) {
      Stmt q(prepareWithIdSets(*snap, kCandidatesBetween));
      if (!q) return QERR_INTERNAL;
      IdSet wanted{std::move(ids), false};
      IdSetCursor in(wanted);
      q.bind(1, wanted.ids.front()).bind(2, wanted.ids.back());
      // the others of the span are passed over unread
      bindIdSet(q.get(), 3, in);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) {
        Candidate c = candidateOf(q);
        if (!(c.cls & mask) || (c.deleted && !stubs)) continue;
        if ((st = visit(c))) return st;
      }
      if (rc != SQLITE_DONE) return statusOf(rc);
      if (until) *until = end;
      return 0;
    }
    Stmt q(snap->prepare(kCandidateById));
    if (!q) return QERR_INTERNAL;
    for (QNOTEID id : ids) {
      q.bind(1, id);
      int rc = q.step();
      if (rc == SQLITE_ROW) {
        Candidate c = candidateOf(q);
        QSTATUS seen = (c.cls & mask) && (!c.deleted || stubs) ? visit(c) : 0;
        sqlite3_reset(q.get());
        if (seen) return seen;
      } else if (rc != SQLITE_DONE) {
        return statusOf(rc);
      } else {
        sqlite3_reset(q.get());
      }
    }
  } else {
    // every note of the classes (or every change since), less those the keys rule out; in note order
    // their items come from one walk, in the order of changes from a look-up each
    reader.emplace(*snap, info, std::move(names), !useSince, 0, QNOTEID_MASK);
    // the notes the keys rule out are passed over unread
    const char* sql = useSince ? kChangedSince
                      : judged ? (stubs ? kCandidatesOrStubs : kCandidatesLive)
                               : (stubs ? kEveryOrStub : kEveryLive);
    Stmt q(prepareWithIdSets(*snap, sql));
    if (!q) return QERR_INTERNAL;
    q.bind(1, mask);
    if (useSince) q.bind(2, sinceKey);
    std::optional<IdSetCursor> maybe;
    if (judged) {
      maybe.emplace(judged->maybe);
      bindIdSet(q.get(), 2, *maybe);
    }
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
      if ((st = visit(candidateOf(q)))) return st;
    if (rc != SQLITE_DONE) return statusOf(rc);
  }
  if (until) *until = end;
  return 0;
}

QUILLO_API QSTATUS qcDbChangedIdTable(QDBHANDLE hDb, uint16_t classMask, const TIMEDATE* since,
                                      QHANDLE* idTable, TIMEDATE* endTime) {
  if (idTable) *idTable = 0;
  if (!idTable) return QERR_BAD_ARG;
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) {
    std::vector<QNOTEID> ids;
    if ((st = remote::changedIds(*r, classMask, since, ids, endTime))) return st;
    QHANDLE h = newIdTable();
    rt::find<IdTable>(h)->ids.insert(ids.begin(), ids.end());
    *idTable = h;
    return 0;
  }
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  int64_t key = since ? modKeyOf(*since) : INT64_MIN;
  if (since && since->lo == 0 && (since->hi & 0xFFFFFF) == 1) key = INT64_MIN;
  SnapshotLease lease{*db, nullptr};
  std::optional<ReadTx> own;
  DbInfo info;
  // The handle's own connection when it reads the file at the path: the file's state is then the one it
  // keeps while no other connection committed (its data version) and it wrote nothing, and while no note
  // changed after `since` nothing more is read. A caller asking a file that changed nothing costs a look
  // at its path and a read transaction, not a snapshot and a search.
  Database* snap = db.get();
  if (ownFile(*db)) own.emplace(*db);
  if (!own || sqlite3_get_autocommit(db->conn)) {
    own.reset();
    if ((st = snapshotDb(*db, lease.snap, &info))) return st;
    snap = lease.snap.get();
  } else if ((st = db->readInfo(info))) {
    return st;
  }
  if (info.lastChange <= key) {
    if (endTime) *endTime = timeOfModKey(info.lastChange);
    return QERR_NO_MODIFIED_NOTES;
  }
  Stmt q(snap->prepare(
      "SELECT note_id, deleted FROM note WHERE (class & ?) != 0 AND modkey > ? ORDER BY modkey"));
  if (!q) return QERR_INTERNAL;
  q.bind(1, classMask ? classMask : QNOTE_CLASS_ALL).bind(2, key);
  std::vector<QNOTEID> ids;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    ids.push_back(static_cast<QNOTEID>(q.i64(0)) | (q.i64(1) ? QNOTEID_STUB : 0));
  if (rc != SQLITE_DONE) return statusOf(rc);
  if (endTime) *endTime = timeOfModKey(info.lastChange);
  if (ids.empty()) return QERR_NO_MODIFIED_NOTES;
  QHANDLE h = newIdTable();
  auto t = rt::find<IdTable>(h);
  t->ids.insert(ids.begin(), ids.end());
  *idTable = h;
  return 0;
}

QUILLO_API QBOOL QSFGetSummaryValue(const void* summary, const char* name, char* out, uint16_t size) {
  if (out && size) out[0] = 0;
  if (!summary || !name) return 0;
  auto p = static_cast<const uint8_t*>(summary);
  uint16_t count = getU16(p);
  size_t pos = 2;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t nl = getU16(p + pos);
    std::string nm(reinterpret_cast<const char*>(p + pos + 2), nl);
    pos += 2 + nl;
    Item it;
    it.name = nm;
    it.type = getU16(p + pos);
    uint32_t vl = getU32(p + pos + 2);
    pos += 6;
    if (equalFolded(nm, name)) {
      it.value.assign(p + pos, p + pos + vl);
      auto v = renderValues(it);
      std::string s;
      for (size_t k = 0; k < v.size(); ++k) s += (k ? "; " : "") + v[k];
      os::text::copyTo(out, size, s);
      return 1;
    }
    pos += vl;
  }
  return 0;
}
}
