// Objects of notes that become other notes: duplicates and moved notes saved in the same database, in
// another one and in a database of another server keep their attachments' bytes (and an agent its run data);
// attachments sharing a name are extracted by their item.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agents_fixture.h"
#include "store_fixture.h"
#include "testing/servers.h"

namespace {

const std::string kFirst("first\0bytes\xff", 12);
const std::string kSecond("the second attachment, a few bytes longer\n");

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of every attachment of the note, in note order, each extracted through its own item.
std::vector<std::string> attachments(QNOTEHANDLE n, const std::string& scratch) {
  std::vector<std::string> out;
  QBLOCKID item{};
  char name[QMAXPATH];
  uint32_t size = 0;
  for (uint16_t i = 0; qcMailAttachmentInfo(n, i, &item, name, &size); ++i) {
    std::filesystem::remove(scratch);
    QSTATUS st = qcNoteExtractAttachment(n, item, scratch.c_str());
    EXPECT_EQ(st, 0) << name;
    std::string bytes = st ? "<status " + std::to_string(st) + ">" : slurp(scratch);
    EXPECT_EQ(bytes.size(), size) << name << ": the descriptor's size";
    out.push_back(std::move(bytes));
  }
  return out;
}

class NoteObjectsTest : public qtest::StoreTest {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    std::string p = rootPath() + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  void attach(QNOTEHANDLE n, const std::string& stored, const std::string& bytes) {
    ASSERT_EQ(QSFNoteAttachFile(n, "$FILE", 0xFFFF, file("src-" + stored, bytes).c_str(), stored.c_str(), 0),
              0);
  }
  // A note of the database with a subject and the two attachments (saved unless `save` is false).
  QNOTEHANDLE memo(QDBHANDLE db, bool save = true, const char* second = "b.txt") {
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteCreate(db, &n), 0);
    QSFItemSetText(n, "Subject", "with attachments", 0xFFFF);
    attach(n, "a.bin", kFirst);
    attach(n, second, kSecond);
    if (save) {
      EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    }
    return n;
  }
  std::vector<std::string> attachmentsOf(QDBHANDLE db, QNOTEID id) {
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
    if (!n) return {};
    auto out = attachments(n, scratch());
    QSFnoteClose(n);
    return out;
  }
  // Makes the note a new note of `db` (header database, id 0, a fresh originator id), as a deposit does.
  static void rehome(QNOTEHANDLE n, QDBHANDLE db) {
    QOID oid{};
    QNOTEID none = 0;
    ASSERT_EQ(qcDbNewOriginatorId(db, &oid), 0);
    ASSERT_EQ(qcNoteHeaderSet(n, QHDR_DB, &db), 0);
    ASSERT_EQ(qcNoteHeaderSet(n, QHDR_ID, &none), 0);
    ASSERT_EQ(qcNoteHeaderSet(n, QHDR_OID, &oid), 0);
  }
  static QNOTEID idOf(QNOTEHANDLE n) {
    QNOTEID id = 0;
    qcNoteHeaderGet(n, QHDR_ID, &id);
    return id;
  }
  std::string scratch() { return rootPath() + "/extracted"; }
};

// The copy, saved as another note of the same file, outlives the original and its objects.
TEST_F(NoteObjectsTest, ACopyInTheSameDatabaseOutlivesTheOriginal) {
  for (bool duplicate : {true, false}) {
    SCOPED_TRACE(duplicate ? "duplicate" : "the opened note saved as new");
    QDBHANDLE db = createAndOpen(duplicate ? "one.qsf" : "two.qsf");
    QNOTEHANDLE orig = memo(db);
    QNOTEID origId = idOf(orig);
    QNOTEHANDLE copy = 0;
    if (duplicate) {
      ASSERT_EQ(qcNoteDuplicate(orig, &copy), 0);
    } else {
      ASSERT_EQ(QSFNoteOpen(db, origId, 0, &copy), 0);
    }
    QOID oid{};
    ASSERT_EQ(qcDbNewOriginatorId(db, &oid), 0);
    ASSERT_EQ(qcNoteHeaderSet(copy, QHDR_OID, &oid), 0);
    ASSERT_EQ(QSFNoteUpdate(copy, QUPDATE_NEW), 0);
    QNOTEID copyId = idOf(copy);
    EXPECT_NE(copyId, origId);
    QSFnoteClose(copy);
    QSFnoteClose(orig);

    ASSERT_EQ(QSFNoteDelete(db, origId, 0), 0);  // removes the original's objects
    EXPECT_EQ(attachmentsOf(db, copyId), (std::vector<std::string>{kFirst, kSecond}));
    QSFDbClose(db);
  }
}

// Into another file, whose own object ids would otherwise be named by the copy's descriptors; the source
// database is closed before the copy is saved.
TEST_F(NoteObjectsTest, ACopyInAnotherDatabaseCarriesTheBytes) {
  enum Way { SavedDuplicate, UnsavedDuplicate, MovedNote };
  for (Way way : {SavedDuplicate, UnsavedDuplicate, MovedNote}) {
    SCOPED_TRACE(way);
    std::string tag = std::to_string(way);
    QDBHANDLE box = createAndOpen(("box" + tag + ".qsf").c_str());
    QNOTEHANDLE stranger = 0;
    ASSERT_EQ(QSFNoteCreate(box, &stranger), 0);
    attach(stranger, "stranger.txt", "not yours");
    ASSERT_EQ(QSFNoteUpdate(stranger, 0), 0);
    QNOTEID strangerId = idOf(stranger);
    QSFnoteClose(stranger);

    QDBHANDLE src = createAndOpen(("memo" + tag + ".qsf").c_str());
    QNOTEHANDLE orig = memo(src, way != UnsavedDuplicate);
    QNOTEHANDLE copy = orig;
    if (way != MovedNote) {
      ASSERT_EQ(qcNoteDuplicate(orig, &copy), 0);
    }
    rehome(copy, box);
    if (copy != orig) QSFnoteClose(orig);
    QSFDbClose(src);
    ASSERT_EQ(QSFNoteUpdate(copy, QUPDATE_NEW), 0);
    QNOTEID copyId = idOf(copy);
    QSFnoteClose(copy);

    EXPECT_EQ(attachmentsOf(box, copyId), (std::vector<std::string>{kFirst, kSecond}));
    EXPECT_EQ(attachmentsOf(box, strangerId), std::vector<std::string>{"not yours"});
    QSFDbClose(box);
  }
}

TEST_F(NoteObjectsTest, AttachmentsSharingANameAreExtractedByTheirItem) {
  QDBHANDLE db = createAndOpen("same.qsf");
  QNOTEHANDLE n = memo(db, false, "a.bin");  // both stored as "a.bin"
  QNOTEHANDLE other = memo(db, false);
  for (const char* state : {"unsaved", "saved", "reopened"}) {
    SCOPED_TRACE(state);
    if (std::string(state) == "saved") {
      ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    }
    if (std::string(state) == "reopened") {
      QNOTEID id = idOf(n);
      QSFnoteClose(n);
      ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
    }
    EXPECT_EQ(attachments(n, scratch()), (std::vector<std::string>{kFirst, kSecond}));
    ASSERT_EQ(qcNoteExtractFile(n, "a.bin", scratch().c_str()), 0);
    EXPECT_EQ(slurp(scratch()), kFirst) << "by name: the first of that name";
    EXPECT_EQ(qcNoteExtractFile(n, "b.txt", scratch().c_str()), QERR_ITEM_NOT_FOUND);
  }

  QBLOCKID subject{}, foreign{};
  ASSERT_EQ(QSFItemInfo(n, "Subject", 0xFFFF, &subject, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(QSFItemInfo(other, "$FILE", 0xFFFF, &foreign, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(qcNoteExtractAttachment(n, subject, scratch().c_str()), QERR_BAD_ARG) << "not an attachment";
  EXPECT_EQ(qcNoteExtractAttachment(n, foreign, scratch().c_str()), QERR_BAD_ARG) << "another note's item";
  EXPECT_EQ(qcNoteExtractAttachment(n, QBLOCKID{subject.pool, 99}, scratch().c_str()), QERR_BAD_ARG);
  EXPECT_EQ(qcNoteExtractAttachment(0, subject, scratch().c_str()), QERR_BAD_HANDLE);
  QSFnoteClose(other);
  QSFnoteClose(n);
  QSFDbClose(db);
}

// An attachment removed before the save leaves nothing behind that a later one of its name could take.
TEST_F(NoteObjectsTest, AReplacedAttachmentIsStoredWithItsOwnBytes) {
  QDBHANDLE db = createAndOpen("replaced.qsf");
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  attach(n, "a.txt", "old");
  ASSERT_EQ(QSFItemDelete(n, "$FILE", 0xFFFF), 0);
  attach(n, "a.txt", "new");
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QNOTEID id = idOf(n);
  QSFnoteClose(n);
  EXPECT_EQ(attachmentsOf(db, id), std::vector<std::string>{"new"});
  QSFDbClose(db);
}

TEST_F(NoteObjectsTest, ADuplicateOfASummaryOpenCannotBeSaved) {
  QDBHANDLE db = createAndOpen("summary.qsf");
  QNOTEID id = addDoc(db, {{"Subject", "s"}});
  QNOTEHANDLE n = 0, copy = 0;
  ASSERT_EQ(QSFNoteOpen(db, id, QOPEN_SUMMARY, &n), 0);
  ASSERT_EQ(qcNoteDuplicate(n, &copy), 0);
  EXPECT_EQ(QSFNoteUpdate(copy, 0), QERR_BAD_ARG) << "it would drop the items that were not read";
  QSFnoteClose(copy);
  QSFnoteClose(n);
  QSFDbClose(db);
}

// Objects other than attachments travel too: an agent copied into another database keeps its run data.
TEST_F(NoteObjectsTest, ACopiedAgentKeepsItsRunData) {
  ASSERT_EQ(
      quillo::admin::CreateDatabase(
          "agents.qsf", "Agents", R"({"format": 1, "agents": [{"name": "Tag", "formula": "FIELD T := 1"}]})"),
      0);
  QDBHANDLE src = 0;
  ASSERT_EQ(QSFDbOpen("agents.qsf", &src), 0);
  QNOTEID agentId = 0;
  ASSERT_EQ(QIFFindDesignNote(src, "Tag", QNOTE_CLASS_FILTER, &agentId), 0);
  QHANDLE agent = 0;
  ASSERT_EQ(AgentOpen(src, agentId, &agent), 0);
  ASSERT_EQ(qcAgentRun(agent, 0, 0, 0), 0);
  qcAgentClose(agent);

  auto runData = [](QDBHANDLE db, QNOTEID id) {
    QOBJDESC d{};
    EXPECT_EQ(qtest::objectDescriptor(db, id, "$AssistRunInfo", d), 0);
    EXPECT_EQ(d.objectType, QOBJ_RUNDATA);
    QMEMHANDLE h = 0;
    EXPECT_EQ(qcDbObjectRead(db, d.objectId, 0, d.size, &h), 0);
    auto p = static_cast<const char*>(qcMemLock(h));
    std::string bytes = p ? std::string(p, d.size) : std::string();
    qcMemUnlock(h);
    qcMemFree(h);
    return bytes;
  };
  std::string before = runData(src, agentId);
  ASSERT_NE(before.find("Done running agent 'Tag'"), std::string::npos);

  QDBHANDLE dst = createAndOpen("other.qsf");
  QNOTEHANDLE n = 0, copy = 0;
  ASSERT_EQ(QSFNoteOpen(src, agentId, 0, &n), 0);
  ASSERT_EQ(qcNoteDuplicate(n, &copy), 0);
  QSFnoteClose(n);
  rehome(copy, dst);
  ASSERT_EQ(QSFNoteUpdate(copy, QUPDATE_NEW), 0);
  EXPECT_EQ(runData(dst, idOf(copy)), before);
  QSFnoteClose(copy);
  QSFDbClose(dst);
  QSFDbClose(src);
}

// A memo of Alpha's mail file deposited into the mailbox of Beta, a running server.
// This process works as Alpha, whose server does not run.
class RemoteDepositTest : public NoteObjectsTest {
 protected:
  RemoteDepositTest() { options_.start = hvtest::GroupwareOptions::Start::Nothing; }
  void SetUp() override {
    NoteObjectsTest::SetUp();
    std::string alphaIni = hvtest::makeServer(rootPath(), "CN=Alpha/O=Test");
    beta_ = std::make_unique<hvtest::Server>(rootPath(), "CN=Beta/O=Test",
                                             hvtest::makeServer(rootPath(), "CN=Beta/O=Test"));
    betaData_ = beta_->dataDir();
    ASSERT_TRUE(beta_->start());
    ASSERT_EQ(qcRuntimeInit(alphaIni.c_str()), 0);
  }
  void TearDown() override {
    qcRuntimeTerm();
    if (beta_) beta_->kill();
    NoteObjectsTest::TearDown();
  }
  std::unique_ptr<hvtest::Server> beta_;
  std::string betaData_;
};

TEST_F(RemoteDepositTest, ADuplicateDepositedIntoAnotherServersMailboxCarriesTheBytes) {
  QDBHANDLE mail = createAndOpen("hvmail.qsf");
  QNOTEHANDLE orig = memo(mail);
  char path[QMAXPATH_OUT] = {};
  ASSERT_EQ(OSPathNetConstruct(nullptr, "CN=Beta/O=Test", "mail.box", path), 0);
  QDBHANDLE box = 0;
  ASSERT_EQ(QSFDbOpen(path, &box), 0);
  QNOTEHANDLE copy = 0;
  ASSERT_EQ(qcNoteDuplicate(orig, &copy), 0);
  rehome(copy, box);
  ASSERT_EQ(QSFNoteUpdate(copy, QUPDATE_NEW), 0);
  EXPECT_EQ(attachments(copy, scratch()), (std::vector<std::string>{kFirst, kSecond}))
      << "read back through the other server's handle";
  QNOTEID id = idOf(copy);
  QSFnoteClose(copy);
  QSFDbClose(box);
  QSFnoteClose(orig);
  QSFDbClose(mail);

  QDBHANDLE there = 0;
  ASSERT_EQ(QSFDbOpen((betaData_ + "/mail.box").c_str(), &there), 0);
  EXPECT_EQ(attachmentsOf(there, id), (std::vector<std::string>{kFirst, kSecond}));
  QSFDbClose(there);
}

}  // namespace
