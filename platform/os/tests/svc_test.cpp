/*
 * Runs os::svc against real processes: each test installs services in a temporary root, has the
 * test program act as the service, and steers it with start, control, query and remove. The usual
 * path is install, start, waitForState until Running, then controls, because a service that is
 * still starting refuses them. The fixture remembers the installed names, so that teardown can
 * find and kill programs that a failed test left behind. One test steps below the calls and writes
 * the state file and the control fifo itself, to play a second instance.
 */
#include "os/svc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "os/fs.h"
#include "os/path.h"
#include "os/proc.h"
#include "os/root.h"
#include "os/testing.h"
#include "testprog_child.h"

namespace {
// The design's 30-second waits pass 10 times faster in these tests (and every wait given here is scaled).
const bool kFast = (setenv("HALVERN_TIME_FACTOR", "10", 1), true);

class SvcTest : public ::testing::Test {
 protected:
  // The comma operator makes kFast true whatever setenv returned, so this check uses the constant
  // but does not prove that the variable was set.
  void SetUp() override { ASSERT_TRUE(kFast); }
  void TearDown() override {
    // Leave no service program running.
    for (const auto& n : installed_) {
      os::svc::Status s;
      // The pid must be non-zero here, since kill with pid 0 signals the caller's whole process
      // group. A service that the test has already removed fails the query and is skipped.
      if (os::svc::query(n, s) == os::err::kOk && s.pid && s.state != os::svc::State::Stopped)
        ::kill(static_cast<pid_t>(s.pid), SIGKILL);
    }
  }
  // The name is recorded only after a successful install, so teardown queries just what was
  // installed. The assertion returns from this helper alone: after a failed install the calling
  // test goes on and fails at its next step.
  void installService(const std::string& name, const std::string& flags = "",
                      const std::string& display = "") {
    os::svc::Config c;
    c.name = name;
    c.displayName = display.empty() ? name : display;
    // Program and name are quoted so that blanks keep each of them one word, while the flags stay
    // unquoted so that "--linger 30000" arrives as two words.
    c.imagePath = "\"" + os::testing::testProgramPath() + "\" service \"" + name + "\" " + flags;
    ASSERT_EQ(os::svc::install(c), os::err::kOk);
    installed_.push_back(name);
  }
  // TearDown runs before the members are destroyed, so the root and its service table are still
  // there for the queries.
  os::testing::TempRoot root_;
  std::vector<std::string> installed_;
};
}  // namespace

TEST_F(SvcTest, StartPauseContinueStop) {
  installService("Halvern Recycle Service", "--accept-pause");
  // Started by a lower-case spelling of the installed name: lookup ignores case.
  ASSERT_EQ(os::svc::start("halvern recycle service"), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState("Halvern Recycle Service", os::svc::State::Running, 100000), os::err::kOk);
  EXPECT_EQ(os::svc::start("Halvern Recycle Service"), os::err::kServiceAlreadyRunning);
  os::svc::Status s;
  ASSERT_EQ(os::svc::query("Halvern Recycle Service", s), os::err::kOk);
  const std::uint32_t pid = s.pid;
  EXPECT_TRUE(os::proc::isAlive(pid));
  EXPECT_EQ(s.type, 16u);
  // This mask belongs to a service run with --accept-pause; RefusedControls shows that Pause is
  // refused without that flag.
  EXPECT_EQ(s.controlsAccepted, 3u);

  os::svc::Status after;
  ASSERT_EQ(os::svc::control("Halvern Recycle Service", os::svc::Pause, &after), os::err::kOk);
  EXPECT_EQ(after.state, os::svc::State::Paused);
  ASSERT_EQ(os::svc::query("Halvern Recycle Service", s), os::err::kOk);
  // Compared as a number, so that the value behind Paused is pinned as well as its name.
  EXPECT_EQ(static_cast<std::uint32_t>(s.state), 7u);
  ASSERT_EQ(os::svc::control("Halvern Recycle Service", os::svc::Continue, &after), os::err::kOk);
  EXPECT_EQ(after.state, os::svc::State::Running);
  EXPECT_EQ(os::svc::control("Halvern Recycle Service", os::svc::Interrogate, &after), os::err::kOk);
  // A code that is no known control gets its own error, different from the one for a known control
  // that the service does not accept at the moment.
  EXPECT_EQ(os::svc::control("Halvern Recycle Service", 77), os::err::kInvalidServiceControl);

  ASSERT_EQ(os::svc::control("Halvern Recycle Service", os::svc::Stop, &after), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState("Halvern Recycle Service", os::svc::State::Stopped, 100000), os::err::kOk);
  // Stopped can be reported while the process is still ending, so its exit is polled for up to 200
  // times 10 ms, about 2 s.
  for (int i = 0; i < 200 && os::proc::isAlive(pid); ++i) usleep(10000);
  EXPECT_FALSE(os::proc::isAlive(pid));
  EXPECT_EQ(os::svc::control("Halvern Recycle Service", os::svc::Stop), os::err::kServiceNotActive);
  // A stopped service starts again.
  ASSERT_EQ(os::svc::start("Halvern Recycle Service"), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState("Halvern Recycle Service", os::svc::State::Running, 100000), os::err::kOk);
  EXPECT_EQ(os::svc::control("Halvern Recycle Service", os::svc::Stop), os::err::kOk);
}

TEST_F(SvcTest, AProgramPathWithABlankStartsQuotedOrAsStoredBefore) {
  // The test program in a directory whose name holds a blank; the unquoted form is what installers stored
  // before they quoted: its program is the shortest run of words that names a file.
  const std::string dir = root_.path() + "/Program Files";
  // A link to the test program's own directory gives a path with a blank without copying the
  // program.
  ASSERT_EQ(::symlink(os::path::dirName(os::testing::testProgramPath()).c_str(), dir.c_str()), 0);
  const std::string program = dir + "/os_testprog";
  // In the unquoted images the first word ends at "/Program", which names no file; adding the next
  // word gives "/Program Files/os_testprog", which does, and the rest are arguments. The third
  // image adds doubled blanks and a quoted argument.
  for (const std::string& image : {"\"" + program + "\" service Quoted", program + " service Unquoted",
                                   program + "  service   \"Unquoted Twice\""}) {
    SCOPED_TRACE(image);
    const std::vector<std::string> words = os::proc::splitCommandLine(image);
    // The service name is taken from the command line itself, so that the installed name and the
    // one the program receives agree. For the third image it is "Unquoted Twice", one word thanks
    // to its quotes.
    const std::string name = words.back();
    os::svc::Config c;
    c.name = name;
    c.displayName = name;
    c.imagePath = image;
    ASSERT_EQ(os::svc::install(c), os::err::kOk);
    installed_.push_back(name);
    ASSERT_EQ(os::svc::start(name), os::err::kOk);
    ASSERT_EQ(os::svc::waitForState(name, os::svc::State::Running, 100000), os::err::kOk);
    EXPECT_EQ(os::svc::control(name, os::svc::Stop), os::err::kOk);
    EXPECT_EQ(os::svc::waitForState(name, os::svc::State::Stopped, 100000), os::err::kOk);
  }
  // A first word that names no file, nor any longer run: the program is not found.
  os::svc::Config missing;
  missing.name = "Missing";
  missing.imagePath = dir + "/no such program service Missing";
  // Install accepts a path that leads to no program; the error comes only from start. No process
  // ever runs, so the name need not go into installed_.
  ASSERT_EQ(os::svc::install(missing), os::err::kOk);
  EXPECT_EQ(os::svc::start("Missing"), os::err::kServiceStartFailed);
}

TEST_F(SvcTest, RefusedControls) {
  // The delay is scaled like the other waits: 20000 ms become 2 s at factor 10, long enough for
  // the first Stop to meet a service that is still starting.
  installService("Halvern Paging Server", "--start-delay 20000");
  ASSERT_EQ(os::svc::start("Halvern Paging Server"), os::err::kOk);
  // Still starting: no control is accepted.
  EXPECT_EQ(os::svc::control("Halvern Paging Server", os::svc::Stop), os::err::kServiceCannotAcceptControl);
  ASSERT_EQ(os::svc::waitForState("Halvern Paging Server", os::svc::State::Running, 100000), os::err::kOk);
  // Now the service runs, but it was installed without --accept-pause, so Pause gets the same
  // refusal as the early Stop did, while Stop is accepted.
  EXPECT_EQ(os::svc::control("Halvern Paging Server", os::svc::Pause), os::err::kServiceCannotAcceptControl);
  EXPECT_EQ(os::svc::control("Halvern Paging Server", os::svc::Stop), os::err::kOk);
}

TEST_F(SvcTest, KilledServiceIsStoppedWithTheUnexpectedEnd) {
  installService("Halvern Lookout Server");
  ASSERT_EQ(os::svc::start("Halvern Lookout Server"), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState("Halvern Lookout Server", os::svc::State::Running, 100000), os::err::kOk);
  os::svc::Status s;
  ASSERT_EQ(os::svc::query("Halvern Lookout Server", s), os::err::kOk);
  os::proc::Process p;
  // Both rights are needed: Terminate for ending the process and Synchronize for waiting on it.
  ASSERT_EQ(os::proc::Process::open(s.pid, os::proc::Terminate | os::proc::Synchronize, p), os::err::kOk);
  p.terminate(9);
  p.wait(5000);
  // The query below must see a process that has gone, so its pid is polled for up to about 2 s
  // more after the wait.
  for (int i = 0; i < 200 && os::proc::isAlive(s.pid); ++i) usleep(10000);
  ASSERT_EQ(os::svc::query("Halvern Lookout Server", s), os::err::kOk);
  EXPECT_EQ(s.state, os::svc::State::Stopped);
  // The exit code tells an unexpected end from a normal stop, which the Stopped state alone could
  // not show.
  EXPECT_EQ(s.win32ExitCode, os::err::kServiceEndedUnexpectedly);
  EXPECT_EQ(os::svc::control("Halvern Lookout Server", os::svc::Stop), os::err::kServiceNotActive);
}

TEST_F(SvcTest, ProgramWithoutDispatcherTimesOutAndShellStartIsRefused) {
  installService("Silent", "--no-dispatcher");
  // Here start itself waits for the program to report and returns the time-out, so no waitForState
  // is needed before the query.
  EXPECT_EQ(os::svc::start("Silent"), os::err::kServiceRequestTimeout);
  os::svc::Status s;
  ASSERT_EQ(os::svc::query("Silent", s), os::err::kOk);
  EXPECT_EQ(s.state, os::svc::State::Stopped);

  // The same program and service name, but run directly by the test instead of through
  // os::svc::start: the dispatcher call is refused, and the child prints the error as its first
  // line.
  hvostest::Child fromShell({"service", "Silent"});
  EXPECT_EQ(fromShell.line(), "dispatcher 1510");
}

TEST_F(SvcTest, TableErrorsRemoveAndEnumerate) {
  os::svc::Status s;
  EXPECT_EQ(os::svc::query("nope", s), os::err::kServiceDoesNotExist);
  EXPECT_EQ(os::svc::start("nope"), os::err::kServiceDoesNotExist);
  EXPECT_EQ(os::svc::control("nope", os::svc::Stop), os::err::kServiceDoesNotExist);
  EXPECT_EQ(os::svc::remove("nope"), os::err::kServiceDoesNotExist);

  // Gives svcA to svcE with the display names "Service A" to "Service E"; the expected batches
  // below depend on these name lengths.
  for (char c = 'A'; c <= 'E'; ++c) installService(std::string("svc") + c, "", std::string("Service ") + c);
  os::svc::Config dup;
  // Differs from svcA only in case, which is enough to clash.
  dup.name = "SVCA";
  dup.imagePath = "x";
  EXPECT_EQ(os::svc::install(dup), os::err::kServiceExists);
  // The display name is matched without regard to case, and the result is the service name as it
  // was stored.
  EXPECT_EQ(os::svc::nameFromDisplayName("service c"), std::optional<std::string>("svcC"));

  std::vector<std::string> seen;
  std::uint32_t resume = 0;
  int batches = 0;
  os::Result r;
  // Reads the table through a 200-byte limit: two entries of 77 bytes take 154, a third would need
  // 231, so five entries come as 2, 2 and 1. resume carries the position from one call to the
  // next, and kMoreData asks for another round. The limit of 10 rounds ends the loop if the
  // position should never advance.
  do {
    std::vector<os::svc::Entry> batch;
    r = os::svc::enumerate(os::svc::Filter::All, os::svc::OwnProcess, 200, resume, batch);
    ASSERT_TRUE(r == os::err::kOk || r == os::err::kMoreData);
    EXPECT_LE(batch.size(), 2u);  // 77 bytes each
    for (auto& e : batch) seen.push_back(e.name);
    ++batches;
  } while (r == os::err::kMoreData && batches < 10);
  EXPECT_EQ(batches, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"svcA", "svcB", "svcC", "svcD", "svcE"}));

  // Removing a running service marks it; it leaves the table once it stops.
  ASSERT_EQ(os::svc::start("svcB"), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState("svcB", os::svc::State::Running, 100000), os::err::kOk);
  std::vector<os::svc::Entry> active;
  // Back to 0, or the new listing would go on from where the last one ended.
  resume = 0;
  EXPECT_EQ(os::svc::enumerate(os::svc::Filter::Active, 0, 4096, resume, active), os::err::kOk);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].name, "svcB");
  EXPECT_EQ(os::svc::remove("svcB"), os::err::kOk);
  // The mark already blocks a new start while the old program is still running.
  EXPECT_EQ(os::svc::start("svcB"), os::err::kServiceMarkedForDelete);
  ASSERT_EQ(os::svc::control("svcB", os::svc::Stop), os::err::kOk);
  os::svc::Config gone;
  // The entry goes some time after the Stop is accepted, so its absence is polled for before it is
  // asserted.
  for (int i = 0; i < 200 && os::svc::queryConfig("svcB", gone) == os::err::kOk; ++i) usleep(10000);
  EXPECT_EQ(os::svc::queryConfig("svcB", gone), os::err::kServiceDoesNotExist);
  EXPECT_EQ(os::svc::remove("svcA"), os::err::kOk);  // stopped: leaves at once
  EXPECT_EQ(os::svc::query("svcA", s), os::err::kServiceDoesNotExist);
}

TEST_F(SvcTest, NetStartAndStopExitCodes) {
  installService("Halvern Messaging Center", "", "Messaging Center");
  const std::string net = os::root::binDir() + "/net";
  // Runs the net program and returns its exit code. searchPath is off so that the one in the
  // root's binDir is used and no other; code stays -1 if the program could not be run, which
  // matches none of the expected values.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), net);
    os::proc::StartOptions o;
    o.mode = os::proc::StartOptions::Mode::Wait;
    o.searchPath = false;
    int code = -1;
    EXPECT_EQ(os::proc::start(args, o, nullptr, &code), os::err::kOk);
    return code;
  };
  EXPECT_EQ(run({"start", "Messaging Center"}), 0);  // by display name
  os::svc::Status s;
  ASSERT_EQ(os::svc::query("Halvern Messaging Center", s), os::err::kOk);
  // Checked without waitForState: net start has to return only after the service is running.
  EXPECT_EQ(s.state, os::svc::State::Running);
  EXPECT_EQ(run({"start", "Halvern Messaging Center"}), 2);  // already running
  EXPECT_EQ(run({"stop", "Halvern Messaging Center"}), 0);
  // The service is stopped by now. Exit code 2 stands for each refusal tried here: already
  // running, not active and unknown name.
  EXPECT_EQ(run({"stop", "Halvern Messaging Center"}), 2);
  EXPECT_EQ(run({"stop", "No Such Service"}), 2);
}

TEST_F(SvcTest, AStoppedInstanceNeverWritesOverItsSuccessorsState) {
  installService("Halvern Late Service", "--accept-pause");
  ASSERT_EQ(os::svc::start("Halvern Late Service"), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState("Halvern Late Service", os::svc::State::Running, 100000), os::err::kOk);
  os::svc::Status s;
  ASSERT_EQ(os::svc::query("Halvern Late Service", s), os::err::kOk);
  const std::uint32_t old = s.pid;
  // A successor's state, as a controller writes it once the first instance reported its stop: this live
  // process stands in for the successor.
  const std::string state = os::root::dir("services") + "/halvern%20late%20service.state";
  // Builds the whole state text with only the pid open, so that the same function writes the
  // successor's state and later restores the first instance's.
  const auto text = [&](std::uint32_t pid) {
    return "pid=" + std::to_string(pid) +
           "\ntype=16\nstate=4\naccepted=3\nwin32=0\nspecific=0\ncheckpoint=0\n" +
           "waithint=0\nhandled=0\ndispatcher=1\n";
  };
  ASSERT_EQ(os::fs::writeFileAtomic(state, text(os::proc::currentPid())), os::err::kOk);
  // The first instance still reads its controls: the count of the one it handles is written only where the
  // state still names it.
  int fifo =
      ::open((os::root::dir("services") + "/halvern%20late%20service.ctl").c_str(), O_WRONLY | O_NONBLOCK);
  // Opening a fifo for writing with O_NONBLOCK fails when nobody has it open for reading, so a
  // valid descriptor shows that the first instance is still listening.
  ASSERT_GE(fifo, 0);
  const std::uint32_t rec[2] = {1, os::svc::Interrogate};
  // One write of 8 bytes is far below PIPE_BUF, so the reader can't receive half a record.
  ASSERT_EQ(::write(fifo, rec, sizeof rec), static_cast<ssize_t>(sizeof rec));
  ::close(fifo);
  // Its reader takes a control within a poll of 20 ms and a write would land right after: what is checked is
  // that nothing comes, so the test gives it a time; on a slow machine it can only pass without a late write.
  usleep(500000);
  ASSERT_EQ(os::svc::query("Halvern Late Service", s), os::err::kOk);
  EXPECT_EQ(s.pid, os::proc::currentPid()) << "the stopped instance wrote its state over its successor's";
  // The first instance's state again, so that it is stopped as usual.
  ASSERT_EQ(os::fs::writeFileAtomic(state, text(old)), os::err::kOk);
  // Works again only because the state names the first instance once more.
  EXPECT_EQ(os::svc::control("Halvern Late Service", os::svc::Stop), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState("Halvern Late Service", os::svc::State::Stopped, 100000), os::err::kOk);
}

TEST_F(SvcTest, AServiceStartedAgainWhileItsStoppedProgramCleansUpKeepsItsControls) {
  installService("Halvern Restart Service", "--linger 30000");  // 3 s at the tests' time factor
  ASSERT_EQ(os::svc::start("Halvern Restart Service"), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState("Halvern Restart Service", os::svc::State::Running, 100000), os::err::kOk);
  os::svc::Status s;
  ASSERT_EQ(os::svc::query("Halvern Restart Service", s), os::err::kOk);
  const std::uint32_t first = s.pid;
  ASSERT_EQ(os::svc::control("Halvern Restart Service", os::svc::Stop), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState("Halvern Restart Service", os::svc::State::Stopped, 100000), os::err::kOk);
  // Makes sure the case is real: the service already counts as Stopped while its program lingers.
  // If the program had ended by now, the restart below would prove nothing.
  ASSERT_TRUE(os::proc::isAlive(first)) << "the first program should still be cleaning up";
  // Started again at once, as an administrator's stop-and-start does.
  ASSERT_EQ(os::svc::start("Halvern Restart Service"), os::err::kOk);
  // Checked at once and without polling, so start may return only when the first program has gone.
  EXPECT_FALSE(os::proc::isAlive(first)) << "two instances of one service ran at once";
  ASSERT_EQ(os::svc::waitForState("Halvern Restart Service", os::svc::State::Running, 100000), os::err::kOk);
  // The second instance still answers its controls once the first has gone.
  for (int i = 0; i < 2000 && os::proc::isAlive(first); ++i) usleep(5000);
  // This Stop must reach the second instance, so the end of the first must not have taken away the
  // control channel they share by name.
  EXPECT_EQ(os::svc::control("Halvern Restart Service", os::svc::Stop), os::err::kOk);
  EXPECT_EQ(os::svc::waitForState("Halvern Restart Service", os::svc::State::Stopped, 100000), os::err::kOk);
}
