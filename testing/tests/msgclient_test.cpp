/*
 * Checks the test client and hand-made frames against a MessageSocket server, all in one thread.
 * SetUp opens the server on loopback; each test connects first and calls acceptOne next, which
 * works because the kernel completes a connect before the server accepts it. One test talks
 * through MsgClient, the other exchanges raw bytes through encodeMessage and decodeMessage.
 */
#include "testing/msgclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/fixture.h"

namespace {
class MsgClientTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // Port 0 leaves the choice to the system, so the number is asked for after initSession.
    server = std::make_unique<MessageSocket>(static_cast<std::int16_t>(0));
    server->initSession("127.0.0.1");
    port = server->boundPort();
  }
  void acceptOne() {
    std::int32_t r = HVSOCK_NO_DATA;
    // HVSOCK_NO_DATA means no client yet; it is retried up to 200 times with pauses of 10 ms, and
    // another result ends the loop at once.
    for (int i = 0; i < 200 && r == HVSOCK_NO_DATA; ++i) {
      r = server->serverAccept();
      if (r == HVSOCK_NO_DATA) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_EQ(r, 0);
  }
  std::unique_ptr<MessageSocket> server;
  std::uint16_t port = 0;
};
}  // namespace

TEST_F(MsgClientTest, RequestAndReplyAndEnd) {
  hvtest::MsgClient c("127.0.0.1", port);
  ASSERT_TRUE(c.connect());
  acceptOne();
  ASSERT_TRUE(c.send(4, 2, "ping"));
  MsgHeader h;
  char buf[16];
  std::uint32_t n;
  ASSERT_EQ(server->getMessage(h, buf, sizeof buf, n), 0);
  // The length comes from n, as the buffer is not relied on to end in a zero.
  EXPECT_EQ(std::string(buf, n), "ping");
  std::string big(20000, 'z');
  server->SendErrorMessage(h, 3, big.data(), static_cast<std::uint32_t>(big.size()));
  auto reply = c.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.getErrorCode(), 3u);
  EXPECT_EQ(reply->body, big);
  EXPECT_TRUE(c.end());
  // The server learns of the end by reading it: getMessage returns 0, and the client is no longer
  // valid afterwards.
  EXPECT_EQ(server->getMessage(h, buf, sizeof buf, n), 0);
  EXPECT_FALSE(server->isClientValid());
}

TEST_F(MsgClientTest, HandMadeFramesMatchTheSocket) {
  hvtest::RawConnection raw;
  ASSERT_TRUE(raw.connect("127.0.0.1", port));
  acceptOne();
  ASSERT_TRUE(raw.write(hvtest::encodeMessage(9, 1, 0, 0, "hand made", 0x4242)));
  MsgHeader h;
  char buf[32];
  std::uint32_t n;
  ASSERT_EQ(server->getMessage(h, buf, sizeof buf, n), 0);
  EXPECT_EQ(std::string(buf, n), "hand made");
  EXPECT_EQ(h.getTaskId(), 9);

  MsgHeader r(2, 9, 1, 0);
  server->setMessage(r, "answer");
  hvtest::MsgReply decoded;
  // 14 bytes of header and the 6 of "answer".
  ASSERT_TRUE(hvtest::decodeMessage(raw.read(14 + 6), decoded));
  EXPECT_EQ(decoded.body, "answer");
  EXPECT_FALSE(hvtest::decodeMessage("short", decoded));

  // A frame whose length word cannot be right makes the server drop the connection.
  ASSERT_TRUE(raw.write(std::string("\x00\x00\x00\x01\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00", 14)));
  // The bad length is reported as an invalid version.
  EXPECT_EQ(server->getMessage(h, buf, sizeof buf, n, 1), HVMSGHDR_INVALID_VERSION);
  EXPECT_TRUE(raw.peerClosed());
}
