// The view's persistent row tree against a plain sorted list: inserts, erases and rows put in others' places
// at every place, category entries before rows, walks from any entry, and states kept while later ones
// change.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/viewtree.h"

namespace {

using quillo::store::RowPtr;
using quillo::store::RowTree;
using quillo::store::ViewRow;

RowPtr row(const std::string& key) {
  auto r = std::make_shared<ViewRow>();
  r->bytes = key + "|v";
  r->keyLength = static_cast<uint32_t>(key.size());
  r->noteId = static_cast<uint32_t>(key.size());
  return r;
}

// A category per first letter.
uint16_t heads(const ViewRow* prev, const ViewRow& r) {
  return !prev || prev->key()[0] != r.key()[0] ? 1 : 0;
}

// "C:x" for a category, the key for a row, from a walk that starts at `from`.
std::vector<std::string> walk(const RowTree& t, size_t from) {
  std::vector<std::string> out;
  for (RowTree::Cursor c(t, from); c.valid(); c.next())
    out.push_back(c.part() < c.heads() ? "C:" + std::string(1, c.row().key()[0])
                                       : std::string(c.row().key()));
  return out;
}

std::vector<std::string> model(const std::map<std::string, int>& keys) {
  std::vector<std::string> out;
  char last = 0;
  for (const auto& [k, _] : keys) {
    if (k[0] != last) out.push_back("C:" + std::string(1, k[0]));
    last = k[0];
    out.push_back(k);
  }
  return out;
}

TEST(ViewTree, FollowsASortedListThroughInsertsAndErases) {
  std::mt19937 rng(7);
  std::map<std::string, int> keys;
  auto randomKey = [&] {
    std::string k(1, static_cast<char>('a' + rng() % 6));
    k += std::to_string(rng() % 5000);
    return k;
  };
  std::vector<RowPtr> initial;
  for (int i = 0; i < 3000; ++i) keys.emplace(randomKey(), 0);
  for (const auto& [k, _] : keys) initial.push_back(row(k));
  RowTree t = RowTree::build(initial, heads);
  ASSERT_EQ(walk(t, 0), model(keys));
  std::vector<std::pair<RowTree, std::vector<std::string>>> kept;
  for (int op = 0; op < 6000; ++op) {
    const unsigned kind = rng() % 3;
    if (kind == 2 && !keys.empty()) {
      // a row put in another's place: just above it or just above the one before it (taking the category of
      // that one), or anywhere, which takes its place only between the same neighbours
      auto it = keys.begin();
      std::advance(it, static_cast<long>(rng() % keys.size()));
      auto before = it == keys.begin() ? keys.end() : std::prev(it), after = std::next(it);
      const unsigned how = rng() % 3;
      std::string k = how == 0                           ? it->first + "x"
                      : how == 1 && before != keys.end() ? before->first + "x"
                                                         : randomKey();
      bool fits = (before == keys.end() || before->first < k) && (after == keys.end() || k < after->first);
      ASSERT_EQ(t.replace(it->first, row(k), heads), fits) << it->first << " by " << k;
      if (fits) {
        keys.erase(it);
        keys.emplace(k, 0);
      }
    } else if (kind == 1 && !keys.empty()) {
      auto it = keys.begin();
      std::advance(it, static_cast<long>(rng() % keys.size()));
      ASSERT_TRUE(t.erase(it->first, heads));
      keys.erase(it);
    } else {
      std::string k = randomKey();
      if (keys.emplace(k, 0).second) t.insert(row(k), heads);
    }
    if (op % 500 == 0) kept.emplace_back(t, model(keys));
    if (op % 97 == 0) {
      auto want = model(keys);
      ASSERT_EQ(t.rows(), keys.size());
      ASSERT_EQ(t.entries(), want.size());
      ASSERT_EQ(walk(t, 0), want) << "after " << op;
      size_t from = want.empty() ? 0 : rng() % want.size();
      ASSERT_EQ(walk(t, from), std::vector<std::string>(want.begin() + static_cast<long>(from), want.end()));
    }
  }
  EXPECT_FALSE(t.erase("zz-none", heads));
  EXPECT_FALSE(t.replace("zz-none", row("zz-none"), heads));
  for (const auto& [state, want] : kept) EXPECT_EQ(walk(state, 0), want);
  // emptied and filled again
  for (const auto& [k, _] : keys) ASSERT_TRUE(t.erase(k, heads));
  EXPECT_EQ(t.entries(), 0u);
  EXPECT_TRUE(walk(t, 0).empty());
  t.insert(row("b1"), heads);
  t.insert(row("a1"), heads);
  EXPECT_EQ(walk(t, 0), (std::vector<std::string>{"C:a", "a1", "C:b", "b1"}));
  EXPECT_TRUE(walk(t, 4).empty());
}

}  // namespace
