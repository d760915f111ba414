/*
 * Runs a paging server on a thread of the test process and sends it hand-built requests over
 * loopback. Each request is judged by up to three traces: the reply on the socket, the page log,
 * and the request left in the message queues, which the tests reach directly because they share
 * the process. The sender is off, so a routed request stays queued until a test pops it. Tests use
 * fresh paging numbers to tell their requests apart. The last test needs neither server nor socket
 * and drives the request reader from memory.
 */
#include "pageserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "hvrt/hvmsgq.h"
#include "os/net.h"
#include "servicetest.h"
#include "testing/msgclient.h"

namespace net = os::net;

namespace {
// Pads with NULs or cuts to exactly size bytes. Text that fills the field leaves no NUL at all,
// which the 64-digit number below relies on.
std::string field(const std::string& text, std::size_t size) {
  std::string f = text.substr(0, size);
  f.resize(size, '\0');
  return f;
}

// The wire of versions 4 and 5 (and 3b): the version field, comm port, number, speed, pager ID, init, dial
// type, message, password, attempts, termination.
std::string wire45(const std::string& version, const std::string& number, const std::string& termination,
                   const std::string& password = "secret") {
  // The whole request is 1536 bytes, and tests cut it by offset: the pager ID starts at 256, the
  // init string at 512, the dial type at 768, the message at 832, the password at 1344, the
  // attempts at 1408 and the termination at 1472. Changing a width moves those cuts.
  return field(version, 64) + field("COM2", 64) + field(number, 64) + field("9600", 64) + field("77", 256) +
         field("AT&C1", 256) + field("pulse", 64) + field("hello there", 512) + field(password, 64) +
         field("3", 64) + field(termination, 64);
}

// A queued request taken off the queue of its number (the server's sender thread is off in these tests).
std::optional<PageRequest> takeQueued(const std::string& number) {
  MSGQ* cursor = nullptr;
  MSGQ* first = nullptr;
  // The walk can come round to its start, so it ends at the first queue seen again, or when there
  // is no next one.
  while (GetNextMSGQ(&cursor) == 1 && cursor != first) {
    if (!first) first = cursor;
    // Only the first 30 characters are compared with the queue's name, so a longer number is still
    // found. Numbers that share those 30 characters cannot be told apart here.
    if (number.substr(0, 30) == cursor->name) {
      PageRequest r{};
      // Zero means a request was popped. A matching queue that is empty does not end the search,
      // and the walk goes on to nullopt.
      if (PopMSGQ(cursor, &r) == 0) return r;
    }
  }
  return std::nullopt;
}

class PageServerTest : public gwtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    hvmcg::PageServer::Options options;
    hvmcg::PageServerSettings settings;
    settings.logPath = logs_ + "/hvpage.log";
    // Port 0 leaves the choice to the system; the wait at the end of SetUp holds the test back
    // until port() gives the real one.
    settings.port = 0;
    settings.debug = 3;
    options.settings = settings;
    options.startSender = false;
    server_ = std::make_unique<hvmcg::PageServer>([this] { return stop_.load(); }, options);
    thread_ = std::thread([this] { code_ = server_->run(); });
    ASSERT_TRUE(gwtest::waitUntil([this] { return server_->port() != 0; }));
  }
  void TearDown() override {
    // The flag must be set before the join, or run() is not told to end and the join hangs. Only
    // after the join may code_ be read, since the server thread writes it without a lock.
    stop_ = true;
    thread_.join();
    EXPECT_EQ(code_, 0u);
    ServiceTest::TearDown();
  }
  // Sends the bytes (and closes its sending side when asked) and returns the reply's text, "" when the server
  // closed without one.
  std::string send(const std::string& bytes, bool closeAfter = false) {
    // Sends one request on a connection of its own and collects the reply until it is full, the
    // server closes, or the wait gives out.
    const net::Socket c = net::tcp();
    EXPECT_TRUE(net::connect(c, htonl(INADDR_LOOPBACK), server_->port(), 5000));
    EXPECT_EQ(net::send(c, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    // Closes only the sending half: the server sees the end of the data, while a reply could still
    // be read.
    if (closeAfter) ::shutdown(c, SHUT_WR);
    std::string reply;
    char buf[600];
    // TCP may deliver the reply in pieces, so one recv is not enough.
    while (reply.size() < kPageReplySize && net::waitReadable(c, 60000) == 1) {
      const long n = net::recv(c, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    net::close(c);
    if (!reply.empty()) {
      EXPECT_EQ(reply.size(), kPageReplySize);
    }
    // Going through c_str() drops the NUL padding, so callers can compare with the bare text.
    return std::string(reply.c_str());
  }
  std::string pageLog() const { return log("hvpage.log"); }
  // The counter is shared by the whole test program, so a stem gives a new number at each call:
  // \"55501\" becomes \"555011\" when the count is 1.
  static std::string unique(const char* stem) {
    static int n = 0;
    return std::string(stem) + std::to_string(++n);
  }

  std::atomic<bool> stop_{false};
  std::unique_ptr<hvmcg::PageServer> server_;
  std::thread thread_;
  // Starts at a value other than 0, so the check in TearDown passes only if run() has returned 0.
  std::uint32_t code_ = 99;
};
}  // namespace

TEST_F(PageServerTest, EveryVersionIsReadIntoItsFields) {
  // Each case builds its wire around a number handed in by the loop, so its request can be found
  // in the queues by that number.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& number)> wire;
    std::function<void(const PageRequest&)> check;
  } cases[] = {
      {"version 1",
       [](const std::string& n) {
         // Version 1 has no version field and starts with the comm port. The fields it lacks come
         // out as \"~\".
         return field("COM3", 64) + field(n, 64) + field("2400", 64) + field("11", 64) + field("ATZ", 64) +
                field("tone", 64) + field("v1 text", 512);
       },
       [](const PageRequest& r) {
         EXPECT_EQ(r.protocolVersion, 1);
         EXPECT_STREQ(r.commPort, "COM3");
         EXPECT_STREQ(r.pagerId, "11");
         EXPECT_STREQ(r.message, "v1 text");
         EXPECT_STREQ(r.password, "~");
         EXPECT_STREQ(r.dialAttempts, "~");
         EXPECT_STREQ(r.termination, "~");
       }},
      {"version 2",
       [](const std::string& n) {
         return field("~02", 64) + field("COM4", 64) + field(n, 64) + field("2400", 64) + field("22", 64) +
                field("ATZ", 64) + field("tone", 64) + field("v2 text", 512) + field("pw", 64) +
                field("4", 64);
       },
       [](const PageRequest& r) {
         EXPECT_EQ(r.protocolVersion, 2);
         EXPECT_STREQ(r.commPort, "COM4");
         EXPECT_STREQ(r.dialAttempts, "4");
         // The password was sent as \"pw\", but the queued request holds only \"~\".
         EXPECT_STREQ(r.password, "~");
         EXPECT_STREQ(r.termination, "~");
       }},
      {"version 3b", [](const std::string& n) { return wire45("~03", n, "ATH"); },
       [](const PageRequest& r) {
         EXPECT_EQ(r.protocolVersion, 3);
         EXPECT_STREQ(r.pagerId, "77");
         EXPECT_STREQ(r.initString, "AT&C1");
         EXPECT_STREQ(r.dialType, "pulse");
         EXPECT_STREQ(r.message, "hello there");
         EXPECT_STREQ(r.password, "~");
         EXPECT_STREQ(r.dialAttempts, "3");
         // A termination that starts with the modem command is marked with a leading \"~\", in
         // either case of letters: \"ATH\" becomes \"~ATH\" and \"ath0\" becomes \"~ath0\". The
         // last two cases show that \"xyz\" stays bare and \"~ath\" is not marked twice.
         EXPECT_STREQ(r.termination, "~ATH");
       }},
      {"version 4", [](const std::string& n) { return wire45("~04", n, "ath0"); },
       [](const PageRequest& r) {
         EXPECT_EQ(r.protocolVersion, 4);
         EXPECT_STREQ(r.termination, "~ath0");
       }},
      {"version 5 with the sender's password", [](const std::string& n) { return wire45("~05", n, "", "~"); },
       [](const PageRequest& r) {
         EXPECT_EQ(r.protocolVersion, 5);
         EXPECT_STREQ(r.commPort, "COM2");
         EXPECT_STREQ(r.portSpeedText, "9600");
         EXPECT_STREQ(r.password, "~");
         EXPECT_STREQ(r.termination, "");
         EXPECT_EQ(std::string(r.hostName).empty(), false);
       }},
      {"termination not a command", [](const std::string& n) { return wire45("~05", n, "xyz"); },
       [](const PageRequest& r) { EXPECT_STREQ(r.termination, "xyz"); }},
      {"termination marked already", [](const std::string& n) { return wire45("~05", n, "~ath"); },
       [](const PageRequest& r) { EXPECT_STREQ(r.termination, "~ath"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = unique("55501");
    EXPECT_EQ(send(c.wire(number)), "PAGE ROUTED");
    const std::optional<PageRequest> r = takeQueued(number);
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->pagingNumber, number.c_str());
    c.check(*r);
  }
  // Several cases above send wire45's default password, so this search would find it if it were
  // logged.
  EXPECT_EQ(pageLog().find("secret"), std::string::npos);
  EXPECT_NE(pageLog().find("======> 4.61 client detected: "), std::string::npos);
  // The full trace: version 5 lists the values after its fields, the password not among them.
  const std::string text = pageLog();
  EXPECT_NE(text.find("======> Get Term String V5"), std::string::npos);
  EXPECT_NE(text.find("Dial attempts: 3"), std::string::npos);
  EXPECT_NE(text.find("Pager id: 77"), std::string::npos);
}

TEST_F(PageServerTest, VersionThreeSenderThatStopsEarlyGetsTheOlderLayout) {
  const std::string number = unique("55502");
  // Both version 3 layouts start with the same 256 bytes. The older one then has 768 bytes up to
  // its last 64-byte field, where the newer has 1152 up to its password. Read as the newer layout,
  // these 768 would end 192 bytes into the message, so only the 384 that fail to come tell the two
  // apart.
  std::string blockA = field("id3a", 64) + field("ATZ", 64) + field("tone", 64) + field("old layout", 512);
  // Block B, then silence: block C, the attempts and the termination string each wait out their field.
  const std::string wire = field("~03", 64) + field("COM2", 64) + field(number, 64) + field("1200", 64) +
                           blockA + field("dropped", 64);
  EXPECT_EQ(send(wire), "PAGE ROUTED");
  const std::optional<PageRequest> r = takeQueued(number);
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->pagerId, "id3a");
  EXPECT_STREQ(r->message, "old layout");
  // Waited for but not received, these are empty, unlike the \"~\" of a version that has no such
  // field.
  EXPECT_STREQ(r->dialAttempts, "");
  EXPECT_STREQ(r->termination, "");
  EXPECT_NE(pageLog().find("======> Oops, Version 3a (Pre-4.61)"), std::string::npos);
}

TEST_F(PageServerTest, BadRequestsGetNoReplyAndTheServerGoesOn) {
  EXPECT_EQ(send(wire45("~06", "5550", "")), "");
  // The log is polled because the connection may close before the line is written.
  EXPECT_TRUE(
      gwtest::waitUntil([&] { return pageLog().find("invalid protocol '6' on") != std::string::npos; }));
  // A \"~\" without digits counts as version 0 and is refused like any unknown version.
  EXPECT_EQ(send(field("~", 64) + field("COM1", 64)), "");
  EXPECT_TRUE(
      gwtest::waitUntil([&] { return pageLog().find("invalid protocol '0' on") != std::string::npos; }));
  // A sender that breaks off inside a field.
  EXPECT_EQ(send(field("~05", 64) + "COM", true), "");
  EXPECT_TRUE(gwtest::waitUntil(
      [&] { return pageLog().find("Communication Lost while receiving data") != std::string::npos; }));
  // 700 bytes end inside the init string, which spans 512 to 767. The good request after it shows
  // that the server still serves.
  EXPECT_EQ(send(wire45("~05", "5550", "").substr(0, 700), true), "");
  const std::string number = unique("55503");
  EXPECT_EQ(send(wire45("~05", number, "")), "PAGE ROUTED");
  EXPECT_TRUE(takeQueued(number));
}

TEST_F(PageServerTest, ARequestCutOffBySilenceIsRefusedWithItsErrorAndNotQueued) {
  // The senders here stay connected and fall silent, so they get an error reply, where one that
  // closes gets none. The cut at 900 falls 68 bytes into the message; the one at 1472 leaves out
  // just the termination.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& number)> wire;
  } cases[] = {
      {"part of the version field", [](const std::string&) { return std::string("~0"); }},
      {"the version alone", [](const std::string&) { return field("~05", 64); }},
      {"the first fields",
       [](const std::string& n) { return field("~05", 64) + field("COM1", 64) + field(n, 64); }},
      {"inside the message", [](const std::string& n) { return wire45("~05", n, "").substr(0, 900); }},
      {"all but the termination", [](const std::string& n) { return wire45("~04", n, "").substr(0, 1472); }},
      {"version 1 without its message",
       [](const std::string& n) {
         return field("COM3", 64) + field(n, 64) + field("2400", 64) + field("11", 64) + field("ATZ", 64) +
                field("tone", 64);
       }},
      {"version 3 inside block A",
       [](const std::string& n) {
         return field("~03", 64) + field("COM2", 64) + field(n, 64) + field("1200", 64) + "abc";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = unique("55509");
    EXPECT_EQ(send(c.wire(number)), "PAGING ERROR: 9\n");
    // The first two cases never put the number on the wire, so for them the reply and the log
    // count below are the real evidence.
    EXPECT_FALSE(takeQueued(number));
  }
  EXPECT_EQ(gwtest::count(pageLog(), "is not whole"), std::size(cases)) << pageLog();
  EXPECT_NE(pageLog().find("ERROR: Page request from "), std::string::npos);
  // A silent connection sent no request: it gets no answer, and the next sender is served beside it.
  hvtest::RawConnection silent;
  ASSERT_TRUE(silent.connect("127.0.0.1", server_->port()));
  const std::string number = unique("55510");
  EXPECT_EQ(send(wire45("~05", number, "")), "PAGE ROUTED");
  EXPECT_TRUE(takeQueued(number));
  EXPECT_EQ(silent.read(1, 100), "");
}

TEST_F(PageServerTest, NumbersLoseTheirDashesAndFillOneQueueEach) {
  const std::string a = unique("55504"), b = unique("55505");
  // With a as \"555047\" the two requests carry \"555-047\" and \"(555)047\". Both are found under
  // the bare digits, and the third look finds nothing more.
  EXPECT_EQ(send(wire45("~05", a.substr(0, 3) + "-" + a.substr(3), "")), "PAGE ROUTED");
  EXPECT_EQ(send(wire45("~05", "(" + a.substr(0, 3) + ")" + a.substr(3), "")), "PAGE ROUTED");
  EXPECT_EQ(send(wire45("~05", b, "")), "PAGE ROUTED");
  EXPECT_TRUE(takeQueued(a));
  EXPECT_TRUE(takeQueued(a));
  EXPECT_FALSE(takeQueued(a));
  EXPECT_TRUE(takeQueued(b));
  // A number without its NUL ends inside its field.
  const std::string full(64, '9');
  EXPECT_EQ(send(wire45("~05", full, "")), "PAGE ROUTED");
  const std::optional<PageRequest> r = takeQueued(full);
  ASSERT_TRUE(r);
  // The field holds 64 digits without a NUL; the last one gives way to the terminator, which
  // leaves 63.
  EXPECT_EQ(std::strlen(r->pagingNumber), 63u);
}

TEST_F(PageServerTest, QueueLimitsAnswerEightAndTheServerGoesOn) {
  const std::string number = unique("55506");
  // Fills one queue to its limit, so that the next request for the same number is refused. Once
  // drained, the queue takes requests again.
  for (int i = 0; i < hvmcg::kMaxQueued; ++i) ASSERT_EQ(send(wire45("~05", number, "")), "PAGE ROUTED") << i;
  EXPECT_EQ(send(wire45("~05", number, "")), "PAGING ERROR: 8\n");
  for (int i = 0; i < hvmcg::kMaxQueued; ++i) ASSERT_TRUE(takeQueued(number));
  EXPECT_EQ(send(wire45("~05", number, "")), "PAGE ROUTED");
  ASSERT_TRUE(takeQueued(number));
  // This server has filed one number; 63 more fill its queues, the next one is refused.
  std::vector<std::string> numbers;
  // Starts at 1 because the number above still holds a queue, although its requests have been
  // taken out.
  for (int i = 1; i < hvmcg::kMaxQueues; ++i) {
    numbers.push_back(unique("55507"));
    ASSERT_EQ(send(wire45("~05", numbers.back(), "")), "PAGE ROUTED") << i;
  }
  EXPECT_EQ(send(wire45("~05", unique("55508"), "")), "PAGING ERROR: 8\n");
  // The limit is on new queues: a number that already has one is still served.
  EXPECT_EQ(send(wire45("~05", numbers[0], "")), "PAGE ROUTED");
  for (const std::string& n : numbers)
    while (takeQueued(n)) {
    }
  EXPECT_NE(pageLog().find("ERROR: Error inserting into Message Queue, RC = 8"), std::string::npos);
}

// The reader on memory: a request cut short, and one whose sender stays silent, are told apart.
TEST(PageRequestReader, SilenceAndEndOfData) {
  struct Memory : hvmcg::RequestSource {
    std::string data;
    bool closeAtEnd;
    std::size_t at = 0;
    // Returns 0 once a closed sender's data is used up and -2 for a silent one, the difference
    // this test is about.
    long receive(char* buffer, std::uint32_t size) override {
      if (at == data.size()) return closeAtEnd ? 0 : -2;
      const std::size_t n = std::min<std::size_t>(size, data.size() - at);
      std::memcpy(buffer, data.data() + at, n);
      at += n;
      return static_cast<long>(n);
    }
    // Does nothing, so the reader's pauses cost no real time.
    void pause(std::uint32_t) override {}
  };
  const auto quiet = [](const std::string&) {};
  Memory closed;
  closed.data = field("~05", 64) + field("COM1", 64) + "555";
  closed.closeAtEnd = true;
  PageRequest r{};
  // The third field breaks off after 3 of its 64 bytes. The largest deadline value keeps time out
  // of the result.
  EXPECT_EQ(hvmcg::readPageRequest(closed, r, 0, quiet, ~0ull).kind, hvmcg::ReadOutcome::ReaderFailed);
  // Silence after the first fields: the request is not whole.
  Memory silent;
  silent.data = field("~05", 64) + field("COM1", 64) + field("5551", 64);
  silent.closeAtEnd = false;
  const hvmcg::ReadOutcome o = hvmcg::readPageRequest(silent, r, 0, quiet, ~0ull);
  EXPECT_EQ(o.kind, hvmcg::ReadOutcome::Incomplete);
  // Three whole fields of 64 bytes arrived.
  EXPECT_EQ(o.received, 192u);
  // Past its deadline before anything came a request counts as lost.
  Memory late;
  late.data = silent.data;
  late.closeAtEnd = false;
  // The same data as above, but with deadline 0, which has already passed: the outcome is Lost
  // although bytes were there to read.
  EXPECT_EQ(hvmcg::readPageRequest(late, r, 0, quiet, 0).kind, hvmcg::ReadOutcome::Lost);
  // A whole request from a sender that then stays silent is read.
  Memory whole;
  whole.data = wire45("~05", "5552", "");
  whole.closeAtEnd = false;
  // The source answers -2 after the last byte, so the reader must finish on the full length
  // without waiting for a close.
  EXPECT_EQ(hvmcg::readPageRequest(whole, r, 0, quiet, ~0ull).kind, hvmcg::ReadOutcome::Read);
  EXPECT_STREQ(r.message, "hello there");
}
