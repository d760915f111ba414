// The availability service as the agent runs it: AvailabilityStats on a thread of its own, its settings from
// UpdateAvailStatsParameters. The service's five-second steps run on the platform clock made fast.
#include "hvstats/hvstats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "os/env.h"

#include "stats_fixture.h"

namespace {
using namespace statstest;

const bool kFastClock = [] { return ::setenv("HALVERN_TIME_FACTOR", "1000", 1) == 0; }();
constexpr const char* kEarlier = "01/05/2026 10:00:00 AM";

bool waitFor(const std::function<bool()>& condition, int ms = 8000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class ServiceTest : public StatsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFastClock);
    StatsTest::SetUp();
  }
  void TearDown() override {
    if (service_.joinable()) stop();
    StatsTest::TearDown();
  }
  // As the agent starts it: the settings first, then the service on its thread.
  void start(const std::string& calculationTime = "11:45 PM", int statusDatabase = 0) {
    calculationTime_ = calculationTime;
    UpdateAvailStatsParameters(1, calculationTime_.data(), 1, nullptr, statusDatabase);
    ended_ = false;
    service_ = std::thread([this] {
      AvailabilityStats(1, calculationTime_.data(), data_.data());
      ended_ = true;
    });
  }
  // The agent switches the feature off; the service ends within one step.
  void stop() {
    UpdateAvailStatsParameters(1, calculationTime_.data(), 0, nullptr, state().statusDatabase);
    EXPECT_TRUE(waitFor([this] { return ended_.load(); }, 5000)) << "the service did not end";
    if (ended_) service_.join();
  }
  std::vector<std::map<std::string, std::string>> statuses(const char* file = kStatsDb) {
    return documents(file, "Server Status Log");
  }
  bool upLogged(const char* file = kStatsDb) {
    return waitFor([&] {
      for (auto& d : statuses(file))
        if (d["Status"] == "Up") return true;
      return false;
    });
  }
  static int count(const std::vector<std::map<std::string, std::string>>& docs, const std::string& status) {
    int n = 0;
    for (const auto& d : docs) {
      auto server = d.find("ServerName");
      n += d.at("Status") == status && server != d.end() && server->second == kSelf;
    }
    return n;
  }

  // In a process of its own: the task's stop request reaches the process through its control pipe, read from
  // the first stop check on, so the pipe is in place before the service starts.
  int stopTheTaskWhileRunning() {
    int fds[2];
    if (::pipe(fds) != 0) return 2;
    os::env::set("QUILLO_TASK_FD", std::to_string(fds[0]));
    start();
    if (!upLogged()) return 3;
    if (::write(fds[1], "QUIT\n", 5) != 5) return 4;
    if (!waitFor([this] { return ended_.load(); }, 5000)) return 5;
    service_.join();
    const int downs = count(statuses(), "Down");
    return downs == 1 ? 0 : 10 + downs;
  }

  std::thread service_;
  std::atomic<bool> ended_{false};
  std::string calculationTime_;
};

TEST_F(ServiceTest, FirstStartLogsUpAndRemembersTheCalculationTime) {
  start();
  ASSERT_TRUE(upLogged());
  ASSERT_TRUE(waitFor([] { return !setting(kLastAvailabilityTime).empty(); }));
  const TIMEDATE calculated = at(setting(kLastCalculationTime));
  const TIMEDATE current = now();
  EXPECT_LT(std::abs(qcTimeDiffFloat(&current, &calculated)), 60.0);
  // The next calculation is the configured time of day still to come (read under the service's lock: its
  // loop sets it anew at every step).
  TIMEDATE next{};
  {
    Locked lock(state().parameterMutex);
    next = state().nextCalculationTime;
  }
  EXPECT_GE(qcTimeCompare(&next, &calculated), 0);
  EXPECT_NE(timeText(next).find(" 11:45:00 PM"), std::string::npos);
  auto stats = published();  // no report yet: the start-up publish gives a hundred
  EXPECT_EQ(stats["Daily"], "100");
  EXPECT_EQ(stats["Yearly"], "100");
  stop();
  auto docs = statuses();
  EXPECT_EQ(count(docs, "Up"), 1);
  EXPECT_EQ(count(docs, "Down"), 0) << "a feature switched off leaves no Down";
}

TEST_F(ServiceTest, TheStatusLogGoesToTheChosenDatabase) {
  createDb(kStatusDb);
  start("11:45 PM", 1);
  ASSERT_TRUE(upLogged(kStatusDb));
  stop();
  EXPECT_TRUE(statuses(kStatsDb).empty());
}

TEST_F(ServiceTest, ARestartAfterACrashLogsTheMissingDown) {
  struct Case {
    const char* what;
    std::vector<StatusRecord> since;  // records written after the last availability time
    int downs;
  };
  const TIMEDATE later = shifted(at(kEarlier), 600);
  const std::vector<Case> cases = {
      {"nothing since", {}, 1},
      {"only another server's records", {{"Beta/Acme", "Up", later}}, 1},
      {"a record without a server name counts", {{"", "Up", later}}, 0},
      {"an orderly stop wrote its Down", {{kSelf, "Down", later}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    createDb(kStatsDb);
    ASSERT_EQ(SetParamString(kLastAvailabilityTime, kEarlier, kSection), 1);
    for (const StatusRecord& r : c.since) writeStatus(r);
    start();
    ASSERT_TRUE(upLogged());
    stop();
    auto docs = statuses();
    EXPECT_EQ(count(docs, "Down"), c.downs);
    EXPECT_EQ(count(docs, "Up"), 1);
    if (c.since.empty()) {
      for (auto& d : docs)
        if (d["Status"] == "Down") {
          EXPECT_EQ(d["StatusTime"], kEarlier);
        }
    }
  }
}

TEST_F(ServiceTest, AnInvalidCalculationTimeFallsBackToQuarterToMidnight) {
  start("25:99");
  ASSERT_TRUE(upLogged());
  stop();
  EXPECT_NE(timeText(state().configuredCalculationTime).find(" 11:45:00 PM"), std::string::npos);
  std::vector<std::string> lines;
  for (const std::string& line : serverLog())
    if (line.find("Calculation Time") != std::string::npos || line.find("Quillo Error") != std::string::npos)
      lines.push_back(line.substr(23));  // without the date and time
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Calculation Time setting is invalid:  25:99");
  EXPECT_EQ(lines[1].rfind("Quillo Error (1038): ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("Using default Calculation Time of: ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(" 11:45:00 PM"), std::string::npos) << lines[2];
}

TEST_F(ServiceTest, TheLastAvailabilityTimeIsRewrittenAtEveryPass) {
  start();
  ASSERT_TRUE(waitFor([] { return !setting(kLastAvailabilityTime).empty(); }));
  const std::string first = setting(kLastAvailabilityTime);
  EXPECT_TRUE(waitFor([&] { return setting(kLastAvailabilityTime) != first; }, 5000));
  stop();
}

TEST_F(ServiceTest, ADueCalculationRunsOnItsOwnThread) {
  // Calculated yesterday; the configured time of day passed two minutes ago.
  const TIMEDATE current = now();
  ASSERT_EQ(SetParamString(kLastCalculationTime, timeText(shifted(current, -86400)).c_str(), kSection), 1);
  const std::string passed = timeText(shifted(current, -120));
  writeStatus({kSelf, "Up", shifted(current, -400 * 86400)});
  start(passed.substr(passed.find(' ') + 1));
  ASSERT_TRUE(waitFor([&] { return !documents(kStatsDb, "Statistics Report").empty(); }));
  ASSERT_TRUE(waitFor([] { return state().calculationDue == 0; }));
  stop();
  auto reports = documents(kStatsDb, "Statistics Report");
  ASSERT_EQ(reports.size(), 1u) << "one calculation per due time";
  EXPECT_EQ(reports[0]["Availability.Daily"], "1");
  const TIMEDATE calculated = at(setting(kLastCalculationTime));
  EXPECT_LT(std::abs(qcTimeDiffFloat(&current, &calculated)), 60.0);
  EXPECT_EQ(published()["Daily"], "100");
}
TEST_F(ServiceTest, AStopOfTheTaskEndsTheServiceWithADown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT({ std::exit(stopTheTaskWhileRunning()); }, ::testing::ExitedWithCode(0), "");
}
}  // namespace
