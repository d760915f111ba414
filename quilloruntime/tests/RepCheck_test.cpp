// Replication readiness between two real servers: Alpha (this process) holds orders.qsf, Beta its replica;
// each problem of the connection document, the reachability, the replica, the switches and the access lists
// is reported with its bit.
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <functional>
#include <string>
#include <vector>

#include "hvnrt/RepCheck.h"
#include "testing/sessionpair.h"

namespace {
using namespace hvtest;
using quillo::admin::Items;
using quillo::admin::ItemValue;

// Every case starts from the state that ready() restores and puts its own change on top, then
// check() reads the outcome. The two changed flags let ready() skip what the last case left alone,
// so a case that touches the connection document or an access list must go through
// connectionCase() or aclCase(), or set the flag itself.
class ReadinessTest : public SessionPairTest {
 protected:
  void SetUp() override {
    SessionPairTest::SetUp();
    // A fatal failure in the base SetUp() only returns from that function, so it has to be asked
    // for here before going on.
    if (HasFatalFailure()) return;
    ASSERT_EQ(quillo::admin::AddGroup(names_, "ReplServers", {kBeta}), 0);
    ASSERT_EQ(quillo::admin::AddGroup(names_, "AllServers", {kAlpha, kBeta}), 0);
    withDb(local_, [&](QDBHANDLE db) { ASSERT_EQ(qcDbIdRead(db, nullptr, &replicaId_), 0); });
    // Only Alpha is started here. Beta is left to each test, because one of them needs it not
    // answering.
    ASSERT_TRUE(alpha().start());
  }

  // Both copies ready for pull-push replication: both servers manage both copies. Only what a case changed
  // is written again.
  void ready() {
    if (changedConnection_ || !connection_) {
      dropConnection();
      connection();
      changedConnection_ = false;
    }
    // The settings have no changed flag, as cases write them directly, so they are renewed each
    // time. Passing replicaId_ makes the remote copy a replica again after a case gave it another
    // id.
    settings(local_, 0);
    settings(remote_, 0, &replicaId_);
    if (changedAcl_) {
      // Level -1 stands for no entry. The groups must go again, or a level 6 left for ReplServers
      // would still let Beta manage the copy.
      for (const std::string& path : {local_, remote_})
        acl(path, {{kAlpha, 6}, {kBeta, 6}, {"ReplServers", -1}, {"AllServers", -1}});
      changedAcl_ = false;
    }
  }
  void aclCase(const std::string& path, const std::vector<Entry>& entries) {
    changedAcl_ = true;
    acl(path, entries);
  }
  void connectionCase(const std::function<void(Items&)>& change) {
    changedConnection_ = true;
    dropConnection();
    connection(change);
  }

  // The bits are the whole expected mask and are compared for equality, so an additional problem
  // fails a case just like a missing one.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::uint32_t bits;
  };
  // Each case starts from ready copies.
  template <std::size_t N>
  void run(const Case (&cases)[N]) {
    for (const Case& c : cases) {
      ready();
      c.setup();
      ReturnCode rc = check();
      EXPECT_EQ(rc.bits, c.bits) << c.name;
      // Problems found are told in the bits alone; the status stays 0 even when replication is not
      // ready.
      EXPECT_EQ(rc.status, 0u) << c.name;
    }
  }

  ReturnCode check() { return checkReplication("Alpha/Test", "Beta/Test", "orders.qsf", session_); }

  TIMEDATE replicaId_{};
  // The access flag starts true so that the first ready() writes both lists. The connection flag
  // can start false, since ready() also looks at connection_.
  bool changedConnection_ = false, changedAcl_ = true;
};

TEST_F(ReadinessTest, ConnectionDocumentProblemsAreReportedWithTheirBits) {
  ASSERT_TRUE(beta().start());
  // The returned setup runs later, from run(), when the parameters of this lambda are gone, so
  // name and value are captured by copy.
  auto item = [&](const char* name, ItemValue value) {
    return [&, name, value] { connectionCase([&](Items& i) { set(i, name, value); }); };
  };
  // An empty task or file list sets no limit. Of several file names only the first counts, and it
  // matches by its last path part without regard to case.
  const Case cases[] = {
      {"ready", [] {}, 0},
      {"tasks without replication", item("Tasks", ItemValue::textList({"Mail Routing"})),
       HV_REP_NO_CONNECTION},
      {"replication among the tasks", item("Tasks", ItemValue::textList({"Mail Routing", "Replication"})), 0},
      {"empty tasks list", item("Tasks", ItemValue::textList({})), 0},
      {"document of another destination", item("Destination", ItemValue::text("CN=Gamma/O=Test")),
       HV_REP_NO_CONNECTION},
      {"destination through a group", item("Destination", ItemValue::text("ReplServers")), 0},
      {"no connection document, whatever the levels",
       [&] {
         // The document is dropped without a new one, so the flag is set by hand. Beta's level 0
         // would otherwise give HV_REP_ACL_DESTINATION, but the missing document is reported
         // alone.
         changedConnection_ = true;
         dropConnection();
         aclCase(local_, {{kBeta, 0}});
       },
       HV_REP_NO_CONNECTION},
      {"schedule disabled", item("Enabled", ItemValue::text("0")), HV_REP_SCHEDULE_DISABLED},
      {"empty file list", item("Filenames", ItemValue::textList({})), 0},
      {"first file in another case inside a longer path",
       item("Filenames", ItemValue::textList({"apps\\ORDERS.QSF"})), 0},
      {"database named only second", item("Filenames", ItemValue::textList({"other.qsf", "orders.qsf"})),
       HV_REP_NOT_LISTED},
  };
  run(cases);
}

TEST_F(ReadinessTest, SwitchAndAccessProblemsAreReportedWithTheirBits) {
  ASSERT_TRUE(beta().start());
  auto reptype = [&](const char* type) {
    connectionCase([&](Items& i) { set(i, "Reptype", ItemValue::text(type)); });
  };
  const Case cases[] = {
      {"ready", [] {}, 0},
      {"local copy disabled", [&] { settings(local_, QREPL_DISABLED); }, HV_REP_LOCAL_DISABLED},
      {"local copy never and disabled", [&] { settings(local_, QREPL_DISABLED | QREPL_NEVER); },
       HV_REP_LOCAL_NEVER},
      {"replica disabled", [&] { settings(remote_, QREPL_DISABLED); }, HV_REP_REPLICA_DISABLED},
      {"replica never", [&] { settings(remote_, QREPL_NEVER); }, HV_REP_REPLICA_NEVER},
      {"replica switches unread for pull-pull",
       [&] {
         reptype("1");
         settings(remote_, QREPL_NEVER | QREPL_DISABLED);
       },
       0},
      {"replica server a depositor here",
       [&] {
         // Only Beta's entry changes. Alpha keeps the 6 from ready(), or HV_REP_ACL_SOURCE would
         // be reported too.
         aclCase(local_, {{kBeta, 1}});
       },
       HV_REP_ACL_DESTINATION},
      {"replica server an author of its copy",
       [&] {
         aclCase(remote_, {{kBeta, 3}});
       },
       HV_REP_ACL_DESTINATION},
      {"this server without an entry of its own",
       [&] {
         aclCase(local_, {{kAlpha, -1}});
       },
       HV_REP_ACL_SOURCE},
      {"this server a reader of the replica, pull-push",
       [&] {
         aclCase(remote_, {{kAlpha, 2}});
       },
       0},
      {"this server a reader of the replica, pull-pull",
       [&] {
         // The same level 2 passes in the case above, so it is the replication type that makes
         // Alpha's level on the replica count.
         reptype("1");
         aclCase(remote_, {{kAlpha, 2}});
       },
       HV_REP_ACL_SOURCE},
      {"this server a depositor here, pull only",
       [&] {
         reptype("3");
         aclCase(local_, {{kAlpha, 1}});
       },
       HV_REP_ACL_SOURCE},
      {"replica server managing through the higher of two groups",
       [&] {
         // Beta's own entry is taken out, as its level 6 would hide the groups. Beta is in both,
         // and the higher level, 6 over 3, decides.
         aclCase(remote_,
                 {{kBeta, -1}, {"AllServers", 3, kServerGroupType}, {"ReplServers", 6, kServerGroupType}});
       },
       0},
      {"replica server an author through its only group",
       [&] {
         aclCase(remote_, {{kBeta, -1}, {"AllServers", 3, kServerGroupType}});
       },
       HV_REP_ACL_DESTINATION},
      {"no replica on the replica server",
       [&] {
         // An id that differs from replicaId_ leaves no replica to find, so no levels are read
         // from it and both access bits come along.
         const TIMEDATE other{1, 2};
         settings(remote_, 0, &other);
       },
       HV_REP_NO_REPLICA | HV_REP_ACL_SOURCE | HV_REP_ACL_DESTINATION},
  };
  run(cases);
}

TEST_F(ReadinessTest, ServerThatDoesNotAnswerLeavesItsSideUnread) {
  // Beta is not started: its replica is not sought and its levels stay 0.
  struct Case {
    // Type 0 reports the access bits of both servers, types 1 to 3 only the source bit, and type 9
    // neither.
    const char* reptype;
    std::uint32_t bits;
  } cases[] = {
      {"0", HV_REP_SERVER_DOWN | HV_REP_NO_REPLICA | HV_REP_ACL_SOURCE | HV_REP_ACL_DESTINATION},
      {"1", HV_REP_SERVER_DOWN | HV_REP_NO_REPLICA | HV_REP_ACL_SOURCE},
      {"2", HV_REP_SERVER_DOWN | HV_REP_NO_REPLICA | HV_REP_ACL_SOURCE},
      {"3", HV_REP_SERVER_DOWN | HV_REP_NO_REPLICA | HV_REP_ACL_SOURCE},
      {"9", HV_REP_SERVER_DOWN | HV_REP_NO_REPLICA},
  };
  for (const Case& c : cases) {
    ready();
    connectionCase([&](Items& i) { set(i, "Reptype", ItemValue::text(c.reptype)); });
    EXPECT_EQ(check().bits, c.bits) << "type " << c.reptype;
  }
  // The names may come in any form: canonical, abbreviated, in other letter case.
  ReturnCode rc = checkReplication(kAlpha, "beta/test", "orders.qsf", session_);
  // ready() is not called again, so the document still has type 9 from the last case and no access
  // bit is expected.
  EXPECT_EQ(rc.bits, HV_REP_SERVER_DOWN | HV_REP_NO_REPLICA);
}
}  // namespace
