// OQServerAddin: status lines, server-log lines and the stop request, in a process of its own data
// directory and in a task that a real server starts, tells and stops.
#include <gtest/gtest.h>
#include <quillo/ocppq801.h>
#include <quillo/qnet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "state_lines.h"
#include "testing/servers.h"

namespace {

using hvtest::console;
using hvtest::serverLogTexts;
using hvtest::waitFor;
using qtest::statusLines;
using Line = qtest::StatusLine;

// The session is opened by each test.
class OQAddinLocal : public hvtest::GroupwareRootTest {
 protected:
  // Nothing is started here, which lets the first test call GetServerAddin while the session is
  // still closed.
  OQAddinLocal() {
    options_.start = hvtest::GroupwareOptions::Start::Nothing;
    options_.settings = {{"TaskIdleYield", "1"}};
  }
  void SetUp() override {
    // This variable hands a task the descriptor of its control pipe. One inherited from the
    // environment would make this process pass for a task that a server started, and the stop
    // checks would read from it.
    unsetenv("QUILLO_TASK_FD");
    GroupwareRootTest::SetUp();
  }
  void TearDown() override {
    session_.Term();
    GroupwareRootTest::TearDown();
  }
};

TEST_F(OQAddinLocal, StatusLinesBelongToTheirObject) {
  OQServerAddin addin;
  EXPECT_EQ(session_.GetServerAddin(addin, "HV Info 28.01", "Initializing"), OQ_ERR_NOT_OPEN);
  ASSERT_EQ(session_.Initialize(801, 0, nullptr, 1, ini_.c_str()), 0u);
  // The failed GetServerAddin above left the object unbound, so it has no line to write to.
  EXPECT_EQ(addin.SetStatusLineText("x"), OQ_ERR_NOT_OPEN);
  EXPECT_EQ(session_.GetServerAddin(addin, "", "Initializing"), OQ_ERR_BAD_ARG);
  ASSERT_EQ(session_.GetServerAddin(addin, "HV Info 28.01", "Initializing"), 0u);
  const int64_t pid = ::getpid();
  // A line holds process id, name, text and a mark that is 1 on the process's default line; the
  // first line made gets that mark.
  EXPECT_EQ(statusLines(data_), (std::vector<Line>{{pid, "HV Info 28.01", "Initializing", 1}}));

  {
    OQServerAddin second;
    ASSERT_EQ(session_.GetServerAddin(second, "HVSemTimeout 28.01", "Waiting"), 0u);
    ASSERT_EQ(addin.SetStatusLineText("Listening"), 0u);
    EXPECT_EQ(statusLines(data_), (std::vector<Line>{{pid, "HV Info 28.01", "Listening", 1},
                                                     {pid, "HVSemTimeout 28.01", "Waiting", 0}}));
    // Setting the default text also moves the mark: this line goes from 0 to 1 and the first one
    // from 1 to 0. The percent sign shows that the text is not used as a format.
    ASSERT_EQ(second.SetDefaultStatusLineText("Parsing 100%s"), 0u);
    EXPECT_EQ(statusLines(data_), (std::vector<Line>{{pid, "HV Info 28.01", "Listening", 0},
                                                     {pid, "HVSemTimeout 28.01", "Parsing 100%s", 1}}));
  }  // the destructor takes its line away
  // The mark is not handed back when the default line goes, so the remaining line keeps its 0.
  EXPECT_EQ(statusLines(data_), (std::vector<Line>{{pid, "HV Info 28.01", "Listening", 0}}));

  // Binding the object again gives up its old line; Release drops the new one.
  ASSERT_EQ(session_.GetServerAddin(addin, "HV AZL", "loading..."), 0u);
  auto lines = statusLines(data_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::get<1>(lines[0]), "HV AZL");
  ASSERT_EQ(addin.Release(), 0u);
  EXPECT_TRUE(statusLines(data_).empty());
  EXPECT_EQ(addin.SetDefaultStatusLineText("x"), OQ_ERR_NOT_OPEN);
  // Releasing twice is allowed: with no line left the call still returns 0.
  EXPECT_EQ(addin.Release(), 0u);

  // A process that no server started is never asked to stop.
  EXPECT_FALSE(addin.ShouldAddinTerminate());
  EXPECT_FALSE(addin.Idle());

  // The switch holds for the whole process, so it must be off again before other tests that
  // compare returned statuses.
  OQSetThrowAllErrorsGlobal(1);
  EXPECT_THROW(addin.SetStatusLineText("x"), OQSTATUS);
  OQSetThrowAllErrorsGlobal(0);
}

TEST_F(OQAddinLocal, LogMessagesAreWrittenAsTheyAre) {
  ASSERT_EQ(session_.Initialize(801, 0, nullptr, 1, ini_.c_str()), 0u);
  OQServerAddin addin;
  ASSERT_EQ(session_.GetServerAddin(addin, "HVSemTimeout 28.01", "Initializing"), 0u);
  ASSERT_EQ(addin.AppendLogMessage("Halvern Semaphore Timeout Parser: 100% %s %n"), 0u);
  ASSERT_EQ(addin.AppendLogMessage("Version 28.01"), 0u);
  EXPECT_EQ(serverLogTexts(),
            (std::vector<std::string>{"Halvern Semaphore Timeout Parser: 100% %s %n", "Version 28.01"}));
}

class OQAddinServer : public hvtest::ServersTest {};

TEST_F(OQAddinServer, TaskShowsItsLinesTakesTellsAndStopsWhenAsked) {
  hvtest::Server& server = startServer("CN=Addin/O=Test", {{"TaskIdleYield", "10"}}, {"oqaddintaskprog"});
  ASSERT_TRUE(server.running());
  runAs(server);

  std::string tasks;
  // The task comes up on its own time, so the console is polled; the last answer is kept in tasks
  // for the failure message.
  ASSERT_TRUE(waitFor([&] { return (tasks = console("show tasks")).find("Idle") != std::string::npos; }))
      << tasks;
  // Names are padded to 30 columns: 10 letters and 20 spaces here, 12 letters and 18 spaces for
  // the worker below.
  EXPECT_NE(tasks.find("Addin Task" + std::string(20, ' ') + "Idle\n"), std::string::npos) << tasks;
  EXPECT_NE(tasks.find("Addin Worker" + std::string(18, ' ') + "Waiting"), std::string::npos) << tasks;

  EXPECT_EQ(console("tell oqaddintaskprog check the disks"), "Told 1 task(s) oqaddintaskprog");
  // The text comes back through the task itself: it takes the message and shows it in its status
  // line, so this also needs polling.
  ASSERT_TRUE(
      waitFor([&] { return console("show tasks").find("Told: check the disks") != std::string::npos; }));
  auto lines = statusLines(server.dataDir());
  ASSERT_EQ(lines.size(), 3u);  // the server's own line, then the task's two
  EXPECT_EQ(std::get<1>(lines[1]), "Addin Task");
  EXPECT_EQ(std::get<3>(lines[1]), 0);
  EXPECT_EQ(std::get<1>(lines[2]), "Addin Worker");
  EXPECT_EQ(std::get<3>(lines[2]), 1);

  // The word quit is taken as a stop request and not as text for the task, which the different
  // answer shows.
  EXPECT_EQ(console("tell oqaddintaskprog quit"), "Told 1 task(s) oqaddintaskprog to quit");
  ASSERT_TRUE(waitFor([&] {
    auto log = serverLogTexts();
    return std::find(log.begin(), log.end(), "Addin Task: asked to stop") != log.end();
  }));
  // The log line comes before the task's end, so its status lines may stay for a moment and are
  // waited for separately.
  EXPECT_TRUE(waitFor([&] { return console("show tasks").find("Addin") == std::string::npos; }));
  auto log = serverLogTexts();
  EXPECT_NE(std::find(log.begin(), log.end(), "Addin Task: loaded at 100% %s"), log.end());
}

}  // namespace

// A task tells a server that went away from one that asked it to stop. The control pipe is taken once per
// process, so each case runs this program again, in the case below.
TEST(TaskControl, DISABLED_ATaskWhosePipeEnds) {
  const char* asked = std::getenv("HV_TASK_STOP_ASKED");
  if (!asked) GTEST_SKIP() << "run by the case below";
  int p[2];
  if (::pipe(p) != 0) ::_exit(10);
  ::setenv("QUILLO_TASK_FD", std::to_string(p[0]).c_str(), 1);
  // This first call takes the pipe. Its write end is still open and nothing was sent, so the
  // answer must be no.
  if (qcTaskShouldStop()) ::_exit(11);
  // The request has to be in the pipe before the write end closes, so that the reader meets it
  // ahead of the end.
  if (*asked == '1' && ::write(p[1], "QUIT\n", 5) != 5) ::_exit(12);
  ::close(p[1]);
  // Waits at most 3000 times 10 ms, about 30 seconds, for the end of the pipe to be noticed.
  for (int i = 0; i < 3000 && !qcTaskShouldStop(); ++i) ::usleep(10000);
  if (!qcTaskShouldStop()) ::_exit(13);
  ::_exit(qcTaskServerGone() == (*asked == '1' ? 0 : 1) ? 0 : 14);
}

TEST(TaskControl, APipeThatEndsWithoutAStopRequestMeansTheServerIsGone) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "stop asked" : "server gone");
    // The child replaces itself with this same program, so it starts with no control pipe taken
    // and reports its result through its exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("HV_TASK_STOP_ASKED", asked ? "1" : "0", 1);
      ::execl("/proc/self/exe", "oq_addin_test", "--gtest_also_run_disabled_tests",
              "--gtest_filter=TaskControl.DISABLED_ATaskWhosePipeEnds", static_cast<char*>(nullptr));
      ::_exit(9);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "9: not run, 13: never stopped, 14: the wrong reason";
  }
}
