// The server's log database and state file under concurrent console and statistics requests: no served
// request loses its "Session" document or its statistic, across a restart and a crash-stop.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "restart.h"
#include "testing/quillo.h"
#include "testing/servers.h"

using namespace quillo;

namespace {

using hvtest::console;
using hvtest::waitFor;

class ServerLogTest : public hvtest::ServersTest {
 protected:
  // The console commands of the "Session" documents in the server's log database, read by a handle of this
  // process (after a crash, the file as the next opener recovers it).
  static std::multiset<std::string> sessions(const hvtest::Server& s) {
    std::multiset<std::string> out;
    hvtest::forEachDoc(s.dataDir() + "/log.qsf", [&](QNOTEHANDLE n) {
      if (hvtest::itemText(n, "Form") == "Session") out.insert(hvtest::itemText(n, "Events"));
    });
    return out;
  }

  static std::string statistic(const char* server, const std::string& name) {
    QMEMHANDLE h = 0;
    uint32_t len = 0;
    if (QSFGetServerStats(server, "Burst", name.c_str(), &h, &len)) return "?";
    std::string text(static_cast<const char*>(qcMemLock(h)), len);
    qcMemUnlock(h);
    qcMemFree(h);
    return text;
  }

  // Threads sending "set statistic" commands, each followed by a statistics request that must show it.
  // Returns the commands that were answered; `wrong` counts answers that were not what they must be.
  std::set<std::string> burst(const char* server, const std::string& tag, int threads, int each,
                              std::atomic<int>& wrong, const std::atomic<bool>* stop = nullptr) {
    std::mutex mu;
    std::set<std::string> answered;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        std::string name = tag + std::to_string(t);
        for (int i = 1; i <= each && !(stop && *stop); ++i) {
          std::string command = "set statistic Burst." + name + " number " + std::to_string(i);
          QSTATUS st = 0;
          std::string reply = console(server, command, &st);
          if (st) return;  // the server is gone
          {
            std::lock_guard lk(mu);
            answered.insert("Console command: " + command);
          }
          if (reply != "Statistic Burst." + name + " set") ++wrong;
          std::string seen = statistic(server, name);
          if (seen != "Burst." + name + " = " + std::to_string(i) + "\n" && !(stop && *stop)) ++wrong;
        }
      });
    for (auto& t : ts) t.join();
    return answered;
  }
};

TEST_F(ServerLogTest, ConcurrentRequestsLoseNoEntryAcrossARestart) {
  hvtest::Server& server = startServer("CN=Ledger/O=Test");
  ASSERT_TRUE(server.running());
  runAs(server);
  std::atomic<int> wrong{0};
  std::set<std::string> answered = burst("Ledger", "A", 8, 10, wrong);
  EXPECT_EQ(answered.size(), 80u);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(sessions(server), std::multiset<std::string>(answered.begin(), answered.end()));

  std::string before = qtest::registrationToken(server.name());
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(console(nullptr, "restart server"), "Server restart in progress");
  ASSERT_TRUE(qtest::restarted(server.name(), before, "Ledger"));
  std::set<std::string> after = burst("Ledger", "B", 8, 5, wrong);
  EXPECT_EQ(after.size(), 40u);
  EXPECT_EQ(wrong, 0);
  answered.insert(after.begin(), after.end());
  answered.insert("Console command: restart server");
  EXPECT_EQ(sessions(server), std::multiset<std::string>(answered.begin(), answered.end()));
  // A starting server empties the state file; what was set since is there.
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(statistic("Ledger", "A" + std::to_string(t)), "") << t;
    EXPECT_EQ(statistic("Ledger", "B" + std::to_string(t)), "Burst.B" + std::to_string(t) + " = 5\n") << t;
  }
  // The server's own lines went on into the log it kept open, before and after the restart.
  auto lines = hvtest::serverLogTexts();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Server started: ", 0) == 0; }),
            2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Server shutdown complete"), 1);
}

// A server killed in the middle of a burst keeps the document of every request it answered; the log is
// whole and takes the next server's writes.
TEST_F(ServerLogTest, ACrashStopMidBurstKeepsEveryAnsweredRequest) {
  hvtest::Server& server = startServer("CN=Brittle/O=Test");
  ASSERT_TRUE(server.running());
  runAs(server);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::set<std::string> answered;
  std::thread clients([&] { answered = burst("Brittle", "C", 8, 1000, wrong, &stop); });
  ASSERT_TRUE(waitFor([&] { return sessions(server).size() >= 40; }));
  stop = true;  // the answers still in flight are not checked against the statistics
  server.kill();
  clients.join();
  EXPECT_EQ(wrong, 0);
  std::multiset<std::string> kept = sessions(server);
  for (const auto& a : answered) EXPECT_EQ(kept.count(a), 1u) << a;  // answered, so committed
  std::set<std::string> distinct(kept.begin(), kept.end());
  EXPECT_EQ(distinct.size(), kept.size());      // none twice
  EXPECT_LE(kept.size(), answered.size() + 8);  // at most the one burst in flight beyond the answers

  ASSERT_TRUE(server.start());
  EXPECT_EQ(console("Brittle", "show server").rfind("Server name: CN=Brittle/O=Test", 0), 0u);
  EXPECT_EQ(sessions(server).count("Console command: show server"), 1u);
}

// The server keeps its log to its history: a document older than that goes at the start and at each purge
// after it; a console command repeated in a loop fills one document that counts the requests.
TEST_F(ServerLogTest, TheServerKeepsItsLogToItsHistoryAndCountsRepeatedRequests) {
  hvtest::Server& server =
      addServer("CN=Keeper/O=Test", {{"LogPurgeInterval", "1"}, {"LogHistoryDays", "3"}});
  runAs(server);
  const std::string log = server.dataDir() + "/log.qsf";
  auto writeAged = [&](const std::string& events, int days) {
    QNOTEID id = 0;
    ASSERT_EQ(admin::WriteDocument(log, "Session", {{"Events", admin::ItemValue::text(events)}}, &id), 0u);
    TIMEDATE then;
    qcTimeNow(&then);
    ASSERT_EQ(qcTimeShift(&then, 0, 0, 0, -days, 0, 0), 0);
    ASSERT_EQ(admin::SetNoteTimes(log, id, then, then), 0u);
  };
  writeAged("Console command: long ago", 4);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(waitFor([&] { return sessions(server).empty(); })) << "purged at the start";
  writeAged("Console command: kept", 2);
  writeAged("Console command: since", 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(console(nullptr, "show server").rfind("Server name: ", 0), 0u);
  const std::multiset<std::string> left{"Console command: kept", "Console command: show server"};
  ASSERT_TRUE(waitFor([&] { return sessions(server) == left; })) << "purged by the next pass";
  double repeats = 0;
  auto counted = [&] {
    repeats = 0;
    hvtest::forEachDoc(log, [&](QNOTEHANDLE n) {
      if (hvtest::itemText(n, "Events") == "Console command: show server")
        QSFItemGetNumber(n, "Repeats", &repeats);
    });
    return repeats;
  };
  EXPECT_EQ(counted(), 5);

  // The same command from many threads at once: their bursts count each one in the same document.
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (console(nullptr, "show server").rfind("Server name: ", 0) != 0) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(sessions(server), left);
  EXPECT_EQ(counted(), 5 + kThreads * kEach);
}

}  // namespace
