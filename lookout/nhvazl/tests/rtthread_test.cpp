// The response-time thread on the test's fake clock: its waits pass at once, its periods follow the
// settings document, and its statistics go when it stops. A program of its own: the sample writer keeps
// its current document for the whole process.
#include <gtest/gtest.h>
#include <quillo/qnames.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "lookout_fixture.h"
#include "os/clock.h"
#include "responsetime.h"
#include "testing/servers.h"
#include "workthreads.h"

namespace {

class ResponseTimeThread : public lookouttest::LookoutDbTest {};

TEST_F(ResponseTimeThread, WritesEachPeriodWhileOnAndDeletesAtStop) {
  createStatsDb();
  SetDatabaseDirectories("halvern", "");
  char own[256] = "";
  ASSERT_EQ(GetServerName(own), 0);
  // A frequency below one minute counts as one: the wait still ends.
  addDoc("Monitoring Parameters", {{"EnableActivityLogging", std::string("Enable Activity Logging")},
                                   {"Activity_Logging_Frequency", 0.0}});
  SetLookoutDatabasePath("halvern/hvazl.qsf");
  responseTimeLogger().Clear();
  responseTimeLogger().AddResponseTime("beta", 40);
  os::clock::Fake clock({1700000000, 0});
  g_nListReady = 1;
  // The fake clock lets periods pass at once, and a period without a sample deletes the statistic again: a
  // sample in every period keeps it published long enough to be seen.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding) {
      responseTimeLogger().AddResponseTime("beta", 40);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread rt([&] { RunRTThread(session_, nullptr, 0); });
  const std::string stat = ResponseTimeLogger::StatisticName(own, "beta");
  bool seen = hvtest::waitFor([&] { return lookouttest::published().count(stat) == 1; }, 30000);
  feeding = false;
  feeder.join();
  g_bShutdown = true;
  rt.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(lookouttest::published().count(stat), 0u);
  EXPECT_TRUE(responseTimeLogger().IsEmpty());
}

TEST_F(ResponseTimeThread, OffWritesNothing) {
  createStatsDb();
  SetDatabaseDirectories("halvern", "");
  char own[256] = "";
  ASSERT_EQ(GetServerName(own), 0);
  addDoc("Monitoring Parameters",
         {{"EnableActivityLogging", std::string()}, {"Activity_Logging_Frequency", 1.0}});
  SetLookoutDatabasePath("halvern/hvazl.qsf");
  responseTimeLogger().Clear();
  responseTimeLogger().AddResponseTime("delta", 40);
  os::clock::Fake clock({1700000000, 0});
  g_nListReady = 1;
  std::thread rt([&] { RunRTThread(session_, nullptr, 0); });
  // Well past several five-minute periods of the fake clock.
  hvtest::waitFor([&] { return os::clock::now().seconds > 1700000000 + 3600; }, 30000);
  EXPECT_GT(os::clock::now().seconds, 1700000000 + 3600);
  EXPECT_EQ(lookouttest::published().count(ResponseTimeLogger::StatisticName(own, "delta")), 0u);
  g_bShutdown = true;
  rt.join();
}

}  // namespace
