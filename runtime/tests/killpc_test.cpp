#include "hvrt/killpc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hvrt/hvprocid.h"
#include "os/clock.h"
#include "os/proc.h"
#include "testing/fixture.h"

namespace {
// A copy of sleep(1) under a name of the test's own, so that no other test's processes share it.
class Sleeper {
 public:
  Sleeper(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::skip_existing);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    os::proc::StartOptions o;
    o.searchPath = false;
    o.inheritHandles = false;
    os::proc::start({path, "30"}, o, &proc_);
    // Registered names are compared with the running program's: wait until the child has been executed.
    const std::string expected = os::proc::programName(path);
    for (int i = 0; i < 400; ++i) {
      auto info = os::proc::query(proc_.pid());
      if (info && info->name == expected) break;
      usleep(5000);
    }
  }
  ~Sleeper() {
    if (proc_.running()) proc_.terminate(9);
    proc_.wait(5000);
  }
  std::uint32_t pid() const { return proc_.pid(); }
  bool running() const { return proc_.running(); }
  // A killed process ends a moment after the signal: wait (in real time) for it.
  bool ended() const { return proc_.wait(5000) == os::sync::Wait::Signaled; }
  std::uint32_t exitCode() const { return proc_.exitCode(); }

 private:
  os::proc::Process proc_;
};

class KillTest : public hvtest::RootTest {
 protected:
  // Unique per test process: ctest runs tests in parallel.
  std::string unique(const std::string& stem) const { return stem + std::to_string(getpid()); }
  std::string exe(const std::string& name) const { return rootPath() + "/bin/" + name + ".exe"; }
  os::clock::Fake clock_{os::clock::WallTime{1700000000, 0}};  // the 500 ms pauses pass at once
};
}  // namespace

TEST_F(KillTest, FindersCountByNameWithoutCase) {
  const std::string name = unique("kfind");
  Sleeper a(exe(name)), b(exe(name));
  std::uintptr_t pid = 0;
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(GetAppPID(upper.c_str(), &pid), 2);
  EXPECT_EQ(pid, std::max(a.pid(), b.pid()));  // last in process order
  std::uint32_t ids[1] = {0};
  EXPECT_EQ(GetAllAppPID(name.c_str(), ids, 1), 2);  // counted beyond the capacity, written within it
  EXPECT_EQ(ids[0], std::min(a.pid(), b.pid()));
  std::uintptr_t untouched = 7;
  EXPECT_EQ(GetAppPID("no-such-program-here", &untouched), 0);
  EXPECT_EQ(untouched, 7u);
}

TEST_F(KillTest, KillProcessEndsEveryInstance) {
  EXPECT_EQ(KillProcess(unique("nobody").c_str()), -2);
  const std::string name = unique("kthree");
  std::vector<std::unique_ptr<Sleeper>> s;
  for (int i = 0; i < 3; ++i) s.push_back(std::make_unique<Sleeper>(exe(name)));
  EXPECT_EQ(KillProcess(name.c_str()), 0);
  for (auto& p : s) {
    EXPECT_TRUE(p->ended());
  }
  std::uintptr_t pid = 0;
  EXPECT_EQ(GetAppPID(name.c_str(), &pid), 0);
}

TEST_F(KillTest, ParentIdOfAChild) {
  Sleeper s(exe(unique("kparent")));
  os::proc::BasicInfo info{};
  ASSERT_EQ(hvGetParentID(s.pid(), 0, &info, sizeof info), 1);
  EXPECT_EQ(info.parentPid, static_cast<std::uint64_t>(getpid()));
  EXPECT_EQ(hvGetParentID(0x7ffffff0, 0, &info, sizeof info), 0);
  char tiny[4];
  EXPECT_EQ(hvGetParentID(s.pid(), 0, tiny, sizeof tiny), 0);  // never written past
}

TEST_F(KillTest, KillAllQuilloProcsSparesTheCallerAndForeignLoggers) {
  Sleeper server(exe("qserver")), task(exe("qamgr")), watchdog(exe("hvcrdmon"));
  Sleeper logger(exe("qlogasio"));  // its parent is this test, not the registered server
  {
    HvProcessMap map;
    ASSERT_EQ(map.AddCurProcess(), 0);
    ASSERT_EQ(map.AddProcess(static_cast<int>(server.pid()), "qserver"), 0);
    ASSERT_EQ(map.AddProcess(static_cast<int>(task.pid()), "qamgr"), 0);
    ASSERT_EQ(map.AddProcess(static_cast<int>(watchdog.pid()), "hvcrdmon"), 0);
    EXPECT_EQ(HaveQuilloProcs(), 4);
    const std::string log = rootPath() + "/kill.log";
    EXPECT_EQ(KillAllQuilloProcs(log.c_str()), 0);
    EXPECT_TRUE(server.ended());
    EXPECT_TRUE(task.ended());
    EXPECT_TRUE(watchdog.ended());
    EXPECT_TRUE(logger.running());
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("TerminateProcess, qserver."), std::string::npos);
    EXPECT_NE(text.str().find("TerminateProcess, qamgr."), std::string::npos);
    EXPECT_EQ(text.str().find("qlogasio"), std::string::npos);
    EXPECT_EQ(HaveQuilloProcs(), 1);  // only the caller is left
    map.RemoveCurProcess();
    EXPECT_EQ(HaveQuilloProcs(), 0);
  }
}
