// view: view entries, the view cache, find, design lookup, collections and folders.
#include "store/view.h"

#include <quillo/nquillo.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "os/text.h"
#include "store/formula_glue.h"
#include "store/store.h"
#include "store/values.h"
#include "time/qtime.h"

namespace quillo::store {

QSTATUS snapshotDb(const Database& of, std::shared_ptr<Database>& out);

namespace {

const Item* first(const std::vector<Item>& items, std::string_view name) {
  for (const auto& it : items)
    if (equalFolded(it.name, name)) return &it;
  return nullptr;
}

std::string itemText(const std::vector<Item>& items, std::string_view name) {
  const Item* it = first(items, name);
  if (!it) return {};
  auto v = renderValues(*it);
  return v.empty() ? std::string() : v[0];
}

std::vector<std::string> itemTexts(const std::vector<Item>& items, std::string_view name) {
  const Item* it = first(items, name);
  if (!it) return {};
  return decodeTexts(it->type, it->value).value_or(std::vector<std::string>{});
}

// One sortable value: kind 0 empty, 1 number, 2 time, 3 text.
struct Key {
  int kind = 0;
  double num = 0;
  TIMEDATE td{QTIME_NO_TIME, 0};
  std::string text;
};

int cmpKey(const Key& a, const Key& b, bool caseSensitive) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case 1:
      return a.num < b.num ? -1 : (a.num > b.num ? 1 : 0);
    case 2:
      return time::compare(a.td, b.td);
    case 3: {
      if (caseSensitive) {
        int c = a.text.compare(b.text);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      return compareFolded(a.text, b.text);
    }
    default:
      return 0;
  }
}

// Each value of an item as its own single-valued item, for expansion.
std::vector<Item> explode(const Item& it) {
  std::vector<Item> out;
  if (auto t = decodeTexts(it.type, it.value)) {
    for (auto& s : *t) out.push_back({it.name, QTYPE_TEXT, it.flags, encodeText(s)});
  } else if (auto n = decodeNumbers(it.type, it.value)) {
    for (double d : *n) out.push_back({it.name, QTYPE_NUMBER, it.flags, encodeNumbers({d})});
  } else {
    std::vector<TIMEDATE> s;
    std::vector<std::pair<TIMEDATE, TIMEDATE>> r;
    if (decodeTimes(it.type, it.value, s, r) && r.empty())
      for (auto& t : s) out.push_back({it.name, QTYPE_TIME, it.flags, encodeTimes({t})});
  }
  if (out.empty()) out.push_back(it);
  return out;
}

Key keyOf(const Item& it) {
  Key k;
  if (auto t = decodeTexts(it.type, it.value)) {
    if (!t->empty() && !(*t)[0].empty()) {
      k.kind = 3;
      k.text = (*t)[0];
    }
  } else if (auto n = decodeNumbers(it.type, it.value)) {
    if (!n->empty()) {
      k.kind = 1;
      k.num = (*n)[0];
    }
  } else {
    std::vector<TIMEDATE> s;
    std::vector<std::pair<TIMEDATE, TIMEDATE>> r;
    if (decodeTimes(it.type, it.value, s, r) && (!s.empty() || !r.empty())) {
      k.kind = 2;
      k.td = !s.empty() ? s[0] : r[0].first;
    } else {
      auto v = renderValues(it);
      if (!v.empty() && !v[0].empty()) {
        k.kind = 3;
        k.text = v[0];
      }
    }
  }
  return k;
}

bool sameValue(const Item& a, const Item& b, bool cs) {
  return cmpKey(keyOf(a), keyOf(b), cs) == 0;
}

Item emptyText(const std::string& name) {
  return Item{name, QTYPE_TEXT, QITEM_SUMMARY, {}};
}

using CacheKey = std::tuple<std::string, int64_t, int64_t, QNOTEID>;
std::mutex& cacheMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<CacheKey, std::shared_ptr<const ViewData>>& cache() {
  static auto* c = new std::map<CacheKey, std::shared_ptr<const ViewData>>;
  return *c;
}

QSTATUS compute(Database& snap, QNOTEID viewId, ViewData& v) {
  Note vn;
  QSTATUS st = snap.loadNote(viewId, true, false, vn);
  if (st == QERR_NOTE_INVALID) return QERR_DESIGN_NOT_FOUND;
  if (st) return st;
  if ((vn.row.cls & 0x7FFF) != QNOTE_CLASS_VIEW || vn.row.deleted) return QERR_DESIGN_NOT_FOUND;
  v.name = os::text::split(itemText(vn.items, "$TITLE"), '|')[0];
  v.folder = itemText(vn.items, "$ViewFlags").find('C') != std::string::npos;
  for (const auto& c : itemTexts(vn.items, "$ViewColumns")) {
    auto parts = os::text::split(c, '\t');
    while (parts.size() < 4) parts.emplace_back();
    for (size_t i = 4; i < parts.size(); ++i) parts[3] += "\t" + parts[i];  // a tab inside a formula
    v.columns.push_back({parts[0], parts[1], parts[2], parts[3]});
  }
  std::optional<CompiledFormula> sel;
  std::string selSrc = itemText(vn.items, "$ViewSelection");
  if (!v.folder && !selSrc.empty()) {
    sel = formulaFromSource(selSrc);
    if (!sel) return QERR_FORMULA_SYNTAX;
  }
  std::vector<std::optional<CompiledFormula>> colF;
  for (const auto& c : v.columns) {
    if (c.kind == "formula") {
      colF.push_back(formulaFromSource(c.expr));
      if (!colF.back()) return QERR_FORMULA_SYNTAX;
    } else {
      colF.emplace_back();
    }
  }
  Stmt q(snap.prepare(v.folder
                          ? "SELECT n.note_id FROM note n JOIN folder f ON f.note_id = n.note_id WHERE "
                            "f.folder_id = ? AND n.deleted = 0 AND (n.class & 0x7FFF) = 1 ORDER BY n.note_id"
                          : "SELECT note_id FROM note WHERE ? >= 0 AND deleted = 0 AND (class & 0x7FFF) = 1 "
                            "ORDER BY note_id"));
  if (!q) return QERR_INTERNAL;
  q.bind(1, viewId);
  std::vector<QNOTEID> docs;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) docs.push_back(static_cast<QNOTEID>(q.i64(0)));
  if (rc != SQLITE_DONE) return statusOf(rc);

  int expandCol = -1;
  for (size_t i = 0; i < v.columns.size(); ++i)
    if (v.columns[i].sorted() && v.columns[i].expand()) {
      expandCol = static_cast<int>(i);
      break;
    }
  std::vector<ViewEntry> rows;
  for (QNOTEID id : docs) {
    Note d;
    if ((st = snap.loadNote(id, true, false, d))) return st;
    if (sel) {
      EvalOutcome r = evaluateFormula(*sel, &d.items, &d.row, Mode::Search, snap.path);
      if (r.status || !r.selected) continue;
    }
    ViewEntry e;
    e.noteId = id;
    for (size_t i = 0; i < v.columns.size(); ++i) {
      const auto& c = v.columns[i];
      if (colF[i]) {
        EvalOutcome r = evaluateFormula(*colF[i], &d.items, &d.row, Mode::Column, snap.path);
        e.values.push_back(r.status ? emptyText(c.title)
                                    : Item{c.title, r.type, QITEM_SUMMARY, std::move(r.value)});
      } else {
        const Item* it = first(d.items, c.expr);
        e.values.push_back(it ? *it : emptyText(c.expr));
      }
    }
    if (expandCol >= 0) {
      for (auto& one : explode(e.values[static_cast<size_t>(expandCol)])) {
        ViewEntry x = e;
        x.values[static_cast<size_t>(expandCol)] = std::move(one);
        rows.push_back(std::move(x));
      }
    } else {
      rows.push_back(std::move(e));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const ViewEntry& a, const ViewEntry& b) {
    for (size_t i = 0; i < v.columns.size(); ++i) {
      const auto& c = v.columns[i];
      if (!c.sorted()) continue;
      int r = cmpKey(keyOf(a.values[i]), keyOf(b.values[i]), c.caseSensitive());
      if (r) return c.descending() ? r > 0 : r < 0;
    }
    return a.noteId < b.noteId;
  });
  std::vector<size_t> cats;
  for (size_t i = 0; i < v.columns.size(); ++i)
    if (v.columns[i].categorized()) cats.push_back(i);
  const ViewEntry* prev = nullptr;
  for (auto& r : rows) {
    size_t changedAt = prev ? cats.size() : 0;
    if (prev)
      for (size_t k = 0; k < cats.size(); ++k)
        if (!sameValue(prev->values[cats[k]], r.values[cats[k]], v.columns[cats[k]].caseSensitive())) {
          changedAt = k;
          break;
        }
    for (size_t k = changedAt; k < cats.size(); ++k) {
      ViewEntry c;
      c.type = QENTRY_CATEGORY;
      c.indent = static_cast<uint16_t>(k);
      for (size_t i = 0; i < v.columns.size(); ++i)
        c.values.push_back(i == cats[k] ? r.values[i] : emptyText(""));
      v.entries.push_back(std::move(c));
    }
    r.indent = static_cast<uint16_t>(cats.size());
    v.entries.push_back(r);
    prev = &v.entries.back();
  }
  return 0;
}

}  // namespace

QSTATUS viewEntries(QDBHANDLE hDb, QNOTEID viewId, std::shared_ptr<const ViewData>& out) {
  QSTATUS st;
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  std::shared_ptr<Database> snap;
  if ((st = snapshotDb(*db, snap))) return st;
  CacheKey key{db->path, snap->infoInt("lastchange", 0), snap->infoInt("design_seq", 0), viewId};
  {
    std::lock_guard lk(cacheMutex());
    auto it = cache().find(key);
    if (it != cache().end()) {
      out = it->second;
      return 0;
    }
  }
  auto v = std::make_shared<ViewData>();
  if ((st = compute(*snap, viewId, *v))) return st;
  std::lock_guard lk(cacheMutex());
  // older states of the same view are of no further use
  std::erase_if(cache(), [&](const auto& kv) {
    return std::get<0>(kv.first) == db->path && std::get<3>(kv.first) == viewId;
  });
  cache()[key] = v;
  out = std::move(v);
  return 0;
}

std::vector<size_t> findInView(const ViewData& v, const std::string& key, uint32_t options) {
  std::vector<size_t> out;
  int col = -1;
  bool category = false;
  for (size_t i = 0; i < v.columns.size(); ++i)
    if (v.columns[i].sorted()) {
      col = static_cast<int>(i);
      category = v.columns[i].categorized() && (options & QFIND_CATEGORY);
      break;
    }
  if (col < 0) return out;
  bool cs = options & QFIND_CASE;
  std::string fkey = cs ? key : fold(key);
  for (size_t i = 0; i < v.entries.size(); ++i) {
    const auto& e = v.entries[i];
    if (category ? (e.type != QENTRY_CATEGORY || e.indent != 0) : e.type != QENTRY_DOCUMENT) continue;
    for (const auto& val : renderValues(e.values[static_cast<size_t>(col)])) {
      std::string fv = cs ? val : fold(val);
      bool hit = (options & QFIND_PARTIAL) ? fv.compare(0, fkey.size(), fkey) == 0 : fv == fkey;
      if (hit) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

QSTATUS findDesignNote(Database& db, const std::string& name, uint16_t cls, bool privateOnly,
                       const char* pattern, QNOTEID& id) {
  Stmt q(
      db.prepare("SELECT n.note_id, n.class, i.value, i.type FROM note n JOIN item i ON i.note_id = "
                 "n.note_id AND i.name = "
                 "'$TITLE' WHERE n.deleted = 0 AND (n.class & ?) != 0 ORDER BY n.note_id"));
  if (!q) return QERR_INTERNAL;
  q.bind(1, cls & 0x7FFF & ~QNOTE_CLASS_PRIVATE);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    bool priv = q.i64(1) & QNOTE_CLASS_PRIVATE;
    if (priv != privateOnly) continue;
    Item t{"$TITLE", static_cast<uint16_t>(q.i64(3)), 0, q.bytes(2)};
    auto texts = renderValues(t);
    bool hit = false;
    for (const auto& tx : texts)
      for (const auto& part : os::text::split(tx, '|'))
        if (equalFolded(part, name)) hit = true;
    if (!hit) continue;
    QNOTEID nid = static_cast<QNOTEID>(q.i64(0));
    if (pattern && (pattern[0] == '-' || pattern[0] == '+')) {
      Note n;
      if (db.loadItems(nid, false, n.items) == 0) {
        std::string flags = itemText(n.items, "$Flags");
        bool any = flags.find_first_of(pattern + 1) != std::string::npos;
        if (pattern[0] == '-' ? any : !any) continue;
      }
    }
    id = nid;
    return 0;
  }
  return rc == SQLITE_DONE ? QERR_DESIGN_NOT_FOUND : statusOf(rc);
}

}  // namespace quillo::store

using namespace quillo;
using namespace quillo::store;

namespace {
class Collection : public rt::Object {
 public:
  std::shared_ptr<const ViewData> view;
};

QSTATUS lookup(QDBHANDLE hDb, const char* name, uint16_t cls, bool priv, const char* pattern, QNOTEID* id) {
  if (!name || !id) return QERR_BAD_ARG;
  QSTATUS st;
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  ReadTx tx(*db);
  return findDesignNote(*db, name, cls, priv, pattern, *id);
}

QSTATUS folderChange(QDBHANDLE hDb, QNOTEID folderId, QHANDLE idTable, bool add) {
  QSTATUS st;
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  auto t = rt::find<IdTable>(idTable);
  if (!t) return QERR_BAD_HANDLE;
  std::shared_ptr<const ViewData> v;
  if ((st = viewEntries(hDb, folderId, v))) return st;
  if (!v->folder) return QERR_DESIGN_NOT_FOUND;
  WriteTx tx(*db);
  if (tx.status()) return tx.status();
  for (QNOTEID id : t->ids) {
    Stmt q(db->prepare(add ? "INSERT OR IGNORE INTO folder(folder_id, note_id) VALUES(?, ?)"
                           : "DELETE FROM folder WHERE folder_id = ? AND note_id = ?"));
    q.bind(1, folderId).bind(2, id & QNOTEID_MASK);
    if ((st = statusOf(q.step()))) return st;
  }
  // membership is part of what a view shows, so it counts as a change of the file
  if ((st = db->bumpLastChange(db->nextModKey(), false))) return st;
  return tx.commit();
}
}  // namespace

extern "C" {

QUILLO_API QSTATUS QIFFindView(QDBHANDLE hDb, const char* name, QNOTEID* id) {
  return lookup(hDb, name, QNOTE_CLASS_VIEW, false, nullptr, id);
}

QUILLO_API QSTATUS QIFFindDesignNote(QDBHANDLE hDb, const char* name, uint16_t noteClass, QNOTEID* id) {
  return lookup(hDb, name, noteClass, false, nullptr, id);
}

QUILLO_API QSTATUS QIFFindPrivateDesignNote(QDBHANDLE hDb, const char* name, uint16_t noteClass,
                                            QNOTEID* id) {
  return lookup(hDb, name, noteClass, true, nullptr, id);
}

QUILLO_API QSTATUS QIFFindDesignNoteByFlags(QDBHANDLE hDb, const char* name, uint16_t noteClass,
                                            const char* flagPattern, QNOTEID* id) {
  return lookup(hDb, name, noteClass, false, flagPattern, id);
}

QUILLO_API QSTATUS qcCollectionOpen(QDBHANDLE hDb, QNOTEID viewId, uint16_t, QHANDLE* hColl) {
  if (!hColl) return QERR_BAD_ARG;
  *hColl = 0;
  auto c = std::make_shared<Collection>();
  QSTATUS st = viewEntries(hDb, viewId, c->view);
  if (st) return st;
  *hColl = rt::addObject(std::move(c));
  return 0;
}

QUILLO_API QSTATUS qcCollectionRead(QHANDLE hColl, uint32_t* position, uint32_t maxEntries, uint32_t flags,
                                    QMEMHANDLE* hBuffer, uint32_t* count, QBOOL* more) {
  if (hBuffer) *hBuffer = 0;
  if (!position || !hBuffer) return QERR_BAD_ARG;
  auto c = rt::find<Collection>(hColl);
  if (!c) return QERR_BAD_HANDLE;
  const auto& entries = c->view->entries;
  std::vector<uint8_t> buf;
  uint32_t n = 0;
  size_t pos = *position;
  for (; pos < entries.size() && (maxEntries == 0 || n < maxEntries); ++pos) {
    const auto& e = entries[pos];
    if ((flags & QCOLL_SKIPCATEGORIES) && e.type == QENTRY_CATEGORY) continue;
    if (flags & QCOLL_NOTEID) {
      putU32(buf, e.noteId);
      putU16(buf, e.type);
    }
    if (flags & QCOLL_SUMMARY) {
      size_t nv = std::min<size_t>(e.values.size(), QCOLL_MAX_VALUES);
      putU16(buf, static_cast<uint16_t>(nv));
      for (size_t i = 0; i < nv; ++i) {
        putU16(buf, e.values[i].type);
        putU32(buf, static_cast<uint32_t>(e.values[i].value.size()));
        buf.insert(buf.end(), e.values[i].value.begin(), e.values[i].value.end());
      }
    }
    if (buf.size() > QMEM_MAX) return QERR_TOO_LARGE;
    ++n;
  }
  bool remaining = false;
  for (size_t p = pos; p < entries.size(); ++p)
    if (!((flags & QCOLL_SKIPCATEGORIES) && entries[p].type == QENTRY_CATEGORY)) {
      remaining = true;
      break;
    }
  *position = static_cast<uint32_t>(pos);
  if (count) *count = n;
  if (more) *more = remaining;
  *hBuffer = rt::newBlock(std::move(buf));
  return 0;
}

QUILLO_API QSTATUS qcCollectionClose(QHANDLE hColl) {
  if (!rt::find<Collection>(hColl)) return QERR_BAD_HANDLE;
  rt::removeObject(hColl);
  return 0;
}

QUILLO_API QSTATUS qcFolderAdd(QDBHANDLE hDb, QNOTEID folderId, QHANDLE idTable) {
  return folderChange(hDb, folderId, idTable, true);
}

QUILLO_API QSTATUS qcFolderRemove(QDBHANDLE hDb, QNOTEID folderId, QHANDLE idTable) {
  return folderChange(hDb, folderId, idTable, false);
}
}
