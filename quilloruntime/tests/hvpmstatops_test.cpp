// The store's operations: reading, adding, changing and removing definitions with their checks, the global
// parameters, add-in task names, and sorting a combined list of sub-statistics into a definition.
#include <gtest/gtest.h>

#include <quillo/qstatus.h>

#include <algorithm>
#include <functional>

#include "hvnrt/hvpmstat.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvparam.h"
#include "statstore_fixture.h"

namespace {

using statdeftest::FailingCall;
using statdeftest::Names;

// Exercises the statistics store through its public calls and checks each result three ways: the
// return code, the exact list of messages, and what the store or its documents hold afterwards.
// Definitions are written as documents by the fixture, read or changed through the store, and then
// read back through the store or straight from the database. Platform failures are produced by a
// FailingCall object, which makes one kind of note operation return the status below for as long
// as the object lives. Message order matters throughout, because whole lists are compared.
constexpr QSTATUS kRefused = 518;  // "Database was opened read-only"

class StatStoreOps : public statdeftest::StatStoreTest {
 protected:
  // Collects messages in a list of its own, so a lookup never disturbs the list a test is
  // checking. A failed lookup is reported with the name and the test goes on with whatever the
  // record then holds; ASSERT macros cannot be used in a function that returns a value.
  hvBPMStatDef get(const std::string& name) {
    hvBPMStatDef out;
    Names errors;
    EXPECT_EQ(store().getStatDef(name, out, errors), 0) << name;
    return out;
  }
  // A definition that addStatDef accepts without any sub-statistic, so a test can spoil one
  // property at a time.
  static hvBPMStatDef eventCount(const char* name) {
    hvBPMStatDef d(name);
    d.setType(HVBPM_SERVER_EVENT_COUNT);
    d.setPublishInterval(15);
    return d;
  }
  // The platform's part of a refused global parameter save: message 7 filled with the status
  // number and its text. The setters put it after their own message.
  std::string refusedText() {
    return hvpmFormatMsg(lang_, 7, static_cast<long>(kRefused), hvnrt_text::statusText(kRefused).c_str());
  }
  // Every definition document, in note-id order.
  std::vector<statdeftest::StoredDoc> definitions() {
    // Reads the database directly rather than through the store, so a change that reached only the
    // store's memory would show up as a difference.
    OQDatabase db = open(statdeftest::kDefsPath);
    OQViewFolder view;
    EXPECT_EQ(db.GetViewFolder(OQString(HVPM_VIEW_DEFINITIONS), view), 0u);
    EXPECT_EQ(view.Open(), 0u);
    std::vector<statdeftest::StoredDoc> out;
    for (DWORD i = 0; i < view.GetEntryCount(); ++i) {
      OQVFEntry entry;
      OQDocument doc;
      EXPECT_EQ(view.GetEntry(i, entry), 0u);
      EXPECT_EQ(entry.GetDocument(doc), 0u);
      EXPECT_EQ(doc.Open(), 0u);
      out.push_back(read(doc));
    }
    // The order in which the view returns entries is not relied on. Sorted by id, the tests expect
    // documents in the order they were created and pick them by position.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
  }
};

TEST_F(StatStoreOps, LookupsCompareNamesExactly) {
  const QNOTEID upper = define("Alpha");
  define("alpha");
  // The old entry must disappear: getStatisticNames replaces the caller's list, whereas
  // getAddinTaskNames appends to it.
  Names names = {"left over"};
  Names errors;
  EXPECT_EQ(store().getStatisticNames(names, errors), 0);
  EXPECT_EQ(names, (Names{"Alpha", "alpha"}));
  EXPECT_EQ(get("Alpha").getNoteID(), upper);
  hvBPMStatDef out;
  // Two stored names differ from this one only in case, and neither may be returned in its place.
  EXPECT_EQ(store().getStatDef("ALPHA", out, errors), 34);
  EXPECT_EQ(errors, (Names{fmt(12, "ALPHA")}));
}

TEST_F(StatStoreOps, AddStatDef) {
  define("Taken");
  // A successful add empties the caller's list; updateStatDef, by contrast, leaves earlier
  // messages in it.
  Names errors = {"earlier"};
  EXPECT_EQ(store().addStatDef(eventCount("Fresh"), errors, 0), 0);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(get("Fresh").getType(), HVBPM_SERVER_EVENT_COUNT);
  // A name that differs in letter case only is another name.
  EXPECT_EQ(store().addStatDef(eventCount("TAKEN"), errors, 0), 0);

  struct Case {
    const char* what;
    hvBPMStatDef definition;
    std::int32_t rc;
    Names errors;
  };
  // A delta needs an operand and this one names none, so the add fails on the operand count
  // although the name is free.
  hvBPMStatDef delta = eventCount("No operand");
  delta.setType(HVBPM_DELTA);
  const std::vector<Case> cases = {
      {"name in use", eventCount("Taken"), 48, {fmt(93, "Taken"), "earlier"}},
      {"operand count", delta, 50, {fmt(95, "No operand")}},
  };
  // What the caller held goes once the name is known to be free.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errors = {"earlier"};
    EXPECT_EQ(store().addStatDef(c.definition, errors, 0), c.rc);
    EXPECT_EQ(errors, c.errors);
  }
  {
    // The block limits the refusal to this one add. The add's own message comes first, followed by
    // the platform status wrapped in message 124.
    FailingCall saves(QEVT_NOTEUPDATE, kRefused);
    errors.clear();
    EXPECT_EQ(store().addStatDef(eventCount("Unsaved"), errors, 0), 52);
    EXPECT_EQ(errors, (Names{fmt(98, "Unsaved"), hvpmFormatMsg(lang_, 124, static_cast<long>(kRefused),
                                                               hvnrt_text::statusText(kRefused).c_str())}));
  }
  // Only the three accepted definitions have documents: neither the failed checks nor the refused
  // save left one behind.
  Names stored;
  for (const auto& d : definitions()) stored.push_back(d.texts("Name").at(0));
  EXPECT_EQ(stored, (Names{"Taken", "Fresh", "TAKEN"}));
}

TEST_F(StatStoreOps, UpdateStatDef) {
  define("Used");
  define("Target");
  hvBPMStatDef target = get("Target");
  target.setDesc("rewritten");
  Names errors = {"earlier"};
  EXPECT_EQ(store().updateStatDef(target, errors, 0), 0);
  EXPECT_EQ(errors, (Names{"earlier"}));
  EXPECT_EQ(get("Target").getDesc(), "rewritten");
  // Target was defined after Used, so it is the second document by note id.
  EXPECT_EQ(definitions().at(1).texts("Description"), (Names{"rewritten"}));

  hvBPMStatDef unknown = target;
  // An id that no definition has. The record is looked up by note id, not by name, so the update
  // fails even though the name Target exists.
  unknown.setNoteID(0x7FFFF0);
  hvBPMStatDef average = target;
  average.setType(HVBPM_AVERAGE);
  // Used exists, so the single operand is refused for the count alone and not as a missing
  // sub-statistic.
  average.setHVSubStats({"Used"});
  hvBPMStatDef taken = target;
  taken.setName("Used");
  hvBPMStatDef missing = target;
  missing.setHVSubStats({"Nowhere"});
  struct Case {
    const char* what;
    // This is a reference, so each definition in the table must be a named local that outlives the
    // loop; a temporary would dangle.
    const hvBPMStatDef& definition;
    std::int32_t rc;
    Names errors;
  };
  const std::vector<Case> cases = {
      {"unknown note id", unknown, 38, {fmt(60, "Target")}},
      {"operand count", average, 42, {fmt(64, "Target")}},
      {"new name in use", taken, 39, {fmt(61, "Used")}},
      {"missing sub-statistic",
       missing,
       41,
       {fmt(63, "Target"), fmt(127, "Target", "Nowhere"), fmt(41, "Nowhere")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errors.clear();
    EXPECT_EQ(store().updateStatDef(c.definition, errors, 0), c.rc);
    EXPECT_EQ(errors, c.errors);
  }
  // The refused updates must leave no trace in the store: Target did not take on a sub-statistic,
  // and Used, which two of the cases refer to, is not marked as changed.
  EXPECT_EQ(get("Target").getHVSubStats(), Names{});
  EXPECT_EQ(get("Used").getStatus(), HVBPM_UNCHANGED);

  FailingCall saves(QEVT_NOTEUPDATE, kRefused);
  target.setDesc("not saved");
  errors.clear();
  EXPECT_EQ(store().updateStatDef(target, errors, 0), 43);
  EXPECT_EQ(errors, (Names{fmt(65, "Target"), hvpmFormatMsg(lang_, 123, static_cast<long>(kRefused),
                                                            hvnrt_text::statusText(kRefused).c_str())}));
}

TEST_F(StatStoreOps, UpdateRunsTheCycleTestOnlyForChangedSubStatistics) {
  define("Base");
  define("Ring A", {"Ring B"});
  define("Ring B", {"Ring A"});
  define("User", {"Base"});
  Names order, errors;
  // Ordering succeeds even though Ring A and Ring B need each other, so a stored cycle is not an
  // error here.
  ASSERT_EQ(store().SafeOrdering(order, errors, nullptr), 0);

  // The stored cycle does not stop an update that keeps its sub-statistics.
  hvBPMStatDef ring = get("Ring A");
  ring.setDesc("still in a ring");
  EXPECT_EQ(store().updateStatDef(ring, errors, 0), 0);

  // Base given User as sub-statistic would close a cycle; nothing changes.
  hvBPMStatDef base = get("Base");
  // User already needs Base, so the new link would give Base -> User -> Base.
  base.setHVSubStats({"User"});
  errors.clear();
  EXPECT_EQ(store().updateStatDef(base, errors, 0), 40);
  EXPECT_EQ(errors, (Names{fmt(62, "Base"), msg(43)}));
  EXPECT_EQ(get("Base").getHVSubStats(), Names{});
  // The rejected attempt must not leave cycle marks on the definitions it went through, or later
  // calls would take them for members of a cycle.
  for (const char* name : {"Base", "User"}) {
    EXPECT_NE(get(name).getStatus(), HVBPM_CYCLE) << name;
    EXPECT_EQ(get(name).wasInCycle(), 0) << name;
  }
  order.clear();
  EXPECT_EQ(store().SafeOrdering(order, errors, nullptr), 0);
  // Base precedes User, which needs it. The two ring members still appear, after the definitions
  // that can be ordered properly.
  EXPECT_EQ(order, (Names{"Base", "User", "Ring B", "Ring A"}));
}

TEST_F(StatStoreOps, RemoveStatDef) {
  const QNOTEID used = define("Used");
  define("First user", {"Used"});
  define("Second user", {"Used"});
  const QNOTEID plain = define("Plain");
  const QNOTEID gone = define("Gone");
  Names errors;
  // The message names the id in decimal, here 8388592, since there is no definition whose name
  // could be given.
  EXPECT_EQ(store().removeStatDef(0x7FFFF0, errors, 0), 56);
  EXPECT_EQ(errors, (Names{fmt(102, std::to_string(0x7FFFF0).c_str())}));

  errors.clear();
  // A definition that others use cannot be removed. Each user gets its own message, the one
  // defined last coming first.
  EXPECT_EQ(store().removeStatDef(used, errors, 0), 74);
  EXPECT_EQ(errors, (Names{fmt(125, std::to_string(used).c_str()), fmt(126, "Second user", "Used"),
                           fmt(126, "First user", "Used")}));

  erase(gone);
  // Deleting the document behind the store's back does not drop the definition; its record stays,
  // marked as deleted, until removeStatDef is called.
  EXPECT_EQ(image().at("Gone").getStatus(), HVBPM_DELETED);
  {
    // Both removals run while deletions are refused. The first shows that the refusal takes
    // effect, which makes the success of the second proof that it attempted no deletion.
    FailingCall deletions(QEVT_NOTEDELETE, kRefused);
    errors.clear();
    EXPECT_EQ(store().removeStatDef(plain, errors, 0), 71);
    EXPECT_EQ(errors, (Names{hvpmFormatMsg(lang_, 122, static_cast<long>(kRefused),
                                           hvnrt_text::statusText(kRefused).c_str())}));
    // A definition whose document is already gone is removed without a deletion.
    errors.clear();
    EXPECT_EQ(store().removeStatDef(gone, errors, 0), 0);
    EXPECT_TRUE(errors.empty());
  }
  // The same removal now succeeds, so the refused attempt had left the definition in the store.
  EXPECT_EQ(store().removeStatDef(plain, errors, 0), 0);
  Names names;
  EXPECT_EQ(store().getStatisticNames(names, errors), 0);
  EXPECT_EQ(names, (Names{"Used", "First user", "Second user"}));
  EXPECT_EQ(definitions().size(), 3u);
}

TEST_F(StatStoreOps, GlobalParameterGettersAndSetters) {
  Names errors;
  EXPECT_EQ(store().setAddinTaskNames({"hvagent", "hvstatg"}, errors), 0);
  EXPECT_EQ(store().setAddinTaskDescriptions({"Agent", "Statistics"}, errors), 0);
  EXPECT_EQ(store().setQuilloStats({"Mem.Free", "Server.Users"}, errors), 0);
  EXPECT_EQ(store().setdbWriteInterval(10, errors), 0);  // a multiple of the update interval, 5
  EXPECT_TRUE(errors.empty());
  // What the update interval does not divide, or no interval at all, stays out of the document.
  for (std::int32_t refused : {7, 0, -5}) {
    SCOPED_TRACE(refused);
    errors.clear();
    EXPECT_EQ(store().setdbWriteInterval(refused, errors), 130);
    EXPECT_EQ(errors, (Names{msg(130)}));
  }
  errors.clear();

  Names names, descriptions = {"replaced"}, stats;
  std::int32_t interval = 0;
  EXPECT_EQ(store().getAddinTaskNames(names, errors), 0);
  // Each getter is called twice on the same list to tell them apart: task names are appended,
  // giving four entries, while descriptions replace what was there.
  EXPECT_EQ(store().getAddinTaskNames(names, errors), 0);
  EXPECT_EQ(names, (Names{"hvagent", "hvstatg", "hvagent", "hvstatg"}));
  EXPECT_EQ(store().getAddinTaskDescriptions(descriptions, errors), 0);
  EXPECT_EQ(store().getAddinTaskDescriptions(descriptions, errors), 0);
  EXPECT_EQ(descriptions, (Names{"Agent", "Statistics"}));
  EXPECT_EQ(store().getQuilloStats(stats, errors), 0);
  EXPECT_EQ(stats, (Names{"Mem.Free", "Server.Users"}));
  EXPECT_EQ(store().getdbWriteInterval(interval, errors), 0);
  EXPECT_EQ(interval, 10);

  // The document holds what the store holds, and another store reads it.
  const auto global = documents(statdeftest::kDefsPath, "GlobalStatParams").at(0);
  EXPECT_EQ(global.texts("AddinTaskNames"), (Names{"hvagent", "hvstatg"}));
  EXPECT_EQ(global.texts("QuilloStats"), (Names{"Mem.Free", "Server.Users"}));
  EXPECT_EQ(global.at("DBWriteInterval").numbers, std::vector<double>{10});
  // A second store has none of the first one's values in memory, so what it returns must come from
  // the document.
  CHvpmstat other(session_);
  Names read;
  EXPECT_EQ(other.getAddinTaskDescriptions(read, errors), 0);
  EXPECT_EQ(read, (Names{"Agent", "Statistics"}));

  // A list the platform cannot store, a save the platform refuses: the store keeps its values.
  const Names tooMany(65536, "x");
  EXPECT_EQ(store().setAddinTaskNames(tooMany, errors), 31);
  // The messages run from the setter's own down to the platform status. The code 31 differs from
  // the 33 that a refused save of the same list gives below.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], msg(52));
  EXPECT_EQ(errors[1], msg(47));
  EXPECT_EQ(errors[2], hvpmFormatMsg(lang_, 7, 269L, hvnrt_text::statusText(OQSTATUS{269}).c_str()));
  {
    FailingCall saves(QEVT_NOTEUPDATE, kRefused);
    struct Case {
      const char* what;
      // The setters take different argument types; wrapping each in a function that needs only the
      // error list lets one loop run them all. The write interval case uses 95, a multiple of 5,
      // because any other value would be rejected with 130 before a save is tried.
      std::function<std::int32_t(Names&)> set;
      std::int32_t rc;
      int message;
    };
    const std::vector<Case> cases = {
        {"task names", [&](Names& e) { return store().setAddinTaskNames({"lost"}, e); }, 33, 51},
        {"descriptions", [&](Names& e) { return store().setAddinTaskDescriptions({"lost"}, e); }, 35, 54},
        {"server statistics", [&](Names& e) { return store().setQuilloStats({"lost"}, e); }, 36, 57},
        {"write interval", [&](Names& e) { return store().setdbWriteInterval(95, e); }, 37, 59},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      errors.clear();
      EXPECT_EQ(c.set(errors), c.rc);
      EXPECT_EQ(errors, (Names{msg(c.message), refusedText()}));
    }
  }
  // Emptied first because the getter appends. The old values must have survived both the oversized
  // list and the refused saves.
  names.clear();
  EXPECT_EQ(store().getAddinTaskNames(names, errors), 0);
  EXPECT_EQ(names, (Names{"hvagent", "hvstatg"}));
  EXPECT_EQ(store().getdbWriteInterval(interval, errors), 0);
  EXPECT_EQ(interval, 10);

  // Without its document no parameter can be written.
  erase(globalDocument());
  errors.clear();
  // A missing document has its own code and message, 1 and 55, unlike a refused save of the same
  // list, which gives 36 and 57.
  EXPECT_EQ(store().setQuilloStats({"lost"}, errors), 1);
  EXPECT_EQ(errors, (Names{msg(55)}));
}

TEST_F(StatStoreOps, AddinTasks) {
  change(globalDocument(), {{"AddinTaskNames", texts({"hvagent", "HVStatG"})}});
  Names names, errors;
  // isAddinTask has no error list, so a failure to read the names is caught here.
  ASSERT_EQ(store().getAddinTaskNames(names, errors), 0);
  const struct {
    const char* name;
    // When this is set, the name must be a task name with an n in front, in either case:
    // "nhvagent" matches hvagent, but plain "hvagent" does not. When it is 0, the whole name is
    // compared. An empty name has no prefix to take off and matches nothing.
    std::int32_t prefixed;
    std::int32_t expected;
  } cases[] = {
      {"HVAGENT", 0, 1}, {"hvstatg", 0, 1},  {"nhvagent", 1, 1}, {"NHVSTATG", 1, 1},
      {"hvagent", 1, 0}, {"nhvagent", 0, 0}, {"other", 0, 0},    {"", 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store().isAddinTask(c.name, c.prefixed), c.expected) << c.name << " " << c.prefixed;
}

TEST_F(StatStoreOps, CounterMap) {
  Names errors;
  const CAPIStr2Ref* map = store().GetAPIStr2Ref(errors);
  ASSERT_NE(map, nullptr);
  std::uint16_t reference = 0;
  EXPECT_EQ(map->GetRefFromString("Database Open", reference), 1);
  EXPECT_EQ(reference, 17);

  ASSERT_EQ(SetParamStringEx("Database Directory", "nowhere", "Database Directory", HV_COMPONENT_BREVANT), 1);
  // The fixture's store has already opened its database, so a new one is needed to meet the wrong
  // directory.
  CHvpmstat closed(session_);
  EXPECT_EQ(closed.GetAPIStr2Ref(errors), nullptr);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], msg(13));
  EXPECT_EQ(errors[1], msg(4));
}

TEST_F(StatStoreOps, CombinedSubStatisticsAreSorted) {
  // The only stored definition. A name that matches it in any letter case goes to the suite list,
  // a name found in the counter map becomes the counter, and whatever remains, such as Srv, is
  // taken as a server statistic without an error.
  define("Opens");
  struct Case {
    const char* what;
    HVBPM_STAT_TYPE type;
    Names names;
    Names suite, server;
    // There is room for one counter only, so with two in the list the later one replaces the
    // earlier. The caller's spelling is kept, as in "database open".
    std::string counter;
    // Stays at the preset 5 when no counter is named; only the counter's text is cleared in that
    // case.
    std::uint16_t reference;
    // Worked out for differences only, from the first two operands that are not counters; with
    // fewer than two it is NO_ORDERING. Other types keep the preset value.
    HVBPM_DIFFERENCE_ORDERING ordering;
    // Suite names come first, then server names, then the counter, unless the ordering says the
    // server operand leads. The caller's order can therefore be lost: A, B, Opens comes back as
    // Opens, A, B.
    Names listed;  // getAllSubStats afterwards
  };
  const std::vector<Case> cases = {
      {"server first",
       HVBPM_DIFFERENCE,
       {"Srv", "Opens"},
       {"Opens"},
       {"Srv"},
       "",
       5,
       FIRST_IN_QUILLOSUBSTATS,
       {"Srv", "Opens"}},
      {"suite first",
       HVBPM_DIFFERENCE,
       {"Opens", "Srv"},
       {"Opens"},
       {"Srv"},
       "",
       5,
       FIRST_IN_HVSUBSTATS,
       {"Opens", "Srv"}},
      {"one operand", HVBPM_DIFFERENCE, {"Opens"}, {"Opens"}, {}, "", 5, NO_ORDERING, {"Opens"}},
      {"a counter is no operand",
       HVBPM_DIFFERENCE,
       {"Database Open", "Srv"},
       {},
       {"Srv"},
       "Database Open",
       17,
       NO_ORDERING,
       {"Srv", "Database Open"}},
      {"third operand ignored",
       HVBPM_DIFFERENCE,
       {"A", "B", "Opens"},
       {"Opens"},
       {"A", "B"},
       "",
       5,
       BOTH_IN_QUILLOUBSTATS,
       {"Opens", "A", "B"}},
      {"duplicates kept",
       HVBPM_DIFFERENCE,
       {"Opens", "opens"},
       {"Opens", "opens"},
       {},
       "",
       5,
       BOTH_IN_HVSUBSTATS,
       {"Opens", "opens"}},
      {"not a difference", HVBPM_SUMMATION, {"OPENS"}, {"OPENS"}, {}, "", 5, FIRST_IN_HVSUBSTATS, {"OPENS"}},
      {"counter in other case",
       HVBPM_SUMMATION,
       {"database open"},
       {},
       {},
       "database open",
       17,
       FIRST_IN_HVSUBSTATS,
       {"database open"}},
      {"later counter wins",
       HVBPM_SUMMATION,
       {"Database Open", "Note Open"},
       {},
       {},
       "Note Open",
       1,
       FIRST_IN_HVSUBSTATS,
       {"Note Open"}},
      {"nothing named", HVBPM_SUMMATION, {}, {}, {}, "", 5, FIRST_IN_HVSUBSTATS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hvBPMStatDef d("Sorted");
    d.setType(c.type);
    // Old values go in first, so that a field the call fails to replace, or is meant to leave
    // alone, can be recognised afterwards.
    d.setOrdering(FIRST_IN_HVSUBSTATS);
    d.setHVSubStats({"old"});
    d.setAPISubStatStr("old counter");
    d.setAPISubStat(5);
    Names errors;
    EXPECT_EQ(d.setAllSubStats(&store(), c.names, errors), 0);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(d.getHVSubStats(), c.suite);
    EXPECT_EQ(d.getQuilloSubStats(), c.server);
    EXPECT_EQ(d.getAPISubStatStr(), c.counter);
    EXPECT_EQ(d.getAPISubStat(), c.reference);
    EXPECT_EQ(d.getOrdering(), c.ordering);
    Names listed;
    d.getAllSubStats(listed);
    EXPECT_EQ(listed, c.listed);
  }

  // A store that cannot open leaves the record as it was.
  ASSERT_EQ(SetParamStringEx("Database Directory", "nowhere", "Database Directory", HV_COMPONENT_BREVANT), 1);
  CHvpmstat closed(session_);
  hvBPMStatDef d("Untouched");
  d.setHVSubStats({"kept"});
  Names errors;
  EXPECT_EQ(d.setAllSubStats(&closed, {"Opens"}, errors), 1);
  EXPECT_EQ(errors, (Names{msg(13)}));
  EXPECT_EQ(d.getHVSubStats(), Names{"kept"});

  // So does one whose definitions hold a name twice: which of them a sub-statistic means is not known.
  ASSERT_EQ(SetParamStringEx("Database Directory", "halvern", "Database Directory", HV_COMPONENT_BREVANT), 1);
  define("Twice");
  define("Twice");
  CHvpmstat duplicated(session_);
  d.setType(HVBPM_DIFFERENCE);
  d.setOrdering(FIRST_IN_HVSUBSTATS);
  errors.clear();
  // Srv comes before the ambiguous name, yet it is not stored either: the record changes
  // completely or not at all.
  EXPECT_EQ(d.setAllSubStats(&duplicated, {"Srv", "Twice"}, errors), 48);
  EXPECT_EQ(errors, (Names{msg(120), msg(121) + ":Twice"}));
  EXPECT_EQ(d.getHVSubStats(), Names{"kept"});
  EXPECT_EQ(d.getQuilloSubStats(), Names{});
  EXPECT_EQ(d.getOrdering(), FIRST_IN_HVSUBSTATS);
}

}  // namespace
