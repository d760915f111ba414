// The serving loop with hostile clients on loopback: silent and dripping clients beside a good one, the
// connection bound, the idle bound, turns of one conversation in order, quiet calls, and the request reader
// on malformed and cut frames; the refused-frame log line summarised and bounded.
#include "hvrt/hvserve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "os/net.h"
#include "testing/fixture.h"
#include "wireheader.h"

namespace net = os::net;
using Clock = std::chrono::steady_clock;

namespace {
// A correct length word is 9 plus the size of the body, while the header itself takes 14 bytes.
// The word is passed separately so that a test can announce a length that does not match what it
// sends.
std::string wire(std::uint32_t lengthWord, std::uint8_t version, std::uint8_t task, const std::string& body) {
  return wireHeader(lengthWord, version, task, 0x1200) + body;
}

// An echo server on the loop: each request is answered with its own body, read through the request reader.
class ServeTest : public hvtest::RootTest {
 protected:
  // Fills in only the handlers a test has not set. It may be called again after stop_ was raised
  // and loop_ joined; the old server is replaced here, so its loop must have ended by then.
  void start(hvserve::Limits limits) {
    server_ = std::make_unique<hvserve::Server>(limits);
    // Port 0 lets the system pick a free port, which is read back for the clients.
    ASSERT_TRUE(server_->listen(0, "127.0.0.1")) << server_->error();
    port_ = server_->port();
    if (!handlers_.turn)
      handlers_.turn = [this](hvserve::Conversation& c) {
        MsgHeader h;
        std::string body;
        const hvserve::MsgRead r = hvserve::readRequest(c.messages(), h, body, 1 << 20, 2);
        // Recorded before the result is judged, so that a test can see why a conversation ended.
        // Returning false ends it.
        lastRead_ = r;
        if (r != hvserve::MsgRead::Message) return false;
        ++turns_;
        return c.messages().setMessage(h, body) != 0;
      };
    if (!handlers_.keepRunning) handlers_.keepRunning = [this] { return !stop_.load(); };
    // run blocks until keepRunning says no, so it gets a thread of its own and its result is kept
    // for TearDown.
    loop_ = std::thread([this] { ran_ = server_->run(handlers_); });
  }
  // The loop uses the server and the handlers, so it is stopped and joined before ran_ is judged
  // and before the base class tears down.
  void TearDown() override {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    EXPECT_TRUE(ran_) << server_->error();
    RootTest::TearDown();
  }
  // A bare connected socket that has sent nothing; the caller decides which bytes go out and has
  // to close it.
  int raw() const {
    const int s = net::tcp();
    EXPECT_TRUE(net::connect(s, htonl(INADDR_LOOPBACK), port_, 2000));
    return s;
  }
  // One request and its reply on a new connection; the time it took, or a minute when it failed.
  std::chrono::milliseconds goodClient() const {
    const auto start = Clock::now();
    // The constructor takes a signed 16-bit port, so the cast keeps the bits and not the value:
    // 50000 is passed as -15536.
    MessageSocket c("127.0.0.1", static_cast<std::int16_t>(port_), 10);
    try {
      c.initSession(nullptr);
    } catch (int) {
      return std::chrono::minutes(1);
    }
    MsgHeader h(2, 3, 1, 0);
    if (c.setMessage(h, "hello") == 0) return std::chrono::minutes(1);
    MsgHeader in;
    char b[64];
    std::uint32_t n = 0;
    try {
      // A failure can arrive as a nonzero result or as a thrown int, and both count as a failed
      // client, as does an echo that differs from what was sent.
      if (c.getMessage(in, b, sizeof b, n, 10) != 0 || std::string(b, n) != "hello")
        return std::chrono::minutes(1);
    } catch (int) {
      return std::chrono::minutes(1);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  // Polls in steps of 20 ms and throws away any data that arrives. An orderly close, read as 0,
  // and an error other than "would block" both count as closed; false means the connection was
  // still open when the time ran out.
  static bool closedByPeer(int s, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char b[256];
    while (Clock::now() < end) {
      if (net::waitReadable(s, 20) == 1) {
        const long r = net::recv(s, b, sizeof b);
        if (r == 0 || (r < 0 && net::lastError() != net::kWouldBlock)) return true;
      }
    }
    return false;
  }

  std::unique_ptr<hvserve::Server> server_;
  hvserve::Handlers handlers_;
  std::uint16_t port_ = 0;
  std::thread loop_;
  // Atomic, like the two below, because the server's threads write these while the test's thread
  // reads them.
  std::atomic<bool> stop_{false}, ran_{false};
  std::atomic<int> turns_{0};
  std::atomic<hvserve::MsgRead> lastRead_{hvserve::MsgRead::Quiet};
};

TEST_F(ServeTest, SilentClientsHoldNobody) {
  start({});
  // The time without silent clients is the yardstick: with 1, 4 or 130 of them a request may take
  // at most a second more.
  const auto alone = goodClient();
  ASSERT_LT(alone, std::chrono::seconds(5));
  for (int silent : {1, 4, 130}) {
    std::vector<int> quiet;
    for (int i = 0; i < silent; ++i) quiet.push_back(raw());
    EXPECT_LT(goodClient(), alone + std::chrono::seconds(1)) << silent << " silent connections";
    for (int s : quiet) net::close(s);
  }
}

TEST_F(ServeTest, AFrameMustBeWholeByItsDeadline) {
  hvserve::Limits limits;
  limits.frameDeadlineMs = 600;
  limits.workers = 1;  // even the only worker is freed by the deadline
  start(limits);
  const int dripper = raw();
  // The frame is 14 header bytes and 20 of body. At one byte per 100 ms it needs about 3.4
  // seconds, while the deadline of 600 ms falls after some six bytes, still inside the header.
  const std::string frame = wire(9 + 20, 2, 3, std::string(20, 'x'));
  std::atomic<bool> closed{false};
  std::thread drip([&] {
    for (char ch : frame) {
      // Once the server has closed the connection a send fails, which ends the thread early.
      if (net::send(dripper, &ch, 1) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto start = Clock::now();
  closed = closedByPeer(dripper, 5000);
  const auto took = Clock::now() - start;
  drip.join();
  EXPECT_TRUE(closed);
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "closed at the deadline, long before the last byte";
  EXPECT_EQ(lastRead_.load(), hvserve::MsgRead::Gone);
  EXPECT_LT(goodClient(), std::chrono::seconds(2));
  net::close(dripper);
}

// A client that sends requests and never reads the replies holds a worker no longer than a frame's deadline.
TEST_F(ServeTest, AClientThatReadsNothingHoldsAWorkerOnlyForTheDeadline) {
  hvserve::Limits limits;
  limits.frameDeadlineMs = 500;
  limits.workers = 1;
  // Starts true and turns false only when the big reply fails, so the wait below cannot pass
  // before that happened.
  std::atomic<bool> sent{true};
  handlers_.turn = [&](hvserve::Conversation& c) {
    MsgHeader h;
    std::string body;
    if (hvserve::readRequest(c.messages(), h, body, 1 << 20, 2) != hvserve::MsgRead::Message) return false;
    // Far more than the socket buffers hold, for the request of three bytes (sent unscrambled).
    const bool ok = c.messages().setMessage(h, body.size() == 3 ? std::string(16 << 20, 'r') : body) != 0;
    // Only the three-byte request is recorded; the "hello" of goodClient has five bytes, gets a
    // plain echo and must not overwrite the result.
    if (body.size() == 3) sent = ok;
    return ok;
  };
  start(limits);
  const int greedy = raw();
  const std::string ask = wire(9 + 3, 2, 3, "big");
  ASSERT_EQ(net::send(greedy, ask.data(), ask.size()), static_cast<long>(ask.size()));
  ASSERT_TRUE(hvtest::waitFor([&] { return !sent.load(); }, 10000)) << "the reply given up at the deadline";
  EXPECT_LT(goodClient(), std::chrono::seconds(2)) << "the only worker is free again";
  net::close(greedy);
}

TEST_F(ServeTest, BeyondTheBoundClientsAreClosedAtOnceUnlessAnIdleOneGivesWay) {
  hvserve::Limits limits;
  limits.maxConnections = 2;
  // A minute of allowed silence means that neither of the two open conversations may be evicted,
  // so the third client has to be refused.
  limits.idleMs = 60000;
  start(limits);
  const int a = raw(), b = raw();
  ASSERT_TRUE(hvtest::waitFor([&] { return server_->open() == 2; }, 5000));
  const int c = raw();
  EXPECT_TRUE(closedByPeer(c, 2000)) << "refused at once, not left in the backlog";
  EXPECT_EQ(server_->refused(), 1u);
  EXPECT_FALSE(closedByPeer(a, 100));
  net::close(a);
  net::close(b);
  net::close(c);
  ASSERT_TRUE(hvtest::waitFor([&] { return server_->open() == 0; }, 5000));

  // With a short idle bound the conversation silent longest gives its slot to the newcomer.
  stop_ = true;
  // start replaces the server and assigns the thread, so the old loop must have been joined first.
  loop_.join();
  // Has to be lowered before the second start, or keepRunning would end the new loop at once.
  stop_ = false;
  limits.idleMs = 200;
  start(limits);
  const int old1 = raw();
  // The second is accepted later than the first, so the first has been silent longest.
  ASSERT_TRUE(hvtest::waitFor([&] { return server_->open() == 1; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int old2 = raw();
  ASSERT_TRUE(hvtest::waitFor([&] { return server_->open() == 2; }, 5000));
  // After 300 ms both conversations are past the idle bound of 200 ms, so it is the longer silence
  // of old1 that decides which one goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(goodClient(), std::chrono::seconds(2));
  EXPECT_TRUE(closedByPeer(old1, 2000));
  // One newcomer costs one slot; old2 was idle too and is not evicted.
  EXPECT_EQ(server_->evicted(), 1u);
  net::close(old1);
  net::close(old2);
}

TEST_F(ServeTest, TurnsOfOneConversationComeInOrderAndNeverOverlap) {
  hvserve::Limits limits;
  // With several workers free, two turns of the same conversation could run side by side if the
  // server allowed it.
  limits.workers = 4;
  std::atomic<int> inTurn{0}, overlaps{0};
  handlers_.turn = [&](hvserve::Conversation& c) {
    // fetch_add returns the count before the increase, so anything but 0 means that another turn
    // is still under way.
    if (inTurn.fetch_add(1) != 0) ++overlaps;
    MsgHeader h;
    std::string body;
    const bool ok = hvserve::readRequest(c.messages(), h, body, 1 << 20, 2) == hvserve::MsgRead::Message;
    // Stretches the turn, so that an overlap would have time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    inTurn.fetch_sub(1);
    return ok && c.messages().setMessage(h, body) != 0;
  };
  start(limits);
  const int s = raw();
  std::string all;
  // Twenty requests with bodies "a!" to "t!" go out in one piece, so later ones are already
  // waiting while the first is handled.
  for (int i = 0; i < 20; ++i) all += wire(9 + 2, 2, 3, std::string(1, 'a' + i) + "!");
  ASSERT_EQ(net::send(s, all.data(), all.size()), static_cast<long>(all.size()));
  std::string replies;
  char b[4096];
  // A reply is 14 header bytes and 2 of body, so 20 replies make 320 bytes.
  while (replies.size() < 20 * 16 && net::waitReadable(s, 5000) == 1) {
    const long r = net::recv(s, b, sizeof b);
    if (r <= 0) break;
    replies.append(b, static_cast<std::size_t>(r));
  }
  ASSERT_EQ(replies.size(), 20u * 16);
  EXPECT_EQ(overlaps.load(), 0);
  net::close(s);
}

TEST_F(ServeTest, AQuietConversationIsCalledAtItsInterval) {
  hvserve::Limits limits;
  limits.quietMs = 100;
  std::atomic<int> quiet{0};
  // Sends a refusal on every call, which gives the client something to count, and returns whether
  // the sending worked so that the conversation stays open.
  handlers_.quiet = [&](hvserve::Conversation& c) {
    ++quiet;
    MsgHeader h(2, 0, 0, 0);
    return c.messages().SendErrorHeader(h, HVMSGHDR_INVALID_VERSION) != 0;
  };
  start(limits);
  // Taken before the connection is made, so the measured time cannot be shorter than the three
  // intervals of 100 ms.
  const auto opened = Clock::now();
  const int s = raw();
  EXPECT_TRUE(hvtest::waitFor([&] { return quiet.load() >= 3; }, 5000));
  EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(300)) << "one call per interval, no more";
  // What the quiet calls sent is there to read, one refusal per call.
  std::string sent;
  char b[1024];
  // A refusal is a header without a body, 14 bytes, so three of them make 42.
  while (sent.size() < 3 * 14 && net::waitReadable(s, 2000) == 1) {
    const long r = net::recv(s, b, sizeof b);
    if (r <= 0) break;
    sent.append(b, static_cast<std::size_t>(r));
  }
  EXPECT_GE(sent.size(), 3u * 14);
  EXPECT_LT(goodClient(), std::chrono::seconds(2));
  net::close(s);
}

TEST_F(ServeTest, ARequestThatWaitedWhileTheLoopWasHeldIsATurnNotSilence) {
  hvserve::Limits limits;
  limits.quietMs = 2000;
  std::atomic<bool> held{false}, holding{false};
  handlers_.quiet = [](hvserve::Conversation&) { return false; };  // silent senders are let go
  // A paused service holds the loop in this call.
  handlers_.keepRunning = [&] {
    // Also watches stop_, so that TearDown can end the loop even if the test fails while it is
    // held.
    while (held.load() && !stop_.load()) {
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    holding = false;
    return !stop_.load();
  };
  start(limits);
  MessageSocket c("127.0.0.1", static_cast<std::int16_t>(port_), 10);
  ASSERT_NO_THROW(c.initSession(nullptr));
  ASSERT_TRUE(hvtest::waitFor([&] { return server_->open() == 1; }, 5000));
  const auto openedAt = Clock::now();
  held = true;
  // Only when the loop is known to be inside keepRunning may the request be sent; otherwise it
  // could be picked up at once and the test would show nothing.
  ASSERT_TRUE(hvtest::waitFor([&] { return holding.load(); }, 5000));
  MsgHeader h(2, 3, 1, 0);
  ASSERT_NE(c.setMessage(h, "hello"), 0);
  // The request is sent well within the quiet interval, and waits until past it before the loop can look.
  ASSERT_TRUE(
      hvtest::waitFor([&] { return Clock::now() - openedAt >= std::chrono::milliseconds(3000); }, 10000));
  // On release, 3 seconds have passed since the connection opened, more than the quiet interval of
  // 2, and the request is already waiting. The loop must look for data before it judges the
  // silence, as the quiet handler here ends the conversation.
  held = false;
  MsgHeader in;
  char b[64];
  std::uint32_t n = 0;
  std::int32_t got = -1;
  try {
    got = c.getMessage(in, b, sizeof b, n, 10);
  } catch (int) {
  }
  ASSERT_EQ(got, 0) << "the waiting request was taken for silence and its sender let go";
  EXPECT_EQ(std::string(b, n), "hello");
  EXPECT_EQ(turns_.load(), 1);
}

// Each malformed or cut frame ends its conversation at once (or is answered), never waits out a time-out.
TEST_F(ServeTest, MalformedAndCutFramesAreSettledAtOnce) {
  start({});
  struct Case {
    const char* what;
    std::string bytes;
    hvserve::MsgRead read;
  };
  // The smallest valid length word is 9, so 0 and 8 are refused. The last case announces 2 MiB
  // against the reader's bound of 1 MiB and must be judged by the announcement alone, with three
  // bytes of body sent.
  const std::vector<Case> cases = {
      {"a header cut and closed", wire(9, 2, 3, "").substr(0, 7), hvserve::MsgRead::Gone},
      {"length word 0", wire(0, 2, 3, ""), hvserve::MsgRead::Gone},
      {"length word 8", wire(8, 2, 3, ""), hvserve::MsgRead::Gone},
      {"length word 0xFFFFFFFF", wire(0xFFFFFFFFu, 2, 3, ""), hvserve::MsgRead::Gone},
      {"version 0", wire(9, 0, 3, ""), hvserve::MsgRead::UnknownVersion},
      {"version 7", wire(9, 7, 3, ""), hvserve::MsgRead::UnknownVersion},
      {"a body cut half-way", wire(9 + 100, 2, 3, std::string(50, 'x')), hvserve::MsgRead::Gone},
      {"the end message", wire(9, 2, 0, ""), hvserve::MsgRead::End},
      {"a body above the bound, announced", wire(9 + (2u << 20), 2, 3, "abc"), hvserve::MsgRead::TooLong},
  };
  for (const Case& c : cases) {
    const int s = raw();
    ASSERT_EQ(net::send(s, c.bytes.data(), c.bytes.size()), static_cast<long>(c.bytes.size())) << c.what;
    // Ends the stream right after the bytes, so a reader waiting for the rest of a cut frame meets
    // the end of the connection.
    net::shutdownBoth(s);
    ASSERT_TRUE(hvtest::waitFor([&] { return lastRead_.load() == c.read; }, 1500)) << c.what;
    // Set back to a result that none of the cases expects. Several neighbouring cases expect Gone,
    // and without this the next one would pass on the result of the last.
    lastRead_ = hvserve::MsgRead::Quiet;
    net::close(s);
  }
  EXPECT_LT(goodClient(), std::chrono::seconds(2));
}

TEST(RepeatedLine, TheFirstThenACountPerInterval) {
  hvRepeatedLine line(1000);
  EXPECT_EQ(line.next("refused", 5000), "refused");
  // The 998 calls from 5001 to 5998 fall within the 1000 ms after the first line, so they give an
  // empty text and are only counted.
  for (std::uint64_t t = 5001; t < 5999; ++t) EXPECT_EQ(line.next("refused", t), "");
  EXPECT_EQ(line.next("refused", 6000), "refused (and 998 more like it in the 1 s before)");
  // Nothing was held back since 6000, so the line comes without a count.
  EXPECT_EQ(line.next("refused", 9000), "refused");
}

class LogBound : public hvtest::RootTest {};

TEST_F(LogBound, ManyRefusedFramesKeepTheSocketLogWithinItsBound) {
  const std::string logs = rootPath() + "/logs";
  std::filesystem::create_directories(logs);
  ASSERT_EQ(SetParamStringEx("Logs Directory", logs.c_str(), "Logs", HV_COMPONENT_BREVANT), 1);
  // The limit is stored as text although it is a number; 2 KB is the 2048 bytes used below.
  ASSERT_EQ(SetParamStringEx("MaxLogSizeInKB", "2", "Logs", HV_COMPONENT_BREVANT), 1);
  const std::string path = logs + "/hvsocket.log";
  // Lines of an earlier flood already fill it to its bound.
  std::ofstream(path) << std::string(2048, '#') << "\n";

  // This server accepts and reads by hand, without the serving loop, so the frames pass one at a
  // time through the same socket object.
  MessageSocket server(static_cast<std::int16_t>(0));
  server.initSession("127.0.0.1");
  const std::uint16_t port = server.boundPort();
  const std::string bad = wire(8, 2, 3, "");
  std::uintmax_t largest = 0;
  for (int i = 0; i < 10000; ++i) {
    const int s = net::tcp();
    ASSERT_TRUE(net::connect(s, htonl(INADDR_LOOPBACK), port, 2000));
    ASSERT_EQ(net::send(s, bad.data(), bad.size()), 14);
    // Seeded with "no data" to enter the loop. serverAccept reports that value while no client is
    // there, and waitForClient then waits before the next try.
    std::int32_t r = HVSOCK_NO_DATA;
    while (r == HVSOCK_NO_DATA) {
      r = server.serverAccept();
      if (r == HVSOCK_NO_DATA) server.waitForClient(100);
    }
    ASSERT_EQ(r, 0);
    MsgHeader h;
    char b[8];
    std::uint32_t n = 0;
    try {
      // The refusal may come as a nonzero result or as a thrown int; in both cases the client must
      // have been dropped, which is checked below.
      EXPECT_NE(server.getMessage(h, b, sizeof b, n, 2), 0);
    } catch (int) {
    }
    EXPECT_FALSE(server.isClientValid());
    net::close(s);
    // Sampled now and then as well as at the end, because a log that is emptied when full could
    // have been larger in between.
    if (i % 1000 == 0) largest = std::max(largest, std::filesystem::file_size(path));
  }
  largest = std::max(largest, std::filesystem::file_size(path));
  // The 200 bytes leave room for a line that crosses the bound.
  EXPECT_LE(largest, 2048u + 200u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("refused a frame with length word 8"), std::string::npos) << "the first is written";
  EXPECT_EQ(text.find("##"), std::string::npos) << "the full log was emptied";
}
}  // namespace
