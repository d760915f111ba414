/*
 * Checks that a Fake clock moves wall time, steady time and sleeps together and gives way to the
 * real clocks when its scope ends, and that a real sleep is not cut short.
 */
#include <gtest/gtest.h>

#include "os/clock.h"

namespace clk = os::clock;

TEST(Clock, FakeDrivesNowSteadyAndSleep) {
  std::uint64_t realBefore = clk::steadyMs();
  {
    clk::Fake fake({1700000000, 250});
    EXPECT_TRUE(clk::faked());
    auto t = clk::now();
    EXPECT_EQ(t.seconds, 1700000000);
    EXPECT_EQ(t.millis, 250u);
    std::uint64_t s0 = clk::steadyMs();
    clk::sleepMs(60 * 60 * 1000);  // an hour passes at once
    fake.advance(800);
    t = clk::now();
    // 250 ms plus 800 ms is 1050 ms, so one second carries over: 3600 + 1 seconds and 50 ms.
    EXPECT_EQ(t.seconds, 1700003601);
    EXPECT_EQ(t.millis, 50u);
    EXPECT_EQ(clk::steadyMs() - s0, 3600800u);
  }
  EXPECT_FALSE(clk::faked());
  // Back on the real clocks: the hour above took no real time.
  EXPECT_LT(clk::steadyMs() - realBefore, 60000u);
  auto real = clk::now();
  EXPECT_GT(real.seconds, 1700000000);
}

TEST(Clock, RealSleepWaitsAtLeastTheTime) {
  std::uint64_t s = clk::steadyMs();
  clk::sleepMs(15);
  ASSERT_EQ(clk::factor(), 1.0);
  EXPECT_GE(clk::steadyMs() - s, 15u);
  EXPECT_EQ(clk::scaled(0), 0u);
}
