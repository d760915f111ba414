// The port probe against listeners and closed ports of the loopback interface, on a fake clock so that its
// one-second retries take no time, and the conversions between ports and their service names.
#include "hvnrt/hvping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "os/clock.h"
#include "os/net.h"
#include "stop_request.h"

namespace {

// On a little-endian host this value lies in memory as the bytes 7F 00 00 01, which is the order
// an address has on the network.
constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order

// A socket bound to an ephemeral loopback port; listening when asked, else every connect is refused.
struct Port {
  os::net::Socket socket = os::net::tcp();
  std::uint16_t number = 0;
  // Port 0 lets the system pick a free number, so the number can be read back only after the bind.
  // The checks are EXPECT because a gtest ASSERT returns from its function and cannot be used in a
  // constructor.
  explicit Port(bool listening) {
    EXPECT_NE(socket, os::net::kInvalid);
    EXPECT_TRUE(os::net::bind(socket, kLoopback, 0));
    if (listening) {
      EXPECT_TRUE(os::net::listen(socket, 4));
    }
    number = os::net::localPort(socket);
  }
  // The socket stays bound for the whole test, so no other program can take over the number while
  // a case counts on its connects being refused.
  ~Port() { os::net::close(socket); }
};

TEST(PingPort, ConnectsToAListener) {
  Port port(true);
  char error[HV_PING_ERROR_SIZE] = "stale";
  // The buffer starts as "stale", so the empty text afterwards shows that success clears it.
  EXPECT_EQ(PingPort("127.0.0.1", port.number, 5, 0, error, 0), HV_PING_OK);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(PingPort("localhost", port.number, 0, 0, error, 1), HV_PING_OK);

  // The capture starts after the two probes above, so the expected line comes from the probe whose
  // fourth argument is 1.
  testing::internal::CaptureStdout();
  EXPECT_EQ(PingPort("127.0.0.1", port.number, 1, 1, error, 0), HV_PING_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connecting to server...\n");
}

TEST(PingPort, AClosedPortIsRetriedEverySecondUntilTheTimeOut) {
  Port port(false);
  os::clock::Fake clock({1700000000, 0});
  struct Case {
    std::uint32_t timeout;
    std::uint64_t elapsedMs;  // the last attempt comes once more seconds than the time-out have passed
  };
  // With time-out 3 the clock passes 0, 1, 2, 3 and 4 seconds; 4 is the first value above 3, hence
  // 4000 ms. Time-out 0 still waits one second, since 0 is not more than 0.
  for (const Case& c : {Case{0, 1000}, Case{3, 4000}}) {
    char error[HV_PING_ERROR_SIZE] = "";
    // The fake clock runs on from case to case, so each case measures from its own start.
    std::uint64_t start = os::clock::steadyMs();
    EXPECT_EQ(PingPort("127.0.0.1", port.number, c.timeout, 0, error, 1), HV_PING_NO_CONNECT) << c.timeout;
    EXPECT_EQ(os::clock::steadyMs() - start, c.elapsedMs) << c.timeout;
    EXPECT_EQ(std::string(error),
              "Cannot establish connection: " + std::to_string(os::net::kConnRefused) + "\n");
  }
}

TEST(PingPort, RefusesAnEmptyHost) {
  char error[HV_PING_ERROR_SIZE] = "";
  EXPECT_EQ(PingPort("", 80, 5, 0, error, 0), HV_PING_EMPTY_HOST);
  EXPECT_STREQ(error, "Invalid address, Hostname can not be empty.");
  EXPECT_EQ(PingPort(nullptr, 80, 5, 0, error, 0), HV_PING_EMPTY_HOST);
}

TEST(PingPort, ReportsAHostThatDoesNotResolve) {
  // A label over 63 characters is refused by the resolver itself, without asking any name server.
  const std::string host = std::string(64, 'q') + ".invalid";
  char error[HV_PING_ERROR_SIZE] = "";
  EXPECT_EQ(PingPort(host.c_str(), 80, 5, 0, error, 0), HV_PING_NO_HOST);
  // rfind from position 0 is a test for a prefix. What the resolver adds after the colon is not
  // fixed here; only the start and the final newline are.
  EXPECT_EQ(std::string(error).rfind("Can not gethostbyname " + host + ": ", 0), 0u) << error;
  EXPECT_EQ(std::string(error).back(), '\n');

  // The text stays inside its buffer whatever the length of the name.
  const std::string huge = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
                           "." + std::string(60, 'd') + "." + std::string(64, 'e');
  // The name is 308 characters long (four labels of 60, four dots and one label of 64). The 16
  // extra bytes hold a known pattern, so a write just past the buffer's size changes the first of
  // them.
  char bounded[HV_PING_ERROR_SIZE + 16];
  std::memset(bounded, 0x7A, sizeof bounded);
  EXPECT_EQ(PingPort(huge.c_str(), 80, 5, 0, bounded, 0), HV_PING_NO_HOST);
  EXPECT_LT(std::strlen(bounded), static_cast<std::size_t>(HV_PING_ERROR_SIZE));
  EXPECT_EQ(bounded[HV_PING_ERROR_SIZE], 0x7A);
}

// The exit code tells which step failed: 2 when the stop could not be requested, 10 plus the
// probe's result when it did not succeed, 1 when text was left in the buffer, 0 when all went
// well.
int pingUnderStop(std::uint16_t port) {
  if (!stoptest::requestStop()) return 2;
  char error[HV_PING_ERROR_SIZE] = "stale";
  int result = PingPort("127.0.0.1", port, 60, 0, error, 1);
  if (result != HV_PING_OK) return 10 + result;
  return error[0] == 0 ? 0 : 1;
}

TEST(PingPortDeathTest, AStopRequestEndsTheWaitWithSuccess) {
  // In this style the child runs the test again from its start and binds its own port. The stop
  // request is made in the child, so it does not reach the tests that follow in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Port port(false);
  EXPECT_EXIT(std::exit(pingUnderStop(port.number)), ::testing::ExitedWithCode(0), "");
}

TEST(PortNames, TextsToPorts) {
  struct Case {
    const char* text;
    std::uint16_t port;
  };
  // Names match in any case, but the space before "(SSL)" counts. Numbers are read from the
  // leading digits and kept in 16 bits: 70000 - 65536 = 4464. Text that is neither gives 0.
  const Case cases[] = {
      {"kessra", 1352},    {"Kessra", 1352},    {"KESSRA", 1352}, {"smtp", 25},    {"SMTP (SSL)", 465},
      {"http (ssl)", 443}, {"News (SSL)", 563}, {"DNS", 53},      {"8080", 8080},  {"abc", 0},
      {"70000", 4464},     {"25 smtp", 25},     {"", 0},          {"HTTP(SSL)", 0}};
  for (const Case& c : cases) EXPECT_EQ(ConvertPortStringToNum(c.text), c.port) << c.text;
}

TEST(PortNames, PortsToTexts) {
  struct Case {
    std::uint16_t port;
    const char* text;
  };
  const Case cases[] = {{1352, "KESSRA"},
                        {21, "FTP"},
                        {80, "HTTP"},
                        {443, "HTTP (SSL)"},
                        {53, "DNS"},
                        {25, "SMTP"},
                        {465, "SMTP (SSL)"},
                        {110, "POP3"},
                        {995, "POP3 (SSL)"},
                        {389, "LDAP"},
                        {636, "LDAP (SSL)"},
                        {143, "IMAP"},
                        {993, "IMAP (SSL)"},
                        {119, "NEWS"},
                        {563, "NEWS (SSL)"},
                        {8080, "8080"},
                        {0, "0"},
                        {65535, "65535"}};
  for (const Case& c : cases) {
    // Eleven bytes hold the longest texts, such as "SMTP (SSL)", with their terminator: 10 + 1. A
    // longer service name would need a larger buffer here and in callers that use this size.
    char out[11];
    std::memset(out, 0x7A, sizeof out);
    ConvertPortNumToString(c.port, out);
    EXPECT_STREQ(out, c.text) << c.port;
    // Each text must lead back to its port, so a name added to one direction has to be added to
    // the other.
    EXPECT_EQ(ConvertPortStringToNum(out), c.port) << c.text;
  }
}

}  // namespace
