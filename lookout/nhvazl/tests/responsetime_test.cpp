// Response-time averages per period, and their publication as server statistics with a sample in the
// statistics database.
#include "responsetime.h"

#include <gtest/gtest.h>
#include <quillo/qnames.h>

#include <map>
#include <string>
#include <vector>

#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "lookout_fixture.h"

namespace {

TEST(ResponseTimeAverage, AveragingRule) {
  struct Case {
    std::vector<std::int32_t> samples;
    double average;
  };
  // One -1 makes the whole average -1, wherever it stands among the samples. No samples give -2,
  // which keeps an empty period apart from a true average of 0.
  const std::vector<Case> cases = {
      {{100, 200, 300}, 200}, {{100, -1}, -1}, {{-1, 100, 200}, -1}, {{}, -2}, {{0}, 0}, {{7}, 7},
  };
  for (const Case& c : cases) {
    ResponseTimeAverage a;
    for (std::int32_t s : c.samples) a.Add(s);
    EXPECT_EQ(a.GetAverage(), c.average) << c.samples.size();
    // Missing responses are counted too: {100, -1} has a count of 2.
    EXPECT_EQ(a.Count(), c.samples.size());
    a.Reset();
    EXPECT_EQ(a.GetAverage(), -2);  // a new period
  }
}

class ResponseTimeDb : public lookouttest::LookoutDbTest {
 protected:
  void SetUp() override {
    LookoutDbTest::SetUp();
    if (HasFatalFailure()) return;
    // WriteToDb needs this database and throws without it, as the last test shows.
    createStatsDb();
    SetDatabaseDirectories("halvern", "");
    char own[256] = "";
    // The server's own name is part of each statistic's name, so the tests ask for it instead of
    // assuming one.
    ASSERT_EQ(GetServerName(own), 0);
    own_ = own;
    logger_.Clear();
  }
  void TearDown() override {
    // Published statistics outlive the logger's entries; left behind, they would break a test that
    // expects to start with none.
    logger_.DeleteStatistics();
    LookoutDbTest::TearDown();
  }
  // Every text of every item of the sample documents, one string.
  std::string stored() {
    OQDatabase d;
    session_.GetDatabase(d, "halvern/hvstats.qsf");
    d.Open();
    OQNoteArray notes;
    d.GetDocuments(notes);
    std::string all;
    for (DWORD i = 0; i < notes.GetCount(); ++i) {
      OQNote n = notes[i];
      n.Open();
      OQItemArray items;
      n.GetItems(0xFFFFFFFFu, items);
      for (DWORD k = 0; k < items.GetCount(); ++k) {
        OQString t;
        // Items that give no text are passed over. The line break keeps neighbouring texts apart,
        // so a search cannot match across two items.
        if (items[k].GetText(t, ";") == 0) all += t.str() + "\n";
      }
      n.Close();
    }
    d.Close();
    return all;
  }
  std::string name(const std::string& watched) { return ResponseTimeLogger::StatisticName(own_, watched); }

  ResponseTimeLogger logger_;
  std::string own_;
};

TEST_F(ResponseTimeDb, WritePublishesStoresAndStartsANewPeriod) {
  // The result 1 means success and is not a number of entries: it is the same here with none and
  // below with three.
  EXPECT_EQ(logger_.WriteToDb(session_), 1);  // nothing polled: nothing written
  EXPECT_TRUE(lookouttest::published().empty());

  for (int v : {100, 200, 300}) logger_.AddResponseTime("alpha", v);
  logger_.AddResponseTime("beta", 50);
  logger_.AddResponseTime("beta", ResponseTimeLogger::kMissingResponse);
  logger_.AddResponseTime("gamma", 10);
  EXPECT_EQ(logger_.GetCount(), 3u);
  ASSERT_EQ(logger_.WriteToDb(session_), 1);
  std::map<std::string, double> stats = lookouttest::published();
  EXPECT_EQ(stats[name("alpha")], 200);
  EXPECT_EQ(stats[name("beta")], -1);
  EXPECT_EQ(stats[name("gamma")], 10);
  EXPECT_EQ(name("alpha"), "ResponseTime.from." + own_ + ".to.alpha");
  std::string samples = stored();
  EXPECT_NE(samples.find(name("alpha")), std::string::npos) << samples;
  EXPECT_NE(samples.find(name("beta")), std::string::npos);

  // A server polled in this period only stays; one not polled again loses its statistic.
  logger_.AddResponseTime("beta", 70);
  // The write before closed the period, so beta's missing response no longer counts and its
  // average is 70 instead of -1.
  ASSERT_EQ(logger_.WriteToDb(session_), 1);
  stats = lookouttest::published();
  EXPECT_EQ(stats.count(name("alpha")), 0u);
  EXPECT_EQ(stats[name("beta")], 70);
  EXPECT_EQ(logger_.GetCount(), 3u);  // the entries stay

  // Deleting the statistics and clearing the entries are separate steps, so each is called and
  // checked by itself.
  logger_.DeleteStatistics();
  EXPECT_TRUE(lookouttest::published().empty());
  logger_.Clear();
  EXPECT_TRUE(logger_.IsEmpty());
}

TEST(ResponseTimeLogger, NamesDifferingInCaseAreTwoEntries) {
  ResponseTimeLogger l;
  l.AddResponseTime("Alpha", 1);
  l.AddResponseTime("alpha", 2);
  l.AddResponseTime("alpha", 3);
  // "Alpha" has one entry, and both samples for "alpha" share the other.
  EXPECT_EQ(l.GetCount(), 2u);
}

TEST_F(ResponseTimeDb, MissingStatisticsDatabaseThrows) {
  // Takes away the file that SetUp created, so the write has nothing to open.
  std::filesystem::remove(data_ + "/halvern/hvstats.qsf");
  logger_.AddResponseTime("alpha", 5);
  EXPECT_ANY_THROW(logger_.WriteToDb(session_));
  // The lock is free again: samples are still taken.
  logger_.AddResponseTime("alpha", 6);
  EXPECT_EQ(logger_.GetCount(), 1u);
}

}  // namespace
