// ReplicationLog over "Replication" documents the tests write into the server log: sums per source server and
// direction, failure events, database patterns, and which documents each search covers.
#include "hvnrt/hvreplog.h"

#include <gtest/gtest.h>
#include <os/clock.h>
#include <quillo/qadmin.h>

#include <string>
#include <vector>

#include "testing/nativeroot.h"

namespace {
namespace qa = quillo::admin;

TIMEDATE secondsFromNow(int seconds) {
  TIMEDATE t{};
  qcTimeNow(&t);
  qcTimeShift(&t, seconds, 0, 0, 0, 0, 0);
  return t;
}

// The two lines the replicator writes for one database: pulled from the partner P into this server S, and
// pushed to P.
std::string lines(const std::string& s, const std::string& p, const std::string& db,
                  const std::string& pulled, const std::string& pushed, const std::string& kbIn,
                  const std::string& kbOut) {
  return s + " " + db + "\t" + p + "!!" + db + "\t" + pulled + "\t" + kbIn + "\t0.0\t(pulled from " + p +
         " " + db + "\t)\r\n" + p + " " + db + "\t" + s + "!!" + db + "\t" + pushed + "\t0.0\t" + kbOut +
         "\t(pushed to " + p + " " + db + "\t)\r\n";
}

struct Figures {
  std::string name;
  REPLICA_STATS stats;
};

class ReplicationLogTest : public nrttest::QuilloSessionTest {
 protected:
  void SetUp() override {
    sharedBook_ = true;
    QuilloSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(QSFDbCreate("log.qsf", 0xFF01, 0), 0);
  }
  QNOTEID write(const std::string& source, int seconds, const std::string& body, const std::string& events) {
    QNOTEID id = 0;
    qa::Items items = {{"Form", qa::ItemValue::text("Replication")},
                       {"Server", qa::ItemValue::text("CN=Alpha/O=Acme")},
                       {"SourceServer", qa::ItemValue::text(source)},
                       {"StartTime", qa::ItemValue::time(secondsFromNow(-seconds))},
                       {"FinishTime", qa::ItemValue::time(secondsFromNow(0))}};
    if (!body.empty()) items.push_back({"Body", qa::ItemValue::text(body)});
    if (!events.empty()) items.push_back({"Events", qa::ItemValue::text(events)});
    EXPECT_EQ(qa::WriteDocument(data_ + "/log.qsf", "Replication", items, &id), 0);
    return id;
  }
  void setModified(QNOTEID id, int secondsFromNowValue) {
    TIMEDATE t = secondsFromNow(secondsFromNowValue);
    ASSERT_EQ(qa::SetNoteTimes(data_ + "/log.qsf", id, t, t), 0);
  }
  static std::vector<Figures> walk(ReplicationLog& log) {
    std::vector<Figures> out;
    for (;;) {
      Figures f{};
      char name[256] = "";
      if (log.GetServerInfo(name, &f.stats) != 0) break;
      f.name = name;
      out.push_back(f);
    }
    return out;
  }
};

TEST_F(ReplicationLogTest, SumsEachSourceServerByDirection) {
  write("CN=Beta/O=Acme", 90,
        lines("Alpha", "Beta", "sales.qsf", "2\t1\t3", "4\t0\t1", "1,234.5", "7.25") +
            lines("Alpha", "Beta", "hr.qsf", "1,000\t0\t0", "0\t0\t0", "0.5", "0.0"),
        "Unable to replicate with server CN=Beta/O=Acme: Server not responding\n"
        "Unable to replicate hr.qsf: You are not authorized to perform that operation\n"
        "Replication is disabled for old.qsf");
  // A flat source name is found in the address book; a second document of the same server adds to it.
  write("Beta", 30, lines("Alpha", "Beta", "sales.qsf", "1\t1\t1", "1\t1\t1", "1.0", "2.0"), "");
  write("CN=Gamma/O=Acme", 60, lines("Alpha", "Gamma", "mail.box", "5\t0\t0", "0\t0\t6", "3.0", "4.0"), "");

  ReplicationLog log(session_, {});
  ASSERT_EQ(log.Search(30), 0u);
  std::vector<Figures> all = walk(log);
  ASSERT_EQ(all.size(), 2u);
  const REPLICA_STATS& beta = all[0].stats;
  EXPECT_EQ(all[0].name, "Beta/Acme");
  EXPECT_EQ(beta.documents[0], 6u + 1000u + 3u);  // pulled lines: 2+1+3, 1000 (digit groups), 1+1+1
  EXPECT_EQ(beta.documents[1], 5u + 0u + 3u);
  EXPECT_DOUBLE_EQ(beta.kbReceived[0], 1234.5 + 0.5 + 1.0);
  EXPECT_DOUBLE_EQ(beta.kbSent[1], 7.25 + 0.0 + 2.0);
  EXPECT_DOUBLE_EQ(beta.kbSent[0], 0.0);
  EXPECT_DOUBLE_EQ(beta.kbReceived[1], 0.0);
  EXPECT_NEAR(beta.minutes, 2.0, 0.05);  // 90 s and 30 s
  EXPECT_EQ(beta.missed, 2u) << "the unreachable server is not counted; the failed and the disabled are";
  EXPECT_EQ(beta.completed, 0u);

  EXPECT_EQ(all[1].name, "Gamma/Acme");
  EXPECT_EQ(all[1].stats.documents[0], 5u);
  EXPECT_EQ(all[1].stats.documents[1], 6u);
  EXPECT_EQ(all[1].stats.missed, 0u);
  EXPECT_EQ(log.GetServerInfo(nullptr, nullptr), 1);
}

TEST_F(ReplicationLogTest, PatternsSelectTheDatabaseLinesOnly) {
  write("CN=Beta/O=Acme", 120,
        lines("Alpha", "Beta", "sales/east.qsf", "1\t0\t0", "2\t0\t0", "1.0", "2.0") +
            lines("Alpha", "Beta", "hr.qsf", "10\t0\t0", "20\t0\t0", "10.0", "20.0"),
        "Unable to replicate hr.qsf: refused");
  ReplicationLog log(session_, {"SALES/*"});
  ASSERT_EQ(log.Search(30), 0u);
  std::vector<Figures> all = walk(log);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].stats.documents[0], 1u);
  EXPECT_EQ(all[0].stats.documents[1], 2u);
  EXPECT_DOUBLE_EQ(all[0].stats.kbReceived[0], 1.0);
  EXPECT_DOUBLE_EQ(all[0].stats.kbSent[1], 2.0);
  EXPECT_NEAR(all[0].stats.minutes, 2.0, 0.05);
  EXPECT_EQ(all[0].stats.missed, 1u);
}

TEST_F(ReplicationLogTest, EachSearchCoversWhatWasWrittenSinceThePrevious) {
  QNOTEID old =
      write("CN=Beta/O=Acme", 60, lines("Alpha", "Beta", "a.qsf", "9\t0\t0", "0\t0\t0", "0", "0"), "");
  setModified(old, -3600);  // an hour ago: before the first search's window of 30 minutes
  write("CN=Beta/O=Acme", 60, lines("Alpha", "Beta", "a.qsf", "1\t0\t0", "0\t0\t0", "0", "0"), "");
  // A document no search has been able to read fully yet: it carries a time after the searches begin.
  QNOTEID late =
      write("CN=Gamma/O=Acme", 60, lines("Alpha", "Gamma", "a.qsf", "4\t0\t0", "0\t0\t0", "0", "0"), "");
  setModified(late, 3600);

  ReplicationLog log(session_, {});
  ASSERT_EQ(log.Search(30), 0u);
  std::vector<Figures> first = walk(log);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].stats.documents[0], 1u);
  EXPECT_EQ(first[1].stats.documents[0], 4u);

  write("CN=Beta/O=Acme", 60, lines("Alpha", "Beta", "a.qsf", "2\t0\t0", "0\t0\t0", "0", "0"), "");
  ASSERT_EQ(log.Search(30), 0u);
  std::vector<Figures> second = walk(log);
  ASSERT_EQ(second.size(), 2u) << "servers met before stay listed";
  EXPECT_EQ(second[0].stats.documents[0], 2u) << "only the document written since";
  EXPECT_EQ(second[1].stats.documents[0], 0u) << "a document is counted by one search only";
  EXPECT_DOUBLE_EQ(second[1].stats.minutes, 0.0);

  ASSERT_EQ(log.Search(30), 0u);
  for (const Figures& f : walk(log)) EXPECT_EQ(f.stats.documents[0], 0u) << f.name;

  log.Clear();
  EXPECT_TRUE(walk(log).empty());
}

// The clock stands still between its steps, so a search begins in the hundredth of a second a document is
// written in: one written there before the search is counted by it alone, one written there after it by the
// next search.
TEST_F(ReplicationLogTest, DocumentsOfTheHundredthASearchBeganInAreCountedOnce) {
  os::clock::Fake fake(os::clock::now());
  auto beta = [&](const char* pulled) {
    write("CN=Beta/O=Acme", 60, lines("Alpha", "Beta", "a.qsf", pulled, "0\t0\t0", "0", "0"), "");
  };
  ReplicationLog log(session_, {});
  auto pulled = [&] {
    EXPECT_EQ(log.Search(30), 0u);
    std::vector<Figures> found = walk(log);
    return found.size() == 1 ? found[0].stats.documents[0] : 0u;
  };
  fake.advance(1000);
  beta("1\t0\t0");
  EXPECT_EQ(pulled(), 1u);
  fake.advance(1000);
  EXPECT_EQ(pulled(), 0u) << "the document written before the first search began, in its hundredth";
  beta("2\t0\t0");
  EXPECT_EQ(pulled(), 2u) << "the document written after the second search began, in its hundredth";
  EXPECT_EQ(pulled(), 0u);
}

TEST_F(ReplicationLogTest, MissingLogDatabaseThrowsItsStatus) {
  ASSERT_EQ(QSFDbDelete("log.qsf"), 0);
  ReplicationLog log(session_, {});
  EXPECT_THROW(log.Search(30), OQSTATUS);
}
}  // namespace
