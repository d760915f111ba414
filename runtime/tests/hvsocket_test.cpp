#include "hvrt/hvsocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hvrt/msgscramble.h"
#include "os/clock.h"
#include "os/net.h"
#include "testing/fixture.h"
#include "wireheader.h"

namespace net = os::net;

namespace {
class SocketTest : public hvtest::RootTest {
 protected:
  // A listening server on an ephemeral loopback port.
  void SetUp() override {
    RootTest::SetUp();
    server = std::make_unique<MessageSocket>(static_cast<std::int16_t>(0));
    server->initSession("127.0.0.1");
    port = server->boundPort();
    ASSERT_NE(port, 0);
  }
  std::unique_ptr<MessageSocket> client() {
    auto c = std::make_unique<MessageSocket>("127.0.0.1", static_cast<std::int16_t>(port), 10);
    c->initSession(nullptr);
    return c;
  }
  // A plain TCP peer for writing and reading raw wire bytes.
  int rawClient() {
    int s = net::tcp();
    EXPECT_TRUE(net::connect(s, htonl(INADDR_LOOPBACK), port, 2000));
    return s;
  }
  // Polls until a client is accepted (the client may still be connecting on another thread).
  void acceptOne() {
    std::int32_t r = HVSOCK_NO_DATA;
    for (int i = 0; i < 200 && r == HVSOCK_NO_DATA; ++i) {
      r = server->serverAccept();
      if (r == HVSOCK_NO_DATA) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(r, 0);
  }
  static std::string readRaw(int s, std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n && net::waitReadable(s, 2000) == 1) {
      long r = net::recv(s, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  std::unique_ptr<MessageSocket> server;
  std::uint16_t port = 0;
};

}  // namespace

TEST(MsgHeader, WireImageAndKeys) {
  MsgHeader h(2, 7, 3, 0x81);
  h.setErrorCode(0x01020304);
  h.setMsgLength(0x0A0B0C0D);
  h.setEncryptKey(0x1234);
  EXPECT_EQ(h.getCurrentEncryptKey(), 0x1234 ^ hvmsg::kKeyMask);
  const unsigned char* w = h.getHeader();
  const unsigned char expect[14] = {0x0A,
                                    0x0B,
                                    0x0C,
                                    0x0D,
                                    2,
                                    7,
                                    3,
                                    0x81,
                                    1,
                                    2,
                                    3,
                                    4,
                                    static_cast<unsigned char>((0x1234 ^ hvmsg::kKeyMask) >> 8),
                                    static_cast<unsigned char>((0x1234 ^ hvmsg::kKeyMask) & 0xFF)};
  EXPECT_EQ(std::memcmp(w, expect, 14), 0);
  MsgHeader back(w);
  EXPECT_EQ(back.getTaskId(), 7);
  EXPECT_EQ(back.getCommand(), 3);
  EXPECT_EQ(back.getFlags(), 0x81);
  EXPECT_EQ(back.getErrorCode(), 0x01020304u);
  EXPECT_EQ(back.getCurrentEncryptKey(), 0x1234);  // the seed again
  std::uint16_t k = back.getNextEncryptKey();
  EXPECT_EQ(k, 0x8198);  // (0x1234 * 36969 + 12345) mod 65521
  EXPECT_EQ(hvmsg::nextKey(0x1234), 0x8198);
  EXPECT_EQ(back.getHeaderLength(), 14u);
  MsgHeader d;
  EXPECT_EQ(d.getVersion(), 2);
  EXPECT_EQ(d.getMsgLength(), 0u);
}

TEST(MsgHeader, KeyStreamStaysWithin16Bits) {
  std::uint16_t k = 0xFFFF;
  for (int i = 0; i < 100000; ++i) {
    k = hvmsg::nextKey(k);
    ASSERT_LT(k, hvmsg::kKeyModulus);
  }
}

TEST_F(SocketTest, LongBodyArrivesInPartsAcrossChunks) {
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  std::uint32_t sent = 0;
  std::thread t([&] {
    auto c = client();
    MsgHeader h(2, 5, 6, 9);
    h.setErrorCode(42);
    sent = c->setMessage(h, body);
  });
  acceptOne();
  MsgHeader h;
  std::string got;
  std::vector<char> buf(1000);
  std::int32_t r;
  int calls = 0;
  do {
    std::uint32_t n = 0, rem = 0;
    r = server->getMessage(h, buf.data(), static_cast<std::uint32_t>(buf.size()), n, 5, rem);
    got.append(buf.data(), n);
    EXPECT_EQ(rem, body.size() - got.size());
    ++calls;
  } while (r == HVSOCK_MORE_DATA);
  t.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(sent, body.size() + 14);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  EXPECT_GE(calls, 300);  // chunk ends give short parts too
  EXPECT_EQ(h.getTaskId(), 5);
  EXPECT_EQ(h.getCommand(), 6);
  EXPECT_EQ(h.getFlags(), 9);
  EXPECT_EQ(h.getErrorCode(), 42u);
  EXPECT_EQ(h.getMsgLength(), body.size());
}

TEST_F(SocketTest, EmptyBodyAndReplies) {
  auto c = client();
  acceptOne();
  MsgHeader h(2, 3, 1, 0);
  EXPECT_EQ(c->setMessage(h, nullptr, 0), 14u);
  EXPECT_EQ(h.getMsgLength(), 9u);  // the length word as written
  MsgHeader in;
  char b[8];
  std::uint32_t n = 99;
  EXPECT_EQ(server->getMessage(in, b, sizeof b, n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(in.getTaskId(), 3);
  EXPECT_EQ(in.getMsgLength(), 0u);
  // The server answers with an error message; the client reads it as an ordinary message.
  EXPECT_EQ(server->SendErrorMessage(in, 77, "oops", 4), 18u);
  MsgHeader rep;
  EXPECT_EQ(c->getMessage(rep, b, sizeof b, n), 0);
  EXPECT_EQ(rep.getErrorCode(), 77u);
  EXPECT_EQ(std::string(b, n), "oops");
  EXPECT_EQ(server->SendErrorHeader(in, 5), 14u);
  EXPECT_EQ(c->getMessage(rep, b, sizeof b, n), 0);
  EXPECT_EQ(rep.getErrorCode(), 5u);
  EXPECT_EQ(n, 0u);
}

// The no-delay option of each open descriptor of this process that is a TCP connection to or from a port.
std::vector<int> noDelayOfConnections(std::uint16_t port) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in self{}, peer{};
    socklen_t a = sizeof self, b = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &a) != 0 || self.sin_family != AF_INET)
      continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) continue;
    if (ntohs(self.sin_port) != port && ntohs(peer.sin_port) != port) continue;
    int v = -1;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0) out.push_back(v);
  }
  return out;
}

// A message goes out as a header and a body in two writes: both ends send each write at once, so the body
// never waits for the acknowledgement of the header.
TEST_F(SocketTest, BothEndsSendSmallWritesAtOnce) {
  auto c = client();
  acceptOne();
  auto options = noDelayOfConnections(port);
  ASSERT_EQ(options.size(), 2u);
  for (int v : options) EXPECT_NE(v, 0);
}

TEST_F(SocketTest, EndMessageClosesAtServerButNotAtClient) {
  auto c = client();
  acceptOne();
  // At a client, task 0 with an empty body is an ordinary message.
  MsgHeader zero(2, 0, 0, 0);
  server->setMessage(zero, nullptr, 0);
  MsgHeader h;
  char b[4];
  std::uint32_t n;
  EXPECT_EQ(c->getMessage(h, b, sizeof b, n), 0);
  EXPECT_TRUE(c->isClientValid());
  EXPECT_EQ(c->setEndMessage(), 14u);
  EXPECT_EQ(server->getMessage(h, b, sizeof b, n), 0);
  EXPECT_FALSE(server->isClientValid());
  EXPECT_TRUE(server->isValid());
}

TEST_F(SocketTest, VersionOneIsRefusedAndOtherVersionsAreNotSent) {
  auto c = client();
  acceptOne();
  MsgHeader v1(1, 2, 0, 0);
  EXPECT_EQ(c->setMessage(v1, "abc"), 15u);
  EXPECT_EQ(v1.getMsgLength(), 10u);
  MsgHeader h;
  char b[8];
  std::uint32_t n;
  EXPECT_EQ(server->getMessage(h, b, sizeof b, n, 1), HVMSGHDR_INVALID_VERSION);
  EXPECT_EQ(h.getVersion(), 1);
  EXPECT_EQ(server->getError(), HVMSGHDR_INVALID_VERSION);
  EXPECT_EQ(server->getErrorString(), "hvmsghdr invalid version, current version is: 2");
  EXPECT_EQ(MessageSocket::g_nErrorLocation, 18);
  EXPECT_TRUE(server->isClientValid());
  // The refused frame was passed over whole: the next request is read from its own header.
  MsgHeader v2(2, 3, 5, 0);
  c->setMessage(v2, "next");
  MsgHeader next;
  EXPECT_EQ(server->getMessage(next, b, sizeof b, n, 1), 0);
  EXPECT_EQ(next.getTaskId(), 3);
  EXPECT_EQ(std::string(b, n), "next");

  MsgHeader v3(3, 2, 0, 0);
  EXPECT_EQ(c->setMessage(v3, "abc"), 0u);
}

TEST_F(SocketTest, UnknownVersionLeavesVersionTwo) {
  int raw = rawClient();
  acceptOne();
  std::string h = wireHeader(9, 7, 1, 0);
  ASSERT_EQ(net::send(raw, h.data(), h.size()), 14);
  MsgHeader in(2, 0, 0, 0);
  char b[4];
  std::uint32_t n;
  EXPECT_EQ(server->getMessage(in, b, sizeof b, n, 1), HVMSGHDR_INVALID_VERSION);
  EXPECT_EQ(in.getVersion(), 2);
  // Its length word cannot be trusted: the refusal still goes out, and then the conversation ends, even when
  // what follows looks like a request.
  EXPECT_GT(server->SendErrorHeader(in, HVMSGHDR_INVALID_VERSION), 0u);
  EXPECT_EQ(readRaw(raw, 14).size(), 14u);
  const std::string next = wireHeader(9, 2, 3, 0);
  ASSERT_EQ(net::send(raw, next.data(), next.size()), 14);
  EXPECT_THROW(server->getMessage(in, b, sizeof b, n, 1), int);
  EXPECT_FALSE(server->isClientValid());
  net::close(raw);
}

TEST_F(SocketTest, WireFormatAndScrambling) {
  os::clock::Fake fake({1700000000, 0});
  auto c = client();
  acceptOne();
  MsgHeader h(2, 4, 1, 0);
  const std::string body = "hello, world";
  ASSERT_EQ(server->setMessage(h, body), 26u);
  MsgHeader in;
  char b[64];
  std::uint32_t n;
  ASSERT_EQ(c->getMessage(in, b, sizeof b, n), 0);
  EXPECT_EQ(std::string(b, n), body);

  // Check the scrambled form byte by byte: a raw peer receives the server's reply to it.
  int raw = rawClient();
  server->serverAcceptTerm();
  fake.advance(60000);  // past the busy window of the first client
  ASSERT_EQ(server->serverAccept(), 0);
  MsgHeader r(2, 4, 1, 0);
  server->setMessage(r, body);
  std::string wire = readRaw(raw, 14 + body.size());
  ASSERT_EQ(wire.size(), 14 + body.size());
  // Worked out by hand from the constants: at 1700000060 s the seed is 1700000060 mod 65521 = 57715
  // (0xE173), sent as 0xE173 ^ 0xA5C3 = 0x44B0; each byte is XORed with the low byte of the next key.
  EXPECT_EQ(os::clock::now().seconds, 1700000060);
  EXPECT_EQ(wire.substr(0, 14),
            wireHeader(static_cast<std::uint32_t>(body.size()) + 9, 2, 4, 0x44B0).replace(6, 1, 1, '\x01'));
  EXPECT_EQ(wire.substr(14), "\x18\x05\x25\xb6\x05\x4d\x9a\x56\x3d\xc0\x1a\x38");
  EXPECT_EQ(r.getCurrentEncryptKey(), 0x1F5C);  // the last key of the stream

  // Same second: same scrambling; a second later: different.
  MsgHeader r2(2, 4, 1, 0);
  fake.advance(100);
  server->setMessage(r2, body);
  std::string again = readRaw(raw, 14 + body.size());
  EXPECT_EQ(again, wire);
  fake.advance(1000);
  MsgHeader r3(2, 4, 1, 0);
  server->setMessage(r3, body);
  std::string later = readRaw(raw, 14 + body.size());
  EXPECT_NE(later.substr(14), wire.substr(14));
  net::close(raw);
}

TEST_F(SocketTest, AcceptResults) {
  MessageSocket c("127.0.0.1", static_cast<std::int16_t>(port), 5);
  EXPECT_EQ(c.serverAccept(), -1);
  EXPECT_EQ(c.getError(), HVSOCK_SERVER_ONLY);
  EXPECT_EQ(c.getErrorString(), "hvsocket server only");
  EXPECT_EQ(MessageSocket::g_nErrorLocation, 10);

  EXPECT_EQ(server->serverAccept(), HVSOCK_NO_DATA);
  EXPECT_EQ(MessageSocket::g_nErrorLocation, 12);
  EXPECT_TRUE(server->isValid());
}

TEST_F(SocketTest, BusyServerDropsClientAndListener) {
  auto c = client();
  acceptOne();
  MsgHeader h(2, 1, 1, 0);
  server->setMessage(h, "x");
  EXPECT_EQ(server->serverAccept(), HVSOCK_SERVER_BUSY);
  EXPECT_EQ(server->getErrorString(), "hvsocket server busy");
  EXPECT_FALSE(server->isValid());
  EXPECT_FALSE(server->isClientValid());
  // The next accept opens the listener again on any address.
  EXPECT_EQ(server->serverAccept(), HVSOCK_NO_DATA);
  EXPECT_TRUE(server->isValid());
}

// A peer's close ends the wait at once: waiting out the time-out would hold the server for nothing.
TEST_F(SocketTest, PeerClosingMidBodyThrowsAtOnce) {
  int raw = rawClient();
  acceptOne();
  std::string h = wireHeader(9 + 100, 2, 1, 0) + std::string(10, 'a');
  ASSERT_EQ(net::send(raw, h.data(), h.size()), static_cast<long>(h.size()));
  net::close(raw);
  MsgHeader in;
  char b[200];
  std::uint32_t n;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(server->getMessage(in, b, sizeof b, n, 10), int);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(server->getError(), HVSOCK_NO_DATA);
  EXPECT_FALSE(server->isClientValid());
}

// A body that arrives in many small segments is received as long as it is complete within the time-out:
// each early wake counts the time that passed, not a full poll step.
TEST_F(SocketTest, BodyInManySmallSegmentsWithinTheTimeOut) {
  int raw = rawClient();
  acceptOne();
  const std::string body(150, 'b');  // sent unscrambled with seed 0: compare the length and count
  std::string h = wireHeader(9 + static_cast<std::uint32_t>(body.size()), 2, 1, hvmsg::kKeyMask);
  ASSERT_EQ(net::send(raw, h.data(), h.size()), static_cast<long>(h.size()));
  std::thread drip([&] {
    for (char c : body) {
      net::send(raw, &c, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  MsgHeader in;
  char b[300];
  std::uint32_t n = 0;
  // 150 wakes of 20 ms would make 3 s; the bytes take about half a second.
  std::int32_t got = 0;
  try {
    got = server->getMessage(in, b, sizeof b, n, 2);
  } catch (int thrown) {  // the time-out
    got = thrown;
  }
  drip.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(n, body.size());
  EXPECT_TRUE(server->isClientValid());
  net::close(raw);
}

TEST_F(SocketTest, PeerClosingBeforeHeaderGivesNoHeaderAtOnce) {
  int raw = rawClient();
  acceptOne();
  net::close(raw);
  MsgHeader in;
  char b[8];
  std::uint32_t n;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->getMessage(in, b, sizeof b, n, 10), HVMSGHDR_INVALID_VERSION);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(server->getError(), HVSOCK_NO_DATA);
  EXPECT_EQ(MessageSocket::g_nErrorLocation, HVSOCK_AT_RECEIVE);
}

TEST_F(SocketTest, ImpossibleLengthWordsCloseTheConnection) {
  for (std::uint32_t word : {3u, 0xFFFFFFF0u}) {
    int raw = rawClient();
    server->serverAcceptTerm();
    ASSERT_EQ(server->serverAccept(), 0);
    std::string h = wireHeader(word, 2, 1, 0);
    ASSERT_EQ(net::send(raw, h.data(), h.size()), 14);
    MsgHeader in;
    char b[8];
    std::uint32_t n;
    EXPECT_EQ(server->getMessage(in, b, sizeof b, n, 1), HVMSGHDR_INVALID_VERSION) << word;
    EXPECT_FALSE(server->isClientValid());
    net::close(raw);
  }
}

TEST_F(SocketTest, ClientSetUpFailures) {
  std::uint16_t closedPort;
  {
    MessageSocket tmp(static_cast<std::int16_t>(0));
    tmp.initSession("127.0.0.1");
    closedPort = tmp.boundPort();
  }
  MessageSocket refused("127.0.0.1", static_cast<std::int16_t>(closedPort), 5);
  EXPECT_THROW(refused.initSession(nullptr), int);
  EXPECT_EQ(refused.getError(), net::kConnRefused);
  EXPECT_EQ(MessageSocket::g_nErrorLocation, 4);
  EXPECT_FALSE(refused.isValid());

  MessageSocket unknown("no.such.host.invalid", 1000, 5);
  EXPECT_THROW(unknown.initSession(nullptr), int);
  EXPECT_EQ(MessageSocket::g_nErrorLocation, 2);

  MessageSocket second(static_cast<std::int16_t>(port));
  EXPECT_THROW(second.initSession("127.0.0.1"), int);
  EXPECT_EQ(second.getError(), 10048);
  EXPECT_EQ(second.getErrorString(), "WSAEADDRINUSE: Address already in use.");
  EXPECT_EQ(MessageSocket::g_nErrorLocation, 7);
}

TEST(MessageSocketSettings, DefaultTimeout) {
  struct Case {
    int seconds;
    std::uint32_t ms;
  } cases[] = {{3, 5000}, {5, 5000}, {10, 10000}, {-1, 5000}};
  for (const Case& c : cases) {
    MessageSocket s("localhost", 1, c.seconds);
    EXPECT_EQ(s.sessionTimeoutMs(), c.ms) << c.seconds;
    EXPECT_EQ(s.GetMessageVersion(), 1);
  }
}

TEST(MessageSocketText, Conversions) {
  std::string t = "abc";
  EXPECT_EQ(ConvertHostToSocket(t, 3), "abc");
  EXPECT_EQ(ConvertSocketToHost(t, 3), "abc");
  char buf[4];
  EXPECT_STREQ(ConvHostToSocket("abcdef", 6, buf, sizeof buf), "abc");
  EXPECT_STREQ(ConvSocketToHost("ab", 10, buf, sizeof buf), "ab");
}
