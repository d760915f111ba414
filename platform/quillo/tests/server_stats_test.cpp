// The server's own statistics: the request counts against a clock the test moves, then a real qserver whose
// published figures follow the requests sent to it.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qnet.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/transstats.h"
#include "testing/servers.h"

namespace quillo::server {
void PrintTo(const TransactionStats::Figures& f, std::ostream* os) {
  *os << "total " << f.total << ", per minute " << f.perMinute << ", peak " << f.peak << ", users "
      << f.users;
}
}  // namespace quillo::server

namespace {

using quillo::server::TransactionStats;
using Figures = TransactionStats::Figures;

class TransactionStatsTest : public ::testing::Test {
 protected:
  std::int64_t now_ = 1'000'000;
  TransactionStats::Windows windows_{30'000, 900'000};
  TransactionStats stats_{[this] { return now_; }, [this] { return windows_; }};

  void requestsAt(std::int64_t at, int n, const std::string& who = "CN=Alpha/O=Test") {
    now_ = at;
    for (int i = 0; i < n; ++i) stats_.request(who);
  }
};

TEST_F(TransactionStatsTest, RateFollowsTheWindowScaledToAMinuteAndThePeakStays) {
  const std::int64_t t0 = now_;
  requestsAt(t0, 1);
  requestsAt(t0 + 10'000, 1);
  requestsAt(t0 + 20'000, 1);
  struct Case {
    std::int64_t at;
    std::uint32_t perMinute;
  } cases[] = {
      {t0 + 20'000, 6},                    // three requests in 30 s
      {t0 + 29'999, 6}, {t0 + 30'000, 4},  // the first one has left the window
      {t0 + 49'999, 2}, {t0 + 50'000, 0},
  };
  for (const auto& c : cases) {
    now_ = c.at;
    EXPECT_EQ(stats_.figures(), (Figures{3, c.perMinute, 6, 1})) << c.at - t0;
  }

  requestsAt(t0 + 100'000, 2);
  EXPECT_EQ(stats_.figures(), (Figures{5, 4, 6, 1}));
  requestsAt(t0 + 100'500, 3);
  EXPECT_EQ(stats_.figures(), (Figures{8, 10, 10, 1}));
}

TEST_F(TransactionStatsTest, ABurstBetweenTwoReadingsStillSetsThePeak) {
  windows_.rateMs = 1'000;
  requestsAt(now_, 4);
  now_ += 5'000;  // nothing read while the burst was in the window
  EXPECT_EQ(stats_.figures(), (Figures{4, 0, 240, 1}));
}

TEST_F(TransactionStatsTest, UsersAreDistinctNamesOfTheirWindow) {
  windows_.usersMs = 60'000;
  const std::int64_t t0 = now_;
  requestsAt(t0, 2, "CN=Alpha/O=Test");
  requestsAt(t0 + 1'000, 1, "cn=alpha/o=test");  // names match without regard to case
  requestsAt(t0 + 2'000, 1, "CN=Dave/O=Test");
  requestsAt(t0 + 3'000, 1, "");  // no identity: a request, not a user
  EXPECT_EQ(stats_.figures().users, 2u);
  EXPECT_EQ(stats_.users(), (std::vector<std::string>{"CN=Alpha/O=Test", "CN=Dave/O=Test"}));

  now_ = t0 + 61'000;  // Alpha's last request was at t0 + 1 s
  EXPECT_EQ(stats_.users(), std::vector<std::string>{"CN=Dave/O=Test"});
  requestsAt(t0 + 61'500, 1, "CN=Alpha/O=Test");
  now_ = t0 + 62'000;
  EXPECT_EQ(stats_.figures().users, 1u);
  EXPECT_EQ(stats_.users(), std::vector<std::string>{"CN=Alpha/O=Test"});
}

// Threads count in shards of their own: every request of every thread is in the figures.
TEST_F(TransactionStatsTest, RequestsOfManyThreadsAllCount) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) stats_.request(i % 2 ? "CN=T" + std::to_string(t) + "/O=Test" : "");
    });
  for (auto& t : threads) t.join();
  const std::uint32_t n = kThreads * kEach;
  EXPECT_EQ(stats_.figures(), (Figures{n, n * 2, n * 2, kThreads}));  // a 30 s window
}

// A window changed while running keeps the requests that fall within it; one longer than a minute counts in
// slots of a thousandth of a minute's worth, here 10 ms, and its rate follows it as well.
TEST_F(TransactionStatsTest, AChangedWindowKeepsTheRequestsWithinIt) {
  const std::int64_t t0 = now_;
  requestsAt(t0, 1);
  requestsAt(t0 + 10'000, 1);
  requestsAt(t0 + 20'000, 1);
  EXPECT_EQ(stats_.figures(), (Figures{3, 6, 6, 1}));
  windows_.rateMs = 15'000;  // the first request is out of it: two in 15 s
  EXPECT_EQ(stats_.figures(), (Figures{3, 8, 8, 1}));
  windows_.rateMs = 600'000;  // ten minutes; what the shorter window left out stays out
  EXPECT_EQ(stats_.figures(), (Figures{3, 0, 8, 1}));
  for (int k = 1; k <= 660; ++k) requestsAt(t0 + 20'000 + k * 1'000, 1);
  // the last ten minutes hold 600 of them: the window ends at t0 + 680 s
  EXPECT_EQ(stats_.figures(), (Figures{663, 60, 60, 1}));
  now_ += 1'000;
  EXPECT_EQ(stats_.figures().perMinute, 59u);
}

// A statistic of the process's own server, read from its state file (no request to the server).
struct Stat {
  std::uint16_t type = 0;
  std::uint32_t number = 0;
  TIMEDATE time{};
};
std::optional<Stat> serverStat(const char* name) {
  std::optional<Stat> out;
  StatTraverse(
      "Server", name,
      [](void* ctx, const char*, const char*, std::uint16_t type, const void* value) -> QSTATUS {
        Stat s;
        s.type = type;
        if (type == STAT_TYPE_NUMBER) s.number = *static_cast<const std::uint32_t*>(value);
        if (type == STAT_TYPE_TIME) s.time = *static_cast<const TIMEDATE*>(value);
        *static_cast<std::optional<Stat>*>(ctx) = s;
        return 0;
      },
      &out);
  return out;
}

std::optional<std::uint32_t> statNumber(const char* name) {
  auto s = serverStat(name);
  if (!s || s->type != STAT_TYPE_NUMBER) return std::nullopt;
  return s->number;
}

struct Trans {
  std::optional<std::uint32_t> total, perMinute, peak;
  bool operator==(const Trans&) const = default;
};

Trans trans() {
  return {statNumber("Trans.Total"), statNumber("Trans.PerMinute"), statNumber("Trans.PerMinute.Peak")};
}

std::string describe(const Trans& t) {
  auto s = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  return "total " + s(t.total) + ", per minute " + s(t.perMinute) + ", peak " + s(t.peak);
}

class ServerStatsTest : public hvtest::ServersTest {
 protected:
  // Waits until the published figures are `want`; the last ones seen otherwise.
  static bool transReaches(const Trans& want, Trans& seen) {
    return hvtest::waitFor([&] { return (seen = trans()) == want; });
  }
  static void ping(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(NSPingServer(nullptr, nullptr, nullptr), 0);
  }
};

TEST_F(ServerStatsTest, TransactionFiguresFollowTheRequests) {
  // A 2 s window makes each request 30 per minute; figures are published every 20 ms.
  const std::string name = "CN=Counter/O=Test";
  hvtest::Server& server = startServer(name, {{"StatsInterval", "2"}, {"StatsPublishInterval", "20"}});
  ASSERT_TRUE(server.running());
  const std::string& ini = server.ini();
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);

  Trans seen;
  EXPECT_TRUE(transReaches({0, 0, 0}, seen)) << describe(seen);
  ping(4);
  EXPECT_TRUE(transReaches({4, 120, 120}, seen)) << describe(seen);
  // The window empties, the peak stays.
  EXPECT_TRUE(transReaches({4, 0, 120}, seen)) << describe(seen);
  ping(2);
  EXPECT_TRUE(transReaches({6, 60, 120}, seen)) << describe(seen);

  EXPECT_EQ(statNumber("Users"), 1u);  // the server's own identity made them all
  std::string clientIni = rootPath() + "/client.ini";
  std::ofstream(clientIni) << "[Quillo]\nDirectory=" << rootPath() << "\nUserName=CN=Dave/O=Test\n";
  qcRuntimeTerm();
  ASSERT_EQ(qcRuntimeInit(clientIni.c_str()), 0);
  ASSERT_EQ(NSPingServer("Counter", nullptr, nullptr), 0);
  qcRuntimeTerm();
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  EXPECT_TRUE(hvtest::waitFor([] { return statNumber("Users") == 2u && statNumber("Trans.Total") == 7u; }))
      << describe(trans());
  EXPECT_EQ(hvtest::console("show users"), "CN=Counter/O=Test\nCN=Dave/O=Test");

  // Published on the port as well, for other servers' readers.
  std::string shown = hvtest::console("show statistics Server.Trans.*");
  EXPECT_NE(shown.find("Server.Trans.PerMinute.Peak = "), std::string::npos) << shown;
  EXPECT_NE(shown.find("Server.Trans.Total = "), std::string::npos) << shown;
}

TEST_F(ServerStatsTest, StartTimeAndRunningTasks) {
  const std::string name = "CN=Tasks/O=Test";
  hvtest::Server& server = addServer(name, {{"StatsPublishInterval", "20"}});
  TIMEDATE before;
  qcTimeNow(&before);
  ASSERT_TRUE(server.start());
  runAs(server);
  ASSERT_TRUE(hvtest::waitFor([] { return statNumber("Tasks") == 0u; }));

  auto started = serverStat("Time.Start");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->type, STAT_TYPE_TIME);
  TIMEDATE after;
  qcTimeNow(&after);
  EXPECT_LE(qcTimeCompare(&before, &started->time), 0);
  EXPECT_LE(qcTimeCompare(&started->time, &after), 0);

  std::string loaded = hvtest::console("load testtaskprog");
  ASSERT_EQ(loaded.rfind("Task testtaskprog loaded", 0), 0u) << loaded;
  EXPECT_TRUE(hvtest::waitFor([] { return statNumber("Tasks") == 1u; }));
  EXPECT_EQ(hvtest::console("tell testtaskprog quit"), "Told 1 task(s) testtaskprog to quit");
  EXPECT_TRUE(hvtest::waitFor([] { return statNumber("Tasks") == 0u; }));
}

}  // namespace
