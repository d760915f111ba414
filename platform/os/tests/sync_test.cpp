/*
 * Checks the mutexes, events and semaphores of os::sync between handles, threads and processes,
 * and then the 32-bit lock word functions on their own. Named objects are files in /dev/shm whose
 * names carry a prefix of the current root, so roots do not see each other's objects. An object
 * lives as long as some live process holds a handle; what a killed process leaves is cleared when
 * the name is next looked at or pruned. Child processes play the other holder, and the tests wait
 * for their "ready" line before relying on what they hold.
 */
#include "os/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "os/root.h"
#include "os/testing.h"
#include "testing/fixture.h"
#include "testprog_child.h"

namespace {
using os::sync::Event;
using os::sync::Kind;
using os::sync::kInfinite;
using os::sync::Mutex;
using os::sync::Semaphore;
using os::sync::Wait;

class SyncTest : public hvtest::RootTest {};

// Gives the path of an object's file, such as prefix, ".m." and "quit_sem1" for a mutex. It holds
// only for names that are used as they stand, not for the long ones that are hashed.
std::string shmFile(char kind, const std::string& name) {
  return "/dev/shm/" + os::root::objectPrefix() + "." + kind + "." + name;
}

// Tells whether a mutex is free for others. A wait in the calling thread could not, because an
// owner's own wait succeeds by recursion. The helper thread releases what it got, since ending as
// owner would leave the mutex abandoned and change the next result. w needs no lock because it is
// read only after the join.
Wait waitInOtherThread(const Mutex& m, std::uint32_t ms) {
  Wait w = Wait::Failed;
  std::thread t([&] {
    w = m.wait(ms);
    if (w == Wait::Signaled || w == Wait::Abandoned) m.release();
  });
  t.join();
  return w;
}

TEST_F(SyncTest, CreateTwiceOpensTheSameRecursiveMutex) {
  Mutex a, b;
  // Starts with the opposite of the expected value, so a create that leaves the flag alone is
  // noticed.
  bool existed = true;
  ASSERT_EQ(Mutex::create("HV Monitor1", a, &existed), 0u);
  EXPECT_FALSE(existed);
  ASSERT_EQ(Mutex::create("HV Monitor1", b, &existed), 0u);
  EXPECT_TRUE(existed);

  ASSERT_EQ(a.wait(0), Wait::Signaled);
  ASSERT_EQ(b.wait(0), Wait::Signaled);  // same thread, same mutex: recursion
  EXPECT_EQ(waitInOtherThread(b, 0), Wait::Timeout);
  EXPECT_EQ(waitInOtherThread(a, 20), Wait::Timeout);
  // The waits through a and b count on the same mutex, so two releases are needed: 2 to 1, still
  // held, then 1 to 0, free.
  EXPECT_EQ(a.release(), 0u);
  EXPECT_EQ(waitInOtherThread(a, 0), Wait::Timeout);  // still held once
  EXPECT_EQ(b.release(), 0u);
  EXPECT_EQ(waitInOtherThread(a, 0), Wait::Signaled);
  EXPECT_EQ(a.release(), os::err::kNotOwner);
}

TEST_F(SyncTest, ReleaseByAnotherThreadIsRefused) {
  Mutex m;
  ASSERT_EQ(Mutex::create("", m), 0u);
  ASSERT_EQ(m.wait(kInfinite), Wait::Signaled);
  // Starts as success, so the refusal must come from the call itself.
  os::Result r = 0;
  std::thread([&] { r = m.release(); }).join();
  EXPECT_EQ(r, os::err::kNotOwner);
  EXPECT_EQ(m.release(), 0u);
}

TEST_F(SyncTest, NamesAreCheckedAndGlobalPrefixDropped) {
  Mutex m, g;
  EXPECT_EQ(Mutex::open("absent", m), os::err::kNotFound);
  Event e;
  EXPECT_EQ(Event::open("SNMPTRAP_SEM", e), os::err::kNotFound);
  // The longest accepted name has 260 characters; 261 are refused.
  EXPECT_EQ(Mutex::create(std::string(261, 'x'), m), os::err::kInvalidParameter);
  ASSERT_EQ(Mutex::create(std::string(260, 'x'), m), 0u);  // long names are hashed into a valid file name

  ASSERT_EQ(Mutex::create("Global\\APIControlLock", g), 0u);
  Mutex plain;
  bool existed = false;
  // The handle g is still open here, so the plain name finds the object that was created with the
  // prefix.
  ASSERT_EQ(Mutex::create("APIControlLock", plain, &existed), 0u);
  EXPECT_TRUE(existed);
  // Each kind has its own namespace.
  EXPECT_FALSE(os::sync::exists(Kind::Event, "APIControlLock"));
  EXPECT_TRUE(os::sync::exists(Kind::Mutex, "APIControlLock"));
}

TEST_F(SyncTest, ObjectFileHasMode0660AndLastCloseRemovesIt) {
  Mutex m;
  ASSERT_EQ(Mutex::create("quit_sem1", m), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(shmFile('m', "quit_sem1").c_str(), &st), 0);
  // The mask leaves only the permission bits, without the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  Mutex copy = m;  // a copy is a second handle
  m.close();
  EXPECT_TRUE(os::sync::exists(Kind::Mutex, "quit_sem1"));
  copy.close();
  EXPECT_FALSE(os::sync::exists(Kind::Mutex, "quit_sem1"));
  EXPECT_NE(::stat(shmFile('m', "quit_sem1").c_str(), &st), 0);
}

TEST_F(SyncTest, TwoRootsNeverShareAName) {
  Mutex a;
  ASSERT_EQ(Mutex::create("HVAZL1", a), 0u);
  ASSERT_EQ(a.wait(0), Wait::Signaled);
  {
    // Makes another root current, so the same name leads to a new and free mutex although a is
    // still held in the first root.
    os::testing::TempRoot other;
    Mutex b;
    bool existed = true;
    ASSERT_EQ(Mutex::create("HVAZL1", b, &existed), 0u);
    EXPECT_FALSE(existed);
    EXPECT_EQ(waitInOtherThread(b, 0), Wait::Signaled);
  }
  os::root::reset();
  // The handle stays tied to its own object, whatever root was current in between.
  EXPECT_EQ(a.release(), 0u);
}

// Runs once with a child that ends by itself and once with one that is killed while holding the
// mutex; neither releases it first.
TEST_F(SyncTest, MutexOfADeadProcessIsAbandonedThenUsable) {
  struct Case {
    const char* how;
    bool kill;
  } cases[] = {{"exits", false}, {"killed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Held open here first: a child that ends at once would otherwise take the object with it.
    Mutex m;
    ASSERT_EQ(Mutex::create("HVBRVPROCMUTEXBASE0", m), 0u);
    hvostest::Child child({"hold-mutex", "HVBRVPROCMUTEXBASE0", c.kill ? "60000" : "0"});
    ASSERT_TRUE(child.ready());
    if (c.kill) {
      // While the child lives, its ownership must block others; without this check an Abandoned
      // result could not be put down to the kill.
      EXPECT_EQ(waitInOtherThread(m, 0), Wait::Timeout);
      child.kill();
    } else {
      child.wait();
    }
    ASSERT_EQ(m.wait(2000), Wait::Abandoned);
    EXPECT_EQ(m.release(), 0u);  // ownership came with it, recursion count 1
    EXPECT_EQ(m.release(), os::err::kNotOwner);
    // The abandonment is reported to one waiter only; after its release the mutex behaves as
    // usual.
    EXPECT_EQ(waitInOtherThread(m, 0), Wait::Signaled);
  }
}

TEST_F(SyncTest, ThreadEndingWhileOwningAnUnnamedMutexAbandonsIt) {
  Mutex m;
  ASSERT_EQ(Mutex::create("", m), 0u);
  // The thread ends without a release while the process lives on, so the end of the owning thread
  // alone must be noticed.
  std::thread([&] { ASSERT_EQ(m.wait(0), Wait::Signaled); }).join();
  EXPECT_EQ(m.wait(1000), Wait::Abandoned);
  EXPECT_EQ(m.release(), 0u);
  EXPECT_EQ(m.wait(0), Wait::Signaled);
  EXPECT_EQ(m.release(), 0u);
}

TEST_F(SyncTest, AutoEventLetsOneWaiterPassPerSet) {
  Event e;
  ASSERT_EQ(Event::create("", false, false, e), 0u);
  EXPECT_EQ(e.wait(0), Wait::Timeout);
  std::atomic<int> passed{0};
  auto waiter = [&] {
    if (e.wait(3000) == Wait::Signaled) passed.fetch_add(1);
  };
  std::thread t1(waiter), t2(waiter);
  // Neither thread need be waiting yet: the event stays set until one wait takes it.
  ASSERT_EQ(e.set(), 0u);
  for (int i = 0; i < 200 && passed.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Gives the second waiter time to pass wrongly; without the pause, a count of 1 could just mean
  // that it had not got there yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(passed.load(), 1);
  ASSERT_EQ(e.set(), 0u);
  t1.join();
  t2.join();
  EXPECT_EQ(passed.load(), 2);
  EXPECT_EQ(e.wait(0), Wait::Timeout);  // the event cleared itself
}

TEST_F(SyncTest, ManualEventReleasesAllUntilReset) {
  Event e;
  ASSERT_EQ(Event::create("Uninstall Continue Event", true, false, e), 0u);
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      if (e.wait(3000) == Wait::Signaled) passed.fetch_add(1);
    });
  // Threads that reach their wait after this call pass as well, since a manual event stays set
  // until reset.
  ASSERT_EQ(e.set(), 0u);
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 3);
  EXPECT_EQ(e.wait(0), Wait::Signaled);
  ASSERT_EQ(e.reset(), 0u);
  EXPECT_EQ(e.wait(10), Wait::Timeout);
}

TEST_F(SyncTest, EventSetByAnotherProcess) {
  Event e;
  // Must exist before the child starts, because the child only opens the event and exits with 2 if
  // it is absent.
  ASSERT_EQ(Event::create("SNMPTRAP_SEM", false, false, e), 0u);
  hvostest::Child child({"set-event", "SNMPTRAP_SEM"});
  EXPECT_EQ(e.wait(5000), Wait::Signaled);
  EXPECT_EQ(child.wait(), 0);
  hvostest::Child missing({"set-event", "no such event"});
  EXPECT_EQ(missing.wait(), 2);  // open of an absent event gives 2
}

TEST_F(SyncTest, SemaphoreCountsAndRefusesPostsAboveMaximum) {
  Semaphore s;
  ASSERT_EQ(Semaphore::create("hvcrdet_alive_sem1", 0, 1, s), 0u);
  EXPECT_EQ(s.wait(0), Wait::Timeout);
  std::int32_t prev = -1;
  EXPECT_EQ(s.release(1, &prev), 0u);
  // The previous count is returned: 0 before the post, which brings the semaphore to its maximum
  // of 1. The next post would make 2 and is refused.
  EXPECT_EQ(prev, 0);
  EXPECT_EQ(s.release(), os::err::kTooManyPosts);
  EXPECT_EQ(s.wait(0), Wait::Signaled);
  EXPECT_EQ(s.wait(10), Wait::Timeout);
  Semaphore bad;
  // The initial count of 2 is above the maximum of 1.
  EXPECT_EQ(Semaphore::create("", 2, 1, bad), os::err::kInvalidParameter);
  // An existing name keeps its parameters.
  Semaphore again;
  bool existed = false;
  // The 5 and 10 are ignored: the count is still 0 and the maximum 1, so one post succeeds and the
  // second is refused.
  ASSERT_EQ(Semaphore::create("hvcrdet_alive_sem1", 5, 10, again, &existed), 0u);
  EXPECT_TRUE(existed);
  EXPECT_EQ(again.release(1), 0u);
  EXPECT_EQ(again.release(1), os::err::kTooManyPosts);
}

TEST_F(SyncTest, PresenceFollowsTheLiveHolder) {
  hvostest::Child child({"create", "mutex", "quit_sem", "60000"});
  ASSERT_TRUE(child.ready());
  EXPECT_TRUE(os::sync::exists(Kind::Mutex, "quit_sem"));
  auto objects = os::sync::listObjects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].name, "quit_sem");
  EXPECT_EQ(objects[0].kind, Kind::Mutex);
  EXPECT_EQ(objects[0].holderPids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(child.pid())});
  // A live process holds the object, so there is nothing stale to remove.
  EXPECT_EQ(os::sync::removeStaleObjects(), 0u);

  child.kill();
  struct stat st {};
  EXPECT_EQ(::stat(shmFile('m', "quit_sem").c_str(), &st), 0);  // nobody looked yet
  // The lookup itself finds that the holder has died and removes the file, as the next line
  // checks.
  EXPECT_FALSE(os::sync::exists(Kind::Mutex, "quit_sem"));
  EXPECT_NE(::stat(shmFile('m', "quit_sem").c_str(), &st), 0);
}

TEST_F(SyncTest, StaleObjectsArePrunedAndRecreatedAsNew) {
  {
    hvostest::Child child({"create", "semaphore", "crash_detect_sem1", "60000"});
    ASSERT_TRUE(child.ready());
    child.kill();
  }
  EXPECT_EQ(os::sync::removeStaleObjects(), 1u);
  EXPECT_TRUE(os::sync::listObjects().empty());

  hvostest::Child child({"create", "mutex", "V3SpLock1", "60000"});
  ASSERT_TRUE(child.ready());
  child.kill();
  Mutex m;
  bool existed = true;
  // This time nothing prunes first: create has to recognise the leftover, replace it and report a
  // new object.
  ASSERT_EQ(Mutex::create("V3SpLock1", m, &existed), 0u);
  EXPECT_FALSE(existed);
  // Signaled and not Abandoned, since this is a new mutex without a former owner.
  EXPECT_EQ(m.wait(0), Wait::Signaled);
  EXPECT_EQ(m.release(), 0u);
}

TEST_F(SyncTest, RemoveAllObjectsClearsTheRoot) {
  Mutex m;
  Event e;
  ASSERT_EQ(Mutex::create("a", m), 0u);
  ASSERT_EQ(Event::create("b", false, false, e), 0u);
  EXPECT_EQ(os::sync::listObjects().size(), 2u);
  // Unlike removeStaleObjects, this also removes objects that are still open, here through m and
  // e.
  EXPECT_EQ(os::sync::removeAllObjects(), 2u);
  EXPECT_TRUE(os::sync::listObjects().empty());
}
}  // namespace

namespace {
using os::sync::lockWord;
using os::sync::unlockWord;
using os::sync::WordLock;

// A process that has ended: its pid names nobody (reuse within a test is not a worry).
std::uint32_t endedPid() {
  // The child leaves by _exit, so that it neither flushes the parent's copied buffers nor runs its
  // exit handlers. waitpid then reaps it; until that, the pid would still name a zombie.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

// The word holds the owner's process id in its low 22 bits and the waiters mark in the top bit.
// 0x12345678 has the bits 0x12000000 set outside both, so no holder can have written it, and a
// mark without a process id is just as impossible.
TEST(LockWordTest, TellsAHolderThatStaysFromOneThatEndedAndFromAStrayWrite) {
  const auto self = static_cast<std::uint32_t>(getpid());
  struct Case {
    const char* what;
    std::uint32_t word;
    WordLock want;
    bool ours;  // the word names the caller afterwards
  } cases[] = {
      {"free", 0, WordLock::Taken, true},
      {"held by this process (another thread)", self, WordLock::Busy, false},
      {"held by a process that ended", endedPid(), WordLock::HolderEnded, true},
      {"held with waiters by a process that ended", endedPid() | 0x80000000u, WordLock::HolderEnded, true},
      {"bits no process id has", 0x12345678u, WordLock::Damaged, false},
      {"the waiters bit alone", 0x80000000u, WordLock::Damaged, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<std::uint32_t> word{c.word};
    std::uint32_t holder = 0;
    EXPECT_EQ(lockWord(word, 2000, &holder), c.want);
    if (c.want == WordLock::Busy) {
      EXPECT_EQ(holder, self);
    }
    // The mask drops the waiters mark before comparing. The Busy case also names this process,
    // because the test put its own pid there as the holder.
    EXPECT_EQ((word.load() & 0x3FFFFFu) == self, c.ours || c.want == WordLock::Busy);
    if (c.ours) {
      EXPECT_TRUE(unlockWord(word));
    }
    if (c.want == WordLock::Damaged) {
      EXPECT_EQ(word.load(), c.word) << "a damaged word is left as it is";
    }
  }
  // Written over while held: letting go says so.
  std::atomic<std::uint32_t> word{0};
  ASSERT_EQ(lockWord(word, 0), WordLock::Taken);
  word = 0x12345678u;
  EXPECT_FALSE(unlockWord(word));
}

TEST(LockWordTest, AWaiterTakesTheWordWhenItsHolderLetsGo) {
  std::atomic<std::uint32_t> word{0};
  ASSERT_EQ(lockWord(word, 0), WordLock::Taken);
  std::atomic<int> state{0};
  std::thread waiter([&] { state = lockWord(word, 60000000) == WordLock::Taken ? 1 : 2; });
  // A waiter marks the word before it sleeps on it.
  while (!(word.load() & 0x80000000u)) std::this_thread::yield();
  // Called only once the waiter has marked the word, so this unlock has to wake a sleeper and not
  // just clear the word.
  EXPECT_TRUE(unlockWord(word));
  waiter.join();
  EXPECT_EQ(state.load(), 1);
  EXPECT_EQ(word.load(), static_cast<std::uint32_t>(getpid()) | 0x80000000u)
      << "taken marked, for waiters behind";
  // The waiter thread took the word, yet this thread may let it go, as the word names the process
  // and not the thread.
  EXPECT_TRUE(unlockWord(word));
}
}  // namespace
