// The gateway's event-console handler: its start in each case, the cache's flush on the 302nd pass, and VRX
// events sent to the running hvmcg that reach a console peer in the normal mode and through evcsend in the
// secure mode.
#include <filesystem>
#include <fstream>

#include "gateway.h"
#include "gateway/evcconfig.h"
#include "hvrt/hvevent.h"
#include "hvrt/hveventhandler.h"
#include "os/clock.h"
#include "servicetest.h"
#include "testing/evcpeer.h"
#include "vrxhandler.h"

namespace {
constexpr char kService[] = "Halvern Messaging Center";
constexpr char kSettings[] = "Software\\Tarnwell\\Halvern\\mcg";
const std::string kNoConfFile =
    "Unable to get Configuration file location. Please make sure the global HV setting mcg\\Conf File is set "
    "correctly.";

// Adds the cache path itself, so each test's cache is cache.dat in its own directory, and returns
// the path for the "Conf File" setting.
std::string writeConfig(const std::string& dir, const std::string& lines) {
  const std::string path = dir + "/evc.conf";
  std::ofstream(path) << lines << "BufEvtPath=" << dir << "/cache.dat\n";
  return path;
}

// Names the peer's port, so no portmapper is needed, and the connection-oriented mode, in which
// the handle connects when it is created.
std::string peerLines(const hvtest::EventConsolePeer& peer) {
  return "ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) + "\nConnectionMode=co\n";
}

class VrxHandlerTest : public hvtest::RootTest {
 protected:
  // The sleep returns at once and no stop is ever asked for; a test that runs the handler's loop
  // must replace stopRequested to end it. The log hook holds this fixture, so a handler must not
  // outlive the test.
  hvmcg::VrxHandler::Hooks hooks() {
    return {.log = [this](const std::string& l) { lines_.push_back(l); },
            .stopRequested = [] { return false; },
            .sleep = [](std::uint32_t) { return true; }};
  }
  std::vector<std::string> lines_;
};

// Each case runs a new handler and checks its first two log lines, its last one and whether it
// holds a client. The missing file fails the normal mode only, and a file that exists but names no
// server fails later, when the handle is created.
TEST_F(VrxHandlerTest, TheStartInEachCase) {
  hvtest::EventConsolePeer peer;
  const std::string none = rootPath() + "/none.conf";
  const std::string good = writeConfig(rootPath(), peerLines(peer));
  const std::string noServer = rootPath() + "/noserver.conf";
  std::ofstream(noServer) << "ConnectionMode=co\n";
  struct Case {
    bool secure;
    std::optional<std::string> conf;
    bool started;
    std::string lastLine;
  } cases[] = {
      {false, std::nullopt, false, kNoConfFile},
      {true, std::nullopt, false, kNoConfFile},
      {true, none, true, "VRXInit end"},  // the secure mode leaves the file to evcsend
      {false, none, false, "Configuration file " + none + " specifed does not exist."},
      {false, noServer, false, "vrx_create_handle failed, errno = (Host Inaccessible or host failure)"},
      {false, good, true, "VRXInit end"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    hvmcg::VrxHandler h(hooks());
    EXPECT_EQ(h.start({c.secure, c.conf}), c.started) << c.conf.value_or("(none)");
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.front(), "VRXInit begin");
    EXPECT_EQ(lines_[1], c.secure ? "VarenneSecure=1" : "VarenneSecure=0");
    EXPECT_EQ(lines_.back(), c.lastLine) << c.conf.value_or("(none)");
    // Only a successful start in the normal mode leaves a client; the secure mode starts without
    // one.
    EXPECT_EQ(h.client() != nullptr, c.started && !c.secure);
  }
  // One connection in all: of the six cases only the last creates a handle for this peer. The peer
  // may count it a little later, hence the wait.
  EXPECT_TRUE(hvtest::waitFor([&] { return peer.connections() == 1; }))
      << "the normal mode's handle connects at its start";
}

TEST_F(VrxHandlerTest, TheSettingsOfSectionMcg) {
  hvmcg::VrxSettings s = hvmcg::readVrxSettings();
  EXPECT_FALSE(s.secure);
  EXPECT_FALSE(s.confFile);
  // The number 2 shows that the switch does not need to be exactly 1 to count as on.
  ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "VarenneSecure", 2));
  ASSERT_TRUE(hvtest::writeHiveText(kSettings, "Conf File", "/etc/halvern/evc.conf"));
  s = hvmcg::readVrxSettings();
  EXPECT_TRUE(s.secure);
  EXPECT_EQ(s.confFile, "/etc/halvern/evc.conf");
}

// Runs the handler's loop in this thread and records the cache file's size at each sleep, which
// shows on which pass the flush comes without waiting for real time.
TEST_F(VrxHandlerTest, TheCacheIsFlushedOnThe302ndPass) {
  os::clock::Fake clock({1700000000, 0});
  hvtest::EventConsolePeer peer;
  const std::string conf = writeConfig(rootPath(), peerLines(peer));
  ASSERT_TRUE(hvtest::writeHiveText(kSettings, "Conf File", conf));
  const std::string cache = rootPath() + "/cache.dat";
  const std::string cached = "HV_GENERIC_EVENT;\nsource=Halvern;\nhostname=;\nEND\n\x01";
  std::ofstream(cache, std::ios::binary) << cached;

  EventHandler receiver;  // nobody sends to it: its queue stays empty, so every pass sleeps
  ASSERT_EQ(receiver.Init(0, "<TYPE>", "127.0.0.1"), EH_NO_ERROR);
  ASSERT_EQ(receiver.AddQueueType("<VRX>"), EH_NO_ERROR);
  std::vector<std::uintmax_t> sizes;  // the cache's size at each pass's sleep
  hvmcg::VrxHandler::Hooks h = hooks();
  h.sleep = [&](std::uint32_t) {
    // This form of file_size throws when the file does not exist, so the test also relies on the
    // flush emptying the cache file and not removing it.
    sizes.push_back(std::filesystem::file_size(cache));
    return true;
  };
  // The 303rd sleep is the last one needed: it is the first that can see the result of a flush
  // made after the 302nd.
  h.stopRequested = [&] { return sizes.size() >= 303; };
  hvmcg::VrxHandler handler(h);
  EXPECT_EQ(handler.run(receiver), 0);
  ASSERT_EQ(sizes.size(), 303u);
  // Entry i belongs to pass i + 1. Entry 301 is taken in the sleep of pass 302, before that pass
  // flushes, and so still shows the full size; entry 302 shows the empty file.
  EXPECT_EQ(sizes[300], cached.size()) << "the 301st pass";
  EXPECT_EQ(sizes[301], cached.size()) << "the 302nd pass flushes after its sleep";
  EXPECT_EQ(sizes[302], 0u);
  EXPECT_EQ(peer.waitFor(1), std::vector<std::string>{cached});
  EXPECT_EQ(lines_.front(), "VRXHandler thread begin");
  EXPECT_EQ(lines_.back(), "VRXHandler thread end");
}

// hvmcg run as a service with the event-console handler on, and a console peer.
class VrxGateway : public gwtest::ServiceTest {
 protected:
  // The settings are written before a test starts the service, which reads them as its run begins.
  // Without VRX_enabled the gateway makes no queue for these events and drops them.
  void SetUp() override {
    ServiceTest::SetUp();
    port_ = gwtest::freeTcpPort();
    ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "Port", port_));
    ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "VRX_enabled", 1));
    install(kService, "hvmcg");
  }
  // Sends as a monitoring program would, over loopback, where the gateway listens when no "Server
  // NIC" is set.
  EH_STATUS send(const VRXEvent& e) {
    MessageProperties p;
    e.GetProperties(p);
    return EventHandler().SendEventMsg(p, "127.0.0.1", port_);
  }
  static VRXEvent event() {
    VRXEvent e;
    e.SetEventClass("HV_FILE_EVENT");
    e.SetSeverity("CRITICAL");
    e.SetStatus("OPEN");
    e.SetSubSource("Monitor");
    e.SetHostName("mail1");
    e.SetAdapterHostName("127.0.0.1");
    // The quotes, the ampersand and the $(...) would act if a shell ever read the message: it
    // would create the file "planted". The \x01 at the end would end the event early if it were
    // passed on.
    e.SetMessage("file \"a b\" & $(touch planted) is gone\x01");
    e.AddSlot("file", "/data/a b.qsf");
    return e;
  }
  // Both modes must deliver this same text. The \x01 of the message has become the blank before
  // the closing quote.
  const std::string expected_ =
      "HV_FILE_EVENT;\nsource=Halvern;\nsub_source=\"Monitor\";\nhostname=mail1;\nadapter_host=127.0.0.1;\n"
      "status=OPEN;\nseverity=CRITICAL;\nmsg=\"file \"a b\" & $(touch planted) is gone \";\n"
      "file='/data/a b.qsf';\nEND\n\x01";
  std::uint16_t port_ = 0;
};

TEST_F(VrxGateway, TheNormalModeSendsTheEventTextThroughTheClient) {
  hvtest::EventConsolePeer peer;
  ASSERT_TRUE(hvtest::writeHiveText(kSettings, "Conf File", writeConfig(rootPath(), peerLines(peer))));
  startRunning(kService);
  EXPECT_TRUE(logHas("hvmsgsv.log", "Successfully initialized with Varenne"));
  ASSERT_EQ(send(event()), EH_NO_ERROR);
  EXPECT_EQ(peer.waitFor(1), std::vector<std::string>{expected_});
  EXPECT_TRUE(logHas("hvmsgsv.log", "Event successfully sent to VRX event server"));
  stopService(kService);
  EXPECT_TRUE(logHas("hvmsgsv.log", "Terminating connection to Varenne"));
  EXPECT_TRUE(logHas("hvmsgsv.log", "VRXHandler thread end"));
  // The connection made at the start also carries the event; neither sending nor stopping opens
  // another.
  EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(VrxGateway, TheSecureModeSendsThroughEvcsend) {
  hvtest::EventConsolePeer peer;
  const std::string conf = writeConfig(rootPath(), peerLines(peer));
  ASSERT_TRUE(hvtest::writeHiveText(kSettings, "Conf File", conf));
  ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "VarenneSecure", 1));
  startRunning(kService);
  ASSERT_EQ(send(event()), EH_NO_ERROR);
  EXPECT_EQ(peer.waitFor(1), std::vector<std::string>{expected_});
  // The log joins the arguments with blanks and adds no quotes. Two blanks stand before -r: one is
  // the cleaned \x01 that ends the message, the other the separator.
  EXPECT_TRUE(logHas("hvmsgsv.log", "Issuing command to send secure event '" +
                                        gwtest::programPath("evcsend") + " -f " + conf +
                                        " -m file \"a b\" & $(touch planted) is gone  -r CRITICAL"));
  // A command run by a shell could leave its file in the working directory, so both the test's
  // root and the test's own directory are checked.
  EXPECT_FALSE(std::filesystem::exists(rootPath() + "/planted"));
  EXPECT_FALSE(std::filesystem::exists("planted"));
}

// SetUp turns the handler on but sets no "Conf File", so its start fails; the NT handler must
// begin all the same and the service must still stop in the normal way.
TEST_F(VrxGateway, AMissingConfFileFailsTheHandlersStartAndTheServiceGoesOn) {
  startRunning(kService);
  EXPECT_TRUE(logHas("hvmsgsv.log", kNoConfFile));
  EXPECT_TRUE(
      logHas("hvmsgsv.log",
             "Call to VRXInit failed. Events will not be sent to Varenne. See previous error for more "
             "details."));
  EXPECT_TRUE(logHas("hvmsgsv.log", "NTEventHandler thread begin"));
  stopService(kService);
  EXPECT_TRUE(logHas("hvmsgsv.log", "Main Service Thread Complete."));
}

}  // namespace
