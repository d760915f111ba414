// The evaluation order of the statistic definitions: a dependency graph over the names of the definitions,
// sorted topologically; the cycle test of a pending change and the dependant test.
#include <algorithm>

#include "hvnrt/LGraph.h"
#include "hvnrt/hvpmstat.h"
#include "hvrt/hvSymTab.h"
#include "hvrt/hvunit.h"

namespace {

using Graph = LGraph<std::uint32_t>;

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

// An edge from the sub-statistic to the statistic that uses it.
std::int32_t addDependencyEdge(Graph& graph, const hvSymTab& names, const std::string& statistic,
                               const std::string& subStatistic, std::vector<std::string>& errors,
                               CHvpmLang& messages) {
  const hvGraphWord user(statistic.c_str());
  const hvGraphWord used(subStatistic.c_str());
  const unsigned int to = names.Search(user);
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
      for (const std::string& sub : *n.subStats) {
        if (addDependencyEdge(graph, names, n.definition->getName(), sub, errors, *messages) == 0) continue;
        // The rest of the list is not followed: the statistic is ordered by the edges it has so far.
        if (n.definition->getStatus() != HVBPM_MISSING_SUBSTAT) {
          if (commit) n.definition->setStatus(HVBPM_MISSING_SUBSTAT);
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
        definition->setStatus(HVBPM_CYCLE);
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
  }
  order.insert(order.end(), placed.begin(), placed.end());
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
  bool used = false;
  for (const auto& entry : statDefs) {
    const std::vector<std::string>& subs = entry.second->getHVSubStats();
    if (std::find(subs.begin(), subs.end(), definition.getName()) == subs.end()) continue;
    insertFront(errors, {hvpmFormatMsg(*messages, 126, entry.second->getName().c_str(),
                                       definition.getName().c_str())});
    used = true;
  }
  return used;
  HV_GUARD_END
}
