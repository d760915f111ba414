// keyeval: formulas that read their items only through the element sets the item keys keep
// (formula::selectsOnElementSets), evaluated once for each distinct key of the items they name instead of
// once a note, from one scan of those keys: the notes they select, without a note or an item row read. A note
// whose keys do not hold its items whole (several items or keys of a name, a value the keys do not spell out,
// an evaluation past the work a set of single elements allows) is left to the formula.
#pragma once
#include <optional>

#include "store/db.h"
#include "store/formula_glue.h"
#include "store/judge.h"

namespace quillo::store {

// The judgement of `f` over the notes of `db` (a snapshot whose keys are of the current layout) from the keys
// of the items it names: `sure` the notes it selects, `maybe` those and the notes left to the formula;
// nullopt when the formula reads its items otherwise. `st` gets a failure to read the keys.
std::optional<Judged> judgeByKeys(Database& db, const CompiledFormula& f, QSTATUS& st);

// The judgement of `f`, a formula that reads nothing of a note but its items (formula::readsItemsOnly),
// evaluated note by note on the items of the names it reads alone: each taken from its key where the key
// spells the item out whole (a note's one single number of the name), from the note's item rows otherwise;
// exact (`sure` and `maybe` the same). nullopt when more than an eighth of a name's keys leave their items to
// the rows, where one walk over every note's items costs less. `st` gets a failure to read.
std::optional<Judged> judgeByNamedItems(Database& db, const CompiledFormula& f, QSTATUS& st);

}  // namespace quillo::store
