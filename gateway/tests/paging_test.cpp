// Paging end to end: hvpage hands a page to the running gateway, whose paging library dials the paging
// central on a pty and delivers the block; the page log tells its fate.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "servicetest.h"
#include "testing/modempeer.h"
#include "testing/pty.h"

namespace {
constexpr char kService[] = "Halvern Messaging Center";
constexpr char kPagingServer[] = "Software\\Tarnwell\\Halvern\\Brevant\\Paging Server";
constexpr char kPagingClient[] = "Software\\Tarnwell\\Halvern\\Monitor\\Paging";

// Runs hvpage with its arguments: its exit code.
int runHvpage(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  const std::string path = gwtest::programPath("hvpage");
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Paging : public gwtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(pty_.mapAs("COM7"));
    const std::uint16_t port = gwtest::freeTcpPort();
    ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\mcg", "Port", gwtest::freeTcpPort()));
    ASSERT_TRUE(hvtest::writeHiveNumber(kPagingServer, "TCP/IP Port Number", port));
    ASSERT_TRUE(hvtest::writeHiveText(kPagingServer, "Comm Port", "COM7"));
    ASSERT_TRUE(hvtest::writeHiveText(kPagingServer, "Password", "tap-secret"));
    ASSERT_TRUE(hvtest::writeHiveText(kPagingClient, "Paging Server (TCP/IP Name)", "127.0.0.1"));
    ASSERT_TRUE(hvtest::writeHiveNumber(kPagingClient, "Port Number", port));
    ASSERT_TRUE(hvtest::writeHiveText(kPagingClient, "Paging Number", "555-0100"));
    ASSERT_TRUE(hvtest::writeHiveText(kPagingClient, "Pager ID", "4711"));
    install(kService, "hvmcg");
  }
  hvtest::PtyPair pty_;
};
}  // namespace

TEST_F(Paging, APageFromHvpageReachesTheCentralOverTheModem) {
  hvtest::ModemPeer central(pty_, {});
  startRunning(kService);
  ASSERT_TRUE(logHas("hvpage.log", "Listening on TCP/IP port"));
  EXPECT_EQ(runHvpage({"/m:disk", "full", "on", "kessra1"}), 0);
  ASSERT_TRUE(central.waitForPages(1, 120000));
  const hvtest::PageBlock block = central.pages()[0];
  EXPECT_EQ(block.pagerId, "4711");
  EXPECT_EQ(block.message, "disk full on kessra1");
  EXPECT_TRUE(block.checksumOk);
  EXPECT_EQ(central.dials(), std::vector<std::string>{"5550100"});
  EXPECT_EQ(central.logons(), std::vector<std::string>{"tap-secret"});
  ASSERT_TRUE(central.waitForLogoffs(1, 120000));
  EXPECT_TRUE(logHas("hvpage.log", "        ** Page Routed to 4711"));
  stopService(kService);
  EXPECT_TRUE(logHas("hvpage.log", "PagingHandler thread end"));
  EXPECT_EQ(log("hvpage.log").find("tap-secret"), std::string::npos);
}
