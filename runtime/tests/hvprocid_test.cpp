/*
 * Tests the process map, a shared memory block per partition in which processes are registered by
 * pid and name. Real child processes stand in for the registered programs: Sleeper runs a copy of
 * sleep under a chosen name, and forked children open the map themselves. Pipes keep the steps in
 * order: a child reports on one when it has registered, then stays alive until the parent closes
 * the other. Lookups are then checked against live, dead and wrongly named processes.
 */
#include "hvrt/hvprocid.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hvrt/hvmain.h"
#include "os/env.h"
#include "os/proc.h"
#include "os/shm.h"
#include "testing/fixture.h"

namespace {
// A program of our own name: a copy of sleep(1) as "<name>.exe" below the test's root.
class Sleeper {
 public:
  // Two sleepers may share a name and so a file, which is why an existing copy is kept rather than
  // treated as an error.
  Sleeper(const std::string& dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    path_ = dir + "/" + name + ".exe";
    std::filesystem::copy_file("/bin/sleep", path_, std::filesystem::copy_options::skip_existing);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    os::proc::StartOptions o;
    o.searchPath = false;
    o.inheritHandles = false;
    // The argument makes the program end by itself after 30 seconds, should it never be stopped.
    os::proc::start({path_, "30"}, o, &proc_);
    // Registered names are compared with the running program's: wait until the child has been executed.
    const std::string expected = os::proc::programName(path_);
    // Polls for at most 400 times 5 ms, about 2 seconds, and then goes on without reporting a
    // failure.
    for (int i = 0; i < 400; ++i) {
      auto info = os::proc::query(proc_.pid());
      if (info && info->name == expected) break;
      usleep(5000);
    }
  }
  ~Sleeper() { stop(); }
  int pid() const { return static_cast<int>(proc_.pid()); }
  // May be called early by a test and again by the destructor, so the kill is skipped once the
  // process has ended. Waiting for the end means that lookups made afterwards meet a dead pid.
  void stop() {
    if (proc_.valid() && proc_.running()) proc_.terminate(9);
    proc_.wait(5000);
  }

 private:
  std::string path_;
  os::proc::Process proc_;
};

class ProcessMapTest : public hvtest::RootTest {
 protected:
  std::string bin() const { return rootPath() + "/bin"; }
};
}  // namespace

TEST_F(ProcessMapTest, BlockAndMutexNamesCarryThePartition) {
  HvProcessMap map;
  const std::string n = std::to_string(hvGetPartition());
  EXPECT_TRUE(os::shm::exists("HVBRVPROCSHMEMBASE" + n));
  os::shm::Block b;
  ASSERT_EQ(os::shm::Block::openExisting("HVBRVPROCSHMEMBASE" + n, b), os::err::kOk);
  EXPECT_EQ(b.size(), 266240u);
  map.CleanUp();
  // The test's own handle has to go as well before the name can be expected to vanish.
  b.close();
  EXPECT_FALSE(os::shm::exists("HVBRVPROCSHMEMBASE" + n));
}

TEST_F(ProcessMapTest, FullMapAndSlotReuse) {
  HvProcessMap map;
  ASSERT_EQ(map.AddCurProcess(), 0);
  // AddProcess takes these pids without asking whether such processes run. With this process in
  // the first slot, the loop from 1 fills the rest of the table.
  for (int i = 1; i < HV_PROCMAP_SLOTS; ++i) ASSERT_EQ(map.AddProcess(100000 + i, "filler"), 0) << i;
  EXPECT_EQ(map.AddProcess(42, "overflow"), -1);
  // A full table refuses this process too, although it already holds a slot.
  EXPECT_EQ(map.AddCurProcess(), -1);
  ASSERT_EQ(map.RemoveCurProcess(), 0);
  ASSERT_EQ(map.AddProcess(getpid(), "again"), 0);  // takes the freed slot
  int pid = 0;
  // The lookup ignores case and uses the name given at registration, not the test program's own.
  EXPECT_EQ(map.GetPSInstanceNum("AGAIN", &pid), 1);
  EXPECT_EQ(pid, getpid());
}

TEST_F(ProcessMapTest, RegistersFindsAndCleansAcrossProcesses) {
  Sleeper a(bin(), "qserver"), b(bin(), "qserver"), w(bin(), "hvcrdmon");
  ASSERT_GT(a.pid(), 0);
  HvProcessMap map;
  // The order of registration decides the slots, a, w, then b, and the expectations on the highest
  // slot and on the list depend on it.
  ASSERT_EQ(map.AddProcess(a.pid(), "qserver"), 0);
  ASSERT_EQ(map.AddProcess(w.pid(), "hvcrdmon"), 0);
  ASSERT_EQ(map.AddProcess(b.pid(), "qserver"), 0);

  // A second process opens the same map and registers itself under its own program name.
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  pid_t child = fork();
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    HvProcessMap other;
    // Results travel as one digit each: success, 0, is sent as '0' and a failure of -1 as '1'. The
    // count of two servers is sent as '2'.
    char r = static_cast<char>('0' - other.AddCurProcess());
    int seen = 0;
    char n = static_cast<char>('0' + other.GetPSInstanceNum("qserver", &seen));
    char msg[2] = {r, n};
    if (write(up[1], msg, 2) != 2) _exit(2);
    char x;
    // Blocks until the parent closes its end of the pipe, which keeps this process alive while the
    // parent counts. The child has closed its own copy of the write end above, otherwise the read
    // would never see the end.
    while (read(down[0], &x, 1) > 0) {
    }
    _exit(0);  // ends without RemoveCurProcess: its slot is found dead later
  }
  ::close(up[1]);
  ::close(down[0]);
  char msg[2] = {};
  ASSERT_EQ(read(up[0], msg, 2), 2);
  EXPECT_EQ(msg[0], '0');
  EXPECT_EQ(msg[1], '2');

  int pid = 0;
  EXPECT_EQ(map.GetPSInstanceNum("QSERVER", &pid), 2);
  EXPECT_EQ(pid, b.pid());  // the highest slot
  char self[512];
  ASSERT_EQ(map.GetProcNameFromPid(getpid(), self, sizeof self), 0);
  // The forked child runs the same program as the test, so its entry bears this name. The parent
  // never registered, hence one instance and the child's pid.
  EXPECT_EQ(map.GetPSInstanceNum(self, &pid), 1);
  EXPECT_EQ(pid, child);
  std::vector<int> all = map.GetAllQuilloProcess();
  EXPECT_EQ(all, (std::vector<int>{a.pid(), w.pid(), b.pid(), child}));

  // The capacity bounds what is written.
  int two[2] = {0, 0};
  EXPECT_EQ(map.GetAllQuilloProcess(two, 2), 2);
  EXPECT_EQ(two[1], w.pid());

  a.stop();
  ::close(down[1]);
  // The child has to be gone before the map is walked again, so that its slot and that of the
  // stopped sleeper both count as dead.
  waitpid(child, nullptr, 0);
  ::close(up[0]);
  EXPECT_EQ(map.GetPSInstanceNum("qserver", &pid), 1);
  EXPECT_EQ(pid, b.pid());
  EXPECT_EQ(map.GetAllQuilloProcess(), (std::vector<int>{w.pid(), b.pid()}));
}

TEST_F(ProcessMapTest, ReusedPidIsCountedByNameButDroppedFromTheList) {
  Sleeper s(bin(), "qlogasio");
  HvProcessMap map;
  // Registers the pid under a name its program does not have, which is how a slot looks when its
  // process has died and the pid went to another program.
  ASSERT_EQ(map.AddProcess(s.pid(), "qserver"), 0);
  int pid = 0;
  // Counting by name is content with a live pid and the registered name; the list below also
  // compares that name with the running program's and drops the entry.
  EXPECT_EQ(map.GetPSInstanceNum("qserver", &pid), 1);
  EXPECT_TRUE(map.GetAllQuilloProcess().empty());
  EXPECT_EQ(map.GetPSInstanceNum("qserver", &pid), 0);  // the walk freed the slot
}

TEST_F(ProcessMapTest, ProgramNameIsCutAtTheFirstDot) {
  // The file is qserver.x64.exe, so cutting at the first dot removes more than the extension.
  Sleeper s(bin(), "qserver.x64");
  HvProcessMap map;
  char name[512];
  ASSERT_EQ(map.GetProcNameFromPid(s.pid(), name, sizeof name), 0);
  EXPECT_STREQ(name, "qserver");
  // Four bytes hold three characters and the terminating zero; a longer name is cut and the call
  // still succeeds.
  char small[4];
  ASSERT_EQ(map.GetProcNameFromPid(s.pid(), small, sizeof small), 0);
  EXPECT_STREQ(small, "qse");
  EXPECT_EQ(map.GetProcNameFromPid(0x7ffffff0, name, sizeof name), -1);
}

TEST_F(ProcessMapTest, EachPartitionHasItsOwnBlock) {
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  pid_t child = fork();
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    // Set before the map is built, since the partition decides which block the map opens.
    os::env::set("QUILLOPARTITION", "2");
    HvProcessMap map;
    char ok = map.AddCurProcess() == 0 && hvGetPartition() == 2 ? 'y' : 'n';
    if (write(up[1], &ok, 1) != 1) _exit(2);
    char x;
    while (read(down[0], &x, 1) > 0) {
    }
    _exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  char ok = 0;
  ASSERT_EQ(read(up[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  EXPECT_TRUE(os::shm::exists("HVBRVPROCSHMEMBASE2"));
  // If the test itself runs in partition 2, both processes share one block and the comparison
  // would mean nothing.
  if (hvGetPartition() != 2) {
    HvProcessMap mine;  // this process's partition: a block of its own, without the child's slot
    int pid = 0;
    char name[512] = {};
    ASSERT_EQ(mine.GetProcNameFromPid(getpid(), name, sizeof name), 0);
    // The child is registered under this same program name, so a count of 0 shows that its slot
    // lies in another block.
    EXPECT_EQ(mine.GetPSInstanceNum(name, &pid), 0);
  }
  ::close(down[1]);
  waitpid(child, nullptr, 0);
  ::close(up[0]);
  // With the child ended, nothing holds the block of partition 2 any longer, even though the child
  // never cleaned up.
  EXPECT_FALSE(os::shm::exists("HVBRVPROCSHMEMBASE2"));
}
