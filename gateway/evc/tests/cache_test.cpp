// The event cache file: its size bound and the cut of the oldest events, the settings, directories, and the
// flush that sends the cached events again in order, keeps what fails again and pauses at its rate.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "evctest.h"
#include "gateway/evccache.h"
#include "gateway/evcclient.h"
#include "os/env.h"
#include "testing/evcpeer.h"

namespace {
using evctest::event;

class EvcCache : public evctest::ClientTest {
 protected:
  // `count` events of `size` bytes each, numbered from `first`.
  static std::string events(int first, int count, std::size_t size) {
    std::string all;
    for (int i = first; i < first + count; ++i) all += event(i, size);
    return all;
  }
  std::unique_ptr<evc::Handle> handle() {
    return evc::Handle::create(nullptr, 0, 0, evc::Mode::FromConfiguration);
  }
};

TEST_F(EvcCache, TheBoundCutsTheOldestPartAndTheEventStandingAtItsMark) {
  struct Case {
    const char* what;
    std::string before, kept;  // the file before the write, and what of it stays
  } cases[] = {
      // 65 events of 1,000 bytes: the 66th passes 64 KB; byte 8,192 lies in the ninth event.
      {"the straddling event goes too", events(0, 65, 1000), events(9, 56, 1000)},
      // Byte 8,192 is a terminator: the event after it goes too.
      {"a terminator at the mark", events(0, 8, 8193), events(2, 6, 8193)},
      // No terminator near the mark: the cut goes on to the next one.
      {"the next terminator further on", event(0, 20000) + event(1, 45000), event(1, 45000)},
      {"no terminator behind the mark empties the file", std::string(65000, 'x'), ""},
  };
  configure("");
  const std::string added = event(99, 1000);
  for (const Case& c : cases) {
    writeCache(c.before);
    ASSERT_EQ(evc::cacheWrite(added), static_cast<long>(added.size())) << c.what;
    EXPECT_TRUE(cached() == c.kept + added) << c.what << ": " << cached().size() << " bytes";
  }
}

TEST_F(EvcCache, AnEventLargerThanTheBoundIsStoredAlone) {
  configure("");
  writeCache(events(0, 2, 1000));
  const std::string big = event(1, 70 * 1024);
  ASSERT_EQ(evc::cacheWrite(big), static_cast<long>(big.size()));
  EXPECT_TRUE(cached() == big);
  // The next write cuts it away whole.
  ASSERT_GT(evc::cacheWrite(event(2)), 0);
  EXPECT_EQ(cached(), event(2));
}

TEST_F(EvcCache, SettingsDirectoriesAndAnOffCache) {
  configure("BufEvtMaxSize=x12\nBufEvtShrinkSize=2\nBufferFlushRate=5\nBufEvtRdBlkLen=100\n");
  evc::CacheSettings s = evc::cacheSettings();
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.maxBytes, 64u * 1024);
  EXPECT_EQ(s.shrinkBytes, 2u * 1024);
  EXPECT_EQ(s.flushRate, 5u);
  EXPECT_EQ(s.blockBytes, 100u);

  ASSERT_EQ(os::env::set("HVEVCDIR", rootPath()), 0u);
  configure("BufEvtPath=%HVEVCDIR%/two/levels/cache.dat\n");
  EXPECT_EQ(evc::cacheSettings().path, rootPath() + "/two/levels/cache.dat");
  ASSERT_GT(evc::cacheWrite(event(1)), 0);
  EXPECT_EQ(evctest::slurp(rootPath() + "/two/levels/cache.dat"), event(1));

  std::ofstream(rootPath() + "/plain") << "a file where a directory should be";
  configure("BufEvtPath=" + rootPath() + "/plain/sub/cache.dat\n");
  EXPECT_EQ(evc::cacheWrite(event(1)), -1);

  configure("BufferEvents=no\n");
  EXPECT_EQ(evc::cacheWrite(event(1)), evc::kCacheOff);
  configure("FilterCache:Class=HV_TEST_EVENT\n");
  EXPECT_EQ(evc::cacheWrite(event(1)), 0);
  EXPECT_FALSE(std::filesystem::exists(cache()));
}

TEST_F(EvcCache, AnOffCacheMakesAnUnsentEventAFailure) {
  hvtest::EventConsolePeer peer;
  peer.refuse();
  configure("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) + "\nBufferEvents=NO\n");
  auto h = handle();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->put(event(1)), -1);
}

TEST_F(EvcCache, ASentEventFlushesTheCacheInOrder) {
  hvtest::EventConsolePeer peer;
  // An event longer than the read block is read whole; bytes behind the last terminator wait.
  configure("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) +
            "\nConnectionMode=co\nBufEvtRdBlkLen=100\n");
  writeCache(event(1) + event(2, 300) + event(3) + "HV_PARTIAL_EVE");
  auto h = handle();
  ASSERT_TRUE(h && h->connected());
  ASSERT_GT(h->put(event(4)), 0);
  EXPECT_EQ(peer.waitFor(4), (std::vector<std::string>{event(4), event(1), event(2, 300), event(3)}));
  EXPECT_EQ(cached(), "HV_PARTIAL_EVE");
}

TEST_F(EvcCache, ASentEventLooksAtAnEmptyCacheOnceASecondUnlessThisProcessCachedOne) {
  hvtest::EventConsolePeer peer;
  configure("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) + "\n");
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_GT(h->put(event(1)), 0);  // finds no cache file
  writeCache(event(2));            // another process's sender kept one
  ASSERT_GT(h->put(event(3)), 0);
  EXPECT_EQ(cached(), event(2)) << "looked at less than a second ago";
  clock_.advance(evc::kLookAgainMs);
  ASSERT_GT(h->put(event(4)), 0);
  EXPECT_EQ(cached(), "");

  ASSERT_EQ(peer.waitFor(4).size(), 4u);  // a refusing peer drops what it did not read yet
  peer.refuse();
  ASSERT_GT(h->put(event(5)), 0);  // kept by this process: the next sent event flushes it at once
  ASSERT_TRUE(peer.listen());
  ASSERT_GT(h->put(event(6)), 0);
  EXPECT_EQ(peer.waitFor(6),
            (std::vector<std::string>{event(1), event(3), event(4), event(2), event(6), event(5)}));
  EXPECT_EQ(cached(), "");
}

TEST_F(EvcCache, AFlushKeepsWhatFailsAgainAtTheStartInOrder) {
  hvtest::EventConsolePeer peer;
  peer.refuse();
  configure("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) +
            "\nFilter:msg=\"event 2\"\nBufEvtMaxSize=1\n");
  // The cache is far over its bound: the events put again during the flush must not cut it.
  const std::string before = event(1, 600) + event(2) + event(3, 600);
  writeCache(before);
  auto h = handle();
  ASSERT_TRUE(h);
  EXPECT_EQ(evc::flushCache(*h), 2) << "two kept again; the filtered one counts for nothing";
  EXPECT_FALSE(evc::flushRunning());
  EXPECT_TRUE(cached() == event(1, 600) + event(3, 600)) << cached();

  ASSERT_TRUE(peer.listen());
  configure("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) + "\n");
  EXPECT_EQ(evc::flushCache(*h), 2);
  EXPECT_EQ(peer.waitFor(2), (std::vector<std::string>{event(1, 600), event(3, 600)}));
  EXPECT_EQ(cached(), "");
}

TEST_F(EvcCache, TheFlushPausesAfterEveryRateEvents) {
  hvtest::EventConsolePeer peer;
  struct Case {
    int rate, events;
    std::uint64_t pausedMs;
  } cases[] = {{10, 25, 120000}, {10, 20, 120000}, {10, 9, 0}, {0, 25, 0}, {1, 3, 180000}};
  for (const Case& c : cases) {
    configure("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) +
              "\nBufferFlushRate=" + std::to_string(c.rate) + "\n");
    writeCache(events(0, c.events, 0));
    auto h = handle();
    ASSERT_TRUE(h);
    const std::uint64_t before = elapsedMs();
    EXPECT_EQ(evc::flushCache(*h), c.events);
    EXPECT_EQ(elapsedMs() - before, c.pausedMs) << c.rate << " " << c.events;
  }
  EXPECT_EQ(peer.waitFor(82).size(), 82u);
}

TEST_F(EvcCache, AStopEndsTheFlushAtItsPauseAndKeepsTheRest) {
  hvtest::EventConsolePeer peer;
  configure("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) + "\nBufferFlushRate=2\n");
  writeCache(events(0, 5, 0));
  auto h = handle();
  ASSERT_TRUE(h);
  h->setSleeper([](std::uint32_t) { return false; });
  EXPECT_EQ(evc::flushCache(*h), 2);
  EXPECT_EQ(cached(), events(2, 3, 0));
}

TEST_F(EvcCache, TrimRemovesTheStartOfTheFile) {
  struct Case {
    std::uint64_t length;
    std::string left;
  } cases[] = {{0, "0123456789"}, {4, "456789"}, {10, ""}, {50, ""}};
  for (const Case& c : cases) {
    writeCache("0123456789");
    evc::trimCache(cache(), c.length);
    EXPECT_EQ(cached(), c.left) << c.length;
  }
  evc::trimCache(rootPath() + "/missing.dat", 4);
  EXPECT_FALSE(std::filesystem::exists(rootPath() + "/missing.dat"));
}

}  // namespace
