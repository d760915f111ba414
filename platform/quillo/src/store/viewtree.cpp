// viewtree: a persistent B-tree of view rows with row and entry counts.
#include "store/viewtree.h"

#include <algorithm>

namespace quillo::store {

struct RowTree::Node {
  bool leaf = true;
  std::vector<RowPtr> rows;                       // a leaf's rows, in key order
  std::vector<uint16_t> heads;                    // and the category entries before each
  std::vector<std::shared_ptr<const Node>> kids;  // an inner node's subtrees, in key order
  RowPtr first;                                   // the first row below, for finding a key's place
  size_t rowCount = 0, entryCount = 0;
};

namespace {

using Node = RowTree::Node;
using NodePtr = std::shared_ptr<const Node>;

// A change copies at most this many pointers per level; bulk builds leave room for inserts.
constexpr size_t kMaxFanout = 64;
constexpr size_t kBuildFanout = 48;

NodePtr makeLeaf(std::vector<RowPtr> rows, std::vector<uint16_t> heads) {
  auto n = std::make_shared<Node>();
  n->rows = std::move(rows);
  n->heads = std::move(heads);
  n->rowCount = n->rows.size();
  n->entryCount = n->rows.size();
  for (uint16_t h : n->heads) n->entryCount += h;
  n->first = n->rows.empty() ? nullptr : n->rows.front();
  return n;
}

NodePtr makeInner(std::vector<NodePtr> kids) {
  auto n = std::make_shared<Node>();
  n->leaf = false;
  n->kids = std::move(kids);
  for (const auto& k : n->kids) {
    n->rowCount += k->rowCount;
    n->entryCount += k->entryCount;
  }
  n->first = n->kids.front()->first;
  return n;
}

// The kid holding row `pos` (or, for an insert, the kid to insert it into) and the rows before it.
size_t kidOfRow(const Node& n, size_t& pos, bool forInsert) {
  size_t i = 0;
  for (; i + 1 < n.kids.size(); ++i) {
    size_t c = n.kids[i]->rowCount;
    if (pos < c || (forInsert && pos == c)) break;
    pos -= c;
  }
  return i;
}

template <typename T>
std::vector<std::vector<T>> halves(std::vector<T> v) {
  std::vector<T> back(v.begin() + static_cast<long>(v.size() / 2), v.end());
  v.resize(v.size() / 2);
  std::vector<std::vector<T>> out;
  out.push_back(std::move(v));
  out.push_back(std::move(back));
  return out;
}

std::vector<NodePtr> insertAt(const Node& n, size_t pos, RowPtr row, uint16_t h) {
  if (n.leaf) {
    auto rows = n.rows;
    auto heads = n.heads;
    rows.insert(rows.begin() + static_cast<long>(pos), std::move(row));
    heads.insert(heads.begin() + static_cast<long>(pos), h);
    if (rows.size() <= kMaxFanout) return {makeLeaf(std::move(rows), std::move(heads))};
    auto r = halves(std::move(rows));
    auto hs = halves(std::move(heads));
    return {makeLeaf(std::move(r[0]), std::move(hs[0])), makeLeaf(std::move(r[1]), std::move(hs[1]))};
  }
  size_t i = kidOfRow(n, pos, true);
  auto kids = n.kids;
  auto made = insertAt(*kids[i], pos, std::move(row), h);
  kids[i] = made[0];
  if (made.size() > 1) kids.insert(kids.begin() + static_cast<long>(i) + 1, made[1]);
  if (kids.size() <= kMaxFanout) return {makeInner(std::move(kids))};
  auto k = halves(std::move(kids));
  return {makeInner(std::move(k[0])), makeInner(std::move(k[1]))};
}

NodePtr eraseAt(const Node& n, size_t pos) {
  if (n.leaf) {
    if (n.rows.size() == 1) return nullptr;
    auto rows = n.rows;
    auto heads = n.heads;
    rows.erase(rows.begin() + static_cast<long>(pos));
    heads.erase(heads.begin() + static_cast<long>(pos));
    return makeLeaf(std::move(rows), std::move(heads));
  }
  size_t i = kidOfRow(n, pos, false);
  auto kids = n.kids;
  if (auto k = eraseAt(*kids[i], pos))
    kids[i] = std::move(k);
  else
    kids.erase(kids.begin() + static_cast<long>(i));
  if (kids.empty()) return nullptr;
  return makeInner(std::move(kids));
}

NodePtr headsAt(const Node& n, size_t pos, uint16_t h) {
  if (n.leaf) {
    auto heads = n.heads;
    heads[pos] = h;
    return makeLeaf(n.rows, std::move(heads));
  }
  size_t i = kidOfRow(n, pos, false);
  auto kids = n.kids;
  kids[i] = headsAt(*kids[i], pos, h);
  return makeInner(std::move(kids));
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

size_t RowTree::rankOf(std::string_view key) const {
  size_t rank = 0;
  const Node* n = root_.get();
  if (!n) return 0;
  while (!n->leaf) {
    size_t i = 0;
    while (i + 1 < n->kids.size() && n->kids[i + 1]->first->key() <= key) rank += n->kids[i++]->rowCount;
    n = n->kids[i].get();
  }
  auto at = std::lower_bound(n->rows.begin(), n->rows.end(), key,
                             [](const RowPtr& r, std::string_view k) { return r->key() < k; });
  return rank + static_cast<size_t>(at - n->rows.begin());
}

std::pair<RowPtr, uint16_t> RowTree::rowAt(size_t pos) const {
  const Node* n = root_.get();
  while (!n->leaf) n = n->kids[kidOfRow(*n, pos, false)].get();
  return {n->rows[pos], n->heads[pos]};
}

void RowTree::setHeads(size_t pos, uint16_t h) {
  if (rowAt(pos).second != h) root_ = headsAt(*root_, pos, h);
}

void RowTree::insert(RowPtr row, const HeadsOf& heads) {
  if (!root_) {
    uint16_t h = heads(nullptr, *row);
    root_ = makeLeaf({std::move(row)}, {h});
    return;
  }
  size_t pos = rankOf(row->key());
  RowPtr prev = pos > 0 ? rowAt(pos - 1).first : nullptr;
  const ViewRow& mine = *row;
  auto made = insertAt(*root_, pos, std::move(row), heads(prev.get(), mine));
  root_ = made.size() == 1 ? made[0] : makeInner(std::move(made));
  if (pos + 1 < rows()) setHeads(pos + 1, heads(&mine, *rowAt(pos + 1).first));
}

bool RowTree::erase(std::string_view key, const HeadsOf& heads) {
  if (!root_) return false;
  size_t pos = rankOf(key);
  if (pos >= rows() || rowAt(pos).first->key() != key) return false;
  RowPtr prev = pos > 0 ? rowAt(pos - 1).first : nullptr;
  root_ = eraseAt(*root_, pos);
  while (root_ && !root_->leaf && root_->kids.size() == 1) root_ = root_->kids.front();
  if (root_ && pos < rows()) setHeads(pos, heads(prev.get(), *rowAt(pos).first));
  return true;
}

RowTree::Cursor::Cursor(const RowTree& t, size_t entry) {
  if (t.root_ && entry < t.root_->entryCount) descend(t.root_.get(), entry);
}

void RowTree::Cursor::descend(const Node* n, size_t entry) {
  while (!n->leaf) {
    size_t i = 0;
    while (i + 1 < n->kids.size() && entry >= n->kids[i]->entryCount) entry -= n->kids[i++]->entryCount;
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
