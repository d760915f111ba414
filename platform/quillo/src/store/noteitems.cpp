// noteitems: items of notes in note order, those of some names only where that suffices.
#include "store/noteitems.h"

#include <algorithm>

#include "os/text.h"
#include "store/itemkeys.h"

namespace quillo::store {

namespace {

using os::text::isAscii;

// Every item row's key starts with its name's prefix (itemkeys.h): the rows of a name are those with a key
// from the prefix up to the byte after its end mark.
std::pair<std::string, std::string> keyRange(const std::string& name) {
  std::string lo = nameKeyPrefix(name), hi = pastNameKeys(lo);
  return {std::move(lo), std::move(hi)};
}

// The walk over the rows of notes ?1 to ?2; those of the notes of the id set at ?3 only when `only`; those of
// `names` names only (their key ranges at ?4, ?5, ...) unless it is every name (-1).
std::string walkSql(int names, bool only) {
  std::string sql =
      "SELECT note_id, name, type, flags, value FROM item NOT INDEXED WHERE note_id BETWEEN ?1 AND ?2";
  // the set before the keys: a row of another note is passed over without its key read
  if (only) sql += " AND inset(note_id, ?3)";
  for (int i = 0; i < names; ++i) {
    std::string lo = std::to_string(4 + 2 * i), hi = std::to_string(5 + 2 * i);
    sql += (i ? " OR " : " AND (") + std::string("(vkey >= ?") + lo + " AND vkey < ?" + hi + ")";
  }
  return sql + (names > 0 ? ")" : "") + " ORDER BY note_id, ord";
}

}  // namespace

ItemNames::ItemNames(const std::vector<std::string>& names) : every_(false) {
  for (const auto& n : names) {
    if (has(n)) continue;
    names_.push_back(n);
    ascii_ = ascii_ && isAscii(n);
  }
}

bool ItemNames::has(std::string_view name) const {
  if (every_) return true;
  bool plain = ascii_ && isAscii(name);
  for (const auto& n : names_)
    // ASCII names of other lengths never fold equal
    if ((!plain || n.size() == name.size()) && equalFolded(n, name)) return true;
  return false;
}

void ItemNames::add(const ItemNames& other) {
  if (every_) return;
  if (other.every_) {
    *this = every();
    return;
  }
  for (const auto& n : other.names_)
    if (!has(n)) {
      names_.push_back(n);
      ascii_ = ascii_ && isAscii(n);
    }
}

NoteItems::NoteItems(Database& snap, const DbInfo& info, ItemNames names, bool most, QNOTEID first,
                     QNOTEID last)
    : snap_(snap),
      names_(std::move(names)),
      most_(most),
      // a file keyed in this layout tells the rows of a name by their keys, inside SQLite; the rows of
      // others are told apart by their names here
      keyed_(snap.keyedItems && info.itemKeys == kItemKeysVersion),
      first_(first),
      last_(last) {
  none_ = !names_.everything() && names_.names().empty();
}

void NoteItems::start() {
  started_ = true;
  if (!most_ || none_) return;
  if (!names_.everything() && keyed_) {
    filtered_ = true;
    if (namedAreFew() && collect()) return;
  }
  walk();
}

bool NoteItems::namedAreFew() {
  // rows of notes from the middle of the span, where documents are rather than the design
  constexpr int kSample = 512;
  Stmt q(snap_.prepare("SELECT vkey FROM item WHERE note_id >= ?1 AND note_id <= ?2 LIMIT ?3"));
  if (!q) return false;
  q.bind(1, first_ + (last_ - first_) / 2).bind(2, last_).bind(3, kSample);
  std::vector<std::pair<std::string, std::string>> ranges;
  for (const auto& n : names_.names()) ranges.push_back(keyRange(n));
  int rows = 0, named = 0;
  while (q.step() == SQLITE_ROW) {
    ++rows;
    auto p = static_cast<const char*>(sqlite3_column_blob(q.get(), 0));
    std::string_view key(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(q.get(), 0)));
    for (const auto& [lo, hi] : ranges)
      if (key >= lo && key < hi) {
        ++named;
        break;
      }
  }
  // a row found by its key costs about as much as walking ten
  return rows >= 64 && named * 10 < rows;
}

bool NoteItems::collect() {
  // what the rows of a huge file may hold at most; past it they are walked instead
  constexpr size_t kMostBytes = size_t{64} << 20;
  Stmt q(snap_.prepare(
      "SELECT note_id, ord, name, type, flags, value FROM item INDEXED BY item_vkey WHERE vkey >= ?1 "
      "AND vkey < ?2 AND note_id BETWEEN ?3 AND ?4"));
  if (!q) return false;
  for (const auto& n : names_.names()) {
    auto [lo, hi] = keyRange(n);
    q.blob(1, lo.data(), lo.size()).blob(2, hi.data(), hi.size()).bind(3, first_).bind(4, last_);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      auto name = static_cast<const char*>(sqlite3_column_blob(q.get(), 2));
      auto nameLength = static_cast<uint32_t>(sqlite3_column_bytes(q.get(), 2));
      auto value = static_cast<const char*>(sqlite3_column_blob(q.get(), 5));
      auto valueLength = static_cast<uint32_t>(sqlite3_column_bytes(q.get(), 5));
      if (bytes_.size() + nameLength + valueLength + sizeof(Row) * (rows_.size() + 1) > kMostBytes) {
        rows_.clear();
        bytes_.clear();
        return false;
      }
      rows_.push_back(Row{static_cast<QNOTEID>(q.i64(0)), static_cast<uint32_t>(q.i64(1)),
                          static_cast<uint32_t>(bytes_.size()), nameLength, valueLength,
                          static_cast<uint16_t>(q.i64(3)), static_cast<uint16_t>(q.i64(4))});
      if (nameLength) bytes_.append(name, nameLength);
      if (valueLength) bytes_.append(value, valueLength);
    }
    if (rc != SQLITE_DONE) {
      status_ = statusOf(rc);
      return true;
    }
    sqlite3_reset(q.get());
  }
  // in key order, each key's notes ascending: into note order
  std::sort(rows_.begin(), rows_.end(),
            [](const Row& a, const Row& b) { return a.note != b.note ? a.note < b.note : a.ord < b.ord; });
  collected_ = true;
  return true;
}

void NoteItems::walk() {
  const std::string sql =
      walkSql(filtered_ ? static_cast<int>(names_.names().size()) : -1, only_.has_value());
  walk_.emplace(snap_.conn, sql.c_str());
  if (!*walk_ && only_ && addIdSetFunction(snap_.conn)) walk_.emplace(snap_.conn, sql.c_str());
  if (!*walk_) {
    status_ = QERR_INTERNAL;
    return;
  }
  if (filtered_) {
    int at = 4;
    for (const auto& n : names_.names()) {
      auto [lo, hi] = keyRange(n);
      walk_->blob(at, lo.data(), lo.size()).blob(at + 1, hi.data(), hi.size());
      at += 2;
    }
  }
  if (only_) bindIdSet(walk_->get(), 3, onlyAt_.emplace(*only_));
  walk_->bind(1, first_).bind(2, last_);
  status_ = step();
}

QSTATUS NoteItems::step() {
  rc_ = walk_->step();
  if (rc_ == SQLITE_ROW) {
    rowNote_ = static_cast<QNOTEID>(walk_->i64(0));
    return 0;
  }
  return rc_ == SQLITE_DONE ? 0 : statusOf(rc_);
}

void NoteItems::take(sqlite3_stmt* q, int from, std::vector<Item>& out, size_t& n) {
  auto name = reinterpret_cast<const char*>(sqlite3_column_text(q, from));
  std::string_view nm(name ? name : "", static_cast<size_t>(sqlite3_column_bytes(q, from)));
  if (!filtered_ && !names_.has(nm)) return;
  if (n == out.size()) out.emplace_back();
  Item& it = out[n++];
  it.name.assign(nm);
  it.type = static_cast<uint16_t>(sqlite3_column_int(q, from + 1));
  it.flags = static_cast<uint16_t>(sqlite3_column_int(q, from + 2));
  auto v = static_cast<const uint8_t*>(sqlite3_column_blob(q, from + 3));
  it.value.assign(v, v + (v ? sqlite3_column_bytes(q, from + 3) : 0));
  it.pending = 0;
}

QSTATUS NoteItems::read(QNOTEID id, std::vector<Item>& out) {
  if (!started_) start();
  if (status_) return status_;
  size_t n = 0;
  if (none_) {
    out.clear();
    return 0;
  }
  if (collected_) {
    while (next_ < rows_.size() && rows_[next_].note < id) ++next_;
    for (; next_ < rows_.size() && rows_[next_].note == id; ++next_) {
      const Row& r = rows_[next_];
      if (n == out.size()) out.emplace_back();
      Item& it = out[n++];
      it.name.assign(bytes_, r.at, r.nameLength);
      it.type = r.type;
      it.flags = r.flags;
      auto v = reinterpret_cast<const uint8_t*>(bytes_.data()) + r.at + r.nameLength;
      it.value.assign(v, v + r.valueLength);
      it.pending = 0;
    }
    out.resize(n);
    return 0;
  }
  if (!walk_) {
    Stmt q(snap_.prepare("SELECT name, type, flags, value FROM item WHERE note_id = ? ORDER BY ord"));
    if (!q) return QERR_INTERNAL;
    q.bind(1, id);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) take(q.get(), 0, out, n);
    out.resize(n);
    return rc == SQLITE_DONE ? 0 : statusOf(rc);
  }
  while (rc_ == SQLITE_ROW && rowNote_ < id)
    if ((status_ = step())) return status_;
  while (rc_ == SQLITE_ROW && rowNote_ == id) {
    take(walk_->get(), 1, out, n);
    if ((status_ = step())) return status_;
  }
  out.resize(n);
  return 0;
}

}  // namespace quillo::store
