// Two servers on two machines: the near server and this process's work on its machine see nothing of the far
// machine but its port and the far server's Server document, and each side proves its name by its key.
// Databases, directory lookups and lists, mail and replication all cross through the far server's port.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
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

}  // namespace
