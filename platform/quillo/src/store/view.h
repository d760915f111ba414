// view: view designs and their entries (selection, sorting, expansion, categories), kept per process for each
// view of a file and brought up to date from the file's changed notes when it is opened again, plus find over
// the key column.
#pragma once
#include <quillo/qtypes.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/private.h"
#include "store/db.h"
#include "store/viewtree.h"

namespace quillo::store {

// A collection read flag of the platform's own object layer: every column value, not only the first
// QCOLL_MAX_VALUES that the C interface gives.
inline constexpr uint32_t kCollectionAllValues = 0x8000;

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

class ViewData;

// One entry while walking a view, without copying its values.
class QUILLO_PRIVATE EntryRef {
 public:
  uint16_t type() const { return part_ < row_->heads ? QENTRY_CATEGORY : QENTRY_DOCUMENT; }
  QNOTEID noteId() const { return type() == QENTRY_CATEGORY ? 0 : row_->row.noteId; }
  uint16_t indent() const;
  // The value of a column: item type and layout (an empty text where a category holds no value).
  std::pair<uint16_t, std::string_view> raw(size_t column) const;
  Item value(size_t column) const;
  ViewEntry entry() const;

 private:
  friend class ViewData;
  struct At {
    const ViewRow& row;
    uint16_t heads;
  };
  EntryRef(const ViewData& v, const At* row, uint16_t part) : v_(v), row_(row), part_(part) {}
  const ViewData& v_;
  const At* row_;
  uint16_t part_;
};

class QUILLO_PRIVATE ViewData {
 public:
  std::string name;
  bool folder = false;
  std::vector<ViewColumn> columns;
  std::vector<size_t> categories;  // the column of each category level
  // The entries were brought up to date from the notes changed since the view was last used in this
  // process, not computed whole.
  bool followed = false;

  // Entries, categories included, and documents.
  size_t size() const { return rows.entries(); }
  size_t documents() const { return rows.rows(); }
  ViewEntry entry(size_t i) const;
  // Calls `fn` for each entry from position `from` in view order until it returns false.
  void forEach(size_t from, const std::function<bool(size_t, const EntryRef&)>& fn) const;

  RowTree rows;
};

// The entries of a view note as of now; 521 when the note is no view.
QUILLO_PRIVATE QSTATUS viewEntries(QDBHANDLE hDb, QNOTEID viewId, std::shared_ptr<const ViewData>& out);

// How many views (of a file path each) the process keeps current, 128 by default; the least recently used
// beyond it are dropped and computed whole on their next use.
QUILLO_PRIVATE void setViewStateLimit(size_t views);

// Entries whose key (first sorted column; the category with QFIND_CATEGORY) matches, in view order.
QUILLO_PRIVATE std::vector<size_t> findInView(const ViewData& v, const std::string& key, uint32_t options);

// Design note of a class whose $TITLE name or alias equals `name` (folded); 521 when none.
QUILLO_PRIVATE QSTATUS findDesignNote(Database& db, const std::string& name, uint16_t cls, bool privateOnly,
                                      const char* pattern, QNOTEID& id);

}  // namespace quillo::store
