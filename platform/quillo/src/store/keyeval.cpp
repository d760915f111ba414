// keyeval: selections evaluated on the distinct keys of the items a formula names, or note by note on
// those items alone.
#include "store/keyeval.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "runtime/runtime.h"
#include "store/itemkeys.h"

namespace quillo::store {

namespace {

using Ids = std::vector<QNOTEID>;

// The keys of one item name in key order: each distinct key once (what follows the name's prefix), with the
// notes holding it, ascending.
struct NameKeys {
  std::string elements;        // the distinct keys' tags and elements, one after another
  std::vector<uint32_t> at;    // key k is elements[at[k], at[k + 1])
  std::vector<uint32_t> ends;  // its notes are notes[k ? ends[k - 1] : 0, ends[k])
  std::vector<QNOTEID> notes;
  Ids several;  // notes with more than one key of the name (ikey rows): several items, or a list

  size_t size() const { return ends.size(); }
  std::string_view key(size_t k) const { return std::string_view(elements).substr(at[k], at[k + 1] - at[k]); }
  size_t begin(size_t k) const { return k ? ends[k - 1] : 0; }
};

QSTATUS scan(Database& db, const std::string& name, NameKeys& out) {
  const std::string prefix = nameKeyPrefix(name), end = pastNameKeys(prefix);
  {
    Stmt q(db.prepare("SELECT vkey, note_id FROM item INDEXED BY item_vkey WHERE vkey >= ?1 AND vkey < ?2"));
    if (!q) return QERR_INTERNAL;
    q.blob(1, prefix.data(), prefix.size()).blob(2, end.data(), end.size());
    std::string_view last;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      auto p = static_cast<const char*>(sqlite3_column_blob(q.get(), 0));
      auto n = static_cast<size_t>(sqlite3_column_bytes(q.get(), 0));
      // every key of the range starts with the prefix
      std::string_view element =
          n > prefix.size() ? std::string_view(p + prefix.size(), n - prefix.size()) : std::string_view();
      if (out.at.empty() || element != last) {
        if (!out.at.empty()) out.ends.push_back(static_cast<uint32_t>(out.notes.size()));
        out.at.push_back(static_cast<uint32_t>(out.elements.size()));
        out.elements.append(element);
        last = std::string_view(out.elements).substr(out.at.back());
      }
      out.notes.push_back(static_cast<QNOTEID>(q.i64(1)));
    }
    if (rc != SQLITE_DONE) return statusOf(rc);
    if (!out.at.empty()) out.ends.push_back(static_cast<uint32_t>(out.notes.size()));
    out.at.push_back(static_cast<uint32_t>(out.elements.size()));
  }
  Stmt q(db.prepare("SELECT note_id FROM ikey WHERE vkey >= ?1 AND vkey < ?2"));
  if (!q) return QERR_INTERNAL;
  q.blob(1, prefix.data(), prefix.size()).blob(2, end.data(), end.size());
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.several.push_back(static_cast<QNOTEID>(q.i64(0)));
  if (rc != SQLITE_DONE) return statusOf(rc);
  std::sort(out.several.begin(), out.several.end());
  out.several.erase(std::unique(out.several.begin(), out.several.end()), out.several.end());
  return 0;
}

// The value a note's one key of a name stands for, as the formula engine would see it up to its element set
// (formula::selectsOnElementSets); nullopt when the key does not spell it out (times, long texts, ...).
std::optional<formula::Value> valueOfKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::string_view element = key.substr(1);
  switch (key[0]) {
    case keytag::kText:
      return formula::Value::text(std::string(element));
    case keytag::kNumber: {
      if (element.size() != 8) return std::nullopt;
      uint64_t code = 0;
      for (char c : element) code = code << 8 | static_cast<unsigned char>(c);
      return formula::Value::number(numberOfOrdered(code));
    }
    default:
      return std::nullopt;
  }
}

// What the keys say of a note: selected, not, or left to the formula.
enum class Verdict : uint8_t { No, Yes, Open };

class KeyJudge {
 public:
  KeyJudge(Database& db, const CompiledFormula& f) : db_(db), f_(f), names_(formula::itemsRead(*f.f)) {
    env_.userName = rt::identity();
  }

  std::optional<Judged> judge(QSTATUS& st) {
    keys_.resize(names_.size());
    for (size_t i = 0; i < names_.size(); ++i)
      if ((st = scan(db_, names_[i], keys_[i]))) return std::nullopt;
    std::vector<const formula::Value*> none(names_.size(), nullptr);
    size_t work;
    // a note without any of the items
    missing_ = selectsValues(f_, names_, none, db_.path, env_, work);
    if (names_.size() == 1) return one();
    return many();
  }

 private:
  // The verdict on notes whose keys of the names are `keys` (npos: none of that name).
  Verdict evaluate(const std::vector<size_t>& keys) {
    std::vector<std::optional<formula::Value>> own(keys.size());
    std::vector<const formula::Value*> values(keys.size(), nullptr);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == std::string::npos) continue;
      own[i] = valueOfKey(keys_[i].key(keys[i]));
      if (!own[i]) return Verdict::Open;
      values[i] = &*own[i];
    }
    size_t work = 0;
    bool selected = selectsValues(f_, names_, values, db_.path, env_, work);
    if (work > formula::kSetWorkBound) return Verdict::Open;
    return selected ? Verdict::Yes : Verdict::No;
  }

  // Notes with a key of the name and the verdicts `yes` or `open`, ascending, from the runs of the keys.
  static Ids gather(const NameKeys& k, const std::vector<Verdict>& verdicts, Verdict a, Verdict b) {
    Ids out;
    bool sorted = true;
    for (size_t i = 0; i < k.size(); ++i) {
      if (verdicts[i] != a && verdicts[i] != b) continue;
      auto from = k.notes.begin() + static_cast<long>(k.begin(i)), to = k.notes.begin() + k.ends[i];
      if (from == to) continue;
      if (!out.empty() && *from < out.back()) sorted = false;
      out.insert(out.end(), from, to);
    }
    if (!sorted) std::sort(out.begin(), out.end());
    // a note with two items of the name holds two keys, maybe of one verdict
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // One name: each run of notes takes its key's verdict.
  Judged one() {
    const NameKeys& k = keys_[0];
    std::vector<Verdict> verdicts(k.size());
    std::vector<size_t> keys(1);
    for (size_t i = 0; i < k.size(); ++i) {
      keys[0] = i;
      verdicts[i] = evaluate(keys);
    }
    IdSet several{k.several, false};
    if (!missing_) {
      IdSet yes{gather(k, verdicts, Verdict::Yes, Verdict::Yes), false};
      IdSet open = unite(IdSet{gather(k, verdicts, Verdict::Open, Verdict::Open), false}, several);
      return Judged{intersect(yes, invert(several)), unite(yes, open)};
    }
    // the notes without the item are selected: everything but the notes that are not, or may not be
    IdSet no{gather(k, verdicts, Verdict::No, Verdict::No), false};
    IdSet notSure = unite(IdSet{gather(k, verdicts, Verdict::No, Verdict::Open), false}, several);
    return Judged{invert(notSure), invert(intersect(no, invert(several)))};
  }

  // Several names: the keys of each note, note by note, each combination evaluated once.
  Judged many() {
    const size_t m = names_.size();
    std::vector<std::vector<std::pair<QNOTEID, uint32_t>>> byNote(m);
    for (size_t i = 0; i < m; ++i) {
      const NameKeys& k = keys_[i];
      auto& v = byNote[i];
      v.reserve(k.notes.size());
      for (size_t key = 0; key < k.size(); ++key)
        for (size_t at = k.begin(key); at < k.ends[key]; ++at)
          v.emplace_back(k.notes[at], static_cast<uint32_t>(key));
      std::sort(v.begin(), v.end());
    }
    std::vector<size_t> at(m, 0), severalAt(m, 0), keys(m);
    std::unordered_map<std::string, Verdict> seen;
    std::string combination;
    Ids yes, notYes;  // notYes: no or open, when the notes without the items are selected
    Ids open;
    for (;;) {
      QNOTEID id = QNOTEID_MASK;
      bool any = false;
      for (size_t i = 0; i < m; ++i)
        if (at[i] < byNote[i].size()) {
          id = any ? std::min(id, byNote[i][at[i]].first) : byNote[i][at[i]].first;
          any = true;
        }
      if (!any) break;
      bool several = false;
      for (size_t i = 0; i < m; ++i) {
        keys[i] = std::string::npos;
        auto& v = byNote[i];
        if (at[i] < v.size() && v[at[i]].first == id) keys[i] = v[at[i]++].second;
        while (at[i] < v.size() && v[at[i]].first == id) {
          several = true;
          ++at[i];
        }
        const Ids& s = keys_[i].several;
        while (severalAt[i] < s.size() && s[severalAt[i]] < id) ++severalAt[i];
        several = several || (severalAt[i] < s.size() && s[severalAt[i]] == id);
      }
      Verdict v = Verdict::Open;
      if (!several) {
        combination.assign(reinterpret_cast<const char*>(keys.data()), m * sizeof(size_t));
        auto found = seen.find(combination);
        if (found != seen.end()) {
          v = found->second;
        } else {
          v = evaluate(keys);
          // kept while the combinations are few; past that most are seen once
          if (seen.size() < kMostKept) seen.emplace(combination, v);
        }
      }
      if (v == Verdict::Yes) yes.push_back(id);
      if (v == Verdict::Open) open.push_back(id);
      if (v != Verdict::Yes) notYes.push_back(id);
    }
    if (!missing_) {
      IdSet sure{std::move(yes), false};
      return Judged{sure, unite(sure, IdSet{std::move(open), false})};
    }
    Ids no;
    std::set_difference(notYes.begin(), notYes.end(), open.begin(), open.end(), std::back_inserter(no));
    return Judged{invert(IdSet{std::move(notYes), false}), invert(IdSet{std::move(no), false})};
  }

  static constexpr size_t kMostKept = 1 << 16;

  Database& db_;
  const CompiledFormula& f_;
  std::vector<std::string> names_;
  formula::Environment env_;
  std::vector<NameKeys> keys_;
  bool missing_ = false;
};

// One item row of a name found by its key: its note and place, and the number its key spells out (NaN when
// the key leaves the value to the row).
struct Found {
  QNOTEID note;
  uint32_t ord;
  double number;
};

// The rows of one name from a scan of their keys; false when more than an eighth leave their values to the
// rows (told past the first few, so that a name of texts is given up at once).
bool scanNamed(Database& db, const std::string& name, std::vector<Found>& out, Ids& several, QSTATUS& st) {
  const std::string prefix = nameKeyPrefix(name), end = pastNameKeys(prefix);
  Stmt q(
      db.prepare("SELECT vkey, note_id, ord FROM item INDEXED BY item_vkey WHERE vkey >= ?1 AND vkey < ?2"));
  if (!q) {
    st = QERR_INTERNAL;
    return false;
  }
  q.blob(1, prefix.data(), prefix.size()).blob(2, end.data(), end.size());
  const double open = std::numeric_limits<double>::quiet_NaN();
  size_t unspelled = 0;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    auto p = static_cast<const unsigned char*>(sqlite3_column_blob(q.get(), 0));
    auto n = static_cast<size_t>(sqlite3_column_bytes(q.get(), 0));
    double number = open;
    // a number key holds the number, but for -0 (kept as 0) and NaN (one key for all of them)
    if (n == prefix.size() + 9 && p[prefix.size()] == keytag::kNumber) {
      uint64_t code = 0;
      for (size_t i = prefix.size() + 1; i < n; ++i) code = code << 8 | p[i];
      double d = numberOfOrdered(code);
      if (d == d && d != 0) number = d;
    }
    if (number != number && ++unspelled > 64 && unspelled * 8 > out.size()) return false;
    out.push_back(Found{static_cast<QNOTEID>(q.i64(1)), static_cast<uint32_t>(q.i64(2)), number});
  }
  if (rc != SQLITE_DONE) {
    st = statusOf(rc);
    return false;
  }
  if (unspelled * 8 > out.size()) return false;
  // notes with several keys of the name (several items, or a list): their rows tell
  Stmt k(db.prepare("SELECT note_id FROM ikey WHERE vkey >= ?1 AND vkey < ?2"));
  if (!k) {
    st = QERR_INTERNAL;
    return false;
  }
  k.blob(1, prefix.data(), prefix.size()).blob(2, end.data(), end.size());
  while ((rc = k.step()) == SQLITE_ROW) several.push_back(static_cast<QNOTEID>(k.i64(0)));
  if (rc != SQLITE_DONE) {
    st = statusOf(rc);
    return false;
  }
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    return a.note != b.note ? a.note < b.note : a.ord < b.ord;
  });
  return true;
}

}  // namespace

std::optional<Judged> judgeByNamedItems(Database& db, const CompiledFormula& f, QSTATUS& st) {
  st = 0;
  if (!f.f || !formula::readsItemsOnly(*f.f)) return std::nullopt;
  const std::vector<std::string> names = formula::itemsRead(*f.f);
  if (names.empty()) return std::nullopt;
  const size_t m = names.size();
  std::vector<std::vector<Found>> found(m);
  Ids several;
  for (size_t i = 0; i < m; ++i)
    if (!scanNamed(db, names[i], found[i], several, st)) return std::nullopt;
  std::sort(several.begin(), several.end());
  several.erase(std::unique(several.begin(), several.end()), several.end());
  formula::Environment env;
  env.userName = rt::identity();
  std::vector<const formula::Value*> values(m, nullptr);
  size_t work = 0;
  // a note without any of the items
  const bool missing = selectsValues(f, names, values, db.path, env, work);
  std::vector<formula::Value> own(m);
  std::vector<Item> items;
  Stmt rows(db.prepare("SELECT name, type, flags, value FROM item WHERE note_id = ? ORDER BY ord"));
  if (!rows) {
    st = QERR_INTERNAL;
    return std::nullopt;
  }
  // the values a note's rows give each name, joined as the formula engine joins a note's items
  auto fromRows = [&](QNOTEID id) -> QSTATUS {
    std::fill(values.begin(), values.end(), nullptr);
    rows.bind(1, id);
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
      auto nm = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 0));
      std::string_view name(nm ? nm : "", static_cast<size_t>(sqlite3_column_bytes(rows.get(), 0)));
      for (size_t i = 0; i < m; ++i) {
        if (!equalFolded(names[i], name)) continue;
        Item it;
        it.type = static_cast<uint16_t>(rows.i64(1));
        it.flags = static_cast<uint16_t>(rows.i64(2));
        auto v = static_cast<const uint8_t*>(sqlite3_column_blob(rows.get(), 3));
        it.value.assign(v, v + (v ? sqlite3_column_bytes(rows.get(), 3) : 0));
        formula::Value value = formulaValueOf(it);
        if (!values[i]) {
          own[i] = std::move(value);
          values[i] = &own[i];
        } else {
          joinFormulaValue(own[i], value);
        }
      }
    }
    sqlite3_reset(rows.get());
    return rc == SQLITE_DONE ? 0 : statusOf(rc);
  };
  // the notes with any of the items, note by note, and the verdict on each
  Ids selected, rejected;
  std::vector<size_t> at(m, 0);
  size_t severalAt = 0;
  for (;;) {
    QNOTEID id = 0;
    bool any = false;
    for (size_t i = 0; i < m; ++i)
      if (at[i] < found[i].size() && (!any || found[i][at[i]].note < id)) {
        id = found[i][at[i]].note;
        any = true;
      }
    if (!any) break;
    while (severalAt < several.size() && several[severalAt] < id) ++severalAt;
    bool whole = !(severalAt < several.size() && several[severalAt] == id);
    for (size_t i = 0; i < m; ++i) {
      values[i] = nullptr;
      if (at[i] >= found[i].size() || found[i][at[i]].note != id) continue;
      const Found& r = found[i][at[i]++];
      // a second row of the name is a second item
      while (at[i] < found[i].size() && found[i][at[i]].note == id) {
        whole = false;
        ++at[i];
      }
      if (r.number != r.number) whole = false;
      own[i].assignNumber(r.number);
      values[i] = &own[i];
    }
    if (!whole && (st = fromRows(id))) return std::nullopt;
    (selectsValues(f, names, values, db.path, env, work) ? selected : rejected).push_back(id);
  }
  // notes without the items take the verdict on none of them
  if (!missing) return Judged{IdSet{selected, false}, IdSet{selected, false}};
  IdSet chosen = invert(IdSet{std::move(rejected), false});
  return Judged{chosen, chosen};
}

std::optional<Judged> judgeByKeys(Database& db, const CompiledFormula& f, QSTATUS& st) {
  st = 0;
  if (!f.f || !formula::selectsOnElementSets(*f.f)) return std::nullopt;
  KeyJudge j(db, f);
  return j.judge(st);
}

}  // namespace quillo::store
