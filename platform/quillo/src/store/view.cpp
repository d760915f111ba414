// view: view entries kept current, find, design lookup, collections and folders.
#include "store/view.h"

#include <quillo/nquillo.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "os/text.h"
#include "runtime/runtime.h"
#include "store/formula_glue.h"
#include "store/itemkeys.h"
#include "store/judge.h"
#include "store/noteitems.h"
#include "store/remote_db.h"
#include "store/store.h"
#include "store/values.h"
#include "time/qtime.h"

namespace quillo::store {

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
// A text is seen where it is: in the item's value or in `decoded`.
struct Key {
  int kind = 0;
  double num = 0;
  TIMEDATE td{QTIME_NO_TIME, 0};
  std::string_view text;
  std::string decoded;
  Key() = default;
  Key(const Key&) = delete;
};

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

// Whether an item holds one value, which expanding gives back as it is.
bool singleValued(const Item& it) {
  return it.type == QTYPE_TEXT || (it.type == QTYPE_NUMBER && it.value.size() == 8);
}

void keyOf(const Item& it, Key& k) {
  // the common single values without decoding them into lists
  if (it.type == QTYPE_TEXT) {
    if (!it.value.empty()) {
      k.kind = 3;
      k.text = std::string_view(reinterpret_cast<const char*>(it.value.data()), it.value.size());
    }
    return;
  }
  if (it.type == QTYPE_NUMBER && it.value.size() == 8) {
    k.kind = 1;
    std::memcpy(&k.num, it.value.data(), 8);
    return;
  }
  if (auto t = decodeTexts(it.type, it.value)) {
    if (!t->empty() && !(*t)[0].empty()) {
      k.kind = 3;
      k.decoded = std::move((*t)[0]);
      k.text = k.decoded;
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
        k.decoded = std::move(v[0]);
        k.text = k.decoded;
      }
    }
  }
}

// Sort keys in comparable form: per sorted column a segment whose bytes order as the values (empty, then
// numbers, times, texts; texts folded unless the column is case-sensitive; a descending column's bytes
// inverted), then the note id and the expanded value's place, so that equal values keep note-id order.
constexpr char kSegEmpty = 0x01, kSegNumber = 0x02, kSegTime = 0x03, kSegText = 0x04;

void appendSegment(std::string& out, const Key& k, bool caseSensitive, bool descending) {
  size_t start = out.size();
  switch (k.kind) {
    case 1:
      out += kSegNumber;
      putOrdered(out, orderedNumber(k.num));
      break;
    case 2: {
      // no time first, then times of day, then dates (at local midnight) and dated times by their instant
      out += kSegTime;
      TIMEDATE t = time::normalise(k.td);
      time::Kind kind = time::kindOf(t);
      int64_t at = 0;
      char cls = 0;
      if (kind == time::Kind::TimeOnly) {
        cls = 1;
        at = t.lo;
      } else if (kind != time::Kind::None) {
        cls = 2;
        at = time::diffHundredths(t, TIMEDATE{0, QDAY_1970});
      }
      out += cls;
      putOrdered(out, static_cast<uint64_t>(at) ^ (uint64_t{1} << 63));
      break;
    }
    case 3: {
      out += kSegText;
      // a NUL inside the text is escaped, so that the end mark (two of them) stays unique
      auto put = [&](std::string_view t) {
        if (t.find('\0') == std::string_view::npos) {
          out.append(t);
          return;
        }
        for (char c : t) {
          out += c;
          if (c == '\0') out += '\xFF';
        }
      };
      // ASCII folds byte by byte, as fold would
      bool ascii = std::all_of(k.text.begin(), k.text.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (caseSensitive) {
        put(k.text);
      } else if (ascii) {
        size_t from = out.size();
        put(k.text);
        for (size_t i = from; i < out.size(); ++i)
          if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
      } else {
        put(fold(k.text));
      }
      out.append(2, '\0');
      break;
    }
    default:
      out += kSegEmpty;
  }
  if (descending)
    for (size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(~out[i]);
}

// The end of the segment that starts at `at`.
size_t segmentEnd(std::string_view key, size_t at, bool descending) {
  auto byte = [&](size_t i) {
    auto b = static_cast<unsigned char>(key[i]);
    return static_cast<unsigned char>(descending ? ~b : b);
  };
  switch (byte(at)) {
    case kSegNumber:
      return at + 9;
    case kSegTime:
      return at + 10;
    case kSegText: {
      size_t i = at + 1;
      while (i + 1 < key.size() && !(byte(i) == 0 && byte(i + 1) == 0)) i += byte(i) == 0 ? 2 : 1;
      return i + 2;
    }
    default:
      return at + 1;
  }
}

void putBigEndian32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

Item emptyText(const std::string& name) {
  return Item{name, QTYPE_TEXT, QITEM_SUMMARY, {}};
}

// What a view shows, compiled once per design.
struct Design {
  std::string name;
  bool folder = false;
  std::vector<ViewColumn> columns;
  std::optional<CompiledFormula> selection;
  std::vector<std::optional<CompiledFormula>> columnFormulas;
  int expandColumn = -1;
  std::vector<size_t> sorted;      // the sorted columns, in order
  std::vector<size_t> categories;  // the column of each category level
  std::vector<size_t> catOrdinal;  // its place among the sorted columns
  // formulas reading the clock give other values at another time: such a view is computed whole
  bool volatileFormulas = false;
  // the items a row is made of (its columns' and those their formulas read), those the selection reads, and
  // both (what a changed note is read for)
  ItemNames shown = ItemNames::every(), selected = ItemNames::every(), both = ItemNames::every();
};

QSTATUS loadDesign(Database& snap, QNOTEID viewId, Design& d) {
  Note vn;
  QSTATUS st = snap.loadNote(viewId, true, false, vn);
  if (st == QERR_NOTE_INVALID) return QERR_DESIGN_NOT_FOUND;
  if (st) return st;
  if ((vn.row.cls & 0x7FFF) != QNOTE_CLASS_VIEW || vn.row.deleted) return QERR_DESIGN_NOT_FOUND;
  d.name = os::text::split(itemText(vn.items, "$TITLE"), '|')[0];
  d.folder = itemText(vn.items, "$ViewFlags").find('C') != std::string::npos;
  for (const auto& c : itemTexts(vn.items, "$ViewColumns")) {
    auto parts = os::text::split(c, '\t');
    while (parts.size() < 4) parts.emplace_back();
    for (size_t i = 4; i < parts.size(); ++i) parts[3] += "\t" + parts[i];  // a tab inside a formula
    d.columns.push_back({parts[0], parts[1], parts[2], parts[3]});
  }
  std::string selSrc = itemText(vn.items, "$ViewSelection");
  if (!d.folder && !selSrc.empty()) {
    d.selection = formulaFromSource(selSrc);
    if (!d.selection) return QERR_FORMULA_SYNTAX;
    d.volatileFormulas = formula::isVolatile(*d.selection->f);
  }
  for (const auto& c : d.columns) {
    if (c.kind == "formula") {
      d.columnFormulas.push_back(formulaFromSource(c.expr));
      if (!d.columnFormulas.back()) return QERR_FORMULA_SYNTAX;
      d.volatileFormulas = d.volatileFormulas || formula::isVolatile(*d.columnFormulas.back()->f);
    } else {
      d.columnFormulas.emplace_back();
    }
  }
  std::vector<std::string> shown;
  for (size_t i = 0; i < d.columns.size(); ++i) {
    if (d.columnFormulas[i]) {
      auto names = formula::itemsRead(*d.columnFormulas[i]->f);
      shown.insert(shown.end(), names.begin(), names.end());
    } else {
      shown.push_back(d.columns[i].expr);
    }
  }
  d.shown = ItemNames(shown);
  d.selected = ItemNames(d.selection ? formula::itemsRead(*d.selection->f) : std::vector<std::string>{});
  d.both = d.shown;
  if (d.selection) d.both.add(d.selected);
  for (size_t i = 0; i < d.columns.size(); ++i) {
    const auto& c = d.columns[i];
    if (!c.sorted()) continue;
    if (d.expandColumn < 0 && c.expand()) d.expandColumn = static_cast<int>(i);
    if (c.categorized()) {
      d.categories.push_back(i);
      d.catOrdinal.push_back(d.sorted.size());
    }
    d.sorted.push_back(i);
  }
  return 0;
}

// Category entries before a row: one for each level from the first whose value differs from the row before.
uint16_t headsOf(const Design& d, const ViewRow* prev, const ViewRow& row) {
  size_t levels = d.categories.size();
  if (levels == 0) return 0;
  if (!prev) return static_cast<uint16_t>(levels);
  std::string_view a = prev->key(), b = row.key();
  size_t pa = 0, pb = 0, level = 0;
  for (size_t s = 0; s < d.sorted.size() && level < levels; ++s) {
    bool desc = d.columns[d.sorted[s]].descending();
    size_t ea = segmentEnd(a, pa, desc), eb = segmentEnd(b, pb, desc);
    if (d.catOrdinal[level] == s) {
      if (a.substr(pa, ea - pa) != b.substr(pb, eb - pb)) return static_cast<uint16_t>(levels - level);
      ++level;
    }
    pa = ea;
    pb = eb;
  }
  return 0;
}

void packValue(std::string& out, const Item& it) {
  out += static_cast<char>(it.type & 0xFF);
  out += static_cast<char>(it.type >> 8);
  uint32_t n = static_cast<uint32_t>(it.value.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(reinterpret_cast<const char*>(it.value.data()), it.value.size());
}

// The rows of one document (none when the selection rejects it).
QSTATUS rowsOfNote(const Design& d, Database& snap, const formula::Environment& env, QNOTEID id,
                   std::vector<Item>& items, const NoteRow& row, bool sure, std::vector<RowPtr>& out) {
  if (d.selection && !sure) {
    EvalOutcome r = evaluateFormula(*d.selection, &items, &row, Mode::Search, snap.path, &env);
    if (r.status || !r.selected) return 0;
  }
  // the column values point at the note's items; those computed or missing are kept here (never more than
  // one a column, so the pointers stay put)
  std::vector<Item> made;
  auto make = [&](Item it) {
    if (made.empty()) made.reserve(d.columns.size());
    made.push_back(std::move(it));
    return &made.back();
  };
  std::vector<const Item*> values(d.columns.size());
  size_t packed = 0;
  for (size_t i = 0; i < d.columns.size(); ++i) {
    const auto& c = d.columns[i];
    if (d.columnFormulas[i]) {
      EvalOutcome r = evaluateFormula(*d.columnFormulas[i], &items, &row, Mode::Column, snap.path, &env);
      values[i] =
          make(r.status ? emptyText(c.title) : Item{c.title, r.type, QITEM_SUMMARY, std::move(r.value)});
    } else if (const Item* it = first(items, c.expr)) {
      values[i] = it;
    } else {
      values[i] = make(emptyText(c.expr));
    }
    packed += 6 + values[i]->value.size();
  }
  std::vector<Item> expanded;
  bool expand = d.expandColumn >= 0 && !singleValued(*values[static_cast<size_t>(d.expandColumn)]);
  if (expand) expanded = explode(*values[static_cast<size_t>(d.expandColumn)]);
  size_t n = expand ? expanded.size() : 1;
  for (size_t j = 0; j < n; ++j) {
    if (expand) values[static_cast<size_t>(d.expandColumn)] = &expanded[j];
    auto r = std::make_shared<ViewRow>();
    r->noteId = id;
    r->bytes.reserve(packed + 32 * d.sorted.size() + 8);
    for (size_t s : d.sorted) {
      const auto& c = d.columns[s];
      Key k;
      keyOf(*values[s], k);
      appendSegment(r->bytes, k, c.caseSensitive(), c.descending());
    }
    putBigEndian32(r->bytes, id);
    putBigEndian32(r->bytes, static_cast<uint32_t>(j));
    r->keyLength = static_cast<uint32_t>(r->bytes.size());
    for (const Item* v : values) packValue(r->bytes, *v);
    out.push_back(std::move(r));
  }
  return 0;
}

// A live document: its id and the times a formula may read.
struct Doc {
  QNOTEID id;
  TIMEDATE created, modified;
};

// The documents a view shows a candidate for, ascending.
QSTATUS candidates(const Design& d, Database& snap, QNOTEID viewId, const std::optional<Judged>& judged,
                   std::vector<Doc>& out) {
  Stmt q(snap.prepare(d.folder
                          ? "SELECT n.note_id, n.created, n.modified FROM note n JOIN folder f ON "
                            "f.note_id = n.note_id WHERE f.folder_id = ? AND n.deleted = 0 AND (n.class & "
                            "0x7FFF) = 1 ORDER BY n.note_id"
                          : "SELECT note_id, created, modified FROM note WHERE ? >= 0 AND deleted = 0 AND "
                            "(class & 0x7FFF) = 1 ORDER BY note_id"));
  if (!q) return QERR_INTERNAL;
  q.bind(1, viewId);
  std::optional<IdSetCursor> maybe;
  if (judged) maybe.emplace(judged->maybe);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    auto id = static_cast<QNOTEID>(q.i64(0));
    if (!maybe || maybe->has(id)) out.push_back(Doc{id, q.td(1), q.td(2)});
  }
  return rc == SQLITE_DONE ? 0 : statusOf(rc);
}

// Every row of the view, from one pass over the candidates' items.
QSTATUS computeRows(const Design& d, Database& snap, const DbInfo& info, QNOTEID viewId,
                    std::vector<RowPtr>& rows) {
  std::optional<Judged> judged;
  if (d.selection) {
    QSTATUS st;
    judged = judgeSelection(snap, *d.selection, info, st);
    if (st) return st;
  }
  std::vector<Doc> docs;
  if (QSTATUS st = candidates(d, snap, viewId, judged, docs)) return st;
  std::optional<IdSetCursor> sure;
  if (judged) sure.emplace(judged->sure);
  formula::Environment env;
  env.userName = rt::identity();
  auto one = [&](const Doc& doc, std::vector<Item>& items) {
    NoteRow row;
    row.id = doc.id;
    row.created = doc.created;
    row.modified = doc.modified;
    return rowsOfNote(d, snap, env, doc.id, items, row, sure && sure->has(doc.id), rows);
  };
  Stmt maxId(snap.prepare("SELECT COALESCE(MAX(note_id), 0) FROM note"));
  int64_t span = maxId && maxId.step() == SQLITE_ROW ? maxId.i64(0) / 4 : 0;
  // a document the keys select needs only the items its row is made of
  bool allSure = judged && std::all_of(docs.begin(), docs.end(),
                                       [&, at = IdSetCursor(judged->sure)](const Doc& doc) mutable {
                                         return at.has(doc.id);
                                       });
  ItemNames names = d.shown;
  if (d.selection && !allSure) names.add(d.selected);
  // most notes: one walk over their items in note order; few among many: each one's items by its id
  bool most = docs.size() * 8 >= static_cast<size_t>(span);
  NoteItems reader(snap, info, std::move(names), most, docs.empty() ? 0 : docs.front().id,
                   docs.empty() ? 0 : docs.back().id);
  // the rows of notes the view does not show (other forms, design notes) left in SQLite, when they are many
  if (most && docs.size() * 4 < static_cast<size_t>(span) * 3) {
    std::vector<QNOTEID> ids;
    ids.reserve(docs.size());
    for (const auto& doc : docs) ids.push_back(doc.id);
    reader.onlyNotes(std::move(ids));
  }
  // reused from note to note, buffers and all
  std::vector<Item> items;
  QSTATUS st = 0;
  for (const auto& doc : docs)
    if ((st = reader.read(doc.id, items)) || (st = one(doc, items))) return st;
  // the first bytes after those every key shares (a column's segment tag, a common start of its texts)
  // decide most comparisons without following the key
  size_t common = rows.empty() ? 0 : rows[0]->key().size();
  for (const auto& r : rows) {
    std::string_view a = rows[0]->key(), b = r->key();
    size_t n = std::min({common, b.size()});
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    common = i;
  }
  std::vector<std::pair<uint64_t, RowPtr>> order;
  order.reserve(rows.size());
  for (auto& r : rows) {
    uint64_t head = 0;
    std::string_view k = r->key().substr(common);
    for (size_t i = 0; i < 8; ++i) head = head << 8 | (i < k.size() ? static_cast<unsigned char>(k[i]) : 0u);
    order.emplace_back(head, std::move(r));
  }
  std::sort(order.begin(), order.end(), [common](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first
                              : a.second->key().substr(common) < b.second->key().substr(common);
  });
  for (size_t i = 0; i < order.size(); ++i) rows[i] = std::move(order[i].second);
  return 0;
}

// A view as this process keeps it: its design, rows and the file state they show.
struct ViewState {
  std::mutex lock;
  bool valid = false;
  uint64_t file = 0;
  std::vector<uint8_t> dbid;
  int64_t designSeq = 0, lastChange = 0;
  std::shared_ptr<const Design> design;
  RowTree rows;
  std::unordered_multimap<QNOTEID, RowPtr> rowsOfNote;
  std::shared_ptr<ViewData> published;
};

std::mutex& statesLock() {
  static auto* m = new std::mutex;
  return *m;
}

// The views kept, by (file path, view note), with the turn of their last use; under statesLock.
struct Kept {
  std::shared_ptr<ViewState> state;
  uint64_t used = 0;
};
struct States {
  std::map<std::pair<std::string, QNOTEID>, Kept> views;
  uint64_t turn = 0;
  size_t limit = 128;
};

States& states() {
  static auto* s = new States;
  return *s;
}

// The state of a view, made when there is none; beyond the limit the least recently used others are dropped
// (a caller still holding one keeps it whole; the view is computed whole on its next use).
std::shared_ptr<ViewState> stateOf(const std::string& path, QNOTEID viewId) {
  std::lock_guard lk(statesLock());
  States& all = states();
  Kept& k = all.views[{path, viewId}];
  if (!k.state) k.state = std::make_shared<ViewState>();
  k.used = ++all.turn;
  std::shared_ptr<ViewState> s = k.state;
  while (all.views.size() > all.limit) {
    auto oldest = all.views.end();
    for (auto it = all.views.begin(); it != all.views.end(); ++it)
      if (it->second.state != s && (oldest == all.views.end() || it->second.used < oldest->second.used))
        oldest = it;
    if (oldest == all.views.end()) break;
    all.views.erase(oldest);
  }
  return s;
}

HeadsOf headsFor(const std::shared_ptr<const Design>& d) {
  return [d](const ViewRow* prev, const ViewRow& row) { return headsOf(*d, prev, row); };
}

QSTATUS rebuild(ViewState& s, Database& snap, const DbInfo& info, QNOTEID viewId) {
  auto d = std::make_shared<Design>();
  if (QSTATUS st = loadDesign(snap, viewId, *d)) return st;
  std::vector<RowPtr> rows;
  if (QSTATUS st = computeRows(*d, snap, info, viewId, rows)) return st;
  s.rowsOfNote.clear();
  s.rowsOfNote.reserve(rows.size());
  for (const auto& r : rows) s.rowsOfNote.emplace(r->noteId, r);
  s.rows = RowTree::build(rows, headsFor(d));
  s.design = std::move(d);
  return 0;
}

// Brings the rows up to date with the notes changed since they were computed; false when that would cost
// more than computing them again.
bool catchUp(ViewState& s, Database& snap, QSTATUS& st) {
  const Design& d = *s.design;
  // the changed notes' rows (those a note read gives) with the items a row is made of, from one statement of
  // the same read: a note's rows come together, its items in note order
  std::vector<NoteRow> changed;
  std::vector<size_t> itemsFrom;  // where each changed note's items start in `taken`
  std::vector<Item> taken;
  {
    Stmt q(snap.prepare("SELECT n.note_id, " QSTORE_NOTE_ROW_COLUMNS
                        ", i.name, i.type, i.flags, i.value FROM note n LEFT JOIN item i ON i.note_id = "
                        "n.note_id WHERE n.modkey > ? ORDER BY n.modkey, i.ord"));
    if (!q) {
      st = QERR_INTERNAL;
      return false;
    }
    constexpr int kName = 11;  // after the note's id and its row
    q.bind(1, s.lastChange);
    size_t limit = std::max<size_t>(1000, s.rows.rows() / 8);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      auto id = static_cast<QNOTEID>(q.i64(0));
      if (changed.empty() || changed.back().id != id) {
        if (changed.size() == limit) return false;
        NoteRow& r = changed.emplace_back();
        r.id = id;
        readNoteRow(q, 1, r);
        itemsFrom.push_back(taken.size());
      }
      if (sqlite3_column_type(q.get(), kName) == SQLITE_NULL) continue;  // a note without items
      auto name = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), kName));
      std::string_view nm(name ? name : "", static_cast<size_t>(sqlite3_column_bytes(q.get(), kName)));
      if (!d.both.has(nm)) continue;
      Item& it = taken.emplace_back();
      it.name.assign(nm);
      it.type = static_cast<uint16_t>(q.i64(kName + 1));
      it.flags = static_cast<uint16_t>(q.i64(kName + 2));
      auto v = static_cast<const uint8_t*>(sqlite3_column_blob(q.get(), kName + 3));
      it.value.assign(v, v + (v ? sqlite3_column_bytes(q.get(), kName + 3) : 0));
    }
    if (rc != SQLITE_DONE) {
      st = statusOf(rc);
      return false;
    }
  }
  HeadsOf heads = headsFor(s.design);
  formula::Environment env;
  env.userName = rt::identity();
  std::vector<Item> items;
  for (size_t k = 0; k < changed.size(); ++k) {
    const NoteRow& row = changed[k];
    QNOTEID id = row.id;
    std::vector<RowPtr> rows;
    if (!row.deleted && (row.cls & 0x7FFF) == QNOTE_CLASS_DOCUMENT) {
      auto first = taken.begin() + static_cast<long>(itemsFrom[k]);
      auto last = k + 1 < changed.size() ? taken.begin() + static_cast<long>(itemsFrom[k + 1]) : taken.end();
      items.assign(std::make_move_iterator(first), std::make_move_iterator(last));
      if ((st = rowsOfNote(d, snap, env, id, items, row, false, rows))) return false;
    }
    auto [from, to] = s.rowsOfNote.equal_range(id);
    // a note's one row changed where the order stays: put in its place
    if (rows.size() == 1 && from != to && std::next(from) == to &&
        s.rows.replace(from->second->key(), rows[0], heads)) {
      from->second = std::move(rows[0]);
      continue;
    }
    for (auto it = from; it != to; ++it) s.rows.erase(it->second->key(), heads);
    s.rowsOfNote.erase(id);
    for (auto& r : rows) {
      s.rowsOfNote.emplace(id, r);
      s.rows.insert(std::move(r), heads);
    }
  }
  return true;
}

// `spare`: the entries published before, which no caller holds any more; when the rows were followed they
// show the same design, so only their rows are new.
void publish(ViewState& s, bool followed, std::shared_ptr<ViewData> spare) {
  const bool reused = followed && spare;
  std::shared_ptr<ViewData> v = reused ? std::move(spare) : std::make_shared<ViewData>();
  if (!reused) {
    v->name = s.design->name;
    v->folder = s.design->folder;
    v->columns = s.design->columns;
    v->categories = s.design->categories;
  }
  v->followed = followed;
  v->rows = s.rows;
  s.published = std::move(v);
}

}  // namespace

QSTATUS viewEntries(QDBHANDLE hDb, QNOTEID viewId, std::shared_ptr<const ViewData>& out) {
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) return remote::viewEntries(*r, viewId, out);
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  SnapshotLease lease{*db, nullptr};
  std::optional<ReadTx> own;
  // what decides whether the kept rows still hold, read once
  DbInfo info;
  // the file the reads see, which may since have been replaced at the path; a read transaction the caller
  // has open is the one the catch-up reads in
  uint64_t file = ownFile(*db);
  if (file) own.emplace(*db);
  if (file && sqlite3_get_autocommit(db->conn)) file = 0;
  if (file && (st = db->readInfo(info))) return st;
  if (!file) {
    own.reset();
    if ((st = snapshotDb(*db, lease.snap, &info))) return st;
    file = lease.snap->fileId;
  }
  Database& snap = lease.snap ? *lease.snap : *db;
  const int64_t lastChange = info.lastChange, designSeq = info.designSeq, purged = info.purged;
  std::vector<uint8_t>& dbid = info.dbid;
  std::shared_ptr<ViewState> s = stateOf(db->path, viewId);
  std::lock_guard lk(s->lock);
  bool same = s->valid && s->file == file && s->dbid == dbid && s->designSeq == designSeq;
  if (same && s->lastChange == lastChange) {
    out = s->published;
    return 0;
  }
  // notes removed without a stub leave no trace among the changes, nor does a folder's membership
  bool follow = same && lastChange > s->lastChange && purged <= s->lastChange && !s->design->folder &&
                !s->design->volatileFormulas;
  s->valid = false;
  // the rows this state alone holds are changed in place rather than copied, and so are the entries handed
  // out last when no caller holds them any more (only this state, under its lock, could give them out again)
  std::shared_ptr<ViewData> spare;
  if (s->published.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last caller's release
    spare = std::move(s->published);
    spare->rows = RowTree();
  }
  s->published.reset();
  st = 0;
  bool followed = follow && catchUp(*s, snap, st);
  if (!followed) {
    if (st) return st;
    if ((st = rebuild(*s, snap, info, viewId))) return st;
  }
  s->valid = true;
  s->file = file;
  s->dbid = std::move(dbid);
  s->designSeq = designSeq;
  s->lastChange = lastChange;
  publish(*s, followed, std::move(spare));
  out = s->published;
  return 0;
}

void setViewStateLimit(size_t views) {
  std::lock_guard lk(statesLock());
  states().limit = std::max<size_t>(views, 1);
}

uint16_t EntryRef::indent() const {
  return type() == QENTRY_CATEGORY ? part_ + static_cast<uint16_t>(v_.categories.size() - row_->heads)
                                   : static_cast<uint16_t>(v_.categories.size());
}

std::pair<uint16_t, std::string_view> EntryRef::raw(size_t column) const {
  if (type() == QENTRY_CATEGORY && column != v_.categories[indent()]) return {QTYPE_TEXT, {}};
  std::string_view p = row_->row.values();
  for (size_t c = 0;; ++c) {
    if (p.size() < 6) return {QTYPE_TEXT, {}};
    auto type =
        static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(p[2 + i])) << (8 * i);
    if (c == column) return {type, p.substr(6, n)};
    p.remove_prefix(6 + n);
  }
}

Item EntryRef::value(size_t column) const {
  auto [itemType, bytes] = raw(column);
  const ViewColumn& c = v_.columns[column];
  Item it;
  it.name = type() == QENTRY_CATEGORY && column != v_.categories[indent()] ? std::string()
            : c.kind == "formula"                                          ? c.title
                                                                           : c.expr;
  it.type = itemType;
  it.flags = QITEM_SUMMARY;
  it.value.assign(bytes.begin(), bytes.end());
  return it;
}

ViewEntry EntryRef::entry() const {
  ViewEntry e;
  e.type = type();
  e.noteId = noteId();
  e.indent = indent();
  for (size_t c = 0; c < v_.columns.size(); ++c) e.values.push_back(value(c));
  return e;
}

ViewEntry ViewData::entry(size_t i) const {
  ViewEntry out;
  forEach(i, [&](size_t, const EntryRef& e) {
    out = e.entry();
    return false;
  });
  return out;
}

void ViewData::forEach(size_t from, const std::function<bool(size_t, const EntryRef&)>& fn) const {
  RowTree::Cursor c(rows, from);
  for (size_t i = from; c.valid(); ++i, c.next()) {
    EntryRef::At at{c.row(), c.heads()};
    if (!fn(i, EntryRef(*this, &at, c.part()))) return;
  }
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
  v.forEach(0, [&](size_t i, const EntryRef& e) {
    if (category ? (e.type() != QENTRY_CATEGORY || e.indent() != 0) : e.type() != QENTRY_DOCUMENT)
      return true;
    for (const auto& val : renderValues(e.value(static_cast<size_t>(col)))) {
      std::string fv = cs ? val : fold(val);
      bool hit = (options & QFIND_PARTIAL) ? fv.compare(0, fkey.size(), fkey) == 0 : fv == fkey;
      if (hit) {
        out.push_back(i);
        break;
      }
    }
    return true;
  });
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
  if (auto r = findRemoteDb(hDb, st)) return remote::findDesign(*r, name, cls, priv, pattern, *id);
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  ReadTx tx(*db);
  return findDesignNote(*db, name, cls, priv, pattern, *id);
}

QSTATUS folderChange(QDBHANDLE hDb, QNOTEID folderId, QHANDLE idTable, bool add) {
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) return remote::folderChange(*r, folderId, idTable, add);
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
  const ViewData& v = *c->view;
  std::vector<uint8_t> buf;
  uint32_t n = 0;
  size_t pos = *position;
  bool remaining = false, tooLarge = false;
  v.forEach(pos, [&](size_t i, const EntryRef& e) {
    bool skip = (flags & QCOLL_SKIPCATEGORIES) && e.type() == QENTRY_CATEGORY;
    if (maxEntries != 0 && n >= maxEntries) {
      if (skip) return true;
      remaining = true;
      return false;
    }
    pos = i + 1;
    if (skip) return true;
    if (flags & QCOLL_NOTEID) {
      putU32(buf, e.noteId());
      putU16(buf, e.type());
    }
    if (flags & QCOLL_SUMMARY) {
      size_t nv = (flags & kCollectionAllValues) ? v.columns.size()
                                                 : std::min<size_t>(v.columns.size(), QCOLL_MAX_VALUES);
      putU16(buf, static_cast<uint16_t>(nv));
      for (size_t k = 0; k < nv; ++k) {
        auto [type, bytes] = e.raw(k);
        putU16(buf, type);
        putU32(buf, static_cast<uint32_t>(bytes.size()));
        buf.insert(buf.end(), bytes.begin(), bytes.end());
      }
    }
    if (buf.size() > QMEM_MAX) {
      tooLarge = true;
      return false;
    }
    ++n;
    return true;
  });
  if (tooLarge) return QERR_TOO_LARGE;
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
