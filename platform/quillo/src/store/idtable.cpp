// idtable: sets of note ids handed out as memory handles.
#include <quillo/nquillo.h>

#include "store/store.h"

using namespace quillo;
using namespace quillo::store;

namespace quillo::store {
QHANDLE newIdTable() {
  return rt::addObject(std::make_shared<IdTable>());
}
}  // namespace quillo::store

namespace {
std::shared_ptr<IdTable> table(QHANDLE h) {
  return rt::find<IdTable>(h);
}
}  // namespace

extern "C" {

QUILLO_API QSTATUS IDCreateTable(uint16_t entrySize, QHANDLE* hTable) {
  if (!hTable || entrySize != 4) return QERR_BAD_ARG;
  *hTable = newIdTable();
  return 0;
}

QUILLO_API QSTATUS IDInsert(QHANDLE hTable, QNOTEID id, QBOOL* inserted) {
  auto t = table(hTable);
  if (!t) return QERR_BAD_HANDLE;
  // IDEnumerate is iterating over the set, so the change is queued. `inserted` is answered from
  // the set as it stands, without the changes already queued.
  if (t->walking) {
    t->deferred.emplace_back(true, id);
    if (inserted) *inserted = !t->ids.count(id);
    return 0;
  }
  bool added = t->ids.insert(id).second;
  // A kept cursor could skip the new id: with 5 handed out and the cursor on 9, an inserted 7 is
  // found only by searching again from 5.
  if (added) t->cursorValid = false;
  if (inserted) *inserted = added;
  return 0;
}

QUILLO_API QSTATUS IDDelete(QHANDLE hTable, QNOTEID id, QBOOL* deleted) {
  auto t = table(hTable);
  if (!t) return QERR_BAD_HANDLE;
  if (t->walking) {
    t->deferred.emplace_back(false, id);
    if (deleted) *deleted = t->ids.count(id) != 0;
    return 0;
  }
  bool gone = t->ids.erase(id) != 0;
  // The erased id may be the one the cursor points at, which would leave it dangling.
  if (gone) t->cursorValid = false;
  if (deleted) *deleted = gone;
  return 0;
}

QUILLO_API QSTATUS IDDeleteAll(QHANDLE hTable) {
  auto t = table(hTable);
  if (!t) return QERR_BAD_HANDLE;
  if (t->walking) {
    for (QNOTEID id : t->ids) t->deferred.emplace_back(false, id);
    return 0;
  }
  t->ids.clear();
  t->cursorValid = false;
  return 0;
}

QUILLO_API uint32_t qcIdTableCount(QHANDLE hTable) {
  auto t = table(hTable);
  return t ? static_cast<uint32_t>(t->ids.size()) : 0;
}

QUILLO_API QBOOL qcIdTableNext(QHANDLE hTable, QBOOL first, QNOTEID* id) {
  auto t = table(hTable);
  if (!t || !id) return 0;
  // Callers pass back the last id in `*id`, since it is the resume point once the cursor is
  // dropped.
  if (first || !t->cursorValid) {
    if (!first) {
      // the table changed since the last call: continue after the last id handed out
      t->cursor = t->ids.upper_bound(*id);
    } else {
      t->cursor = t->ids.begin();
    }
    t->cursorValid = true;
  }
  if (t->cursor == t->ids.end()) return 0;
  *id = *t->cursor++;
  return 1;
}

QUILLO_API QSTATUS IDEnumerate(QHANDLE hTable, QIDROUTINE routine, void* ctx) {
  if (!routine) return QERR_BAD_ARG;
  auto t = table(hTable);
  if (!t) return QERR_BAD_HANDLE;
  // A count, not a flag: a routine may enumerate the same table again, and only the outermost walk
  // applies the queue.
  t->walking++;
  QSTATUS r = 0;
  for (QNOTEID id : t->ids)
    if ((r = routine(ctx, id)) != 0) break;
  if (--t->walking == 0) {
    // Applied in call order, also after an early stop: inserting 5 and then deleting it leaves it
    // absent.
    for (auto [ins, id] : t->deferred) {
      if (ins)
        t->ids.insert(id);
      else
        t->ids.erase(id);
    }
    t->deferred.clear();
    t->cursorValid = false;
  }
  return r;
}
}
