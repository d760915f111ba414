// The replicator tasks under running servers: replication on console command, on the schedule of a
// Connection document, and the cluster replicator's pushes, with a database of Alpha and its replica on Beta.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "testing/replicas.h"

namespace {

using hvtest::addSubjectDoc;
using hvtest::forEachDoc;
using hvtest::hasItem;
using hvtest::itemText;
using hvtest::waitFor;
using hvtest::withDb;

// A minute of RepInterval lasts 100 ms here; the schedule and the cluster are looked at every 20 ms.
class ReplicaTaskTest : public hvtest::ReplicaPairTest {
 protected:
  ReplicaTaskTest()
      : ReplicaPairTest("orders.qsf", "sub/orders.qsf",
                        {{"ReplicatorInterval", "20"},
                         {"ReplicatorMinute", "100"},
                         {"ClusterReplInterval", "20"},
                         {"TaskIdleYield", "10"}}) {}

  static std::set<std::string> subjects(const std::string& path) {
    std::set<std::string> out;
    forEachDoc(path, [&](QNOTEHANDLE n) { out.insert(itemText(n, "Subject")); });
    return out;
  }

  std::vector<std::string> logBodies() {
    std::vector<std::string> out;
    for (auto& d : logDocs()) out.push_back(d["Body"]);
    return out;
  }
};

TEST_F(ReplicaTaskTest, ConsoleCommandReplicatesOneDatabase) {
  ASSERT_TRUE(beta().start());
  ASSERT_TRUE(alpha().start());
  addSubjectDoc(local_, "asked for");
  addSubjectDoc(remote_, "from beta");
  QSTATUS st = 0;
  EXPECT_EQ(hvtest::console("replicate Beta/Test orders", &st), "Replication with Beta/Test requested");
  EXPECT_EQ(st, 0);
  ASSERT_TRUE(waitFor([&] { return subjects(remote_).count("asked for") == 1; }));
  ASSERT_TRUE(waitFor([&] { return logBodies().size() == 1; }));
  EXPECT_EQ(subjects(local_), (std::set<std::string>{"asked for", "from beta"}));
  EXPECT_EQ(logBodies()[0].rfind("Alpha orders.qsf\tBeta!!sub/orders.qsf\t1\t0\t0\t", 0), 0u)
      << logBodies()[0];

  // A partner that is not running: the session fails and says so in Alpha's log.
  addSubjectDoc(local_, "stays here");
  beta().kill();
  EXPECT_EQ(hvtest::console("replicate Beta", &st), "Replication with Beta requested");
  ASSERT_TRUE(waitFor([&] { return logBodies().size() == 2; }));
  EXPECT_EQ(logBodies()[1], "");
  EXPECT_EQ(subjects(remote_).count("stays here"), 0u);
}

TEST_F(ReplicaTaskTest, ConnectionScheduleReplicatesEveryIntervalInItsDirection) {
  // Pull only, every "minute", all replicas.
  ASSERT_EQ(quillo::admin::AddConnection(alphaData_ + "/names.qsf", kAlpha, kBeta, 3, {}, 1), 0);
  ASSERT_TRUE(beta().start());
  addSubjectDoc(local_, "local only");
  addSubjectDoc(remote_, "first");
  ASSERT_TRUE(alpha().start());
  std::string reply = hvtest::console("load replica");
  ASSERT_EQ(reply.rfind("Task replica loaded", 0), 0u) << reply;
  ASSERT_TRUE(waitFor([&] { return subjects(local_).count("first") == 1; }));
  addSubjectDoc(remote_, "second");  // the next interval brings it
  ASSERT_TRUE(waitFor([&] { return subjects(local_).count("second") == 1; }));
  EXPECT_EQ(subjects(remote_), (std::set<std::string>{"first", "second"}));
  EXPECT_TRUE(waitFor([&] { return logBodies().size() >= 2; }));  // one document per session
}

TEST_F(ReplicaTaskTest, ClusterReplicatorPushesChangesToTheMembers) {
  using quillo::admin::ItemValue;
  std::string names = alphaData_ + "/names.qsf";
  ASSERT_EQ(quillo::admin::AddServer(names, kAlpha, {{"ClusterName", ItemValue::text("East")}}), 0);
  ASSERT_EQ(quillo::admin::AddServer(names, kBeta, {{"ClusterName", ItemValue::text("East")}}), 0);
  ASSERT_TRUE(beta().start());
  ASSERT_TRUE(alpha().start());
  addSubjectDoc(local_, "pushed");
  addSubjectDoc(remote_, "not pulled");
  std::string reply = hvtest::console("load clrepl");
  ASSERT_EQ(reply.rfind("Task clrepl loaded", 0), 0u) << reply;
  ASSERT_TRUE(waitFor([&] { return subjects(remote_).count("pushed") == 1; }));
  addSubjectDoc(local_, "changed later");
  ASSERT_TRUE(waitFor([&] { return subjects(remote_).count("changed later") == 1; }));
  EXPECT_EQ(subjects(local_), (std::set<std::string>{"pushed", "changed later"}));
  EXPECT_TRUE(logBodies().empty());  // the cluster replicator writes no log document
}

}  // namespace
