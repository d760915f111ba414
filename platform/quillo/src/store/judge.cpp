// judge: selections judged from ranges of item keys, combined as sets of note ids.
#include "store/judge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "store/itemkeys.h"
#include "store/keyeval.h"
#include "store/store.h"

namespace quillo::store {

namespace {

using Ids = std::vector<QNOTEID>;

Ids both(const Ids& a, const Ids& b) {
  Ids out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

Ids either(const Ids& a, const Ids& b) {
  Ids out;
  out.reserve(std::max(a.size(), b.size()));
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::string keyAt(const sql::Query& q, int c) {
  auto p = static_cast<const char*>(sqlite3_column_blob(q.get(), c));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(q.get(), c))) : std::string();
}

Ids without(const Ids& a, const Ids& b) {
  Ids out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

IdSet intersect(const IdSet& a, const IdSet& b) {
  if (!a.complement && !b.complement) return {both(a.ids, b.ids), false};
  if (!a.complement) return {without(a.ids, b.ids), false};
  if (!b.complement) return {without(b.ids, a.ids), false};
  return {either(a.ids, b.ids), true};
}

IdSet unite(const IdSet& a, const IdSet& b) {
  if (!a.complement && !b.complement) return {either(a.ids, b.ids), false};
  if (!a.complement) return {without(b.ids, a.ids), true};
  if (!b.complement) return {without(a.ids, b.ids), true};
  return {both(a.ids, b.ids), true};
}

IdSet invert(IdSet a) {
  a.complement = !a.complement;
  return a;
}

bool IdSetCursor::has(QNOTEID id) {
  while (at_ < s_.ids.size() && s_.ids[at_] < id) ++at_;
  bool listed = at_ < s_.ids.size() && s_.ids[at_] == id;
  return listed != s_.complement;
}

namespace {

constexpr const char* kIdSetPointer = "quillo.idset";

void inSet(sqlite3_context* c, int, sqlite3_value** v) {
  auto* cursor = static_cast<IdSetCursor*>(sqlite3_value_pointer(v[1], kIdSetPointer));
  sqlite3_result_int(c, cursor && cursor->has(static_cast<QNOTEID>(sqlite3_value_int64(v[0]))));
}

}  // namespace

bool addIdSetFunction(sqlite3* conn) {
  // a new function: statements already prepared stay as they are
  return sqlite3_create_function_v2(conn, "inset", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, inSet,
                                    nullptr, nullptr, nullptr) == SQLITE_OK;
}

sqlite3_stmt* prepareWithIdSets(Database& db, const char* sql) {
  if (sqlite3_stmt* q = db.prepare(sql)) return q;
  if (!addIdSetFunction(db.conn)) return nullptr;
  return db.prepare(sql);
}

void bindIdSet(sqlite3_stmt* q, int at, IdSetCursor& cursor) {
  sqlite3_bind_pointer(q, at, &cursor, kIdSetPointer, nullptr);
}

namespace {

class Judge {
 public:
  explicit Judge(Database& db) : db_(db) {}
  QSTATUS status = 0;

  Judged judge(const formula::Selection& s) {
    using T = formula::Selection::Type;
    switch (s.type) {
      case T::Known:
        return s.truth ? Judged{IdSet::all(), IdSet::all()} : Judged{};
      case T::Unknown:
        return Judged{IdSet::none(), IdSet::all()};
      case T::Not: {
        Judged k = judge(s.kids[0]);
        return Judged{invert(std::move(k.maybe)), invert(std::move(k.sure))};
      }
      case T::And:
        return conjunction(s);
      case T::Or: {
        Judged l = judge(s.kids[0]);
        Judged r = judge(s.kids[1]);
        return Judged{unite(l.sure, r.sure), unite(l.maybe, r.maybe)};
      }
      case T::Compare:
        return compare(s);
    }
    return Judged{IdSet::none(), IdSet::all()};
  }

 private:
  // Notes with a key in [lo, hi), in the item rows or the extra keys of lists.
  Ids range(const std::string& lo, const std::string& hi) {
    Ids out;
    for (const char* sql : {"SELECT note_id FROM item WHERE vkey >= ?1 AND vkey < ?2",
                            "SELECT note_id FROM ikey WHERE vkey >= ?1 AND vkey < ?2"}) {
      Stmt q(db_.prepare(sql));
      if (!q) {
        status = QERR_INTERNAL;
        return {};
      }
      q.blob(1, lo.data(), lo.size()).blob(2, hi.data(), hi.size());
      size_t from = out.size();
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) out.push_back(static_cast<QNOTEID>(q.i64(0)));
      if (rc != SQLITE_DONE) status = statusOf(rc);
      // one key gives ascending ids; the second source follows the first
      if (from && from < out.size())
        std::inplace_merge(out.begin(), out.begin() + static_cast<long>(from), out.end());
    }
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  static std::string after(std::string k) {
    k += '\0';
    return k;
  }

  // Beyond this many keys of several-valued notes under an item, a range is judged as its two bounds apart.
  static constexpr size_t kMaxExactKeys = 1024;

  static void conjuncts(const formula::Selection& s, std::vector<const formula::Selection*>& out) {
    if (s.type == formula::Selection::Type::And) {
      conjuncts(s.kids[0], out);
      conjuncts(s.kids[1], out);
    } else {
      out.push_back(&s);
    }
  }

  // -1 a lower bound of a number or time item, 1 an upper one, 0 neither.
  static int boundOf(const formula::Selection& s) {
    using C = formula::Selection::Cmp;
    if (s.type != formula::Selection::Type::Compare || s.constant.isText() || !s.through.empty()) return 0;
    if (s.cmp == C::Gt || s.cmp == C::Ge) return -1;
    return s.cmp == C::Lt || s.cmp == C::Le ? 1 : 0;
  }

  // An And judged part by part, a lower and an upper bound on one item together as one range.
  Judged conjunction(const formula::Selection& s) {
    std::vector<const formula::Selection*> parts;
    conjuncts(s, parts);
    std::vector<bool> done(parts.size());
    std::optional<Judged> out;
    auto add = [&](Judged j) {
      if (!out)
        out = std::move(j);
      else
        out = Judged{intersect(out->sure, j.sure), intersect(out->maybe, j.maybe)};
    };
    for (size_t i = 0; i < parts.size(); ++i) {
      int b = boundOf(*parts[i]);
      if (done[i] || !b) continue;
      std::string prefix = nameKeyPrefix(parts[i]->item);
      for (size_t j = i + 1; j < parts.size(); ++j) {
        if (done[j] || boundOf(*parts[j]) != -b || parts[j]->constant.kind() != parts[i]->constant.kind() ||
            nameKeyPrefix(parts[j]->item) != prefix)
          continue;
        auto r = b < 0 ? between(prefix, *parts[i], *parts[j]) : between(prefix, *parts[j], *parts[i]);
        if (!r) break;
        add(std::move(*r));
        done[i] = done[j] = true;
        break;
      }
    }
    for (size_t i = 0; i < parts.size(); ++i)
      if (!done[i]) add(judge(*parts[i]));
    return std::move(*out);
  }

  // The notes with some key at or above `lower` and some below `upper`: those with one in between from one
  // range scan, and the few holding several values of the item by their own keys. nullopt when the keys
  // cannot order a constant or too many notes hold several values.
  std::optional<Judged> between(const std::string& prefix, const formula::Selection& lower,
                                const formula::Selection& upper) {
    using C = formula::Selection::Cmp;
    auto bound = [&](const formula::Value& c, bool lowest) -> std::optional<std::string> {
      std::optional<std::string> best;
      for (size_t i = 0; i < c.size(); ++i) {
        auto k = elementKey(prefix, c, i);
        if (!k) return std::nullopt;
        if (!best || (lowest ? *k < *best : *k > *best)) best = std::move(k);
      }
      return best;
    };
    auto lo = bound(lower.constant, true), hi = bound(upper.constant, false);
    if (!lo || !hi) return std::nullopt;
    if (lower.cmp == C::Gt) lo = after(std::move(*lo));
    if (upper.cmp == C::Le) hi = after(std::move(*hi));
    char tag = tagOf(lower.constant.kind());
    std::string first = prefix + tag, past = prefix + static_cast<char>(tag + 1);

    // every key of the item's kind in `ikey`: the notes holding several values
    std::vector<std::pair<QNOTEID, std::string>> several;
    {
      Stmt q(db_.prepare("SELECT note_id, vkey FROM ikey WHERE vkey >= ?1 AND vkey < ?2 LIMIT ?3"));
      if (!q) {
        status = QERR_INTERNAL;
        return Judged{};
      }
      q.blob(1, first.data(), first.size()).blob(2, past.data(), past.size());
      q.bind(3, static_cast<int64_t>(kMaxExactKeys + 1));
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) several.emplace_back(static_cast<QNOTEID>(q.i64(0)), keyAt(q, 1));
      if (rc != SQLITE_DONE) status = statusOf(rc);
      if (several.size() > kMaxExactKeys) return std::nullopt;
    }
    Ids held;
    {
      Stmt q(db_.prepare("SELECT note_id FROM item WHERE vkey >= ?1 AND vkey < ?2"));
      if (!q) {
        status = QERR_INTERNAL;
        return Judged{};
      }
      q.blob(1, lo->data(), lo->size()).blob(2, hi->data(), hi->size());
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) held.push_back(static_cast<QNOTEID>(q.i64(0)));
      if (rc != SQLITE_DONE) status = statusOf(rc);
    }
    std::sort(several.begin(), several.end());
    Stmt own(db_.prepare("SELECT vkey FROM item WHERE note_id = ?1 AND vkey >= ?2 AND vkey < ?3"));
    if (!own) {
      status = QERR_INTERNAL;
      return Judged{};
    }
    for (size_t i = 0; i < several.size();) {
      QNOTEID id = several[i].first;
      // sorted by key within the note: the lowest and the highest of its keys in `ikey`
      const std::string* low = &several[i].second;
      const std::string* high = low;
      for (; i < several.size() && several[i].first == id; ++i) high = &several[i].second;
      bool above = *high >= *lo, below = *low < *hi;
      if (!(above && below)) {
        own.bind(1, id);
        own.blob(2, first.data(), first.size()).blob(3, past.data(), past.size());
        int rc;
        while ((rc = own.step()) == SQLITE_ROW) {
          std::string k = keyAt(own, 0);
          above = above || k >= *lo;
          below = below || k < *hi;
        }
        if (rc != SQLITE_DONE) status = statusOf(rc);
        sqlite3_reset(own.get());
      }
      if (above && below) held.push_back(id);
    }
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    std::string unjudged = prefix + keytag::kUnjudged + kindByte(lower.constant.kind());
    IdSet open{range(unjudged, after(unjudged)), false};
    IdSet sure{std::move(held), false};
    IdSet maybe = unite(sure, open);
    return Judged{std::move(sure), std::move(maybe)};
  }

  // The elements x for which the comparison of s.apply(x) holds, as ranges of ordered number codes (those of
  // orderedNumber, from -inf to +inf): apply is monotone, so each range is found by halving.
  static std::vector<std::pair<uint64_t, uint64_t>> heldCodes(const formula::Selection& s) {
    using C = formula::Selection::Cmp;
    const uint64_t lo = orderedNumber(-HUGE_VAL), hi = orderedNumber(HUGE_VAL);
    // the first code whose number passes `p`, which holds from some code on (hi + 1 when it never does)
    auto from = [&](auto p) {
      uint64_t a = lo, b = hi + 1;
      while (a < b) {
        uint64_t m = a + (b - a) / 2;
        if (p(s.apply(numberOfOrdered(m))))
          b = m;
        else
          a = m + 1;
      }
      return a;
    };
    const auto& cs = s.constant.numberList();
    const double most = *std::max_element(cs.begin(), cs.end());
    const double least = *std::min_element(cs.begin(), cs.end());
    const bool up = s.direction() > 0;
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // [a, b): the codes from a up to b
    auto add = [&](uint64_t a, uint64_t b) {
      if (a < b) out.emplace_back(a, b - 1);
    };
    switch (s.cmp) {
      case C::Lt:
        up ? add(lo, from([&](double v) { return v >= most; }))
           : add(from([&](double v) { return v < most; }), hi + 1);
        break;
      case C::Le:
        up ? add(lo, from([&](double v) { return v > most; }))
           : add(from([&](double v) { return v <= most; }), hi + 1);
        break;
      case C::Gt:
        up ? add(from([&](double v) { return v > least; }), hi + 1)
           : add(lo, from([&](double v) { return v <= least; }));
        break;
      case C::Ge:
        up ? add(from([&](double v) { return v >= least; }), hi + 1)
           : add(lo, from([&](double v) { return v < least; }));
        break;
      case C::Eq:
      case C::Ne:
        for (double c : cs)
          up ? add(from([&](double v) { return v >= c; }), from([&](double v) { return v > c; }))
             : add(from([&](double v) { return v <= c; }), from([&](double v) { return v < c; }));
        break;
    }
    return out;
  }

  // A comparison through number operations: the notes with a number key in the ranges that hold.
  Judged chained(const formula::Selection& s) {
    // the selection never asks it (a time through a sum is unequal to every number)
    if (s.cmp == formula::Selection::Cmp::Ne) return Judged{IdSet::none(), IdSet::all()};
    std::string prefix = nameKeyPrefix(s.item);
    Ids hits;
    for (auto [a, b] : heldCodes(s)) {
      std::string first = prefix + keytag::kNumber, last = first;
      putOrdered(first, a);
      putOrdered(last, b);
      hits = either(hits, range(first, after(last)));
    }
    std::string unjudged = prefix + keytag::kUnjudged + kindByte(formula::Kind::Number);
    IdSet held{std::move(hits), false};
    IdSet maybe = unite(held, IdSet{range(unjudged, after(unjudged)), false});
    return Judged{std::move(held), std::move(maybe)};
  }

  Judged compare(const formula::Selection& s) {
    using C = formula::Selection::Cmp;
    if (!s.through.empty()) return chained(s);
    const formula::Value& c = s.constant;
    std::string prefix = nameKeyPrefix(s.item);
    std::vector<std::string> keys;
    for (size_t i = 0; i < c.size(); ++i) {
      auto k = elementKey(prefix, c, i);
      if (!k) return Judged{IdSet::none(), IdSet::all()};
      keys.push_back(std::move(*k));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::string first = prefix + tagOf(c.kind());
    std::string past = prefix + static_cast<char>(tagOf(c.kind()) + 1);
    Ids hits;
    switch (s.cmp) {
      case C::Eq:
      case C::Ne:
        for (const auto& k : keys) hits = either(hits, range(k, after(k)));
        break;
      case C::Lt:
        hits = range(first, keys.back());
        break;
      case C::Le:
        hits = range(first, after(keys.back()));
        break;
      case C::Gt:
        hits = range(after(keys.front()), past);
        break;
      case C::Ge:
        hits = range(keys.front(), past);
        break;
    }
    IdSet held{std::move(hits), false};
    // a note without the item sees the empty text, whose key is the bare text tag
    if (c.isText()) {
      bool emptyHolds = false;
      switch (s.cmp) {
        case C::Eq:
        case C::Ne:
        case C::Ge:
          emptyHolds = keys.front() == first;
          break;
        case C::Lt:
          emptyHolds = keys.back() != first;
          break;
        case C::Le:
          emptyHolds = true;
          break;
        case C::Gt:
          break;
      }
      if (emptyHolds) {
        held = unite(held, IdSet{range(prefix, pastNameKeys(prefix)), true});
      }
    }
    std::string unjudged = prefix + keytag::kUnjudged + kindByte(c.kind());
    IdSet open{range(unjudged, after(unjudged)), false};
    if (s.cmp == C::Ne) return Judged{invert(unite(held, open)), invert(held)};
    IdSet maybe = unite(held, open);
    return Judged{std::move(held), std::move(maybe)};
  }

  Database& db_;
};

}  // namespace

namespace {

// How many notes the judgement leaves to the formula, at least; SIZE_MAX for most of the file.
size_t undecided(const Judged& j) {
  auto apart = [](size_t a, size_t b) { return a > b ? a - b : 0; };
  if (!j.maybe.complement) return j.sure.complement ? 0 : apart(j.maybe.ids.size(), j.sure.ids.size());
  return j.sure.complement ? apart(j.sure.ids.size(), j.maybe.ids.size()) : SIZE_MAX;
}

// Whether evaluating the formula on the keys of the items it names (a scan of each one's keys) costs less
// than reading the undecided notes' items.
bool worthKeys(Database& db, const CompiledFormula& f, const std::optional<Judged>& judged) {
  if (!judged) return true;
  size_t open = undecided(*judged);
  if (open == SIZE_MAX) return true;
  Stmt q(db.prepare("SELECT COALESCE(MAX(note_id), 0) FROM note"));
  // note ids go up by 4
  auto notes = static_cast<size_t>(q && q.step() == SQLITE_ROW ? q.i64(0) / 4 : 0);
  // a key scanned costs about as much as a twentieth of a note's items read
  return open * 20 >= notes * std::max<size_t>(1, formula::itemsRead(*f.f).size());
}

}  // namespace

std::optional<Judged> judgeSelection(Database& db, const CompiledFormula& f, const DbInfo& info,
                                     QSTATUS& st) {
  st = 0;
  if (!f.f || !db.keyedItems || info.itemKeys != kItemKeysVersion) return std::nullopt;
  std::optional<Judged> out;
  if (auto plan = formula::selectionOf(*f.f)) {
    Judge j(db);
    out = j.judge(plan->root);
    if ((st = j.status)) return std::nullopt;
    // what the keys cannot tell might fail the evaluation, which selects nothing
    if (plan->mayFail) out->sure = IdSet::none();
  }
  // what the ranges of keys leave open, the formula evaluated on the keys may tell
  if ((!out || undecided(*out)) && formula::selectsOnElementSets(*f.f) && worthKeys(db, f, out)) {
    auto byKeys = judgeByKeys(db, f, st);
    if (st) return std::nullopt;
    if (byKeys && out)
      out = Judged{unite(out->sure, byKeys->sure), intersect(out->maybe, byKeys->maybe)};
    else if (byKeys)
      out = std::move(byKeys);
  }
  // what is still left open, the formula evaluated on each note's named items alone, read from their keys
  if ((!out || undecided(*out)) && worthKeys(db, f, out)) {
    auto exact = judgeByNamedItems(db, f, st);
    if (st) return std::nullopt;
    if (exact) out = std::move(exact);
  }
  return out;
}

QSTATUS judgeFormula(QDBHANDLE hDb, const std::string& source, std::optional<Judged>& out) {
  out.reset();
  QSTATUS st;
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  auto f = formulaFromSource(source);
  if (!f) return QERR_FORMULA_SYNTAX;
  SnapshotLease lease{*db, nullptr};
  DbInfo info;
  if ((st = snapshotDb(*db, lease.snap, &info))) return st;
  out = judgeSelection(*lease.snap, *f, info, st);
  return st;
}

}  // namespace quillo::store
