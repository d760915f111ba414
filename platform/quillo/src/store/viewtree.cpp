// viewtree: a persistent B-tree of view rows with row and entry counts.
#include "store/viewtree.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <tuple>

namespace quillo::store {

struct RowTree::Node {
  bool leaf = true;
  std::vector<RowPtr> rows;                 // a leaf's rows, in key order
  std::vector<uint16_t> heads;              // and the category entries before each
  std::vector<std::shared_ptr<Node>> kids;  // an inner node's subtrees, in key order
  // and, kept beside them so that finding a place reads no kid, each kid's counts and first row
  std::vector<size_t> kidRows, kidEntries;
  std::vector<RowPtr> kidFirst;
  // The keys of `rows` (of `kidFirst` in an inner node), viewed in the rows this node holds: a search reads
  // them side by side instead of following each row to its key.
  std::vector<std::string_view> keys;
  size_t rowCount = 0, entryCount = 0;
};

namespace {

using Node = RowTree::Node;
using NodePtr = std::shared_ptr<Node>;

// A change copies at most this many pointers per level; bulk builds leave room for inserts.
constexpr size_t kMaxFanout = 64;
constexpr size_t kBuildFanout = 48;

// The node at `p` as this tree's own: changed in place when no other tree (no state handed out) holds it,
// else copied first. Only a holder of the tree can take another reference, so a count of one stays one.
Node& own(NodePtr& p) {
  if (p.use_count() != 1)
    p = std::make_shared<Node>(*p);
  else
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last other holder's release
  return *p;
}

const RowPtr& firstOf(const Node& n) {
  static const RowPtr none;
  if (n.leaf) return n.rows.empty() ? none : n.rows.front();
  return n.kidFirst.empty() ? none : n.kidFirst.front();
}

// Takes over kid i's counts and first row after a change of it.
void sync(Node& n, size_t i) {
  const Node& k = *n.kids[i];
  n.kidRows[i] = k.rowCount;
  n.kidEntries[i] = k.entryCount;
  const RowPtr& f = firstOf(k);
  if (n.kidFirst[i] != f) {
    n.kidFirst[i] = f;
    n.keys[i] = f ? f->key() : std::string_view();
  }
}

void addKid(Node& n, size_t at, NodePtr kid) {
  auto pos = static_cast<long>(at);
  n.kidRows.insert(n.kidRows.begin() + pos, kid->rowCount);
  n.kidEntries.insert(n.kidEntries.begin() + pos, kid->entryCount);
  const RowPtr& f = firstOf(*kid);
  n.keys.insert(n.keys.begin() + pos, f ? f->key() : std::string_view());
  n.kidFirst.insert(n.kidFirst.begin() + pos, f);
  n.kids.insert(n.kids.begin() + pos, std::move(kid));
}

void dropKid(Node& n, size_t at) {
  auto pos = static_cast<long>(at);
  n.kidRows.erase(n.kidRows.begin() + pos);
  n.kidEntries.erase(n.kidEntries.begin() + pos);
  n.kidFirst.erase(n.kidFirst.begin() + pos);
  n.keys.erase(n.keys.begin() + pos);
  n.kids.erase(n.kids.begin() + pos);
}

NodePtr makeLeaf(std::vector<RowPtr> rows, std::vector<uint16_t> heads) {
  auto n = std::make_shared<Node>();
  n->rows = std::move(rows);
  n->heads = std::move(heads);
  n->keys.reserve(n->rows.size());
  for (const RowPtr& r : n->rows) n->keys.push_back(r->key());
  n->rowCount = n->rows.size();
  n->entryCount = n->rows.size();
  for (uint16_t h : n->heads) n->entryCount += h;
  return n;
}

NodePtr makeInner(std::vector<NodePtr> kids) {
  auto n = std::make_shared<Node>();
  n->leaf = false;
  for (auto& k : kids) {
    n->rowCount += k->rowCount;
    n->entryCount += k->entryCount;
    addKid(*n, n->kids.size(), std::move(k));
  }
  return n;
}

// The kid holding row `pos` (or, for an insert, the kid to insert it into) and the rows before it.
size_t kidOfRow(const Node& n, size_t& pos, bool forInsert) {
  size_t i = 0;
  for (; i + 1 < n.kids.size(); ++i) {
    size_t c = n.kidRows[i];
    if (pos < c || (forInsert && pos == c)) break;
    pos -= c;
  }
  return i;
}

// The back half of an overfull node, moved out of it.
NodePtr splitOff(Node& n) {
  NodePtr back;
  if (n.leaf) {
    size_t half = n.rows.size() / 2;
    back = makeLeaf(std::vector<RowPtr>(std::make_move_iterator(n.rows.begin() + static_cast<long>(half)),
                                        std::make_move_iterator(n.rows.end())),
                    std::vector<uint16_t>(n.heads.begin() + static_cast<long>(half), n.heads.end()));
    n.rows.resize(half);
    n.heads.resize(half);
    n.keys.resize(half);
  } else {
    size_t half = n.kids.size() / 2;
    back = makeInner(std::vector<NodePtr>(std::make_move_iterator(n.kids.begin() + static_cast<long>(half)),
                                          std::make_move_iterator(n.kids.end())));
    n.kids.resize(half);
    n.kidRows.resize(half);
    n.kidEntries.resize(half);
    n.kidFirst.resize(half);
    n.keys.resize(half);
  }
  n.rowCount -= back->rowCount;
  n.entryCount -= back->entryCount;
  return back;
}

// Inserts a row with `h` category entries before it at row `pos`; the node split off when it overflows.
NodePtr insertAt(NodePtr& p, size_t pos, RowPtr row, uint16_t h) {
  Node& n = own(p);
  if (n.leaf) {
    n.keys.insert(n.keys.begin() + static_cast<long>(pos), row->key());
    n.rows.insert(n.rows.begin() + static_cast<long>(pos), std::move(row));
    n.heads.insert(n.heads.begin() + static_cast<long>(pos), h);
  } else {
    size_t i = kidOfRow(n, pos, true);
    NodePtr made = insertAt(n.kids[i], pos, std::move(row), h);
    sync(n, i);
    if (made) addKid(n, i + 1, std::move(made));
  }
  n.rowCount += 1;
  n.entryCount += 1u + h;
  return (n.leaf ? n.rows.size() : n.kids.size()) > kMaxFanout ? splitOff(n) : nullptr;
}

// Removes row `pos`; the entries it took (the row and its categories). A node left empty is dropped.
size_t eraseAt(NodePtr& p, size_t pos) {
  Node& n = own(p);
  size_t gone;
  if (n.leaf) {
    gone = 1u + n.heads[pos];
    n.rows.erase(n.rows.begin() + static_cast<long>(pos));
    n.keys.erase(n.keys.begin() + static_cast<long>(pos));
    n.heads.erase(n.heads.begin() + static_cast<long>(pos));
  } else {
    size_t i = kidOfRow(n, pos, false);
    gone = eraseAt(n.kids[i], pos);
    if (n.kids[i]->rowCount == 0)
      dropKid(n, i);
    else
      sync(n, i);
  }
  n.rowCount -= 1;
  n.entryCount -= gone;
  return gone;
}

// Puts `row`, with `h` category entries before it, in the place of row `pos`, which had `was`.
void setAt(NodePtr& p, size_t pos, RowPtr row, uint16_t h, size_t was) {
  Node& n = own(p);
  if (n.leaf) {
    n.keys[pos] = row->key();
    n.rows[pos] = std::move(row);
    n.heads[pos] = h;
  } else {
    size_t i = kidOfRow(n, pos, false);
    setAt(n.kids[i], pos, std::move(row), h, was);
    sync(n, i);
  }
  n.entryCount = n.entryCount - was + h;
}

void headsAt(NodePtr& p, size_t pos, uint16_t h, size_t was) {
  Node& n = own(p);
  if (n.leaf) {
    n.heads[pos] = h;
  } else {
    size_t i = kidOfRow(n, pos, false);
    headsAt(n.kids[i], pos, h, was);
    sync(n, i);
  }
  n.entryCount = n.entryCount - was + h;
}

}  // namespace

RowTree RowTree::build(const std::vector<RowPtr>& sorted, const HeadsOf& heads) {
  RowTree t;
  if (sorted.empty()) return t;
  std::vector<NodePtr> level;
  const ViewRow* prev = nullptr;
  for (size_t i = 0; i < sorted.size(); i += kBuildFanout) {
    size_t end = std::min(sorted.size(), i + kBuildFanout);
    std::vector<RowPtr> rows(sorted.begin() + static_cast<long>(i), sorted.begin() + static_cast<long>(end));
    std::vector<uint16_t> hs;
    hs.reserve(rows.size());
    for (const auto& r : rows) {
      hs.push_back(heads(prev, *r));
      prev = r.get();
    }
    level.push_back(makeLeaf(std::move(rows), std::move(hs)));
  }
  while (level.size() > 1) {
    std::vector<NodePtr> up;
    for (size_t i = 0; i < level.size(); i += kBuildFanout) {
      size_t end = std::min(level.size(), i + kBuildFanout);
      up.push_back(makeInner(std::vector<NodePtr>(level.begin() + static_cast<long>(i),
                                                  level.begin() + static_cast<long>(end))));
    }
    level = std::move(up);
  }
  t.root_ = level.front();
  return t;
}

size_t RowTree::rows() const {
  return root_ ? root_->rowCount : 0;
}

size_t RowTree::entries() const {
  return root_ ? root_->entryCount : 0;
}

RowTree::Place RowTree::placeOf(std::string_view key) const {
  Place p;
  const Node* n = root_.get();
  if (!n) return p;
  while (!n->leaf) {
    // the last kid whose first key is not above the key (the first kid when none is)
    auto after = std::upper_bound(n->keys.begin() + 1, n->keys.end(), key);
    size_t i = static_cast<size_t>(after - n->keys.begin()) - 1;
    for (size_t j = 0; j < i; ++j) p.rank += n->kidRows[j];
    n = n->kids[i].get();
  }
  const auto at = std::lower_bound(n->keys.begin(), n->keys.end(), key);
  const size_t i = static_cast<size_t>(at - n->keys.begin());
  p.rank += i;
  // the neighbours from the same leaf, another descent only where they are in the next or the one before
  if (i > 0)
    p.before = n->rows[i - 1].get();
  else if (p.rank > 0)
    p.before = rowAt(p.rank - 1).first;
  const size_t total = rows();
  auto put = [&](size_t k, const ViewRow*& row, uint16_t& h) {
    if (i + k < n->rows.size()) {
      row = n->rows[i + k].get();
      h = n->heads[i + k];
    } else if (p.rank + k < total) {
      std::tie(row, h) = rowAt(p.rank + k);
    }
  };
  put(0, p.at, p.atHeads);
  put(1, p.after, p.afterHeads);
  return p;
}

std::pair<const ViewRow*, uint16_t> RowTree::rowAt(size_t pos) const {
  const Node* n = root_.get();
  while (!n->leaf) n = n->kids[kidOfRow(*n, pos, false)].get();
  return {n->rows[pos].get(), n->heads[pos]};
}

void RowTree::insert(RowPtr row, const HeadsOf& heads) {
  if (!root_) {
    uint16_t h = heads(nullptr, *row);
    root_ = makeLeaf({std::move(row)}, {h});
    return;
  }
  const Place p = placeOf(row->key());
  const ViewRow* mine = row.get();
  if (NodePtr made = insertAt(root_, p.rank, std::move(row), heads(p.before, *mine)))
    root_ = makeInner({root_, std::move(made)});
  // the row now after it may open fewer categories
  if (p.at)
    if (uint16_t h = heads(mine, *p.at); h != p.atHeads) headsAt(root_, p.rank + 1, h, p.atHeads);
}

bool RowTree::erase(std::string_view key, const HeadsOf& heads) {
  if (!root_) return false;
  const Place p = placeOf(key);
  if (!p.at || p.at->key() != key) return false;
  eraseAt(root_, p.rank);
  if (root_->rowCount == 0) root_.reset();
  while (root_ && !root_->leaf && root_->kids.size() == 1) root_ = root_->kids.front();
  // the row after it may open the categories it opened
  if (p.after)
    if (uint16_t h = heads(p.before, *p.after); h != p.afterHeads) headsAt(root_, p.rank, h, p.afterHeads);
  return true;
}

bool RowTree::replace(std::string_view key, RowPtr row, const HeadsOf& heads) {
  if (!root_) return false;
  const Place p = placeOf(key);
  if (!p.at || p.at->key() != key) return false;
  if ((p.before && !(p.before->key() < row->key())) || (p.after && !(row->key() < p.after->key())))
    return false;
  const ViewRow* mine = row.get();
  setAt(root_, p.rank, std::move(row), heads(p.before, *mine), p.atHeads);
  // the row after it may open other categories
  if (p.after)
    if (uint16_t h = heads(mine, *p.after); h != p.afterHeads) headsAt(root_, p.rank + 1, h, p.afterHeads);
  return true;
}

RowTree::Cursor::Cursor(const RowTree& t, size_t entry) {
  if (t.root_ && entry < t.root_->entryCount) descend(t.root_.get(), entry);
}

void RowTree::Cursor::descend(const Node* n, size_t entry) {
  while (!n->leaf) {
    size_t i = 0;
    while (i + 1 < n->kids.size() && entry >= n->kidEntries[i]) entry -= n->kidEntries[i++];
    path_.emplace_back(n, i);
    n = n->kids[i].get();
  }
  leaf_ = n;
  at_ = 0;
  while (entry >= 1u + n->heads[at_]) entry -= 1u + n->heads[at_++];
  part_ = static_cast<uint16_t>(entry);
}

const ViewRow& RowTree::Cursor::row() const {
  return *leaf_->rows[at_];
}

uint16_t RowTree::Cursor::heads() const {
  return leaf_->heads[at_];
}

void RowTree::Cursor::next() {
  if (!leaf_) return;
  if (part_ < leaf_->heads[at_]) {
    ++part_;
    return;
  }
  nextRow();
}

void RowTree::Cursor::nextRow() {
  part_ = 0;
  if (++at_ < leaf_->rows.size()) return;
  while (!path_.empty() && path_.back().second + 1 >= path_.back().first->kids.size()) path_.pop_back();
  if (path_.empty()) {
    leaf_ = nullptr;
    return;
  }
  const Node* n = path_.back().first->kids[++path_.back().second].get();
  while (!n->leaf) {
    path_.emplace_back(n, 0);
    n = n->kids.front().get();
  }
  leaf_ = n;
  at_ = 0;
}

}  // namespace quillo::store
