// noteitems: the items of many notes of a snapshot read in ascending note order: from one walk over the
// item rows when most notes are read, else a look-up per note; only the items of some names when that is
// all the reader needs (a formula reads only the items it names, a view shows only its columns).
#pragma once
#include <quillo/qtypes.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/private.h"
#include "store/db.h"
#include "store/judge.h"

namespace quillo::store {

// Which items of a note a reader needs: every one, or those of some names (compared without regard to case).
class QUILLO_PRIVATE ItemNames {
 public:
  static ItemNames every() { return ItemNames(); }
  explicit ItemNames(const std::vector<std::string>& names);
  bool everything() const { return every_; }
  bool has(std::string_view name) const;
  // Adds the names of another reader of the same notes.
  void add(const ItemNames& other);
  const std::vector<std::string>& names() const { return names_; }

 private:
  ItemNames() = default;
  bool every_ = true;
  std::vector<std::string> names_;  // as given, each once
  bool ascii_ = true;               // every name is ASCII, so a name of another length is never one of them
};

class QUILLO_PRIVATE NoteItems {
 public:
  // Reads notes with ids from `first` to `last` (in ascending order) of `snap`, whose state is `info`;
  // `most`: most notes of that span are read, so reading their rows together costs less than a look-up each.
  // Nothing is read before the first note is asked for.
  NoteItems(Database& snap, const DbInfo& info, ItemNames names, bool most, QNOTEID first, QNOTEID last);
  NoteItems(const NoteItems&) = delete;
  NoteItems& operator=(const NoteItems&) = delete;

  // The items of note `id` that the names take, in note order, into `out` (its elements' buffers are used
  // again); ids come ascending, each at most once.
  QSTATUS read(QNOTEID id, std::vector<Item>& out);
  // Only the notes of `ids` (ascending) are asked for: a walk passes over the rows of the others inside
  // SQLite, before it looks at their keys or hands them out. Before the first read.
  void onlyNotes(std::vector<QNOTEID> ids) { only_.emplace(IdSet{std::move(ids), false}); }

 private:
  void start();
  // Whether the rows of the names are few among the rows of a note, from a sample of the file's rows.
  bool namedAreFew();
  // The rows of the names, found by their keys, in note order; false when they are too many to hold.
  bool collect();
  void walk();
  QSTATUS step();
  // Copies the row the statement stands on into out[n] (the columns from `from` on: name, type, flags,
  // value).
  void take(sqlite3_stmt* q, int from, std::vector<Item>& out, size_t& n);

  Database& snap_;
  ItemNames names_;
  bool most_, keyed_;
  QNOTEID first_, last_;
  bool started_ = false;
  bool none_ = false;      // no item is needed
  bool filtered_ = false;  // the rows read are those of the names only
  // collected rows: their places in `bytes_` (name, then value)
  struct Row {
    QNOTEID note;
    uint32_t ord;
    uint32_t at;
    uint32_t nameLength, valueLength;
    uint16_t type, flags;
  };
  bool collected_ = false;
  std::vector<Row> rows_;
  std::string bytes_;
  size_t next_ = 0;
  std::optional<sql::Statement> walk_;
  std::optional<IdSet> only_;
  std::optional<IdSetCursor> onlyAt_;  // the walk's place in only_
  QNOTEID rowNote_ = 0;                // the note of the row the walk stands on
  int rc_ = SQLITE_DONE;
  QSTATUS status_ = 0;
};

}  // namespace quillo::store
