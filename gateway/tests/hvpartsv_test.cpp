// The port mapper: the partition stored for a key, the answers for what is missing, the client that says
// nothing, a name longer than the buffer, its settings and a listening address that does not resolve.
#include "portmapper.h"

#include "os/net.h"
#include "servicetest.h"
#include "testing/msgclient.h"

namespace {
// Exercises a service that takes a key name over TCP, looks up that key's Partition value and
// sends the number back as plain text. The fixture stores a port and installs the service; a test
// then writes the keys to be found, starts the service and sends one name per connection. Two
// tests make the start itself fail and read the reason from the service's status and log. The
// defaults are tested by reading the settings directly, with no service running.
constexpr char kService[] = "Halvern Port Mapper";
constexpr char kSettings[] = "Software\\Tarnwell\\Halvern\\Brevant\\PortMap";

class PortMapper : public gwtest::ServiceTest {
 protected:
  // Debug is on so that tests can find the service's trace lines; the one that must do without
  // them sets it back to 0 before its start.
  void SetUp() override {
    ServiceTest::SetUp();
    port_ = gwtest::freeTcpPort();
    ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "Port", port_));
    ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "Debug", 1));
    install(kService, "hvpartsv");
  }
  // What the service answers to `bytes`, read until it closes.
  std::string ask(const std::string& bytes) {
    // These are EXPECTs because an ASSERT cannot be used in a function that returns a value; a
    // failed connection therefore also shows as a wrong answer.
    hvtest::RawConnection c;
    EXPECT_TRUE(c.connect("127.0.0.1", port_));
    EXPECT_TRUE(c.write(bytes));
    std::string answer = c.read(32, 5000);
    c.close();
    return answer;
  }
  std::uint16_t port_ = 0;
};
}  // namespace

TEST_F(PortMapper, AnswersThePartitionOfTheNamedKey) {
  // Names are sent relative to Software\Tarnwell\Halvern, so "Mail\Hub" finds this key.
  ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\Mail\\Hub", "Partition", 3));
  ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\Big", "Partition", 123456789));
  ASSERT_TRUE(hvtest::writeHiveText("Software\\Tarnwell\\Halvern\\NoNumber", "Other", "x"));
  startRunning(kService);
  // "0" stands for both a missing key and a missing value, so a client cannot tell them apart. The
  // name with a NUL inside needs its length given, 8 + 1 + 7 = 16, as the string would otherwise
  // end at the NUL and the case would test nothing new.
  struct Case {
    std::string sent, answer, why;
  } cases[] = {
      {"Mail\\Hub", "3", "a key several levels down"},
      {std::string("Mail\\Hub\0ignored", 16), "3", "the name ends at its first NUL"},
      {"Mail\\Hub\r\n", "0", "CR LF belong to the name"},
      {"NoNumber", "0", "a key without the value"},
      {"No\\Such\\Key", "0", "no key at all"},
      {"Big", "123456789", "a number above four digits is sent whole"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.sent), c.answer) << c.why;
  EXPECT_TRUE(logHas("hvpartsv.log", "Received: \"Mail\\Hub\""));
  EXPECT_TRUE(logHas("hvpartsv.log", "Sending: 123456789"));
}

TEST_F(PortMapper, ClosesASilentClientAndServesTheNext) {
  ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\P2", "Partition", 2));
  startRunning(kService);
  // Stays open without a byte sent, so it is the service that has to give up.
  hvtest::RawConnection silent;
  ASSERT_TRUE(silent.connect("127.0.0.1", port_));
  // Fifteen seconds pass ten times faster here.
  EXPECT_TRUE(silent.peerClosed(20000));
  EXPECT_TRUE(logHas("hvpartsv.log", "Error recieving message. Error: "));
  // Asked after the silent client was let go, which shows that its timeout ended one connection
  // and not the service.
  EXPECT_EQ(ask("P2"), "2");
}

TEST_F(PortMapper, ANameLongerThanItsBufferIsAnsweredForItsCutName) {
  ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\P2", "Partition", 2));
  startRunning(kService);
  // In the last case the buffer is filled exactly and "P2" follows. That key exists with partition
  // 2, so an answer of "2" would mean that the excess had been read as a second request.
  struct Case {
    std::string sent, answer, why;
  } cases[] = {
      {std::string("P2\0", 3) + std::string(5000, 'x'), "2", "the name ends at its NUL, the rest is dropped"},
      {std::string(5000, 'K'), "0", "a name cut to the buffer names no key"},
      {std::string(hvpartsv::kMaxName, 'K') + "P2", "0", "what lies past the buffer is not a name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A bare socket in place of ask(), because the test must tell an orderly end, where recv gives
    // 0, from a reset, where it fails. TCP commonly resets a connection that is closed with bytes
    // still unread, so the service has to take in the excess before it closes.
    const os::net::Socket s = os::net::tcp();
    ASSERT_TRUE(os::net::connect(s, htonl(INADDR_LOOPBACK), port_, 5000));
    ASSERT_EQ(os::net::send(s, c.sent.data(), c.sent.size()), static_cast<long>(c.sent.size()));
    // The answer, then an orderly end of the stream: a reset would lose the answer on the way.
    std::string got;
    char buffer[64];
    // If the stream is not ended in time, n keeps the last positive count and the check below
    // fails. If nothing comes at all, n stays 0 and the comparison of the answer fails instead.
    long n = 0;
    while (os::net::waitReadable(s, 5000) == 1 && (n = os::net::recv(s, buffer, sizeof buffer)) > 0)
      got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the connection was reset: error " << os::net::lastError();
    EXPECT_EQ(got, c.answer);
    os::net::close(s);
  }
}

TEST_F(PortMapper, SaysOnceThatItListensOnLoopbackWithoutTheNicSetting) {
  // Debug off: the line is not a trace.
  ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "Debug", 0));
  startRunning(kService);
  EXPECT_TRUE(logHas("hvpartsv.log", "Server NIC key not set, binding to the loopback address."));
  // A request is served before the lines are counted, so a notice repeated for each connection
  // would be seen.
  EXPECT_EQ(ask("P9"), "0");
  EXPECT_EQ(gwtest::count(log("hvpartsv.log"), "Server NIC key not set"), 1u);
}

TEST_F(PortMapper, ANicThatDoesNotResolveStopsTheService) {
  // This service has its Server NIC under Brevant\Network, while the gateway's is under Network
  // directly.
  ASSERT_TRUE(hvtest::writeHiveText("Software\\Tarnwell\\Halvern\\Brevant\\Network", "Server NIC",
                                    "no.such.host.invalid"));
  ASSERT_EQ(os::svc::start(kService), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState(kService, os::svc::State::Stopped, gwtest::kStateWaitMs), os::err::kOk);
  os::svc::Status s;
  ASSERT_EQ(os::svc::query(kService, s), os::err::kOk);
  EXPECT_EQ(s.win32ExitCode, 1066u);
  // The service's own code tells this failure from a bind failure; both reach the status as a
  // service-specific error.
  EXPECT_EQ(s.serviceExitCode, hvpartsv::kNicNotResolved);
  EXPECT_TRUE(
      logHas("hvpartsv.log", "Could not look up host name, \"no.such.host.invalid\" in Server NIC key."));
  // The stopped service must not have left a listener behind on another address, such as loopback.
  hvtest::RawConnection c;
  EXPECT_FALSE(c.connect("127.0.0.1", port_, 500));
}

TEST_F(PortMapper, AnAddressInUseStopsTheServiceWithTheBindCode) {
  // Something else holds the port on every interface.
  int holder = os::net::tcp();
  // Address 0 means every interface, so it also covers the loopback address that the service takes
  // without a NIC setting. The holder must be in place before the start and stay open until the
  // status has been read.
  ASSERT_TRUE(os::net::bind(holder, 0, port_));
  ASSERT_TRUE(os::net::listen(holder, 1));
  ASSERT_EQ(os::svc::start(kService), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState(kService, os::svc::State::Stopped, gwtest::kStateWaitMs), os::err::kOk);
  os::svc::Status s;
  ASSERT_EQ(os::svc::query(kService, s), os::err::kOk);
  EXPECT_EQ(s.serviceExitCode, hvpartsv::kSocketBind);
  // 10048 is the Winsock number for an address in use; the log shows this number and not that of
  // the local platform.
  EXPECT_TRUE(logHas("hvpartsv.log", "Can not bind to socket. Error:  10048"));
  os::net::close(holder);
}

TEST(PortMapperSettings, DefaultsAndRanges) {
  os::testing::TempRoot root;
  hvpartsv::Settings s = hvpartsv::readSettings();
  EXPECT_EQ(s.port, 24576);
  EXPECT_FALSE(s.debug);
  EXPECT_EQ(s.nic, "");
  // Without a Logs Directory the file goes to the logs directory under the root.
  EXPECT_EQ(s.logPath, root.path() + "/logs/hvpartsv.log");
  // 70000 is above 65535, the highest TCP port; cut to 16 bits it would pass as 4464, so the range
  // must be tested on the full number.
  ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "Port", 70000));
  ASSERT_TRUE(
      hvtest::writeHiveText("Software\\Tarnwell\\Halvern\\Brevant\\Logs", "Logs Directory", "/var/x/"));
  s = hvpartsv::readSettings();
  EXPECT_EQ(s.port, 24576) << "out of range takes the default";
  EXPECT_EQ(s.logPath, "/var/x/hvpartsv.log");
}
