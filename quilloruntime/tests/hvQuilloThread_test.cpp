/*
 * Exercises the process session, the worker threads that open sessions of their own, and the
 * descriptors that start those threads. A process-wide count ties them together: Init and
 * InitThread each add one, and Term waits for the workers' share to go before it closes. The usual
 * order is therefore Init, create a thread, wait until the count is 2, then join it or call Term.
 * Thread functions receive their session, a parameter pointer and a stop word, and report back
 * through the pointer, a global or the exception log.
 */
#include "hvnrt/hvQuilloThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "os/env.h"
#include "testing/nativeroot.h"

namespace {
// The fifteen waits of five seconds of Term pass in 75 ms: set before the clock first reads its factor.
const bool kFastClock = [] {
  os::env::set("HALVERN_TIME_FACTOR", "1000");
  return true;
}();

bool waitFor(const std::function<bool()>& done) {
  // Real sleeps, which the time factor does not shorten: 2000 polls of 2 ms give at least four
  // seconds. The condition is tested once more after the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Join is a layer wait, so the time factor makes Join(5000) five real milliseconds: too short for a thread
// that a loaded machine has not yet scheduled. The loop gives it real seconds.
bool joined(HVThreadInfo& info) {
  // A failed poll costs up to 5 ms in Join and 2 ms asleep, so a thread gets about fourteen real
  // seconds to end.
  return waitFor([&] { return info.Join(5000) == 1; });
}

class Sessions : public nrttest::QuilloRoot {
 protected:
  void SetUp() override {
    // A static that has not been initialised yet reads as false, so this also proves that the time
    // factor was set.
    ASSERT_TRUE(kFastClock);
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    nrttest::QuilloRoot::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be tested
    // for here.
    if (HasFatalFailure()) return;
    if (withDataDirectory_) {
      // Must be stored before a test calls Init, which opens in this directory and throws when the
      // setting is absent.
      ASSERT_EQ(SetParamStringEx("Data Directory", data_.c_str(), "Quillo", 4), 1);
    }
  }
  // Read inside SetUp, so a derived fixture has to clear it before calling this class's version.
  bool withDataDirectory_ = true;
};

std::atomic<bool> g_release{false};

void* waitForRelease(OQQuilloSession&, void*, const int&) {
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return nullptr;
}

void* briefWork(OQQuilloSession& session, void* params, const int&) {
  // Keeps the session open long enough for the 2 ms polls to see a count of 2, yet well inside the
  // 75 ms that Term is ready to wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  OQString dir;
  // Read through the worker's own session, which shows that it runs with the same data directory
  // as the process session. The string behind params must outlive the thread.
  session.GetEnvironmentString("Directory", dir);
  *static_cast<std::string*>(params) = dir.str();
  return nullptr;
}

TEST_F(Sessions, ProcessSessionOpensInTheDataDirectoryAndClosesAtOnce) {
  std::string before = std::filesystem::current_path().string();
  {
    HVQuilloSession process;
    // A first Init answers 0xFFFFFFFB and an object that is already open answers 0, so zero is no
    // sign of success here.
    EXPECT_EQ(process.Init(0, nullptr), 0xFFFFFFFBu);
    EXPECT_EQ(std::filesystem::current_path().string(), before);
    EXPECT_EQ(HVQuilloSession::GetSessionCount(), 1);
    OQString dir;
    process.GetSession().GetEnvironmentString("Directory", dir);
    EXPECT_EQ(dir.str(), data_);
    EXPECT_EQ(process.Term(), 0u);
    EXPECT_EQ(HVQuilloSession::GetSessionCount(), 0);
    EXPECT_EQ(process.Term(), 0xFFFFFFFFu);
  }
  // Neither the second Term nor the destructor's writes anything.
  EXPECT_EQ(readLog("hvexcept.log"), "");
  EXPECT_EQ(readLog("hvlib.log"), "");
}

TEST_F(Sessions, SecondInitOnAnOpenObjectLogsAndReturnsZero) {
  HVQuilloSession process;
  process.Init(0, nullptr);
  EXPECT_EQ(process.Init(0, nullptr), 0u);
  EXPECT_EQ(occurrences(readLog("hvlib.log"), "Quillo already Initialized"), 1);
  EXPECT_EQ(HVQuilloSession::GetSessionCount(), 1);
  EXPECT_EQ(process.Term(), 0u);
}

TEST_F(Sessions, RepeatedInitThreadLogsOnce) {
  HVQuilloSession process, thread;
  process.Init(0, nullptr);
  thread.InitThread();
  EXPECT_EQ(HVQuilloSession::GetSessionCount(), 2);
  EXPECT_EQ(thread.InitThread(), 1u);
  EXPECT_EQ(thread.InitThread(), 1u);
  EXPECT_EQ(occurrences(readLog("hvlib.log"), "InitThread Already Called"), 1);
  EXPECT_EQ(HVQuilloSession::GetSessionCount(), 2);
  // The thread session closes first, while the process session is still counted; with a count of
  // only 1 TermThread would report corruption.
  EXPECT_EQ(thread.TermThread(), 0u);
  EXPECT_EQ(thread.TermThread(), 0xFFFFFFFFu);
  EXPECT_EQ(process.Term(), 0u);
}

TEST_F(Sessions, TermWaitsForSessionThreads) {
  HVQuilloSession process;
  process.Init(0, nullptr);
  std::string seen;
  HVQuilloThreadInfo info;
  info.SetTitle("brief");
  info.SetFunction(briefWork);
  info.SetParams(&seen);
  info.SetAutoCleanup(false);
  ASSERT_EQ(HVCreateQuilloThread(&info), 1);
  EXPECT_TRUE(info.isThreadRunning());
  // Without this wait Term could run before the worker is counted and would have nothing to wait
  // for.
  ASSERT_TRUE(waitFor([] { return HVQuilloSession::GetSessionCount() == 2; }));
  EXPECT_EQ(process.Term(), 0u);
  EXPECT_EQ(HVQuilloSession::GetSessionCount(), 0);
  EXPECT_TRUE(joined(info));
  EXPECT_FALSE(info.isThreadRunning());
  // Read only after the join, when the worker can no longer be writing the string.
  EXPECT_EQ(seen, data_);
  EXPECT_EQ(readLog("hvexcept.log").find("hung"), std::string::npos);
}

// The hung and corrupted cases leave the process-wide count off by design: each runs in a process of its own.
TEST_F(Sessions, TermReportsHungThreadsAndClosesAnyway) {
  // The threadsafe style starts the test binary again for the child, so the count, g_release and
  // logs are its own. The steps are chained through ok and reported as the exit code. Term must
  // take at least 70 ms, a little under the nominal 75, and leaves the count at 2. Once released,
  // the worker takes off its one and the count stays at 1. std::exit skips the destructors of the
  // local objects.
  EXPECT_EXIT(
      {
        HVQuilloSession process;
        process.Init(0, nullptr);
        HVQuilloThreadInfo info;
        info.SetTitle("hung");
        info.SetFunction(waitForRelease);
        info.SetAutoCleanup(false);
        bool ok = HVCreateQuilloThread(&info) == 1;
        ok = ok && waitFor([] { return HVQuilloSession::GetSessionCount() == 2; });
        auto t0 = std::chrono::steady_clock::now();
        ok = ok && process.Term() == 0xFFFFFFFFu;
        ok = ok && std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(70);
        ok = ok && HVQuilloSession::GetSessionCount() == 2;
        ok = ok &&
             occurrences(readLog("hvexcept.log"), "There are 2 threads hung while main thread quiting") == 1;
        g_release = true;
        ok = ok && joined(info);
        ok = ok && HVQuilloSession::GetSessionCount() == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Sessions, TermThreadWithOnlyOneCountedSessionReportsCorruption) {
  // InitThread without a process session brings the count to 1. TermThread expects the process
  // session to be counted besides its own, so it logs the mismatch, returns 0xFFFFFFFF and leaves
  // the count at 1.
  EXPECT_EXIT(
      {
        HVQuilloSession lone;
        lone.InitThread();
        bool ok = HVQuilloSession::GetSessionCount() == 1;
        ok = ok && lone.TermThread() == 0xFFFFFFFFu;
        ok = ok && occurrences(readLog("hvexcept.log"),
                               "Thread number corrupted! HVQuilloSession::TermThread()") == 1;
        ok = ok && HVQuilloSession::GetSessionCount() == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct Thrower {
  // Appears in the logged line, so each case finds its own entry in a log that grows through the
  // loop.
  const char* title;
  void* (*function)(OQQuilloSession&, void*, const int&);
  const char* line;
};

[[noreturn]] void* throwStatus(OQQuilloSession&, void*, const int&) {
  // The cast picks the handler, because catch clauses do not convert between arithmetic types. The
  // status is logged in hexadecimal without a prefix, as 1103.
  throw static_cast<OQSTATUS>(0x1103);
}
[[noreturn]] void* throwInt(OQQuilloSession&, void*, const int&) {
  throw -5;
}
[[noreturn]] void* throwLong(OQQuilloSession&, void*, const int&) {
  throw 7L;
}
[[noreturn]] void* throwText(OQQuilloSession&, void*, const int&) {
  throw "out of paper";
}
[[noreturn]] void* throwBadAlloc(OQQuilloSession&, void*, const int&) {
  throw HV_BAD_ALLOC();
}
[[noreturn]] void* throwOther(OQQuilloSession&, void*, const int&) {
  // Matches none of the specific handlers, so it ends in the catch-all.
  throw std::runtime_error("x");
}

TEST_F(Sessions, ThreadExceptionsAreLoggedByTypeAndTheSessionStillCloses) {
  const Thrower cases[] = {
      {"st", throwStatus, "OQSTATUS Exception caught in HVQuilloThreadBase(st): 1103"},
      {"in", throwInt, "int Exception caught in HVQuilloThreadBase(in): -5"},
      {"lo", throwLong, "long Exception caught in HVQuilloThreadBase(lo): 7"},
      {"tx", throwText, "char* Exception caught in HVQuilloThreadBase(tx): out of paper"},
      {"ba", throwBadAlloc, "Bad Memory Allocation Exception caught in HVQuilloThreadBase(ba)"},
      {"un", throwOther, "UNKNOWN Exception caught in HVQuilloThreadBase(un)"},
  };
  HVQuilloSession process;
  process.Init(0, nullptr);
  for (const auto& c : cases) {
    // Automatic clean-up: the thread frees its own copy (the leak check sees one that it does not).
    HVQuilloThreadInfo info;
    info.SetTitle(c.title);
    info.SetFunction(c.function);
    ASSERT_EQ(HVCreateQuilloThread(&info), 1) << c.title;
    EXPECT_TRUE(waitFor([&] { return readLog("hvexcept.log").find(c.line) != std::string::npos; })) << c.line;
    // The count is also 1 before the worker opens its session, so this wait means something only
    // after the logged line has shown that the function ran.
    EXPECT_TRUE(waitFor([] { return HVQuilloSession::GetSessionCount() == 1; })) << c.title;
  }
  EXPECT_EQ(process.Term(), 0u);
}

std::atomic<int> g_sawStop{0};

// Runs until its stop word is set (at most five seconds), then notes that it saw it.
void* loopUntilStopped(OQQuilloSession&, void*, const int& stop) {
  // The stop word is a plain int that another thread sets; reading it through atomic_ref makes
  // each turn of the loop load it afresh.
  for (int i = 0; i < 5000 && !std::atomic_ref<const int>(stop).load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Tested again because the loop also ends on its time limit, which must not count as a stop that
  // was seen.
  if (std::atomic_ref<const int>(stop).load()) g_sawStop.fetch_add(1);
  return nullptr;
}

// ShouldTerm on the owner's descriptor and a forced end both reach the thread function; after a forced end
// the owner frees its descriptor at once, and the thread's end never touches it (ASan sees any write).
TEST_F(Sessions, StopAndForcedEndReachTheFunctionAndNeverAFreedDescriptor) {
  HVQuilloSession process;
  process.Init(0, nullptr);
  g_sawStop = 0;
  {
    HVQuilloThreadInfo info;
    info.SetTitle("asked");
    info.SetFunction(loopUntilStopped);
    info.SetAutoCleanup(false);
    ASSERT_EQ(HVCreateQuilloThread(&info), 1);
    // The request may arrive before the function starts. The loop then ends at its first test and
    // the stop is still noted.
    info.ShouldTerm();
    EXPECT_TRUE(joined(info));
    EXPECT_FALSE(info.isThreadRunning());
    EXPECT_EQ(g_sawStop.load(), 1);
  }
  for (bool autoCleanup : {false, true}) {
    SCOPED_TRACE(autoCleanup);
    g_sawStop = 0;
    auto* info = new HVQuilloThreadInfo;
    info->SetTitle("forced");
    info->SetFunction(loopUntilStopped);
    info->SetAutoCleanup(autoCleanup);
    ASSERT_EQ(HVCreateQuilloThread(info), 1);
    // Makes sure the forced end meets a thread whose session is already open.
    ASSERT_TRUE(waitFor([] { return HVQuilloSession::GetSessionCount() == 2; }));
    EXPECT_EQ(info->Destroy(), 1);
    // Destroy marks the descriptor as not running at once, although the function may still be in
    // its loop; the waits further down follow the real end.
    EXPECT_FALSE(info->isThreadRunning());
    info->SetAutoCleanup(true);  // freed while its thread may still run: the destructor must not wait
    delete info;
    // The function sees the stop, returns, and the thread closes its session.
    EXPECT_TRUE(waitFor([] { return g_sawStop.load() == 1; }));
    EXPECT_TRUE(waitFor([] { return HVQuilloSession::GetSessionCount() == 1; }));
  }
  EXPECT_EQ(process.Term(), 0u);
}

struct Outcome {
  // Atomic because the worker thread adds to them while the test's thread reads them.
  std::atomic<int> ran{0}, notRun{0};
};
void* countRun(OQQuilloSession&, void* params, const int&) {
  ++static_cast<Outcome*>(params)->ran;
  return nullptr;
}
// Gets only the parameters: there is no session to pass when opening it is what failed.
void countNotRun(void* params) {
  ++static_cast<Outcome*>(params)->notRun;
}

// A thread whose session cannot open hands its parameters to the not-run function, so that its owner can
// undo what it handed over; a thread that runs never calls it.
TEST_F(Sessions, AThreadWhoseSessionCannotOpenCallsItsNotRunFunction) {
  OQSetThrowAllErrorsGlobal(1);
  for (bool runtime : {false, true}) {
    SCOPED_TRACE(runtime);
    HVQuilloSession process;
    // Without Init the worker has no runtime to open a session in, so the first pass expects the
    // not-run call and the second the normal one.
    if (runtime) process.Init(0, nullptr);
    Outcome outcome;
    HVQuilloThreadInfo info;
    info.SetTitle("not run");
    info.SetFunction(countRun);
    info.SetNotRunFunction(countNotRun);
    info.SetParams(&outcome);
    info.SetAutoCleanup(false);
    // Creation succeeds in both passes; the failure to open a session shows only later, inside the
    // thread.
    ASSERT_EQ(HVCreateQuilloThread(&info), 1);
    // Waits on the descriptor, not the count, which need not change in the pass without a runtime.
    // The thread must be finished before outcome goes out of scope.
    EXPECT_TRUE(waitFor([&] { return !info.isThreadRunning(); }));
    EXPECT_EQ(outcome.ran.load(), runtime ? 1 : 0);
    EXPECT_EQ(outcome.notRun.load(), runtime ? 0 : 1);
    if (runtime) {
      EXPECT_EQ(process.Term(), 0u);
    }
  }
  OQSetThrowAllErrorsGlobal(0);
}

TEST_F(Sessions, NullDescriptorIsRefused) {
  EXPECT_EQ(HVCreateQuilloThread(nullptr), 0);
  EXPECT_NE(readLog("hvlib.log").find("NULL nThreadInfo passed into thread!"), std::string::npos);
}

class NoDataDirectory : public Sessions {
 protected:
  void SetUp() override {
    withDataDirectory_ = false;
    Sessions::SetUp();
  }
};

TEST_F(NoDataDirectory, InitThrowsTheStepAfterItsTwoLines) {
  HVQuilloSession process;
  try {
    process.Init(0, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (OQSTATUS status) {
    // The failure arrives as a thrown OQSTATUS, not as a return value. The object stays unopened
    // and uncounted, so Term below answers as it does for a session already closed.
    EXPECT_EQ(status, 0xFFFFFFFEu);
  }
  std::string log = readLog("hvlib.log");
  EXPECT_NE(log.find("\"Data Directory\" variable not set.\nIf this is a partitioned server, make sure the "
                     "environment variable \"QUILLOPARTITION\" is set to the appropriate value."),
            std::string::npos);
  EXPECT_NE(log.find("OQSTATUS Exception Caught in HVQuilloSession::InitQuillo()"), std::string::npos);
  EXPECT_EQ(HVQuilloSession::GetSessionCount(), 0);
  EXPECT_EQ(process.Term(), 0xFFFFFFFFu);
}
}  // namespace
