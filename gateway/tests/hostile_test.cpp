// The gateway's three servers beside clients that are silent or slow: one, four and 130 connections that
// never send, and a sender dripping one byte a second. A good client (an event delivered, a page routed by
// hvpage, a port-mapper look-up) beside them is served within its time alone plus the frame bound. Real
// service processes at the real pace of their waits (no time factor), so a wait that holds the others shows
// at its full length.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "hvrt/hvevent.h"
#include "hvrt/hveventhandler.h"
#include "hvrt/hvsocket.h"
#include "os/evlog.h"
#include "servicetest.h"
#include "testing/hostile.h"
#include "testing/msgclient.h"

namespace {
// Included after servicetest.h, so this runs after its time factor is set: real time for these tests.
const bool kRealTime = (::setenv("HALVERN_TIME_FACTOR", "1", 1), true);

constexpr char kNetwork[] = "Software\\Tarnwell\\Halvern\\Brevant\\Network";
// The frame deadline the tests set, and what a loaded machine may add to a good client's time.
constexpr int kBoundMs = 1000;
constexpr int kMarginMs = 2500;

struct Hostile {
  const char* name;
  // Opens the hostile clients against the port; they end with the object.
  std::function<std::shared_ptr<void>(std::uint16_t port)> open;
  // For a client the server must end at its frame's deadline: whether it has.
  std::function<bool(const std::shared_ptr<void>&)> ended;
};

// A sender whose frame comes slowly: `bytes`, the first `atOnce` of them together, then `step` a second.
struct Drip {
  const char* name;
  std::string bytes;
  std::size_t atOnce = 0, step = 1;
};

std::vector<Hostile> hostiles(const std::vector<Drip>& drips) {
  const auto silent = [](int n) {
    return [n](std::uint16_t port) -> std::shared_ptr<void> {
      auto s = std::make_shared<hvtest::SilentClients>("127.0.0.1", port, n);
      EXPECT_GT(s->connected(), 0);
      return s;
    };
  };
  std::vector<Hostile> all = {{"one silent connection", silent(1)},
                              {"four silent connections", silent(4)},
                              {"130 silent connections", silent(130)}};
  for (const Drip& drip : drips)
    all.push_back({drip.name,
                   [drip](std::uint16_t port) -> std::shared_ptr<void> {
                     auto d = std::make_shared<hvtest::Dripper>("127.0.0.1", port, drip.bytes, 1000,
                                                                drip.atOnce, drip.step);
                     EXPECT_TRUE(d->connected());
                     // The good client comes once the server has begun the dripper's frame.
                     EXPECT_TRUE(gwtest::waitUntil(
                         [&] { return d->sent() >= std::max<std::size_t>(drip.atOnce, 1); }, 10000));
                     return d;
                   },
                   [](const std::shared_ptr<void>& d) {
                     return static_cast<hvtest::Dripper*>(d.get())->closedByServer();
                   }});
  return all;
}

class Hostiles : public gwtest::ServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kRealTime);
    ServiceTest::SetUp();
    ASSERT_TRUE(hvtest::writeHiveNumber(kNetwork, "Frame Deadline Ms", kBoundMs));
    ASSERT_TRUE(hvtest::writeHiveNumber(kNetwork, "Idle Bound Ms", kBoundMs));
  }
  // The good client's time alone (the best of three, after a first run), then beside each kind of hostile
  // client: within the time alone plus the bound. `good` gives up after `limitMs` and says whether it was
  // served.
  void expectServedBeside(const char* server, std::uint16_t port, const std::vector<Drip>& drips,
                          const std::function<bool(int limitMs)>& good) {
    ASSERT_TRUE(good(30000)) << "the good client alone";
    std::uint64_t usual = ~0ull;
    for (int i = 0; i < 3; ++i) {
      bool served = false;
      usual = std::min(usual, hvtest::elapsedMs([&] { served = good(30000); }));
      ASSERT_TRUE(served);
    }
    const int limit = static_cast<int>(usual) + kBoundMs + kMarginMs;
    std::printf("%s: good client alone %llu ms\n", server, static_cast<unsigned long long>(usual));
    for (const Hostile& h : hostiles(drips)) {
      SCOPED_TRACE(h.name);
      const std::shared_ptr<void> hostile = h.open(port);
      bool served = false;
      const std::uint64_t ms = hvtest::elapsedMs([&] { served = good(limit); });
      std::printf("%s: good client beside %s %llu ms\n", server, h.name, static_cast<unsigned long long>(ms));
      EXPECT_TRUE(served) << "not served within " << limit << " ms";
      EXPECT_LE(ms, static_cast<std::uint64_t>(limit));
      if (h.ended) {
        EXPECT_TRUE(gwtest::waitUntil([&] { return h.ended(hostile); }, kBoundMs + kMarginMs))
            << "still open after its frame's deadline";
      }
    }
  }
};

// --- the event receiver -------------------------------------------------------------------------------

constexpr char kGateway[] = "Halvern Messaging Center";

MessageProperties ntEvent(const std::string& message) {
  NTLogEvent e;
  e.SetNTEventType("4");
  e.SetCategory("1");
  e.SetFrom("good sender");
  e.SetMessage(message);
  MessageProperties p;
  e.GetProperties(p);
  return p;
}

bool entryWith(const std::string& text) {
  std::vector<os::evlog::Entry> out;
  os::evlog::read("", "Application", out);
  for (const auto& e : out)
    if (!e.strings.empty() && e.strings[0].find(text) != std::string::npos) return true;
  return false;
}

TEST_F(Hostiles, AnEventIsDeliveredBesideSilentAndDrippingSenders) {
  const std::uint16_t port = gwtest::freeTcpPort();
  ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\mcg", "Port", port));
  install(kGateway, "hvmcg");
  startRunning(kGateway);
  ASSERT_TRUE(logHas("hvmsgsv.log", "NTEventHandler thread begin"));
  // A large event, framed as a sender writes it: its header at once, then its body a byte a second, or in
  // pieces large enough that every chunk of a receive comes within its wait.
  MessageProperties big = ntEvent(std::string(std::size_t{8} << 20, 'd'));
  std::string body;
  ASSERT_EQ(big.Marshall(body), MP_OK);
  const std::string dripped = hvtest::encodeMessage(0, 0, 0, 0, body, 0x1234);
  int n = 0;
  const std::vector<Drip> drips = {
      {"a sender dripping a byte a second", dripped, MsgHeader::kWireSize, 1},
      {"a sender trickling a large event", dripped, MsgHeader::kWireSize, 256 * 1024}};
  expectServedBeside("event receiver", port, drips, [&](int limitMs) {
    const std::string text = "good event " + std::to_string(++n);
    EventHandler sender;
    if (sender.SendEventMsg(ntEvent(text), "127.0.0.1", port) != EH_NO_ERROR) return false;
    return gwtest::waitUntil([&] { return entryWith(text); }, limitMs);
  });
}

// --- the paging server --------------------------------------------------------------------------------

TEST_F(Hostiles, APageIsRoutedBesideSilentAndDrippingSenders) {
  const std::uint16_t port = gwtest::freeTcpPort();
  const char kPagingServer[] = "Software\\Tarnwell\\Halvern\\Brevant\\Paging Server";
  const char kPagingClient[] = "Software\\Tarnwell\\Halvern\\Monitor\\Paging";
  ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\mcg", "Port", gwtest::freeTcpPort()));
  ASSERT_TRUE(hvtest::writeHiveNumber(kPagingServer, "TCP/IP Port Number", port));
  ASSERT_TRUE(hvtest::writeHiveText(kPagingClient, "Paging Server (TCP/IP Name)", "127.0.0.1"));
  ASSERT_TRUE(hvtest::writeHiveNumber(kPagingClient, "Port Number", port));
  ASSERT_TRUE(hvtest::writeHiveText(kPagingClient, "Paging Number", "555-0100"));
  install(kGateway, "hvmcg");
  startRunning(kGateway);
  ASSERT_TRUE(logHas("hvpage.log", "Listening on TCP/IP port"));
  {
    hvtest::RawConnection first;  // closed at once: a sender of nothing, which the server lets go
    ASSERT_TRUE(gwtest::connectWhenListening(first, port));
  }
  std::string request = "~05";
  request.resize(64 * 20, '\0');
  expectServedBeside("paging server", port, {{"a sender dripping a byte a second", request}},
                     [&](int limitMs) {
                       // hvpage gives up once its reply time (whole seconds) has passed.
                       const int seconds = (limitMs + 999) / 1000;
                       if (!hvtest::writeHiveNumber(kPagingClient, "Pager Timeout", seconds)) return false;
                       if (!hvtest::writeHiveNumber(kPagingClient, "Connection Timeout", seconds))
                         return false;
                       return gwtest::runHvpage({"/m:good page"}) == 0;
                     });
}

// --- the port mapper ----------------------------------------------------------------------------------

TEST_F(Hostiles, APortMapperLookUpIsAnsweredBesideSilentAndDrippingClients) {
  const std::uint16_t port = gwtest::freeTcpPort();
  ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\Brevant\\PortMap", "Port", port));
  ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\P2", "Partition", 2));
  install("Halvern Port Mapper", "hvpartsv");
  startRunning("Halvern Port Mapper");
  expectServedBeside(
      "port mapper", port, {{"a client dripping a byte a second", std::string(400, 'K')}}, [&](int limitMs) {
        // As a client asks: the name, one answer, then it closes.
        hvtest::RawConnection c;
        return c.connect("127.0.0.1", port, limitMs) && c.write("P2") && c.read(1, limitMs) == "2";
      });
}
}  // namespace
