// Document search by kind and the walk over changed documents, each dispatched by the database it comes
// from.
#include "docsearch.h"

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "hvnrt/hvquillo.h"

namespace {
using agenttest::text;

// What the readers and removers were handed.
struct Seen {
  // One entry per handler call. Reads are kept as "kind:form:slot", removals as "trigger:id:slot"
  // or "command:id", so a test can check which handler ran, with what and in which order.
  std::vector<std::string> read;
  std::vector<std::string> removed;
};
// The handlers have no access to the test object, so their records go through this one static,
// which outlives a single test.
Seen& seen() {
  static Seen s;
  return s;
}
// Stands in for all three readers. It uses the note the search left in the context, or opens it by
// id from c->db when there is none. A note that cannot be opened leaves no entry and still returns
// 0.
QSTATUS reader(const char* kind, SearchContext* c, QNOTEID id) {
  char form[64] = "";
  QNOTEHANDLE note = c->note;
  // The reader takes over the note and closes it below, so the context must not keep a handle to
  // it.
  c->note = 0;
  if (!note && QSFNoteOpen(c->db, id, 0, &note) != 0) return 0;
  // The length of 63 leaves the last byte of the zero-filled buffer as terminator.
  hvQSFItemGetText(note, "Form", form, 63);
  QSFnoteClose(note);
  seen().read.push_back(std::string(kind) + ":" + form + ":" + std::to_string(c->slot));
  return 0;
}

class DocSearch : public agenttest::AgentTest {
 protected:
  void SetUp() override {
    agenttest::AgentTest::SetUp();
    // Entries of the previous test would otherwise still be in the static.
    seen() = Seen{};
    DocumentHandlers& h = documentHandlers();
    h.readCommand = [](SearchContext* c, QNOTEID id) { return reader("command", c, id); };
    h.readTrigger = [](SearchContext* c, QNOTEID id) { return reader("trigger", c, id); };
    h.readParameters = [](SearchContext* c, QNOTEID id) { return reader("parameters", c, id); };
    h.removeTrigger = [](QNOTEID id, std::int32_t slot) {
      seen().removed.push_back("trigger:" + std::to_string(id) + ":" + std::to_string(slot));
    };
    h.removeCommand = [](QNOTEID id) { seen().removed.push_back("command:" + std::to_string(id)); };
    ASSERT_EQ(QSFDbCreate("mixed.qsf", 0xFF01, 0), 0);
    // Two trigger forms, two command forms, one parameters form and a Memo that belongs to no
    // kind. The tests compare the reads in this order, and count on these six documents.
    addDoc("mixed.qsf", {text("Form", "User Trigger")});
    addDoc("mixed.qsf", {text("Form", "replication integrity trigger")});
    addDoc("mixed.qsf", {text("Form", "NT Log")});
    addDoc("mixed.qsf", {text("Form", "Move/Remove Document")});
    addDoc("mixed.qsf", {text("Form", "Parameters Form")});
    addDoc("mixed.qsf", {text("Form", "Memo")});
    ASSERT_EQ(SetParamStringEx("MA Database List", "mixed.qsf", "HVAgent", HV_COMPONENT_MONITOR), 1);
    // The database list only takes effect for the agent once the parameters are read again.
    ASSERT_EQ(ReadAgentParameters(), 0);
  }
  void TearDown() override {
    documentHandlers() = DocumentHandlers{};
    agenttest::AgentTest::TearDown();
  }
};

TEST_F(DocSearch, EachKindFindsItsOwnForms) {
  // The last argument, 4, reaches the reader as c->slot and ends each trigger entry. The calls
  // below leave it out and record 0.
  EXPECT_EQ(
      GetDataNote("mixed.qsf", kTriggerDocuments, documentHandlers().readTrigger, 0, 0, nullptr, nullptr, 4),
      0);
  EXPECT_EQ(GetDataNote("mixed.qsf", kCommandDocuments, documentHandlers().readCommand, 0, 0, nullptr), 0);
  EXPECT_EQ(GetDataNote("mixed.qsf", kParameterDocuments, documentHandlers().readParameters, 0, 0, nullptr),
            0);
  EXPECT_EQ(seen().read,
            (std::vector<std::string>{"trigger:User Trigger:4", "trigger:replication integrity trigger:4",
                                      "command:NT Log:0", "command:Move/Remove Document:0",
                                      "parameters:Parameters Form:0"}));
}

TEST_F(DocSearch, ADatabaseMissingBelowTheMonitorDirectoryIsOpenedByItsBareName) {
  ASSERT_EQ(SetParamStringEx("Monitor Database Directory", "halvern", "HVAgent", HV_COMPONENT_MONITOR), 1);
  ASSERT_EQ(SetParamIntEx("Debug", 1, "HVAgent", HV_COMPONENT_MONITOR), 1);
  ASSERT_EQ(ReadAgentParameters(), 0);
  EXPECT_EQ(GetDataNote("mixed.qsf", kCommandDocuments, documentHandlers().readCommand, 0, 0, nullptr), 0);
  EXPECT_EQ(seen().read.size(), 2u);
  // The log counts are taken before the failing search below, so they describe the successful one
  // alone.
  EXPECT_EQ(logCount("FILE PATH/NAME -  halvern/mixed.qsf"), 1);
  EXPECT_EQ(logCount(std::string(36, '=') + " "), 2);
  // A database found neither below the directory nor by its bare name gives a nonzero result, and
  // the log names it.
  EXPECT_NE(GetDataNote("nowhere.qsf", kCommandDocuments, documentHandlers().readCommand, 0, 0, nullptr), 0);
  EXPECT_TRUE(logHas("QSFDbOpen/GetDataNote."));
  EXPECT_TRUE(logHas(": nowhere.qsf"));
}

TEST_F(DocSearch, ChangedDocumentsCountOnlyInTheDatabaseOfTheirKind) {
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("mixed.qsf", &db), 0);
  QHANDLE table = 0;
  TIMEDATE since{};
  qcTimeSetSpecial(&since, 2);
  ASSERT_EQ(qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &table, nullptr), 0);
  GetModifiedDataNote(table, db, 2, kTriggerDocuments);
  // Only the trigger forms are read; every other document of a monitored database drops any trigger it was.
  EXPECT_EQ(seen().read,
            (std::vector<std::string>{"trigger:User Trigger:2", "trigger:replication integrity trigger:2"}));
  // All six documents are in the table: two are read as triggers, and the other four go to the
  // trigger remover.
  EXPECT_EQ(seen().removed.size(), 4u);
  seen() = Seen{};
  // Each walk gets a table of its own; the test neither reuses one nor frees it after the call.
  ASSERT_EQ(qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &table, nullptr), 0);
  GetModifiedDataNote(table, db, 0, kParameterDocuments);
  EXPECT_EQ(seen().read, (std::vector<std::string>{"parameters:Parameters Form:0"}));
  // The same six changes, walked for parameters, read one document and remove nothing.
  EXPECT_TRUE(seen().removed.empty());
  QSFDbClose(db);
}

TEST_F(DocSearch, DeletedDocumentsGoToTheirRemover) {
  // Added before the time is taken from the file below, so that only the deletion counts as a
  // change.
  QNOTEID trigger = addDoc("mixed.qsf", {text("Form", "File Trigger")});
  // Changes since the file's last one: the clock can lag behind the times of writes made faster than it
  // counts, so "now" would also take in the fixture's last documents.
  QDBHANDLE db = 0;
  TIMEDATE since{};
  ASSERT_EQ(QSFDbOpenExtended("mixed.qsf", 0, 0, nullptr, &db, &since, nullptr), 0);
  ASSERT_EQ(QSFNoteDelete(db, trigger, 0), 0);
  QHANDLE table = 0;
  ASSERT_EQ(qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &table, nullptr), 0);
  GetModifiedDataNote(table, db, 3, kTriggerDocuments);
  // A deleted document has no form left to look at, so the remover gets just its id, with the slot
  // 3 passed to the walk.
  EXPECT_EQ(seen().removed, (std::vector<std::string>{"trigger:" + std::to_string(trigger) + ":3"}));
  ASSERT_EQ(qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &table, nullptr), 0);
  GetModifiedDataNote(table, db, 0, kCommandDocuments);
  // The same deletion walked for commands reaches the other remover, which takes no slot.
  EXPECT_EQ(seen().removed.back(), "command:" + std::to_string(trigger));
  ASSERT_EQ(qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &table, nullptr), 0);
  GetModifiedDataNote(table, db, 0, kParameterDocuments);
  // Parameters have no remover, so the count stays at the two entries of the walks before.
  EXPECT_EQ(seen().removed.size(), 2u);
  QSFDbClose(db);
}
}  // namespace
