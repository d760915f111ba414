// Grouping of the enumerated products and the checks of the tree.
#include "items.h"

#include "os/text.h"

namespace {
// Turns a flat sequence of products into a tree of group, product and component, and keeps the
// check marks in the tree itself. Add places each product by partition and name; Rows flattens the
// tree in order and hands out pointers into it. Toggle takes a position in that same sequence, so
// a row number holds until the next Add. CheckedLeaves counts the marks that stand for a removal.
std::unique_ptr<CInstalledItem> product(const char* name, const char* version, const char* components) {
  auto item = std::make_unique<CInstalledItem>();
  item->name = name ? name : "";
  item->version = version ? version : "";
  if (components && components[0])
    for (const std::string& c : os::text::split(components, ',')) {
      auto child = std::make_unique<CInstalledItem>();
      child->name = c;
      item->children.push_back(std::move(child));
    }
  return item;
}

void setAll(CInstalledItem& item, bool on) {
  item.checked = on;
  for (auto& c : item.children) setAll(*c, on);
}

int leaves(const CInstalledItem& item, int depthLeft) {
  if (depthLeft == 0 || item.children.empty()) return item.checked ? 1 : 0;
  int n = 0;
  for (const auto& c : item.children) n += leaves(*c, depthLeft - 1);
  return n;
}
}  // namespace

void InstalledItems::Add(const char* name, const char* version, const char* partition,
                         const char* components) {
  auto item = product(name, version, components);
  const std::string group = partition ? partition : "";
  // The code below reads the front group, so the first product makes its own group and needs no
  // sorting.
  if (groups_.empty()) {
    auto g = std::make_unique<CInstalledItem>();
    g->name = group;
    g->children.push_back(std::move(item));
    groups_.push_back(std::move(g));
    groupCount_ = 1;
    return;
  }
  if (!partition) {
    // The products without partition stand in a group at the head, each new one first.
    if (!groups_.front()->name.empty()) {
      groups_.insert(groups_.begin(), std::make_unique<CInstalledItem>());
      ++groupCount_;
    }
    auto& list = groups_.front()->children;
    list.insert(list.begin(), std::move(item));
    return;
  }
  // Groups are ordered as text, so "10" comes before "2".
  auto at = groups_.begin();
  while (at != groups_.end() && (*at)->name.compare(group) < 0) ++at;
  if (at == groups_.end() || (*at)->name != group) {
    auto g = std::make_unique<CInstalledItem>();
    g->name = group;
    at = groups_.insert(at, std::move(g));
    ++groupCount_;
  }
  auto& list = (*at)->children;
  auto pos = list.begin();
  while (pos != list.end() && (*pos)->name.compare(item->name) < 0) ++pos;
  list.insert(pos, std::move(item));
}

std::vector<InstalledItems::Row> InstalledItems::Rows() {
  std::vector<Row> rows{{nullptr, 0, "All Installed Items"}};
  // A lone group gets no row, so its products stand at depth 1 and their components at 2, instead
  // of 2 and 3.
  const bool grouped = groupCount_ >= 2;
  for (auto& g : groups_) {
    int depth = 1;
    if (grouped) {
      rows.push_back({g.get(), 1, g->name.empty() ? "Non-Partitioned" : "Partition " + g->name});
      depth = 2;
    }
    for (auto& p : g->children) {
      rows.push_back({p.get(), depth, p->name + " " + p->version});
      for (auto& c : p->children) rows.push_back({c.get(), depth + 1, c->name});
    }
  }
  return rows;
}

bool InstalledItems::Toggle(std::size_t n) {
  std::vector<Row> rows = Rows();
  if (n >= rows.size()) return false;
  if (!rows[n].item) {
    rootChecked_ = !rootChecked_;
    for (auto& g : groups_) setAll(*g, rootChecked_);
    return true;
  }
  // The new mark spreads downwards only; unchecking one component leaves its product's own mark as
  // it was.
  setAll(*rows[n].item, !rows[n].item->checked);
  return true;
}

int InstalledItems::CheckedLeaves() const {
  // A depth of 1 ends at the components: a product with three components, two of them checked,
  // counts 2 whatever its own mark.
  int n = 0;
  for (const auto& g : groups_)
    for (const auto& p : g->children) n += leaves(*p, 1);
  return n;
}
