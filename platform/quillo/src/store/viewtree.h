// viewtree: the document entries of a view in view order, as a persistent tree: a copy costs one pointer and
// shares everything with the original, a change copies only the nodes of its path that another copy still
// shares (and changes the others in place). So a view kept current hands out a fresh immutable state after
// each change in time proportional to the change, while the states handed out before stay as they were. Each
// row knows how many category entries come before it, and every node counts its rows and entries, so an entry
// is found by its position.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/private.h"

namespace quillo::store {

// One document entry: its note, its sort key (bytes ordered as the view orders its entries, unique) and its
// column values (packed by the view).
struct ViewRow {
  uint32_t noteId = 0;
  uint32_t keyLength = 0;
  std::string bytes;  // the key, then the values
  std::string_view key() const { return std::string_view(bytes).substr(0, keyLength); }
  std::string_view values() const { return std::string_view(bytes).substr(keyLength); }
};
using RowPtr = std::shared_ptr<const ViewRow>;

// Category entries before `row` when `prev` (null for the first row) comes before it.
using HeadsOf = std::function<uint16_t(const ViewRow* prev, const ViewRow& row)>;

class QUILLO_PRIVATE RowTree {
 public:
  struct Node;

  RowTree() = default;
  // From rows in key order.
  static RowTree build(const std::vector<RowPtr>& sorted, const HeadsOf& heads);

  size_t rows() const;
  size_t entries() const;  // rows and their category entries

  // Adds a row at its key's place; removes the row of a key (false when there is none).
  void insert(RowPtr row, const HeadsOf& heads);
  bool erase(std::string_view key, const HeadsOf& heads);
  // Puts `row` in the place of the row of `key` when its key sorts between the same neighbours (one descent
  // instead of an erase and an insert); false, the tree unchanged, when it does not or no row has the key.
  bool replace(std::string_view key, RowPtr row, const HeadsOf& heads);

  // Walks the entries from a position: the row and which of its entries (0 .. heads - 1 its categories,
  // heads the document).
  class Cursor {
   public:
    Cursor(const RowTree& t, size_t entry);
    bool valid() const { return leaf_ != nullptr; }
    const ViewRow& row() const;
    uint16_t heads() const;
    uint16_t part() const { return part_; }
    void next();

   private:
    std::vector<std::pair<const Node*, size_t>> path_;
    const Node* leaf_ = nullptr;
    size_t at_ = 0;
    uint16_t part_ = 0;
    void descend(const Node* n, size_t entry);
    void nextRow();
  };

 private:
  // Where a key goes: its rank, and the rows at ranks rank - 1, rank and rank + 1 (null where there is none)
  // with the category entries before the last two; the rows stay the tree's.
  struct Place {
    size_t rank = 0;
    const ViewRow *before = nullptr, *at = nullptr, *after = nullptr;
    uint16_t atHeads = 0, afterHeads = 0;
  };
  std::shared_ptr<Node> root_;
  Place placeOf(std::string_view key) const;
  std::pair<const ViewRow*, uint16_t> rowAt(size_t pos) const;
};

}  // namespace quillo::store
