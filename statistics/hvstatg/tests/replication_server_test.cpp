// The replication statistics on two real servers that replicate a database: Alpha's replicator loads the API
// monitor's extension, and this process, working as Alpha, reads its records and drives the statistics as
// the statistics task would. The activity per partner comes from the replicator's opens and closes and from
// the "Replication" documents of Alpha's log; the delay per partner from the database's replication history,
// also with the clock moved on, after a partner left the history and when the database cannot be opened.
#include <gtest/gtest.h>
#include <hvAPICtr/hvAPICtr.h>
#include <hvnrt/hvBPMStatDef.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "definitions.h"
#include "hvstatg/collector.h"
#include "hvstatg/repldelay.h"
#include "hvstatg/replication.h"
#include "os/clock.h"
#include "os/env.h"
#include "stats_fixture.h"
#include "testing/replicas.h"
#include "testing/statistics.h"

namespace {

class ReplServer : public hvtest::ReplicaPairTest {
 protected:
  ReplServer() : ReplicaPairTest("orders.qsf", "sub/orders.qsf", {{"TaskIdleYield", "10"}}) {}
  void SetUp() override {
    ReplicaPairTest::SetUp();
    if (HasFatalFailure()) return;
    // Only Alpha's processes load the extension, so that every record read is Alpha's.
    std::ofstream(alphaIni_, std::ios::app) << "EXTMGR_ADDINS=nhvapimn\n";
    hvtest::writeStatisticsSettings(rootPath());
    statstest::createStatsDatabases(alphaData_);
    ASSERT_EQ(session_.Initialize(801, 0, nullptr, 1, alphaIni_.c_str()), 0u);
    session_open_ = true;
    os::env::unset("QUILLO_NO_EXTENSIONS");
    ASSERT_EQ(InitAPICtr(&PmHookControl, &PmSpool, 0), 0);
    consumer_ = PmSpool.getConsumerID();
    ASSERT_NE(consumer_, nullptr);
    ASSERT_EQ(Controls.Init(session_), CONTROL_OK);
    Controls.SetIntervals(5, 60);
  }
  void TearDown() override {
    if (Controls.IsInitialised()) Controls.Shutdown();
    if (consumer_) PmSpool.freeConsumerID(consumer_);
    TermAPICtr(&PmHookControl, &PmSpool);
    if (session_open_) session_.Term();
    ReplicaPairTest::TearDown();
  }

  void create(const std::string& name, HVBPM_STAT_TYPE type, std::uint32_t noteId,
              const std::string& database = "") {
    hvBPMStatDef d = statstest::definition(name, type, noteId, 1);
    if (!database.empty()) d.setReplDelayDatabase(database);
    Controls.CreateStat(session_, d);
  }
  // Every collector publishes, as when their due times have passed.
  static void publishAll() {
    std::int64_t later = os::clock::now().seconds + 100000;
    Controls.Wakeup(&later);
  }
  static void cycle() {
    Controls.Update();
    publishAll();
  }
  static std::optional<double> value(const std::string& name) { return hvtest::statNumber("hvStats", name); }
  // A record of the replicator as its hooks write it, handed to the statistics.
  static void replicatorRecord(std::uint32_t event, const std::string& server, const std::string& path,
                               const std::string& user) {
    CSpoolRec r;
    r.hookId = event;
    r.afterCall = 1;
    r.module = "qreplica";
    r.threadId = 4242;
    r.db.server = server;
    r.db.path = path;
    r.db.user = user;
    Controls.ProcessSpoolEntry(static_cast<int>(event), &r);
  }
  CCollRepl* activity() { return dynamic_cast<CCollRepl*>(Controls.FindColl("Repl")); }
  CCollReplDelay* delay() { return dynamic_cast<CCollReplDelay*>(Controls.FindColl("Delay")); }
  static TIMEDATE minutesAgo(int minutes) {
    TIMEDATE t{};
    qcTimeNow(&t);
    qcTimeAddTicks(&t, -minutes * 60 * 100);
    return t;
  }

  OQQuilloSession session_;
  bool session_open_ = false;
  void* consumer_ = nullptr;
};

TEST_F(ReplServer, ActivityPerPartnerFromTheReplicatorAndTheLogAndDelaysFromTheHistory) {
  create("Repl", HVBPM_REPLICATION, 1);
  create("Delay", HVBPM_REPLICATION_DELAY, 2, "orders.qsf");
  ASSERT_NE(activity(), nullptr);
  ASSERT_NE(delay(), nullptr);
  ASSERT_TRUE(beta().start());
  ASSERT_TRUE(alpha().start());
  // Documents of some kilobytes, so that the log's amounts are not 0.0.
  hvtest::addSubjectDoc(local_, "pushed to beta " + std::string(3000, 'p'));
  hvtest::addSubjectDoc(remote_, "pulled from beta " + std::string(3000, 'q'));
  hvtest::addSubjectDoc(remote_, "pulled too");
  QSTATUS st = 1;
  EXPECT_EQ(hvtest::console("replicate Beta/Test orders", &st), "Replication with Beta/Test requested");
  ASSERT_TRUE(hvtest::waitFor([&] { return logDocs().size() == 1; }));

  // The replicator's open and close of the local database on Beta's behalf is one replication.
  ASSERT_TRUE(hvtest::waitFor([&] {
    statstest::pumpRecords(consumer_);
    const ReplServerTotals* beta = activity()->Partner("Beta/Test");
    return beta && beta->publish[ReplServerTotals::kSuccesses] == 1;
  })) << "partners: "
      << activity()->PartnerCount();
  publishAll();
  EXPECT_FALSE(value("Repl.TotalSuccesses.Beta/Test")) << "nothing before the second update";
  cycle();
  EXPECT_EQ(activity()->PartnerCount(), 1u) << "the log and the replicator name the partner alike";
  EXPECT_EQ(value("Repl.TotalSuccesses.Beta/Test"), 1);
  EXPECT_EQ(value("Repl.Pulled.Documents.Transferred.Beta/Test"), 2) << logDocs()[0]["Body"];
  EXPECT_EQ(value("Repl.Pushed.Documents.Transferred.Beta/Test"), 1);
  EXPECT_EQ(value("Repl.TotalMissed.Beta/Test"), 0);
  EXPECT_GT(*value("Repl.Pulled.KBReceived.Beta/Test"), 0);
  EXPECT_GT(*value("Repl.Pushed.KBSent.Beta/Test"), 0);
  EXPECT_EQ(value("Delay.Beta/Test.MinutesSince.Recv"), 0);
  EXPECT_EQ(value("Delay.Beta/Test.MinutesSince.Send"), 0);

  // Nested opens on one thread, and a user whose name only begins like this server's.
  ASSERT_EQ(Controls.GetServerName(), "Alpha/Test");
  replicatorRecord(63, "CN=Gamma/O=Test", "", "");
  for (std::uint32_t event : {63, 63, 2, 2}) replicatorRecord(event, "", "orders.qsf", "Gamma/Test");
  for (std::uint32_t event : {63, 2}) replicatorRecord(event, "", "orders.qsf", "Alpha");
  for (std::uint32_t event : {63, 2}) replicatorRecord(event, "", "orders.qsf", "CN=Alpha/O=Test");
  cycle();
  EXPECT_EQ(value("Repl.TotalSuccesses.Gamma/Test"), 2);
  EXPECT_EQ(value("Repl.TotalSuccesses.Beta/Test"), 0) << "a partner seen once is published every period";

  // An hour and a half later by the platform's clock.
  os::env::set("QUILLO_CLOCK_OFFSET", std::to_string(90 * 60 + 10));
  delay()->Update();
  delay()->Publish();
  os::env::unset("QUILLO_CLOCK_OFFSET");
  EXPECT_EQ(value("Delay.Beta/Test.MinutesSince.Recv"), 90);
  EXPECT_EQ(value("Delay.Beta/Test.MinutesSince.Send"), 90);

  // The database comes back without Beta in its history: Beta's statistics go, a partner it only sends to
  // has no received minutes.
  std::filesystem::remove(local_);
  ASSERT_EQ(QSFDbCreate(local_.c_str(), 0xFF01, 0), 0);
  ASSERT_EQ(quillo::admin::AddReplicationHistory(local_, "CN=Gamma/O=Test", 1, minutesAgo(30)), 0u);
  cycle();
  EXPECT_FALSE(value("Delay.Beta/Test.MinutesSince.Recv"));
  EXPECT_FALSE(value("Delay.Beta/Test.MinutesSince.Send"));
  EXPECT_EQ(value("Delay.Gamma/Test.MinutesSince.Recv"), -1);
  EXPECT_EQ(value("Delay.Gamma/Test.MinutesSince.Send"), 30);
  TIMEDATE when{};
  qcTimeNow(&when);
  ASSERT_EQ(Controls.WakeupDb(when, session_), 0);
  std::map<std::string, std::string> written;
  for (const auto& doc : hvtest::sampleDocs(alphaData_ + "/halvern/hvstats.qsf"))
    for (const auto& [name, v] : doc) written[name] = v;
  EXPECT_EQ(written["Delay.Gamma/Test.MinutesSince.Send"], "30");
  EXPECT_EQ(written.count("Delay.Beta/Test.MinutesSince.Send"), 0u);
  EXPECT_EQ(written["Repl.TotalSuccesses.Gamma/Test"], "2");
  EXPECT_EQ(written["Repl.Pulled.Documents.Transferred.Beta/Test"], "2");

  // A database that cannot be opened: every partner's statistics go.
  std::filesystem::remove(local_);
  cycle();
  EXPECT_FALSE(value("Delay.Gamma/Test.MinutesSince.Send"));
  EXPECT_EQ(delay()->PartnerCount(), 0u);
}
}  // namespace
