// The console client against console peers on loopback ports: the packet's bytes, the connectionless and the
// connection-oriented mode with servers down, refusing or closing mid-event, the handles that cannot be made,
// the test file and the send filters.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "evctest.h"
#include "gateway/evcclient.h"
#include "gateway/evcpacket.h"
#include "os/bytes.h"
#include "os/net.h"
#include "testing/evcpeer.h"

namespace {
using evctest::event;

class EvcClient : public evctest::ClientTest {
 protected:
  // Call configure() first: the servers, and by default the mode too, come from the configuration.
  std::unique_ptr<evc::Handle> handle(evc::Mode mode = evc::Mode::FromConfiguration) {
    return evc::Handle::create(nullptr, 0, 0, mode);
  }
  // The two lists belong together by position: the first port is that of the first address.
  static std::string ports(const hvtest::EventConsolePeer& a, const hvtest::EventConsolePeer& b) {
    return "ServerLocation=" + a.address() + "," + b.address() + "\nServerPort=" + std::to_string(a.port()) +
           "," + std::to_string(b.port()) + "\n";
  }
};

// Everything a connection carried until the client closed it.
std::string readAll(int listener) {
  // The tests call this after put() has returned; the connection and its bytes wait in the
  // listener's queue until they are taken here.
  const int c = os::net::accept(listener);
  std::string bytes;
  char buffer[4096];
  // The loop ends when recv() reports the client's close, or after ten seconds without data. It
  // therefore suits the connectionless mode, where the client closes after its event.
  for (long n; os::net::waitReadable(c, 10000) == 1 && (n = os::net::recv(c, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(n));
  os::net::close(c);
  return bytes;
}

TEST_F(EvcClient, ThePacketOfATextOfEachLength) {
  // A bare listener instead of the peer, so that the test sees the raw bytes. Port 0 lets the
  // system choose a free one, which localPort() then reads.
  const int listener = os::net::tcp();
  ASSERT_TRUE(os::net::bind(listener, htonl(INADDR_LOOPBACK), 0) && os::net::listen(listener, 4));
  configure("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(os::net::localPort(listener)) + "\n");
  auto h = handle();
  ASSERT_TRUE(h);
  // The packet is the text plus a header of 36 bytes, and `first` is the length, but at most 2000.
  // So 5000 gives 5036 and 2000, while 2000 and 2001 stand on either side of that limit.
  struct Case {
    std::size_t length, packet, first;
  } cases[] = {{1500, 1536, 1500}, {5000, 5036, 2000}, {2000, 2036, 2000}, {2001, 2037, 2000}};
  for (const Case& c : cases) {
    // The terminator is part of the length, hence one letter less.
    const std::string text = std::string(c.length - 1, 'e') + '\x01';
    ASSERT_EQ(h->put(text), static_cast<long>(c.length));
    const std::string bytes = readAll(listener);
    // Must stop the test on a mismatch, since the checks below read at fixed offsets.
    ASSERT_EQ(bytes.size(), c.packet) << c.length;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(bytes.substr(0, 8), "<START>>");
    // The five words between the start mark and the two lengths are zero; the numbers are
    // big-endian.
    for (std::size_t at : {8, 12, 16, 20, 24}) EXPECT_EQ(os::bytes::getBig32(b + at), 0u) << at;
    EXPECT_EQ(os::bytes::getBig32(b + 28), c.length);
    EXPECT_EQ(os::bytes::getBig32(b + 32), c.first);
    EXPECT_EQ(bytes.substr(36), text) << "the rest follows the first part without a header";
  }
  os::net::close(listener);
}

TEST_F(EvcClient, ConnectionlessTakesAConnectionPerEventAndTheNextServerWhenOneRefuses) {
  hvtest::EventConsolePeer first, second("127.0.0.2");
  configure(ports(first, second));
  auto h = handle();
  // In this mode making the handle opens no connection; put() does that for each event.
  ASSERT_TRUE(h && !h->connectionOriented() && !h->connected());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(h->put(event(i)), static_cast<long>(event(i).size()));
  EXPECT_EQ(first.waitFor(3), (std::vector<std::string>{event(0), event(1), event(2)}));
  EXPECT_EQ(first.connections(), 3u);
  first.refuse();
  // The refusal is not visible to the caller: the same put() goes on to the second server and
  // returns the full length.
  ASSERT_EQ(h->put(event(3)), static_cast<long>(event(3).size()));
  EXPECT_EQ(second.waitFor(1), std::vector<std::string>{event(3)});
  // Nothing was cached, because one of the servers took each event.
  EXPECT_EQ(evctest::slurp(cache()), "");
}

TEST_F(EvcClient, ConnectionOrientedStaysOnTheFirstServer) {
  hvtest::EventConsolePeer first, second("127.0.0.2");
  configure(ports(first, second) + "ConnectionMode=connection_oriented\n");
  auto h = handle();
  ASSERT_TRUE(h && h->connectionOriented());
  EXPECT_EQ(h->current(), 0);
  // More than the 64 events after which the next test sees a change of connection; on the first
  // server the connection simply stays.
  for (int i = 0; i < 100; ++i) ASSERT_GT(h->put(event(i)), 0);
  EXPECT_EQ(first.waitFor(100).size(), 100u);
  EXPECT_EQ(first.connections(), 1u);
  EXPECT_EQ(second.connections(), 0u);
  EXPECT_EQ(elapsedMs(), 0u) << "no wait without a failure";
}

TEST_F(EvcClient, ConnectionOrientedWithTheFirstServerDownTriesItAgainAfter64Events) {
  hvtest::EventConsolePeer first, second("127.0.0.2");
  first.refuse();
  configure(ports(first, second) + "ConnectionMode=CO\nRetryInterval=30\n");
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_EQ(h->current(), 1) << "the first server that takes a connection";
  // Exactly 64, the last count that passes without a wait; the next event starts the rotation.
  for (int i = 0; i < 64; ++i) ASSERT_GT(h->put(event(i)), 0);
  EXPECT_EQ(h->eventsOnConnection(), 64u);
  EXPECT_EQ(elapsedMs(), 0u);

  // The 65th waits the retry interval (since the connection began), drops the connection and tries the
  // first server again: still down, so the second takes it on a new connection.
  ASSERT_GT(h->put(event(64)), 0);
  EXPECT_GE(elapsedMs(), 30000u);
  // The interval is waited in naps, so the total may pass it, but by less than one nap.
  EXPECT_LT(elapsedMs(), 30000u + evc::kRetryNapMs);
  EXPECT_EQ(h->current(), 1);
  EXPECT_EQ(second.waitFor(65).size(), 65u);
  // The second server was dropped and connected anew, although it ends up as the current one
  // again.
  EXPECT_EQ(second.connections(), 2u);

  // Back again: the first takes over at the next rotation and keeps every event after it.
  ASSERT_TRUE(first.listen());
  // The new connection began with event 64, so event 127 is its 64th and event 128 causes the
  // rotation. The second server thus has events 0 to 127, and the first gets 128 to 199, which
  // makes 72.
  for (int i = 65; i < 129; ++i) ASSERT_GT(h->put(event(i)), 0);
  EXPECT_EQ(h->current(), 0);
  for (int i = 129; i < 200; ++i) ASSERT_GT(h->put(event(i)), 0);
  EXPECT_EQ(second.waitFor(128).size(), 128u);
  const auto atFirst = first.waitFor(72);
  ASSERT_EQ(atFirst.size(), 72u);
  EXPECT_EQ(atFirst.front(), event(128));
  EXPECT_EQ(first.connections(), 1u);
}

TEST_F(EvcClient, AConnectionClosedMidEventIsReplacedAfterTheRetryInterval) {
  hvtest::EventConsolePeer peer;
  configure("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) +
            "\nConnectionMode=co\nRetryInterval=20\n");
  auto h = handle();
  ASSERT_TRUE(h && h->connected());
  // The second event on the connection is the one cut; event 0 must arrive whole first.
  peer.closeDuringEvent(2);
  ASSERT_GT(h->put(event(0)), 0);
  ASSERT_GT(h->put(event(1, 5000)), 0);  // taken by the socket, cut by the peer
  // The clock may move only after the peer has really closed; otherwise the client could look at a
  // connection that is still open.
  ASSERT_TRUE(hvtest::waitFor([&] { return peer.cutEvents() == 1; }));
  clock_.advance(evc::kQuietMs);  // the connection was quiet since: the client looks before it sends
  ASSERT_EQ(h->put(event(2)), static_cast<long>(event(2).size()));
  EXPECT_GE(elapsedMs(), 20000u);
  // Event 1 is absent: its put() had already returned success when the peer cut it, and it is not
  // sent again.
  EXPECT_EQ(peer.waitFor(2), (std::vector<std::string>{event(0), event(2)}));
  EXPECT_EQ(peer.connections(), 2u);
  EXPECT_TRUE(peer.errors().empty());
}

TEST_F(EvcClient, EveryServerRefusingLeaves67AndTheEventInTheCache) {
  for (const char* mode : {"co", "connectionless"}) {
    hvtest::EventConsolePeer first, second("127.0.0.2");
    first.refuse();
    second.refuse();
    configure(ports(first, second) + "ConnectionMode=" + mode + "\n");
    // The cache of the first round would otherwise still hold an event when the second mode is
    // checked.
    std::remove(cache().c_str());
    auto h = handle();
    // Refusing servers do not prevent a handle, not even in the connection-oriented mode, which
    // tries to connect at once.
    ASSERT_TRUE(h) << mode;
    EXPECT_FALSE(h->connected());
    // A cached event counts as taken, so the return value is the full length; only lastError()
    // tells of the refusals.
    EXPECT_EQ(h->put(event(7)), static_cast<long>(event(7).size())) << mode;
    EXPECT_EQ(evc::lastError(), evc::kIpcShutdown) << mode;
    EXPECT_EQ(cached(), event(7)) << mode;
  }
}

TEST_F(EvcClient, HandlesThatCannotBeMade) {
  // In the second case the blank belongs to the key, so no server is configured. In the third, one
  // unknown name spoils the list although the first address is good. The last passes on the
  // system's own error number.
  struct Case {
    std::string lines;
    int error;
  } cases[] = {
      {"", evc::kHostInaccessible},
      {"ServerLocation =127.0.0.1\n", evc::kHostInaccessible},
      {"ServerLocation=127.0.0.1,no.such.host.invalid\n", evc::kHostInaccessible},
      {"TestMode=yes\nServerLocation=/no/such/dir/events.txt\n", ENOENT},
  };
  for (const Case& c : cases) {
    configure(c.lines);
    EXPECT_EQ(handle(), nullptr) << c.lines;
    EXPECT_EQ(evc::lastError(), c.error) << c.lines;
  }
  EXPECT_EQ(evc::errorText(evc::kHostInaccessible), "Host Inaccessible or host failure");
  // The second argument is the system's error number, which appears at the end of this error's
  // text.
  evc::setLastError(evc::kSystemCallFailed, 10104);
  EXPECT_EQ(evc::errorText(evc::lastError()), "System Call Failed with error 10104");
  EXPECT_EQ(evc::errorText(ENOENT), "Unknown evf error");
}

TEST_F(EvcClient, TheTestModeWritesEachEventAsALine) {
  const std::string file = rootPath() + "/events.txt";
  // In the test mode the first entry is the path of a file; the address behind it plays no part.
  configure("TestMode=YES\nServerLocation=" + file + ",127.0.0.1\n");
  auto h = handle();
  ASSERT_TRUE(h && h->testMode());
  ASSERT_EQ(h->put(event(1)), static_cast<long>(event(1).size()));
  ASSERT_EQ(h->put(event(2)), static_cast<long>(event(2).size()));
  // The line feed comes after the event's own terminator.
  EXPECT_EQ(evctest::slurp(file), event(1) + "\n" + event(2) + "\n");
}

TEST_F(EvcClient, ADiscardedEventGoesNowhere) {
  hvtest::EventConsolePeer peer;
  // Both pairs must match to discard. Event 1 matches them; the other event differs in its class
  // and passes.
  configure("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) +
            "\nFilter:Class=HV_TEST_EVENT;hostname=mail1\n");
  auto h = handle();
  ASSERT_TRUE(h);
  // Zero tells a discarded event from a sent or cached one, which returns its length, and from a
  // failure, which returns -1.
  EXPECT_EQ(h->put(event(1)), 0);
  evc::EventFields other;
  other.eventClass = "HV_OTHER_EVENT";
  const std::string kept = evc::eventText(other);
  EXPECT_EQ(h->put(kept), static_cast<long>(kept.size()));
  EXPECT_EQ(peer.waitFor(1), std::vector<std::string>{kept});
  // The one connection is that of the kept event, so the discarded one did not even connect.
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_EQ(cached(), "");
}

}  // namespace
