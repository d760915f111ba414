// The evaluation order of the statistic definitions: a dependency graph over the names of the definitions,
// sorted topologically; the order kept between computations and brought up to date with what a change
// touches; the cycle test of a pending change and the dependant test.
#include "statdefs/hvpmorder.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "hvnrt/LGraph.h"
#include "hvnrt/hvpmstat.h"
#include "hvrt/hvSymTab.h"
#include "hvrt/hvunit.h"

namespace {

using Graph = LGraph<std::uint32_t>;

// A cycle or a missing statistic found in the order. A definition whose document is gone keeps its status:
// the next acknowledgement removes it, which a reported status would prevent for as long as the store lives.
void report(hvBPMStatDef& definition, HVBPM_STAT_STATUS status) {
  if (definition.getStatus() != HVBPM_DELETED) definition.setStatus(status);
}

// The name table's string store as the design sizes it; it grows with the names it must hold, so that any
// number of definitions can be ordered.
constexpr unsigned int kNameBuckets = 211;
constexpr unsigned int kNameBytes = 8192;
constexpr unsigned int kInitialNames = 16;

std::int32_t addStatisticNode(Graph& graph, hvSymTab& names, const std::string& name,
                              std::vector<std::string>& errors, CHvpmLang& messages) {
  const hvGraphWord key(name.c_str());
  const int index = names.Insert(key);
  if (index == 0) {
    CHvpmStatDocs::insertFront(errors, {hvpmFormatMsg(messages, 39, key.Key())});
    return 26;
  }
  if (index == -1) {
    CHvpmStatDocs::insertFront(errors, {hvpmFormatMsg(messages, 103, key.Key())});
    return 26;
  }
  if (graph.AddNode() == 0) {
    CHvpmStatDocs::insertFront(errors, {hvpmFormatMsg(messages, 40, key.Key())});
    return 27;
  }
  return 0;
}

// An edge from the sub-statistic to the statistic that uses it, the user's node (0: not found) looked up once
// for all its edges.
std::int32_t addDependencyEdge(Graph& graph, const hvSymTab& names, const hvGraphWord& user, unsigned int to,
                               const std::string& subStatistic, std::vector<std::string>& errors,
                               CHvpmLang& messages) {
  const hvGraphWord used(subStatistic.c_str());
  if (to == 0) {
    CHvpmStatDocs::insertFront(errors, {hvpmFormatMsg(messages, 41, user.Key())});
    return 28;
  }
  const unsigned int from = names.Search(used);
  if (from == 0) {
    CHvpmStatDocs::insertFront(errors, {hvpmFormatMsg(messages, 41, used.Key())});
    return 28;
  }
  if (!graph.AddEdge(from, graph.GetDefaultValue(), to)) {
    CHvpmStatDocs::insertFront(errors, {hvpmFormatMsg(messages, 42, user.Key(), used.Key())});
    return 29;
  }
  return 0;
}

}  // namespace

std::int32_t CHvpmstat::SafeOrdering(std::vector<std::string>& order, std::vector<std::string>& errors,
                                     const hvBPMStatDef* pending) {
  HV_GUARD_BEGIN
  if (const std::int32_t rc = opened(89, errors)) return rc;
  std::int32_t changed = 0;
  std::int32_t removed = 0;
  const std::int32_t refresh = readInStats(errors, 1, &changed, &removed);
  if (refresh != 0 && refresh != 48 && refresh != 83) {
    insertFront(errors, {message(108)});
    return refresh;
  }
  if (!pending && !orderStale) {
    order.insert(order.end(), safeOrder.begin(), safeOrder.end());
    return refresh;
  }
  // An order computed before is brought up to date with what changed since; the first one, one with names
  // the graph cannot tell apart, and the test of a pending definition are computed whole.
  if (!pending && orderGraph->built() && orderGraph->update(statDefs, refused))
    return keptOrder(order, errors, refresh);

  // A computation for a pending definition only answers whether the order exists: it changes no status, no
  // mark and not the cached order.
  const bool commit = pending == nullptr;
  struct Node {
    hvBPMStatDef* definition;
    const std::vector<std::string>* subStats;
  };
  std::vector<Node> nodes;
  nodes.reserve(statDefs.size());
  std::size_t edges = 0;
  std::size_t nameBytes = 1;
  for (auto& [id, definition] : statDefs) {
    if (refused.count(id)) continue;
    const bool replaced = pending && pending->getName() == definition->getName();
    nodes.push_back({definition.get(), replaced ? &pending->getHVSubStats() : &definition->getHVSubStats()});
    edges += nodes.back().subStats->size();
    nameBytes += std::min<std::size_t>(definition->getName().size(), 511) + 1;
    if (commit) definition->wasInCycle(0);
  }

  std::vector<std::string> placed;
  placed.reserve(nodes.size());
  bool missing = false;
  if (edges == 0) {
    for (const Node& n : nodes) placed.push_back(n.definition->getName());
  } else {
    Graph graph(static_cast<int>(nodes.size()), 1, 0);
    hvSymTab names(kNameBuckets, static_cast<unsigned int>(std::max<std::size_t>(kNameBytes, nameBytes)),
                   kInitialNames);
    for (const Node& n : nodes) {
      if (const std::int32_t rc =
              addStatisticNode(graph, names, n.definition->getName(), errors, *messages)) {
        insertFront(errors, {message(45)});
        return rc;
      }
    }
    for (const Node& n : nodes) {
      if (n.subStats->empty()) continue;
      const hvGraphWord user(n.definition->getName().c_str());
      const unsigned int to = names.Search(user);
      for (const std::string& sub : *n.subStats) {
        if (addDependencyEdge(graph, names, user, to, sub, errors, *messages) == 0) continue;
        // The rest of the list is not followed: the statistic is ordered by the edges it has so far.
        if (n.definition->getStatus() != HVBPM_MISSING_SUBSTAT) {
          if (commit) report(*n.definition, HVBPM_MISSING_SUBSTAT);
          insertFront(errors, {hvpmFormatMsg(*messages, 127, n.definition->getName().c_str(), sub.c_str())});
          missing = true;
        }
        break;
      }
    }
    std::vector<int> inDegree, position, level;
    graph.GetDegrees(&inDegree, nullptr);
    const bool all = graph.TopologicalSort(inDegree, position, level);
    if (!all && pending) {
      insertFront(errors, {message(43)});
      return 30;
    }
    // Statistics in or behind a cycle take the last places, the first of them (ascending note id) the very
    // last.
    const int count = graph.GetNodeCount();
    placed.assign(static_cast<std::size_t>(count), std::string());
    int fromEnd = count;
    for (int i = 1; i <= count; ++i) {
      hvBPMStatDef* definition = nodes[static_cast<std::size_t>(i - 1)].definition;
      if (inDegree[static_cast<std::size_t>(i)] > 0 && commit) {
        report(*definition, HVBPM_CYCLE);
        definition->wasInCycle(1);
      }
      const int place =
          position[static_cast<std::size_t>(i)] ? position[static_cast<std::size_t>(i)] : fromEnd--;
      placed[static_cast<std::size_t>(place - 1)] = definition->getName();
    }
  }

  if (commit) {
    safeOrder = placed;
    orderStale = false;
    // The order to keep, from here on changed only where a change touches it.
    orderGraph->clear();
    orderGraph->update(statDefs, refused);
  }
  order.insert(order.end(), placed.begin(), placed.end());
  if (refresh) return refresh;
  return missing ? 75 : 0;
  HV_GUARD_END
}

std::int32_t CHvpmstat::keptOrder(std::vector<std::string>& order, std::vector<std::string>& errors,
                                  std::int32_t refresh) {
  HV_GUARD_BEGIN
  // The statuses and reports of a computation, for every statistic they concern, as the whole computation
  // gives them.
  bool missing = false;
  for (const auto& [id, sub] : orderGraph->missing()) {
    hvBPMStatDef& definition = *statDefs.at(id);
    insertFront(errors, {hvpmFormatMsg(*messages, 41, CHvpmOrderGraph::graphKey(sub).c_str())});
    if (definition.getStatus() == HVBPM_MISSING_SUBSTAT) continue;
    report(definition, HVBPM_MISSING_SUBSTAT);
    insertFront(errors, {hvpmFormatMsg(*messages, 127, definition.getName().c_str(), sub.c_str())});
    missing = true;
  }
  for (const std::uint32_t id : orderGraph->unplaced()) {
    report(*statDefs.at(id), HVBPM_CYCLE);
    statDefs.at(id)->wasInCycle(1);
  }
  if (orderGraph->orderChanged()) {
    safeOrder.clear();
    orderGraph->order(safeOrder);
  }
  orderStale = false;
  order.insert(order.end(), safeOrder.begin(), safeOrder.end());
  if (refresh) return refresh;
  return missing ? 75 : 0;
  HV_GUARD_END
}

std::int32_t CHvpmstat::wouldCreateCycle(const hvBPMStatDef& definition, std::int32_t& cycle,
                                         std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  const hvBPMStatDef pending(definition);
  const std::int32_t refresh = readInStats(errors, 0, nullptr, nullptr);
  if (refresh != 0 && refresh != 48) {
    insertFront(errors, {message(107)});
    return refresh;
  }
  std::vector<std::string> scratch;
  scratch.reserve(statDefs.size() + 1);
  const std::int32_t rc = SafeOrdering(scratch, errors, &pending);
  cycle = rc == 30 ? 1 : 0;
  return rc == 30 ? 0 : rc;
  HV_GUARD_END
}

bool CHvpmstat::isSubstat(const hvBPMStatDef& definition, std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  if (subStatUsersStale) {
    subStatUsers.clear();
    for (const auto& [id, user] : statDefs)
      for (const std::string& sub : user->getHVSubStats()) {
        std::vector<std::uint32_t>& users = subStatUsers[sub];
        if (users.empty() || users.back() != id) users.push_back(id);
      }
    subStatUsersStale = false;
  }
  const auto found = subStatUsers.find(definition.getName());
  if (found == subStatUsers.end()) return false;
  for (const std::uint32_t id : found->second)
    insertFront(errors, {hvpmFormatMsg(*messages, 126, statDefs.at(id)->getName().c_str(),
                                       definition.getName().c_str())});
  return true;
  HV_GUARD_END
}

// ---- The order kept between computations

std::string CHvpmOrderGraph::graphKey(const std::string& name) {
  return std::string(name.c_str(), strnlen(name.c_str(), 511));
}

void CHvpmOrderGraph::clear() {
  built_ = false;
  orderChanged_ = true;
  nodes_.clear();
  keyed_.clear();
  clashes_ = 0;
  wantedBy_.clear();
  levels_.clear();
  dirtyLevels_.clear();
  unplaced_.clear();
  missing_.clear();
  touched_.clear();
  dirty_.clear();
}

namespace {
template <class NodeT>
bool byId(const NodeT* a, const NodeT* b) {
  return a->id < b->id;
}
template <class NodeT>
void insertOnce(std::vector<NodeT*>& nodes, NodeT* node) {
  auto at = std::lower_bound(nodes.begin(), nodes.end(), node, byId<NodeT>);
  if (at == nodes.end() || *at != node) nodes.insert(at, node);
}
template <class NodeT>
void eraseOnce(std::vector<NodeT*>& nodes, NodeT* node) {
  auto at = std::lower_bound(nodes.begin(), nodes.end(), node, byId<NodeT>);
  if (at != nodes.end() && *at == node) nodes.erase(at);
}
}  // namespace

CHvpmOrderGraph::Node* CHvpmOrderGraph::byKey(const std::string& key) const {
  auto it = keyed_.find(key);
  return it == keyed_.end() || it->second.size() != 1 ? nullptr : it->second.front();
}

void CHvpmOrderGraph::markDirty(Node& node) {
  if (node.dirty) return;
  node.dirty = true;
  dirty_.push_back(&node);
}

void CHvpmOrderGraph::markWanting(const std::string& key) {
  if (auto wanted = wantedBy_.find(key); wanted != wantedBy_.end())
    for (Node* node : wanted->second) markDirty(*node);
}

void CHvpmOrderGraph::hold(Node& node, const std::string& key) {
  node.key = key;
  std::vector<Node*>& holders = keyed_[key];
  insertOnce(holders, &node);
  if (holders.size() == 2) ++clashes_;
  markWanting(key);  // the statistics that name the key may find it now
}

void CHvpmOrderGraph::release(Node& node) {
  auto it = keyed_.find(node.key);
  if (it != keyed_.end()) {
    if (it->second.size() == 2) --clashes_;
    eraseOnce(it->second, &node);
    if (it->second.empty()) keyed_.erase(it);
  }
  markWanting(node.key);  // they lose it, or find another holder
}

void CHvpmOrderGraph::want(Node& node, bool on) {
  for (const std::string& sub : node.subStats) {
    const std::string key = graphKey(sub);
    if (on) {
      insertOnce(wantedBy_[key], &node);
      continue;
    }
    auto it = wantedBy_.find(key);
    if (it == wantedBy_.end()) continue;
    eraseOnce(it->second, &node);
    if (it->second.empty()) wantedBy_.erase(it);
  }
}

// The statistics the node uses, in the order of its list, each once; a name that no statistic holds ends the
// list, as it ends the whole computation's edges.
void CHvpmOrderGraph::resolve(Node& node) {
  for (Node* used : node.uses) eraseOnce(used->users, &node);
  node.uses.clear();
  missing_.erase(node.id);
  for (const std::string& sub : node.subStats) {
    Node* used = byKey(graphKey(sub));
    if (!used) {
      missing_[node.id] = sub;
      break;
    }
    if (std::find(node.uses.begin(), node.uses.end(), used) != node.uses.end()) continue;
    node.uses.push_back(used);
    insertOnce(used->users, &node);
  }
}

bool CHvpmOrderGraph::update(const Table& table, const std::set<std::uint32_t>& refused) {
  HV_GUARD_BEGIN
  orderChanged_ = false;
  if (!built_) {
    clear();
    for (const auto& entry : table) touched_.insert(entry.first);
    keyed_.reserve(table.size());
    wantedBy_.reserve(table.size());
    built_ = true;
    orderChanged_ = true;
  }
  std::vector<Node*> renewed;
  std::vector<std::uint32_t> removed;
  for (const std::uint32_t id : touched_) {
    auto entry = table.find(id);
    hvBPMStatDef* definition = entry != table.end() && !refused.count(id) ? entry->second.get() : nullptr;
    auto it = nodes_.lower_bound(id);
    Node* node = it != nodes_.end() && it->first == id ? &it->second : nullptr;
    if (!definition) {
      if (!node) continue;
      // Its users lose it; they are dirty through the name they give it.
      release(*node);
      want(*node, false);
      for (Node* used : node->uses) eraseOnce(used->users, node);
      if (node->placed) dirtyLevels_.insert(node->level);
      unplaced_.erase(id);
      missing_.erase(id);
      node->removed = true;
      removed.push_back(id);
      orderChanged_ = true;
      continue;
    }
    if (!node) {
      node = &nodes_.emplace_hint(it, id, Node{})->second;
      node->id = id;
      node->definition = definition;
      node->name = definition->getName();
      node->subStats = definition->getHVSubStats();
      want(*node, true);
      hold(*node, graphKey(node->name));
      markDirty(*node);
      orderChanged_ = true;
      continue;
    }
    // Read again, perhaps as another record: its mark is set afresh.
    node->definition = definition;
    renewed.push_back(node);
    if (definition->getName() != node->name) {
      node->name = definition->getName();
      orderChanged_ = true;
      const std::string key = graphKey(node->name);
      if (key != node->key) {
        release(*node);
        hold(*node, key);
      }
    }
    if (definition->getHVSubStats() != node->subStats) {
      want(*node, false);
      node->subStats = definition->getHVSubStats();
      want(*node, true);
      markDirty(*node);
    }
  }
  touched_.clear();
  if (clashes_) {
    clear();
    return false;
  }

  // What a change touches: the statistics it changed and every statistic that depends on them.
  std::vector<Node*> affected;
  for (Node* node : dirty_) {
    node->dirty = false;
    if (node->removed) continue;
    resolve(*node);
    node->affected = true;
    affected.push_back(node);
  }
  dirty_.clear();
  for (std::size_t i = 0; i < affected.size(); ++i) {
    for (Node* user : affected[i]->users) {
      if (user->affected) continue;
      user->affected = true;
      affected.push_back(user);
    }
  }
  if (!affected.empty()) orderChanged_ = true;
  place(affected);
  for (Node* node : affected) node->definition->wasInCycle(node->placed ? 0 : 1);
  for (Node* node : renewed) node->definition->wasInCycle(node->placed ? 0 : 1);
  for (Node* node : affected) node->affected = false;
  for (const std::uint32_t id : removed) nodes_.erase(id);
  return true;
  HV_GUARD_END
}

// Levels and places of the affected statistics from those they use: Kahn's method inside the affected set,
// whose statistics outside it keep their level and place.
void CHvpmOrderGraph::place(const std::vector<Node*>& affected) {
  std::vector<Node*> ready;
  for (Node* node : affected) {
    if (node->placed) dirtyLevels_.insert(node->level);
    node->waiting = 0;
    node->blocked = false;
    node->level = 0;
    for (const Node* used : node->uses) {
      if (used->affected)
        ++node->waiting;
      else if (!used->placed)
        node->blocked = true;
      else
        node->level = std::max(node->level, used->level + 1);
    }
    node->placed = false;
    if (node->waiting == 0) ready.push_back(node);
  }
  for (std::size_t i = 0; i < ready.size(); ++i) {
    Node* node = ready[i];
    node->placed = !node->blocked;
    for (Node* user : node->users) {
      if (!user->affected) continue;
      if (node->placed)
        user->level = std::max(user->level, node->level + 1);
      else
        user->blocked = true;
      if (--user->waiting == 0) ready.push_back(user);
    }
  }
  std::map<int, std::vector<Node*>> arriving;
  for (Node* node : affected) {
    if (node->placed) {
      unplaced_.erase(node->id);
      dirtyLevels_.insert(node->level);
      arriving[node->level].push_back(node);
    } else {
      unplaced_.insert(node->id);
    }
  }
  for (const int level : dirtyLevels_) rebuildLevel(level, arriving[level]);
  dirtyLevels_.clear();
  while (!levels_.empty() && levels_.back().empty()) levels_.pop_back();
}

// A level again: the statistics that stay keep their order; those arriving are put in their places, each
// after the statistic of the level below that it waited for last, statistics of one parent in note-id order.
void CHvpmOrderGraph::rebuildLevel(int level, std::vector<Node*>& arriving) {
  if (levels_.size() <= static_cast<std::size_t>(level)) levels_.resize(static_cast<std::size_t>(level) + 1);
  std::vector<Node*>& nodes = levels_[static_cast<std::size_t>(level)];
  for (Node* node : arriving) {
    node->parent = nullptr;
    for (Node* used : node->uses)
      if (!node->parent || used->level > node->parent->level ||
          (used->level == node->parent->level && used->index > node->parent->index))
        node->parent = used;
  }
  auto key = [](const Node* n) { return std::make_pair(n->parent ? n->parent->index : -1, n->id); };
  auto before = [&](const Node* a, const Node* b) { return key(a) < key(b); };
  std::sort(arriving.begin(), arriving.end(), before);
  std::vector<Node*> staying;
  staying.reserve(nodes.size());
  for (Node* node : nodes)
    if (!node->removed && !node->affected) staying.push_back(node);
  nodes.clear();
  std::merge(staying.begin(), staying.end(), arriving.begin(), arriving.end(), std::back_inserter(nodes),
             before);
  for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i]->index = static_cast<int>(i);
}

void CHvpmOrderGraph::order(std::vector<std::string>& out) const {
  HV_GUARD_BEGIN
  out.reserve(out.size() + nodes_.size());
  for (const std::vector<Node*>& level : levels_)
    for (const Node* node : level) out.push_back(node->name);
  for (auto it = unplaced_.rbegin(); it != unplaced_.rend(); ++it) out.push_back(nodes_.at(*it).name);
  HV_GUARD_END
}
