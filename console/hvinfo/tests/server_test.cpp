// HVInfo as a task of a real server: loaded from the server console, listening on its port on loopback, a
// console of the message protocol logging in and reading and setting parameters, the frames the protocol
// refuses, the test client on piped standard input, one instance per port, and the stop with the server.
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hvrt/hvparam.h"
#include "os/fs.h"
#include "os/proc.h"
#include "task_fixture.h"
#include "testing/hive.h"
#include "testing/hostile.h"
#include "testing/msgclient.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
namespace qa = quillo::admin;
constexpr char kFS = 0x1C, kGS = 0x1D, kRS = 0x1E;
const char* const kServer = "CN=Alpha/O=Acme";
const char* const kAnn = "CN=Ann Archer/O=Acme";
const char* const kBob = "CN=Bob Baker/O=Acme";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class ConsoleServer : public hvtest::ServersTest {
 protected:
  void SetUp() override {
    hvtest::ServersTest::SetUp();
    logs_ = rootPath() + "/logs";
    port_ = hvtest::freeTcpPort();
    ASSERT_NO_FATAL_FAILURE(consoletest::ConsoleSettings(logs_, port_));
    server_ = &addServer(kServer, serverSettings());
    const std::string data = server_->dataDir();
    ASSERT_EQ(SetParamStringEx("Data Directory", data.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Server Name", "Alpha/Acme", "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(qa::AddPerson(data + "/names.qsf", kAnn, "Ann", "ann@acme.example", kServer, "mail/ann.qsf",
                            "ann-secret"),
              0u);
    ASSERT_NO_FATAL_FAILURE(consoletest::ConsoleDatabases(data, {{kAnn, 6}}));
    ASSERT_TRUE(server_->start());
    runAs(*server_);
  }
  // Variables of the server's settings file beyond the fixture's.
  virtual hvtest::Settings serverSettings() const { return {}; }
  // Loads the task and waits until a console can connect.
  void loadConsole() { ASSERT_TRUE(consoletest::LoadHvinfo(*server_, port_)); }
  std::string taskLog() const { return readFile(logs_ + "/nhvinfo.log"); }
  bool taskLogHas(const std::string& text, int ms = 30000) const {
    return hvtest::waitFor([&] { return taskLog().find(text) != std::string::npos; }, ms);
  }
  static std::string login() { return std::string(kAnn) + kFS + "ann-secret" + kFS; }
  static std::string credentials(const std::string& user, const std::string& password) {
    return user + kFS + password + kFS;
  }
  // A second person in the address book, with no console access.
  void addBob() const {
    ASSERT_EQ(qa::AddPerson(server_->dataDir() + "/names.qsf", kBob, "Bob", "bob@acme.example", kServer,
                            "mail/bob.qsf", "bob-secret"),
              0u);
  }
  // What every handler of the console needs to be made: the monitor's databases and the list that names
  // them, the analyzer's and the statistic definitions' databases, every component installed.
  void everyHandler() const {
    const std::string data = server_->dataDir();
    ASSERT_EQ(SetParamIntEx("Installed", 0xB, "Setup", HV_COMPONENT_SETUP), 1);
    ASSERT_EQ(SetParamStringEx("Database Directory", "Halvern", "Database Directory", HV_COMPONENT_BREVANT),
              1);
    ASSERT_EQ(SetParamStringEx("MA Database List", "hvserver.qsf", "HVAgent", HV_COMPONENT_MONITOR), 1);
    consoletest::createFromDesign(data + "/hvserver.qsf", "MA hvserver.qsf", "hvmon");
    consoletest::createFromDesign(data + "/hvcmd.qsf", "Brevant Command Database", "hvcmd");
    consoletest::createFromDesign(data + "/Halvern/analyzer.qsf", "HV Analyzer", "analyzer");
    consoletest::createFromDesign(data + "/Halvern/hvpmstat.qsf", "HV Statistic Definitions", "hvpmstat");
  }
  std::string exceptionLog() const { return readFile(logs_ + "/hvexcept.log"); }

  hvtest::Server* server_ = nullptr;
  std::string logs_;
  std::uint16_t port_ = 0;
};

TEST_F(ConsoleServer, AnswersAConsoleOnLoopbackUntilTheServerStops) {
  loadConsole();
  hvtest::MsgClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.connect());
  auto r = client.request(4, '}', login());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u);
  EXPECT_EQ(r->body, "3");
  EXPECT_EQ(r->header.getTaskId(), 4);
  EXPECT_EQ(r->header.getCommand(), '}');
  r = client.request(4, '~');
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "28.01");
  r = client.request(3, 0x7f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3");
  // With the version prefix, on the same connection.
  r = client.request(3, 0x81,
                     std::string("\x03\x00", 2) + login() + "4" + kGS + "Logs" + kGS + "Logs Directory");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  EXPECT_EQ(r->body, std::string("Logs") + kGS + "Local" + kRS + "Logs Directory" + kRS + logs_ + kRS + "S");
  r = client.request(3, 3,
                     login() + "0" + kGS + "HVAgent" + kGS + "Max Threads" + kGS + "Local" + kGS + "7" + kGS);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  int threads = 0;
  EXPECT_TRUE(GetParamIntEx("Max Threads", &threads, "HVAgent", HV_COMPONENT_MONITOR));
  EXPECT_EQ(threads, 7);
  r = client.request(3, 0x81, std::string("\x03", 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20002u);
  r = client.request(3, 1, std::string(kAnn) + kFS + "wrong" + kFS + "4" + kGS + "Logs" + kGS + "Log Level");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20003u);
  r = client.request(7, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20001u);
  EXPECT_EQ(r->body, "Invalid task 0x7 has been requested");
  // An unknown control command ends the conversation after its reply.
  r = client.request(4, 'x');
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20002u);
  EXPECT_EQ(r->body, "Dispatcher received invalid command 0x78");
  client.close();

  // The end message: no reply, the connection closed, and the next console is served.
  hvtest::RawConnection raw;
  ASSERT_TRUE(raw.connect("127.0.0.1", port_));
  ASSERT_TRUE(raw.write(hvtest::encodeMessage(0, 0, 0, 0, "", 0x1234)));
  EXPECT_TRUE(raw.peerClosed(10000));
  raw.close();

  // A version-1 header is answered in version 1, and the conversation is not ended.
  ASSERT_TRUE(raw.connect("127.0.0.1", port_));
  std::string v1 = {0, 0, 0, 7, 1, 3, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(raw.write(v1));
  std::string head = raw.read(12, 10000);
  ASSERT_EQ(head.size(), 12u);
  EXPECT_EQ(head[4], 1);
  EXPECT_EQ(static_cast<unsigned char>(head[9]), 2u);  // 0x00020000 big-endian
  const std::string text = "Error: Message version 2 does not support version 1 message format.";
  EXPECT_EQ(raw.read(text.size(), 10000), text);
  // The refused frame is passed over whole, and the connection stays open for the next request.
  EXPECT_FALSE(raw.peerClosed(300));
  raw.close();

  // A console quiet for longer than the server's wait for a request gets the answer to its next one, not a
  // refusal it never asked for; one that leaves without the end message frees the server for the next.
  ASSERT_TRUE(client.connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  r = client.request(4, '~');
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  EXPECT_EQ(r->body, "28.01");
  client.close();
  ASSERT_TRUE(raw.connect("127.0.0.1", port_));
  raw.close();
  ASSERT_TRUE(client.connect());
  r = client.request(4, '~', "", 20);
  ASSERT_TRUE(r) << "the console after one that left unannounced is served";
  EXPECT_EQ(r->body, "28.01");
  client.close();

  // A body above the bound ends the conversation with a line in the log.
  ASSERT_TRUE(client.connect());
  EXPECT_FALSE(client.request(3, 1, std::string(1024 * 1024 + 1, 'x'), 10));
  EXPECT_TRUE(taskLogHas("bytes from 127.0.0.1 ended its conversation"));
  client.close();

  // The server's stop ends the task, which leaves its status line and log.
  EXPECT_TRUE(server_->stop(20000));
  EXPECT_FALSE(os::proc::Process().valid());
  bool logged = false;
  for (const auto& line : hvtest::serverLogTexts())
    if (line.find("HV Info shutdown complete.") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

// A log-in of a console on a connection of its own: the time it took, or a minute when it was not answered.
std::chrono::milliseconds timedLogin(std::uint16_t port, const std::string& body) {
  const auto start = std::chrono::steady_clock::now();
  hvtest::MsgClient c("127.0.0.1", port, 20);
  if (!c.connect()) return std::chrono::minutes(1);
  auto r = c.request(4, '}', body, 20);
  if (!r || r->body != "3") return std::chrono::minutes(1);
  c.end();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(ConsoleServer, SilentAndSlowConsolesHoldNoOther) {
  ASSERT_EQ(SetParamIntEx("Frame Deadline Ms", 2000, "Network", HV_COMPONENT_BREVANT), 1);
  loadConsole();
  ASSERT_LT(timedLogin(port_, login()), std::chrono::seconds(20));  // the user is cached from here on
  const auto alone = timedLogin(port_, login());
  ASSERT_LT(alone, std::chrono::seconds(20));
  // The margin of a loaded machine: nothing here waits for any bound.
  const auto margin = std::chrono::seconds(2);
  for (int silent : {1, 4, 130}) {
    hvtest::SilentClients quiet("127.0.0.1", port_, silent);
    ASSERT_EQ(quiet.connected(), silent);
    const auto behind = timedLogin(port_, login());
    EXPECT_LT(behind, alone + margin) << "behind " << silent << " silent connections";
    std::printf("log-in alone %lld ms, behind %d silent connections %lld ms\n",
                static_cast<long long>(alone.count()), silent, static_cast<long long>(behind.count()));
  }
  // Forty consoles logging in at once are all answered, side by side.
  {
    std::vector<std::thread> consoles;
    std::vector<std::chrono::milliseconds> took(40);
    for (std::size_t i = 0; i < took.size(); ++i)
      consoles.emplace_back([&, i] { took[i] = timedLogin(port_, login()); });
    for (std::thread& t : consoles) t.join();
    const auto slowest = *std::max_element(took.begin(), took.end());
    EXPECT_LT(slowest, std::chrono::seconds(20)) << "every one answered";
    std::printf("40 log-ins at once: the slowest %lld ms\n", static_cast<long long>(slowest.count()));
  }
  // One byte a second of a well-formed request: the console beside it is served at once, and the dripping
  // one is closed at its frame's deadline.
  hvtest::Dripper drip("127.0.0.1", port_, hvtest::encodeMessage(4, '~', 0, 0, "", 0x1234), 1000);
  ASSERT_TRUE(drip.connected());
  ASSERT_TRUE(hvtest::waitFor([&] { return drip.sent() >= 2; }, 10000));  // the frame has begun
  const auto beside = timedLogin(port_, login());
  EXPECT_LT(beside, alone + margin) << "beside a dripping client";
  std::printf("log-in beside a dripping client %lld ms\n", static_cast<long long>(beside.count()));
  EXPECT_TRUE(hvtest::waitFor([&] { return drip.closedByServer(); }, 2000 + 6000))
      << "a frame still cut after its deadline ends its conversation";
}

// The length word of an unknown version cannot be trusted: the refusal goes out, then the conversation
// ends, even when a well-formed request follows.
TEST_F(ConsoleServer, AnUnknownHeaderVersionEndsItsConversation) {
  loadConsole();
  for (std::uint8_t version : {0, 3, 0xff}) {
    SCOPED_TRACE(int(version));
    hvtest::RawConnection raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", port_));
    std::string bad = hvtest::encodeMessage(4, '~', 0, 0, "", 0x1234);
    bad[4] = static_cast<char>(version);
    ASSERT_TRUE(raw.write(bad + hvtest::encodeMessage(4, '~', 0, 0, "", 0x1234)));
    const std::string head = raw.read(14, 10000);
    ASSERT_EQ(head.size(), 14u);
    EXPECT_EQ(static_cast<unsigned char>(head[9]), 2u);  // 0x00020000 big-endian
    EXPECT_TRUE(raw.peerClosed(5000));
  }
  EXPECT_LT(timedLogin(port_, login()), std::chrono::seconds(20));
}

TEST_F(ConsoleServer, OneInstancePerPortArgumentsAndTheTestClient) {
  QSTATUS st = 0;
  EXPECT_EQ(server_->console("load HVINFO /L2", &st).rfind("Task HVINFO loaded", 0), 0u);
  EXPECT_TRUE(taskLogHas("Process initialization failed with return code = 0x1"));
  const std::string usage = taskLog();
  EXPECT_NE(usage.find("Incorrect arguments!"), std::string::npos);
  EXPECT_NE(usage.find("Usage: hvinfo  [/C]"), std::string::npos);

  loadConsole();
  EXPECT_EQ(server_->console("load HVINFO").rfind("Task HVINFO loaded", 0), 0u);
  EXPECT_TRUE(taskLogHas("Single instance already exists"));

  // The test client: logs in, reads a parameter, lists the data directory's databases (task 5, command 3, in
  // format 3), quits.
  const std::string input = rootPath() + "/client.in", output = rootPath() + "/client.out";
  std::ofstream(input) << "S\n7\n"
                       << kAnn << "\nann-secret\nS\n8\n"
                       << kAnn << "\nann-secret\n4\nLogs\nLogs Directory\nS\nA\n5\n3\n3\n"
                       << kAnn << "\nann-secret\n\nQ\n";
  os::env::Block env = hvtest::rootEnvironment(rootPath());
  env.set("Quillo_SubprocessConfigFileName", server_->ini());
  os::proc::StartOptions opts;
  opts.mode = os::proc::StartOptions::Mode::Wait;
  opts.searchPath = false;
  opts.environment = &env;
  int code = -1;
  ASSERT_EQ(os::proc::start({"/bin/sh", "-c", "exec \"$0\" /C <\"$1\" >\"$2\" 2>&1",
                             hvtest::binDir() + "/hvinfo", input, output},
                            opts, nullptr, &code),
            0u);
  EXPECT_EQ(code, 0);
  const std::string out = readFile(output);
  EXPECT_NE(out.find("Client test code will connect to server 127.0.0.1"), std::string::npos) << out;
  EXPECT_NE(out.find("error code = 0, 1 bytes read"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("Logs") + kGS + "Local" + kRS + "Logs Directory" + kRS + logs_),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("names.qsf"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
  // Each reply names its buffer's address in hexadecimal behind one "0x".
  int replies = 0;
  for (std::size_t at = out.find("ptr is "); at != std::string::npos;
       at = out.find("ptr is ", at + 1), ++replies) {
    const std::string shown = out.substr(at + 7, out.find('\n', at) - at - 7);
    EXPECT_TRUE(shown.size() > 2 && shown.rfind("0x", 0) == 0 &&
                shown.find_first_not_of("0123456789abcdef", 2) == std::string::npos)
        << shown;
  }
  EXPECT_GE(replies, 3) << out;
}

TEST_F(ConsoleServer, RequestsWithoutVerifiableCredentialsAreRefusedAndTheConversationGoesOn) {
  ASSERT_NO_FATAL_FAILURE(everyHandler());
  loadConsole();
  hvtest::MsgClient client("127.0.0.1", port_, 20);
  ASSERT_TRUE(client.connect());
  const std::uint8_t tasks[] = {2, 3, 5, 6, 8, 9, 10, 15};
  for (std::uint8_t task : tasks) {
    auto r = client.request(task, 0x7f, "", 20);
    ASSERT_TRUE(r) << int(task);
    ASSERT_EQ(r->header.getErrorCode(), 0u) << "task " << int(task) << " has its handler: " << r->body;
  }
  auto r = client.request(4, '}', login(), 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3");

  // Each refused with its text; a handler's conversation goes on.
  const struct {
    const char* what;
    std::string body;
  } bodies[] = {
      {"no data", ""},
      {"a name without its separator", kAnn},
      {"no password field", std::string(kAnn) + kFS},
      {"an empty name", credentials("", "ann-secret")},
      {"separators only", std::string(1, kGS) + kFS + kRS},
      {"a name no book knows", credentials("CN=Nobody/O=Acme", "x")},
      {"a name the platform cannot read", credentials(std::string("\xff\xfe\x01/O=") + '\0' + "x", "x")},
      {"a name of 5,000 characters", credentials(std::string(5000, 'n'), "x")},
  };
  for (const auto& b : bodies) {
    for (int target = 0; target <= static_cast<int>(std::size(tasks)); ++target) {
      const bool control = target == static_cast<int>(std::size(tasks));
      const std::uint8_t task = control ? 4 : tasks[target];
      SCOPED_TRACE(std::string(b.what) + ", task " + std::to_string(task));
      r = client.request(task, control ? '}' : 0, b.body, 20);
      ASSERT_TRUE(r) << "answered";
      EXPECT_EQ(r->header.getErrorCode(), 0x20003u) << r->body;
      EXPECT_EQ(r->body.rfind("Error: ", 0), 0u) << r->body;
      if (control) {
        // A refused control request ends its conversation after the reply; the server takes the next one.
        client.close();
        ASSERT_TRUE(client.connect());
      }
      r = client.request(4, '~', "", 20);
      ASSERT_TRUE(r) << "the conversation goes on";
      EXPECT_EQ(r->body, "28.01");
    }
  }
  EXPECT_NE(taskLog().find("Console login failed: user CN=Nobody/O=Acme from 127.0.0.1"), std::string::npos);
  client.close();
}

TEST_F(ConsoleServer, AnUnreadableConsoleDatabaseIsRefusedByName) {
  ASSERT_NO_FATAL_FAILURE(addBob());
  loadConsole();
  hvtest::MsgClient client("127.0.0.1", port_, 20);
  ASSERT_TRUE(client.connect());
  auto r = client.request(4, '}', login(), 20);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body, "3");  // Ann is now cached; Bob is not yet
  const std::string console = server_->dataDir() + "/Halvern/console.qsf";
  std::filesystem::rename(console, console + ".away");
  const struct {
    const char* what;
    std::uint8_t task, command;
    std::string body;
  } cases[] = {
      {"a cached user's level", 4, '}', login()},
      {"a new user's level", 4, '}', credentials(kBob, "bob-secret")},
      {"a cached user's request", 3, 0, login() + "0"},
  };
  for (const auto& c : cases) {
    // A refused control request ends its conversation: each case has its own.
    client.close();
    ASSERT_TRUE(client.connect());
    r = client.request(c.task, c.command, c.body, 20);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->header.getErrorCode(), 0x20003u) << c.what << ": " << r->body;
    EXPECT_NE(r->body.find("Halvern/console.qsf"), std::string::npos) << c.what << ": " << r->body;
  }
  EXPECT_TRUE(taskLogHas("Unable to read ACL on database: Halvern/console.qsf"));
  // Back in place, both are served: the failures counted for neither.
  std::filesystem::rename(console + ".away", console);
  client.close();
  ASSERT_TRUE(client.connect());
  r = client.request(4, '}', login(), 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3");
  r = client.request(4, '}', credentials(kBob, "bob-secret"), 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  EXPECT_EQ(r->body, "0");
  client.close();
}

TEST_F(ConsoleServer, LoginBackOffCountsANameFromOneAddressAndAnAddressOverManyNames) {
  ASSERT_NO_FATAL_FAILURE(addBob());
  ASSERT_EQ(qa::SetAcl(server_->dataDir() + "/Halvern/console.qsf", kBob, 2, 0), 0u);
  loadConsole();
  // A login from an address of loopback, each on a connection of its own, since a refused one ends it.
  std::uint16_t seed = 0x4321;
  const auto ask = [&](const char* from, const std::string& body) -> std::optional<hvtest::MsgReply> {
    hvtest::RawConnection c;
    if (!c.connect("127.0.0.1", port_, 5000, from)) return std::nullopt;
    if (!c.write(hvtest::encodeMessage(4, '}', 0, 0, body, seed++))) return std::nullopt;
    return c.receive(20000);
  };
  const char* const guesser = "127.0.0.2";
  const char* const scanner = "127.0.0.3";
  const char* const local = "127.0.0.1";

  // An address that fails many names is held for every name.
  std::optional<hvtest::MsgReply> r;
  for (int i = 0; i < 10; ++i) {
    r = ask(scanner, credentials("CN=Guess " + std::to_string(i) + "/O=Acme", "x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.getErrorCode(), 0x20003u);
  }
  r = ask(scanner, login());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20003u);
  EXPECT_NE(r->body.find("Too many failed logins"), std::string::npos) << r->body;
  EXPECT_TRUE(taskLogHas("Console login refused while held back: user CN=Ann Archer/O=Acme from 127.0.0.3"));

  // One name guessed from one address: held there, and only there.
  for (int i = 0; i < 5; ++i) {
    r = ask(guesser, credentials(kBob, "guess-" + std::to_string(i)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.getErrorCode(), 0x20003u);
  }
  r = ask(guesser, credentials(kBob, "bob-secret"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20003u);
  EXPECT_NE(r->body.find("Too many failed logins"), std::string::npos) << r->body;
  r = ask(guesser, login());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3") << "another name from that address is verified: " << r->body;
  r = ask(local, credentials(kBob, "bob-secret"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << "the name is not held from another address: " << r->body;
  EXPECT_EQ(r->body, "1");
}

TEST_F(ConsoleServer, SettingsReadBackWholeOrAreRefusedAndEveryComponentLists) {
  const std::string data = server_->dataDir();
  // The parameter database is away at first, as in a layout without one: the registry serves.
  std::filesystem::rename(data + "/hvparam.qsf", data + "/hvparam.away");
  loadConsole();
  hvtest::MsgClient client("127.0.0.1", port_, 20);
  ASSERT_TRUE(client.connect());
  const auto ask = [&](std::uint8_t command, const std::string& fields) {
    auto r = client.request(3, command, login() + fields, 20);
    EXPECT_TRUE(r);
    return r ? *r : hvtest::MsgReply{};
  };
  const auto set = [&](const std::string& server, const std::string& value) {
    return ask(2, std::string("0") + kGS + "Mail" + kGS + "Subject" + kGS + server + kGS + value + kGS);
  };
  const auto get = [&] { return ask(1, std::string("0") + kGS + "Mail" + kGS + "Subject"); };
  const std::string exceptionsBefore = exceptionLog();

  // Components without settings list nothing; every listing answers.
  for (const char* component : {"1", "2", "3"}) {
    auto r = ask(0, component);
    EXPECT_EQ(r.header.getErrorCode(), 0u) << component << ": " << r.body;
    EXPECT_EQ(r.body, "") << component;
  }
  auto r = ask(1, std::string("0") + kGS + "Mail" + kGS + "No Such Setting");
  EXPECT_EQ(r.header.getErrorCode(), 0x40002u);
  EXPECT_NE(r.body.find("not found"), std::string::npos) << r.body;
  r = ask(1, std::string("0") + kGS + "No Such Category" + kGS + "Subject");
  EXPECT_NE(r.body.find("not found"), std::string::npos) << r.body;

  std::filesystem::rename(data + "/hvparam.away", data + "/hvparam.qsf");
  // For this server a document: the agent reads 247 characters of a "Subject" value.
  const struct {
    const char* server;
    std::size_t length;
    bool stored;
  } cases[] = {
      {"Local", 255, true},        {"Local", 256, false},      {"Local", 4000, false},
      {"Alpha/Acme", 247, true},   {"Alpha/Acme", 248, false}, {"Alpha/Acme", 255, false},
      {"Alpha/Acme", 4000, false},
  };
  std::string last;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + std::to_string(c.length));
    const std::string value(c.length, static_cast<char>('a' + c.length % 26));
    r = set(c.server, value);
    EXPECT_EQ(r.header.getErrorCode(), c.stored ? 0u : 0x50001u) << r.body;
    if (c.stored) {
      last = value;
    } else {
      EXPECT_NE(r.body.find("longer than"), std::string::npos) << r.body;
    }
    // What was stored last reads back whole, and the component still lists.
    r = get();
    EXPECT_EQ(r.header.getErrorCode(), 0u) << r.body;
    EXPECT_NE(r.body.find(std::string(1, kRS) + last + kRS + "S"), std::string::npos) << r.body.size();
    r = ask(0, "0");
    EXPECT_EQ(r.header.getErrorCode(), 0u) << r.body;
    EXPECT_NE(r.body.find(std::string("Mail") + kGS), std::string::npos);
  }

  // A longer value written beside the console leaves the rest of its component readable.
  ASSERT_TRUE(
      hvtest::writeHiveText("Software\\Tarnwell\\Halvern\\Monitor\\Mail", "Copy To", std::string(300, 'c')));
  r = ask(0, "0");
  EXPECT_EQ(r.header.getErrorCode(), 0u) << r.body;
  EXPECT_NE(r.body.find(std::string(1, kRS) + "Subject" + kRS), std::string::npos);
  EXPECT_EQ(r.body.find("Copy To"), std::string::npos);
  r = ask(1, std::string("0") + kGS + "Mail" + kGS + "Copy To");
  EXPECT_EQ(r.header.getErrorCode(), 0x40002u);
  EXPECT_NE(r.body.find("longer than 255"), std::string::npos) << r.body;
  // Successful requests leave nothing in the exception log, with or without the parameter database.
  EXPECT_EQ(exceptionLog(), exceptionsBefore);
  client.close();
}

// The same with the monitor agent able to run: the extension of its process map in the server.
class AgentConsoleServer : public ConsoleServer {
 protected:
  hvtest::Settings serverSettings() const override { return {{"EXTMGR_ADDINS", "hvprocmapext"}}; }
};

TEST_F(AgentConsoleServer, ASettingSetFromTheConsoleForTheServerReachesItsAgent) {
  const std::string data = server_->dataDir();
  ASSERT_EQ(SetParamStringEx("MA Database List", "hvserver.qsf", "HVAgent", HV_COMPONENT_MONITOR), 1);
  consoletest::createFromDesign(data + "/hvserver.qsf", "MA hvserver.qsf", "hvmon");
  consoletest::createFromDesign(data + "/hvcmd.qsf", "Brevant Command Database", "hvcmd");
  loadConsole();
  hvtest::MsgClient client("127.0.0.1", port_, 20);
  ASSERT_TRUE(client.connect());
  auto r = client.request(
      3, 3, login() + "0" + kGS + "HVAgent" + kGS + "Max Threads" + kGS + "Alpha/Acme" + kGS + "42" + kGS,
      20);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
  r = client.request(
      3, 2,
      login() + "0" + kGS + "Mail" + kGS + "Subject" + kGS + "Alpha/Acme" + kGS + "from the console" + kGS,
      20);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
  client.close();
  int threads = 0;
  ASSERT_FALSE(GetParamIntEx("Max Threads", &threads, "HVAgent", HV_COMPONENT_MONITOR)) << "not set yet";

  QSTATUS st = 0;
  ASSERT_EQ(server_->console("load nhvagent", &st).rfind("Task nhvagent loaded", 0), 0u);
  // The agent copies the documents that apply to its server into its settings as it starts.
  const auto serverLog = [] {
    std::string all;
    for (const auto& line : hvtest::serverLogTexts()) all += line + "\n";
    return all;
  };
  EXPECT_TRUE(hvtest::waitFor(
      [&] {
        return GetParamIntEx("Max Threads", &threads, "HVAgent", HV_COMPONENT_MONITOR) && threads == 42 &&
               hvtest::readHiveText("Software\\Tarnwell\\Halvern\\Monitor\\Mail", "Subject") ==
                   "from the console";
      },
      60000))
      << serverLog();
  EXPECT_EQ(server_->console("tell nhvagent quit"), "Told 1 task(s) nhvagent to quit");
  EXPECT_TRUE(hvtest::waitFor([&] { return serverLog().find("Task nhvagent ended") != std::string::npos; }))
      << serverLog();
}

}  // namespace
