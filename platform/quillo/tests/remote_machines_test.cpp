// Two servers on two machines: the near server and this process's work on its machine see nothing of the far
// machine but its port and the far server's Server document, and each side proves its name by its key.
// Databases, directory lookups and lists, mail and replication all cross through the far server's port.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qnames.h>
#include <quillo/qnet.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "remote_fixture.h"
#include "testing/machines.h"
#include "testing/replicas.h"

namespace {

namespace fs = std::filesystem;
namespace qa = quillo::admin;
using qtest::addDoc;
using qtest::serversNamed;
using qtest::subjectOf;

class MachinesTest : public hvtest::MachinesTest {
 protected:
  MachinesTest() : hvtest::MachinesTest({{"RouterInterval", "50"}}, {"router"}, {"router"}) {}

  void TearDown() override {
    if (farVisible())
      RecordProperty("far", "separate machine roots only: mount namespaces are not allowed here");
    hvtest::MachinesTest::TearDown();
  }

  // The documents of a file by Subject, read on this process's side, which sees both machines.
  static std::multimap<std::string, std::string> subjects(const std::string& path) {
    return hvtest::docsBySubject(path);
  }
};

// A new replica of `source` at `dest`, made as the setup library's CreateNewReplica makes it: a new file
// given the source's replica settings and access list, then a replica copy of every note.
QSTATUS makeReplica(const std::string& source, const std::string& dest) {
  QDBHANDLE src = 0, dst = 0;
  QSTATUS st = QSFDbOpen(source.c_str(), &src);
  if (!st) st = QSFDbCreate(dest.c_str(), 0xFF01, 0);
  if (!st) st = QSFDbOpen(dest.c_str(), &dst);
  QREPLINFO repl{};
  QDBID srcId{}, dstId{};
  if (!st) st = qcDbReplSettingsGet(src, &repl);
  if (!st) st = qcDbReplSettingsSet(dst, &repl);
  if (!st) st = qcDbAclCopy(src, dst);
  if (!st) st = qcDbIdRead(src, &srcId, nullptr);
  if (!st) st = qcDbIdRead(dst, &dstId, nullptr);
  QHANDLE table = 0;
  TIMEDATE since{};
  qcTimeSetSpecial(&since, 2);
  if (!st) st = qcDbChangedIdTable(src, QNOTE_CLASS_ALL, &since, &table, nullptr);
  QNOTEID id = 0;
  for (QBOOL more = st ? 0 : qcIdTableNext(table, 1, &id); more; more = qcIdTableNext(table, 0, &id))
    if ((st = QSFDbCopyNote(src, &srcId, &repl, id, dst, &dstId, &repl, nullptr, nullptr)) &&
        st != QERR_NOTE_EXISTS)
      break;
  if (st == QERR_NOTE_EXISTS) st = 0;
  if (table) qcMemFree(table);
  if (dst) QSFDbClose(dst);
  if (src) QSFDbClose(src);
  return st;
}

// Gives the document of a file whose Subject is `from` the Subject `to`.
QSTATUS editSubject(const std::string& path, const std::string& from, const std::string& to) {
  QDBHANDLE db = 0;
  if (QSTATUS st = QSFDbOpen(path.c_str(), &db)) return st;
  QHANDLE table = 0;
  TIMEDATE since{};
  qcTimeSetSpecial(&since, 2);
  QSTATUS st = qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &table, nullptr);
  QNOTEID id = 0, found = 0;
  for (QBOOL more = st ? 0 : qcIdTableNext(table, 1, &id); more; more = qcIdTableNext(table, 0, &id))
    if (!(id & 0x80000000u) && subjectOf(db, id) == from) found = id;
  if (table) qcMemFree(table);
  QNOTEHANDLE n = 0;
  if (!st && !found) st = QERR_NOTE_INVALID;
  if (!st) st = QSFNoteOpen(db, found, 0, &n);
  if (!st) st = QSFItemSetText(n, "Subject", to.data(), static_cast<uint16_t>(to.size()));
  if (!st) st = QSFNoteUpdate(n, 0);
  if (n) QSFnoteClose(n);
  QSFDbClose(db);
  return st;
}

TEST_F(MachinesTest, DatabasesDirectoryAndListsOfTheFarServerCrossItsPort) {
  ASSERT_EQ(QSFDbCreate((far().dataDir() + "/shared.qsf").c_str(), 0xFF01, 0), 0);
  ASSERT_TRUE(startBoth());
  const uint16_t farPort = far().port();
  const int c = onNearMachine([&]() -> int {
    char address[64] = "";
    uint16_t port = 0;
    if (NSGetServerAddress("Far", address, sizeof address, &port) || std::strcmp(address, "127.0.0.1") ||
        port != farPort)
      return 2;
    if (NSPingServer("Far", nullptr, nullptr)) return 3;
    // a database read and written across
    QDBHANDLE db = 0;
    if (QSFDbOpen("CN=Far/O=Test!!shared.qsf", &db)) return 4;
    QNOTEID id = 0;
    if (addDoc(db, "from the near machine", &id) || subjectOf(db, id) != "from the near machine") return 5;
    QSFDbClose(db);
    // the far server's address book, looked up by that server
    QSTATUS st = 0;
    if (serversNamed("Far", "Near", &st) != std::vector<std::string>{kNear} || st) return 6;
    // its list of databases
    QMEMHANDLE h = 0;
    uint32_t count = 0;
    if (qcServerDatabaseFiles("Far", "", 1, &h, &count)) return 7;
    std::vector<std::string> files;
    for (const char* p = static_cast<const char*>(qcMemLock(h)); files.size() < count;
         p += files.back().size() + 1)
      files.emplace_back(p);
    qcMemUnlock(h);
    qcMemFree(h);
    if (std::find(files.begin(), files.end(), "shared.qsf") == files.end()) return 8;
    // where the far server keeps its files, as it says itself
    char name[QMAXPATH_OUT] = "", dir[QMAXPATH_OUT] = "";
    if (qcServerDataDirectory("Far", name, dir) || std::string(name) != kFar ||
        std::string(dir) != far().dataDir())
      return 9;
    return 0;
  });
  ASSERT_EQ(c, 0) << "step " << c;
  EXPECT_EQ(subjects(far().dataDir() + "/shared.qsf").count("from the near machine"), 1u);
}

TEST_F(MachinesTest, AMemoForAPersonOfTheFarMachineIsRoutedAcross) {
  farPerson("Pat Far/Test", "mail/patfar");
  ASSERT_TRUE(startBoth());
  const int c = onNearMachine([&]() -> int {
    if (qa::WriteDocument(near().dataDir() + "/mail.box", "Memo",
                          {{"From", qa::ItemValue::text(kNear)},
                           {"Subject", qa::ItemValue::text("across")},
                           {"Recipients", qa::ItemValue::textList({"CN=Pat Far/O=Test"})}}))
      return 1;
    QSTATUS st = 1;
    hvtest::console(kNear, "route", &st);
    return st ? 2 : 0;
  });
  ASSERT_EQ(c, 0) << "step " << c;
  const std::string box = far().dataDir() + "/mail/patfar.qsf";
  // On a loaded machine the first transfer can time out and leave the memo held; the router tries a held memo
  // again at each pass, so the wait asks for one every second. The bound is for a memo that never arrives.
  int polls = 0;
  EXPECT_TRUE(hvtest::waitFor(
      [&] {
        if (++polls % 50 == 0) hvtest::console(kNear, "route");
        return subjects(box).count("across") == 1;
      },
      90000));
  EXPECT_TRUE(subjects(near().dataDir() + "/mail.box").empty()) << "transferred, not kept";
}

TEST_F(MachinesTest, ReplicasOnTheTwoMachinesReplicateBothWays) {
  const std::string here = near().dataDir() + "/repl.qsf", there = far().dataDir() + "/repl.qsf";
  ASSERT_EQ(QSFDbCreate(here.c_str(), 0xFF01, 0), 0);
  ASSERT_EQ(QSFDbCreate(there.c_str(), 0xFF01, 0), 0);
  QREPLINFO info{};
  hvtest::withDb(here, [&](QDBHANDLE db) { ASSERT_EQ(qcDbReplSettingsGet(db, &info), 0); });
  hvtest::withDb(there, [&](QDBHANDLE db) {
    QREPLINFO other{};
    ASSERT_EQ(qcDbReplSettingsGet(db, &other), 0);
    other.replicaId = info.replicaId;
    ASSERT_EQ(qcDbReplSettingsSet(db, &other), 0);
    ASSERT_EQ(addDoc(db, "written far"), 0);
  });
  hvtest::withDb(here, [&](QDBHANDLE db) { ASSERT_EQ(addDoc(db, "written near"), 0); });
  ASSERT_TRUE(startBoth());
  const int c = onNearMachine([] {
    QREPLSTATS stats{};
    if (qcDbReplicate("Far", "repl.qsf", 0, &stats)) return 1;
    return stats.added[0] == 1 && stats.added[1] == 1 ? 0 : 2;
  });
  ASSERT_EQ(c, 0) << "step " << c;
  for (const std::string& file : {here, there}) {
    SCOPED_TRACE(file);
    auto docs = subjects(file);
    EXPECT_EQ(docs.count("written far"), 1u);
    EXPECT_EQ(docs.count("written near"), 1u);
  }
}

// Replicas made as an administrator makes them, on the near machine of far files: one by copying the file at
// rest, one over the network. At their first replication one note changed on each side since is no
// conflict: both sides end alike, with no conflict document.
TEST_F(MachinesTest, TheFirstReplicationOfANewReplicaMakesNoConflictOfANoteChangedOnOneSide) {
  for (const char* file : {"copied.qsf", "source.qsf"}) {
    const std::string path = far().dataDir() + "/" + file;
    ASSERT_EQ(QSFDbCreate(path.c_str(), 0xFF01, 0), 0);
    hvtest::withDb(path, [](QDBHANDLE db) {
      for (const char* subject : {"near edits this", "far edits this", "nobody edits this"})
        ASSERT_EQ(addDoc(db, subject), 0);
    });
  }
  // at rest: closed, its writes in the file itself
  fs::copy_file(far().dataDir() + "/copied.qsf", near().dataDir() + "/copied.qsf");
  ASSERT_TRUE(startBoth());
  const int c = onNearMachine([] {
    if (makeReplica("Far!!source.qsf", "made.qsf")) return 1;
    hvtest::nextHundredth();
    for (const std::string file : {"copied.qsf", "made.qsf"}) {
      const std::string theirs = "Far!!" + std::string(file == "made.qsf" ? "source.qsf" : file);
      if (editSubject(file, "near edits this", "edited near") ||
          editSubject(theirs, "far edits this", "edited far"))
        return 2;
      QREPLSTATS stats{};
      if (qcDbReplicate("Far", file.c_str(), QREPLICATE_NOLOG, &stats)) return 3;
      if (stats.updated[0] != 1 || stats.updated[1] != 1 || stats.added[0] || stats.added[1]) return 4;
    }
    return 0;
  });
  ASSERT_EQ(c, 0) << "step " << c;
  const std::multimap<std::string, std::string> want{
      {"edited near", ""}, {"edited far", ""}, {"nobody edits this", ""}};
  for (const auto& [here, there] : {std::pair<std::string, std::string>{"copied.qsf", "copied.qsf"},
                                    std::pair<std::string, std::string>{"made.qsf", "source.qsf"}}) {
    SCOPED_TRACE(here);
    EXPECT_EQ(subjects(near().dataDir() + "/" + here), want);
    EXPECT_EQ(subjects(far().dataDir() + "/" + there), want);
  }
}

}  // namespace
