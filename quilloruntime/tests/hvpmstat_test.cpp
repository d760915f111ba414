// The statistic-definition store over a database made from the suite's design: where it finds the database,
// the first load with its statuses and duplicates, and the refresh after added, changed, renamed and deleted
// documents, also when it fails in the middle.
#include "hvnrt/hvpmstat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "hvnrt/hvpmstatdoc.h"
#include "hvrt/hvparam.h"
#include "statdef_compare.h"
#include "statdefs/hvpmitems.h"
#include "statstore_fixture.h"

namespace {

using statdeftest::Names;

// Adds to the shared fixture a document whose reading fails partway. Messages are inserted at the
// front of an error list, so the cases below expect the outermost message first and text that was
// there before the call last.
class StatStore : public statdeftest::StatStoreTest {
 protected:
  // A definition document that cannot be read: one of its lists holds a compiled formula.
  QNOTEID unreadable(const std::string& name) {
    const QNOTEID id = define(name);
    // define has already stored the usual items, Name among them. The damage is added to that
    // stored document afterwards, which is why the load error can still name the definition.
    OQDatabase db = open(statdeftest::kDefsPath);
    OQDocument doc;
    EXPECT_EQ(db.GetDocument(id, doc), 0u);
    EXPECT_EQ(doc.Open(), 0u);
    EXPECT_EQ(doc.CreateItem(OQString("ServerList"), statdeftest::FormulaValue(), 4, 0x20000), 0u);
    EXPECT_EQ(doc.Save(0), 0u);
    return id;
  }
};

TEST_F(StatStore, EmptyDatabaseLoadsNothing) {
  // The list starts with an entry so that finding it empty afterwards proves the store clears what
  // the caller passes in, even when there is nothing to load.
  std::vector<hvBPMStatDef> all = {hvBPMStatDef("left over")};
  Names errors;
  EXPECT_EQ(store().getAllStatDefs(all, errors, 1), 0);
  EXPECT_TRUE(all.empty());
  EXPECT_TRUE(errors.empty());
  std::int32_t interval = 0;
  EXPECT_EQ(store().getInMemUpdateInterval(interval, errors), 0);
  EXPECT_EQ(interval, 5);  // the design's seed
  EXPECT_EQ(store().getdbWriteInterval(interval, errors), 0);
  // The same variable held 5 from the call before, so 60 can only come from this one. Both
  // intervals are served although the database holds no definition.
  EXPECT_EQ(interval, 60);
}

// Each document stands for one outcome of validation. Apart from the unreadable one they differ
// from a good definition in a single point, so the status tells which check caught it.
TEST_F(StatStore, FirstLoadValidatesEveryDefinition) {
  const QNOTEID valid = define("Valid");
  define("Odd interval", {}, {{"PublishInterval", numbers({7})}});  // not a multiple of 5
  define("Unknown type", {}, {{"Type", texts({"No such type"})}});
  // The sub-statistic named here exists, so the definition fails for having one operand where an
  // average needs more, and not for an unknown name.
  define("Too few", {}, {{"Type", texts({"Average"})}, {"SubStats", texts({"Valid"})}});
  unreadable("Broken");

  // An unreadable document fails the first refresh, but the definitions are loaded.
  std::vector<hvBPMStatDef> all;
  Names errors;
  // The return value reports the unreadable document, yet the load goes on: a caller that stops at
  // a nonzero code would miss the definitions that did come in.
  EXPECT_EQ(store().getAllStatDefs(all, errors, 0), 83);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], msg(129));
  EXPECT_EQ(errors[1], fmt(138, "Broken"));
  EXPECT_EQ(errors[2].rfind("Quillo returned error ", 0), 0u) << errors[2];

  // The call above passed 0 and so acknowledged nothing. That is why the valid definition still
  // shows as new in this second look.
  const auto loaded = image();
  ASSERT_EQ(loaded.size(), 5u);
  EXPECT_EQ(loaded.at("Valid").getStatus(), HVBPM_NEW);
  EXPECT_EQ(loaded.at("Valid").getNoteID(), valid);
  EXPECT_EQ(loaded.at("Odd interval").getStatus(), HVBPM_BAD_PUBLISH_INTERVAL);
  EXPECT_EQ(loaded.at("Unknown type").getStatus(), HVBPM_INVALID_DEFINITION);
  EXPECT_EQ(loaded.at("Too few").getStatus(), HVBPM_BAD_SUBSTAT_COUNT);
  EXPECT_EQ(loaded.at("Broken").getStatus(), HVBPM_INVALID_DEFINITION);

  // Acknowledged, the valid one is unchanged and every invalid one reported.
  statuses(1);
  const auto seen = statuses(0);
  EXPECT_EQ(seen.at("Valid"), HVBPM_UNCHANGED);
  for (const char* name : {"Odd interval", "Unknown type", "Too few", "Broken"})
    EXPECT_EQ(seen.at(name), HVBPM_INVALID_REPORTED) << name;
}

// Of several documents with one name the oldest is loaded and the others are refused with code 48.
// Names are compared with letter case, so Mail and mail are two definitions.
TEST_F(StatStore, DuplicateNamesLoadTheFirstOfEach) {
  struct Case {
    const char* what;
    std::vector<const char*> names;  // in the order written; nullptr: no Name item
    // Newest message first. For Z, X, Y, X, Y, Z the refused documents are the last three, met as
    // X, Y, Z, so their messages stand as Z, Y, X behind the general message 120.
    Names expectedErrors;            // with "D:" standing for message 121 and a colon
    std::vector<std::string> loaded;
  };
  const std::vector<Case> cases = {
      {"letter case differs", {"Mail", "mail"}, {}, {"Mail", "mail"}},
      {"one name twice", {"Mail", "Mail"}, {"120", "D:Mail"}, {"Mail"}},
      {"three names twice each",
       {"Z", "X", "Y", "X", "Y", "Z"},
       {"120", "D:Z", "D:Y", "D:X"},
       {"Z", "X", "Y"}},
      {"two without name", {nullptr, nullptr}, {"120"}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    eraseDefinitions();
    // emplace leaves an existing key alone, so for each name the map keeps the id of the document
    // written first, the one that the store has to load.
    std::map<std::string, QNOTEID> first;
    for (const char* name : c.names) {
      QNOTEID id = 0;
      if (name) {
        id = define(name);
      } else {
        // A document without a Name item is written item by item. Its type and interval are good,
        // so two of these collide on the empty name and on nothing else.
        id = write(statdeftest::kDefsPath, "StatDef",
                   {{"Type", texts({"Server Event Count"})}, {"PublishInterval", numbers({15})}});
      }
      first.emplace(name ? name : "", id);
    }
    std::vector<hvBPMStatDef> all;
    Names errors;
    EXPECT_EQ(store().getAllStatDefs(all, errors, 0), c.expectedErrors.empty() ? 0 : 48);
    Names expected;
    // D:Mail becomes message 121, a colon and Mail, since substr(2) cuts off the two marker
    // characters. The nameless pair expects message 120 alone, without a line for the empty name.
    for (const std::string& e : c.expectedErrors)
      expected.push_back(e == "120" ? msg(120) : msg(121) + ":" + e.substr(2));
    EXPECT_EQ(errors, expected);
    ASSERT_EQ(all.size(), c.loaded.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].getName(), c.loaded[i]);
      EXPECT_EQ(all[i].getNoteID(), first.at(all[i].getName()));  // the older document of each name
    }
  }
}

// One refresh has to sort out all kinds of change at once. The statuses are acknowledged
// beforehand, so whatever is not unchanged afterwards comes from the edits made here.
TEST_F(StatStore, RefreshTakesOverAddedChangedAndDeletedDocuments) {
  define("Kept");
  const QNOTEID changed = define("Changed");
  const QNOTEID deleted = define("Deleted");
  const QNOTEID conflict = define("Conflict copy", {}, {{"$Conflict", texts({""})}});
  EXPECT_EQ(image().count("Conflict copy"), 0u);
  statuses(1);

  define("Added");
  change(changed, {{"Description", texts({"now described"})}});
  // Changing a conflict copy puts it among the documents the refresh looks at. It must be passed
  // over there too, or it would turn up as an added definition.
  change(conflict, {{"Description", texts({"still a copy"})}});
  erase(deleted);
  auto now = image();
  EXPECT_EQ(now.at("Kept").getStatus(), HVBPM_UNCHANGED);
  EXPECT_EQ(now.at("Added").getStatus(), HVBPM_NEW);
  EXPECT_EQ(now.at("Changed").getStatus(), HVBPM_CHANGED);
  EXPECT_EQ(now.at("Changed").getDesc(), "now described");
  // A deleted definition stays in the image with this status until it is acknowledged, so that a
  // caller has the chance to see the deletion.
  EXPECT_EQ(now.at("Deleted").getStatus(), HVBPM_DELETED);
  EXPECT_EQ(now.count("Conflict copy"), 0u);

  // The deletion is carried out when the statuses are acknowledged; nothing else has changed meanwhile.
  const auto acknowledged = statuses(1);
  EXPECT_EQ(acknowledged.count("Deleted"), 0u);
  // Comparing the whole map also shows that no further entry slipped in. New and changed
  // definitions both settle to unchanged.
  EXPECT_EQ(acknowledged,
            (std::map<std::string, HVBPM_STAT_STATUS>{
                {"Added", HVBPM_UNCHANGED}, {"Changed", HVBPM_UNCHANGED}, {"Kept", HVBPM_UNCHANGED}}));
  EXPECT_EQ(statuses(0), acknowledged);
}

// An invalid definition goes from its specific status to reported once acknowledged. When its
// interval of 7 becomes 10, a multiple of 5, it counts as changed and not as new, because the
// store has already shown it.
TEST_F(StatStore, CorrectedDefinitionBecomesValid) {
  const QNOTEID id = define("Interval", {}, {{"PublishInterval", numbers({7})}});
  EXPECT_EQ(statuses(0).at("Interval"), HVBPM_BAD_PUBLISH_INTERVAL);
  EXPECT_EQ(statuses(1).at("Interval"), HVBPM_INVALID_REPORTED);
  change(id, {{"PublishInterval", numbers({10})}});
  EXPECT_EQ(statuses(0).at("Interval"), HVBPM_CHANGED);
}

TEST_F(StatStore, GlobalParametersFollowTheirDocument) {
  define("Counted");
  image();
  // Without this acknowledgement the definition would still be new, and the check for unchanged
  // below could not tell whether the other documents had touched it.
  statuses(1);
  change(globalDocument(),
         {{"AddinTaskNames", texts({"hvagent", "hvstatg"})}, {"InMemUpdateInterval", numbers({15})}});
  const QNOTEID counter = addCounter("Database Close", 2);
  change(counter, {{"APICntDesc", texts({"Database Close renamed"})}});
  EXPECT_EQ(statuses(0).at("Counted"), HVBPM_UNCHANGED);  // a counter document touches no statistic
  Names names, errors;
  EXPECT_EQ(store().getAddinTaskNames(names, errors), 0);
  EXPECT_EQ(names, (Names{"hvagent", "hvstatg"}));
  std::int32_t interval = 0;
  EXPECT_EQ(store().getInMemUpdateInterval(interval, errors), 0);
  // The value 15 replaces the seed of 5 in a store that was already loaded, so the parameters are
  // read again by a refresh and not just at the first load.
  EXPECT_EQ(interval, 15);
}

TEST_F(StatStore, ChangedDocumentTakingAnotherNameIsRefused) {
  // Written first, so it comes first in the list. Being older does not help it later: the name
  // belongs to the definition that already holds it in the store.
  const QNOTEID early = define("Early");
  const QNOTEID late = define("Late");
  // Built on Late, which gives the ordering checks below a dependency: Late has to be placed
  // before User.
  define("User", {"Late"});
  statuses(1);

  // The older document takes the younger one's name: the holder of the name stays the definition of it.
  change(early, {{"Name", texts({"Late"})}});
  std::int32_t rc = 0;
  Names errors;
  std::vector<hvBPMStatDef> all;
  EXPECT_EQ(store().getAllStatDefs(all, errors, 0), 48);
  EXPECT_EQ(errors, (Names{msg(120), msg(121) + ":Late"}));
  // The refused definition remains in the list under its duplicate status. It is the lookup by
  // name and the ordering that leave it out.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].getNoteID(), early);
  EXPECT_EQ(all[0].getStatus(), HVBPM_DUPLICATE_NAME);
  hvBPMStatDef found;
  errors.clear();
  EXPECT_EQ(store().getStatDef("Late", found, errors), 0);
  EXPECT_EQ(found.getNoteID(), late);

  // The refused definition stays out of the order, which is still computed.
  Names order;
  errors.clear();
  EXPECT_EQ(store().SafeOrdering(order, errors, nullptr), 0) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(order, (Names{"Late", "User"}));

  // Given a name of its own, it takes part again.
  change(early, {{"Name", texts({"Early again"})}});
  const auto now = image(0, &rc);
  EXPECT_EQ(rc, 0);
  // Changed and not new, since the store kept the definition while it was refused.
  EXPECT_EQ(now.at("Early again").getStatus(), HVBPM_CHANGED);
  order.clear();
  EXPECT_EQ(store().SafeOrdering(order, errors, nullptr), 0);
  EXPECT_EQ(order, (Names{"Early again", "Late", "User"}));
}

// The store can take a definition from the summary that a search delivers, without opening the
// document. Both ways must give the same record, on a first load, on a refresh, and for documents
// whose items are not all in the summary.
TEST_F(StatStore, DefinitionsReadFromSummariesEqualThoseReadWhole) {
  OQDatabase db = open(statdeftest::kDefsPath);
  CAPIStr2Ref counters;
  counters.Init(&db);
  CHvpmStatDocs docs(lang_, counters);
  auto stored = [&](hvBPMStatDef d) {
    OQDocument doc;
    Names errors;
    EXPECT_EQ(docs.createStatInDatabase(db, d, doc, errors), 0);
    return doc.GetNoteID();
  };
  // The yardstick for the comparisons: opens the document and reads it in full, independently of
  // the store under test.
  auto whole = [&](QNOTEID id) {
    hvBPMStatDef d;
    OQDocument doc;
    Names errors;
    EXPECT_EQ(db.GetDocument(id, doc), 0u);
    EXPECT_EQ(doc.Open(), 0u);
    EXPECT_EQ(docs.fillInFromDoc(&d, doc, errors), 0);
    return d;
  };
  hvBPMStatDef difference("Difference");
  difference.setType(HVBPM_DIFFERENCE);
  difference.setOrdering(FIRST_IN_QUILLOSUBSTATS);
  difference.setHVSubStats({"Delay"});
  difference.setQuilloSubStats({"Mem.Free"});
  difference.setAPISubStatStr("Note Open");
  difference.setServerList({"CN=Alpha/O=Acme"});
  difference.setDbQuals({"mail/*.qsf"});
  difference.setThreshold(7);
  difference.setPublishInterval(15);
  difference.setKessraVersionMask(HVBPM_VERSION_5);
  // The delivery and delay records are here because each type writes an item of its own,
  // MailDeliveryDetails and ReplDelayDatabase, which a difference does not exercise.
  hvBPMStatDef delivery("Delivery");
  delivery.setType(HVBPM_MAIL_DELIVERY);
  delivery.setMailDeliveryRpt(1);
  delivery.setPublishInterval(30);
  hvBPMStatDef delay("Delay");
  delay.setType(HVBPM_REPLICATION_DELAY);
  delay.setReplDelayDatabase("mail/ann.qsf");
  delay.setPublishInterval(5);
  const QNOTEID ids[] = {stored(difference), stored(delivery), stored(delay)};

  // What the store writes is in the summary of its documents.
  for (QNOTEID id : ids) {
    // The flag starts as false, so a document that the search never reaches fails the check as
    // well as one whose summary does not suffice.
    struct Seen {
      QNOTEID id;
      bool whole = false;
    } seen{id};
    // The search hands the context pointer back on each match, so the wanted id and the answer
    // travel in it and the lambda captures nothing.
    auto look = [](void* ctx, const QSEARCHMATCH* match, const void* summary) -> QSTATUS {
      auto& s = *static_cast<Seen*>(ctx);
      if (match->noteId == s.id)
        s.whole = CHvpmStatDocs::readsWhole(hvpm_items::DocItems(hvpm_items::DocItems::Summary{summary}));
      return 0;
    };
    ASSERT_EQ(QSFSearch(db.GetHandle(), 0, nullptr, QSEARCH_SUMMARY, QNOTE_CLASS_DOCUMENT, nullptr, look,
                        &seen, nullptr),
              0);
    EXPECT_TRUE(seen.whole) << id;
  }
  auto expectAsWhole = [&](const char* what) {
    SCOPED_TRACE(what);
    const auto loaded = image();
    ASSERT_EQ(loaded.size(), 3u);
    for (QNOTEID id : ids) {
      const hvBPMStatDef read = whole(id);
      statdeftest::expectSameDefinition(loaded.at(read.getName()), read, true);
    }
  };
  expectAsWhole("first load");

  // Items written by others than the store need not be summary items: such documents are read whole, by the
  // first load and by a refresh.
  const struct {
    QNOTEID id;
    const char* item;
    Value value;
  } others[] = {
      {ids[0], "Description", texts({"not in the summary"})},
      {ids[1], "MailDeliveryDetails", texts({"FALSE"})},
      {ids[2], "ReplDelayDatabase", texts({"mail/bob.qsf"})},
  };
  for (const auto& o : others) change(o.id, {{o.item, o.value}});
  expectAsWhole("refresh");
  EXPECT_EQ(image().at("Difference").getDesc(), "not in the summary");
  // Dropping the store makes the next access build a new one, so the changed documents now go
  // through the first load instead of a refresh.
  store_.reset();
  expectAsWhole("first load of documents written by others");
}

// A document refused for its name must come in later, although it is not itself modified when the
// name becomes free. Four ways of freeing the name are crossed with two histories of the refused
// document.
TEST_F(StatStore, ARefusedDefinitionComesInOnceItsNameIsFree) {
  Names errors;
  const struct {
    const char* what;
    // A deleted holder stays in the store until its deletion is acknowledged and keeps the name so
    // long. The other three ways give the name up at once and need no such refresh.
    int acknowledged;  // refreshes that acknowledge before the image is looked at
    std::function<void(QNOTEID)> free;
  } frees[] = {
      {"holder's document deleted", 2, [&](QNOTEID holder) { erase(holder); }},
      {"holder's document renamed", 0,
       [&](QNOTEID holder) {
         change(holder, {{"Name", texts({"Other"})}});
       }},
      {"holder renamed by the store", 0,
       [&](QNOTEID) {
         hvBPMStatDef held;
         // A failing ASSERT returns from this lambda only. The test itself goes on to the checks
         // after the call.
         ASSERT_EQ(store().getStatDef("Mail", held, errors), 0);
         held.setName("Other");
         EXPECT_EQ(store().updateStatDef(held, errors, 0), 0) << errors.front();
       }},
      {"holder removed by the store", 0,
       [&](QNOTEID holder) { EXPECT_EQ(store().removeStatDef(holder, errors, 0), 0); }},
  };
  for (const auto& f : frees) {
    for (const bool refusedWhenChanged : {false, true}) {
      SCOPED_TRACE(std::string(f.what) + (refusedWhenChanged ? ", refused when changed" : ", never loaded"));
      eraseDefinitions();
      const QNOTEID holder = define("Mail");
      // Named Mail, it is refused by the first load and never becomes a definition. Named Post, it
      // loads normally and is refused only when it is renamed below.
      const QNOTEID wanting = define(refusedWhenChanged ? "Post" : "Mail");
      std::int32_t rc = 0;
      image(0, &rc);
      EXPECT_EQ(rc, refusedWhenChanged ? 0 : 48);
      statuses(1);
      if (refusedWhenChanged) {
        change(wanting, {{"Name", texts({"Mail"})}});
        std::vector<hvBPMStatDef> all;
        EXPECT_EQ(store().getAllStatDefs(all, errors, 0), 48);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[1].getStatus(), HVBPM_DUPLICATE_NAME);
        // Acknowledges the refused state too, so the status seen at the end comes from the freed
        // name and is not left over from the rename.
        statuses(1);
      }

      f.free(holder);
      for (int i = 0; i < f.acknowledged; ++i) statuses(1);
      const auto now = image();
      ASSERT_EQ(now.count("Mail"), 1u);
      EXPECT_EQ(now.at("Mail").getNoteID(), wanting);
      // Never shown, it is new; shown as refused, it has changed.
      EXPECT_EQ(now.at("Mail").getStatus(), refusedWhenChanged ? HVBPM_CHANGED : HVBPM_NEW);
    }
  }
}

// One document holds the name and three wait for it. Freeing the name must admit exactly one of
// them, by age, and keep the rest waiting.
TEST_F(StatStore, TheOldestWaitingDocumentOfAFreedNameComesIn) {
  const QNOTEID holder = define("Mail");
  const QNOTEID gone = define("Mail");
  const QNOTEID older = define("Mail");
  const QNOTEID younger = define("Mail");
  std::int32_t rc = 0;
  image(0, &rc);
  EXPECT_EQ(rc, 48);
  erase(gone);  // a waiting document deleted meanwhile is not read again
  statuses(1);
  Names errors;
  ASSERT_EQ(store().removeStatDef(holder, errors, 0), 0);
  auto now = image();
  // A size of one shows two things: a definition removed through the store leaves no deleted entry
  // behind, and the younger document is still kept out.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now.at("Mail").getNoteID(), older);

  // Freed again, the name goes to the next one that waits.
  ASSERT_EQ(store().removeStatDef(older, errors, 0), 0);
  now = image();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now.at("Mail").getNoteID(), younger);
}

// The order of the three edits matters. The first definition is changed before the global document
// breaks and the second after it, so a refresh that moved its mark forward on failure would lose
// one of them.
TEST_F(StatStore, FailedRefreshLosesNoChange) {
  const QNOTEID first = define("First");
  const QNOTEID second = define("Second");
  statuses(1);
  const QNOTEID global = globalDocument();

  // The global parameters document, changed between the two definitions, cannot be read again.
  change(first, {{"Description", texts({"first change"})}});
  removeItem(global, "AddinTaskNames");
  change(second, {{"Description", texts({"second change"})}});
  // The second attempt must fail exactly like the first. Had the failed refresh counted as done,
  // the second call would find nothing to read and return 0.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Names names, errors;
    EXPECT_EQ(store().getStatisticNames(names, errors), 9);
    EXPECT_EQ(errors, (Names{msg(109), msg(28)}));
  }

  change(global, {{"AddinTaskNames", texts({"hvagent"})}});
  const auto now = image();
  EXPECT_EQ(now.at("First").getDesc(), "first change");
  EXPECT_EQ(now.at("Second").getDesc(), "second change");
  EXPECT_EQ(now.at("Second").getStatus(), HVBPM_CHANGED);
}

// Two stores work on the same database. What one of them refreshes or acknowledges must not use up
// the change for the other.
TEST_F(StatStore, EveryStoreKeepsItsOwnRefreshMark) {
  const QNOTEID id = define("Shared");
  CHvpmstat other(session_);
  std::vector<hvBPMStatDef> all;
  Names errors;
  ASSERT_EQ(other.getAllStatDefs(all, errors, 1), 0);
  statuses(1);

  change(id, {{"Description", texts({"seen by both"})}});
  EXPECT_EQ(statuses(0).at("Shared"), HVBPM_CHANGED);
  ASSERT_EQ(other.getAllStatDefs(all, errors, 0), 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].getStatus(), HVBPM_CHANGED);
  EXPECT_EQ(all[0].getDesc(), "seen by both");
}

TEST_F(StatStore, DatabaseFoundThroughTheSettings) {
  std::filesystem::create_directories(data_ + "/defs");
  ASSERT_EQ(statdeftest::qa::CreateDatabase(data_ + "/defs/mine.qsf", "Mine",
                                            statdeftest::sourceFile("setup/designs/hvpmstat.json")),
            0u);
  write("defs/mine.qsf", "StatDef",
        {{"Name", texts({"Elsewhere"})},
         {"Type", texts({"Server Event Count"})},
         {"PublishInterval", numbers({5})}});
  ASSERT_EQ(SetParamStringEx("Stat Database Name", "mine.qsf", "Stat Generator", HV_COMPONENT_PERFMGR), 1);
  // With no separator at the end, with a slash and with a backslash, the directory has to lead to
  // the same file.
  for (const char* directory : {"defs", "defs/", "defs\\"}) {
    SCOPED_TRACE(directory);
    ASSERT_EQ(SetParamStringEx("Database Directory", directory, "Database Directory", HV_COMPONENT_BREVANT),
              1);
    // A new store for each spelling, so that the database is looked up again from the settings
    // just made.
    store_.reset();
    const auto loaded = image();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.begin()->first, "Elsewhere");
  }
  // A directory given to the store wins over the settings.
  store_ = std::make_unique<CHvpmstat>(session_, "", "halvern");
  // The directory setting still points to defs from the last round. Finding the definition in the
  // suite's own database therefore proves that the constructor's directory was used.
  ASSERT_EQ(SetParamStringEx("Stat Database Name", "hvpmstat.qsf", "Stat Generator", HV_COMPONENT_PERFMGR),
            1);
  define("Here");
  EXPECT_EQ(image().count("Here"), 1u);
}

TEST_F(StatStore, StoreThatCannotOpen) {
  // No database at the configured place.
  ASSERT_EQ(SetParamStringEx("Database Directory", "nowhere", "Database Directory", HV_COMPONENT_BREVANT), 1);
  // A value no interval takes, so the last check of this part shows that a failed call leaves the
  // caller's variable alone.
  std::int32_t interval = -1;
  Names errors = {"earlier"};
  EXPECT_EQ(store().getdbWriteInterval(interval, errors), 2);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], msg(85));
  EXPECT_EQ(errors[1], msg(4));
  EXPECT_EQ(errors[2].rfind("Quillo returned error ", 0), 0u);
  EXPECT_TRUE(errors[2].ends_with(": nowhere/hvpmstat.qsf")) << errors[2] << ": the file it looked for";
  EXPECT_EQ(errors[3], "earlier");
  EXPECT_EQ(interval, -1);

  // A database without exactly one global parameters document does not open either; the store tries again
  // on every call, so it opens once the document is back.
  ASSERT_EQ(SetParamStringEx("Database Directory", "halvern", "Database Directory", HV_COMPONENT_BREVANT), 1);
  store_.reset();
  // The second document carries all five items, so nothing but the number of global documents is
  // wrong.
  const QNOTEID second = write(statdeftest::kDefsPath, "GlobalStatParams",
                               {{"AddinTaskNames", texts({""})},
                                {"AddinTaskDescriptions", texts({""})},
                                {"QuilloStats", texts({""})},
                                {"DBWriteInterval", numbers({60})},
                                {"InMemUpdateInterval", numbers({5})}});
  Names names;
  errors.clear();
  EXPECT_EQ(store().getStatisticNames(names, errors), 1);
  EXPECT_EQ(errors, (Names{msg(13)}));
  erase(second);
  errors.clear();
  // The same store object as in the failed call: no reset is needed, because failing to open is
  // not remembered.
  EXPECT_EQ(store().getStatisticNames(names, errors), 0);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
