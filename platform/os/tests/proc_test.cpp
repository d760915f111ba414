/*
 * Starts, watches and ends real processes, and checks the command interpreter that runs command
 * lines without a shell. Most tests run the layer's test program with a subcommand and judge by
 * its exit code or by a file it wrote. Its record command matters most: it writes down the
 * arguments it received, which shows how a command line was split. Files go below the fixture's
 * root, and tests that change the environment put it back themselves.
 */
#include "os/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/clock.h"
#include "os/env.h"
#include "os/root.h"
#include "os/testing.h"
#include "os/text.h"
#include "testing/fixture.h"

namespace {
namespace fs = std::filesystem;
using os::proc::Process;
using os::proc::StartOptions;
using Mode = os::proc::StartOptions::Mode;

class ProcTest : public hvtest::RootTest {
 protected:
  std::string prog() const { return os::testing::testProgramPath(); }
  // Returns the whole file, or an empty string if it cannot be opened. Tests that wait for a file
  // rely on that.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ProcTest, CopiedProgramListsUnderItsShortName) {
  // The listed name ends at the first dot, so nhvtest.x.bin must show up as nhvtest and not as
  // nhvtest.x.
  const std::string copy = rootPath() + "/nhvtest.x.bin";
  fs::copy_file(prog(), copy);
  fs::permissions(copy, fs::perms::owner_all);
  os::env::Block env = os::env::Block::current();
  // The copy lies outside the build's directories, so it is told where to find the shared
  // libraries.
  env.set("LD_LIBRARY_PATH", os::root::libDir());
  StartOptions o;
  // Only the address is stored, so env has to live until start has returned.
  o.environment = &env;
  Process p;
  ASSERT_EQ(os::proc::start({copy, "sleep", "60000"}, o, &p), 0u);
  ASSERT_TRUE(p.running());

  auto info = os::proc::query(p.pid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "nhvtest");
  EXPECT_EQ(info->ppid, os::proc::currentPid());
  EXPECT_EQ(os::proc::parentPid(p.pid()), os::proc::currentPid());
  os::proc::BasicInfo bi{};
  ASSERT_EQ(os::proc::queryBasicInfo(p.pid(), bi), 0u);
  // 259 is the Windows status STILL_ACTIVE, reported while the process runs.
  EXPECT_EQ(bi.exitStatus, 259);
  EXPECT_EQ(bi.parentPid, os::proc::currentPid());

  int found = 0;
  for (auto& i : os::proc::list())
    if (os::text::asciiEqual(i.name, "NHVTEST") && i.pid == p.pid()) ++found;
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(os::proc::isAlive(p.pid()));
  EXPECT_TRUE(os::proc::isAlive(os::proc::currentPid()));

  // Kept for the checks after the process has ended.
  const auto pid = p.pid();
  EXPECT_EQ(p.exitCode(), os::proc::kStillActive);
  ASSERT_EQ(p.terminate(1), 0u);
  EXPECT_EQ(p.wait(5000), os::sync::Wait::Signaled);
  // An end by signal counts as 128 plus the signal number, so SIGKILL gives 137 and not the 1
  // passed to terminate.
  EXPECT_EQ(p.exitCode(), 128u + 9);
  EXPECT_FALSE(os::proc::isAlive(pid));
  EXPECT_FALSE(os::proc::query(pid));
}

TEST_F(ProcTest, ListIsInAscendingPidOrderAndBounded) {
  auto all = os::proc::list();
  ASSERT_FALSE(all.empty());
  // Strictly less, so a pid listed twice fails too.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].pid, all[i].pid);
  EXPECT_EQ(os::proc::list(1).size(), 1u);
}

TEST_F(ProcTest, NamesAndLookups) {
  EXPECT_EQ(os::proc::programName("/opt/x/qserver.exe"), "qserver");
  EXPECT_EQ(os::proc::programName("nhvtest.x.bin"), "nhvtest");
  EXPECT_TRUE(os::text::asciiEqual("QSERVER", "qserver"));
  EXPECT_FALSE(os::text::asciiEqual("qserver", "qserver2"));
  // Bound to the name of this test binary; renaming the build target breaks it.
  EXPECT_EQ(os::proc::currentProgramName(), "os_proc_test");
  Process p;
  // Far above the highest pid Linux hands out, so no process can have it.
  EXPECT_EQ(Process::open(0x7ffffff0, os::proc::Query, p), os::err::kInvalidParameter);
  os::proc::BasicInfo bi{};
  EXPECT_EQ(os::proc::queryBasicInfo(0x7ffffff0, bi), os::err::kInvalidParameter);
}

TEST_F(ProcTest, WaitModeGivesTheExitCode) {
  int code = -1;
  StartOptions o;
  o.mode = Mode::Wait;
  ASSERT_EQ(os::proc::start({"os_testprog", "exit", "3"}, o, nullptr, &code), 0u);
  EXPECT_EQ(code, 3);
  // A missing program is an error of start itself, not an exit code of a child.
  EXPECT_EQ(os::proc::start({"no-such-program-here", "x"}, o, nullptr, &code), os::err::kNotFound);
}

TEST_F(ProcTest, ClosedHandleOfARunningChildLeavesNoZombie) {
  Process p;
  ASSERT_EQ(os::proc::start({"os_testprog", "sleep", "50"}, {}, &p), 0u);
  const pid_t pid = static_cast<pid_t>(p.pid());
  // The child still sleeps at this point, so it has to be collected after its handle is gone.
  p.close();
  bool gone = false;
  // Waits up to five seconds for a child that sleeps only 50 ms.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;  // a zombie could still be signalled
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(ProcTest, DetachedProgramIsNotOurChild) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // so that the test can still collect it
  StartOptions o;
  o.mode = Mode::Detached;
  Process p;
  ASSERT_EQ(os::proc::start({"os_testprog", "sleep", "60000"}, o, &p), 0u);
  ASSERT_TRUE(p.valid());
  EXPECT_TRUE(p.running());
  // A session of its own keeps the program apart from the terminal and signals of ours.
  EXPECT_NE(getsid(static_cast<pid_t>(p.pid())), getsid(0));
  const pid_t pid = static_cast<pid_t>(p.pid());
  ASSERT_EQ(p.terminate(1), 0u);
  EXPECT_EQ(p.wait(5000), os::sync::Wait::Signaled);
  // Collects the program if it is still there to collect; WNOHANG keeps this from blocking
  // otherwise.
  waitpid(pid, nullptr, WNOHANG);
  EXPECT_EQ(os::proc::start({"no-such-program-here"}, o, &p), os::err::kNotFound);
}

TEST_F(ProcTest, InheritHandlesDecidesWhatTheChildCanWrite) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // inheritable on purpose
  const std::string fd = std::to_string(fds[1]);
  StartOptions o;
  o.mode = Mode::Wait;
  int code = -1;
  ASSERT_EQ(os::proc::start({"os_testprog", "write-fd", fd}, o, nullptr, &code), 0u);
  EXPECT_EQ(code, 0);
  o.inheritHandles = false;
  ASSERT_EQ(os::proc::start({"os_testprog", "write-fd", fd}, o, nullptr, &code), 0u);
  // With the descriptor not passed on, the child's write fails, and write-fd turns that into exit
  // code 1.
  EXPECT_EQ(code, 1);
  // With the write end closed, the read below meets end of file instead of blocking if nothing was
  // written.
  close(fds[1]);
  char buf[64] = {};
  // Exactly the 8 bytes of the first child; had the second one written too, there would be 16.
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "written\n");
  close(fds[0]);
}

TEST_F(ProcTest, EnvironmentWorkingDirectoryAndConsoleLog) {
  os::env::Block env = os::env::Block::current();
  env.set("HV_PROBE", "probe value");
  StartOptions o;
  o.mode = Mode::Wait;
  o.newConsole = true;
  o.environment = &env;
  int code = -1;
  ASSERT_EQ(os::proc::start({"os_testprog", "env", "HV_PROBE"}, o, nullptr, &code), 0u);
  EXPECT_EQ(code, 0);
  // With a new console, the output goes to a log below the root that is named after the program.
  EXPECT_EQ(slurp(rootPath() + "/console/os_testprog.log"), "probe value\n");

  // Relative paths resolve in the working directory given.
  o.newConsole = false;
  o.workingDirectory = rootPath();
  ASSERT_EQ(os::proc::start({"os_testprog", "record", "rec.txt", "here"}, o, nullptr, &code), 0u);
  EXPECT_EQ(code, 0);
  EXPECT_NE(slurp(rootPath() + "/rec.txt").find("here"), std::string::npos);
}

TEST_F(ProcTest, SplitCommandLine) {
  // Quotes group blanks into one word, a backslash keeps a quote as a character, and an empty pair
  // of quotes gives an empty word. Shell signs such as $( and | have no meaning and stay in their
  // words.
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"  a\tb  ", {"a", "b"}},
      {"hvpage.exe /m:\"disk full on C\"", {"hvpage.exe", "/m:disk full on C"}},
      {"\"a \\\"quoted\\\" word\" x", {"a \"quoted\" word", "x"}},
      {"a \"\" b", {"a", "", "b"}},
      {"echo $(touch x); `id` | y", {"echo", "$(touch", "x);", "`id`", "|", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(os::proc::splitCommandLine(c.line), c.words) << c.line;
}

TEST_F(ProcTest, CommandInterpreterRunsNoShell) {
  const std::string rec = rootPath() + "/args.txt";
  const std::string marker = rootPath() + "/x";
  const std::string line =
      "os_testprog record \"" + rec + "\" \"$(touch " + marker + ")\" ; `touch " + marker + "` >" + marker;
  EXPECT_EQ(os::proc::runCommand(line), 0);
  EXPECT_FALSE(fs::exists(marker));
  // The recorder puts one blank before each argument, and the force field is empty, hence "force=
  // ". The semicolon, the backquotes and the > must all arrive as text.
  EXPECT_EQ(slurp(rec), "force= $(touch " + marker + ") ; `touch " + marker + "` >" + marker + "\n");

  EXPECT_EQ(os::proc::runCommand("os_testprog exit 4"), 4);
  // As in a POSIX shell, 127 stands for a program that was not found and 126 for a file that
  // cannot be executed.
  EXPECT_EQ(os::proc::runCommand("no-such-program-here arg"), 127);
  const std::string plain = rootPath() + "/plain.txt";
  std::ofstream(plain) << "data";
  chmod(plain.c_str(), 0644);
  EXPECT_EQ(os::proc::runCommand(plain), 126);
}

TEST_F(ProcTest, CommandWordsAreArgumentsAsTheyStand) {
  const std::string rec = rootPath() + "/words.txt";
  const std::string marker = rootPath() + "/y";
  // Quotes and blanks inside a word neither end it nor start another argument.
  EXPECT_EQ(os::proc::runCommandWords({"os_testprog", "record", rec, "a \" b", "\"; touch " + marker}), 0);
  EXPECT_EQ(slurp(rec), "force= a \" b \"; touch " + marker + "\n");
  EXPECT_FALSE(fs::exists(marker));
  // START is handled by the interpreter itself, in either case; with /WAIT it gives back the
  // program's exit code.
  EXPECT_EQ(os::proc::runCommandWords({"START", "/WAIT", "os_testprog", "exit", "3"}), 3);
  const std::string src = rootPath() + "/with blank.txt";
  std::ofstream(src) << "x";
  EXPECT_EQ(os::proc::runCommandWords({"copy", src, rootPath() + "/copied.txt"}), 0);
  EXPECT_EQ(os::proc::runCommandWords({"del", src}), 0);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(slurp(rootPath() + "/copied.txt"), "x");
  EXPECT_EQ(os::proc::runCommandWords({}), 1);
}

TEST_F(ProcTest, StartInTheBackgroundReturnsAtOnce) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(os::proc::runCommand("start /MIN os_testprog sleep 5000"), 0);
  // The program sleeps for five seconds, so returning within one shows that nobody waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(os::proc::runCommand("START /WAIT os_testprog exit 5"), 5);
  EXPECT_EQ(os::proc::runCommand("start /MIN no-such-program-here"), 1);
  // A program named by its absolute path is the program, not one more switch.
  const std::string rec = rootPath() + "/started.txt";
  EXPECT_EQ(os::proc::runCommand("start /MIN /B \"" + os::testing::testProgramPath() + "\" record \"" + rec +
                                 "\" one"),
            0);
  // Start does not wait for the program, so the file may appear later; look for up to three
  // seconds.
  for (int i = 0; i < 300 && slurp(rec).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slurp(rec), "force= one\n");
}

TEST_F(ProcTest, BuiltInCopyAndDelWithWildcards) {
  const std::string src = rootPath() + "/src", dst = rootPath() + "/dst";
  fs::create_directories(src);
  fs::create_directories(dst);
  for (auto n : {"a.LOG", "b.log", "c.txt"}) std::ofstream(src + "/" + n) << n;
  // The pattern ignores case, so *.log takes a.LOG as well.
  EXPECT_EQ(os::proc::runCommand("copy \"" + src + "/*.log\" \"" + dst + "\""), 0);
  EXPECT_TRUE(fs::exists(dst + "/a.LOG"));
  EXPECT_TRUE(fs::exists(dst + "/b.log"));
  EXPECT_FALSE(fs::exists(dst + "/c.txt"));
  EXPECT_EQ(os::proc::runCommand("COPY \"" + src + "/c.txt\" \"" + dst + "/renamed.txt\""), 0);
  EXPECT_EQ(slurp(dst + "/renamed.txt"), "c.txt");
  // Two files match, and the target is not a directory that could hold both.
  EXPECT_EQ(os::proc::runCommand("copy \"" + src + "/*.log\" \"" + dst + "/one-file\""), 1);
  EXPECT_EQ(os::proc::runCommand("copy \"" + src + "/*.none\" \"" + dst + "\""), 1);

  EXPECT_EQ(os::proc::runCommand("del \"" + dst + "/?.log\""), 0);
  EXPECT_FALSE(fs::exists(dst + "/a.LOG"));
  EXPECT_FALSE(fs::exists(dst + "/b.log"));
  EXPECT_TRUE(fs::exists(dst + "/renamed.txt"));
  // The files went with the first del, and a pattern that matches nothing is a failure.
  EXPECT_EQ(os::proc::runCommand("del \"" + dst + "/?.log\""), 1);
}

TEST_F(ProcTest, FindProgramDropsWindowsSuffixes) {
  const std::string bin = rootPath() + "/bin";
  fs::create_directories(bin);
  fs::create_symlink(prog(), bin + "/hvtest");
  // PATH belongs to the whole process, so it is restored at the end. The checks between are
  // EXPECTs, which do not leave the test early when they fail.
  const auto oldPath = os::env::get("PATH");
  os::env::set("PATH", "/nonexistent:" + bin);
  EXPECT_EQ(os::proc::findProgram("hvtest.exe"), bin + "/hvtest");
  EXPECT_EQ(os::proc::findProgram("HVTEST.EXE"), std::nullopt);  // names stay case-sensitive
  EXPECT_EQ(os::proc::findProgram("os_testprog"), prog());       // the suite's directory comes first
  EXPECT_EQ(os::proc::runCommand("hvtest.exe exit 6"), 6);
  // The suffix is dropped from a full path too, and the result names the link, not its target.
  EXPECT_EQ(os::proc::findProgram(bin + "/hvtest.exe"), bin + "/hvtest");
  EXPECT_EQ(os::proc::findProgram("missing.exe"), std::nullopt);
  if (oldPath)
    os::env::set("PATH", *oldPath);
  else
    os::env::unset("PATH");
}

TEST_F(ProcTest, WindowSubsystemPrefix) {
  // No setting gives the default prefix, NONE in either case gives an empty one, and other text is
  // used with a blank after it: cmd becomes "cmd ".
  struct Case {
    std::optional<std::string> setting;
    const char* prefix;
  } cases[] = {{std::nullopt, "start /MIN "}, {"NONE", ""}, {"none", ""}, {"cmd", "cmd "}};
  for (const auto& c : cases) EXPECT_EQ(os::proc::windowSubsystemPrefix(c.setting), c.prefix);
}
}  // namespace
