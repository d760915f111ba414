// Agents: a run changes exactly the selected documents that its formula changes, and leaves run data on the
// agent note that the stored layouts and the object calls read back.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <cstring>
#include <sstream>

#include "agents_fixture.h"
#include "store_fixture.h"
#include "testing/pattern.h"

namespace {

namespace qa = quillo::admin;

// Runs formula agents on a small database and checks the documents they change, the status they
// return and the run data they leave. The fixture builds agents.qsf from this design for each of
// its tests; run() takes an agent from open to close, and readRunData() follows the agent note's
// $AssistRunInfo item to its object and splits that into a RunData. Run data exists only after a
// run, so run() or qcAgentRun comes first. The last test needs no database and reads layouts from
// byte arrays. "Broken" assigns to no field name, so its formula does not compile.
const char* kDesign = R"({"format": 1, "agents": [
  {"name": "Mark Done", "selection": "SELECT Form = \"Task\"", "formula": "FIELD Status := \"Done\""},
  {"name": "Divide", "selection": "SELECT Form = \"Calc\"", "formula": "FIELD R := 10 / N"},
  {"name": "Broken", "formula": "FIELD := 1"},
  {"name": "Never", "formula": "FIELD X := 1"}]})";

// entries and lengths follow whatever the header says; info and log stay empty unless the object
// has the three expected parts.
struct RunData {
  QRUNINFO info{};
  uint32_t entries = 0;
  std::vector<uint32_t> lengths;
  std::string log;
};

class AgentTest : public qtest::StoreTest {
 protected:
  void SetUp() override {
    qtest::StoreTest::SetUp();
    ASSERT_EQ(qa::CreateDatabase("agents.qsf", "Agents", kDesign), 0);
    ASSERT_EQ(QSFDbOpen("agents.qsf", &db_), 0);
  }
  void TearDown() override {
    qcDbClose(db_);
    qtest::StoreTest::TearDown();
  }

  QNOTEID agentId(const char* name) {
    QNOTEID id = 0;
    EXPECT_EQ(QIFFindDesignNote(db_, name, QNOTE_CLASS_FILTER, &id), 0) << name;
    return id;
  }

  // The status of the run is returned and not asserted, so tests can expect a formula error. Open,
  // close and free are part of each call, so no handle is left for the next run.
  QSTATUS run(const char* name) {
    QHANDLE agent = 0, ctx = 0;
    QSTATUS st = AgentOpen(db_, agentId(name), &agent);
    if (st) return st;
    EXPECT_EQ(AgentCreateRunContext(agent, nullptr, 0, &ctx), 0);
    st = qcAgentRun(agent, ctx, 0, 0);
    // The agent is closed before its context is freed, and both must succeed: a context can still
    // be freed after its agent is gone.
    EXPECT_EQ(qcAgentClose(agent), 0);
    EXPECT_EQ(qcAgentRunContextFree(ctx), 0);
    return st;
  }

  // A new document has sequence 1 and each save adds one, so this tells a saved document from one
  // that was merely visited.
  uint32_t sequence(QNOTEID id) {
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(db_, id, 0, &n), 0);
    uint32_t seq = 0;
    qcNoteHeaderGet(n, QHDR_SEQUENCE, &seq);
    QSFnoteClose(n);
    return seq;
  }

  // Numbers come back as text, and an item the document lacks reads as an empty string, which the
  // tests use to show that no result was written.
  std::string item(QNOTEID id, const char* name) {
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(db_, id, 0, &n), 0);
    std::string v = text(n, name);
    QSFnoteClose(n);
    return v;
  }

  // Reads the run data the way a reader of the agent note does: descriptor, header, entries, parts.
  QSTATUS readRunData(const char* name, RunData& out) {
    QOBJDESC desc{};
    QSTATUS st = qtest::objectDescriptor(db_, agentId(name), "$AssistRunInfo", desc);
    if (st) return st;
    EXPECT_EQ(desc.nameLength, 0u);
    EXPECT_EQ(desc.objectType, QOBJ_RUNDATA);
    uint32_t size = 0;
    if ((st = qcDbObjectInfo(db_, desc.objectId, desc.objectType, &size, nullptr, nullptr))) return st;
    // The size is recorded twice, in the descriptor and with the object, and both must agree.
    EXPECT_EQ(size, desc.size);
    QMEMHANDLE h = 0;
    if ((st = qcDbObjectRead(db_, desc.objectId, 0, size, &h))) return st;
    auto p = static_cast<const uint8_t*>(qcMemLock(h));
    QRUNHEADER hdr{};
    qcStoredLayoutRead(QLAYOUT_RUNHEADER, p, &hdr);
    out.entries = hdr.entryCount;
    size_t off = qcStoredLayoutSize(QLAYOUT_RUNHEADER);
    // off is declared outside the loop on purpose: after the last entry it stands at the first
    // part, where the parts follow one another without gaps.
    for (uint32_t i = 0; i < hdr.entryCount; ++i, off += qcStoredLayoutSize(QLAYOUT_RUNENTRY)) {
      QRUNENTRY e{};
      qcStoredLayoutRead(QLAYOUT_RUNENTRY, p + off, &e);
      out.lengths.push_back(e.length);
    }
    // The lengths are checked before anything is read as run info, so an object of another shape
    // leaves info and log at their defaults.
    if (out.lengths.size() == 3 && out.lengths[0] == qcStoredLayoutSize(QLAYOUT_RUNINFO)) {
      qcStoredLayoutRead(QLAYOUT_RUNINFO, p + off, &out.info);
      // With lengths {16, 0, n} the run info takes 16 bytes, the middle part none, and the log
      // starts at off + 16 and must end exactly at the object's size.
      size_t logAt = off + out.lengths[0] + out.lengths[1];
      EXPECT_EQ(logAt + out.lengths[2], size);
      EXPECT_EQ(p[logAt + out.lengths[2] - 1], 0) << "the log's terminating NUL is counted in its length";
      out.log.assign(reinterpret_cast<const char*>(p + logAt), out.lengths[2] - 1);
    }
    qcMemUnlock(h);
    qcMemFree(h);
    return 0;
  }

  // A newline at the very end adds no empty line, so the size is the number of log lines.
  static std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

  QDBHANDLE db_ = 0;
};

const char* kTime = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d [AP]M)";

TEST_F(AgentTest, RunChangesOnlySelectedDocumentsAndRecordsRunData) {
  QNOTEID open1 = addDoc(db_, {{"Form", "Task"}, {"Status", "Open"}});
  // Selected by the form but already "Done": it counts as processed and not as modified, which is
  // why the log says 3 and 2.
  QNOTEID done = addDoc(db_, {{"Form", "Task"}, {"Status", "Done"}});
  QNOTEID open2 = addDoc(db_, {{"Form", "Task"}, {"Status", "Open"}});
  QNOTEID memo = addDoc(db_, {{"Form", "Memo"}, {"Status", "Open"}});
  // These two times enclose the run, so the recorded time can be checked without knowing it
  // exactly.
  TIMEDATE before, after;
  qcTimeNow(&before);
  ASSERT_EQ(run("Mark Done"), 0);
  qcTimeNow(&after);

  EXPECT_EQ(item(open1, "Status"), "Done");
  EXPECT_EQ(item(open2, "Status"), "Done");
  EXPECT_EQ(sequence(open1), 2u);
  EXPECT_EQ(sequence(open2), 2u);
  EXPECT_EQ(sequence(done), 1u) << "a selected document the formula leaves as it was is not saved";
  EXPECT_EQ(item(memo, "Status"), "Open");
  EXPECT_EQ(sequence(memo), 1u);

  RunData rd;
  ASSERT_EQ(readRunData("Mark Done", rd), 0);
  EXPECT_EQ(rd.entries, 3u);
  EXPECT_EQ(rd.lengths, (std::vector<uint32_t>{16, 0, static_cast<uint32_t>(rd.log.size() + 1)}));
  EXPECT_EQ(rd.info.documentsProcessed, 3u);
  EXPECT_EQ(rd.info.exitCode, 0u);
  EXPECT_GE(qcTimeCompare(&rd.info.executed, &before), 0);
  EXPECT_LE(qcTimeCompare(&rd.info.executed, &after), 0);
  auto l = lines(rd.log);
  ASSERT_EQ(l.size(), 4u) << rd.log;
  EXPECT_TRUE(hvtest::regexMatch(l[0], std::string("Started running agent 'Mark Done' on ") + kTime)) << l[0];
  EXPECT_EQ(l[1], "Ran formula for 3 document(s)");
  EXPECT_EQ(l[2], "2 document(s) were modified by formula");
  EXPECT_TRUE(hvtest::regexMatch(l[3], std::string("Done running agent 'Mark Done' on ") + kTime)) << l[3];
  char started[64];
  ASSERT_EQ(ConvertTIMEDATEToText(nullptr, nullptr, &rd.info.executed, started, sizeof started, nullptr), 0);
  // The log's start line shows the same time as info.executed, so that field holds the start of
  // the run and not its end.
  EXPECT_EQ(l[0], std::string("Started running agent 'Mark Done' on ") + started);

  // a second run replaces the run data; the agent note keeps one run-data item
  ASSERT_EQ(run("Mark Done"), 0);
  RunData again;
  ASSERT_EQ(readRunData("Mark Done", again), 0);
  // All three tasks are "Done" by now, so the formula changes none of them.
  EXPECT_EQ(lines(again.log)[2], "0 document(s) were modified by formula");
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteOpen(db_, agentId("Mark Done"), 0, &n), 0);
  QBLOCKID first{};
  ASSERT_EQ(QSFItemInfo(n, "$AssistRunInfo", 0xFFFF, &first, nullptr, nullptr, nullptr), 0);
  // The search goes on after the first item and must find nothing; a run that appended its data
  // would leave a second item here.
  EXPECT_EQ(QSFItemInfoNext(n, first, "$AssistRunInfo", 0xFFFF, nullptr, nullptr, nullptr, nullptr),
            QERR_ITEM_NOT_FOUND);
  QSFnoteClose(n);
}

TEST_F(AgentTest, FormulaErrorEndsTheRunAndBecomesTheExitCode) {
  // N has to be a number item for the division, so the documents are built here with
  // QSFItemSetNumber.
  auto calc = [&](double n) {
    QNOTEHANDLE h = 0;
    EXPECT_EQ(QSFNoteCreate(db_, &h), 0);
    QSFItemSetText(h, "Form", "Calc", 4);
    QSFItemSetNumber(h, "N", &n);
    EXPECT_EQ(QSFNoteUpdate(h, 0), 0);
    QNOTEID id = 0;
    qcNoteHeaderGet(h, QHDR_ID, &id);
    QSFnoteClose(h);
    return id;
  };
  // The order of creation matters: 10 / 2 gives 5 and is saved, 10 / 0 fails, and the third
  // document is never reached.
  QNOTEID two = calc(2), zero = calc(0), five = calc(5);
  EXPECT_EQ(run("Divide"), QERR_FORMULA_EVAL);

  EXPECT_EQ(item(two, "R"), "5") << "documents before the failing one keep their change";
  EXPECT_EQ(item(zero, "R"), "");
  EXPECT_EQ(item(five, "R"), "") << "the run ends at the failing document";
  RunData rd;
  ASSERT_EQ(readRunData("Divide", rd), 0);
  EXPECT_EQ(rd.info.exitCode, QERR_FORMULA_EVAL);
  // The failing document is not counted, so one of the three selected documents is reported.
  EXPECT_EQ(rd.info.documentsProcessed, 1u);
  auto l = lines(rd.log);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[1], "Ran formula for 1 document(s)");
  EXPECT_EQ(l[2], "1 document(s) were modified by formula");

  // a formula that does not compile runs on nothing and records its status
  addDoc(db_, {{"Form", "Task"}});
  EXPECT_EQ(run("Broken"), QERR_FORMULA_SYNTAX);
  RunData broken;
  ASSERT_EQ(readRunData("Broken", broken), 0);
  EXPECT_EQ(broken.info.exitCode, QERR_FORMULA_SYNTAX);
  // Documents exist at this point, so the zero comes from the formula failing to compile before
  // any document is taken up.
  EXPECT_EQ(broken.info.documentsProcessed, 0u);
}

TEST_F(AgentTest, NeverRunAgentHasNoRunData) {
  addDoc(db_, {{"Form", "Task"}});
  QHANDLE agent = 0;
  // Opening and closing the agent must not write run data by itself.
  ASSERT_EQ(AgentOpen(db_, agentId("Never"), &agent), 0);
  qcAgentClose(agent);
  RunData rd;
  EXPECT_EQ(readRunData("Never", rd), QERR_ITEM_NOT_FOUND);
}

TEST_F(AgentTest, HandlesAndObjectsRefuseWhatTheyDoNotName) {
  QNOTEID doc = addDoc(db_, {{"Form", "Task"}});
  QHANDLE agent = 0, other = 0, ctx = 0;
  EXPECT_EQ(AgentOpen(db_, doc, &agent), QERR_DESIGN_NOT_FOUND);
  EXPECT_EQ(AgentOpen(db_, 0x7FF0, &agent), QERR_DESIGN_NOT_FOUND);
  EXPECT_EQ(AgentOpen(db_ + 1000, agentId("Never"), &agent), QERR_BAD_HANDLE);
  EXPECT_EQ(AgentOpen(db_, agentId("Never"), nullptr), QERR_BAD_ARG);

  ASSERT_EQ(AgentOpen(db_, agentId("Never"), &agent), 0);
  ASSERT_EQ(AgentOpen(db_, agentId("Mark Done"), &other), 0);
  // The context belongs to the agent it was made for; the next call passes it to a different one.
  ASSERT_EQ(AgentCreateRunContext(other, nullptr, 0, &ctx), 0);
  EXPECT_EQ(qcAgentRun(agent, ctx, 0, 0), QERR_BAD_ARG) << "a context made for another agent";
  EXPECT_EQ(qcAgentClose(agent), 0);
  EXPECT_EQ(qcAgentRun(agent, 0, 0, 0), QERR_BAD_HANDLE);
  EXPECT_EQ(qcAgentClose(agent), QERR_BAD_HANDLE);
  EXPECT_EQ(qcAgentRunContextFree(ctx), 0);
  EXPECT_EQ(qcAgentRunContextFree(ctx), QERR_BAD_HANDLE);
  EXPECT_EQ(AgentCreateRunContext(agent, nullptr, 0, &ctx), QERR_BAD_HANDLE);

  // A context is optional: with 0 the run still succeeds and records its data.
  ASSERT_EQ(qcAgentRun(other, 0, 0, 0), 0);
  qcAgentClose(other);
  RunData rd;
  ASSERT_EQ(readRunData("Mark Done", rd), 0);
  QOBJDESC desc{};
  ASSERT_EQ(qtest::objectDescriptor(db_, agentId("Mark Done"), "$AssistRunInfo", desc), 0);

  // Starts at 1 so that the 0 expected below must come from the call. A wrong type or an unknown
  // object id is reported as size 0 with status 0, not as an error.
  uint32_t size = 1;
  EXPECT_EQ(qcDbObjectInfo(db_, desc.objectId, QOBJ_ATTACHMENT, &size, nullptr, nullptr), 0);
  EXPECT_EQ(size, 0u) << "the object is run data, not an attachment";
  EXPECT_EQ(qcDbObjectInfo(db_, desc.objectId + 99, QOBJ_RUNDATA, &size, nullptr, nullptr), 0);
  EXPECT_EQ(size, 0u);
  QMEMHANDLE h = 0;
  // Offset size - 4 plus 5 bytes ends one byte past the object. Such a read is refused and not
  // shortened, while the read of 4 bytes below ends exactly at the object's end.
  EXPECT_EQ(qcDbObjectRead(db_, desc.objectId, desc.size - 4, 5, &h), QERR_BAD_ARG);
  EXPECT_EQ(qcDbObjectRead(db_, desc.objectId + 99, 0, 0, &h), QERR_BAD_ARG);
  ASSERT_EQ(qcDbObjectRead(db_, desc.objectId, desc.size - 4, 4, &h), 0);
  EXPECT_EQ(qcMemSize(h), 4u);
  qcMemFree(h);
}

TEST(StoredLayouts, SizesOfTheKnownCodes) {
  // Code 1 stands for a code without a layout, whose size is 0.
  const std::pair<uint16_t, uint16_t> cases[] = {{0, 14}, {27, 14}, {374, 4}, {375, 4}, {326, 16}, {1, 0}};
  for (auto [code, size] : cases) EXPECT_EQ(qcStoredLayoutSize(code), size) << code;

  // Stored values are little-endian whatever the host: the bytes 04 03 02 01 read as 0x01020304,
  // and 10 20 as 0x2010.
  const uint8_t desc[14] = {0x04, 0x03, 0x02, 0x01, 2, 0, 0, 0, 0x10, 0x20, 0, 0, 0, 0};
  QOBJDESC d{};
  qcStoredLayoutRead(QLAYOUT_OBJDESC, desc, &d);
  EXPECT_EQ(d.objectId, 0x01020304u);
  EXPECT_EQ(d.objectType, QOBJ_RUNDATA);
  EXPECT_EQ(d.size, 0x2010u);
  uint8_t info[16] = {1, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0x05, 0x04, 0, 0};
  QRUNINFO ri{};
  qcStoredLayoutRead(QLAYOUT_RUNINFO, info, &ri);
  EXPECT_EQ(ri.executed.lo, 1u);
  EXPECT_EQ(ri.executed.hi, 2u);
  EXPECT_EQ(ri.documentsProcessed, 7u);
  EXPECT_EQ(ri.exitCode, 0x405u);
}

}  // namespace
