// The documents of two replicas: the collector (by class mask, by the selective replication formula, its stop
// flag), the comparison's counts and ids, and the two document-check threads against real servers.
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hvnrt/RepCheck.h"
#include "hvnrt/hvQuilloThread.h"
#include "hvnrt/hvtrigger.h"
#include "testing/sessionpair.h"

namespace {
using namespace hvtest;

// ---- The comparison, on lists made here.

hvRepIntStruct entry(const char* unid, std::uint32_t sequence, std::uint32_t ticks, std::uint32_t noteId) {
  // The second time word is the same for every entry, so ticks alone decides which of two entries
  // is later.
  return hvRepIntStruct{unid, sequence, TIMEDATE{ticks, 0x01000000u}, noteId};
}

// A report is four counts followed by the note ids, grouped in the order of the counts: missing on
// the destination, newer on the source, only on the destination, newer on the destination. The
// first two groups carry the source's note ids, the last two the destination's. The sequence is
// compared first and the time only breaks a tie, so sequence 2 at tick 5 beats sequence 1 at tick
// 9.
TEST(CompareDocs, CountsAndIdsOfEachKindOfDifference) {
  struct Case {
    const char* name;
    hvRepIntList source, destination;
    // Compared with the sum of the four counts. The last case has 2 + 1 + 2 + 1 = 6 differences
    // and is reported at 6; two differences under a threshold of 3 are not. Zero or less reports
    // even equal lists, as four zeros.
    std::int32_t threshold;
    bool reported;
    // What the call is expected to append; empty when nothing is reported.
    std::vector<std::int32_t> values;
  } cases[] = {
      {"identical, threshold 1", {entry("A", 1, 5, 4)}, {entry("A", 1, 5, 8)}, 1, false, {}},
      {"identical, threshold 0", {entry("A", 1, 5, 4)}, {entry("A", 1, 5, 8)}, 0, true, {0, 0, 0, 0}},
      {"identical, negative threshold", {}, {}, -3, true, {0, 0, 0, 0}},
      {"deleted on the destination",
       {entry("A", 1, 5, 4), entry("B", 1, 5, 12)},
       {entry("A", 1, 5, 8)},
       1,
       true,
       {1, 0, 0, 0, 12}},
      {"edited once more on the source",
       {entry("A", 2, 5, 4)},
       {entry("A", 1, 9, 8)},
       1,
       true,
       {0, 1, 0, 0, 4}},
      {"edited once more on the destination",
       {entry("A", 1, 9, 4)},
       {entry("A", 2, 5, 8)},
       1,
       true,
       {0, 0, 0, 1, 8}},
      {"same sequence, source later", {entry("A", 3, 9, 4)}, {entry("A", 3, 5, 8)}, 1, true, {0, 1, 0, 0, 4}},
      {"same sequence, destination later",
       {entry("A", 3, 5, 4)},
       {entry("A", 3, 9, 8)},
       1,
       true,
       {0, 0, 0, 1, 8}},
      {"only on the destination", {}, {entry("A", 1, 5, 8)}, 1, true, {0, 0, 1, 0, 8}},
      {"one id twice on the destination",
       {entry("A", 1, 5, 4)},
       {entry("A", 1, 5, 8), entry("A", 1, 5, 16)},
       1,
       true,
       {0, 0, 1, 0, 16}},
      {"twice in the source: the later entry counts",
       {entry("A", 1, 5, 4), entry("A", 2, 5, 20)},
       {entry("A", 2, 5, 8)},
       1,
       false,
       {}},
      {"below the threshold",
       {entry("A", 2, 5, 4), entry("B", 1, 5, 12)},
       {entry("A", 1, 5, 8)},
       3,
       false,
       {}},
      {"at the threshold",
       {entry("C", 1, 5, 40), entry("A", 1, 5, 44), entry("D", 4, 5, 48), entry("E", 1, 5, 52)},
       {entry("F", 1, 5, 60), entry("E", 2, 5, 64), entry("D", 3, 5, 68), entry("G", 1, 5, 72)},
       6,
       true,
       // source-only by universal id (A before C), then older, destination-only and newer in list order
       {2, 1, 2, 1, 44, 40, 48, 60, 72, 64}},
  };
  for (const Case& c : cases) {
    // The -7 stands in the vector beforehand to show that a report is appended after existing
    // values, and that an unreported comparison leaves the vector untouched.
    ChckReturnCode rc{0, 0, {-7}};
    EXPECT_EQ(compareDocs(c.source, c.destination, c.threshold, &rc), c.reported) << c.name;
    std::vector<std::int32_t> expected{-7};
    expected.insert(expected.end(), c.values.begin(), c.values.end());
    EXPECT_EQ(rc.values, expected) << c.name;
    EXPECT_EQ(rc.bits, 0u) << c.name;
  }
}

TEST(CompareDocs, ClearReleasesAList) {
  clear(new std::vector<std::int32_t>{1, 2, 3});  // the leak check sees it freed
  clear(nullptr);
}

// ---- The collector and the threads, on two servers' replicas.

class ReplicaDocsTest : public SessionPairTest {
 protected:
  // Reduces a list to its note ids; order and duplicates are lost, so callers that care about the
  // number of entries must look at the list itself.
  std::set<QNOTEID> ids(const hvRepIntList& list) {
    std::set<QNOTEID> out;
    for (const auto& e : list) out.insert(e.noteId);
    return out;
  }

  // Collects from orders.qsf with a null first argument, the agent mode. The status is handed out
  // only if asked for, so a caller that passes no pointer sees a failure just as an unexpected
  // list.
  hvRepIntList collect(const std::string& server, const std::string& source, const std::string& destination,
                       int useFormula, std::uint32_t mask, std::int32_t* status = nullptr,
                       const int* stop = nullptr) {
    hvRepIntList list;
    // Seeded so that the check below proves the call empties the string, not merely that it adds
    // nothing.
    std::string text = "untouched";
    std::int32_t st = CollectDocumentInfo(nullptr, session_, server, source, destination, "orders.qsf", text,
                                          list, useFormula, stop, mask);
    if (status) *status = st;
    EXPECT_EQ(text, "") << "agent mode writes no text";
    return list;
  }
};

// Each formula selects a different document, so the one document collected tells which note was
// applied. In formulaNote the first name list holds destinations and the second sources, with "-"
// matching any name.
TEST_F(ReplicaDocsTest, SelectiveFormulaOfTheMostSpecificNoteDecides) {
  std::map<std::string, QNOTEID> doc;
  for (const char* s : {"one", "two", "three", "four"}) doc[s] = addSubjectDoc(local_, s);
  // Names as the administrator typed them: canonical and in other letter case.
  QNOTEID pair = formulaNote(local_, {"CN=BETA/O=TEST"}, {"cn=alpha/o=test"}, "SELECT Subject = \"one\"");
  QNOTEID anySource = formulaNote(local_, {"Beta/Test"}, {"-"}, "SELECT Subject = \"two\"");
  // The wanted source is second in its list, so a match has to look beyond the first name.
  QNOTEID anyDestination =
      formulaNote(local_, {"-"}, {"Gamma/Test", "Alpha/Test"}, "SELECT Subject = \"three\"");
  QNOTEID any = formulaNote(local_, {"-"}, {"-"}, "SELECT Subject = \"four\"");
  const std::set<QNOTEID> allDocs{doc["one"], doc["two"], doc["three"], doc["four"]};

  struct Step {
    const char* name;
    // The note that won the previous step, deleted so that the next most specific one takes over;
    // 0 deletes nothing.
    QNOTEID removeFirst;
    std::set<QNOTEID> expected;
  } steps[] = {
      {"this destination and this source", 0, {doc["one"]}},
      {"this destination, any source", pair, {doc["two"]}},
      {"any destination, this source", anySource, {doc["three"]}},
      {"any destination, any source", anyDestination, {doc["four"]}},
  };
  for (const Step& s : steps) {
    if (s.removeFirst) deleteNote(local_, s.removeFirst);
    // The class mask does not matter when a formula applies.
    EXPECT_EQ(ids(collect("", "Alpha/Test", "Beta/Test", 1, HV_CHECK_CLASS_AGENT)), s.expected) << s.name;
  }
  // A name that tries to close the literal and select everything finds no formula of its own.
  EXPECT_EQ(ids(collect("", "Alpha/Test", "x\") | @True | @Member(\"y", 1, 0)),
            (std::set<QNOTEID>{doc["four"]}));

  // Without any formula note every note is taken and the class mask applies.
  deleteNote(local_, any);
  EXPECT_EQ(ids(collect("", "Alpha/Test", "Beta/Test", 1, HV_CHECK_CLASS_DOCUMENTS)), allDocs);
  // Without the formula asked for, the notes go by class: documents only.
  formulaNote(local_, {"-"}, {"-"}, "SELECT Subject = \"four\"");
  // The formula note exists again but useFormula is 0, so all four documents come back instead of
  // just "four".
  EXPECT_EQ(ids(collect("", "Alpha/Test", "Beta/Test", 0, HV_CHECK_CLASS_DOCUMENTS)), allDocs);
}

// One note of each kind is put in the database, and each mask must then return its own kind and
// leave out the others.
TEST_F(ReplicaDocsTest, ClassMaskTakesItsKindsOfNote) {
  ASSERT_EQ(quillo::admin::ApplyDesign(local_, R"({"format": 1, "about": "About orders",
      "forms": [{"name": "Order", "windowTitle": "Subject", "items": [{"name": "Subject", "type": "text"}]}],
      "views": [{"name": "All", "selection": "SELECT @All", "columns": [{"title": "S", "item": "Subject"}]}],
      "agents": [{"name": "Tidy", "formula": "FIELD Done := 1"}]})"),
            0);
  QNOTEID document = addSubjectDoc(local_, "one");
  QNOTEID form = 0, view = 0, agent = 0;
  withDb(local_, [&](QDBHANDLE db) {
    ASSERT_EQ(QIFFindDesignNote(db, "Order", QNOTE_CLASS_FORM, &form), 0);
    ASSERT_EQ(QIFFindDesignNote(db, "All", QNOTE_CLASS_VIEW, &view), 0);
    ASSERT_EQ(QIFFindDesignNote(db, "Tidy", QNOTE_CLASS_FILTER, &agent), 0);
  });
  QNOTEID formula = formulaNote(local_, {"Gamma/Test"}, {"-"}, "SELECT @All");

  // Membership is tested instead of equality, since the design also brings notes not looked up
  // here, such as the about text.
  std::set<QNOTEID> all = ids(collect("", "", "", 0, HV_CHECK_CLASS_ALL));
  for (QNOTEID id : {document, form, view, agent, formula}) EXPECT_EQ(all.count(id), 1u) << id;
  EXPECT_EQ(ids(collect("", "", "", 0, HV_CHECK_CLASS_DOCUMENTS)), std::set<QNOTEID>{document});
  std::set<QNOTEID> design = ids(collect("", "", "", 0, HV_CHECK_CLASS_DESIGN));
  EXPECT_EQ(design.count(form), 1u);
  EXPECT_EQ(design.count(view), 1u);
  // Agents have a mask of their own and are not part of the design mask.
  EXPECT_EQ(design.count(agent), 0u);
  EXPECT_EQ(design.count(document), 0u);
  EXPECT_EQ(ids(collect("", "", "", 0, HV_CHECK_CLASS_AGENT)), std::set<QNOTEID>{agent});
  EXPECT_EQ(ids(collect("", "", "", 0, HV_CHECK_CLASS_REPLFORMULA)), std::set<QNOTEID>{formula});

  // The entry carries the note's universal id and edit count.
  hvRepIntList docs = collect("", "", "", 0, HV_CHECK_CLASS_DOCUMENTS);
  ASSERT_EQ(docs.size(), 1u);
  setSubject(local_, document, "two");
  hvRepIntList edited = collect("", "", "", 0, HV_CHECK_CLASS_DOCUMENTS);
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(edited[0].unid, docs[0].unid);
  // Four groups of eight hexadecimal digits and three colons: 4 * 8 + 3 = 35.
  EXPECT_EQ(edited[0].unid.size(), 35u);
  // One saved edit raises the sequence by one while the universal id stays, which is what lets
  // compareDocs pair two copies and tell the newer.
  EXPECT_EQ(edited[0].sequence, docs[0].sequence + 1);
}

// A stop has its own status, so a caller can tell a cancelled collection from a failed one; in
// both cases here the list stays empty.
TEST_F(ReplicaDocsTest, StopFlagAndFailuresEndTheCollection) {
  addSubjectDoc(local_, "one");
  std::int32_t status = 0;
  int stop = 1;
  EXPECT_TRUE(collect("", "", "", 0, HV_CHECK_CLASS_ALL, &status, &stop).empty());
  EXPECT_EQ(status, HV_COLLECT_STOPPED);
  // The same flag, now zero, must let the collection run to its end and overwrite the earlier stop
  // status.
  stop = 0;
  EXPECT_EQ(collect("", "", "", 0, HV_CHECK_CLASS_ALL, &status, &stop).size(), 1u);
  EXPECT_EQ(status, 0);

  hvRepIntList list;
  std::string text;
  status = CollectDocumentInfo(nullptr, session_, "", "", "", "missing.qsf", text, list, 0, nullptr,
                               HV_CHECK_CLASS_ALL);
  EXPECT_EQ(status & 0x3FFF, QERR_NOEXIST);
  EXPECT_TRUE(list.empty());
}

// Runs the collection as two threads, one per replica, with a trigger record as their shared
// settings. Both servers must be up before a test body starts; the tests then compare the two
// lists themselves.
class IntegrityTest : public ReplicaDocsTest {
 protected:
  void SetUp() override {
    ReplicaDocsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(alpha().start());
    ASSERT_TRUE(beta().start());
    // Zeroed C memory, filled in by InitTriggerInfo before the condition is set. It is released
    // through FreeTriggerInfo by the pointer's deleter, so a plain delete never touches it.
    record_.reset(static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info))));
    InitTriggerInfo(record_.get());
    record_->basic.kind = REPINTEGRITY_TRIGGER;
    REPINTEGRITY_TRIGGER_INFO& c = record_->condition.repIntegrity;
    std::strcpy(c.ReplicaServer, "Beta/Test");
    // With 1 the threads collect by class mask and pass over the formula notes; 0 applies them, as
    // the selective replication test shows.
    c.SelectiveRep = 1;
    c.CheckedDoc = HV_CHECK_CLASS_DOCUMENTS;
    c.ReplicaThreshold = 1;
  }
  void TearDown() override {
    // Released here and not left to the member's destructor, which would run after the base class
    // has torn down its setup.
    record_.reset();
    ReplicaDocsTest::TearDown();
  }

  // Both document-check threads as the agent runs them, each on its own block; joined.
  void runThreads(RepDocThreadParams& source, RepDocThreadParams& destination) {
    HVQuilloThreadInfo threads[2];
    RepDocThreadParams* blocks[2] = {&source, &destination};
    const char* titles[2] = {"hvCheckRepDocThreadSource", "hvCheckRepDocThreadDest"};
    for (int i = 0; i < 2; ++i) {
      threads[i].SetTitle(titles[i]);
      threads[i].SetFunction(hvCheckRepDocThread);
      threads[i].SetParams(blocks[i]);
      // The thread objects live in this function's array and are joined below, so they must not
      // clean themselves up when they finish.
      threads[i].SetAutoCleanup(false);
      ASSERT_EQ(HVCreateQuilloThread(&threads[i]), 1);
    }
    // The lists and statuses may be read only after both joins, because the threads write into the
    // caller's blocks.
    for (auto& t : threads) ASSERT_EQ(t.Join(8000), 1);
  }
  // Side 1 is the source, 0 the destination. The status starts at 99, so a 0 afterwards was
  // written by the thread and is not a leftover. Both blocks point to the same record.
  RepDocThreadParams block(const char* database, int side) {
    return RepDocThreadParams{database, "Alpha/Test", record_.get(), side, {}, 99};
  }

  struct Free {
    void operator()(trigger_info* t) const { FreeTriggerInfo(t, 1, 1, 1); }
  };
  std::unique_ptr<trigger_info, Free> record_;
};

// Makes one difference of each kind between two replicated copies, plus one document left the
// same, and expects each to be counted once.
TEST_F(IntegrityTest, DifferencesOfTwoReplicatedCopiesAreFoundPerDocument) {
  for (const char* s : {"edited here", "edited there", "deleted there", "same"}) addSubjectDoc(local_, s);
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, nullptr), 0);
  // Documents are found by subject, so after this edit the lookups further down have to use the
  // new text.
  setSubject(local_, idOf(local_, "edited here"), "edited here again");
  setSubject(remote_, idOf(remote_, "edited there"), "edited there again");
  deleteNote(remote_, idOf(remote_, "deleted there"));
  QNOTEID added = addSubjectDoc(remote_, "added there");

  RepDocThreadParams source = block("orders.qsf", 1), destination = block("orders.qsf", 0);
  runThreads(source, destination);
  EXPECT_EQ(source.status, 0);
  EXPECT_EQ(destination.status, 0);
  EXPECT_EQ(source.list.size(), 4u);
  // Four again: one of the replicated documents was deleted and one added. The equal sizes show
  // why a comparison of totals would miss the differences.
  EXPECT_EQ(destination.list.size(), 4u);

  ChckReturnCode rc{0, 0, {}};
  ASSERT_TRUE(
      compareDocs(source.list, destination.list, record_->condition.repIntegrity.ReplicaThreshold, &rc));
  // One of each kind, then the ids in that order: the first two are note ids in the local copy,
  // the last two in the remote one.
  EXPECT_EQ(rc.values,
            (std::vector<std::int32_t>{1, 1, 1, 1, static_cast<std::int32_t>(idOf(local_, "deleted there")),
                                       static_cast<std::int32_t>(idOf(local_, "edited here again")),
                                       static_cast<std::int32_t>(added),
                                       static_cast<std::int32_t>(idOf(remote_, "edited there again"))}));

  // Replicated again, the copies agree.
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, nullptr), 0);
  // Fresh blocks drop the lists of the first run, which would otherwise still be there when the
  // threads collect again.
  source = block("orders.qsf", 1);
  destination = block("orders.qsf", 0);
  runThreads(source, destination);
  ChckReturnCode again{0, 0, {}};
  EXPECT_FALSE(compareDocs(source.list, destination.list, 1, &again));
  EXPECT_TRUE(again.values.empty());
}

TEST_F(IntegrityTest, SelectiveReplicationAndAFailedSideAreTheThreadsResults) {
  addSubjectDoc(local_, "wanted");
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, nullptr), 0);
  // What the replica server's formula keeps out of its copy.
  QNOTEID unwanted = addSubjectDoc(local_, "unwanted");
  formulaNote(local_, {"Beta/Test"}, {"Alpha/Test"}, "SELECT Subject = \"wanted\"");
  formulaNote(remote_, {"Beta/Test"}, {"Alpha/Test"}, "SELECT Subject = \"wanted\"");
  // The setting works the other way round from its name: 1 collects every document, so "unwanted"
  // shows up as missing on the destination; 0 applies the formulas, leaving just "wanted" on both
  // sides and no difference.
  for (std::int16_t selective : {1, 0}) {
    record_->condition.repIntegrity.SelectiveRep = selective;
    RepDocThreadParams source = block("orders.qsf", 1), destination = block("orders.qsf", 0);
    runThreads(source, destination);
    ChckReturnCode rc{0, 0, {}};
    if (selective) {
      ASSERT_TRUE(compareDocs(source.list, destination.list, 1, &rc)) << "formulas not taken into account";
      EXPECT_EQ(rc.values, (std::vector<std::int32_t>{1, 0, 0, 0, static_cast<std::int32_t>(unwanted)}));
    } else {
      EXPECT_FALSE(compareDocs(source.list, destination.list, 1, &rc)) << "formulas taken into account";
      EXPECT_EQ(source.list.size(), 1u);
    }
  }

  // A database the replica server lacks fails that side's collection.
  ASSERT_EQ(QSFDbCreate((alphaData_ + "/lonely.qsf").c_str(), 0xFF01, 0), 0);
  addSubjectDoc(alphaData_ + "/lonely.qsf", "alone");
  RepDocThreadParams source = block("lonely.qsf", 1), destination = block("lonely.qsf", 0);
  runThreads(source, destination);
  EXPECT_EQ(source.status, 0);
  EXPECT_EQ(destination.status & 0x3FFF, QERR_NOEXIST);
  // A failed side delivers an empty list, which compareDocs alone would take for deleted
  // documents; the status has to be checked first.
  EXPECT_TRUE(destination.list.empty());

  // So does a replica server that is down.
  beta().kill();
  destination = block("orders.qsf", 0);
  // A new source block, since the earlier one still holds the result for lonely.qsf.
  RepDocThreadParams again = block("orders.qsf", 1);
  runThreads(again, destination);
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(destination.status, 0);
  // A server that is down must count as a failure, not as a requested stop; the exact code is left
  // open.
  EXPECT_NE(destination.status, HV_COLLECT_STOPPED);
}
}  // namespace
