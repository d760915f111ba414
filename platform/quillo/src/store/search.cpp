// search: formula compile and compute calls, QSFSearch, the changed-notes table and summary buffers.
#include <quillo/nquillo.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "store/db.h"
#include "store/formula_glue.h"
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

using Terms = std::vector<std::pair<std::string, std::string>>;

// Conjunctions of `Item = "text"` can be narrowed by the item index before the formula decides.
Terms pushdownTerms(const std::string& source) {
  static const std::regex whole(
      R"re(^\s*(?:SELECT\s+)?([A-Za-z_$][A-Za-z0-9_$.]*)\s*=\s*"([^"\\]*)"((?:\s*&\s*[A-Za-z_$][A-Za-z0-9_$.]*\s*=\s*"[^"\\]*")*)\s*;?\s*$)re",
      std::regex::icase);
  static const std::regex term(R"re(([A-Za-z_$][A-Za-z0-9_$.]*)\s*=\s*"([^"\\]*)")re");
  Terms out;
  if (!std::regex_match(source, whole)) return out;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), term); it != std::sregex_iterator(); ++it)
    out.emplace_back((*it)[1].str(), (*it)[2].str());
  // "SELECT" itself would match as a name when the text has no SELECT keyword
  return out;
}

struct Candidate {
  QNOTEID id;
  QUNID unid;
  uint32_t seq;
  TIMEDATE seqTime, modified, created;
  uint16_t cls;
  bool deleted;
  bool exact;
};

// The columns candidateOf reads.
constexpr const char* kCandidateById =
    "SELECT note_id, unid, seq, seq_time, class, deleted, modified, created FROM note WHERE note_id = ?";

Candidate candidateOf(const Stmt& q) {
  Candidate c{};
  c.id = static_cast<QNOTEID>(q.i64(0));
  if (sqlite3_column_bytes(q.get(), 1) == 16) std::memcpy(&c.unid, sqlite3_column_blob(q.get(), 1), 16);
  c.seq = static_cast<uint32_t>(q.i64(2));
  c.seqTime = q.td(3);
  c.cls = static_cast<uint16_t>(q.i64(4));
  c.deleted = q.i64(5) != 0;
  c.modified = q.td(6);
  c.created = q.td(7);
  return c;
}

// A note that may meet the terms; exact when the index alone shows that it does.
struct KeyedId {
  QNOTEID id;
  bool exact;
};

// The notes holding an item of that key, ascending (the index is ordered by key, then note id).
QSTATUS notesOfKey(Database& db, const std::string& key, std::vector<QNOTEID>& out) {
  Stmt q(db.prepare("SELECT note_id FROM item WHERE vkey = ? ORDER BY note_id"));
  if (!q) return QERR_INTERNAL;
  q.bind(1, key);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    auto id = static_cast<QNOTEID>(q.i64(0));
    if (out.empty() || out.back() != id) out.push_back(id);
  }
  return statusOf(rc);
}

// The candidates of a conjunction of terms, driven by the item index: for each term the notes with an item
// whose key is the term's value, or with an item of that name the index cannot judge; intersected in note-id
// order. A note is exact when for every term it has the value and no such unjudged item, so the formula would
// select it too (keys fold as the formula's comparison does).
QSTATUS keyedCandidates(Database& db, const Terms& terms, std::vector<KeyedId>& out) {
  out.clear();
  for (size_t t = 0; t < terms.size(); ++t) {
    Item probe{terms[t].first, QTYPE_TEXT, 0, encodeText(terms[t].second)};
    std::string hit = valueKey(terms[t].first, &probe), unjudged = valueKey(terms[t].first, nullptr);
    std::vector<QNOTEID> e, u;
    QSTATUS st;
    if (hit != unjudged && (st = notesOfKey(db, hit, e))) return st;
    if ((st = notesOfKey(db, unjudged, u))) return st;
    std::vector<KeyedId> mine;
    mine.reserve(e.size() + u.size());
    size_t i = 0, j = 0;
    while (i < e.size() || j < u.size()) {
      if (j == u.size() || (i < e.size() && e[i] < u[j])) {
        mine.push_back({e[i++], true});
      } else {
        if (i < e.size() && e[i] == u[j]) ++i;
        mine.push_back({u[j++], false});
      }
    }
    if (t == 0) {
      out = std::move(mine);
    } else {
      std::vector<KeyedId> both;
      size_t a = 0, b = 0;
      while (a < out.size() && b < mine.size()) {
        if (out[a].id < mine[b].id) {
          ++a;
        } else if (mine[b].id < out[a].id) {
          ++b;
        } else {
          both.push_back({out[a].id, out[a].exact && mine[b].exact});
          ++a;
          ++b;
        }
      }
      out = std::move(both);
    }
    if (out.empty()) break;
  }
  return 0;
}

}  // namespace

namespace quillo::store {
// A private connection for one snapshot, so that a routine may write through the caller's handle meanwhile.
QSTATUS snapshotDb(const Database& of, std::shared_ptr<Database>& out) {
  auto d = of.takeReader();
  if (!d) {
    d = std::make_shared<Database>();
    d->path = of.path;
    d->user = of.user;
    d->options = QDBOPEN_NOACTIVITY | QDBOPEN_READONLY;
    d->keyedItems = of.keyedItems;
    QSTATUS st = openConnection(of.path, false, &d->conn);
    if (st) return st;
  }
  QSTATUS st = d->run("BEGIN");
  if (st) return st;
  // touch the file so the snapshot is taken now, not at the first later read
  d->infoInt("lastchange", 0);
  out = std::move(d);
  return 0;
}

namespace {
// A snapshot that goes back to its database's idle reader when the call is done.
struct SnapshotLease {
  const Database& of;
  std::shared_ptr<Database> snap;
  ~SnapshotLease() { of.keepReader(std::move(snap)); }
};
}  // namespace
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
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  std::optional<CompiledFormula> f;
  if (hFormula) {
    auto b = rt::find<rt::MemBlock>(hFormula);
    if (!b) return QERR_BAD_HANDLE;
    f = loadFormula(b->bytes.data(), b->bytes.size());
    if (!f) return QERR_FORMULA_SYNTAX;
  }
  uint16_t mask = classMask ? classMask : QNOTE_CLASS_DOCUMENT;
  SnapshotLease lease{*db, nullptr};
  if ((st = snapshotDb(*db, lease.snap))) return st;
  Database* snap = lease.snap.get();
  int64_t sinceKey = since ? modKeyOf(*since) : INT64_MIN;
  bool useSince = since && sinceKey != INT64_MIN && !(since->lo == 0 && (since->hi & 0xFFFFFF) == 1);
  auto terms = f && !useSince && db->keyedItems ? pushdownTerms(f->source) : Terms{};
  // a missing item is the empty text, so a term on "" holds for notes the index has no key for
  if (std::any_of(terms.begin(), terms.end(), [](const auto& t) { return t.second.empty(); })) terms.clear();
  std::vector<Candidate> cands;
  if (!terms.empty()) {
    std::vector<KeyedId> keyed;
    if ((st = keyedCandidates(*snap, terms, keyed))) return st;
    if (flags & QSEARCH_STUBS) {
      // stubs have no items; they are candidates all the same
      Stmt q(snap->prepare("SELECT note_id FROM note WHERE deleted = 1 AND (class & ?) != 0"));
      if (!q) return QERR_INTERNAL;
      q.bind(1, mask);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) keyed.push_back({static_cast<QNOTEID>(q.i64(0)), false});
      if (rc != SQLITE_DONE) return statusOf(rc);
      std::sort(keyed.begin(), keyed.end(), [](const KeyedId& a, const KeyedId& b) { return a.id < b.id; });
    }
    Stmt q(snap->prepare(kCandidateById));
    if (!q) return QERR_INTERNAL;
    cands.reserve(keyed.size());
    for (const auto& k : keyed) {
      q.bind(1, k.id);
      int rc = q.step();
      if (rc == SQLITE_ROW) {
        Candidate c = candidateOf(q);
        c.exact = k.exact;
        if ((c.cls & mask) && (!c.deleted || (flags & QSEARCH_STUBS))) cands.push_back(c);
      } else if (rc != SQLITE_DONE) {
        return statusOf(rc);
      }
      sqlite3_reset(q.get());
    }
  } else {
    std::string sql = kCandidateById;
    sql.replace(sql.find("note_id = ?"), std::string::npos, "(class & ?1) != 0");
    if (useSince)
      sql += " AND modkey > ?2 ORDER BY modkey";
    else
      sql += std::string(flags & QSEARCH_STUBS ? "" : " AND deleted = 0") + " ORDER BY note_id";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(snap->conn, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return QERR_INTERNAL;
    }
    {
      Stmt q(raw);
      q.bind(1, mask);
      if (useSince) q.bind(2, sinceKey);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) cands.push_back(candidateOf(q));
      if (rc != SQLITE_DONE) st = statusOf(rc);
    }
    sqlite3_finalize(raw);
    if (st) return st;
  }
  TIMEDATE end = timeOfModKey(snap->infoInt("lastchange", 0));
  for (const auto& c : cands) {
    QSEARCHMATCH m{};
    m.noteId = c.id | (c.deleted ? QNOTEID_STUB : 0);
    m.oid = QOID{c.unid, c.seq, c.seqTime};
    m.noteClass = c.cls;
    m.modified = c.modified;
    std::vector<Item> items;
    if (!c.deleted && c.exact && !(flags & QSEARCH_SUMMARY)) {
      m.flags |= QMATCH_SELECTED;
    } else if (!c.deleted) {
      if ((st = snap->loadItems(c.id, false, items))) return st;
      if (f) {
        NoteRow row;
        row.id = c.id;
        row.created = c.created;
        row.modified = c.modified;
        EvalOutcome r = evaluateFormula(*f, &items, &row, Mode::Search, db->path);
        if (r.status == 0 && r.selected) m.flags |= QMATCH_SELECTED;
      } else {
        m.flags |= QMATCH_SELECTED;
      }
    } else {
      m.flags |= QMATCH_STUB;
    }
    // without a since time only matches are reported; with one every change is, so callers see stubs
    if (!useSince && !(m.flags & QMATCH_SELECTED) && !(m.flags & QMATCH_STUB)) continue;
    std::vector<uint8_t> summary;
    if (flags & QSEARCH_SUMMARY) summary = summaryBuffer(items);
    QSTATUS r = routine(ctx, &m, (flags & QSEARCH_SUMMARY) ? summary.data() : nullptr);
    if (r) return r;
  }
  if (until) *until = end;
  return 0;
}

QUILLO_API QSTATUS qcDbChangedIdTable(QDBHANDLE hDb, uint16_t classMask, const TIMEDATE* since,
                                      QHANDLE* idTable, TIMEDATE* endTime) {
  if (idTable) *idTable = 0;
  if (!idTable) return QERR_BAD_ARG;
  QSTATUS st;
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  SnapshotLease lease{*db, nullptr};
  if ((st = snapshotDb(*db, lease.snap))) return st;
  Database* snap = lease.snap.get();
  int64_t key = since ? modKeyOf(*since) : INT64_MIN;
  if (since && since->lo == 0 && (since->hi & 0xFFFFFF) == 1) key = INT64_MIN;
  Stmt q(snap->prepare(
      "SELECT note_id, deleted FROM note WHERE (class & ?) != 0 AND modkey > ? ORDER BY modkey"));
  if (!q) return QERR_INTERNAL;
  q.bind(1, classMask ? classMask : QNOTE_CLASS_ALL).bind(2, key);
  std::vector<QNOTEID> ids;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    ids.push_back(static_cast<QNOTEID>(q.i64(0)) | (q.i64(1) ? QNOTEID_STUB : 0));
  if (rc != SQLITE_DONE) return statusOf(rc);
  if (endTime) *endTime = timeOfModKey(snap->infoInt("lastchange", 0));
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
      if (out && size) {
        size_t n = std::min<size_t>(s.size(), size - 1u);
        std::memcpy(out, s.data(), n);
        out[n] = 0;
      }
      return 1;
    }
    pos += vl;
  }
  return 0;
}
}
