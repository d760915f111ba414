// qserver as a real process on loopback: registration, ping states, console, statistics, latency, tasks
// with their control pipe, stop sequence, and the client's answers for servers that are down or unknown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qnet.h>
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "net/net.h"
#include "os/env.h"
#include "os/net.h"
#include "os/proc.h"
#include "raw_connection.h"
#include "restart.h"
#include "store/db.h"
#include "testing/servers.h"

namespace fs = std::filesystem;
using namespace quillo;

namespace {

using hvtest::console;
using hvtest::waitFor;

class ServerTest : public hvtest::ServersTest {
 protected:
  // Tasks here answer their control pipe quickly; a request's bound is a failure bound only (a test's own
  // setting comes later and wins).
  hvtest::Server& addServer(const std::string& name, hvtest::Settings extra = {}) {
    extra.insert(extra.begin(), {{"TaskIdleYield", "10"}, {"NetTimeout", "60000"}});
    return ServersTest::addServer(name, extra);
  }
  hvtest::Server& startServer(const std::string& name, hvtest::Settings extra = {}) {
    hvtest::Server& server = addServer(name, std::move(extra));
    server.start();
    return server;
  }
  int runQserver(const std::vector<std::string>& args) { return hvtest::runQserver(rootPath(), args); }
};

TEST_F(ServerTest, AnswersPingConsoleStatisticsAndLatency) {
  hvtest::Server& alpha = startServer("CN=Alpha/O=Test", {{"ServerBuild", "165"}});
  const std::string& ini = alpha.ini();
  os::proc::Process& s = alpha.process();
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);

  uint32_t load = 0, tasks = 99;
  EXPECT_EQ(NSPingServer("Alpha/Test", &load, &tasks), 0);
  EXPECT_EQ(load, 100u);
  EXPECT_EQ(tasks, 0u);

  uint32_t up = 0, down = 0;
  uint16_t version = 0;
  ASSERT_EQ(QSFGetServerLatency(nullptr, 0, &up, &down, &version), 0);
  EXPECT_EQ(version, 165);
  EXPECT_GE(up, 1u);
  EXPECT_EQ(up, down);

  std::string server = console("Alpha", "sh se");
  EXPECT_NE(server.find("Server name: CN=Alpha/O=Test\n"), std::string::npos) << server;
  EXPECT_NE(server.find("Server build: 165\n"), std::string::npos);
  EXPECT_NE(server.find("Busy: no\nRestricted: no"), std::string::npos);

  struct Case {
    const char* command;
    QSTATUS ping;
  } cases[] = {{"set busy on", QERR_SERVER_BUSY},
               {"set restricted on", QERR_SERVER_RESTRICTED},  // restricted wins over busy
               {"set busy off", QERR_SERVER_RESTRICTED},
               {"se restricted off", 0}};
  for (const auto& c : cases) {
    console(nullptr, c.command);
    EXPECT_EQ(NSPingServer("CN=Alpha/O=Test", nullptr, nullptr), c.ping) << c.command;
  }
  EXPECT_EQ(console(nullptr, "set busy on"), "Server busy: on");
  EXPECT_EQ(console(nullptr, "set loadindex 42"), "Server load index: 42");
  EXPECT_EQ(NSPingServer(nullptr, &load, nullptr), QERR_SERVER_BUSY);
  EXPECT_EQ(load, 42u);

  EXPECT_EQ(console(nullptr, "set statistic Sem.Timeouts text \"name:3 other:7\""),
            "Statistic Sem.Timeouts set");
  QMEMHANDLE h = 0;
  uint32_t len = 0;
  ASSERT_EQ(QSFGetServerStats("Alpha", "Sem", "Timeouts", &h, &len), 0);
  std::string stats = static_cast<const char*>(qcMemLock(h));
  qcMemUnlock(h);
  qcMemFree(h);
  EXPECT_EQ(stats, "Sem.Timeouts = name:3 other:7\n");
  EXPECT_EQ(len, stats.size());
  std::string all = console(nullptr, "show statistics Server.*");
  EXPECT_NE(all.find("Server.Name = CN=Alpha/O=Test"), std::string::npos) << all;
  EXPECT_NE(all.find("Server.Version.Build = 165"), std::string::npos) << all;
  EXPECT_EQ(all.find("Sem.Timeouts"), std::string::npos);
  EXPECT_EQ(console(nullptr, "drop statistic Sem.Timeouts"), "Statistic Sem.Timeouts dropped");

  QSTATUS st = 0;
  EXPECT_EQ(console(nullptr, "show statistics Nothing.*", &st), "");
  EXPECT_EQ(st, QSTS_REMOTE | QERR_CONSOLE_NO_REPLY);
  EXPECT_EQ(console(nullptr, "frobnicate now"), "Unknown command: frobnicate");
  EXPECT_EQ(console(nullptr, "s tasks"), "Unknown command: s");  // ambiguous: show, set
  EXPECT_EQ(console(nullptr, "show config ServerBuild"), "ServerBuild=165");

  EXPECT_EQ(console(nullptr, "exit"), "Server shutdown in progress");
  EXPECT_EQ(s.wait(8000), os::sync::Wait::Signaled);
  EXPECT_EQ(s.exitCode(), 0u);
  EXPECT_FALSE(fs::exists(net::registrationPath("CN=Alpha/O=Test")));
  EXPECT_EQ(NSPingServer("Alpha", nullptr, nullptr), QERR_NO_PATH_TO_SERVER);
}

TEST_F(ServerTest, TasksStartWithTheServerTakeTellsAndStopWithIt) {
  hvtest::Server& server = startServer("CN=Tasker/O=Test", {{"ServerTasks", "testtaskprog"}});
  const std::string& ini = server.ini();
  os::proc::Process& s = server.process();
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);

  std::string tasks;
  ASSERT_TRUE(waitFor([&] {
    return (tasks = console(nullptr, "show tasks")).find("Idle") != std::string::npos;
  })) << tasks;
  std::string header = std::string("Task") + std::string(26, ' ') + "Description\n";
  EXPECT_EQ(tasks.rfind(header + "Database Server" + std::string(15, ' ') +
                            "Listening for connect requests on TCPIP\nTestTask",
                        0),
            0u)
      << tasks;
  uint32_t n = 0;
  EXPECT_EQ(NSPingServer(nullptr, nullptr, &n), 0);
  EXPECT_EQ(n, 1u);

  EXPECT_EQ(console(nullptr, "tell testtaskprog hello there"), "Told 1 task(s) testtaskprog");
  EXPECT_TRUE(
      waitFor([&] { return console(nullptr, "sh ta").find("Told: hello there") != std::string::npos; }));

  QSTATUS st = 0;
  console(nullptr, "load nosuchtask", &st);
  EXPECT_EQ(st, QERR_NO_TASK_PROGRAM);
  std::string loaded = console(nullptr, "l testtaskprog");
  EXPECT_EQ(loaded.rfind("Task testtaskprog loaded (process ", 0), 0u) << loaded;
  EXPECT_TRUE(waitFor([&] {
    std::string t = console(nullptr, "show tasks");
    return t.find("TestTask") != std::string::npos && t.find("TestTask") != t.rfind("TestTask");
  }));

  // A status-line name reaches the task too, and "q" is the short form of quit.
  EXPECT_EQ(console(nullptr, "t TestTask q"), "Told 2 task(s) TestTask to quit");
  EXPECT_TRUE(waitFor([&] { return NSPingServer(nullptr, nullptr, &n) == 0 && n == 0; }));
  EXPECT_EQ(console(nullptr, "tell testtaskprog quit"), "Task testtaskprog is not running");
  EXPECT_EQ(console(nullptr, "show tasks").find("TestTask"), std::string::npos);

  // Tasks loaded again stop with the server.
  std::string again = console(nullptr, "load testtaskprog");
  uint32_t pid = static_cast<uint32_t>(std::stoul(again.substr(again.find("process ") + 8)));
  EXPECT_TRUE(waitFor([&] { return console(nullptr, "show tasks").find("Idle") != std::string::npos; }));
  qcRuntimeTerm();
  EXPECT_EQ(runQserver({"=" + ini, "-q"}), 0);
  EXPECT_FALSE(fs::exists(net::registrationPath("CN=Tasker/O=Test")));
  EXPECT_EQ(s.wait(8000), os::sync::Wait::Signaled);
  EXPECT_EQ(s.exitCode(), 0u);
  EXPECT_FALSE(os::proc::isAlive(pid));
  EXPECT_EQ(runQserver({"=" + ini, "-q"}), 1);  // nobody left to stop
}

// A console verb that loads its task when none runs ("route" loads the router) loads it once, however many
// consoles ask at the same moment: two routers would pass every message on twice.
TEST_F(ServerTest, ConsolesAskingAtOnceLoadOneRouter) {
  hvtest::Server& server = startServer("CN=Router/O=Test", {{"RouterInterval", "60000"}});
  ASSERT_EQ(qcRuntimeInit(server.ini().c_str()), 0);
  constexpr int kConsoles = 8;
  std::atomic<int> ready{0};
  std::vector<std::string> replies(kConsoles);
  std::vector<std::thread> consoles;
  for (int i = 0; i < kConsoles; ++i)
    consoles.emplace_back([&, i] {
      ++ready;
      while (ready < kConsoles) std::this_thread::yield();
      replies[i] = console(nullptr, "route");
    });
  for (auto& t : consoles) t.join();
  for (const std::string& r : replies) EXPECT_EQ(r, "Routing requested");
  uint32_t tasks = 0;
  EXPECT_EQ(NSPingServer(nullptr, nullptr, &tasks), 0);
  EXPECT_EQ(tasks, 1u);
  qcRuntimeTerm();
}

TEST_F(ServerTest, ShutdownEndsTasksThatIgnoreTheStopRequest) {
  hvtest::Server& server = startServer("CN=Stubborn/O=Test", {{"ServerShutdownWait", "0"}});
  const std::string& ini = server.ini();
  os::proc::Process& s = server.process();
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  std::string loaded = console(nullptr, "load testtaskprog --ignore-quit --ignore-term");
  ASSERT_EQ(loaded.rfind("Task testtaskprog loaded", 0), 0u) << loaded;
  uint32_t pid = static_cast<uint32_t>(std::stoul(loaded.substr(loaded.find("process ") + 8)));
  EXPECT_TRUE(waitFor([&] { return console(nullptr, "show tasks").find("Idle") != std::string::npos; }));
  console(nullptr, "quit");
  EXPECT_EQ(s.wait(8000), os::sync::Wait::Signaled);
  EXPECT_EQ(s.exitCode(), 0u);
  EXPECT_FALSE(os::proc::isAlive(pid));
}

TEST_F(ServerTest, TwoServersSideBySideAndOneThatIsDown) {
  const std::string a = startServer("CN=Alpha/O=Test").ini();
  os::proc::Process& beta = startServer("CN=Beta/O=Test").process();
  ASSERT_EQ(qcRuntimeInit(a.c_str()), 0);

  EXPECT_NE(console("Alpha", "show server").find("Server name: CN=Alpha/O=Test"), std::string::npos);
  EXPECT_EQ(NSPingServer("Beta/Test", nullptr, nullptr), 0);
  // Alpha's identity is no administrator of Beta.
  QSTATUS st = 0;
  console("Beta", "show server", &st);
  EXPECT_EQ(st, QERR_NO_CONSOLE_ACCESS);

  // A second server on a data directory that is in use gives up.
  EXPECT_EQ(runQserver({"=" + a}), 2);
  EXPECT_EQ(NSPingServer("Alpha", nullptr, nullptr), 0);

  EXPECT_EQ(runQserver({"=" + a, "-p", "Beta"}), 0);
  std::string dir, books;
  console("Alpha", "set busy on");  // busy servers still serve their databases
  EXPECT_EQ(net::serverServes("Alpha/Test"), 0);
  EXPECT_EQ(net::serverServes("Gamma"), QERR_NO_PATH_TO_SERVER);
  // what a server says of itself: its directory and its address books
  EXPECT_EQ(quillo::store::remoteServerInfo("Alpha/Test", dir, books), 0);
  EXPECT_EQ(dir, fs::path(a).parent_path().string() + "/data");
  EXPECT_EQ(books, "names");
  EXPECT_EQ(quillo::store::remoteServerInfo("Gamma", dir, books), QERR_NO_PATH_TO_SERVER);
  EXPECT_TRUE(dir.empty());

  ::kill(static_cast<pid_t>(beta.pid()), SIGKILL);
  beta.wait(5000);
  EXPECT_EQ(NSPingServer("Beta", nullptr, nullptr), QERR_SERVER_NOT_RESPONDING);
  EXPECT_FALSE(fs::exists(net::registrationPath("CN=Beta/O=Test")));  // the stale registration is gone
  EXPECT_EQ(NSPingServer("Beta", nullptr, nullptr), QERR_NO_PATH_TO_SERVER);
  EXPECT_EQ(runQserver({"=" + a, "-p", "Beta"}), 1);
  EXPECT_EQ(NSPingServer("Gamma", nullptr, nullptr), QERR_NO_PATH_TO_SERVER);
  uint32_t up = 0;
  EXPECT_EQ(QSFGetServerLatency("Gamma", 0, &up, nullptr, nullptr), QERR_NO_PATH_TO_SERVER);
}

TEST_F(ServerTest, RefusesWrongTokensDeniedNamesAndBadFrames) {
  const std::string ini =
      startServer("CN=Guard/O=Test", {{"DenyAccess", "CN=Nobody/O=Test"}, {"NetTimeout", "300"}}).ini();
  std::string clientIni = rootPath() + "/client.ini";
  std::ofstream(clientIni) << "[Quillo]\nDirectory=" << rootPath() << "\nUserName=CN=Nobody/O=Test\n";

  ASSERT_EQ(qcRuntimeInit(clientIni.c_str()), 0);
  EXPECT_EQ(NSPingServer("Guard", nullptr, nullptr), QERR_SERVER_DENIED);
  qcRuntimeTerm();

  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  auto reg = net::readRegistration(net::registrationPath("CN=Guard/O=Test"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->token.size(), 32u);
  auto raw = [&](const std::string& frame) {
    os::net::Socket sock = os::net::tcp();
    EXPECT_TRUE(os::net::connect(sock, htonl(INADDR_LOOPBACK), reg->port, 2000));
    os::net::send(sock, frame.data(), frame.size());
    std::vector<std::string> reply;
    auto r = net::recvFrame(sock, reply, 2000);
    os::net::close(sock);
    return r == net::FrameResult::Ok ? reply : std::vector<std::string>{};
  };
  auto frame = [](const std::string& payload) {
    uint32_t len = htonl(static_cast<uint32_t>(payload.size()));
    return std::string(reinterpret_cast<const char*>(&len), 4) + payload;
  };
  std::string sep(1, net::kSep);
  EXPECT_EQ(raw(frame("QSRV1" + sep + std::string(32, '0') + sep + "CN=Guard/O=Test" + sep + "PING")),
            std::vector<std::string>{"2573"});
  EXPECT_EQ(raw(frame("QSRV1" + sep + reg->token + sep + "CN=Guard/O=Test" + sep + "PING")),
            (std::vector<std::string>{"0", "100", "0"}));
  EXPECT_TRUE(raw("\xff\xff\xff\xff").empty());             // longer than any frame may be
  EXPECT_TRUE(raw(std::string("\0\0\0\x40x", 5)).empty());  // short frame
  EXPECT_EQ(NSPingServer("Guard", nullptr, nullptr), 0);
}

}  // namespace

namespace {

// Connections that send nothing, or drip their request, never hold the handler threads: pings are answered
// while they are open, a connection without its request header is dropped after NetHeaderTimeout, and a
// slow but complete request within NetTimeout is still served.
TEST_F(ServerTest, IdleAndSlowConnectionsStarveNoOne) {
  hvtest::Server& server = startServer("CN=Patient/O=Test", {{"NetHeaderTimeout", "300"}});
  const std::string& ini = server.ini();
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  auto reg = net::readRegistration(net::registrationPath("CN=Patient/O=Test"));
  ASSERT_TRUE(reg);
  auto connect = [&] {
    os::net::Socket sock = os::net::tcp();
    EXPECT_TRUE(os::net::connect(sock, htonl(INADDR_LOOPBACK), reg->port, 2000));
    return sock;
  };
  std::string sep(1, net::kSep);
  const std::string payload = "QSRV1" + sep + reg->token + sep + "CN=Patient/O=Test" + sep + "PING";
  const uint32_t len = htonl(static_cast<uint32_t>(payload.size()));
  const std::string request = std::string(reinterpret_cast<const char*>(&len), 4) + payload;

  std::vector<os::net::Socket> idle, drips;
  for (int i = 0; i < 8; ++i) idle.push_back(connect());
  // The drips send their header as they connect (the header's bound counts from the connect, and a thread
  // may start late on a loaded machine), then the request a few bytes at a time over about a second.
  for (int i = 0; i < 4; ++i) {
    drips.push_back(connect());
    os::net::send(drips.back(), request.data(), 4);
  }
  std::thread dripper([&] {
    for (size_t at = 4; at < request.size(); at += 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 * 4 / request.size()));
      for (auto d : drips) os::net::send(d, request.data() + at, std::min<size_t>(4, request.size() - at));
    }
  });
  for (int i = 0; i < 9; ++i) EXPECT_EQ(NSPingServer("Patient", nullptr, nullptr), 0) << "ping " << i;
  // The idle ones are closed by the server, well before NetTimeout.
  for (auto s : idle) {
    char c;
    EXPECT_EQ(os::net::waitReadable(s, 2000), 1);
    EXPECT_EQ(os::net::recv(s, &c, 1), 0);
    os::net::close(s);
  }
  dripper.join();
  for (auto d : drips) {
    std::vector<std::string> reply;
    EXPECT_EQ(net::recvFrame(d, reply, 3000), net::FrameResult::Ok);
    EXPECT_EQ(reply, (std::vector<std::string>{"0", "100", "0"}));
    os::net::close(d);
  }
}

// A kept connection's handler takes its next request as it comes: one that comes in parts, two sent in one
// go, and a start that never ends, dropped after NetHeaderTimeout as a new connection's would be. The waits
// are for what comes, with a margin for loaded machines.
TEST_F(ServerTest, AConnectionsNextRequestsAreServedWholeSplitOrSentAhead) {
  // A new connection's header must come within a second, even on a loaded machine.
  hvtest::Server& server =
      startServer("CN=Eager/O=Test", {{"NetLingerMicros", "100000"}, {"NetHeaderTimeout", "1000"}});
  ASSERT_EQ(qcRuntimeInit(server.ini().c_str()), 0);
  auto reg = net::readRegistration(net::registrationPath("CN=Eager/O=Test"));
  ASSERT_TRUE(reg);
  qtest::RawConnection conn(reg->port);
  ASSERT_TRUE(conn.ok());
  auto frame = [&](const std::string& verb) {
    std::string f;
    EXPECT_TRUE(net::appendFrame(f, {net::kMagic, reg->token, "CN=Eager/O=Test", verb}));
    return f;
  };
  auto replyVerb = [&] {
    // LATENCY answers the build, PING the load index and tasks
    const size_t n = conn.reply().size();
    return n == 2 ? std::string("LATENCY") : n == 3 ? std::string("PING") : "?";
  };
  ASSERT_TRUE(conn.send(frame("PING")));
  EXPECT_EQ(replyVerb(), "PING");
  // split while the handler looks for it: the rest comes after the look has ended
  const std::string split = frame("LATENCY");
  ASSERT_TRUE(conn.send(split.substr(0, 7)));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(conn.send(split.substr(7)));
  EXPECT_EQ(replyVerb(), "LATENCY");
  // two at once, answered in order (the replies may come in one read)
  ASSERT_TRUE(conn.send(frame("LATENCY") + frame("PING")));
  EXPECT_EQ(replyVerb(), "LATENCY");
  EXPECT_EQ(replyVerb(), "PING");
  // a header begun and never finished: dropped after NetHeaderTimeout like a new connection's
  ASSERT_TRUE(conn.send(frame("PING")));
  EXPECT_EQ(replyVerb(), "PING");
  ASSERT_TRUE(conn.send(std::string("\0\0", 2)));
  EXPECT_TRUE(conn.closedByServer());
}

TEST_F(ServerTest, RestartServerComesBackWithANewToken) {
  hvtest::Server& server = startServer("CN=Phoenix/O=Test");
  const std::string& ini = server.ini();
  os::proc::Process& s = server.process();
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  std::string before = qtest::registrationToken("CN=Phoenix/O=Test");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(console(nullptr, "res se"), "Server restart in progress");
  EXPECT_TRUE(qtest::restarted("CN=Phoenix/O=Test", before, "Phoenix"));
  EXPECT_TRUE(s.running());
  EXPECT_EQ(console(nullptr, "exit"), "Server shutdown in progress");
  EXPECT_EQ(s.wait(8000), os::sync::Wait::Signaled);
  EXPECT_EQ(s.exitCode(), 0u);
}

}  // namespace

namespace {

TEST_F(ServerTest, RemoteConsoleForAdministratorsAndTheirGroupsOnly) {
  hvtest::Server& server = addServer("CN=Keep/O=Test", {{"Administrators", "CN=Dave/O=Test, Wardens"}});
  std::string names = server.dataDir() + "/names.qsf";
  ASSERT_EQ(admin::AddGroup(names, "Wardens", {"Night Watch"}), 0);
  ASSERT_EQ(admin::AddGroup(names, "Night Watch", {"CN=Carol/O=Test"}), 0);  // nested
  ASSERT_TRUE(server.start());

  struct Case {
    const char* user;
    QSTATUS status;
  } cases[] = {{"CN=Dave/O=Test", 0},   // the Administrators setting
               {"CN=Carol/O=Test", 0},  // through nested groups
               {"CN=Mallory/O=Test", QERR_NO_CONSOLE_ACCESS}};
  for (const auto& c : cases) {
    std::string clientIni = rootPath() + "/client.ini";
    std::ofstream(clientIni, std::ios::trunc)
        << "[Quillo]\nDirectory=" << rootPath() << "\nUserName=" << c.user << "\n";
    ASSERT_EQ(qcRuntimeInit(clientIni.c_str()), 0);
    QSTATUS st = 1;
    std::string reply = console("Keep", "show server", &st);
    EXPECT_EQ(st, c.status) << c.user;
    EXPECT_EQ(reply.empty(), c.status != 0) << c.user;
    EXPECT_EQ(NSPingServer("Keep", nullptr, nullptr), 0) << c.user;  // pings need no rights
    qcRuntimeTerm();
  }

  // Each console request that was served left a "Session" document in the server log.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((fs::path(names).parent_path() / "log.qsf").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr),
            SQLITE_OK);
  sqlite3_create_collation(db, "QCASE", SQLITE_UTF8, nullptr,
                           [](void*, int la, const void* a, int lb, const void* b) {
                             int c = strncasecmp(static_cast<const char*>(a), static_cast<const char*>(b),
                                                 static_cast<size_t>(std::min(la, lb)));
                             return c ? c : la - lb;
                           });
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db,
                         "SELECT CAST(u.value AS TEXT), CAST(e.value AS TEXT) FROM item f JOIN item u ON "
                         "u.note_id = f.note_id AND u.name = 'UserName' JOIN item e ON e.note_id = f.note_id "
                         "AND e.name = 'Events' WHERE f.name = 'Form' AND CAST(f.value AS TEXT) = 'Session' "
                         "ORDER BY f.note_id",
                         -1, &q, nullptr),
      SQLITE_OK);
  std::vector<std::string> sessions;
  while (sqlite3_step(q) == SQLITE_ROW)
    sessions.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))) + " " +
                       reinterpret_cast<const char*>(sqlite3_column_text(q, 1)));
  sqlite3_finalize(q);
  sqlite3_close(db);
  EXPECT_EQ(sessions, (std::vector<std::string>{"CN=Dave/O=Test Console command: show server",
                                                "CN=Carol/O=Test Console command: show server"}));
}

}  // namespace

namespace {

// Paths of tens of thousands of components, sent by callers with no access to anything, are refused at once
// with the platform's status; a ping on another connection meanwhile is answered.
TEST_F(ServerTest, OverlongPathsAreRefusedWhileOtherRequestsAreServed) {
  hvtest::Server& server = startServer("CN=Paths/O=Test");
  ASSERT_TRUE(server.running());
  const std::string clientIni = rootPath() + "/client.ini";
  std::ofstream(clientIni) << "[Quillo]\nDirectory=" << rootPath() << "\nUserName=CN=Stranger/O=Test\n";
  ASSERT_EQ(qcRuntimeInit(clientIni.c_str()), 0);
  std::string deep;
  for (int i = 0; i < 60000; ++i) deep += "a/";
  deep += "x.qsf";
  constexpr int kCallers = 16;
  std::vector<QSTATUS> refused(kCallers, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      std::vector<std::string> results;
      refused[i] = net::request("CN=Paths/O=Test", net::Verb::DbOpen, {deep, "0"}, 60000, results);
    });
  EXPECT_EQ(NSPingServer("Paths", nullptr, nullptr), 0);
  for (auto& t : callers) t.join();
  for (QSTATUS st : refused) EXPECT_EQ(st, QSTS_REMOTE | QERR_BAD_PATH);
  // The same bound holds for this process's own calls, before anything is asked of a server.
  QDBHANDLE h = 0;
  EXPECT_EQ(QSFDbOpen(("Paths!!" + deep).c_str(), &h), QERR_BAD_PATH);
  EXPECT_EQ(QSFDbOpen(deep.c_str(), &h), QERR_BAD_PATH);
  qcRuntimeTerm();
}

}  // namespace
