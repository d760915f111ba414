// judge: which notes a formula selects, as far as the item keys (itemkeys.h) tell without reading a note:
// the notes it surely selects and those it may select, from ranges of keys and, for formulas that read their
// items only as sets of elements, from the formula evaluated on the keys (keyeval.h). Searches and views
// evaluate the formula on the others only.
#pragma once
#include <quillo/qtypes.h>

#include <optional>
#include <vector>

#include "base/private.h"
#include "store/db.h"
#include "store/formula_glue.h"

namespace quillo::store {

// A set of note ids: the ids themselves (ascending, no repeats), or every note but them.
struct IdSet {
  std::vector<QNOTEID> ids;
  bool complement = false;

  static IdSet all() { return IdSet{{}, true}; }
  static IdSet none() { return IdSet{}; }
  bool everything() const { return complement && ids.empty(); }
};

IdSet intersect(const IdSet& a, const IdSet& b);
IdSet unite(const IdSet& a, const IdSet& b);
IdSet invert(IdSet a);

// Tells whether ascending ids are in a set, in one pass.
class QUILLO_PRIVATE IdSetCursor {
 public:
  explicit IdSetCursor(const IdSet& s) : s_(s) {}
  bool has(QNOTEID id);

 private:
  const IdSet& s_;
  size_t at_ = 0;
};

// Statements may test note ids against an IdSet in SQL, `inset(note_id, ?n)` with an IdSetCursor bound at
// ?n (bindIdSet), so that a walk over notes passes over the others before it reads their columns; the ids
// must come ascending. prepareWithIdSets prepares such a statement of `db`'s cache (null when it does not
// prepare), the function made known to the connection at its first use.
sqlite3_stmt* prepareWithIdSets(Database& db, const char* sql);
void bindIdSet(sqlite3_stmt* q, int at, IdSetCursor& cursor);
// Makes the function known to a connection on which a statement of its own using it did not prepare (then
// it prepares again); false when it cannot be.
QUILLO_PRIVATE bool addIdSetFunction(sqlite3* conn);

struct Judged {
  IdSet sure;   // selected: the formula need not be evaluated
  IdSet maybe;  // a superset of the selected notes (sure included); the others are not selected
};

// The judgement of a formula's selection over the notes of `db` (a snapshot, whose state is `info`); nullopt
// when the formula selects in ways the keys cannot tell or the file's keys are of an earlier layout.
std::optional<Judged> judgeSelection(Database& db, const CompiledFormula& f, const DbInfo& info, QSTATUS& st);
// The same over a snapshot of a database handle's file, for a formula text.
QUILLO_PRIVATE QSTATUS judgeFormula(QDBHANDLE hDb, const std::string& source, std::optional<Judged>& out);

}  // namespace quillo::store
