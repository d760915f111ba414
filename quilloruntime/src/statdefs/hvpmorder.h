// The evaluation order kept between computations, so that a change costs what it touches. The order that
// SafeOrdering computes whole (Kahn's method, statistics that use nothing first in note-id order, each
// statistic released by the last statistic it waits for, in the order of that statistic's users) is the same
// as: statistics by level (the longest chain of statistics they use), and within a level by the place of
// their parent (the used statistic placed last) and then by note id; statistics in or behind a cycle last, in
// descending note id. This graph keeps each statistic's edges, level and parent, and the order level by
// level; a change recomputes them for the statistics it touches and those that depend on them, and rebuilds
// only the levels where something moved.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hvnrt/hvBPMStatDef.h"

class CHvpmOrderGraph {
 public:
  using Table = std::map<std::uint32_t, std::unique_ptr<hvBPMStatDef>>;

  // The name under which the whole computation's name table knows a statistic: its first 511 bytes.
  static std::string graphKey(const std::string& name);

  bool built() const { return built_; }
  // Forgets everything: the next update takes the whole table.
  void clear();
  // The definition filed under this note id was filed, removed or read again (before the first update the
  // whole table is taken).
  void touch(std::uint32_t noteId) {
    if (built_) touched_.insert(noteId);
  }

  // Takes over the touched definitions of the table (refused ones stand outside the graph) and recomputes
  // what depends on them; the cycle marks of the definitions whose place changed are set. False when two
  // definitions share a graph key: the graph is then cleared, and only the whole computation can report it.
  bool update(const Table& table, const std::set<std::uint32_t>& refused);
  // True when the last update moved, added, removed or renamed a statistic.
  bool orderChanged() const { return orderChanged_; }
  // Appends the names in evaluation order.
  void order(std::vector<std::string>& out) const;
  // The statistics in or behind a cycle, ascending.
  const std::set<std::uint32_t>& unplaced() const { return unplaced_; }
  // The statistics whose sub-statistics name one that does not exist, with the first such name, ascending.
  const std::map<std::uint32_t, std::string>& missing() const { return missing_; }

 private:
  struct Node {
    std::uint32_t id = 0;
    hvBPMStatDef* definition = nullptr;
    std::string name;
    std::string key;
    std::vector<std::string> subStats;
    std::vector<Node*> uses;   // the statistics found for its sub-statistics, each once, until a missing one
    std::vector<Node*> users;  // the statistics that use it, ascending note id
    bool placed = false;
    int level = 0;
    Node* parent = nullptr;  // the statistic it waited for last; none at level 0
    int index = 0;           // its place within its level
    bool removed = false;
    bool dirty = false;  // its uses are to be found again
    bool affected = false;
    // While placing: the affected statistics it still waits for, and whether one it uses is unplaced.
    int waiting = 0;
    bool blocked = false;
  };

  // The holder of a graph key; none when no statistic or several hold it.
  Node* byKey(const std::string& key) const;
  void markDirty(Node& node);
  void markWanting(const std::string& key);
  // The node takes or gives up its key; the statistics that name the key become dirty.
  void hold(Node& node, const std::string& key);
  void release(Node& node);
  // The node's sub-statistic names entered into (or taken out of) wantedBy_.
  void want(Node& node, bool on);
  void resolve(Node& node);
  void place(const std::vector<Node*>& affected);
  void rebuildLevel(int level, std::vector<Node*>& arriving);

  bool built_ = false;
  bool orderChanged_ = false;
  std::map<std::uint32_t, Node> nodes_;
  // Graph keys to the statistics that hold them, ascending note id; more than one is a clash.
  std::unordered_map<std::string, std::vector<Node*>> keyed_;
  std::size_t clashes_ = 0;
  // Graph keys to the statistics whose sub-statistics name them, ascending note id.
  std::unordered_map<std::string, std::vector<Node*>> wantedBy_;
  std::vector<Node*> dirty_;
  std::vector<std::vector<Node*>> levels_;
  std::set<int> dirtyLevels_;
  std::set<std::uint32_t> unplaced_;
  std::map<std::uint32_t, std::string> missing_;
  std::set<std::uint32_t> touched_;
};
