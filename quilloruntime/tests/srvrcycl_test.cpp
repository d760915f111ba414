// The recycle's parameter set (settings, switches, the starter's command line, recycle.msg) and its steps
// without a server: the graceful stop of a stopped server, the notification levels, the failed restart and
// its reboot through the configured restart command. The recycle's waits run on the platform clock made fast.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "os/proc.h"
#include "os/svc.h"
#include "srvrcycl_fixture.h"

namespace {
namespace fs = std::filesystem;
using namespace recycletest;

// Every wait of the recycle (12-second steps, the quit client's 15 seconds, ...) passes in milliseconds.
[[maybe_unused]] const bool kFastClock = [] { return ::setenv("HALVERN_TIME_FACTOR", "1000", 1) == 0; }();

// Switch letters work in either case, and each numeric switch is checked both for the value it
// stores and for the range it is held to. Values inside a range pass unchanged, such as 45 for /T
// and 90 for /P.
TEST_F(RecycleTest, SwitchesAndTheirBounds) {
  // Each number here lies outside its range and comes back as the nearest limit: /T:5 becomes 10,
  // /R:0 becomes 1, /W:500 becomes 300 and /P:10 becomes 20. With no /D among the switches the
  // data directory becomes "*".
  EXPECT_EQ(parse({"/T:5", "/R:0", "/W:500", "/P:10"}), 0);
  EXPECT_EQ(p().checkInterval, 10u);
  EXPECT_EQ(p().retries, 1);
  EXPECT_EQ(p().stopWait, 300u);
  EXPECT_EQ(p().restartWait, 20u);
  EXPECT_EQ(p().dataDirectory, "*");

  // The negative wait takes two steps: -5 first counts as 0, then the lower limit lifts it to 20.
  // Had it been turned into a large unsigned number instead, the upper limit would have made it
  // 300.
  EXPECT_EQ(parse({"/v:verbose", "/W:-5", "/T:45", "/P:90", "/D:/srv/data"}), 0);
  EXPECT_EQ(p().notificationLevel, kRecycleLevelVerbose);
  EXPECT_EQ(p().stopWait, 20u) << "a negative wait is no wait, then bounded";
  EXPECT_EQ(p().checkInterval, 45u);
  EXPECT_EQ(p().restartWait, 90u);
  EXPECT_EQ(p().dataDirectory, "/srv/data");
  // The level word is compared without regard to case, and a word that is neither "verbose" nor
  // "none" ends up as the limited level rather than as an error.
  EXPECT_EQ(parse({"/V:quiet"}), 0);
  EXPECT_EQ(p().notificationLevel, kRecycleLevelLimited);
  EXPECT_EQ(parse({"/v:NONE"}), 0);
  EXPECT_EQ(p().notificationLevel, kRecycleLevelNone);

  // An empty value is how a command line turns a program off: the flag goes to 0. A value with
  // text, as in the next call, sets the flag to 1 and stores the text.
  EXPECT_EQ(parse({"/H:", "/B:"}), 0);
  EXPECT_EQ(p().runActionProgram, 0);
  EXPECT_EQ(p().startProgram, 0);
  // The 300-character server name is cut to 255. 70000 does not fit the 16-bit field and wraps to
  // 70000 - 65536 = 4464, with no limit applied. The unknown /X switch and the bare word are
  // skipped without making the parse fail.
  EXPECT_EQ(parse({"/h:notify.sh", "/b:before.sh", "/S:" + std::string(300, 'x'), "/C:70000", "/G:1", "/L:7",
                   "/Z:0", "/M:0", "/Y:1", "/F:33", "/X:ignored", "plain"}),
            0);
  EXPECT_EQ(p().runActionProgram, 1);
  EXPECT_EQ(p().actionProgram, "notify.sh");
  EXPECT_EQ(p().startProgram, 1);
  EXPECT_EQ(p().program, "before.sh");
  EXPECT_EQ(p().serverName.size(), 255u);
  EXPECT_EQ(p().restartLookout, static_cast<std::int16_t>(70000));
  EXPECT_EQ(p().serviceFlag, 1);
  EXPECT_EQ(p().trapPriority, 7);
  EXPECT_EQ(p().reboot, 0);
  EXPECT_EQ(p().sendPages, 0);
  EXPECT_EQ(p().sendTraps, 1);
  EXPECT_EQ(p().programTimeout, 33u);
}

TEST_F(RecycleTest, HelpStopsBeforeTheBounds) {
  // /? ends the parse at once with -1, so the set is left half filled: /T:5 is stored but not yet
  // raised to 10, /R:7 is not reached, and the "*" for a missing data directory is not filled in.
  // A caller must not go on with the set after -1.
  EXPECT_EQ(parse({"/T:5", "/?", "/R:7"}), -1);
  EXPECT_EQ(p().checkInterval, 5u);
  EXPECT_EQ(p().retries, 0) << "nothing after /? is applied";
  EXPECT_EQ(p().dataDirectory, "");
}

TEST_F(RecycleTest, SettingsWithTheirDefaults) {
  // A value other than the default is stored first, so that the 4 found after the failed call
  // proves that GetParameters gave up before it took over the priority.
  EXPECT_EQ(SetParamInt("Trap Priority", 9, "Recycle"), 1);
  EXPECT_EQ(GetParameters(), -1) << "no notification level";
  EXPECT_EQ(p().trapPriority, 4) << "nothing read";

  // The notification level is the setting whose absence made the call fail. With it present the
  // call succeeds, and settings still missing take the defaults checked below, such as 30 for the
  // check interval and "UNKNOWN" for the server name.
  ASSERT_EQ(SetParamString("Notification Level", "none", "Recycle"), 1);
  ASSERT_EQ(SetParamStringEx("Executable Directory", "/opt/quillo", "Quillo", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(SetParamStringEx("Window Subsystem", "NONE", "Quillo", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(SetParamString("Services", "Halvern Paging Server, SNMP", "Recycle"), 1);
  ASSERT_EQ(GetParameters(), 0);
  EXPECT_EQ(p().notificationLevel, kRecycleLevelNone);
  EXPECT_EQ(p().trapPriority, 9);
  EXPECT_EQ(p().sendPages, 1);
  EXPECT_EQ(p().sendTraps, 1);
  EXPECT_EQ(p().reboot, 1);
  EXPECT_EQ(p().checkInterval, 30u);
  EXPECT_EQ(p().retries, 2);
  EXPECT_EQ(p().programTimeout, 300u);
  EXPECT_EQ(p().stopWait, 60u);
  EXPECT_EQ(p().restartWait, 40u);
  EXPECT_EQ(p().startProgram, 0);
  EXPECT_EQ(p().program, "");
  EXPECT_EQ(p().serverName, "UNKNOWN");
  // The directory was stored without a closing slash; GetParameters appends one, so that a file
  // name can be added directly.
  EXPECT_EQ(p().executableDirectory, "/opt/quillo/");
  EXPECT_EQ(p().logFile, logs_ + "/hvrecycle.log");
  EXPECT_EQ(p().logDatabase, "log.qsf");
  EXPECT_EQ(p().commandPrefix, "");
  EXPECT_EQ(p().services, "Halvern Paging Server, SNMP");

  // "NONE" gave an empty prefix; another word is used as the prefix itself with a blank after it,
  // so "cmd" becomes "cmd " and can stand directly before a command.
  ASSERT_EQ(SetParamStringEx("Window Subsystem", "cmd", "Quillo", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(SetParamStringEx("Log Database", "events.qsf", "Quillo", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(SetParamInt("Start Program", 1, "Recycle"), 1);
  ASSERT_EQ(SetParamString("Program", "before.sh", "Recycle"), 1);
  ASSERT_EQ(SetParamStringEx("Server Name", "Alpha", "Quillo", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(GetParameters(), 0);
  EXPECT_EQ(p().commandPrefix, "cmd ");
  EXPECT_EQ(p().logDatabase, "events.qsf");
  EXPECT_EQ(p().startProgram, 1);
  EXPECT_EQ(p().program, "before.sh");
  EXPECT_EQ(p().serverName, "Alpha");
  // The crash detection setting wins over "Log Database": events.qsf is still stored, yet mail.box
  // is what the set receives.
  ASSERT_EQ(SetParamString("Application to Monitor", "mail.box", "Crash Detection"), 1);
  ASSERT_EQ(GetParameters(), 0);
  EXPECT_EQ(p().logDatabase, "mail.box");

  // The set is global and keeps its values between calls. Clearing it shows that the prefix is
  // read again from the settings and is not left over from the call before.
  GetRecycleParameters() = RecycleParameters{};
  ASSERT_EQ(GetParameters(), 0);
  EXPECT_EQ(p().commandPrefix, "cmd ");
  ASSERT_EQ(SetParamStringEx("Window Subsystem", "", "Quillo", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(GetParameters(), 0);
  EXPECT_EQ(p().commandPrefix, "start /MIN ") << "an empty value counts as missing";
}

// The numbers are chosen inside the limits of parseParameters, for instance 15 for the check
// interval and 120 for the stop wait. A value outside them would be changed on the way back and
// the comparison would fail.
TEST_F(RecycleTest, TheStartersCommandLineParsesBackToTheSameSet) {
  RecycleParameters& s = p();
  s.checkInterval = 15;
  s.retries = 3;
  s.stopWait = 120;
  s.restartWait = 25;
  s.sendPages = 0;
  s.sendTraps = 1;
  s.trapPriority = 2;
  s.reboot = 1;
  s.serviceFlag = 1;
  s.restartLookout = 1;
  s.notificationLevel = kRecycleLevelLimited;
  // The embedded quotes are the hard part: they have to survive being quoted once more in the
  // command line and then split again, or the blank in "ops team" would break the value apart.
  s.actionProgram = "\"/usr/local/bin/notify\" --to \"ops team\"";  // a program with arguments
  s.program = "/usr/local/bin/before";
  s.programTimeout = 45;
  s.monitorExecutableDirectory = "/opt/halvern/bin/";
  // This must be a copy, because s refers to the global set that is cleared before the line is
  // parsed back.
  const RecycleParameters sent = s;
  const std::string line = RecycleStarterCommandLine();
  EXPECT_EQ(line.rfind("/opt/halvern/bin/hvstart.exe /T:15 /R:3 /W:120 /P:25 ", 0), 0u) << line;

  GetRecycleParameters() = RecycleParameters{};
  // The char pointers in args point into these strings, so argv has to stay alive and unchanged
  // until parseParameters has returned.
  std::vector<std::string> argv = os::proc::splitCommandLine(line);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  ASSERT_EQ(parseParameters(static_cast<int>(args.size()), args.data()), 0);
  const RecycleParameters& got = p();
  EXPECT_EQ(got.checkInterval, sent.checkInterval);
  EXPECT_EQ(got.retries, sent.retries);
  EXPECT_EQ(got.stopWait, sent.stopWait);
  EXPECT_EQ(got.restartWait, sent.restartWait);
  EXPECT_EQ(got.sendPages, sent.sendPages);
  EXPECT_EQ(got.sendTraps, sent.sendTraps);
  EXPECT_EQ(got.trapPriority, sent.trapPriority);
  EXPECT_EQ(got.reboot, sent.reboot);
  EXPECT_EQ(got.serviceFlag, sent.serviceFlag);
  EXPECT_EQ(got.restartLookout, sent.restartLookout);
  EXPECT_EQ(got.notificationLevel, sent.notificationLevel);
  EXPECT_EQ(got.actionProgram, sent.actionProgram);
  // The test does not set the two program flags in s, so they are compared with 1 and not with
  // sent: a program switch with text turns its flag on.
  EXPECT_EQ(got.runActionProgram, 1);
  EXPECT_EQ(got.program, sent.program);
  EXPECT_EQ(got.startProgram, 1);
  EXPECT_EQ(got.programTimeout, sent.programTimeout);
}

// Writes recycle.msg as the raw bytes of a RecycleMessage. Settings are loaded before each test,
// so a field that the file does not change still holds a known value.
class RecycleFileTest : public RecycleTest {
 protected:
  // A size below the full record makes a truncated file; a larger one would read past m. The mode
  // is set to 0640 explicitly, so the umask of the test run cannot decide whether the file is
  // accepted.
  void write(const std::string& path, const RecycleMessage& m, std::size_t size = sizeof(RecycleMessage)) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&m), static_cast<std::streamsize>(size));
    out.close();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  // The record starts zeroed, so the bytes behind each copied text are zero. Its values differ
  // from the loaded settings, for example 4 retries against the default 2, which shows that they
  // came from the file.
  static RecycleMessage record() {
    RecycleMessage m{};
    m.stopWait = 500;  // no bound applies to the file
    m.programTimeout = 12;
    m.restartWait = 5;
    std::strcpy(m.program, "before.sh");
    m.reboot = 0;
    std::strcpy(m.notificationLevel, "VERBOSE");
    m.sendPages = 0;
    m.sendTraps = 1;
    m.trapPriority = 3;
    std::strcpy(m.actionProgram, "notify.sh");
    m.checkInterval = 7;
    m.retries = 4;
    return m;
  }
  std::string file() const { return logs_ + "/recycle.msg"; }
  void SetUp() override {
    RecycleTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SetParamString("Notification Level", "NONE", "Recycle"), 1);
    ASSERT_EQ(GetParameters(), 0);
  }
};

TEST_F(RecycleFileTest, ReadOnceFromTheLogsDirectoryAndDeleted) {
  write(file(), record());
  ReadParametersFromFile();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(occurrences(log(), "rc = 0"), 1) << log();
  EXPECT_EQ(p().stopWait, 500u);
  EXPECT_EQ(p().programTimeout, 12u);
  EXPECT_EQ(p().restartWait, 5u);
  EXPECT_EQ(p().program, "before.sh");
  // The two programs are treated differently: a program name in the file leaves startProgram
  // alone, while an action program name turns runActionProgram on.
  EXPECT_EQ(p().startProgram, 0) << "the start flag stays as it was";
  EXPECT_EQ(p().reboot, 0);
  EXPECT_EQ(p().notificationLevel, kRecycleLevelVerbose);
  EXPECT_EQ(p().sendTraps, 1);
  EXPECT_EQ(p().trapPriority, 3);
  EXPECT_EQ(p().actionProgram, "notify.sh");
  EXPECT_EQ(p().runActionProgram, 1);
  EXPECT_EQ(p().checkInterval, 7u);
  EXPECT_EQ(p().retries, 4);

  // The 9 is a marker: a second read of the same record would put back 4. The count of "rc = "
  // staying at 1 shows that a missing file is not logged either.
  p().retries = 9;
  ReadParametersFromFile();  // nothing left to read
  EXPECT_EQ(p().retries, 9);
  EXPECT_EQ(occurrences(log(), "rc = "), 1);
}

// Each case's text is also the reason expected in the log, so changing the wording of a refusal
// means changing it here too.
TEST_F(RecycleFileTest, UnsafeOrShortFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const RecycleMessage m = record();
  std::vector<Case> cases = {
      {"writable by other accounts",
       [&] {
         write(file(), m);
         fs::permissions(file(), fs::perms::others_write, fs::perm_options::add);
       }},
      {"shorter than one record", [&] { write(file(), m, 100); }},
      {"a symbolic link",
       [&] {
         // The target is a complete record with accepted permissions, which leaves the link itself
         // as the only ground for refusal.
         write(rootPath() + "/elsewhere.msg", m);
         fs::create_symlink(rootPath() + "/elsewhere.msg", file());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Refused files stay in place, so the one from the case before has to go first. For a link
    // this removes the link and not its target.
    fs::remove(file());
    c.make();
    p().retries = 9;
    ReadParametersFromFile();
    EXPECT_EQ(p().retries, 9);
    EXPECT_NE(log().find(std::string("recycle.msg refused: it is ") + c.what), std::string::npos) << log();
    EXPECT_TRUE(fs::exists(file()) || fs::is_symlink(file())) << "a refused file is left where it is";
  }
}

TEST_F(RecycleFileTest, TheWorkingDirectoryIsNeverRead) {
  // The working directory belongs to the whole process, so it is put back before the checks and
  // later tests do not run in this one's root.
  const fs::path before = fs::current_path();
  fs::current_path(rootPath());
  write(rootPath() + "/recycle.msg", record());
  p().retries = 9;
  ReadParametersFromFile();
  fs::current_path(before);
  EXPECT_EQ(p().retries, 9);
  EXPECT_TRUE(fs::exists(rootPath() + "/recycle.msg"));
}

TEST_F(RecycleStepsTest, AStoppedServerCountsAsStoppedGracefully) {
  EXPECT_EQ(StopQuilloServerGraceful(60, 0), 1);
  const std::string text = log();
  EXPECT_NE(text.find("Halvern Monitor: Trying to stop the quillo server Alpha gracefully. . ."),
            std::string::npos);
  EXPECT_NE(text.find("Halvern Monitor: Quillo server Alpha stopped gracefully."), std::string::npos) << text;
}

TEST_F(RecycleStepsTest, EachNotificationLevelNotifiesItsMessages) {
  struct Case {
    int level;
    int programs;  // action program runs: progress at verbose only, the final failure at limited and verbose
    int pages;     // pages only for the final failure
  };
  for (const Case& c :
       {Case{kRecycleLevelNone, 0, 0}, Case{kRecycleLevelLimited, 1, 1}, Case{kRecycleLevelVerbose, 3, 1}}) {
    SCOPED_TRACE(c.level);
    // The log is appended to across calls, so it is removed to let the counts below start from
    // zero for each level.
    fs::remove(logs_ + "/hvrecycle.log");
    // Each level records into a file of its own, so lines of one case cannot be counted in the
    // next.
    const std::string file = "notified" + std::to_string(c.level) + ".txt";
    p().notificationLevel = c.level;
    p().runActionProgram = 1;
    p().actionProgram = recorder(file);
    p().pagingEnabled = 1;
    p().sendPages = 1;
    p().paging.connectTimeout = 1;
    StartQuilloServer();  // no server can start: the restart is not confirmed
    const std::string text = log();
    EXPECT_NE(text.find("Halvern Monitor: Trying to restart the quillo server Alpha. . ."),
              std::string::npos);
    EXPECT_EQ(
        occurrences(text, "Halvern Monitor: Quillo server Alpha not yet successfully restarted.  Waiting."),
        1);
    EXPECT_NE(text.find("URGENT: Halvern Monitor could not recycle server Alpha.  You may need to reboot."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CreateProcess rc = 2"), std::string::npos) << "the server program was not found";
    // At verbose the three runs are the restart attempt, the "not yet" message and the final
    // failure. Limited runs the program for the last one alone.
    EXPECT_EQ(occurrences(text, "Starting user program"), c.programs);
    EXPECT_EQ(occurrences(text, "Sending notification page..."), c.pages);
    if (c.programs) {
      const std::string got = awaitLines(file, c.programs);
      EXPECT_EQ(occurrences(got, "\n"), c.programs) << got;
      EXPECT_NE(got.find("URGENT: Halvern Monitor could not recycle server Alpha.  You may need to reboot."),
                std::string::npos)
          << got;
    }
  }
}

TEST_F(RecycleStepsTest, AnUnconfirmedRestartRebootsThroughTheRestartCommand) {
  configureRestartCommand("reboot.txt");
  p().reboot = 1;
  // Lookout is asked for as well, to show that it is started only after a confirmed restart.
  p().restartLookout = 1;
  p().notificationLevel = kRecycleLevelNone;
  StartQuilloServer();
  EXPECT_EQ(log().find("Starting service Halvern Lookout Server"), std::string::npos)
      << "not without a restart";
  EXPECT_NE(
      log().find("Halvern Monitor: Quillo server Alpha could not be successfully restarted.  Rebooting."),
      std::string::npos)
      << log();
  EXPECT_EQ(awaitLines("reboot.txt", 1), "force=1\n");
  EXPECT_NE(readLog("reboot.log").find("Server REBOOTED!"), std::string::npos);
}
TEST_F(RecycleStepsTest, AServerRunAsAServiceIsStartedThroughItsService) {
  struct Case {
    const char* what;
    const char* serviceName;  // the "Service Name" setting; null: none
    bool installBroken;       // a service of that name whose program cannot start
    std::vector<std::string> logged, notLogged;
  };
  // The order matters: the "Service Name" setting of the second case stays stored, so the case
  // without one has to run first. Without a service nothing else is tried, while a service that
  // fails to start leads on to starting the server program directly.
  const std::vector<Case> cases = {
      {"no service of the server",
       nullptr,
       false,
       {"Starting Quillo service"},
       {"Connected to", "Starting Quillo server"}},
      {"a named service that fails to start",
       "Broken Quillo",
       true,
       {"Starting Quillo service", "Connected to Broken Quillo service",
        "SCMStartService failed, rc = ", "Starting Quillo server", "CreateProcess rc = 2"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(logs_ + "/hvrecycle.log");
    if (c.serviceName) {
      ASSERT_EQ(SetParamStringEx("Service Name", c.serviceName, "Quillo", HV_COMPONENT_BREVANT), 1);
    }
    if (c.installBroken) {
      os::svc::Config config;
      config.name = config.displayName = c.serviceName;
      // Installing succeeds although the program does not exist; the failure comes only when the
      // service is started, which is the step under test.
      config.imagePath = "\"" + rootPath() + "/no-such-program\"";
      ASSERT_EQ(os::svc::install(config), 0u);
    }
    p().serviceFlag = 1;
    StartQuilloServer();
    const std::string text = log();
    for (const std::string& line : c.logged)
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    for (const std::string& line : c.notLogged) EXPECT_EQ(text.find(line), std::string::npos) << line;
    if (c.installBroken) os::svc::remove(c.serviceName);
  }
}
}  // namespace
