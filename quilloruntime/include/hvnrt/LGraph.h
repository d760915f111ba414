// LGraph: a graph of numbered nodes with per-node lists of outgoing edges, each edge carrying a value. The
// statistic-definition store fills one per evaluation-order computation (nodes are statistics, an edge runs
// from a statistic to one that uses it) and sorts it topologically.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <new>
#include <queue>
#include <vector>

template <typename T>
class LGraph {
 public:
  struct Edge {
    T value;
    std::uint32_t to;
    Edge* next;
  };

  // A table for `capacity` nodes; capacity 0 when it cannot be allocated.
  LGraph(int capacity, int directed, const T& defaultValue) : m_default(defaultValue), m_directed(directed) {
    allocate(capacity);
  }
  LGraph(const LGraph&) = delete;
  LGraph& operator=(const LGraph&) = delete;
  virtual ~LGraph() = default;

  // Drops every node and edge and makes a table for `capacity` nodes; 1 when that capacity is nonzero.
  int Resize(int capacity) {
    m_edges.clear();
    m_nodeCount = 0;
    m_edgeCount = 0;
    allocate(capacity);
    return m_capacity != 0 ? 1 : 0;
  }

  // The id of a new node (ids run from 1), 0 when the table cannot grow.
  std::uint32_t AddNode() {
    if (m_nodeCount == m_capacity) {
      if (m_capacity == 0) return 0;
      int increment = static_cast<int>(static_cast<long long>(m_capacity) * kGrowth / 8);
      if (increment == 0) increment = m_capacity;
      try {
        m_heads.resize(static_cast<std::size_t>(m_capacity) + increment + 1, nullptr);
        m_tails.resize(m_heads.size(), nullptr);
      } catch (const std::bad_alloc&) {
        return 0;
      }
      m_capacity += increment;
    }
    return static_cast<std::uint32_t>(++m_nodeCount);
  }

  // An edge from -> to carrying value; an existing edge between the two only takes the value. 1, or 0 when an
  // id is not a node or memory fails.
  int AddEdge(std::uint32_t from, const T& value, std::uint32_t to) {
    if (!IsNode(from) || !IsNode(to)) return 0;
    if (!link(from, value, to)) return 0;
    if (!m_directed && from != to && !link(to, value, from)) return 0;
    return 1;
  }

  int IsNode(std::uint32_t id) const { return id >= 1 && id <= static_cast<std::uint32_t>(m_nodeCount); }
  // The first outgoing edge of a node in insertion order, null for none or an invalid id.
  const Edge* GetEdges(std::uint32_t id) const { return IsNode(id) ? m_heads[id] : nullptr; }
  int GetNodeCount() const { return m_nodeCount; }
  int GetEdgeCount() const { return m_edgeCount; }
  int GetCapacity() const { return m_capacity; }
  const T& GetDefaultValue() const { return m_default; }

  // Entries 1 to the node count of each given array (resized to count + 1) receive the degrees.
  void GetDegrees(std::vector<int>* inDegree, std::vector<int>* outDegree) const {
    const std::size_t size = static_cast<std::size_t>(m_nodeCount) + 1;
    if (inDegree) inDegree->assign(size, 0);
    if (outDegree) outDegree->assign(size, 0);
    for (std::uint32_t v = 1; v <= static_cast<std::uint32_t>(m_nodeCount); ++v) {
      for (const Edge* e = m_heads[v]; e; e = e->next) {
        if (inDegree) ++(*inDegree)[e->to];
        if (outDegree) ++(*outDegree)[v];
      }
    }
  }

  // Kahn's method: nodes without incoming edges are queued in ascending id, each node popped gets the next
  // position (1, 2, ...) and releases the targets of its edges in list order. The in-degrees are consumed:
  // what stays above 0 belongs to a node on or behind a cycle, whose position stays 0. The level of a node is
  // the length of the longest path that reaches it. True when every node was placed.
  bool TopologicalSort(std::vector<int>& inDegree, std::vector<int>& position,
                       std::vector<int>& level) const {
    const std::size_t size = static_cast<std::size_t>(m_nodeCount) + 1;
    inDegree.resize(size, 0);
    position.assign(size, 0);
    level.assign(size, 0);
    std::queue<std::uint32_t> ready;
    for (std::uint32_t v = 1; v < size; ++v)
      if (inDegree[v] == 0) ready.push(v);
    int next = 0;
    while (!ready.empty()) {
      const std::uint32_t v = ready.front();
      ready.pop();
      position[v] = ++next;
      for (const Edge* e = m_heads[v]; e; e = e->next) {
        if (level[e->to] < level[v] + 1) level[e->to] = level[v] + 1;
        if (--inDegree[e->to] == 0) ready.push(e->to);
      }
    }
    return next == m_nodeCount;
  }

  // Drops every node and edge; the capacity stays.
  void Clear() {
    m_edges.clear();
    std::fill(m_heads.begin(), m_heads.end(), nullptr);
    std::fill(m_tails.begin(), m_tails.end(), nullptr);
    m_nodeCount = 0;
    m_edgeCount = 0;
  }

 private:
  static constexpr int kGrowth = 4;  // eighths of the capacity

  void allocate(int capacity) {
    m_heads.clear();
    m_tails.clear();
    m_capacity = 0;
    if (capacity < 0) return;
    try {
      m_heads.assign(static_cast<std::size_t>(capacity) + 1, nullptr);
      m_tails.assign(m_heads.size(), nullptr);
      m_capacity = capacity;
    } catch (const std::bad_alloc&) {
      m_heads.clear();
      m_tails.clear();
    }
  }

  bool link(std::uint32_t from, const T& value, std::uint32_t to) {
    for (Edge* e = m_heads[from]; e; e = e->next) {
      if (e->to == to) {
        e->value = value;
        return true;
      }
    }
    try {
      m_edges.push_back(Edge{value, to, nullptr});
    } catch (const std::bad_alloc&) {
      return false;
    }
    Edge* added = &m_edges.back();
    if (m_tails[from])
      m_tails[from]->next = added;
    else
      m_heads[from] = added;
    m_tails[from] = added;
    ++m_edgeCount;
    return true;
  }

  T m_default;
  int m_directed;
  int m_capacity = 0;
  int m_nodeCount = 0;
  int m_edgeCount = 0;
  // Entry i heads (and ends) the edge list of node i; entry 0 holds nothing. The edges live in m_edges, whose
  // elements never move.
  std::vector<Edge*> m_heads;
  std::vector<Edge*> m_tails;
  std::deque<Edge> m_edges;
};
