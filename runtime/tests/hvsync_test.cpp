/*
 * Exercises threads, mutexes and events through their handles. A thread starts from an
 * HVThreadInfo passed to HVCreateThread, and its function polls a stop flag; the tests then end it
 * by request, by Destroy or by force, and watch it through two global atomics. The mutexes are
 * recursive, so contention needs a second thread or a forked process. Named objects are visible to
 * other processes, so most names carry the process id.
 */
#include "hvrt/hvsync.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "hvrt/hvsyncg.h"
#include "os/clock.h"
#include "rt_child.h"
#include "testing/fixture.h"

namespace {
class Threads : public hvtest::RootTest {};

std::atomic<int> g_passes{0};
// Set after the loop has ended through its flag, so it proves that the function returned by
// itself. Tests clear it before starting a thread, since it outlives them.
std::atomic<bool> g_sawStop{false};

void* loopUntilStopped(void*, const int& stop) {
  // The flag is a plain int that another thread writes; the atomic view makes each pass read it
  // afresh without a data race.
  while (!std::atomic_ref<const int>(stop).load()) {
    g_passes.fetch_add(1);
    os::clock::sleepMs(1);
  }
  g_sawStop = true;
  return nullptr;
}
void* throwSeven(void*, const int&) {
  throw 7;
}
void* throwText(void*, const int&) {
  throw "broken";
}
void* throwOther(void*, const int&) {
  // A double matches neither the int nor the text case, so it reaches the handler for unknown
  // exceptions.
  throw 2.5;
}
void* setParam(void* p, const int&) {
  static_cast<std::atomic<int>*>(p)->store(42);
  return nullptr;
}

TEST_F(Threads, DescriptorDefaultsAndTitle) {
  HVThreadInfo info;
  EXPECT_FALSE(info.isThreadRunning());
  EXPECT_TRUE(info.GetAutoCleanup());
  EXPECT_EQ(info.GetStackSize(), 65536u);
  EXPECT_EQ(info.GetParams(), nullptr);
  EXPECT_STREQ(info.GetTitle(), "");
  EXPECT_EQ(info.Join(0), 1);  // never started
  info.SetTitle(std::string(300, 't').c_str());
  EXPECT_EQ(std::string(info.GetTitle()), std::string(255, 't'));
  HVThreadInfo copy;
  copy = info;
  EXPECT_STREQ(copy.GetTitle(), info.GetTitle());
  EXPECT_EQ(HVCreateThread(nullptr), 0);
}

TEST_F(Threads, OwnedThreadStopsAndJoins) {
  g_sawStop = false;
  HVThreadInfo info;
  // Without automatic clean-up the thread works with the caller's own descriptor, so ShouldTerm,
  // Join and isThreadRunning act on the live thread.
  info.SetAutoCleanup(false);
  info.SetFunction(loopUntilStopped);
  info.SetTitle("Loop");
  ASSERT_EQ(HVCreateThread(&info), 1);
  EXPECT_TRUE(info.isThreadRunning());
  EXPECT_NE(info.GetHandle(), nullptr);
  EXPECT_EQ(info.Join(20), 0);
  // The two waits answer in opposite senses: Join gives 0 for a thread still running and 1 for an
  // ended one, hvWaitForThread gives 1 and 0.
  EXPECT_EQ(hvWaitForThread(info.GetHandle(), 0), 1);
  info.ShouldTerm();
  EXPECT_EQ(info.Join(-1), 1);
  EXPECT_TRUE(g_sawStop.load());
  EXPECT_FALSE(info.isThreadRunning());
  // The handle went with the thread: waiting on it long after answers "ended".
  EXPECT_EQ(hvWaitForThread(info.GetHandle(), 1000), 0);
}

TEST_F(Threads, StopFlagWrittenDirectlyReachesThreadAtJoin) {
  g_sawStop = false;
  HVThreadInfo info;
  info.SetAutoCleanup(false);
  info.SetFunction(loopUntilStopped);
  ASSERT_EQ(HVCreateThread(&info), 1);
  // Sets the field without ShouldTerm; the test asks that the thread has seen it by the time Join
  // succeeds, not earlier.
  info.stopFlag = 1;
  EXPECT_EQ(info.Join(10000), 1);
  EXPECT_TRUE(g_sawStop.load());
}

TEST_F(Threads, AutoCleanupRunsOnItsOwnCopy) {
  std::atomic<int> value{0};
  HVThreadInfo info;
  info.SetFunction(setParam);
  info.SetParams(&value);
  ASSERT_EQ(HVCreateThread(&info), 1);
  // The thread writes to a local variable of this test, so the wait must succeed before the value
  // is read or goes out of scope.
  EXPECT_EQ(hvWaitForThread(info.GetHandle(), 10000), 0);
  EXPECT_EQ(value.load(), 42);
  EXPECT_TRUE(info.isThreadRunning());  // the caller's descriptor is not told

  g_sawStop = false;
  g_passes = 0;
  HVThreadInfo looping;
  looping.SetFunction(loopUntilStopped);
  ASSERT_EQ(HVCreateThread(&looping), 1);
  // This changes the caller's descriptor, while the thread polls the flag of its own copy.
  looping.ShouldTerm();
  int before = g_passes.load();
  // Waits for five more passes after ShouldTerm. Without them, g_sawStop could be false merely
  // because the thread had not looked at its flag yet.
  for (int i = 0; i < 200 && g_passes.load() < before + 5; ++i) os::clock::sleepMs(1);
  EXPECT_FALSE(g_sawStop.load());
  EXPECT_EQ(hvWaitForThread(looping.GetHandle(), 20), 1);
  // Only a forced end reaches it now.
  EXPECT_NE(hvTerminateThread(looping.GetHandle()), 0);
  // Even a forced end lets the function leave its loop through the flag, possibly a little after
  // the call returns, hence the polling.
  for (int i = 0; i < 2000 && !g_sawStop.load(); ++i) os::clock::sleepMs(1);
  EXPECT_TRUE(g_sawStop.load());
}

TEST_F(Threads, ExceptionsAreReportedByTitle) {
  struct {
    HVTHREADFUNC f;
    const char* expected;
  } cases[] = {{throwSeven, "int Exception caught in HVThreadBase(Cache): 7\n"},
               {throwText, "char* Exception caught in HVThreadBase(Cache): broken\n"},
               {throwOther, "UNKNOWN Exception caught in HVThreadBase(Cache)\n"}};
  for (auto& c : cases) {
    HVThreadInfo info;
    info.SetAutoCleanup(false);
    info.SetTitle("Cache");
    info.SetFunction(c.f);
    // Capturing starts before the thread and is read after Join, so the whole message is in it.
    testing::internal::CaptureStdout();
    ASSERT_EQ(HVCreateThread(&info), 1);
    EXPECT_EQ(info.Join(10000), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    EXPECT_FALSE(info.isThreadRunning());
  }
}

TEST_F(Threads, DestroyEndsALoopingThread) {
  g_sawStop = false;
  HVThreadInfo info;
  info.SetAutoCleanup(false);
  info.SetFunction(loopUntilStopped);
  ASSERT_EQ(HVCreateThread(&info), 1);
  EXPECT_EQ(info.Destroy(), 1);
  EXPECT_FALSE(info.isThreadRunning());
  EXPECT_EQ(info.Join(0), 1);
  EXPECT_EQ(hvTerminateThread(info.GetHandle()), 0);  // nothing left to end
  for (int i = 0; i < 2000 && !g_sawStop.load(); ++i) os::clock::sleepMs(1);
  EXPECT_TRUE(g_sawStop.load());
  EXPECT_NE(hvGetThreadID(), 0u);
}

// The destructor's 60-second join runs in a copy of this program whose layer time runs 1000 times fast.
TEST(ThreadDestructor, JoinsThenEndsByForce) {
  // The test plays two roles: the parent starts this program again with the variable set, and that
  // copy runs this branch and returns before it could fork in turn.
  if (std::getenv("HVRT_DESTRUCTOR_CHILD")) {
    g_sawStop = false;
    auto start = std::chrono::steady_clock::now();
    {
      HVThreadInfo info;
      info.SetAutoCleanup(false);
      info.SetFunction(loopUntilStopped);
      ASSERT_EQ(HVCreateThread(&info), 1);
    }
    auto spent = std::chrono::steady_clock::now() - start;
    // At 1000 times speed the 60-second join takes about 60 ms of real time. Less than 50 ms would
    // mean the destructor did not wait, more than 5 s that the factor had no effect.
    EXPECT_GE(spent, std::chrono::milliseconds(50));
    EXPECT_LT(spent, std::chrono::seconds(5));
    // Sleeps in real time, because a layer sleep of 1 ms would shrink to a microsecond and the
    // 2000 turns would be over too soon.
    for (int i = 0; i < 2000 && !g_sawStop.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(g_sawStop.load());
    return;
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("HVRT_DESTRUCTOR_CHILD", "1", 1);
    setenv("HALVERN_TIME_FACTOR", "1000", 1);
    execl("/proc/self/exe", "hvrt_hvsync_test", "--gtest_filter=ThreadDestructor.JoinsThenEndsByForce",
          static_cast<char*>(nullptr));
    // Reached if execl fails. _exit skips the exit handlers and buffers inherited from the parent,
    // and 127 fails the parent's status check.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // GoogleTest exits with a non-zero status when an expectation fails, which is how failures in
  // the copy reach this test.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class Mutexes : public hvtest::RootTest {
 protected:
  std::string name(const char* base) { return std::string(base) + std::to_string(getpid()); }
};

// Runs fn on another thread and gives its result.
template <class F>
auto onOtherThread(F fn) {
  // The join comes before the return, so the result is complete when it is read. fn must give up
  // any mutex it takes, since its thread ends here.
  decltype(fn()) result{};
  std::thread t([&] { result = fn(); });
  t.join();
  return result;
}

TEST_F(Mutexes, NamedTwiceIsOneMutex) {
  HVHANDLE a = nullptr, b = nullptr;
  EXPECT_EQ(MutexCreate(name("HV Monitor").c_str(), &a, 0), 0u);
  // 4000 reports that the name already existed, yet the handle is valid and must be destroyed like
  // the first.
  EXPECT_EQ(MutexCreate(name("HV Monitor").c_str(), &b, 0), 4000u);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(MutexBegin(&a, 0), 0u);
  EXPECT_EQ(MutexBegin(&a, 0), 0u);  // recursive
  EXPECT_EQ(onOtherThread([&] { return MutexBegin(&b, 0); }), 4001u);
  EXPECT_EQ(onOtherThread([&] { return MutexEnd(&b); }), 0);  // only the owner releases
  EXPECT_NE(MutexEnd(&a), 0);
  // Two begins need two ends: after the first end the count is still one, so the other thread
  // times out.
  EXPECT_EQ(onOtherThread([&] { return MutexBegin(&b, 0); }), 4001u);
  EXPECT_NE(MutexEnd(&a), 0);
  EXPECT_EQ(onOtherThread([&] {
              std::uint32_t r = MutexBegin(&b, 0);
              if (r == 0) MutexEnd(&b);
              return r;
            }),
            0u);
  HVHANDLE opened = nullptr;
  EXPECT_EQ(MutexOpen(name("HV Monitor").c_str(), &opened), 0u);
  // The name does not have to match; the handle decides what is closed.
  EXPECT_NE(MutexDestroy("any name at all", &opened), 0);
  EXPECT_EQ(MutexOpen(name("absent").c_str(), &opened), 2u);
  EXPECT_EQ(opened, nullptr);
  EXPECT_NE(MutexDestroy(nullptr, &a), 0);
  EXPECT_NE(MutexDestroy(nullptr, &b), 0);
  // A closed handle gives the same 4001 as a busy mutex, so callers cannot tell the two apart by
  // this code.
  EXPECT_EQ(MutexBegin(&a, 0), 4001u);  // closed
  int status = -1;
  HVHANDLE init = MutexCreateForInit(nullptr, 0, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(MutexBegin(&init, HV_INFINITE), 0u);
  EXPECT_NE(MutexEnd(&init), 0);
  MutexDestroy(nullptr, &init);
}

TEST_F(Mutexes, AbandonedByAKilledProcess) {
  // Built before the fork, because name() called in the child would use the child's process id and
  // give a different mutex.
  std::string n = name("crash_detect_sem");
  // Hold the name in this process so that the child's death abandons a live mutex.
  HVHANDLE mine = nullptr;
  ASSERT_EQ(MutexCreate(n.c_str(), &mine, 0), 0u);
  // The first round takes the abandoned mutex with MutexBegin, the second with the global calls,
  // which treat it differently.
  for (bool global : {false, true}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      HVHANDLE h = nullptr;
      MutexCreate(n.c_str(), &h, 0);
      char c = MutexBegin(&h, 0) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      for (;;) pause();  // killed while owning it
    }
    char c = 0;
    // Blocks until the child reports that it owns the mutex; killing it earlier would abandon
    // nothing.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(c, 'y');
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (!global) {
      EXPECT_EQ(MutexBegin(&mine, 1000), 4001u);
      EXPECT_EQ(MutexBegin(&mine, 0), 0u);  // released again at once, so usable
      MutexEnd(&mine);
    } else {
      HVHANDLE g = hvGlobalMutexCreate(n.c_str());
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(hvGlobalMutexBegin(g, 1000), 0);  // abandoned counts as obtained
      EXPECT_NE(hvGlobalMutexEnd(g), 0);
      EXPECT_NE(hvGlobalMutexDestroy(g), 0);
    }
  }
  MutexDestroy(nullptr, &mine);
}

TEST_F(Mutexes, GlobalMutexHeldByAnotherProcess) {
  std::string n = name("HVAZL");
  HVHANDLE g = hvGlobalMutexCreate(n.c_str());
  ASSERT_NE(g, nullptr);
  // One pipe tells the parent that the child owns the mutex, the other tells the child to let go,
  // so neither side depends on timing.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HVHANDLE h = hvGlobalMutexCreate(n.c_str());
    char c = hvGlobalMutexBegin(h, 0) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    hvGlobalMutexEnd(h);
    hvGlobalMutexDestroy(h);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(hvGlobalMutexBegin(g, 2), 1);
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  // The child has released the mutex and exited by now, so this is an ordinary acquisition and not
  // an abandoned one.
  EXPECT_EQ(hvGlobalMutexBegin(g, 1000), 0);
  EXPECT_NE(hvGlobalMutexEnd(g), 0);
  EXPECT_NE(hvGlobalMutexDestroy(g), 0);
  EXPECT_EQ(hvGlobalMutexDestroy(g), 0);
  EXPECT_EQ(hvGlobalMutexBegin(g, 0), 1);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(Mutexes, AutoResetEvents) {
  HVHANDLE e = nullptr;
  ASSERT_EQ(EventCreate(nullptr, &e), 0u);
  EXPECT_EQ(EventWait(&e, 0), 4001u);
  EXPECT_NE(EventSet(&e), 0);
  EXPECT_EQ(EventWait(&e, 0), 0u);
  // One set lets a single wait through; the wait that succeeds clears the event.
  EXPECT_EQ(EventWait(&e, 0), 4001u);
  EXPECT_NE(EventSet(&e), 0);
  EXPECT_NE(EventReset(&e), 0);
  EXPECT_EQ(EventWait(&e, 0), 4001u);
  HVHANDLE named = nullptr, again = nullptr;
  ASSERT_EQ(EventCreate(name("evt").c_str(), &named), 0u);
  // Unlike MutexCreate, creating an existing name returns 0 here, and a set through one handle
  // ends a wait on the other.
  ASSERT_EQ(EventCreate(name("evt").c_str(), &again), 0u);
  EXPECT_NE(EventSet(&named), 0);
  EXPECT_EQ(EventWait(&again, 0), 0u);
  EXPECT_NE(EventDestroy(&e), 0);
  EXPECT_EQ(EventWait(&e, 0), 4001u);
  EXPECT_EQ(EventDestroy(&e), 0);
  EventDestroy(&named);
  EventDestroy(&again);
}

TEST_F(Mutexes, HVMutexCopiesShareOneMutex) {
  HVMutex m;
  EXPECT_EQ(m.Lock(0), 0u);
  HVMutex copy;
  copy = m;  // the copy's own mutex is left behind, as the copy operation of the handle says
  // Tried on another thread because this one owns the shared mutex, and a recursive lock would
  // succeed here and prove nothing.
  EXPECT_EQ(onOtherThread([&] { return copy.Lock(0); }), 4001u);
  EXPECT_NE(m.Unlock(), 0);
  EXPECT_EQ(onOtherThread([&] {
              std::uint32_t r = copy.Lock(HV_INFINITE);
              if (r == 0) copy.Unlock();
              return r;
            }),
            0u);
  EXPECT_EQ(m.Unlock(), 0);  // not owned any more
}
}  // namespace
