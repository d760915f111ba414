// judge: selections judged from ranges of item keys, combined as sets of note ids.
#include "store/judge.h"

#include <algorithm>
#include <iterator>

#include "store/itemkeys.h"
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
    if (s.type != formula::Selection::Type::Compare || s.constant.isText()) return 0;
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

  Judged compare(const formula::Selection& s) {
    using C = formula::Selection::Cmp;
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
        std::string end = prefix;
        end.back() = '\x20';
        held = unite(held, IdSet{range(prefix, end), true});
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

std::optional<Judged> judgeSelection(Database& db, const CompiledFormula& f, const DbInfo& info,
                                     QSTATUS& st) {
  st = 0;
  if (!f.f || !db.keyedItems || info.itemKeys != kItemKeysVersion) return std::nullopt;
  auto plan = formula::selectionOf(*f.f);
  if (!plan) return std::nullopt;
  Judge j(db);
  Judged out = j.judge(plan->root);
  if ((st = j.status)) return std::nullopt;
  // what the keys cannot tell might fail the evaluation, which selects nothing
  if (plan->mayFail) out.sure = IdSet::none();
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
