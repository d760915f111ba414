/*
 * Tests the socket wrapper over loopback connections, with listener and client in the same thread.
 * That works because the kernel completes a connection into the listen queue before accept is
 * called. Calls report failure by their return value, and lastError then tells why, so it is read
 * straight after the failing call. The codes expected are the wrapper's own, such as 10048 for an
 * address in use.
 */
#include "os/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

namespace net = os::net;

namespace {
// Addresses are passed in network byte order, hence the htonl.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A listening socket on an ephemeral loopback port, closed at the end of the test.
struct Listener {
  net::Socket s = net::kInvalid;
  std::uint16_t port = 0;
  // Checks use EXPECT because a constructor cannot contain ASSERT; a test that gets a bad listener
  // fails in its later steps too.
  explicit Listener(std::uint32_t addr = kLoopback) {
    s = net::tcp();
    EXPECT_NE(s, net::kInvalid);
    EXPECT_TRUE(net::setReuseAddress(s));
    // Port 0 lets the system pick a free port, which is known only after the bind and is therefore
    // read back below.
    EXPECT_TRUE(net::bind(s, addr, 0));
    EXPECT_TRUE(net::listen(s, 5));
    port = net::localPort(s);
  }
  ~Listener() {
    if (s != net::kInvalid) net::close(s);
  }
};
}  // namespace

TEST(Net, AcceptOnIdleNonBlockingListenerWouldBlock) {
  Listener l;
  // Without this the accept would wait for a client that never comes.
  ASSERT_TRUE(net::setNonBlocking(l.s, true));
  EXPECT_EQ(net::accept(l.s), net::kInvalid);
  EXPECT_EQ(net::lastError(), net::kWouldBlock);
}

TEST(Net, ConnectToClosedPortIsRefused) {
  std::uint16_t port;
  {
    // The inner scope closes the listener, which leaves a port number that was valid a moment ago
    // and has nobody listening.
    Listener l;
    port = l.port;
  }
  net::Socket c = net::tcp();
  ASSERT_NE(c, net::kInvalid);
  EXPECT_FALSE(net::connect(c, kLoopback, port));
  EXPECT_EQ(net::lastError(), net::kConnRefused);
  net::close(c);
  // The same with a time-out goes through the non-blocking path.
  c = net::tcp();
  EXPECT_FALSE(net::connect(c, kLoopback, port, 1000));
  EXPECT_EQ(net::lastError(), net::kConnRefused);
  net::close(c);
}

TEST(Net, SecondBindIsAddressInUseWithItsOwnText) {
  Listener l;
  net::Socket s = net::tcp();
  // The listener still holds the port, and its own reuse setting does not let a second socket in.
  EXPECT_FALSE(net::bind(s, kLoopback, l.port));
  EXPECT_EQ(net::lastError(), 10048);
  EXPECT_EQ(net::errorText(10048), "Address already in use.");
  net::close(s);
}

TEST(Net, DataRoundTripAndSendAfterPeerClosedIsBrokenPipe) {
  Listener l;
  net::Socket c = net::tcp();
  ASSERT_TRUE(net::connect(c, kLoopback, l.port, 2000));
  std::uint32_t peer = 0;
  net::Socket a = net::accept(l.s, &peer);
  ASSERT_NE(a, net::kInvalid);
  EXPECT_EQ(peer, kLoopback);
  EXPECT_EQ(net::send(c, "hello", 5), 5);
  ASSERT_EQ(net::waitReadable(a, 2000), 1);
  // The buffer is zeroed and larger than the message, so the five bytes received end in a null for
  // the string comparison.
  char buf[8] = {};
  EXPECT_EQ(net::recv(a, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  // A time-out of 0 only polls; with all five bytes taken nothing is left to read.
  EXPECT_EQ(net::waitReadable(a, 0), 0);

  net::close(a);
  // The first send after the close may still be taken; the reset makes a later one fail without SIGPIPE.
  long r = 0;
  // Up to 50 tries with waits of at most 10 ms give the peer's reset about half a second to
  // arrive.
  for (int i = 0; i < 50 && r >= 0; ++i) {
    r = net::send(c, "x", 1);
    if (r >= 0) net::waitReadable(c, 10);
  }
  EXPECT_LT(r, 0);
  // Either code is right, depending on whether the reset is reported directly or was already noted
  // before the send.
  EXPECT_TRUE(net::lastError() == net::kBrokenPipe || net::lastError() == net::kConnReset)
      << net::lastError();
  net::close(c);
}

TEST(Net, PeerCloseReadsAsZeroBytes) {
  Listener l;
  net::Socket c = net::tcp();
  ASSERT_TRUE(net::connect(c, kLoopback, l.port));
  net::Socket a = net::accept(l.s);
  ASSERT_NE(a, net::kInvalid);
  net::close(c);
  // A close by the peer counts as readable; the zero from recv is what tells it from data.
  ASSERT_EQ(net::waitReadable(a, 2000), 1);
  char b;
  EXPECT_EQ(net::recv(a, &b, 1), 0);
  net::close(a);
}

TEST(Net, BindToLoopbackAlias) {
  const std::uint32_t alias = *net::resolveIPv4("127.0.0.2");
  Listener l(alias);
  net::Socket c = net::tcp();
  EXPECT_TRUE(net::connect(c, alias, l.port, 2000));
  net::close(c);
  EXPECT_EQ(net::dotted(alias), "127.0.0.2");
}

TEST(Net, Resolution) {
  EXPECT_EQ(net::resolveIPv4("localhost"), kLoopback);
  EXPECT_EQ(net::resolveIPv4("LocalHost"), kLoopback);
  std::string host = net::hostName();
  ASSERT_FALSE(host.empty());
  EXPECT_TRUE(net::resolveIPv4(host).has_value());
  // Builds a short computer name from the host name: the part before the first dot, at most 15
  // characters, in upper case.
  std::string computer = host.substr(0, host.find('.')).substr(0, 15);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : computer) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(net::resolveIPv4(computer).has_value());
  // The top-level domain invalid is reserved, so this name cannot exist in public DNS.
  EXPECT_FALSE(net::resolveIPv4("no.such.host.invalid").has_value());
  EXPECT_EQ(net::lastError(), net::kHostNotFound);
  EXPECT_FALSE(net::resolveIPv4("").has_value());
  // Looks like an address, but 456 is beyond the 255 that one part can hold.
  EXPECT_FALSE(net::resolveIPv4("1.2.3.456").has_value());
}

TEST(Net, DottedTexts) {
  EXPECT_TRUE(net::isDotted("10.0.0.1"));
  EXPECT_FALSE(net::isDotted("host1"));
  EXPECT_FALSE(net::isDotted(""));
}

TEST(Net, NoDelayIsSetOnAConnectionAndFailsOnNoSocket) {
  Listener l;
  net::Socket c = net::tcp();
  ASSERT_TRUE(net::connect(c, kLoopback, l.port, 2000));
  // Asks the kernel directly, so the wrapper's setting is not judged by the wrapper itself.
  auto noDelay = [](net::Socket s) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    return v;
  };
  // A new TCP socket has the option off, so the nonzero value below must come from setNoDelay.
  EXPECT_EQ(noDelay(c), 0);
  EXPECT_TRUE(net::setNoDelay(c));
  EXPECT_NE(noDelay(c), 0);
  net::close(c);
  EXPECT_FALSE(net::setNoDelay(net::kInvalid));
  EXPECT_EQ(net::lastError(), 10009);
}
