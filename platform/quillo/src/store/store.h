// store: operations shared by the C calls of the store (notes, ID tables, searches, views).
#pragma once
#include <quillo/qtypes.h>

#include <set>
#include <string>
#include <string_view>

#include "store/db.h"

namespace quillo::store {

QSTATUS openNote(QDBHANDLE hDb, QNOTEID id, uint32_t flags, QNOTEHANDLE* h);
QSTATUS saveNote(Note& n, uint16_t flags);
QSTATUS deleteNote(Database& db, QNOTEID id, uint16_t flags);

// A replica copy of one note; `force` replaces the destination's version also when it is not older.
QSTATUS replicaCopyNote(Database& src, QNOTEID id, Database& dst, bool force, QNOTEID* newId);
// A new document of `dst` made of note `id` of `src`, marked as a conflict of the note `winner` (UNID text).
QSTATUS conflictCopyNote(Database& src, QNOTEID id, Database& dst, const std::string& winner, QNOTEID* newId);

// An ID table: a set of note ids, freed with qcMemFree like any memory handle.
class IdTable : public rt::MemBlock {
 public:
  std::set<QNOTEID> ids;  // ordered so that live ids come before stubs (bit 31)
  std::set<QNOTEID>::const_iterator cursor;
  bool cursorValid = false;
  int walking = 0;
  std::vector<std::pair<bool, QNOTEID>> deferred;  // changes made during IDEnumerate
};

QHANDLE newIdTable();

// Key of the item index (`it` null: the key of items the index cannot judge).
std::string valueKey(std::string_view name, const Item* it);

}  // namespace quillo::store
