// The console client's port look-up through this machine's portmapper (rpcbind): a server without a port of
// its own gets the one the console's program registered, again at each connection; no registration leaves
// the port unknown and the event in the cache. These tests hold the lock "rpcbind".
#include <fstream>

#include "gateway/evccache.h"
#include "gateway/evcclient.h"
#include "gateway/evcconfig.h"
#include "os/clock.h"
#include "testing/evcpeer.h"
#include "testing/fixture.h"
#include "testing/rpcbind.h"

// libtirpc's registration (pmap_set, which only the console peer calls) does not free the address it builds.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:__rpc_uaddr2taddr_af\n";
}

namespace {

class PortLookup : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    hvtest::Rpcbind& rpc = hvtest::rpcbind();
    if (!rpc.ready()) GTEST_SKIP() << "no portmapper: " << rpc.why();
  }
  void configure(const std::string& lines) {
    evc::configuration().readText(lines + "BufEvtPath=" + cache() + "\n");
  }
  std::string cache() const { return rootPath() + "/cache.dat"; }
  std::string cached() const {
    std::ifstream in(cache());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  os::clock::Fake clock_{{1700000000, 0}};
};

const std::string kEvent = "HV_FILE_EVENT;\nsource=Halvern;\nhostname=h1;\nEND\n\x01";

TEST_F(PortLookup, AFixedPortAndARegisteredOneForTwoServers) {
  hvtest::EventConsolePeer first("127.0.0.1"), second("127.0.0.2");
  ASSERT_TRUE(first.listening() && second.listening());
  ASSERT_TRUE(second.registerWithPortmapper());
  configure("ServerLocation=127.0.0.1,127.0.0.2\nServerPort=" + std::to_string(first.port()) + "\n");
  auto h = evc::Handle::create(nullptr, 0, 0, evc::Mode::Connectionless);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->port(0), first.port());
  EXPECT_TRUE(h->portFixed(0));
  EXPECT_EQ(h->port(1), second.port()) << "asked from the portmapper of 127.0.0.2";
  EXPECT_FALSE(h->portFixed(1));

  EXPECT_EQ(h->put(kEvent), static_cast<long>(kEvent.size()));
  EXPECT_EQ(first.waitFor(1).size(), 1u);
  first.refuse();
  EXPECT_EQ(h->put(kEvent), static_cast<long>(kEvent.size()));
  EXPECT_EQ(second.waitFor(1), std::vector<std::string>{kEvent});
  EXPECT_EQ(cached(), "");
}

TEST_F(PortLookup, TheConnectionOrientedModeAsksAgainAtEachConnection) {
  hvtest::EventConsolePeer peer;
  ASSERT_TRUE(peer.registerWithPortmapper());
  configure("ServerLocation=127.0.0.1\nConnectionMode=co\nRetryInterval=10\n");
  auto h = evc::Handle::create(nullptr, 0, 0, evc::Mode::FromConfiguration);
  ASSERT_TRUE(h && h->connected());
  ASSERT_EQ(h->put(kEvent), static_cast<long>(kEvent.size()));
  ASSERT_EQ(peer.waitFor(1).size(), 1u);

  // The console moves to another port and registers that one: the next connection finds it.
  hvtest::EventConsolePeer moved;
  ASSERT_TRUE(moved.registerWithPortmapper());
  peer.refuse();
  clock_.advance(evc::kQuietMs);
  EXPECT_EQ(h->put(kEvent), static_cast<long>(kEvent.size()));
  EXPECT_EQ(moved.waitFor(1), std::vector<std::string>{kEvent});
  EXPECT_EQ(h->port(0), moved.port());
}

TEST_F(PortLookup, NoRegistrationLeavesThePortUnknownAndTheEventCached) {
  {
    hvtest::EventConsolePeer gone;  // unregisters what an earlier run may have left
    ASSERT_TRUE(gone.registerWithPortmapper());
  }
  configure("ServerLocation=127.0.0.1\n");
  auto h = evc::Handle::create(nullptr, 0, 0, evc::Mode::Connectionless);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->port(0), 0);
  EXPECT_EQ(evc::lastError(), evc::kSystemCallFailed);
  EXPECT_EQ(h->put(kEvent), static_cast<long>(kEvent.size()));
  EXPECT_EQ(evc::lastError(), evc::kSystemCallFailed);
  EXPECT_EQ(cached(), kEvent);
}

TEST_F(PortLookup, ARegisteredServerThatRefusesLeaves67) {
  hvtest::EventConsolePeer peer;
  ASSERT_TRUE(peer.registerWithPortmapper());
  peer.refuse();
  configure("ServerLocation=127.0.0.1\n");
  auto h = evc::Handle::create(nullptr, 0, 0, evc::Mode::Connectionless);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->port(0), peer.port());
  EXPECT_EQ(h->put(kEvent), static_cast<long>(kEvent.size()));
  EXPECT_EQ(evc::lastError(), evc::kIpcShutdown);
  EXPECT_EQ(evc::errorText(evc::lastError()), "IPC Shutdown");
  EXPECT_EQ(cached(), kEvent);
}

}  // namespace
