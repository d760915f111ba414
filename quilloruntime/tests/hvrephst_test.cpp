// ReplicationHistory over histories the tests write into a database: minutes per partner and direction,
// names through the address book, the walk, and a database that cannot be read.
#include "hvnrt/hvrephst.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <string>
#include <vector>

#include "testing/nativeroot.h"

namespace {
namespace qa = quillo::admin;
constexpr std::uint16_t kReceived = 0;  // the administration API's direction codes
constexpr std::uint16_t kSent = 1;

TIMEDATE secondsAgo(int seconds) {
  TIMEDATE t{};
  qcTimeNow(&t);
  qcTimeShift(&t, -seconds, 0, 0, 0, 0, 0);
  return t;
}

struct Info {
  short status;
  std::string name;
  int received, sent;
  bool updated;
};

class ReplicationHistoryTest : public nrttest::QuilloSessionTest {
 protected:
  void SetUp() override {
    sharedBook_ = true;
    QuilloSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(QSFDbCreate(db_.c_str(), 0xFF01, 0), 0);
  }
  void add(const std::string& partner, std::uint16_t direction, TIMEDATE when) {
    ASSERT_EQ(qa::AddReplicationHistory(data_ + "/" + db_, partner, direction, when), 0);
  }
  static Info info(ReplicationHistory& h, const std::string& name) {
    char buf[512] = "";
    name.copy(buf, sizeof buf - 1);
    Info i{0, "", 7, 7, true};
    i.status = h.GetServerInfo(buf, &i.received, &i.sent, &i.updated);
    i.name = buf;
    return i;
  }
  std::string db_ = "sales.qsf";
};

TEST_F(ReplicationHistoryTest, MinutesPerPartnerAndDirection) {
  add("CN=Beta/O=Acme", kReceived, secondsAgo(90));  // 1.5 minutes
  add("CN=BETA/O=Acme", kSent, secondsAgo(600));     // the same server spelled otherwise
  add("CN=Omega/O=Far", kSent, secondsAgo(-3600));   // a time later than now counts as 0
  add("Gamma", kReceived, secondsAgo(7200));         // a flat name, found in the address book

  ReplicationHistory history(session_, const_cast<char*>(db_.c_str()));
  ASSERT_EQ(history.Lookup(), 0);

  Info beta = info(history, "beta/acme");
  EXPECT_EQ(beta.status, 0);
  EXPECT_EQ(beta.received, 1);
  EXPECT_EQ(beta.sent, 10);
  EXPECT_TRUE(beta.updated);

  Info omega = info(history, "Omega/Far");
  EXPECT_EQ(omega.received, -1);  // never received from
  EXPECT_EQ(omega.sent, 0);

  Info gamma = info(history, "Gamma/Acme");
  EXPECT_EQ(gamma.received, 120);
  EXPECT_EQ(gamma.sent, -1);

  Info unknown = info(history, "Nobody/Acme");
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.received, -1);
  EXPECT_EQ(unknown.sent, -1);
  EXPECT_FALSE(unknown.updated);
}

TEST_F(ReplicationHistoryTest, WalkGivesEachPartnerOnceInNameOrder) {
  add("CN=Omega/O=Far", kSent, secondsAgo(60));
  add("CN=Beta/O=Acme", kReceived, secondsAgo(60));
  add("CN=BETA/O=Acme", kSent, secondsAgo(60));
  ReplicationHistory history(session_, const_cast<char*>(db_.c_str()));
  Info none = info(history, "");
  EXPECT_EQ(none.status, 1) << "nothing to walk before the first reading";

  ASSERT_EQ(history.Lookup(), 0);
  std::vector<std::string> names;
  for (;;) {
    Info next = info(history, "");
    if (next.status != 0) break;
    names.push_back(next.name);
    EXPECT_TRUE(next.updated);
  }
  // One record for both spellings, named as the history gave it first.
  EXPECT_EQ(names, (std::vector<std::string>{"Beta/Acme", "Omega/Far"}));
  EXPECT_EQ(info(history, "").status, 1);

  ASSERT_EQ(history.Lookup(), 0);  // a new reading walks again from the first
  EXPECT_EQ(info(history, "").name, "Beta/Acme");
}

TEST_F(ReplicationHistoryTest, UnreadableDatabaseLeavesEveryPartnerNotUpdated) {
  add("CN=Beta/O=Acme", kReceived, secondsAgo(300));
  ReplicationHistory history(session_, const_cast<char*>(db_.c_str()));
  ASSERT_EQ(history.Lookup(), 0);
  ASSERT_EQ(QSFDbDelete(db_.c_str()), 0);

  EXPECT_EQ(history.Lookup(), 259);
  Info beta = info(history, "Beta/Acme");
  EXPECT_FALSE(beta.updated);
  EXPECT_EQ(beta.received, 5) << "the last figures are kept";

  ReplicationHistory missing(session_, const_cast<char*>("nowhere.qsf"));
  EXPECT_EQ(missing.Lookup(), 259);
  EXPECT_EQ(info(missing, "").status, 1);
}

TEST(ServerTimesTest, DirectionsAndUpdateFlag) {
  ServerTimes received("Beta/Acme", 3.5f, 2);
  EXPECT_FLOAT_EQ(received.GetMinutesSinceReplication(2), 3.5f);
  EXPECT_FLOAT_EQ(received.GetMinutesSinceReplication(1), -1.0f);
  ServerTimes other("Beta/Acme", 3.5f, 9);
  EXPECT_FLOAT_EQ(other.GetMinutesSinceReplication(2), -1.0f);
  EXPECT_FLOAT_EQ(other.GetMinutesSinceReplication(1), -1.0f);
  other.ClearUpdate();
  EXPECT_FALSE(other.IsUpdated());
  other.SetMinutesSinceReplication(5, 8.0f);  // any direction but 2 writes the sent minutes
  EXPECT_FLOAT_EQ(other.GetMinutesSinceReplication(1), 8.0f);
  EXPECT_TRUE(other.IsUpdated());
  EXPECT_STREQ(other.GetServerName(), "Beta/Acme");
}
}  // namespace
