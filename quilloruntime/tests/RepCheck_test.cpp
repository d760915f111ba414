// Replication readiness between two real servers: Alpha (this process) holds orders.qsf, Beta its replica;
// each problem of the connection document, the reachability, the replica, the switches and the access lists
// is reported with its bit.
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <functional>
#include <string>
#include <vector>

#include "hvnrt/RepCheck.h"
#include "repcheck_fixture.h"

namespace {
using namespace hvtest;
using quillo::admin::Items;
using quillo::admin::ItemValue;

constexpr uint16_t kServerType = 1;
constexpr uint16_t kServerGroupType = 4;

class ReadinessTest : public SessionPairTest {
 protected:
  void SetUp() override {
    SessionPairTest::SetUp();
    if (HasFatalFailure()) return;
    names_ = alphaData_ + "/names.qsf";
    ASSERT_EQ(quillo::admin::AddGroup(names_, "ReplServers", {kBeta}), 0);
    ASSERT_EQ(quillo::admin::AddGroup(names_, "AllServers", {kAlpha, kBeta}), 0);
    withDb(local_, [&](QDBHANDLE db) { ASSERT_EQ(qcDbIdRead(db, nullptr, &replicaId_), 0); });
    ASSERT_TRUE(alpha().start());
  }

  // The Connection document from Alpha to Beta that the agent's server would hold; `change` edits its items
  // (an item given with no values at all is left out).
  void connection(const std::function<void(Items&)>& change = {}) {
    Items items{{"Type", ItemValue::text("Connection")},
                {"Source", ItemValue::text(kAlpha)},
                {"SourceDomain", ItemValue::text("Test")},
                {"Destination", ItemValue::text(kBeta)},
                {"DestinationDomain", ItemValue::text("Test")},
                {"Tasks", ItemValue::textList({"Replication"})},
                {"Enabled", ItemValue::text("1")},
                {"Reptype", ItemValue::text("0")},
                {"RepTask", ItemValue::text("1")},
                {"RepInterval", ItemValue::number(0)}};
    if (change) change(items);
    ASSERT_EQ(quillo::admin::WriteDocument(names_, "Connection", items, &connection_), 0);
  }
  static void set(Items& items, const std::string& name, ItemValue value) {
    for (auto& [n, v] : items)
      if (n == name) {
        v = std::move(value);
        return;
      }
    items.emplace_back(name, std::move(value));
  }
  void dropConnection() {
    if (!connection_) return;
    withDb(names_, [&](QDBHANDLE db) { ASSERT_EQ(QSFNoteDelete(db, connection_, 0), 0); });
    connection_ = 0;
  }

  // The replication settings of a copy: its flags and replica id.
  static void settings(const std::string& path, uint16_t flags, const TIMEDATE* id = nullptr) {
    withDb(path, [&](QDBHANDLE db) {
      QREPLINFO info{};
      ASSERT_EQ(qcDbReplSettingsGet(db, &info), 0);
      if (info.flags == flags && (!id || (info.replicaId.lo == id->lo && info.replicaId.hi == id->hi)))
        return;
      info.flags = flags;
      if (id) info.replicaId = *id;
      ASSERT_EQ(qcDbReplSettingsSet(db, &info), 0);
    });
  }
  struct Entry {
    std::string name;
    int level;  // -1: no entry
    uint16_t type = kServerType;
  };
  // Sets (or removes) entries of a copy's access list in one store.
  static void acl(const std::string& path, const std::vector<Entry>& entries) {
    withDb(path, [&](QDBHANDLE db) {
      QHANDLE h = 0;
      ASSERT_EQ(DbReadACL(db, &h), 0);
      for (const Entry& e : entries) {
        QSTATUS st = 0;
        const auto flags = static_cast<uint16_t>(e.type + 1);
        if (e.level < 0) {
          st = qcAclEntryRemove(h, e.name.c_str());
          if (st == QERR_ACL_NOT_FOUND) st = 0;
        } else {
          const auto level = static_cast<uint16_t>(e.level);
          st = ACLAddEntry(h, e.name.c_str(), level, nullptr, flags);
          if (st == QERR_ACL_EXISTS)
            st = qcAclEntryUpdate(h, e.name.c_str(), ACL_UPDATE_LEVEL | ACL_UPDATE_FLAGS, nullptr, level,
                                  nullptr, flags);
        }
        EXPECT_EQ(st, 0) << path << " " << e.name;
      }
      ASSERT_EQ(DbStoreACL(db, h, 0, 0), 0);
      qcMemFree(h);
    });
  }

  // Both copies ready for pull-push replication: both servers manage both copies. Only what a case changed
  // is written again.
  void ready() {
    if (changedConnection_ || !connection_) {
      dropConnection();
      connection();
      changedConnection_ = false;
    }
    settings(local_, 0);
    settings(remote_, 0, &replicaId_);
    if (changedAcl_) {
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
      EXPECT_EQ(rc.status, 0u) << c.name;
    }
  }

  ReturnCode check() { return checkReplication("Alpha/Test", "Beta/Test", "orders.qsf", session_); }

  std::string names_;
  QNOTEID connection_ = 0;
  TIMEDATE replicaId_{};
  bool changedConnection_ = false, changedAcl_ = true;
};

TEST_F(ReadinessTest, ConnectionDocumentProblemsAreReportedWithTheirBits) {
  ASSERT_TRUE(beta().start());
  auto item = [&](const char* name, ItemValue value) {
    return [&, name, value] { connectionCase([&](Items& i) { set(i, name, value); }); };
  };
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
  EXPECT_EQ(rc.bits, HV_REP_SERVER_DOWN | HV_REP_NO_REPLICA);
}
}  // namespace
