// view: view designs and their computed entries (selection, sorting, expansion, categories), cached per
// process by (file, last change, design sequence, view note), plus find over the key column.
#pragma once
#include <quillo/qtypes.h>

#include <memory>
#include <string>
#include <vector>

#include "base/private.h"
#include "store/db.h"

namespace quillo::store {

struct ViewColumn {
  std::string flags, title, kind, expr;
  bool sorted() const { return flags.find_first_of("SDC") != std::string::npos; }
  bool descending() const { return flags.find('D') != std::string::npos; }
  bool categorized() const { return flags.find('C') != std::string::npos; }
  bool expand() const { return flags.find('E') != std::string::npos || categorized(); }
  bool caseSensitive() const { return flags.find('I') != std::string::npos; }
};

struct ViewEntry {
  uint16_t type = QENTRY_DOCUMENT;  // QENTRY_CATEGORY or QENTRY_DOCUMENT
  QNOTEID noteId = 0;               // 0 for a category
  uint16_t indent = 0;
  std::vector<Item> values;  // one per column (a category holds its value in its column only)
};

struct ViewData {
  std::string name;
  bool folder = false;
  std::vector<ViewColumn> columns;
  std::vector<ViewEntry> entries;
};

// The entries of a view note as of now; 521 when the note is no view.
QUILLO_PRIVATE QSTATUS viewEntries(QDBHANDLE hDb, QNOTEID viewId, std::shared_ptr<const ViewData>& out);

// Entries whose key (first sorted column; the category with QFIND_CATEGORY) matches, in view order.
QUILLO_PRIVATE std::vector<size_t> findInView(const ViewData& v, const std::string& key, uint32_t options);

// Design note of a class whose $TITLE name or alias equals `name` (folded); 521 when none.
QUILLO_PRIVATE QSTATUS findDesignNote(Database& db, const std::string& name, uint16_t cls, bool privateOnly,
                                      const char* pattern, QNOTEID& id);

}  // namespace quillo::store
