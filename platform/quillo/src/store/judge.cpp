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
      case T::Or: {
        Judged l = judge(s.kids[0]);
        Judged r = judge(s.kids[1]);
        if (s.type == T::And) return Judged{intersect(l.sure, r.sure), intersect(l.maybe, r.maybe)};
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

std::optional<Judged> judgeSelection(Database& db, const CompiledFormula& f, QSTATUS& st) {
  st = 0;
  if (!f.f || !db.keyedItems || db.infoInt("itemkeys", 0) != kItemKeysVersion) return std::nullopt;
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
  if ((st = snapshotDb(*db, lease.snap))) return st;
  out = judgeSelection(*lease.snap, *f, st);
  return st;
}

}  // namespace quillo::store
