#include "snmpagent/agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "testing/fixture.h"
#include "testing/hive.h"

namespace {
// As the agent program does: no MIB modules (set before main, while no other thread exists).
const int kNoMibs = ::setenv("MIBS", "", 0);

// A free UDP port on loopback (released again for the trap receiver to take).
std::uint16_t freeUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A real snmptrapd on a loopback port with its own configuration, logging received traps to a file.
class TrapReceiver {
 public:
  explicit TrapReceiver(const std::string& dir) : out_(dir + "/snmptrapd.out") {
    port_ = freeUdpPort();
    std::string conf = dir + "/snmptrapd.conf";
    std::ofstream(conf) << "disableAuthorization yes\n";
    std::string persist = dir + "/snmp";
    std::string listen = "udp:127.0.0.1:" + std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("SNMP_PERSISTENT_DIR", persist.c_str(), 1);
      ::execl("/usr/sbin/snmptrapd", "snmptrapd", "-f", "-Lo", "-C", "-c", conf.c_str(), "-M", "/dev/null",
              listen.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TrapReceiver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  // Waits until the output holds `text` (or the receiver ended), at most `ms`.
  bool waitFor(const std::string& text, int ms) {
    for (int i = 0; i < ms / 20; ++i) {
      if (slurp(out_).find(text) != std::string::npos) return true;
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return slurp(out_).find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool running() {
    int st;
    return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
  }
  std::string output() const { return slurp(out_); }
  std::uint16_t port() const { return port_; }

 private:
  std::string out_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class AgentTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    SetSendTrapWaits(5000, 0);
  }
  void TearDown() override {
    SetSendTrapWaits(300000, 1000);
    RootTest::TearDown();
  }
};
}  // namespace

TEST_F(AgentTest, SignalledRecordArrivesAsARealTrap) {
  if (::access("/usr/sbin/snmptrapd", X_OK) != 0) GTEST_SKIP() << "snmptrapd is not installed";
  TrapReceiver receiver(rootPath());
  if (!receiver.waitFor("NET-SNMP version", 5000))
    GTEST_SKIP() << "snmptrapd did not start: " << receiver.output();
  ASSERT_TRUE(receiver.running()) << receiver.output();
  ASSERT_TRUE(hvtest::writeHiveText(snmpagent::kSettingsKey, "Trap Destinations",
                                    "127.0.0.1:" + std::to_string(receiver.port())));

  snmpagent::Agent agent;
  ASSERT_TRUE(agent.start());
  int result = 0;
  std::thread t([&] { result = agent.runOnce(5000); });
  EXPECT_EQ(
      SendTrap(nullptr, nullptr, "disk almost full on mail1", 3, 0, "1.3.6.1.4.1.55555.7", "mail1/Tarnwell"),
      0);
  t.join();
  EXPECT_EQ(result, 1) << agent.lastError();
  ASSERT_TRUE(receiver.waitFor("disk almost full on mail1", 5000)) << receiver.output();
  std::string out = receiver.output();
  EXPECT_NE(out.find("mail1/Tarnwell"), std::string::npos) << out;
  EXPECT_NE(out.find("55555.7"), std::string::npos) << out;
}

TEST_F(AgentTest, AgentProgramSendsTrapsUntilTerminated) {
  if (::access("/usr/sbin/snmptrapd", X_OK) != 0) GTEST_SKIP() << "snmptrapd is not installed";
  const char* bin = std::getenv("HALVERN_BIN");
  ASSERT_NE(bin, nullptr);
  const std::string program = std::string(bin) + "/hvsnmpagent";
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program;
  TrapReceiver receiver(rootPath());
  if (!receiver.waitFor("NET-SNMP version", 5000))
    GTEST_SKIP() << "snmptrapd did not start: " << receiver.output();
  ASSERT_TRUE(hvtest::writeHiveText(snmpagent::kSettingsKey, "Trap Destinations",
                                    "127.0.0.1:" + std::to_string(receiver.port())));
  ::setenv("HALVERN_ROOT", rootPath().c_str(), 1);
  pid_t agent = ::fork();
  if (agent == 0) {
    ::execl(program.c_str(), "hvsnmpagent", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(agent, 0);
  bool ready = false;
  for (int i = 0; i < 250 && !ready; ++i) {
    ready = os::sync::exists(os::sync::Kind::Event, kSnmpTrapEvent);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ready);
  EXPECT_EQ(SendTrap(nullptr, nullptr, "queue backlog on hub2", 5, 0, nullptr, "hub2"), 0);
  EXPECT_TRUE(receiver.waitFor("queue backlog on hub2", 5000)) << receiver.output();
  ::kill(agent, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(AgentTest, BadTrapFilesAreRefused) {
  snmpagent::Agent agent;
  ASSERT_TRUE(agent.start());
  char path[512];
  ASSERT_TRUE(SnmpTrapFilePath(path, sizeof path));
  struct Case {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"short", "not one record"},
      {std::string(sizeof(SnmpTrapRecord) + 10, 'x'), "not one record"},
      {std::string(sizeof(SnmpTrapRecord), 'x'), "not terminated"},
  };
  os::sync::Event ev;
  ASSERT_EQ(os::sync::Event::open(kSnmpTrapEvent, ev), 0u);
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary) << c.bytes;
    ev.set();
    EXPECT_EQ(agent.runOnce(1000), -1);
    EXPECT_NE(agent.lastError().find(c.why), std::string::npos) << agent.lastError();
  }
  EXPECT_EQ(agent.runOnce(0), 0);
}

TEST(AgentSettings, Destinations) {
  auto d = snmpagent::parseDestinations(" 127.0.0.1:1162; traphost ;bad host:1;x:99999;y:;");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].host, "127.0.0.1");
  EXPECT_EQ(d[0].port, 1162);
  EXPECT_EQ(d[1].host, "traphost");
  EXPECT_EQ(d[1].port, 162);
  // A tab or line end beside an entry is a blank like the space, not part of the host.
  d = snmpagent::parseDestinations("\ttraphost:1162\r\n");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].host, "traphost");
}

TEST(AgentSettings, Oids) {
  std::vector<unsigned long> o;
  EXPECT_TRUE(snmpagent::parseOid(".1.3.6.1.4.1.55555", o));
  EXPECT_EQ(o.size(), 7u);
  for (const char* bad : {"", "1", "1..3", "1.3.x", "enterprises.1"})
    EXPECT_FALSE(snmpagent::parseOid(bad, o)) << bad;
}
