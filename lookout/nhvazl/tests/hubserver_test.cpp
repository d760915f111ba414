// The hub of the Lookout as a task of a real server, with consoles on loopback: alerts written through the
// served database verbs as agents write them, the server list, messages in both orders, history, deletion
// and archive, a request in several chunks, a silent console, a request beyond the bound, a dropped client,
// housekeeping after an agent's start, and the shutdown command.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "hvnrt/hvalert.h"
#include "hvrt/hvparam.h"
#include "testing/hive.h"
#include "testing/hostile.h"
#include "testing/msgclient.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
constexpr const char* kHub = "CN=Hub/O=Test";
constexpr const char* kPat = "CN=Pat Admin/O=Test";
constexpr const char* kPatPassword = "pat-secret";
constexpr char FS = 0x1C, US = 0x1F, RS = 0x1E;

// A hundred times fast: the console's 10-second wait is a tenth of a second, the pause's 60 seconds 0.6.
const bool kFastClock = lookouttest::startFastClock("100");
using hvtest::waitFor;
// Waits of the socket layer in real milliseconds: they follow the time factor.
constexpr int real(int ms) {
  return ms * 100;
}
using lookouttest::slurp;
using lookouttest::split;

class HubTask : public hvtest::ServersTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFastClock);
    ServersTest::SetUp();
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    port_ = hvtest::freeTcpPort();
    ASSERT_NE(port_, 0);
    hub_ = &addServer(kHub, {{"NetTimeout", "200000"}, {"ServerShutdownWait", "500"}, {"TaskIdleYield", "1"}},
                      {"hvazl"});
    runAs(*hub_);
    data_ = hub_->dataDir();
    ASSERT_TRUE(hvtest::importHive(lookouttest::hubHive(logs_, data_, port_)));
    ASSERT_TRUE(lookouttest::makeLookoutDatabases(data_, true));
    namespace qa = quillo::admin;
    ASSERT_EQ(qa::AddPerson(data_ + "/names.qsf", "Pat Admin/Test", "Pat", "", kHub, "", ""), 0u);
    ASSERT_EQ(qa::SetPersonPassword(data_ + "/names.qsf", kPat, kPatPassword), 0u);
    ASSERT_EQ(qa::SetAcl(lookoutDb(), kPat, 6, 0), 0u);
  }

  std::string lookoutDb() const { return data_ + "/halvern/hvazl.qsf"; }
  std::string taskLog() const { return slurp(logs_ + "/hvazl.log"); }
  static std::string creds() { return std::string("\x05\x01") + kPat + FS + kPatPassword + FS; }
  // The reply to one request. The hub answers a console that was quiet for its wait of 10 seconds (a tenth
  // of a second here) with the version-1 text; such answers that come in between are passed over.
  static std::optional<hvtest::MsgReply> exchange(hvtest::MsgClient& c, std::uint8_t command,
                                                  const std::string& body) {
    if (!c.send(1, command, body)) return std::nullopt;
    for (;;) {
      // Waits of the socket layer follow the time factor: 3000 seconds are 30 real ones.
      std::optional<hvtest::MsgReply> r = c.receive(3000);
      if (!r || r->header.getErrorCode() != 0x20000 || r->header.getCommand() == (command & 0x7F)) return r;
    }
  }
  std::optional<hvtest::MsgReply> ask(hvtest::MsgClient& c, std::uint8_t command,
                                      const std::string& data = "") {
    return exchange(c, command | 0x80, creds() + data);
  }
  // The server records of command 7, by name.
  std::map<std::string, std::vector<std::string>> servers(hvtest::MsgClient& c) {
    std::map<std::string, std::vector<std::string>> out;
    auto r = ask(c, 7);
    if (!r) {
      out["<no reply>"];
      return out;
    }
    for (const std::string& rec : split(r->body, RS)) {
      std::vector<std::string> f = split(rec + US + "end", US);
      f.pop_back();
      if (f.size() > 1) out[f[1]] = f;
    }
    return out;
  }
  std::vector<std::string> messageIds(hvtest::MsgClient& c, int max, int flag, const std::string& server) {
    auto r = ask(c, 8, std::to_string(max) + US + std::to_string(flag) + US + server);
    std::vector<std::string> f = r ? split(r->body, US) : std::vector<std::string>{}, ids;
    for (std::size_t i = 0; i < f.size(); i += 9) ids.push_back(f[i]);
    return ids;
  }
  std::int32_t raise(const char* server, const char* text, int priority) {
    std::vector<char> message(text, text + std::strlen(text) + 1);
    std::uint32_t ids[4] = {};
    QUNID trigger{};
    return HVAlert("Hub/Test", server, message.data(), priority, 0, &trigger, ids, session_, "mail.box", 3,
                   0);
  }

  std::chrono::milliseconds timedList();

  std::string logs_, data_;
  std::uint16_t port_ = 0;
  hvtest::Server* hub_ = nullptr;
  OQQuilloSession session_;
};

TEST_F(HubTask, ConsolesFollowAlertsThroughTheHub) {
  ASSERT_TRUE(hub_->start());
  ASSERT_TRUE(waitFor([&] { return taskLog().find("Starting Listen Loop") != std::string::npos; }))
      << taskLog();
  ASSERT_EQ(session_.Initialize(801, 0, nullptr, 0), 0u);
  hvtest::MsgClient c("127.0.0.1", port_, 20);
  ASSERT_TRUE(waitFor([&] { return c.connect(); }));
  auto r = exchange(c, 126, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "28.01");
  r = ask(c, 125);
  ASSERT_TRUE(r.has_value()) << taskLog();
  EXPECT_EQ(r->body, "3");

  ASSERT_EQ(raise("Beta/Test", "disk low", 1), 0);
  ASSERT_EQ(raise("Beta/Test", "disk full", 3), 0);
  ASSERT_EQ(raise("Gamma/Test", "mail stuck", 2), 0);
  ASSERT_TRUE(waitFor([&] { return servers(c).size() == 2; })) << taskLog();
  auto list = servers(c);
  EXPECT_EQ(list.at("Beta/Test")[3], "3");
  EXPECT_EQ(list.at("Gamma/Test")[3], "2");
  r = ask(c, 6);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(split(r->body, RS).size(), 2u);

  std::vector<std::string> byPriority = messageIds(c, 25, 0, "Beta/Test");
  ASSERT_EQ(byPriority.size(), 2u);
  std::vector<std::string> byTime = messageIds(c, 25, 1, "Beta/Test");
  EXPECT_EQ(byTime, byPriority);  // the priority-3 alert is also the later one
  EXPECT_EQ(messageIds(c, 1, 0, "Beta/Test").size(), 1u);
  r = ask(c, 14, byPriority[0]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.getErrorCode(), 0u);

  // Delete one, archive the other: Beta has no alerts left and no watched server, so it goes.
  r = ask(c, 2, byPriority[0]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  r = ask(c, 9, byPriority[1]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  list = servers(c);
  EXPECT_FALSE(list.count("Beta/Test"));
  EXPECT_EQ(lookouttest::docsOfForm(data_ + "/halvern/hvazlbk.qsf", "input", {"Message"}).size(), 1u);

  // One request of 3000 bytes arrives in several chunks.
  r = exchange(c, 127, std::string(3000, 'x'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "5");
  // A console that says nothing is answered at every wait of 10 seconds.
  auto silent = c.receive(3000);
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->header.getErrorCode(), 0x20000u);
  EXPECT_EQ(silent->body, "Error: Message version 2 does not support version 1 message format.");
  // Beyond the bound the connection closes; the next console is served. The hub may close it before the
  // last byte is sent, which then fails to send; a slow send can outlast the next wait, whose answer then
  // comes before the close.
  static_cast<void>(c.send(1, 127, std::string(1024 * 1024 + 10, 'y')));
  auto after = c.receive(5);
  for (int waits = 0; after && after->header.getErrorCode() == 0x20000u && waits < 3; ++waits)
    after = c.receive(5);
  EXPECT_FALSE(after.has_value()) << after->body;
  ASSERT_TRUE(waitFor([&] { return taskLog().find("closed its connection") != std::string::npos; }));
  c.close();
  {
    hvtest::MsgClient dropped("127.0.0.1", port_, 20);
    ASSERT_TRUE(waitFor([&] { return dropped.connect(); }));
    ASSERT_TRUE(exchange(dropped, 127, "").has_value());
  }  // gone without the end message
  hvtest::MsgClient next("127.0.0.1", port_, 20);
  ASSERT_TRUE(waitFor([&] { return next.connect(); }));
  r = exchange(next, 126, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "28.01");

  // Housekeeping: the agent of Gamma starts; with the switch on its older alert goes.
  ASSERT_TRUE(waitFor([&] {
    return !lookouttest::docsOfForm(lookoutDb(), "Monitoring Parameters", {"Monitoring_Frequency"}).empty();
  }));
  const QNOTEID settings = lookouttest::docsOfForm(lookoutDb(), "Monitoring Parameters", {}).at(0).id;
  hvtest::withDb(lookoutDb(), [&](QDBHANDLE db) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(db, settings, 0, &n), 0);
    const double frequency = 120;
    QSFItemSetNumber(n, "Monitoring_Frequency", &frequency);
    QSFItemSetText(n, "EnableHousekeeping", "Enable Housekeeping", 19);
    QSFItemSetText(n, "HousekeepingAction", "Delete", 6);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
  });
  // The agent's start counts once the watch thread has read the switch: a start before it is consumed alone.
  ASSERT_TRUE(waitFor(
      [&] { return taskLog().find("Performing housekeeping on hvAlert messages") != std::string::npos; },
      60000));
  ASSERT_EQ(SendStartAlert("Hub/Test", "Gamma/Test", session_), 0);
  ASSERT_TRUE(waitFor(
      [&] {
        auto now = servers(next);
        return !now.count("Gamma/Test") && !now.count("<no reply>");
      },
      60000))
      << taskLog();
  EXPECT_NE(taskLog().find("Performing housekeeping (Deleting) for server Gamma/Test"), std::string::npos);
  EXPECT_TRUE(lookouttest::docsOfForm(lookoutDb(), "HV Agent Started", {}).empty());

  // The shutdown command ends the task.
  r = exchange(next, 1 | 0x80, creds());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.getErrorCode(), 0u);
  ASSERT_TRUE(waitFor([&] {
    return taskLog().find("Shutdown Complete - Normal Termination") != std::string::npos;
  })) << taskLog();
  EXPECT_EQ(taskLog().find(kPatPassword), std::string::npos);
  session_.Term();
}
// The time a console on a connection of its own takes for the server list, or a minute when not answered.
std::chrono::milliseconds HubTask::timedList() {
  const auto start = std::chrono::steady_clock::now();
  hvtest::MsgClient c("127.0.0.1", port_, 20);
  if (!c.connect()) return std::chrono::minutes(1);
  auto r = ask(c, 6);
  if (!r || r->header.getErrorCode() != 0) return std::chrono::minutes(1);
  c.end();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(HubTask, SilentSlowAndMalformedClientsHoldNoConsole) {
  // 2 s of real time for a whole frame, on the test's clock a hundred times fast.
  ASSERT_EQ(SetParamIntEx("Frame Deadline Ms", 200000, "Network", HV_COMPONENT_BREVANT), 1);
  ASSERT_TRUE(hub_->start());
  ASSERT_TRUE(waitFor([&] { return taskLog().find("Starting Listen Loop") != std::string::npos; }))
      << taskLog();
  ASSERT_TRUE(waitFor([&] { return timedList() < std::chrono::minutes(1); }));  // Pat is cached from here on
  const auto alone = timedList();
  ASSERT_LT(alone, std::chrono::seconds(20));
  // The margin of a loaded machine, and of a log-in verified anew: on this clock the login cache's five
  // minutes are three real seconds. Nothing here waits for a bound.
  const auto margin = std::chrono::seconds(5);
  for (int silent : {1, 4, 130}) {
    // A burst beyond the listen backlog waits for the hub to accept: the kernel retries such a handshake.
    hvtest::SilentClients quiet("127.0.0.1", port_, silent, 10000);
    ASSERT_EQ(quiet.connected(), silent);
    const auto behind = timedList();
    EXPECT_LT(behind, alone + margin) << "behind " << silent << " silent connections";
    std::printf("server list alone %lld ms, behind %d silent connections %lld ms\n",
                static_cast<long long>(alone.count()), silent, static_cast<long long>(behind.count()));
  }

  // A well-formed request dripping a byte every five seconds of the hub's clock (50 real ms, within each of
  // its reads' waits): the console beside it is served at once, and the dripping one is closed at its
  // frame's deadline, before its last byte.
  const std::string frame = hvtest::encodeMessage(1, 126, 0, 0, std::string(200, 'x'), 0x1234);
  hvtest::Dripper drip("127.0.0.1", port_, frame, 50);
  ASSERT_TRUE(drip.connected());
  ASSERT_TRUE(waitFor([&] { return drip.sent() >= 3; }, 10000))  // the frame has begun
      << "sent " << drip.sent() << ", closed by the hub: " << drip.closedByServer();
  const auto beside = timedList();
  EXPECT_LT(beside, alone + margin) << "beside a dripping client";
  std::printf("server list beside a dripping client %lld ms\n", static_cast<long long>(beside.count()));
  EXPECT_TRUE(waitFor([&] { return drip.closedByServer(); }, 8000))
      << "a frame still cut after its deadline ends its conversation";
  EXPECT_LT(drip.sent(), frame.size());

  // Malformed and cut frames: each answered or closed at once, and the next console served at once.
  auto header = [](std::uint32_t word, std::uint8_t version, std::uint8_t task, std::uint8_t command) {
    std::string w = hvtest::encodeMessage(task, command, 0, 0, "", 0x1234);
    w[0] = static_cast<char>(word >> 24);
    w[1] = static_cast<char>(word >> 16);
    w[2] = static_cast<char>(word >> 8);
    w[3] = static_cast<char>(word);
    w[4] = static_cast<char>(version);
    return w;
  };
  enum Outcome { kAnswered, kClosed, kLeft };
  const struct {
    const char* what;
    std::string bytes;
    Outcome outcome;
    std::uint32_t code;  // of the answer
  } cases[] = {
      {"a header cut and closed", header(9, 2, 1, 126).substr(0, 8), kLeft, 0},
      {"length word 0", header(0, 2, 1, 126), kClosed, 0},
      {"length word 8", header(8, 2, 1, 126), kClosed, 0},
      {"length word 9, task 3", header(9, 2, 3, 126), kAnswered, 0x20001},
      {"length word 0xFFFFFFFF", header(0xFFFFFFFFu, 2, 1, 126), kClosed, 0},
      {"a body above the bound", header(9 + 2 * 1024 * 1024, 2, 1, 127) + "abc", kClosed, 0},
      {"version 0", header(9, 0, 1, 126), kAnswered, 0x20000},
      {"version 3", header(9, 3, 1, 126), kAnswered, 0x20000},
      {"task 0 with a body", hvtest::encodeMessage(0, 126, 0, 0, "abc", 0x1234), kClosed, 0},
      {"task 99", header(9, 2, 99, 126), kAnswered, 0x20001},
      {"task 255", header(9, 2, 255, 126), kAnswered, 0x20001},
      {"command 0x7f", header(9, 2, 1, 0x7f), kAnswered, 0},
      {"command 0xff without credentials", header(9, 2, 1, 0xff), kAnswered, 0},
      {"a body cut half-way and closed", hvtest::encodeMessage(1, 126, 0, 0, "abcdef", 0x1234).substr(0, 17),
       kLeft, 0},
      {"a body cut half-way", hvtest::encodeMessage(1, 126, 0, 0, "abcdef", 0x1234).substr(0, 17), kClosed,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hvtest::RawConnection raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", port_, real(2000)));
    ASSERT_TRUE(raw.write(c.bytes));
    const auto start = std::chrono::steady_clock::now();
    if (c.outcome == kAnswered) {
      auto r = raw.receive(real(3000));
      ASSERT_TRUE(r.has_value()) << "answered";
      EXPECT_EQ(r->header.getErrorCode(), c.code) << r->body;
    } else if (c.outcome == kClosed) {
      // A cut frame waits for its deadline (2 s); the others are closed at once.
      EXPECT_TRUE(raw.peerClosed(real(5000))) << "closed";
    }
    raw.close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_LT(timedList(), alone + margin) << "the next console";
  }
  EXPECT_NE(taskLog().find("closed its connection"), std::string::npos);
}
}  // namespace
namespace {
// Consoles served side by side: each connection's requests run with the credentials that connection gave.
TEST_F(HubTask, EachConsoleKeepsItsOwnLogin) {
  ASSERT_TRUE(hub_->start());
  ASSERT_TRUE(waitFor([&] { return taskLog().find("Starting Listen Loop") != std::string::npos; }))
      << taskLog();
  hvtest::MsgClient a("127.0.0.1", port_, 20), b("127.0.0.1", port_, 20);
  ASSERT_TRUE(waitFor([&] { return a.connect(); }));
  ASSERT_TRUE(b.connect());
  auto r = ask(a, 6);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  // Without credentials of its own, b is refused however a logged in.
  r = exchange(b, 6, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.getErrorCode(), 0x20003u) << r->body;
  r = exchange(a, 6, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.getErrorCode(), 0u) << "a keeps its login: " << r->body;
  r = exchange(b, 6, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.getErrorCode(), 0x20003u) << r->body;
}
}  // namespace
