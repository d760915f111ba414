// The dependency graph and the evaluation order of statistic definitions: the graph alone, then orders of
// dependent statistics, cycles and missing statistics, the cached order, and the dependant test.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "hvnrt/LGraph.h"
#include "hvnrt/hvpmstat.h"
#include "statstore_fixture.h"

namespace {

using statdeftest::Names;

// Walks the linked edges of a node from the first to the last, so the result keeps the order of
// the list. A node without edges gives an empty vector.
std::vector<std::uint32_t> targets(const LGraph<int>& g, std::uint32_t id) {
  std::vector<std::uint32_t> out;
  for (const auto* e = g.GetEdges(id); e; e = e->next) out.push_back(e->to);
  return out;
}

TEST(LGraph, NodesGrowByHalfTheirCapacity) {
  LGraph<int> g(2, 1, 0);
  std::vector<int> capacities;
  for (std::uint32_t expected = 1; expected <= 5; ++expected) {
    EXPECT_EQ(g.AddNode(), expected);
    capacities.push_back(g.GetCapacity());
  }
  // A full graph grows by half its capacity, rounded down: 2 + 1 = 3, 3 + 1 = 4, 4 + 2 = 6. The
  // second node still fits the first capacity.
  EXPECT_EQ(capacities, (std::vector<int>{2, 2, 3, 4, 6}));
  // Node ids start at 1, which leaves 0 free to mean no node. Room for six is allotted by now, but
  // 6 is not a node until it has been added.
  EXPECT_EQ(g.IsNode(0), 0);
  EXPECT_EQ(g.IsNode(5), 1);
  EXPECT_EQ(g.IsNode(6), 0);

  // Half of zero is zero, so a graph made without capacity cannot grow by itself: AddNode gives 0
  // until Resize makes room.
  LGraph<int> none(0, 1, 0);
  EXPECT_EQ(none.AddNode(), 0u);
  EXPECT_EQ(none.Resize(3), 1);
  EXPECT_EQ(none.AddNode(), 1u);
  EXPECT_EQ(none.Resize(0), 0);
  EXPECT_EQ(none.GetNodeCount(), 0);
}

TEST(LGraph, EdgesKeepInsertionOrderAndNeverRepeat) {
  // The second argument 1 makes edges run one way, and the third is the default value. AddEdge
  // takes the source, the value and then the target.
  LGraph<int> g(4, 1, -1);
  for (int i = 0; i < 4; ++i) g.AddNode();
  EXPECT_EQ(g.AddEdge(1, 10, 3), 1);
  EXPECT_EQ(g.AddEdge(1, 11, 2), 1);
  EXPECT_EQ(g.AddEdge(1, 12, 3), 1);  // the existing edge takes the value
  // An edge needs both its ends: node 5 was not added and 0 is no node, so both calls are refused
  // and the edge count stays as it was.
  EXPECT_EQ(g.AddEdge(1, 0, 5), 0);
  EXPECT_EQ(g.AddEdge(0, 0, 1), 0);
  // Adding 1 -> 3 a second time changed its value from 10 to 12 but neither its place nor the
  // count.
  EXPECT_EQ(targets(g, 1), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(g.GetEdges(1)->value, 12);
  EXPECT_EQ(g.GetEdgeCount(), 2);
  EXPECT_EQ(g.GetEdges(9), nullptr);
  EXPECT_EQ(g.GetDefaultValue(), -1);

  std::vector<int> in, out;
  g.GetDegrees(&in, &out);
  // Entry 0 is unused so that the vectors can be indexed by node id; four nodes give five entries.
  EXPECT_EQ(in, (std::vector<int>{0, 0, 1, 1, 0}));
  EXPECT_EQ(out, (std::vector<int>{0, 2, 0, 0, 0}));

  // With 0 as second argument, one AddEdge stores the edge in both directions, which is why the
  // count is 2.
  LGraph<int> both(2, 0, 0);
  both.AddNode();
  both.AddNode();
  EXPECT_EQ(both.AddEdge(1, 7, 2), 1);
  EXPECT_EQ(targets(both, 2), std::vector<std::uint32_t>{1});
  EXPECT_EQ(both.GetEdgeCount(), 2);

  // Clear drops nodes and edges but keeps the capacity. Ids start again at 1, and the new node 1
  // must not show the edges of the old one.
  g.Clear();
  EXPECT_EQ(g.GetNodeCount(), 0);
  EXPECT_EQ(g.GetEdgeCount(), 0);
  EXPECT_EQ(g.GetCapacity(), 4);
  EXPECT_EQ(g.AddNode(), 1u);
  EXPECT_EQ(g.GetEdges(1), nullptr);
}

TEST(LGraph, TopologicalSortPlacesWhatIsReady) {
  // 1 -> 3, 2 -> 3, 3 -> 4, and a cycle 5 <-> 6 with 6 -> 7 behind it.
  LGraph<int> g(7, 1, 0);
  for (int i = 0; i < 7; ++i) g.AddNode();
  for (auto [from, to] : std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 4}, {5, 6}, {6, 5}, {6, 7}})
    ASSERT_EQ(g.AddEdge(from, 0, to), 1);
  std::vector<int> in, position, level;
  g.GetDegrees(&in, nullptr);
  // The sort counts the in-degrees down in the vector it is given, so the degrees have to be
  // fetched afresh before each sort. It returns false when nodes are left over.
  EXPECT_FALSE(g.TopologicalSort(in, position, level));
  // Positions are indexed by node id and start at 1, so 0 marks a node that was not placed. Node 7
  // is in no cycle but waits for node 6, which is never ready.
  EXPECT_EQ(position, (std::vector<int>{0, 1, 2, 3, 4, 0, 0, 0}));
  // Levels count the steps from the nodes that wait for nothing: 1 and 2, then 3, then 4 at level
  // 2.
  EXPECT_EQ(level[4], 2);
  // What keeps an in-degree above 0 after the sort is in a cycle or behind one.
  for (int v : {5, 6, 7}) EXPECT_GT(in[static_cast<std::size_t>(v)], 0) << v;

  // Resize empties the graph: the three nodes added next get the ids 1 to 3 again, and the
  // positions have four entries.
  ASSERT_EQ(g.Resize(3), 1);
  for (int i = 0; i < 3; ++i) g.AddNode();
  g.AddEdge(3, 0, 1);
  g.GetDegrees(&in, nullptr);
  EXPECT_TRUE(g.TopologicalSort(in, position, level));
  // Nodes 2 and 3 are ready at once and go in id order; node 1 becomes ready when 3 is placed and
  // comes third.
  EXPECT_EQ(position, (std::vector<int>{0, 3, 1, 2}));
}

class StatOrder : public statdeftest::StatStoreTest {
 protected:
  std::int32_t order(Names& out, Names& errors) { return store().SafeOrdering(out, errors, nullptr); }
  // For cases that must succeed. Cycles may go through here, as they leave the result 0; a missing
  // statistic gives 75 and would fail the check.
  Names order() {
    Names out, errors;
    EXPECT_EQ(order(out, errors), 0) << (errors.empty() ? "" : errors.front());
    return out;
  }
};

TEST_F(StatOrder, StatisticsFollowWhatTheyUse) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, Names>> definitions;  // in note-id order
    Names order;
    std::vector<const char*> inCycle;
  };
  // Definitions that are ready go in note-id order, and those freed later queue behind them: B
  // frees C and A, C then frees D, giving B, C, A, D. What is in a cycle or behind one comes last,
  // the latest definition first, so A, B and C end as C, B, A. C uses the cycle without being part
  // of it and is marked as well.
  const std::vector<Case> cases = {
      {"nothing used", {{"B", {}}, {"A", {}}}, {"B", "A"}, {}},
      {"one used", {{"A", {"B"}}, {"B", {}}}, {"B", "A"}, {}},
      {"two used", {{"A", {"B", "C"}}, {"B", {}}, {"C", {}}}, {"B", "C", "A"}, {}},
      {"placed when ready", {{"B", {}}, {"D", {"C"}}, {"C", {"B"}}, {"A", {"B"}}}, {"B", "C", "A", "D"}, {}},
      {"used twice", {{"A", {"B", "B"}}, {"B", {}}}, {"B", "A"}, {}},
      {"uses itself", {{"A", {"A"}}, {"B", {}}}, {"B", "A"}, {"A"}},
      {"cycle and behind it",
       {{"A", {"B"}}, {"B", {"A"}}, {"C", {"A"}}, {"D", {}}},
       {"D", "C", "B", "A"},
       {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share names, so each one starts from an empty set of definitions.
    eraseDefinitions();
    for (const auto& [name, subs] : c.definitions) define(name, subs);
    EXPECT_EQ(order(), c.order);
    for (const auto& [name, d] : image()) {
      const bool cycle = std::find(c.inCycle.begin(), c.inCycle.end(), name) != c.inCycle.end();
      EXPECT_EQ(d.getStatus(), cycle ? HVBPM_CYCLE : HVBPM_NEW) << name;
      EXPECT_EQ(d.wasInCycle(), cycle ? 1 : 0) << name;
    }
  }
}

TEST_F(StatOrder, DeletedDefinitionsInACycleOrUsingAMissingOneGo) {
  const QNOTEID ring = define("Ring", {"Ring"});
  const QNOTEID lost = define("Lost", {"Nowhere"});
  define("Base");
  Names out, errors;
  // The 75 comes from the missing "Nowhere"; a statistic that uses itself would leave the result
  // at 0.
  EXPECT_EQ(order(out, errors), 75);
  erase(ring);
  erase(lost);
  // The computation that finds the documents gone still orders the definitions, which stay deleted ...
  out.clear();
  errors.clear();
  order(out, errors);
  // Lost has no edge, since what it names does not exist, and so it is ready first with Base. Ring
  // waits for itself and is put at the end.
  EXPECT_EQ(out, (Names{"Lost", "Base", "Ring"}));
  auto now = statuses();
  EXPECT_EQ(now.at("Ring"), HVBPM_DELETED);
  EXPECT_EQ(now.at("Lost"), HVBPM_DELETED);
  // ... so that the next one removes them.
  EXPECT_EQ(order(), Names{"Base"});
  EXPECT_EQ(statuses().size(), 1u);
}

TEST_F(StatOrder, MissingStatisticIsReportedAndOrderedByWhatExists) {
  define("A", {"B", "X", "C"});
  define("B");
  define("C");
  define("D", {"Y"});
  // The order is appended to what the caller's vector holds, so "earlier" must stay in front.
  Names out = {"earlier"};
  Names errors;
  EXPECT_EQ(order(out, errors), 75);
  // A is ordered by its edge to B only; the list is not followed after X.
  EXPECT_EQ(out, (Names{"earlier", "B", "C", "D", "A"}));
  // New messages go to the front. D is examined after A and so stands first, and for each missing
  // name the message naming user and statistic stands before the one naming the statistic alone.
  EXPECT_EQ(errors, (Names{fmt(127, "D", "Y"), fmt(41, "Y"), fmt(127, "A", "X"), fmt(41, "X")}));
  const auto now = statuses();
  EXPECT_EQ(now.at("A"), HVBPM_MISSING_SUBSTAT);
  EXPECT_EQ(now.at("D"), HVBPM_MISSING_SUBSTAT);
  EXPECT_EQ(now.at("B"), HVBPM_NEW);
}

TEST_F(StatOrder, CachedOrderAndItsRenewal) {
  define("Ring", {"Ring"});
  define("Lost", {"Nowhere"});
  define("Base");
  Names first, errors;
  EXPECT_EQ(order(first, errors), 75);
  EXPECT_EQ(first, (Names{"Lost", "Base", "Ring"}));

  // Asked again without change: the cached order, and the marks of the computation are reported.
  Names twice = first;
  errors.clear();
  // Lost still names a missing statistic, yet the result is 0 without messages: these belong to
  // the computation, which is not repeated.
  EXPECT_EQ(order(twice, errors), 0);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(twice, (Names{"Lost", "Base", "Ring", "Lost", "Base", "Ring"}));
  auto now = image();
  // The reported status takes the place of the cycle status, so the cycle mark is what still tells
  // that Ring was in one.
  EXPECT_EQ(now.at("Ring").getStatus(), HVBPM_INVALID_REPORTED);
  EXPECT_EQ(now.at("Ring").wasInCycle(), 1);
  EXPECT_EQ(now.at("Lost").getStatus(), HVBPM_INVALID_REPORTED);

  // A definition that another operation's refresh took over is in the next order.
  define("Later", {"Base"});
  hvBPMStatDef found;
  // This lookup takes the new document into the store before the order is asked for. The order
  // must notice the change although its own refresh finds nothing new.
  ASSERT_EQ(store().getStatDef("Later", found, errors), 0);
  Names renewed;
  EXPECT_EQ(order(renewed, errors), 75);  // computed again: the missing statistic is reported again
  EXPECT_EQ(renewed, (Names{"Lost", "Base", "Later", "Ring"}));

  // So is a definition this store added, here one that closes a cycle.
  hvBPMStatDef closing("Closing");
  closing.setType(HVBPM_SUMMATION);
  closing.setHVSubStats({"Closing again"});
  closing.setPublishInterval(15);
  hvBPMStatDef again = closing;
  again.setName("Closing again");
  again.setHVSubStats({"Closing"});
  errors.clear();
  // Added while the statistic it uses does not exist yet; the add succeeds all the same, and the
  // second add closes the cycle.
  EXPECT_EQ(store().addStatDef(closing, errors, 0), 0);
  EXPECT_EQ(store().addStatDef(again, errors, 0), 0);
  Names out;
  // Still 75 because of Lost, not because of the new cycle.
  EXPECT_EQ(order(out, errors), 75);
  EXPECT_EQ(out, (Names{"Lost", "Base", "Later", "Closing again", "Closing", "Ring"}));
  EXPECT_EQ(statuses().at("Closing"), HVBPM_CYCLE);
}

// What one evaluation order gives: the order, the result, the reports, and the cycle and missing statuses
// with the cycle marks of every definition.
struct Computed {
  std::int32_t rc = 0;
  Names order;
  Names errors;
  std::map<std::string, std::pair<int, int>> marks;  // status 5 or 9 (else -1), cycle mark
};

Computed compute(CHvpmstat& store) {
  Computed c;
  c.rc = store.SafeOrdering(c.order, c.errors, nullptr);
  std::vector<hvBPMStatDef> all;
  Names errors;
  EXPECT_EQ(store.getAllStatDefs(all, errors, 0), 0);
  for (const hvBPMStatDef& d : all) {
    // Other statuses are folded into -1, so a difference between them does not count when two
    // stores are compared.
    const bool marked = d.getStatus() == HVBPM_CYCLE || d.getStatus() == HVBPM_MISSING_SUBSTAT;
    c.marks[d.getName()] = {marked ? d.getStatus() : -1, d.wasInCycle()};
  }
  return c;
}

// One store lives through all the steps and carries its order along, while a new store after each
// step computes everything from the database. Both must agree on order, result, messages and
// marks, whatever the change was.
TEST_F(StatOrder, KeptOrderEqualsTheOrderComputedWhole) {
  std::map<std::string, QNOTEID> ids;
  auto add = [&](const std::string& name, const Names& subs) { ids[name] = define(name, subs); };
  auto uses = [&](const std::string& name, const Names& subs) {
    // An empty list is written as one empty text, so the item stays in the document.
    change(ids.at(name), {{"SubStats", texts(subs.empty() ? Names{""} : subs)}});
  };
  Names errors;
  // Renamed through the store, which carries the name into reports and triggers that are not there.
  auto rename = [&](const std::string& from, const std::string& to) {
    hvBPMStatDef d;
    EXPECT_EQ(store().getStatDef(from, d, errors), 0) << from;
    d.setName(to);
    store().updateStatDef(d, errors, 0);
  };
  add("A", {});
  add("B", {"A"});
  add("C", {"A", "B"});
  add("D", {"B"});
  add("E", {"X"});
  add("F", {"C", "D"});
  add("G", {});
  add("H", {"G", "F"});
  // The steps build on each other, so their sequence matters. The cycle, for instance, needs the
  // edges made before it: A uses H, H uses F, F uses C, and C uses A.
  const struct {
    const char* what;
    std::function<void()> change;
    bool deletes;  // the deletion is carried out by the next computation's acknowledgement
  } steps[] = {
      {"a statistic that uses the last one", [&] { add("I", {"H"}); }, false},
      {"the missing statistic defined", [&] { add("X", {"G"}); }, false},
      {"a statistic uses one more",
       [&] {
         uses("F", {"C", "D", "G"});
       },
       false},
      {"a used statistic renamed by its document",
       [&] {
         // Only the document of B changes, so C and D go on naming B and use a missing statistic
         // until the next step.
         change(ids.at("B"), {{"Name", texts({"B2"})}});
       },
       false},
      {"and renamed back by the store", [&] { rename("B2", "B"); }, false},
      {"a cycle made", [&] { uses("A", {"H"}); }, false},
      {"a statistic behind the cycle", [&] { add("J", {"A"}); }, false},
      {"the cycle broken", [&] { uses("A", {}); }, false},
      {"a used statistic deleted", [&] { erase(ids.at("G")); }, true},
      {"a statistic removed by the store",
       [&] { EXPECT_EQ(store().removeStatDef(ids.at("I"), errors, 0), 0); }, false},
      {"a statistic that uses itself", [&] { uses("J", {"J"}); }, false},
      {"a statistic added by the store",
       [&] {
         hvBPMStatDef k("K");
         k.setType(HVBPM_SUMMATION);
         k.setHVSubStats({"J", "A"});
         k.setPublishInterval(15);
         EXPECT_EQ(store().addStatDef(k, errors, 0), 0);
       },
       false},
      {"a list naming one twice and a missing one",
       [&] {
         // Covers a repeated name, which must count as one edge, and a name behind a missing one,
         // where the list is no longer followed.
         uses("H", {"F", "F", "Nowhere", "X"});
       },
       false},
      {"a statistic takes the missing name", [&] { rename("K", "Nowhere"); }, false},
      {"a description changed",
       [&] {
         change(ids.at("D"), {{"Description", texts({"moved nothing"})}});
       },
       false},
  };
  // Gives the long-lived store an order to start from, so that the first step already tests a
  // change to it.
  compute(store());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    Computed kept = compute(store());
    // The first computation after a deletion still orders the deleted definition, and the second
    // removes it. The fresh store does not know the deleted document at all, so only the second
    // can match.
    if (step.deletes) kept = compute(store());
    CHvpmstat fresh(session_);
    const Computed whole = compute(fresh);
    EXPECT_EQ(kept.order, whole.order);
    EXPECT_EQ(kept.rc, whole.rc);
    EXPECT_EQ(kept.errors, whole.errors);
    EXPECT_EQ(kept.marks, whole.marks);
  }
}

TEST_F(StatOrder, NamesBeyondTheGraphKeyAreOneName) {
  // With the digit the names have 512 characters and differ in the last one alone. The key keeps
  // 511, so both become the same name, the computation ends with 26, and no order is given.
  const std::string stem(511, 'n');
  define(stem + "1");
  define(stem + "2", {stem + "1"});
  Names out, errors;
  EXPECT_EQ(order(out, errors), 26);
  EXPECT_EQ(errors, (Names{msg(45), fmt(103, stem.c_str())}));
  EXPECT_TRUE(out.empty());
}

TEST_F(StatOrder, ManyLongNamesFitTheNameTable) {
  // Fifty names of 200 characters outgrow the name table's first 8,192 bytes.
  Names expected;
  for (int i = 0; i < 50; ++i) {
    // The letters repeat after 26 names, so 0 and 26 both start with 'a'; the number at the end
    // keeps them apart.
    const std::string name = std::string(200, 'a' + static_cast<char>(i % 26)) + std::to_string(i);
    // Each statistic uses the one before it, which leaves a single valid order: that of
    // definition.
    define(name, i ? Names{expected.back()} : Names{});
    expected.push_back(name);
  }
  EXPECT_EQ(order(), expected);
}

TEST_F(StatOrder, DependantsOfADefinition) {
  const QNOTEID used = define("Used");
  define("One", {"Used"});
  define("Other");
  define("Two", {"Other", "Used"});
  define("Three", {"Used"});
  Names out, errors = {"earlier"};
  ASSERT_EQ(order(out, errors), 0);
  hvBPMStatDef definition;
  ASSERT_EQ(store().getStatDef("Used", definition, errors), 0);
  EXPECT_EQ(definition.getNoteID(), used);
  EXPECT_TRUE(store().isSubstat(definition, errors));
  // One message for each user, the latest definition first, placed in front of what the caller's
  // vector held.
  EXPECT_EQ(errors,
            (Names{fmt(126, "Three", "Used"), fmt(126, "Two", "Used"), fmt(126, "One", "Used"), "earlier"}));
  errors.clear();
  ASSERT_EQ(store().getStatDef("Three", definition, errors), 0);
  // Three uses another statistic but nothing uses Three; only the second would make it a
  // dependency.
  EXPECT_FALSE(store().isSubstat(definition, errors));
  EXPECT_TRUE(errors.empty());
}

// The dependants are indexed once per change of the store: an edited or deleted user stops counting.
TEST_F(StatOrder, DependantsFollowEditsAndDeletions) {
  define("Used");
  define("Other");
  const QNOTEID one = define("One", {"Used"});
  define("Two", {"Used"});
  Names errors;
  hvBPMStatDef used, two;
  ASSERT_EQ(store().getStatDef("Used", used, errors), 0);
  // Has the index built while both One and Two are users, so the checks below would fail if a
  // later change did not renew it.
  EXPECT_TRUE(store().isSubstat(used, errors));
  ASSERT_EQ(store().getStatDef("Two", two, errors), 0);
  two.setHVSubStats({"Other"});
  ASSERT_EQ(store().updateStatDef(two, errors, 0), 0);
  errors.clear();
  ASSERT_EQ(store().getStatDef("Used", used, errors), 0);
  EXPECT_TRUE(store().isSubstat(used, errors));
  EXPECT_EQ(errors, (Names{fmt(126, "One", "Used")}));
  ASSERT_EQ(store().removeStatDef(one, errors, 0), 0);
  errors.clear();
  ASSERT_EQ(store().getStatDef("Used", used, errors), 0);
  EXPECT_FALSE(store().isSubstat(used, errors));
  EXPECT_TRUE(errors.empty());
}

// Definitions read as a load reads its order: one refresh, copies as getStatDef gives them, and the first
// missing name ends the reading with the ones before it.
TEST_F(StatOrder, DefinitionsOfAnOrderInOneReading) {
  const QNOTEID a = define("A");
  const QNOTEID b = define("B", {"A"});
  define("C");
  struct Case {
    Names names;
    std::int32_t result;
    std::vector<QNOTEID> ids;
  };
  // Names are answered in the order asked, and a repeated name gives its definition again. A
  // missing name gives 34 and keeps what was read before it: A, but not B. An empty list succeeds.
  const Case cases[] = {
      {{"A", "B"}, 0, {a, b}}, {{"B", "A", "B"}, 0, {b, a, b}}, {{"A", "None", "B"}, 34, {a}}, {{}, 0, {}}};
  for (const Case& c : cases) {
    Names errors;
    std::vector<hvBPMStatDef> out;
    EXPECT_EQ(store().getStatDefs(c.names, out, errors), c.result) << c.names.size();
    std::vector<QNOTEID> ids;
    for (const hvBPMStatDef& d : out) ids.push_back(d.getNoteID());
    EXPECT_EQ(ids, c.ids);
    // Messages and result must agree: there are messages exactly when the result is not 0.
    EXPECT_EQ(errors.empty(), c.result == 0);
  }
  // A definition changed in the database is seen by the next reading.
  Names errors;
  hvBPMStatDef changed;
  ASSERT_EQ(store().getStatDef("B", changed, errors), 0);
  changed.setHVSubStats({"C"});
  ASSERT_EQ(store().updateStatDef(changed, errors, 0), 0);
  std::vector<hvBPMStatDef> out;
  ASSERT_EQ(store().getStatDefs({"B"}, out, errors), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].getHVSubStats(), Names{"C"});
}

}  // namespace
