// The replication readers after two real servers replicated: the history of the local replica and the
// replication documents of the server log, summed for the partner, failures included.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hvnrt/hvrephst.h"
#include "hvnrt/hvreplog.h"
#include "testing/sessionpair.h"

namespace {
using hvtest::addSubjectDoc;

using ReplicatedPairTest = hvtest::SessionPairTest;

TEST_F(ReplicatedPairTest, HistoryAndLogOfARealReplication) {
  ASSERT_TRUE(alpha().start());
  ASSERT_TRUE(beta().start());
  addSubjectDoc(local_, "from alpha");
  addSubjectDoc(remote_, "from beta one");
  addSubjectDoc(remote_, "from beta two");
  QREPLSTATS s{};
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), 0, &s), 0);
  // A database without a replica on the partner fails in the same session's log.
  ASSERT_EQ(QSFDbCreate((alphaData_ + "/lonely.qsf").c_str(), 0xFF01, 0), 0);
  EXPECT_NE(qcDbReplicate("Beta", (alphaData_ + "/lonely.qsf").c_str(), 0, nullptr), 0);

  ReplicationHistory history(session_, const_cast<char*>("orders.qsf"));
  ASSERT_EQ(history.Lookup(), 0);
  char name[512] = "";
  int received = -2, sent = -2;
  bool updated = false;
  ASSERT_EQ(history.GetServerInfo(name, &received, &sent, &updated), 0);
  EXPECT_STREQ(name, "Beta/Test");
  EXPECT_EQ(received, 0);
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(updated);
  name[0] = 0;
  EXPECT_EQ(history.GetServerInfo(name, &received, &sent, &updated), 1) << "one partner";

  ReplicationLog log(session_, {});
  ASSERT_EQ(log.Search(30), 0u);
  char server[256] = "";
  REPLICA_STATS stats{};
  ASSERT_EQ(log.GetServerInfo(server, &stats), 0);
  EXPECT_STREQ(server, "Beta/Test");
  EXPECT_EQ(stats.documents[0], s.added[0] + s.deleted[0] + s.updated[0]);
  EXPECT_EQ(stats.documents[0], 2u);
  EXPECT_EQ(stats.documents[1], 1u);
  char kb[32];
  std::snprintf(kb, sizeof kb, "%.1f", s.kbReceived);  // as the log document writes it
  EXPECT_DOUBLE_EQ(stats.kbReceived[0], std::atof(kb));
  EXPECT_GE(stats.minutes, 0.0);
  EXPECT_EQ(stats.missed, 1u) << "the database without a replica";
  EXPECT_EQ(log.GetServerInfo(server, &stats), 1);

  ASSERT_EQ(log.Search(30), 0u);  // nothing replicated since
  ASSERT_EQ(log.GetServerInfo(server, &stats), 0);
  EXPECT_EQ(stats.documents[0] + stats.documents[1] + stats.missed, 0u);
}
}  // namespace
