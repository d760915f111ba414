// Paging end to end: hvpage hands a page to the running gateway, whose paging library dials the paging
// central on a pty and delivers the block; the page log tells its fate. Each paging number is a call of its
// own, and a message's control bytes never reach the log as such.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hvrt/hvpage.h"
#include "os/text.h"
#include "servicetest.h"
#include "testing/modempeer.h"
#include "testing/msgclient.h"
#include "testing/pty.h"

namespace {
constexpr char kService[] = "Halvern Messaging Center";
constexpr char kPagingServer[] = "Software\\Tarnwell\\Halvern\\Brevant\\Paging Server";
constexpr char kPagingClient[] = "Software\\Tarnwell\\Halvern\\Monitor\\Paging";

class Paging : public gwtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(pty_.mapAs("COM7"));
    const std::uint16_t port = gwtest::freeTcpPort();
    ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\mcg", "Port", gwtest::freeTcpPort()));
    ASSERT_TRUE(hvtest::writeHiveNumber(kPagingServer, "TCP/IP Port Number", port));
    pagingPort_ = port;
    ASSERT_TRUE(hvtest::writeHiveText(kPagingServer, "Comm Port", "COM7"));
    ASSERT_TRUE(hvtest::writeHiveText(kPagingServer, "Password", "tap-secret"));
    ASSERT_TRUE(hvtest::writeHiveText(kPagingClient, "Paging Server (TCP/IP Name)", "127.0.0.1"));
    ASSERT_TRUE(hvtest::writeHiveNumber(kPagingClient, "Port Number", port));
    ASSERT_TRUE(hvtest::writeHiveText(kPagingClient, "Paging Number", "555-0100"));
    ASSERT_TRUE(hvtest::writeHiveText(kPagingClient, "Pager ID", "4711"));
    install(kService, "hvmcg");
  }
  hvtest::PtyPair pty_;
  std::uint16_t pagingPort_ = 0;
};
}  // namespace

TEST_F(Paging, APageFromHvpageReachesTheCentralOverTheModem) {
  hvtest::ModemPeer central(pty_, {});
  startRunning(kService);
  ASSERT_TRUE(logHas("hvpage.log", "Listening on TCP/IP port"));
  EXPECT_EQ(gwtest::runHvpage({"/m:disk", "full", "on", "kessra1"}), 0);
  ASSERT_TRUE(central.waitForPages(1, 120000));
  const hvtest::PageBlock block = central.pages()[0];
  EXPECT_EQ(block.pagerId, "4711");
  EXPECT_EQ(block.message, "disk full on kessra1");
  EXPECT_TRUE(block.checksumOk);
  EXPECT_EQ(central.dials(), std::vector<std::string>{"5550100"});
  EXPECT_EQ(central.logons(), std::vector<std::string>{"tap-secret"});
  ASSERT_TRUE(central.waitForLogoffs(1, 120000));
  EXPECT_TRUE(logHas("hvpage.log", "        ** Page Routed to 4711"));
  stopService(kService);
  EXPECT_TRUE(logHas("hvpage.log", "PagingHandler thread end"));
  EXPECT_EQ(log("hvpage.log").find("tap-secret"), std::string::npos);
}

TEST_F(Paging, TwoLongNumbersSharingThirtyCharactersAreTwoCallsEachDialledWithItsOwn) {
  // The central is slow to prompt and lets the first block go unanswered twice, so that the second request
  // is filed while the first still waits in its queue.
  hvtest::ModemScript script;
  script.crsBeforeId = 10;
  script.blocks = {hvtest::Reply::Silence, hvtest::Reply::Silence, hvtest::Reply::Ack};
  hvtest::ModemPeer central(pty_, script);
  startRunning(kService);
  ASSERT_TRUE(logHas("hvpage.log", "Listening on TCP/IP port"));
  const std::string shared = "555010020304050607080901112131";
  ASSERT_EQ(shared.size(), 30u);
  EXPECT_EQ(gwtest::runHvpage({"/n:" + shared + "1", "/m:first"}), 0);
  EXPECT_EQ(gwtest::runHvpage({"/n:" + shared + "2", "/m:second"}), 0);
  const auto delivered = [&](const std::string& message) {
    for (const hvtest::PageBlock& b : central.pages())
      if (b.message == message) return true;
    return false;
  };
  ASSERT_TRUE(gwtest::waitUntil([&] { return delivered("second"); }, 120000)) << log("hvpage.log");
  // The second page went out in a call of its own, dialled with its own number.
  EXPECT_EQ(central.dials(), (std::vector<std::string>{shared + "1", shared + "2"}));
  EXPECT_TRUE(central.waitForLogoffs(static_cast<int>(central.dials().size()), 120000));
  std::vector<std::string> messages;
  for (const hvtest::PageBlock& b : central.pages())
    if (messages.empty() || messages.back() != b.message) messages.push_back(b.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));
}

TEST_F(Paging, AMessageReachesThePageLogWithoutControlBytesOrAForgedLine) {
  hvtest::ModemPeer central(pty_, {});
  startRunning(kService);
  ASSERT_TRUE(logHas("hvpage.log", "Listening on TCP/IP port"));
  EXPECT_EQ(gwtest::runHvpage({"/m:disk full\n        ** Page Routed to 9999\r\x1b[2J\x07\x7f"
                               "end"}),
            0);
  ASSERT_TRUE(central.waitForLogoffs(1, 120000));
  ASSERT_TRUE(logHas("hvpage.log", "        ** Page Routed to 4711"));
  const std::string text = log("hvpage.log");
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    ASSERT_TRUE(u == '\n' || u == '\t' || (u >= 0x20 && u != 0x7F)) << static_cast<int>(u) << "\n" << text;
  }
  std::size_t routed = 0;
  for (const std::string& line : os::text::lines(text))
    if (line.find("** Page Routed to") != std::string::npos && line.find("Message:") == std::string::npos)
      ++routed;
  EXPECT_EQ(routed, 1u) << text;
  EXPECT_NE(text.find("        Message:     disk full         ** Page Routed to 9999  [2J  end"),
            std::string::npos)
      << text;
}

TEST_F(Paging, ARequestCutOffAfterItsFirstFieldsIsRefusedAndNeverDialled) {
  hvtest::ModemPeer central(pty_, {});
  startRunning(kService);
  ASSERT_TRUE(logHas("hvpage.log", "Listening on TCP/IP port"));
  // Version, comm port and paging number, then the sender waits for its answer.
  const auto field = [](const std::string& text, std::size_t size) {
    std::string f = text;
    f.resize(size, '\0');
    return f;
  };
  hvtest::RawConnection cut;
  ASSERT_TRUE(gwtest::connectWhenListening(cut, pagingPort_));
  ASSERT_TRUE(cut.write(field("~05", 64) + field("COM7", 64) + field("5550199", 64)));
  const std::string reply = cut.read(kPageReplySize, 30000);
  ASSERT_EQ(reply.size(), kPageReplySize);
  EXPECT_STREQ(reply.c_str(), "PAGING ERROR: 9\n");
  EXPECT_TRUE(logHas("hvpage.log", "is not whole (192 bytes"));
  // A whole page after it goes out; the cut one never does.
  EXPECT_EQ(gwtest::runHvpage({"/m:after the cut one"}), 0);
  ASSERT_TRUE(central.waitForLogoffs(1, 120000));
  EXPECT_EQ(central.dials(), std::vector<std::string>{"5550100"});
  EXPECT_EQ(log("hvpage.log").find("Invalid characters in dial number"), std::string::npos);
}
