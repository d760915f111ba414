/*
 * Tests the paging client against a small server on the loopback address that runs in a thread of
 * its own. The server records the fixed-size request and sends back prepared pieces; the client
 * call returns a result code, puts an error text in the caller's buffer and overwrites the message
 * in the request with the reply. A test therefore sets up the server first, builds a request for
 * its port, makes the call and then inspects the recorded slots. Failures before a connection
 * exists are tested without a server.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hvrt/hvpage.h"
#include "os/clock.h"
#include "os/net.h"

namespace net = os::net;

namespace {
// A scripted paging server: takes one request, answers with the reply pieces given.
class PagingServer {
 public:
  explicit PagingServer(std::vector<std::string> pieces) {
    listener_ = net::tcp();
    net::setReuseAddress(listener_);
    // Port 0 lets the system choose a free one, which is read back after listening has begun; a
    // client can then connect even before the thread reaches accept.
    net::bind(listener_, htonl(INADDR_LOOPBACK), 0);
    net::listen(listener_, 5);
    port_ = net::localPort(listener_);
    // The pieces are copied into the thread, because the constructor's argument is gone before
    // they are sent. The thread uses this object's members, so the destructor has to wait for it.
    thread_ = std::thread([this, pieces] {
      int c = net::accept(listener_);
      if (c < 0) return;
      char buf[kPageWireSize];
      std::uint32_t got = 0;
      // A request can arrive in several parts, so reading goes on until it is complete, the client
      // closes, or 3 seconds pass without data.
      while (got < kPageWireSize && net::waitReadable(c, 3000) == 1) {
        long r = net::recv(c, buf + got, kPageWireSize - got);
        if (r <= 0) break;
        got += static_cast<std::uint32_t>(r);
      }
      request_.assign(buf, got);
      for (const std::string& p : pieces) {
        net::send(c, p.data(), p.size());
        // The pause makes it likely that the client receives the pieces in separate reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      net::waitReadable(c, 3000);  // until the client closes
      net::close(c);
    });
  }
  ~PagingServer() {
    // The thread still uses the listener, so it must finish before the socket is closed.
    if (thread_.joinable()) thread_.join();
    net::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // The text of the n-th slot of the received request.
  std::string slot(int n) {
    // Waiting for the thread guarantees that request_ is complete and no longer being written.
    if (thread_.joinable()) thread_.join();
    static const std::uint32_t sizes[] = {64, 64, 64, 64, 256, 256, 64, 512, 64, 64, 64};
    std::uint32_t off = 0;
    // A slot starts after the sum of the sizes before it: slot 7 at 4 * 64 + 2 * 256 + 64 = 832.
    // The text then runs to its first NUL.
    for (int i = 0; i < n; ++i) off += sizes[i];
    if (request_.size() < off + sizes[n]) return "<missing>";
    return std::string(request_.c_str() + off);
  }

 private:
  int listener_;
  std::uint16_t port_;
  std::thread thread_;
  std::string request_;
};

// A reply has a fixed size on the wire, so the text, which must fit, is followed by zero bytes.
std::string reply(const std::string& text) {
  std::string r(kPageReplySize, '\0');
  std::memcpy(r.data(), text.data(), text.size());
  return r;
}

PageRequest request(std::uint16_t port) {
  PageRequest rq;
  std::memset(&rq, 0, sizeof rq);
  rq.connectTimeout = 5;
  rq.replyTimeout = 2;
  rq.port = port;
  std::strcpy(rq.hostName, "127.0.0.1");
  std::strcpy(rq.commPort, "COM2");
  std::strcpy(rq.pagingNumber, "5551234");
  std::strcpy(rq.portSpeedText, "~");
  std::strcpy(rq.pagerId, "777");
  std::strcpy(rq.initString, "~");
  std::strcpy(rq.dialType, "tone");
  std::strcpy(rq.message, "Server mail1 is down");
  std::strcpy(rq.password, "s3cret");
  std::strcpy(rq.dialAttempts, "3");
  std::strcpy(rq.termination, "~#");
  return rq;
}
}  // namespace

TEST(CallPager, SendsTheFieldsAndGathersTheReply) {
  std::string r = reply("PAGE ROUTED");
  // Cuts the reply inside its text and inside its padding, so one read is not enough to gather it.
  PagingServer server({r.substr(0, 5), r.substr(5, 300), r.substr(305)});
  PageRequest rq = request(server.port());
  rq.trace = 1;
  char err[kCallPagerErrorSize] = "";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(CallPager(&rq, err), 0) << err;
  std::string out = ::testing::internal::GetCapturedStdout();
  const char* expect[] = {"~05",    "COM2", "5551234", "~", "777", "~", "tone", "Server mail1 is down",
                          "s3cret", "3",    "#"};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(server.slot(i), expect[i]) << i;
  EXPECT_STREQ(rq.message, "PAGE ROUTED");
  // The leading marker is removed in the caller's own request, not just in what is sent.
  EXPECT_STREQ(rq.termination, "#");
  EXPECT_NE(out.find("Sending page to 127.0.0.1 on port"), std::string::npos);
  EXPECT_NE(out.find("Sending message (Server mail1 is down)...\n"), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);  // the password is never shown
}

// Only the exact text "PAGE ROUTED" counts as success: a longer text that begins with it gives 1,
// with the reply as the error text.
TEST(CallPager, UnsetTerminationIsSentAsMarkerAndOtherRepliesFail) {
  struct Case {
    std::string reply;
  } cases[] = {{"PAGE ROUTED and more"}, {"Modem busy"}};
  for (const Case& c : cases) {
    PagingServer server({reply(c.reply)});
    PageRequest rq = request(server.port());
    rq.termination[0] = '\0';
    char err[kCallPagerErrorSize] = "";
    EXPECT_EQ(CallPager(&rq, err), 1);
    EXPECT_EQ(std::string(err), c.reply);
    EXPECT_EQ(server.slot(10), "~");
    // The request's message holds the reply and nothing after it, none of an earlier reply's bytes.
    EXPECT_EQ(std::string(rq.message, sizeof rq.message), reply(c.reply));
  }
}

// The 11 bytes sent are less than a full reply. The server then keeps the connection open for up
// to 3 seconds, longer than the client's 1 second, so the timeout comes before the close.
TEST(CallPager, IncompleteReplyTimesOut) {
  PagingServer server({std::string("PAGE ROUTED")});
  PageRequest rq = request(server.port());
  rq.replyTimeout = 1;
  char err[kCallPagerErrorSize] = "";
  EXPECT_EQ(CallPager(&rq, err), 10);
  EXPECT_STREQ(err, "Timeout threshhold reached.");
}

TEST(CallPager, SetUpFailures) {
  char err[kCallPagerErrorSize] = "";
  // Port 1 is never contacted with this request, since both of its calls fail before connecting.
  PageRequest rq = request(1);
  {
    // The simulated failure lasts until the end of this block, so the next call gets further.
    os::net::StartupFailure noLibrary;
    EXPECT_EQ(CallPager(&rq, err), 6);
    EXPECT_STREQ(err, "Unable to initialize WinSock library.\n");
  }
  // Names ending in .invalid are reserved and do not resolve.
  std::strcpy(rq.hostName, "no.such.host.invalid");
  EXPECT_EQ(CallPager(&rq, err), 7);
  // rfind from position 0 tests the beginning only, as the system's error text that follows
  // varies.
  EXPECT_EQ(std::string(err).rfind("Cannot resolve host name.  Error: ", 0), 0u);

  std::uint16_t closed;
  {
    int s = net::tcp();
    net::bind(s, htonl(INADDR_LOOPBACK), 0);
    // The port was free a moment ago and nobody listens on it after the close, so a connection to
    // it is refused.
    closed = net::localPort(s);
    net::close(s);
  }
  os::clock::Fake fake({1700000000, 0});  // the 1-second pauses between attempts pass at once
  rq = request(closed);
  rq.connectTimeout = 5;
  EXPECT_EQ(CallPager(&rq, err), 9);
  EXPECT_EQ(std::string(err), "Cannot establish connection: " + std::to_string(net::kConnRefused) + "\n");
  // The pauses advance the fake clock; with a limit of 5 the attempts must have used at least 6
  // seconds of it.
  EXPECT_GE(os::clock::now().seconds - 1700000000, 6);
}
