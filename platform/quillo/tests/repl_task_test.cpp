// The replicator task under a running server: replication on console command and on the schedule of a
// Connection document, with a database of Alpha and its replica on Beta.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qnet.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "os/env.h"
#include "os/proc.h"
#include "server_test_util.h"
#include "testing/fixture.h"

namespace fs = std::filesystem;

namespace {

using qtest::binDir;
using qtest::waitFor;

constexpr const char* kAlpha = "CN=Alpha/O=Test";
constexpr const char* kBeta = "CN=Beta/O=Test";

class ReplicaTaskTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    hvtest::RootTest::SetUp();
    ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    alphaIni_ = makeServer(kAlpha);
    betaIni_ = makeServer(kBeta);
    alphaData_ = fs::path(alphaIni_).parent_path().string() + "/data";
    local_ = alphaData_ + "/orders.qsf";
    remote_ = fs::path(betaIni_).parent_path().string() + "/data/sub/orders.qsf";
    ASSERT_EQ(qcRuntimeInit(alphaIni_.c_str()), 0);
    ASSERT_EQ(QSFDbCreate(local_.c_str(), 0xFF01, 0), 0);
    ASSERT_EQ(QSFDbCreate(remote_.c_str(), 0xFF01, 0), 0);
    QREPLINFO info{};
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen(local_.c_str(), &db), 0);
    qcDbReplSettingsGet(db, &info);
    QSFDbClose(db);
    ASSERT_EQ(QSFDbOpen(remote_.c_str(), &db), 0);
    QREPLINFO other{};
    qcDbReplSettingsGet(db, &other);
    other.replicaId = info.replicaId;
    ASSERT_EQ(qcDbReplSettingsSet(db, &other), 0);
    QSFDbClose(db);
  }

  void TearDown() override {
    qcRuntimeTerm();
    for (auto& p : procs_)
      if (p.valid() && p.running()) {
        ::kill(static_cast<pid_t>(p.pid()), SIGKILL);
        p.wait(5000);
      }
    procs_.clear();
    hvtest::RootTest::TearDown();
  }

  // A minute of RepInterval lasts 100 ms here; the schedule and the cluster are looked at every 20 ms.
  std::string makeServer(const std::string& name) {
    quillo::admin::ServerOptions o;
    o.settings = {{"TaskPath", binDir()},       {"ServerShutdownWait", "3"}, {"NetTimeout", "3000"},
                  {"ReplicatorInterval", "20"}, {"ReplicatorMinute", "100"}, {"ClusterReplInterval", "20"},
                  {"TaskIdleYield", "10"}};
    std::string ini;
    EXPECT_EQ(quillo::admin::MakeServer(rootPath() + "/servers", name, o, &ini), 0);
    return ini;
  }

  void start(const std::string& name, const std::string& ini) {
    os::env::Block e = os::env::Block::current();
    e.set("HALVERN_ROOT", rootPath());
    os::proc::StartOptions opts;
    opts.searchPath = false;
    opts.environment = &e;
    os::proc::Process p;
    ASSERT_EQ(os::proc::start({binDir() + "/qserver", "=" + ini}, opts, &p), 0u);
    ASSERT_TRUE(waitFor([&] { return qtest::registered(name); })) << name << " did not register";
    procs_.push_back(std::move(p));
  }

  static void addDoc(const std::string& path, const std::string& subject) {
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen(path.c_str(), &db), 0);
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(db, &n), 0);
    QSFItemSetText(n, "Subject", subject.c_str(), static_cast<uint16_t>(subject.size()));
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
    QSFDbClose(db);
  }

  static std::set<std::string> subjects(const std::string& path) {
    std::set<std::string> out;
    QDBHANDLE db = 0;
    if (QSFDbOpen(path.c_str(), &db)) return out;
    QHANDLE table = 0;
    TIMEDATE since{0, 1}, end{};
    if (qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &table, &end) == 0) {
      QNOTEID id = 0;
      for (QBOOL first = 1; qcIdTableNext(table, first, &id); first = 0) {
        QNOTEHANDLE n = 0;
        if ((id & 0x80000000u) || QSFNoteOpen(db, id, 0, &n)) continue;
        char buf[256] = "";
        QSFItemGetText(n, "Subject", buf, sizeof buf);
        out.insert(buf);
        QSFnoteClose(n);
      }
      qcMemFree(table);
    }
    QSFDbClose(db);
    return out;
  }

  // The Body texts of the "Replication" documents of Alpha's log.
  static std::vector<std::string> logBodies() {
    std::vector<std::string> out;
    QDBHANDLE db = 0;
    if (QSFDbOpen("log.qsf", &db)) return out;
    QHANDLE table = 0;
    TIMEDATE since{0, 1}, end{};
    if (qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &table, &end) == 0) {
      QNOTEID id = 0;
      for (QBOOL first = 1; qcIdTableNext(table, first, &id); first = 0) {
        QNOTEHANDLE n = 0;
        if ((id & 0x80000000u) || QSFNoteOpen(db, id, 0, &n)) continue;
        char form[64] = "", body[4096] = "";
        QSFItemGetText(n, "Form", form, sizeof form);
        QSFItemGetText(n, "Body", body, sizeof body);
        if (std::string(form) == "Replication") out.push_back(body);
        QSFnoteClose(n);
      }
      qcMemFree(table);
    }
    QSFDbClose(db);
    return out;
  }

  std::string alphaIni_, betaIni_, alphaData_, local_, remote_;
  std::vector<os::proc::Process> procs_;
};

TEST_F(ReplicaTaskTest, ConsoleCommandReplicatesOneDatabase) {
  start(kBeta, betaIni_);
  start(kAlpha, alphaIni_);
  addDoc(local_, "asked for");
  addDoc(remote_, "from beta");
  QSTATUS st = 0;
  EXPECT_EQ(qtest::console("replicate Beta/Test orders", &st), "Replication with Beta/Test requested");
  EXPECT_EQ(st, 0);
  ASSERT_TRUE(waitFor([&] { return subjects(remote_).count("asked for") == 1; }));
  ASSERT_TRUE(waitFor([&] { return logBodies().size() == 1; }));
  EXPECT_EQ(subjects(local_), (std::set<std::string>{"asked for", "from beta"}));
  EXPECT_EQ(logBodies()[0].rfind("Alpha orders.qsf\tBeta!!sub/orders.qsf\t1\t0\t0\t", 0), 0u)
      << logBodies()[0];

  // A partner that is not running: the session fails and says so in Alpha's log.
  addDoc(local_, "stays here");
  ::kill(static_cast<pid_t>(procs_[0].pid()), SIGKILL);
  procs_[0].wait(5000);
  EXPECT_EQ(qtest::console("replicate Beta", &st), "Replication with Beta requested");
  ASSERT_TRUE(waitFor([&] { return logBodies().size() == 2; }));
  EXPECT_EQ(logBodies()[1], "");
  EXPECT_EQ(subjects(remote_).count("stays here"), 0u);
}

TEST_F(ReplicaTaskTest, ConnectionScheduleReplicatesEveryIntervalInItsDirection) {
  // Pull only, every "minute", all replicas.
  ASSERT_EQ(quillo::admin::AddConnection(alphaData_ + "/names.qsf", kAlpha, kBeta, 3, {}, 1), 0);
  start(kBeta, betaIni_);
  addDoc(local_, "local only");
  addDoc(remote_, "first");
  start(kAlpha, alphaIni_);
  std::string reply = qtest::console("load replica");
  ASSERT_EQ(reply.rfind("Task replica loaded", 0), 0u) << reply;
  ASSERT_TRUE(waitFor([&] { return subjects(local_).count("first") == 1; }));
  addDoc(remote_, "second");  // the next interval brings it
  ASSERT_TRUE(waitFor([&] { return subjects(local_).count("second") == 1; }));
  EXPECT_EQ(subjects(remote_), (std::set<std::string>{"first", "second"}));
  EXPECT_TRUE(waitFor([&] { return logBodies().size() >= 2; }));  // one document per session
}

TEST_F(ReplicaTaskTest, ClusterReplicatorPushesChangesToTheMembers) {
  using quillo::admin::ItemValue;
  std::string names = alphaData_ + "/names.qsf";
  ASSERT_EQ(quillo::admin::AddServer(names, kAlpha, {{"ClusterName", ItemValue::text("East")}}), 0);
  ASSERT_EQ(quillo::admin::AddServer(names, kBeta, {{"ClusterName", ItemValue::text("East")}}), 0);
  start(kBeta, betaIni_);
  start(kAlpha, alphaIni_);
  addDoc(local_, "pushed");
  addDoc(remote_, "not pulled");
  std::string reply = qtest::console("load clrepl");
  ASSERT_EQ(reply.rfind("Task clrepl loaded", 0), 0u) << reply;
  ASSERT_TRUE(waitFor([&] { return subjects(remote_).count("pushed") == 1; }));
  addDoc(local_, "changed later");
  ASSERT_TRUE(waitFor([&] { return subjects(remote_).count("changed later") == 1; }));
  EXPECT_EQ(subjects(local_), (std::set<std::string>{"pushed", "changed later"}));
  EXPECT_TRUE(logBodies().empty());  // the cluster replicator writes no log document
}

}  // namespace
