/*
 * Runs Thread objects through their life: start, timed join, alert, terminate and exit code, and
 * checks the free helpers for stack size, sleep and memory reads. A test declares an empty Thread,
 * and Thread::start fills it and runs a lambda that takes a StopToken. Events and atomics hold a
 * lambda at a known point, so that the checks in between see a settled state. Lambdas that capture
 * test locals by reference must be joined before the test body ends.
 */
#include "os/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "os/clock.h"
#include "os/sync.h"
#include "testing/fixture.h"

namespace {
using os::thread::Options;
using os::thread::StopToken;
using os::thread::Thread;

class ThreadTest : public hvtest::RootTest {};

TEST_F(ThreadTest, JoinTimesOutWhileRunningThenReportsTheEnd) {
  os::sync::Event go;
  ASSERT_EQ(os::sync::Event::create("", true, false, go), 0u);
  Thread t;
  ASSERT_EQ(Thread::start([&](StopToken) { go.wait(os::sync::kInfinite); }, {0, "joiner"}, t), 0u);
  EXPECT_NE(t.id(), 0u);
  EXPECT_NE(t.id(), os::thread::currentId());
  EXPECT_TRUE(t.running());
  // 259 is reported while the body has not returned; after the join the same call gives 0.
  EXPECT_EQ(t.exitCode(), 259u);
  // The body is blocked on go, which is set only on the next line, so the 20 ms have to run out.
  EXPECT_FALSE(t.join(20));
  go.set();
  EXPECT_TRUE(t.join(5000));
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.exitCode(), 0u);
  EXPECT_TRUE(t.join(0));  // ended long ago
  // A Thread that was never started counts as ended, so join has nothing to wait for.
  Thread never;
  EXPECT_TRUE(never.join(0));
  EXPECT_GE(os::thread::startedCount(), 1u);
}

TEST_F(ThreadTest, HandleIsFilledBeforeTheBodyRuns) {
  Thread t;
  std::atomic<std::uint64_t> seen{1};
  // The body reads t.id() with no synchronisation of its own, so start must have stored the id
  // before the body can run.
  ASSERT_EQ(Thread::start([&](StopToken) { seen = t.id(); }, {}, t), 0u);
  ASSERT_TRUE(t.join(5000));
  EXPECT_EQ(seen.load(), t.id());
}

TEST_F(ThreadTest, StackSizeHasAFloor) {
  EXPECT_EQ(os::thread::effectiveStackSize(0), 0u);
  EXPECT_GE(os::thread::effectiveStackSize(32768), 256u * 1024);
  std::size_t seen = 0;
  Thread t;
  ASSERT_EQ(Thread::start(
                [&](StopToken) {
                  // Asks the running thread for the stack it really got: 65536 bytes were
                  // requested, at least 262144 must be there.
                  pthread_attr_t a;
                  pthread_getattr_np(pthread_self(), &a);
                  pthread_attr_getstacksize(&a, &seen);
                  pthread_attr_destroy(&a);
                },
                {65536, "stack"}, t),
            0u);
  ASSERT_TRUE(t.join(5000));
  EXPECT_GE(seen, 256u * 1024);
}

TEST_F(ThreadTest, AlertableSleepRunsItsTimeOnTheFakeClock) {
  os::clock::Fake fake({1000, 0});
  const auto before = os::clock::steadyMs();
  // 0 means that the sleep ran its full time; an alerted one returns kWaitAlerted.
  EXPECT_EQ(os::thread::alertableSleep(60000), 0u);
  EXPECT_GE(os::clock::steadyMs() - before, 60000u);
}

TEST_F(ThreadTest, AlertEndsTheSleepEarlyDuringAndBefore) {
  std::atomic<int> stage{0};
  std::atomic<std::uint32_t> during{0}, before{0};
  os::sync::Event go;
  ASSERT_EQ(os::sync::Event::create("", false, false, go), 0u);
  Thread t;
  ASSERT_EQ(Thread::start(
                [&](StopToken) {
                  stage = 1;
                  during = os::thread::alertableSleep(60000);
                  stage = 2;
                  go.wait(os::sync::kInfinite);  // the next alert comes before the sleep
                  before = os::thread::alertableSleep(60000);
                },
                {}, t),
            0u);
  while (stage.load() != 1) std::this_thread::yield();
  // stage becomes 1 just before the sleep begins, so this pause lets the body get into it and the
  // alert arrives during the sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  t.alert();
  while (stage.load() != 2) std::this_thread::yield();
  // The alert comes before go.set(), so the second sleep cannot have begun and the alert has to
  // stay pending until it does.
  t.alert();
  go.set();
  ASSERT_TRUE(t.join(5000));
  EXPECT_EQ(during.load(), os::err::kWaitAlerted);
  EXPECT_EQ(before.load(), os::err::kWaitAlerted);
}

TEST_F(ThreadTest, TerminateForgetsTheThreadWhichLaterSeesTheStop) {
  // Shared, not on the stack: the forgotten thread may outlive this test body under load.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Thread t;
  ASSERT_EQ(Thread::start(
                [ended](StopToken stop) {
                  while (!stop.stopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  *ended = true;
                },
                {}, t),
            0u);
  // terminate does not wait for the body: the handle at once reports an ended thread with code 7,
  // even while the lambda is still looping.
  EXPECT_TRUE(t.terminate(7));
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(t.abandoned());
  EXPECT_EQ(t.exitCode(), 7u);
  EXPECT_TRUE(t.join(0));
  for (int i = 0; i < 5000 && !*ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(ended->load());
  // The late, normal end of the body must not overwrite the code given to terminate.
  EXPECT_EQ(t.exitCode(), 7u);
}

TEST_F(ThreadTest, EscapingExceptionEndsOnlyTheThread) {
  Thread t;
  ASSERT_EQ(Thread::start([](StopToken) { throw std::runtime_error("boom"); }, {0, "thrower"}, t), 0u);
  EXPECT_TRUE(t.join(5000));
  EXPECT_EQ(t.exitCode(), 0u);
}

TEST_F(ThreadTest, ReadOwnMemoryFailsOnAnUnreadablePage) {
  const long page = sysconf(_SC_PAGESIZE);
  // PROT_NONE maps the page but forbids access to it, so a plain copy from it would crash the test
  // instead of returning false.
  void* p = mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  char buf[16] = {};
  EXPECT_FALSE(os::thread::readOwnMemory(buf, p, sizeof buf));
  munmap(p, static_cast<std::size_t>(page));
  const char text[] = "readable";
  // sizeof text is 9 and includes the terminator.
  EXPECT_TRUE(os::thread::readOwnMemory(buf, text, sizeof text));
  EXPECT_STREQ(buf, "readable");
}
}  // namespace
