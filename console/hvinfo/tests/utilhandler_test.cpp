// Test pages, test traps and recycles through the console: a real server with hvinfo, a paging server on
// loopback, the trap agent with a trap manager, a second server whose recycle task is a recorder, and this
// server's recycle program a recorder too (the real one would stop the server).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "console_fixture.h"
#include "handlers/utilhandler.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvsnmp.h"
#include "os/env.h"
#include "os/proc.h"
#include "os/sync.h"
#include "testing/hive.h"
#include "testing/msgclient.h"
#include "testing/pagingpeer.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"
#include "testing/trapreceiver.h"

namespace {
namespace fs = std::filesystem;
namespace qa = quillo::admin;
using Fields = std::vector<std::string>;

// Separates the fields inside a request's field text. The 0x1C that requestBody puts after the
// user and the password is another character, so a joined field list travels as one piece.
constexpr char kGS = 0x1D;
// The levels hold only because SetUp enters these names in the console database at 6, 2 and 3. It
// also registers each with the password "secret", which requestBody sends for every user.
const char* const kAnn = "CN=Ann Archer/O=Test";  // manager
const char* const kBob = "CN=Bob Baker/O=Test";   // reader
const char* const kCara = "CN=Cara Cole/O=Test";  // author
const std::string kHalvern = "Software\\Tarnwell\\Halvern";

// The separator goes between fields only: "a" and "b" give a, sep, b with nothing after. A test
// that wants a trailing separator adds it itself, and an empty list gives an empty string.
std::string join(const Fields& fields, char sep) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? std::string(1, sep) : "") + fields[i];
  return out;
}
// The sixteen fields of a page to the paging server at host:port.
Fields pageFields(const std::string& host, std::uint16_t port) {
  // Tests change or cut this list by position: index 4 is the port, 5 the host, 9 the pager id and
  // 15 the termination string. Keep the order when adding a field.
  return {"1",       "5",    "2",   "160", std::to_string(port), host, "COM2", "9600",
          "5551234", "4711", "ATZ", "T",   "disk full",          "pw", "3",    "END"};
}

// A loopback listener that takes connections and never answers.
class SilentPeer {
 public:
  // Port 0 lets the system pick a free port, which getsockname reads back. Nothing calls accept:
  // the kernel completes the handshake from the listen backlog, so a client connects and then
  // waits for an answer that never comes.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no silent peer";
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Alpha runs hvinfo and answers the requests; Beta is prepared but started only by the recycle
// test. SetUp writes settings, databases and task paths first, since Alpha is to find them when it
// starts, then loads the task and opens the one connection that ask() uses for the rest of the
// test.
class UtilityConsole : public hvtest::ServerPairTest {
 protected:
  // Alpha may use Beta's console.
  UtilityConsole() : ServerPairTest({{"Administrators", kAlpha}, {"ServerShutdownWait", "1000"}}) {}
  std::string recorders() { return rootPath() + "/recorders"; }
  // Both servers find their tasks among the recorders.
  void taskPathToRecorders(const std::string& ini) {
    // The whole file is read before the same path is opened for truncation below. Lines that don't
    // begin with "TaskPath=" are kept; an ini without such a line gets none.
    std::istringstream lines(consoletest::fileText(ini));
    std::string out, line;
    while (std::getline(lines, line))
      out += (line.rfind("TaskPath=", 0) == 0 ? "TaskPath=" + recorders() : line) + "\n";
    std::ofstream(ini, std::ios::trunc) << out;
  }

  void SetUp() override {
    ServerPairTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // set-up would go on with servers that are not there.
    if (HasFatalFailure()) return;
    logs_ = rootPath() + "/logs";
    record_ = rootPath() + "/record.txt";
    fs::create_directories(logs_);
    // The build's programs with the recycle program and task recorded.
    fs::create_directories(recorders());
    // The two recycle names are left out so that their places are free: copy_file without options
    // fails when the target exists. One recorder program under both names is enough, as its record
    // tells them apart by the line "hvrecycl" or "hvrcycl".
    for (const auto& e : fs::directory_iterator(hvtest::binDir())) {
      const std::string name = e.path().filename().string();
      if (name != "hvrecycl" && name != "hvrcycl") fs::create_symlink(e.path(), recorders() + "/" + name);
    }
    for (const char* name : {"hvrecycl", "hvrcycl"})
      fs::copy_file(hvtest::binDir() + "/actionrecorderprog", recorders() + "/" + name);
    taskPathToRecorders(alpha().ini());
    taskPathToRecorders(beta().ini());
    port_ = hvtest::freeTcpPort();
    ASSERT_EQ(SetParamStringEx("Logs Directory", logs_.c_str(), "Logs", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamIntEx("Hvinfo Port", port_, "Network", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Server NIC", "127.0.0.1", "Network", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamIntEx("Installed", 1, "Setup", HV_COMPONENT_SETUP), 1);
    ASSERT_EQ(SetParamStringEx("Database Directory", "halvern", "Database Directory", HV_COMPONENT_BREVANT),
              1);
    ASSERT_EQ(SetParamStringEx("Server Name", "Alpha/Test", "Quillo", HV_COMPONENT_BREVANT), 1);
    const std::string data = alpha().dataDir();
    ASSERT_EQ(SetParamStringEx("Data Directory", data.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    // The directory name matches the "Database Directory" setting above, and console.qsf must lie
    // in it.
    fs::create_directories(data + "/halvern");
    for (const char* who : {kAnn, kBob, kCara})
      ASSERT_EQ(
          qa::AddPerson(data + "/names.qsf", who, "x", "p@test.example", kAlpha, "mail/p.qsf", "secret"), 0u);
    const std::string console = data + "/halvern/console.qsf";
    consoletest::createConsoleDatabase(console, {{kAnn, 6}, {kBob, 2}, {kCara, 3}});
    // The recorders write here; this server runs its recycle program from the recorders, and waits five
    // times fast.
    os::env::set("HV_RECORD_FILE", record_);
    os::env::set("HALVERN_TIME_FACTOR", "5");
    os::env::set("HALVERN_BIN", recorders());
    const bool started = alpha().start();
    // The variables are needed only while Alpha starts. They are removed before the result is
    // checked, so a failed start leaves neither behind for later tests. HV_RECORD_FILE stays until
    // TearDown because the recycle test starts Beta later, and its recorder writes to the same
    // file.
    os::env::unset("HALVERN_BIN");
    os::env::unset("HALVERN_TIME_FACTOR");
    ASSERT_TRUE(started);
    const std::string reply = alpha().console("load HVINFO");
    // rfind with position 0 is a "begins with" test. The reply tells only that the task was
    // loaded, so the port is polled before the client connects.
    ASSERT_EQ(reply.rfind("Task HVINFO loaded", 0), 0u) << reply;
    ASSERT_TRUE(consoletest::consoleListens(port_));
    client_ = std::make_unique<hvtest::MsgClient>("127.0.0.1", port_, 20);
    ASSERT_TRUE(client_->connect());
  }
  void TearDown() override {
    // client_ is still null when SetUp stopped early.
    if (client_) client_->close();
    os::env::unset("HV_RECORD_FILE");
    ServerPairTest::TearDown();
  }

  // The high bit marks a body that starts with a format version, so command 2 goes out as 0x82.
  // Without arguments the request comes from the manager in format 2, the version the handler
  // reports.
  std::optional<hvtest::MsgReply> ask(std::uint8_t command, const std::string& fields,
                                      const char* user = kAnn, std::uint8_t format = 2) {
    const std::string body = consoletest::requestBody(format, user, fields);
    return client_->request(6, static_cast<std::uint8_t>(0x80 | command), body, 30);
  }
  // Counts occurrences in the log as it is now; a missing log reads as empty and gives 0. Compare
  // a count taken before a request with one taken after, as earlier requests may have logged the
  // same text.
  std::size_t logged(const std::string& text) {
    const std::string log = consoletest::fileText(logs_ + "/nhvinfo.log");
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::string logs_, record_;
  std::uint16_t port_ = 0;
  std::unique_ptr<hvtest::MsgClient> client_;
};

TEST_F(UtilityConsole, VersionFormatUnknownCommandAndLevels) {
  // Sent without the high bit and without a body, this asks for the handler's format version. The
  // same "2" comes back as the body when a request arrives in format 3.
  auto r = client_->request(6, 0x7f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "2");
  hvtest::PagingPeer peer;
  const std::string page = join(pageFields("127.0.0.1", peer.port()), kGS);
  r = ask(0, page, kAnn, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x21000u);
  EXPECT_EQ(r->body, "2");
  r = ask(5, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20002u);
  EXPECT_EQ(r->body, "Utility Msg Handler - Unknown Command: Utility Msg Handler - unknown command");
  // Pages and traps need an author, a recycle a manager.
  for (auto [command, user] : {std::pair{0, kBob}, {1, kBob}, {2, kCara}}) {
    // The trap command gets the page's text as well: the refusal is expected for the user's level,
    // whatever the fields hold.
    r = ask(static_cast<std::uint8_t>(command), command == 2 ? "Beta/Test" : page, user);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.getErrorCode(), 0x20003u) << command;
  }
  // Checked before Cara's page, which does reach the peer: neither the page in the wrong format
  // nor Bob's may have been sent.
  EXPECT_TRUE(peer.seen().empty());
  r = ask(0, page, kCara);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
}

TEST_F(UtilityConsole, APageLandsInThePeersSlotsAndItsFailuresSayWhy) {
  hvtest::PagingPeer peer;
  Fields f = pageFields("127.0.0.1", peer.port());
  f[9] = std::string(100, 'p');  // the pager id: 63 travel
  auto r = ask(0, join(f, kGS));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  EXPECT_EQ(r->body, "");
  auto seen = peer.waitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].commPort, "COM2");
  EXPECT_EQ(seen[0].portSpeed, "9600");
  EXPECT_EQ(seen[0].pagingNumber, "5551234");
  EXPECT_EQ(seen[0].pagerId, std::string(63, 'p'));
  EXPECT_EQ(seen[0].initString, "ATZ");
  EXPECT_EQ(seen[0].dialType, "T");
  EXPECT_EQ(seen[0].message, "disk full");
  EXPECT_EQ(seen[0].password, "pw");
  EXPECT_EQ(seen[0].dialAttempts, "3");
  EXPECT_EQ(seen[0].termination, "END");

  // Fifteen fields and the separator: sent without a termination string; fourteen: refused, nothing sent.
  Fields fifteen(f.begin(), f.begin() + 15);
  // join ends without a separator, so one is added: fifteen fields, fifteen separators and an
  // empty sixteenth field. The fourteen-field request below has thirteen separators.
  r = ask(0, join(fifteen, kGS) + kGS);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  // The peer keeps what it has seen, so the second page is awaited as a total of two, and the
  // refused one must leave that total unchanged.
  seen = peer.waitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].termination, "~");  // the paging protocol's "none"
  const std::size_t before = logged("Error reading parameter.");
  r = ask(0, join(Fields(f.begin(), f.begin() + 14), kGS));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x70001u);
  EXPECT_EQ(r->body, "Utility Msg Handler - Send Page: Utility Msg Handler - invalid parameter");
  EXPECT_EQ(logged("Error reading parameter."), before + 1);
  EXPECT_EQ(peer.seen().size(), 2u);

  hvtest::PagingPeer refusing("NO SUCH PAGER");
  SilentPeer silent;
  struct Case {
    const char* what;
    std::string host;
    std::uint16_t port;
    std::uint32_t code;
    std::string text;
  };
  // Each case ends a page at a different stage: name lookup, the server's answer, the wait for
  // one. The .invalid domain is reserved and never resolves, so port 1 is only a filler.
  const std::vector<Case> cases = {
      {"unresolvable host", "no.such.host.invalid", 1, 7,
       "Page failed. Cannot resolve host name of paging server."},
      {"another reply", "127.0.0.1", refusing.port(), 1,
       "Page failed. Either socket error, or Quillo is quitting."},
      {"no reply", "127.0.0.1", silent.port(), 10,
       "Page failed. Timeout threshold reached, paging server may not be responding."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r = ask(0, join(pageFields(c.host, c.port), kGS));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.getErrorCode(), c.code);
    // The body is the fixed text, a separator and then a detail. Only the refusing server's detail
    // is known beforehand, so the search for its words starts behind the prefix; for the others
    // the prefix alone is compared.
    const std::string prefix = "Utility Msg Handler - Send Page: " + c.text + kGS;
    EXPECT_EQ(r->body.rfind(prefix, 0), 0u) << r->body;
    if (c.code == 1) {
      EXPECT_NE(r->body.find("NO SUCH PAGER", prefix.size()), std::string::npos) << r->body;
    }
  }
}

TEST_F(UtilityConsole, ATrapReachesTheTrapManager) {
  if (!hvtest::TrapReceiver::available()) GTEST_SKIP() << "snmptrapd is not installed";
  hvtest::TrapReceiver receiver(rootPath());
  if (!receiver.ready()) GTEST_SKIP() << "snmptrapd did not start: " << receiver.output();
  // The destination is stored before the agent is started, so that it is there when the agent
  // runs.
  ASSERT_TRUE(hvtest::importHive("[" + kHalvern + "\\SNMP Agent]\n\"Trap Destinations\"=\"" +
                                 receiver.destination() + "\"\n"));
  os::proc::Process trapAgent;
  os::proc::StartOptions options;
  options.searchPath = false;
  ASSERT_EQ(os::proc::start({hvtest::binDir() + "/hvsnmpagent"}, options, &trapAgent), 0u);
  // The agent has its event once it runs; a trap sent before would wait in the file.
  std::optional<hvtest::MsgReply> r;
  ASSERT_TRUE(hvtest::waitFor([&] {
    r = ask(1, std::string("console test trap") + kGS + "2");
    return r && r->header.getErrorCode() == 0;
  })) << (r ? r->body : "no reply");
  const bool trapped = receiver.waitFor("console test trap", 60000);
  // Stopped before the result is asserted; a failed ASSERT would leave the test with the agent
  // still to be ended.
  trapAgent.terminate(15);
  ASSERT_TRUE(trapped) << receiver.output();
  EXPECT_NE(receiver.output().find("Alpha/Test"), std::string::npos) << receiver.output();

  // A trap without its separator is no trap.
  r = ask(1, "console test trap");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x70001u);
}

TEST_F(UtilityConsole, RecyclesThisServerOtherServersAndReportsUnknownOnes) {
  // This server alone: its recycle program starts, no console command goes out.
  auto r = ask(2, "alpha/test");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  ASSERT_TRUE(hvtest::waitFor([&] { return consoletest::fileText(record_) == "hvrecycl\n"; }))
      << consoletest::fileText(record_);

  // Two others, one unknown: the known one still loads its recycle task.
  ASSERT_TRUE(beta().start());
  // The unknown server comes first, so the test shows that a failure does not end the walk through
  // the list.
  r = ask(2, std::string("Nobody/Test") + kGS + "Beta/Test");
  ASSERT_TRUE(r);
  const std::uint32_t status = r->header.getErrorCode();
  EXPECT_NE(status, 0u);
  // The text is made from the low fourteen bits of the code, so higher bits don't disturb the
  // comparison: 0x4123 would be looked up as 0x0123.
  EXPECT_EQ(r->body, "Utility Msg Handler - Remote Recycle: Nobody/Test: " +
                         hvnrt_text::statusText(static_cast<QSTATUS>(status & 0x3FFF)));
  // The record is compared whole: one new line for Beta's task, and no second "hvrecycl" from
  // Alpha.
  EXPECT_TRUE(hvtest::waitFor([&] { return consoletest::fileText(record_) == "hvrecycl\nhvrcycl\n"; }))
      << consoletest::fileText(record_);

  r = ask(2, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x70001u);
  EXPECT_EQ(r->body, "Utility Msg Handler - Remote Recycle: Utility Msg Handler - invalid parameter");
}

// The handler in this process, for what needs the process's own trap writer: a held trap file lock.
class UtilityHandler : public hvtest::GroupwareRootTest {
 protected:
  UtilityHandler() { options_.start = hvtest::GroupwareOptions::Start::Session; }
  // A Send Trap request through the handler: its result code and text.
  std::pair<std::uint32_t, std::string> trap(const std::string& text) {
    // The calls follow the order of a request's life: Init, SetRequest, ReadRequest,
    // ProcessRequest, the results, EndRequest. ReadRequest gets the fields alone, without the
    // format, user and password that requestBody puts in front.
    hvinfo::HVUtilityMessage handler(session_, nullptr);
    EXPECT_EQ(handler.Init((rootPath() + "/util.log").c_str(), 0), 1);
    const std::string fields = text + kGS + "3";
    EXPECT_EQ(handler.SetRequest(2, 1, 0, 0), 1);
    EXPECT_EQ(handler.ReadRequest(fields.data(), static_cast<std::uint32_t>(fields.size())), 1);
    // Returns 0 even when the trap fails, as both tests below show; the outcome is in the error
    // code and text, which are copied out before EndRequest.
    EXPECT_EQ(handler.ProcessRequest(), 0);
    std::pair<std::uint32_t, std::string> out{handler.GetErrorCode(), handler.GetErrorText()};
    handler.EndRequest();
    return out;
  }
};

TEST_F(UtilityHandler, ATrapFileThatCannotBeWrittenGivesTheWritersCodeAndText) {
  // The handler runs in this process, so changing the variable here reaches the trap writer. The
  // old value, or its absence, is restored before the checks.
  const auto before = os::env::get("SystemRoot");
  os::env::set("SystemRoot", rootPath() + "/no/such/dir");
  const auto [code, text] = trap("lost");
  if (before)
    os::env::set("SystemRoot", *before);
  else
    os::env::unset("SystemRoot");
  EXPECT_EQ(code, 511u);
  EXPECT_EQ(text, "Halvern SNMPTrap : ERROR - Unable to open datafile - " + rootPath() +
                      "/no/such/dir/snmptrap.msg");
}

TEST_F(UtilityHandler, AHeldTrapLockEndsTheTrapWithItsCodeAndText) {
  // Short waits make the trap give up quickly on the held lock. They apply to the whole process,
  // so the last line of the test sets the long ones again.
  SetSendTrapWaits(50, 0);
  os::sync::Mutex held;
  ASSERT_EQ(os::sync::Mutex::create(kSnmpTrapMutex, held), 0u);
  std::promise<void> owned, gaveUp;
  // Another thread holds the lock because trap() runs on this one, and a lock that admits its
  // owner again would not stop it. The same thread must also release it.
  std::thread other([&] {
    EXPECT_EQ(held.wait(os::sync::kInfinite), os::sync::Wait::Signaled);
    owned.set_value();
    gaveUp.get_future().wait();
    held.release();
  });
  // Without this wait the trap could take the lock first and succeed.
  owned.get_future().wait();
  const auto [code, text] = trap("late");
  // From the start of the thread to its join only EXPECT is used: an ASSERT would return early and
  // destroy a joinable thread, which ends the program.
  EXPECT_EQ(code, 4001u);
  EXPECT_EQ(text, "The SNMP trap was not written: the trap file's lock failed (4001).");
  // Must come before join, since the other thread waits for it before it releases the lock and
  // ends.
  gaveUp.set_value();
  other.join();
  SetSendTrapWaits(300000, 1000);
}

}  // namespace
