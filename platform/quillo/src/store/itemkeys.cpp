// itemkeys: keys of item values, and the item rows written with them.
#include "store/itemkeys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "store/formula_glue.h"
#include "store/values.h"
#include "time/qtime.h"

namespace quillo::store {

namespace {

// Longer texts are left to the formula: keys stay small, and the index ordered.
constexpr size_t kMaxTextKey = 200;

}  // namespace

void putOrdered(std::string& k, uint64_t u) {
  for (int s = 56; s >= 0; s -= 8) k += static_cast<char>((u >> s) & 0xFF);
}

uint64_t orderedNumber(double d) {
  if (d == 0) d = 0;  // -0 equals 0
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return (u >> 63) ? ~u : u | (uint64_t{1} << 63);
}

double numberOfOrdered(uint64_t code) {
  uint64_t u = code >> 63 ? code ^ (uint64_t{1} << 63) : ~code;
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

std::string pastNameKeys(const std::string& prefix) {
  std::string end = prefix;
  end.back() = '\x20';
  return end;
}

std::string nameKeyPrefix(std::string_view name) {
  std::string f = fold(name), out;
  out.reserve(f.size() + 1);
  for (char c : f) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20) {
      out += '\x1E';
      out += static_cast<char>(b + 0x40);
    } else {
      out += c;
    }
  }
  out += '\x1F';
  return out;
}

char tagOf(formula::Kind k) {
  switch (k) {
    case formula::Kind::Number:
      return keytag::kNumber;
    case formula::Kind::Time:
      return keytag::kTime;
    default:
      return keytag::kText;
  }
}

char kindByte(formula::Kind k) {
  return static_cast<char>(static_cast<int>(k) + 1);
}

std::optional<std::string> elementKey(const std::string& prefix, const formula::Value& v, size_t i) {
  std::string k = prefix;
  k += tagOf(v.kind());
  switch (v.kind()) {
    case formula::Kind::Number: {
      double d = v.numberList()[i];
      if (std::isnan(d)) return std::nullopt;
      putOrdered(k, orderedNumber(d));
      return k;
    }
    case formula::Kind::Time: {
      const formula::TimeEntry& e = v.timeList()[i];
      if (e.range) return std::nullopt;
      // dated times compare by their instant; times of day and bare dates compare in local time
      TIMEDATE t = time::normalise(TIMEDATE{e.start.lo, e.start.hi});
      if (time::kindOf(t) != time::Kind::Dated) return std::nullopt;
      int64_t at = static_cast<int64_t>(time::dayOf(t)) * QTICKS_PER_DAY + t.lo;
      putOrdered(k, static_cast<uint64_t>(at) ^ (uint64_t{1} << 63));
      return k;
    }
    case formula::Kind::Text:
      return textKey(prefix, v.textList()[i]);
  }
  return std::nullopt;
}

std::optional<std::string> textKey(const std::string& prefix, std::string_view text) {
  std::string f = formula::fold(text);
  if (f.size() > kMaxTextKey) return std::nullopt;
  std::string k;
  k.reserve(prefix.size() + 1 + f.size());
  k += prefix;
  k += keytag::kText;
  k += f;
  return k;
}

std::vector<std::vector<std::string>> itemKeys(const std::vector<Item>& items) {
  std::vector<std::vector<std::string>> out(items.size());
  std::unordered_map<std::string, formula::Kind> kindOfName;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string prefix = nameKeyPrefix(items[i].name);
    formula::Value v = formulaValueOf(items[i]);
    auto [at, first] = kindOfName.try_emplace(prefix, v.kind());
    if (!first && at->second != v.kind()) {
      out[i].push_back(prefix + keytag::kLeftOut);
      continue;
    }
    auto& keys = out[i];
    bool unjudged = false;
    for (size_t e = 0; e < v.size(); ++e) {
      // NaN equals nothing and orders against nothing: as if the element were not there
      if (v.isNumber() && std::isnan(v.numberList()[e])) continue;
      if (auto k = elementKey(prefix, v, e))
        keys.push_back(std::move(*k));
      else
        unjudged = true;
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (unjudged) keys.push_back(prefix + keytag::kUnjudged + kindByte(v.kind()));
    if (keys.empty()) keys.push_back(prefix + keytag::kEmpty + kindByte(v.kind()));
  }
  return out;
}

namespace {

void bindKey(Stmt& s, int i, const std::string& k) {
  s.blob(i, k.data(), k.size());
}

// The name prefix a key starts with (escaping keeps 0x1F out of the name itself).
std::string_view prefixOf(const std::string& key) {
  return std::string_view(key).substr(0, key.find('\x1F') + 1);
}

// The keys after the first of an item go to `ikey`, and so does the first key of a second item of a name:
// a note with a row there under a name holds several values of it.
std::vector<std::string_view> extraKeys(const std::vector<std::vector<std::string>>& keys) {
  std::vector<std::string_view> named, out;
  for (const auto& ks : keys) {
    std::string_view name = prefixOf(ks[0]);
    bool again = std::find(named.begin(), named.end(), name) != named.end();
    if (!again) named.push_back(name);
    for (size_t j = again ? 0 : 1; j < ks.size(); ++j) out.push_back(ks[j]);
  }
  return out;
}

// A file whose layout has no `ikey` table yet (opened by a handle that could not upgrade it) is re-keyed
// whole when it is upgraded.
QSTATUS insertExtraKeys(Database& db, QNOTEID id, const std::vector<std::string_view>& keys) {
  if (keys.empty()) return 0;
  sqlite3_stmt* raw = db.prepare("INSERT OR IGNORE INTO ikey(note_id, vkey) VALUES(?, ?)");
  if (!raw) return 0;
  for (std::string_view k : keys) {
    Stmt ins(raw);
    ins.bind(1, id).blob(2, k.data(), k.size());
    if (QSTATUS st = statusOf(ins.step())) return st;
  }
  return 0;
}

QSTATUS writeExtraKeys(Database& db, QNOTEID id, const std::vector<std::vector<std::string>>& keys) {
  return insertExtraKeys(db, id, extraKeys(keys));
}

QSTATUS removeExtraKeys(Database& db, QNOTEID id) {
  sqlite3_stmt* raw = db.prepare("DELETE FROM ikey WHERE note_id = ?");
  if (!raw) return 0;
  Stmt del(raw);
  del.bind(1, id);
  return statusOf(del.step());
}

// The extra keys of a stored note made those of `keys`, writing only the rows that differ.
QSTATUS replaceExtraKeys(Database& db, QNOTEID id, const std::vector<std::vector<std::string>>& keys) {
  std::vector<std::string_view> wanted = extraKeys(keys);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<std::string> stale;
  std::vector<std::string_view> missing;
  {
    sqlite3_stmt* raw = db.prepare("SELECT vkey FROM ikey WHERE note_id = ? ORDER BY vkey");
    if (!raw) return 0;
    Stmt q(raw);
    q.bind(1, id);
    size_t at = 0;  // both ascending: the table's key is (note_id, vkey), its blobs compared as bytes
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      auto p = static_cast<const char*>(sqlite3_column_blob(q.get(), 0));
      std::string_view k(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(q.get(), 0)));
      while (at < wanted.size() && wanted[at] < k) missing.push_back(wanted[at++]);
      if (at < wanted.size() && wanted[at] == k)
        ++at;
      else
        stale.emplace_back(k);
    }
    if (rc != SQLITE_DONE) return statusOf(rc);
    while (at < wanted.size()) missing.push_back(wanted[at++]);
  }
  if (!stale.empty()) {
    sqlite3_stmt* raw = db.prepare("DELETE FROM ikey WHERE note_id = ? AND vkey = ?");
    if (!raw) return QERR_INTERNAL;
    for (const auto& k : stale) {
      Stmt del(raw);
      del.bind(1, id);
      bindKey(del, 2, k);
      if (QSTATUS st = statusOf(del.step())) return st;
    }
  }
  return insertExtraKeys(db, id, missing);
}

QSTATUS insertItemRows(Database& db, QNOTEID id, size_t from, const std::vector<Item>& items,
                       const std::vector<std::vector<std::string>>& keys) {
  if (from >= items.size()) return 0;
  sqlite3_stmt* raw = db.prepare(
      "INSERT INTO item(note_id, ord, name, type, flags, value, vkey) VALUES(?, ?, ?, ?, ?, ?, ?)");
  if (!raw) return QERR_INTERNAL;
  for (size_t i = from; i < items.size(); ++i) {
    const Item& it = items[i];
    Stmt ins(raw);
    ins.bind(1, id).bind(2, static_cast<int64_t>(i)).bind(3, it.name).bind(4, it.type).bind(5, it.flags);
    ins.blob(6, it.value.data(), it.value.size());
    bindKey(ins, 7, keys[i][0]);
    if (QSTATUS st = statusOf(ins.step())) return st;
  }
  return 0;
}

bool sameBytes(sqlite3_stmt* q, int c, const void* p, size_t n) {
  const void* stored = sqlite3_column_blob(q, c);
  return static_cast<size_t>(sqlite3_column_bytes(q, c)) == n && (n == 0 || std::memcmp(stored, p, n) == 0);
}

// How a stored row differs from the item written at its place.
enum class RowChange : uint8_t { None, Item, ItemAndKey };

// The stored rows of a note against `items` place by place (`stored` receives how many there are); `out`
// stays empty when the rows are not at the places 0, 1, ... this store writes (another writer's gaps).
QSTATUS compareRows(Database& db, QNOTEID id, const std::vector<Item>& items,
                    const std::vector<std::vector<std::string>>& keys,
                    std::optional<std::vector<RowChange>>& out, size_t& stored) {
  sqlite3_stmt* raw =
      db.prepare("SELECT ord, name, type, flags, value, vkey FROM item WHERE note_id = ? ORDER BY ord");
  if (!raw) return QERR_INTERNAL;
  Stmt q(raw);
  q.bind(1, id);
  std::vector<RowChange> changes;
  changes.reserve(items.size());
  stored = 0;
  bool inPlace = true;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    if (q.i64(0) != static_cast<int64_t>(stored)) inPlace = false;
    if (inPlace && stored < items.size()) {
      const Item& it = items[stored];
      const std::string& key = keys[stored][0];
      bool sameItem = sameBytes(raw, 1, it.name.data(), it.name.size()) && q.i64(2) == it.type &&
                      q.i64(3) == it.flags && sameBytes(raw, 4, it.value.data(), it.value.size());
      bool sameKey = sameBytes(raw, 5, key.data(), key.size());
      changes.push_back(!sameKey ? RowChange::ItemAndKey : sameItem ? RowChange::None : RowChange::Item);
    }
    ++stored;
  }
  if (rc != SQLITE_DONE) return statusOf(rc);
  if (inPlace) out = std::move(changes);
  return 0;
}

// Replaces the stored items of a note by `items`, writing only the rows that differ from those stored (a
// row rewritten costs its pages and those of the key index; most saves change an item or two).
QSTATUS updateItemRows(Database& db, QNOTEID id, const std::vector<Item>& items,
                       const std::vector<std::vector<std::string>>& keys) {
  std::optional<std::vector<RowChange>> changes;
  size_t stored = 0;
  QSTATUS st;
  if ((st = compareRows(db, id, items, keys, changes, stored))) return st;
  if (!changes) {
    Stmt del(db.prepare("DELETE FROM item WHERE note_id = ?"));
    if (!del) return QERR_INTERNAL;
    del.bind(1, id);
    if ((st = statusOf(del.step()))) return st;
    if ((st = insertItemRows(db, id, 0, items, keys))) return st;
    return replaceExtraKeys(db, id, keys);
  }
  for (size_t i = 0; i < changes->size(); ++i) {
    RowChange c = (*changes)[i];
    if (c == RowChange::None) continue;
    const Item& it = items[i];
    // the key index is written only for a row whose key changed
    Stmt upd(db.prepare(
        c == RowChange::ItemAndKey
            ? "UPDATE item SET name = ?1, type = ?2, flags = ?3, value = ?4, vkey = ?7 WHERE note_id = ?5 "
              "AND ord = ?6"
            : "UPDATE item SET name = ?1, type = ?2, flags = ?3, value = ?4 WHERE note_id = ?5 AND ord = "
              "?6"));
    if (!upd) return QERR_INTERNAL;
    upd.bind(1, it.name).bind(2, it.type).bind(3, it.flags);
    upd.blob(4, it.value.data(), it.value.size());
    upd.bind(5, id).bind(6, static_cast<int64_t>(i));
    if (c == RowChange::ItemAndKey) bindKey(upd, 7, keys[i][0]);
    if ((st = statusOf(upd.step()))) return st;
  }
  if (stored > items.size()) {
    Stmt del(db.prepare("DELETE FROM item WHERE note_id = ? AND ord >= ?"));
    if (!del) return QERR_INTERNAL;
    del.bind(1, id).bind(2, static_cast<int64_t>(items.size()));
    if ((st = statusOf(del.step()))) return st;
  }
  if ((st = insertItemRows(db, id, stored, items, keys))) return st;
  return replaceExtraKeys(db, id, keys);
}

}  // namespace

QSTATUS writeItemRows(Database& db, QNOTEID id, bool isNew, const std::vector<Item>& items) {
  auto keys = itemKeys(items);
  if (!isNew) return updateItemRows(db, id, items, keys);
  if (QSTATUS st = insertItemRows(db, id, 0, items, keys)) return st;
  return writeExtraKeys(db, id, keys);
}

QSTATUS removeItemRows(Database& db, QNOTEID id) {
  Stmt del(db.prepare("DELETE FROM item WHERE note_id = ?"));
  if (!del) return QERR_INTERNAL;
  del.bind(1, id);
  if (QSTATUS st = statusOf(del.step())) return st;
  return removeExtraKeys(db, id);
}

namespace {

struct StoredItems {
  std::vector<int64_t> ords;
  std::vector<Item> items;
};

QSTATUS updateKeys(Database& db, QNOTEID id, const StoredItems& s) {
  auto keys = itemKeys(s.items);
  Stmt upd(db.prepare("UPDATE item SET vkey = ? WHERE note_id = ? AND ord = ?"));
  if (!upd) return QERR_INTERNAL;
  QSTATUS st;
  for (size_t i = 0; i < keys.size(); ++i) {
    bindKey(upd, 1, keys[i][0]);
    upd.bind(2, id).bind(3, s.ords[i]);
    if ((st = statusOf(upd.step()))) return st;
    sqlite3_reset(upd.get());
  }
  if ((st = removeExtraKeys(db, id))) return st;
  return writeExtraKeys(db, id, keys);
}

}  // namespace

QSTATUS appendTextListRow(Database& db, QNOTEID id, std::string_view name,
                          const std::vector<std::string>& entries) {
  struct Row {
    int64_t ord = 0;
    uint16_t type = 0;
    std::vector<uint8_t> value;
    std::string vkey;
  };
  std::optional<Row> row;
  {
    Stmt q(db.prepare("SELECT ord, type, value, vkey FROM item WHERE note_id = ? AND name = ?"));
    if (!q) return QERR_INTERNAL;
    q.bind(1, id).bind(2, name);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      if (row) return QERR_NOT_SUPPORTED;  // a second item of the name: its keys are shared
      const std::vector<uint8_t> key = q.bytes(3);
      row = Row{q.i64(0), static_cast<uint16_t>(q.i64(1)), q.bytes(2), std::string(key.begin(), key.end())};
    }
    if (rc != SQLITE_DONE) return statusOf(rc);
  }
  TextEntries held;
  if (!row || row->type != QTYPE_TEXT_LIST || !held.read(row->type, row->value) || held.size() == 0)
    return QERR_NOT_SUPPORTED;
  if (held.size() + entries.size() > 0xFFFF) return QERR_TOO_LARGE;
  size_t bytes = row->value.size() + 2 * entries.size();
  for (const auto& e : entries) {
    if (e.size() >= 0xFFFF) return QERR_NOT_SUPPORTED;
    bytes += e.size();
  }
  if (bytes > QITEM_MAX_VALUE) return QERR_TOO_LARGE;
  // the layout: the count, the lengths, the texts; the new lengths and texts go after those held
  const size_t count = held.size(), lengthsEnd = 2 + 2 * count;
  std::vector<uint8_t> value;
  value.reserve(bytes);
  putU16(value, static_cast<uint16_t>(count + entries.size()));
  value.insert(value.end(), row->value.begin() + 2, row->value.begin() + static_cast<long>(lengthsEnd));
  for (const auto& e : entries) putU16(value, static_cast<uint16_t>(e.size()));
  value.insert(value.end(), row->value.begin() + static_cast<long>(lengthsEnd), row->value.end());
  for (const auto& e : entries) value.insert(value.end(), e.begin(), e.end());

  // The keys a whole rewrite would give: the list's text keys sorted and unique, the first in the row, the
  // others and the mark of texts the keys leave to the formula (last among them) in `ikey`.
  const std::string prefix = nameKeyPrefix(name);
  const std::string unjudged = prefix + keytag::kUnjudged + kindByte(formula::Kind::Text);
  const bool firstIsText = row->vkey.size() > prefix.size() && row->vkey[prefix.size()] == keytag::kText;
  if (!firstIsText && row->vkey != unjudged) return QERR_NOT_SUPPORTED;
  std::vector<std::string> added;
  bool anyUnjudged = false;
  for (const auto& e : entries) {
    if (auto k = textKey(prefix, e))
      added.push_back(std::move(*k));
    else
      anyUnjudged = true;
  }
  std::string first = row->vkey;
  auto least = std::min_element(added.begin(), added.end());
  if (least != added.end() && (!firstIsText || *least < first)) first = *least;
  std::vector<std::string_view> extra;
  if (first != row->vkey) extra.push_back(row->vkey);  // the former first: a text key, or the mark
  for (const auto& k : added)
    if (k != first) extra.push_back(k);
  if (anyUnjudged && first != unjudged) extra.push_back(unjudged);

  Stmt upd(db.prepare(first == row->vkey
                          ? "UPDATE item SET value = ?1 WHERE note_id = ?2 AND ord = ?3"
                          : "UPDATE item SET value = ?1, vkey = ?4 WHERE note_id = ?2 AND ord = ?3"));
  if (!upd) return QERR_INTERNAL;
  // the list is bound where it lies (it outlives the statement's step): a copy of a list of many lines costs
  // as much as building it
  sqlite3_bind_blob(upd.get(), 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  upd.bind(2, id).bind(3, row->ord);
  if (first != row->vkey) bindKey(upd, 4, first);
  if (QSTATUS st = statusOf(upd.step())) return st;
  return insertExtraKeys(db, id, extra);
}

QSTATUS rekeyNote(Database& db, QNOTEID id) {
  StoredItems s;
  {
    Stmt q(db.prepare("SELECT ord, name, type, flags, value FROM item WHERE note_id = ? ORDER BY ord"));
    if (!q) return QERR_INTERNAL;
    q.bind(1, id);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      s.ords.push_back(q.i64(0));
      s.items.push_back(
          Item{q.text(1), static_cast<uint16_t>(q.i64(2)), static_cast<uint16_t>(q.i64(3)), q.bytes(4)});
    }
    if (rc != SQLITE_DONE) return statusOf(rc);
  }
  return updateKeys(db, id, s);
}

QSTATUS rekeyAll(Database& db) {
  QSTATUS st = db.exec(
      "CREATE TABLE IF NOT EXISTS ikey (note_id INTEGER NOT NULL, vkey BLOB NOT NULL, PRIMARY KEY (note_id, "
      "vkey)) WITHOUT ROWID; DELETE FROM ikey; CREATE INDEX IF NOT EXISTS ikey_vkey ON ikey(vkey, note_id);");
  if (st) return st;
  std::vector<std::pair<QNOTEID, StoredItems>> notes;
  {
    sql::Statement all(db.conn,
                       "SELECT note_id, ord, name, type, flags, value FROM item ORDER BY note_id, ord");
    if (!all) return QERR_INTERNAL;
    int rc;
    while ((rc = all.step()) == SQLITE_ROW) {
      auto id = static_cast<QNOTEID>(all.i64(0));
      if (notes.empty() || notes.back().first != id) notes.emplace_back(id, StoredItems{});
      auto& s = notes.back().second;
      s.ords.push_back(all.i64(1));
      s.items.push_back(Item{all.text(2), static_cast<uint16_t>(all.i64(3)),
                             static_cast<uint16_t>(all.i64(4)), all.bytes(5)});
    }
    if (rc != SQLITE_DONE) return statusOf(rc);
  }
  for (const auto& [id, s] : notes)
    if ((st = updateKeys(db, id, s))) return st;
  Stmt v(db.prepare(
      "INSERT INTO dbinfo(key, value) VALUES('itemkeys', ?) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value"));
  if (!v) return QERR_INTERNAL;
  v.bind(1, kItemKeysVersion);
  return statusOf(v.step());
}

}  // namespace quillo::store
