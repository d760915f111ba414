// Binary values in protocol fields and the frames that carry them: escaping keeps the separator out of a
// field and comes back byte for byte; a frame sent is the frame read, however its bytes arrive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "store/wire.h"

namespace {

namespace wire = quillo::store::wire;
namespace net = quillo::net;

std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST(WireFields, EscapedBytesComeBackAndNeverHoldTheSeparator) {
  const std::string esc(1, '\x1e'), sep(1, '\x1f');
  std::string longRun(100000, 'x');
  longRun.front() = '\x1f';
  longRun[50000] = '\x1e';
  longRun.back() = '\x1f';
  for (const std::string& raw : {std::string(), std::string("plain"), esc, sep, esc + sep + esc,
                                 sep + "a" + esc, "a" + esc + esc + "b", allBytes(), longRun}) {
    SCOPED_TRACE(raw.size());
    std::string field = wire::escape(raw);
    EXPECT_EQ(field.find('\x1f'), std::string::npos);
    auto back = wire::unescape(field);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, raw);
    std::string appended = "kept";
    wire::escapeInto(appended, raw);
    EXPECT_EQ(appended, "kept" + field);
  }
  // an empty view without any data behind it, as a default one is
  EXPECT_EQ(wire::escape(std::string_view()), "");
  // what no escape makes: an escape byte at the end, or followed by an unknown code
  for (const std::string& bad : {esc, "ab" + esc, esc + "\x03", "a" + esc + std::string(1, '\0') + "b"})
    EXPECT_FALSE(wire::unescape(bad)) << bad.size();
}

TEST(WireFields, AFrameReadIsTheFrameSentHoweverItsBytesArrive) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // larger than a socket buffer: sent and read in many parts
  std::vector<std::string> big{"0", "", std::string(3 << 20, 'b'), wire::escape(allBytes())};
  std::vector<std::string> got;
  std::thread reader([&] { EXPECT_EQ(net::recvFrame(sv[1], got, 5000), net::FrameResult::Ok); });
  EXPECT_TRUE(net::sendFrame(sv[0], big, 5000));
  reader.join();
  EXPECT_EQ(got, big);

  // a header whose payload comes only later is waited for
  std::string payload = "0\x1flate";
  uint32_t len = htonl(static_cast<uint32_t>(payload.size()));
  ASSERT_EQ(::send(sv[0], &len, 4, 0), 4);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(::send(sv[0], payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
  });
  EXPECT_EQ(net::recvFrame(sv[1], got, 5000), net::FrameResult::Ok);
  late.join();
  EXPECT_EQ(got, (std::vector<std::string>{"0", "late"}));

  // a payload cut short by the peer is a bad frame; a peer gone before any byte is a closed connection
  len = htonl(10);
  ASSERT_EQ(::send(sv[0], &len, 4, 0), 4);
  ASSERT_EQ(::send(sv[0], "abc", 3, 0), 3);
  ::shutdown(sv[0], SHUT_WR);
  EXPECT_EQ(net::recvFrame(sv[1], got, 5000), net::FrameResult::Bad);
  ::close(sv[0]);
  ::close(sv[1]);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::shutdown(sv[0], SHUT_WR);
  EXPECT_EQ(net::recvFrame(sv[1], got, 5000), net::FrameResult::Closed);
  ::close(sv[0]);
  ::close(sv[1]);
}

// A reply longer than the caller takes, or of more fields than any frame may have, is refused before its
// payload is read or split; one at the bound is taken.
TEST(WireFields, AReplyBeyondItsBoundIsRefused) {
  struct Case {
    std::string payload;
    uint32_t limit;
    net::FrameResult result;
  } cases[] = {
      {std::string(net::kMaxFields - 1, net::kSep), net::kMaxFrame, net::FrameResult::Ok},
      {std::string(net::kMaxFields, net::kSep), net::kMaxFrame, net::FrameResult::Bad},
      {std::string(net::kMaxFrameBeforeAuth, 'a'), net::kMaxFrameBeforeAuth, net::FrameResult::Ok},
      {std::string(net::kMaxFrameBeforeAuth + 1, 'a'), net::kMaxFrameBeforeAuth, net::FrameResult::Bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string bytes;
    ASSERT_TRUE(net::appendFrame(bytes, {c.payload}));
    // a refused reply is left unread: the writer may find the socket closed
    std::thread writer([&] { ::send(sv[0], bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    std::vector<std::string> got;
    EXPECT_EQ(net::recvFrame(sv[1], got, 5000, 0, c.limit), c.result);
    ::close(sv[1]);
    writer.join();
    ::close(sv[0]);
  }
}

}  // namespace
