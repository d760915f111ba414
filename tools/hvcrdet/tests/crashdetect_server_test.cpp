// The crash detection utility under the monitor agent of a real server, the watchdog beside it, all at
// twenty times the pace (the test keeps real time): a normal stop of the agent ends both quietly; the
// agent killed or the utility killed leaves the action to the watchdog (page, program); a hung server gets
// one suspect notification, answers in time or gets the action; a killed server is recycled and runs
// again. Each case runs against a server and a machine root of its own: the cases kill, stop and recycle
// the server and change its settings.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "hvrt/hvparam.h"
#include "hvrt/hvsnmp.h"
#include "os/fs.h"
#include "os/proc.h"
#include "os/sync.h"
#include "os/testing.h"
#include "os/text.h"
#include "snmpagent/agent.h"
#include "testing/hive.h"
#include "testing/pagingpeer.h"
#include "testing/servers.h"
#include "testing/trapreceiver.h"

namespace {
namespace fs = std::filesystem;
using hvtest::binDir;
using hvtest::waitFor;

const char* const kServer = "CN=Alpha/O=Acme";
const std::string kHalvern = "Software\\Tarnwell\\Halvern";
const std::string kCrash = kHalvern + "\\Monitor\\Crash Detection";
const char* const kFactor = "20";

std::string slurp(const std::string& path) {
  return os::fs::readFile(path).value_or("");
}
std::string message(const std::string& tail) {
  return "Halvern Monitor: WARNING - Server Alpha/Acme " + tail;
}

class CrashDetection : public ::testing::Test {
 protected:
  static void startMachine() {
    root_ = std::make_unique<os::testing::TempRoot>();
    os::env::set("HVQUILLOPARTITION", "0");
    os::env::unset("QUILLO_NO_EXTENSIONS");
    const std::string root = root_->path();
    // The platform's NetTimeout stays at its default: at this pace a ping to a stopped server gives up well
    // before the initial wait ends.
    ini_ = hvtest::makeServer(
        root, kServer,
        {{"EXTMGR_ADDINS", "hvprocmapext"}, {"TaskIdleYield", "1"}, {"ServerShutdownWait", "200"}});
    ASSERT_FALSE(ini_.empty());
    data_ = root + "/servers/Alpha/data";
    logs_ = root + "/logs";
    fs::create_directories(logs_);
    const std::string recorder = binDir() + "/crdrecorderprog";
    ASSERT_TRUE(hvtest::importHive(
        "[" + kHalvern + "\\Brevant\\Quillo]\n\"Server Name\"=\"Alpha/Acme\"\n\"Data Directory\"=\"" + data_ +
        "\"\n\"Quillo.ini Location\"=\"" + ini_ + "\"\n\"Executable Directory\"=\"" + binDir() + "\"\n[" +
        kHalvern + "\\Brevant\\Logs]\n\"Logs Directory\"=\"" + logs_ + "\"\n[" + kHalvern +
        "\\Monitor\\HVAgent]\n\"MA Database List\"=\"hvserver.qsf\"\n\"Server Init Time "
        "(seconds)\"=dword:00000001\n"
        "\"Monitor Executable Directory\"=\"" +
        binDir() + "\"\n[" + kHalvern + "\\Monitor\\Availability Stats]\n\"Enabled\"=dword:00000000\n[" +
        kCrash +
        "]\n\"Start Program (1)\"=dword:00000001\n\"Start Program (2)\"=dword:00000001\n"
        "\"Program (1)\"=\"" +
        recorder + "\"\n\"Program (2)\"=\"" + recorder +
        "\"\n"
        "\"Send Page (2)\"=dword:00000001\n[" +
        kHalvern +
        "\\Monitor\\Recycle]\n\"Program Timeout\"=dword:00000000\n\"Notification Level\"=\"NONE\"\n"
        "\"Reboot\"=dword:00000000\n[" +
        kHalvern +
        "\\Monitor\\Paging]\n\"Enabled\"=dword:00000001\n"
        "\"Paging Server (TCP/IP Name)\"=\"127.0.0.1\"\n\"Connection Timeout\"=dword:00000001\n"
        "\"Pager Timeout\"=dword:00000003\n\"Paging Number\"=\"5550000\"\n"));
    ASSERT_EQ(qcRuntimeInit(ini_.c_str()), 0);
    namespace qa = quillo::admin;
    ASSERT_EQ(qa::CreateDatabase(data_ + "/hvcmd.qsf", "Brevant Command Database",
                                 hvtest::sourceFile("setup/designs/hvcmd.json")),
              0u);
    ASSERT_EQ(qa::CreateDatabase(data_ + "/hvserver.qsf", "Core Server MA",
                                 hvtest::sourceFile("setup/designs/hvmon.json")),
              0u);
    ASSERT_EQ(qa::CreateDatabase(data_ + "/hvparam.qsf", "HV Parameters",
                                 hvtest::sourceFile("setup/designs/hvparam.json")),
              0u);
    startServer();
  }
  static void stopMachine() {
    qcRuntimeTerm();
    // The last server may be one the recycle started, no child of the test.
    if (auto reg = hvtest::registration(kServer); reg && reg->pid != server_.pid()) {
      ::kill(static_cast<pid_t>(reg->pid), SIGTERM);
      waitFor([&] { return ::kill(static_cast<pid_t>(reg->pid), 0) != 0; }, 20000);
    }
    hvtest::stopServer(server_, 20000);
    for (const char* p : {"hvcrdet", "hvcrdmon", "nhvagent", "hvrecycl", "hvstart"})
      for (auto pid : pidsOf(p)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    root_.reset();
  }
  static void startServer() {
    os::env::Block e = hvtest::rootEnvironment(root_->path());
    e.set("HALVERN_TIME_FACTOR", kFactor);
    os::proc::StartOptions o;
    o.searchPath = false;
    o.environment = &e;
    ASSERT_EQ(os::proc::start({binDir() + "/qserver", "=" + ini_}, o, &server_), 0u);
    ASSERT_TRUE(waitFor([] {
      auto r = hvtest::registration(kServer);
      return r && r->pid == server_.pid();
    }));
  }
  // The processes of that program working in this machine root.
  static std::vector<std::uint32_t> pidsOf(const std::string& program) {
    std::vector<std::uint32_t> out;
    const std::string mine = "HALVERN_ROOT=" + root_->path();
    for (const auto& p : os::proc::list()) {
      if (!os::text::asciiEqual(p.name, program)) continue;
      const std::string env = slurp("/proc/" + std::to_string(p.pid) + "/environ");
      for (const auto& v : os::text::split(env, '\0'))
        if (v == mine) out.push_back(p.pid);
    }
    return out;
  }

  void SetUp() override {
    startMachine();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(hvtest::writeHiveNumber(kCrash, "Server Load Adjustment Time", 0));
    ASSERT_TRUE(hvtest::writeHiveNumber(kCrash, "Refresh Parameters Time (minutes)", 20));
    ASSERT_TRUE(hvtest::writeHiveNumber(kHalvern + "\\Monitor\\Paging", "Port Number", peer_.port()));
  }
  void TearDown() override {
    if (!pidsOf("nhvagent").empty()) hvtest::console("tell nhvagent quit");
    const bool ended = waitFor([] { return pidsOf("hvcrdet").empty() && pidsOf("hvcrdmon").empty(); }, 30000);
    EXPECT_TRUE(ended) << "the utility and its watchdog end with the agent\n" << detectorLog();
    for (const char* p : {"hvcrdet", "hvcrdmon"})
      for (auto pid : pidsOf(p)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(waitFor([] { return pidsOf("nhvagent").empty(); }, 30000));
    stopMachine();
  }

  void action(const char* text) { ASSERT_TRUE(hvtest::writeHiveText(kCrash, "Corrective Action", text)); }
  // Loads the agent, which starts the utility, which starts the watchdog; until the utility shows `first`
  // (the first probe answered, unless the probes rest).
  void loadAgent(const std::string& first = "status=Alpha/Acme is Responding.\n") {
    QSTATUS st = 0;
    const std::string reply = hvtest::console("load nhvagent", &st);
    ASSERT_EQ(reply.rfind("Task nhvagent loaded", 0), 0u) << reply << " " << st;
    ASSERT_TRUE(waitFor([&] { return status().find(first) == 0; }, 60000)) << status() << detectorLog();
    ASSERT_TRUE(waitFor([] { return watchdogLog().find("monitoring crash detect.") != std::string::npos; }))
        << watchdogLog();
  }
  static std::string status() { return slurp(root_->path() + "/ui/hvcrdet.status"); }
  static std::string detectorLog() { return slurp(logs_ + "/hvcrdet.log"); }
  static std::string watchdogLog() { return slurp(logs_ + "/hvcrdmon.log"); }
  static std::string programs() { return slurp(root_->path() + "/programs.txt"); }
  static bool detectorLogHas(const std::string& text, int ms = 60000) {
    return waitFor([&] { return detectorLog().find(text) != std::string::npos; }, ms);
  }
  static bool watchdogLogHas(const std::string& text, int ms = 60000) {
    return waitFor([&] { return watchdogLog().find(text) != std::string::npos; }, ms);
  }

  static std::unique_ptr<os::testing::TempRoot> root_;
  static std::string ini_, data_, logs_;
  static os::proc::Process server_;
  hvtest::PagingPeer peer_;
};
std::unique_ptr<os::testing::TempRoot> CrashDetection::root_;
std::string CrashDetection::ini_, CrashDetection::data_, CrashDetection::logs_;
os::proc::Process CrashDetection::server_;

TEST_F(CrashDetection, ANormalStopOfTheAgentEndsBothWithoutAction) {
  action("RECYCLE");
  loadAgent();
  // A second utility for the same server ends at once.
  EXPECT_EQ(hvtest::runProgram(root_->path(), "hvcrdet", {"1"}), 0);
  EXPECT_TRUE(detectorLogHas("Crash Detection: Already running, exiting.")) << detectorLog();
  EXPECT_EQ(pidsOf("hvcrdet").size(), 1u);
  EXPECT_EQ(hvtest::console("tell nhvagent quit"), "Told 1 task(s) nhvagent to quit");
  EXPECT_TRUE(detectorLogHas("QSFDbOpenThread: after release running, exiting.")) << detectorLog();
  EXPECT_TRUE(watchdogLogHas("Crash Detection Detection:crash detect exited normally.")) << watchdogLog();
  EXPECT_TRUE(waitFor([] { return pidsOf("hvcrdet").empty() && pidsOf("hvcrdmon").empty(); }));
  const std::string log = detectorLog();
  EXPECT_NE(log.find("Crash Detection:HVAgent thread setting g_QUIT to true."), std::string::npos) << log;
  EXPECT_NE(log.find("QSFDbOpenThread: got mutexCrashDetectAlive"), std::string::npos) << log;
  EXPECT_EQ(log.find("HAS crashed"), std::string::npos);
  EXPECT_EQ(programs(), "");
  EXPECT_TRUE(peer_.seen().empty());
  EXPECT_EQ(server_.running(), true) << "nothing recycled";
}

TEST_F(CrashDetection, TheAgentKilledLeavesTheNotificationsToTheWatchdog) {
  action("NOTIFY");
  // The trap goes out through the machine's trap agent to a real trap receiver, when one is installed.
  std::unique_ptr<hvtest::TrapReceiver> receiver;
  os::proc::Process trapAgent;
  if (hvtest::TrapReceiver::available()) {
    receiver = std::make_unique<hvtest::TrapReceiver>(root_->path());
    ASSERT_TRUE(receiver->ready()) << receiver->output();
    ASSERT_TRUE(hvtest::writeHiveText(snmpagent::kSettingsKey, "Trap Destinations", receiver->destination()));
    ASSERT_TRUE(hvtest::writeHiveNumber(kHalvern + "\\Monitor\\SNMP", "Enabled", 1));
    ASSERT_TRUE(hvtest::writeHiveNumber(kCrash, "Send Trap (2)", 1));
    ASSERT_TRUE(hvtest::writeHiveNumber(kCrash, "Trap Priority (2)", 3));
    os::env::Block e = hvtest::rootEnvironment(root_->path());
    os::proc::StartOptions o;
    o.searchPath = false;
    o.environment = &e;
    ASSERT_EQ(os::proc::start({binDir() + "/hvsnmpagent"}, o, &trapAgent), 0u);
    ASSERT_TRUE(waitFor([] { return os::sync::exists(os::sync::Kind::Event, kSnmpTrapEvent); }));
  }
  loadAgent();
  for (auto pid : pidsOf("nhvagent")) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(watchdogLogHas(message("HAS crashed. Being notified only."))) << watchdogLog() << detectorLog();
  if (receiver) {
    EXPECT_TRUE(receiver->waitFor("HAS crashed. Notifying only.", 30000)) << receiver->output();
    EXPECT_NE(receiver->output().find("Enterprise Specific Trap (3)"), std::string::npos)
        << receiver->output();
    EXPECT_TRUE(watchdogLogHas("SNMP trap is sent")) << watchdogLog();
    trapAgent.terminate(9);
    trapAgent.wait(5000);
    ASSERT_TRUE(hvtest::writeHiveNumber(kHalvern + "\\Monitor\\SNMP", "Enabled", 0));
    ASSERT_TRUE(hvtest::writeHiveNumber(kCrash, "Send Trap (2)", 0));
  }
  EXPECT_TRUE(waitFor([] { return programs() == message("HAS crashed. Notifying only.") + "\n"; }))
      << programs();
  auto pages = peer_.waitFor(1, 30000);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].message, message("HAS crashed. Notifying only."));
  EXPECT_TRUE(detectorLogHas("Crash Detection:Halvern Agent has crashed, released mutexPause."))
      << detectorLog();
  EXPECT_TRUE(detectorLogHas(
      "NotificationAction:agent has crashed, notification and action will be performed by subtask."));
  EXPECT_TRUE(detectorLogHas("mutexCrashDetectAlive not created"));
  EXPECT_TRUE(waitFor([] { return pidsOf("hvcrdet").empty() && pidsOf("hvcrdmon").empty(); }))
      << "the utility ends once its agent is gone";
  EXPECT_NE(watchdogLog().find("Crash Detection Detection:Crash Detect or Agent has crashed."),
            std::string::npos);
}

TEST_F(CrashDetection, TheUtilityKilledLeavesTheActionToTheWatchdog) {
  action("NOTIFY");
  loadAgent();
  for (auto pid : pidsOf("hvcrdet")) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(watchdogLogHas(message("HAS crashed. Being notified only."))) << watchdogLog();
  EXPECT_TRUE(waitFor([] { return programs() == message("HAS crashed. Notifying only.") + "\n"; }))
      << programs();
  EXPECT_EQ(peer_.waitFor(1, 30000).size(), 1u);
  EXPECT_NE(watchdogLog().find("Back from wait on mutexCrashDetect, rc = 1."), std::string::npos)
      << "abandoned\n"
      << watchdogLog();
}

TEST_F(CrashDetection, AHungServerIsSuspectedOnceThenAnswersOrGetsTheAction) {
  action("NOTIFY");
  // S = 60 s: three further waits of 20 s after the initial one.
  ASSERT_TRUE(hvtest::writeHiveNumber(kCrash, "Server Load Adjustment Time", 60));
  loadAgent();
  const std::string suspect = message("MAY HAVE crashed. Waiting 60 seconds...");
  const pid_t server = static_cast<pid_t>(server_.pid());
  ::kill(server, SIGSTOP);
  const bool suspected = detectorLogHas(suspect, 30000);
  ::kill(server, SIGCONT);
  ASSERT_TRUE(suspected) << detectorLog();
  // Answered within the allowance: back to responding, no action.
  EXPECT_TRUE(waitFor([] { return status().find("status=Alpha/Acme is Responding.\n") == 0; })) << status();
  // The notification program runs in the background.
  EXPECT_TRUE(waitFor([&] { return programs() == suspect + "\n"; })) << programs();
  EXPECT_EQ(detectorLog().find("HAS crashed"), std::string::npos) << detectorLog();

  // Hung for longer: the suspect notification again, then the action.
  ::kill(server, SIGSTOP);
  const bool acted = detectorLogHas(message("HAS crashed. Being notified only."), 30000);
  ::kill(server, SIGCONT);
  ASSERT_TRUE(acted) << detectorLog();
  EXPECT_TRUE(waitFor([&] {
    return programs() == suspect + "\n" + suspect + "\n" + message("HAS crashed. Notifying only.") + "\n";
  })) << programs();
  EXPECT_NE(status().find("status=Alpha/Acme!!log.qsf NOT RESPONDING.  NOTIFYING ONLY\nalert=1\n"),
            std::string::npos)
      << status();
  const auto pages = peer_.waitFor(1, 30000);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].message, message("HAS crashed. Notifying only."));
  // The utility acted itself: the watchdog is told of an orderly end when the agent stops.
  EXPECT_EQ(hvtest::console("tell nhvagent quit"), "Told 1 task(s) nhvagent to quit");
  EXPECT_TRUE(watchdogLogHas("Crash Detection Detection:crash detect exited normally.")) << watchdogLog();
}

TEST_F(CrashDetection, AStoppedServerIsSuspectedWithinTheInitialWaitAndOneProbe) {
  action("NOTIFY");
  loadAgent();
  // A probe may just have answered: the next starts one probe interval later, and is suspect after the
  // initial wait (20 s each, at the pace of the test), whatever the platform's time-out of a ping.
  const auto bound = std::chrono::milliseconds((20 + 20) * 1000 / std::atoi(kFactor) + 4000);
  const pid_t server = static_cast<pid_t>(server_.pid());
  const auto stopped = std::chrono::steady_clock::now();
  ::kill(server, SIGSTOP);
  const bool suspected = detectorLogHas(message("MAY HAVE crashed. Waiting 0 seconds..."), 30000);
  const auto took = std::chrono::steady_clock::now() - stopped;
  const bool acted = detectorLogHas(message("HAS crashed. Being notified only."), 30000);
  ::kill(server, SIGCONT);
  ASSERT_TRUE(suspected) << detectorLog();
  EXPECT_LE(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
                         << detectorLog();
  // No allowance (S = 0): the action follows the suspicion.
  EXPECT_TRUE(acted) << detectorLog();
  EXPECT_TRUE(waitFor([] { return status().find("status=Alpha/Acme!!log.qsf NOT RESPONDING.") == 0; }))
      << status();
}

TEST_F(CrashDetection, SwitchedOffWhileRunningTheWatchEndsInOrder) {
  action("NOTIFY");
  ASSERT_TRUE(hvtest::writeHiveNumber(kCrash, "Refresh Parameters Time (minutes)", 1));
  loadAgent();
  action("OFF");
  EXPECT_TRUE(detectorLogHas("QSFDbOpenThread: got mutexCrashDetectAlive")) << detectorLog();
  EXPECT_TRUE(watchdogLogHas("Crash Detection Detection:crash detect exited normally.")) << watchdogLog();
  EXPECT_TRUE(waitFor([] { return pidsOf("hvcrdet").empty() && pidsOf("hvcrdmon").empty(); }));
  EXPECT_EQ(watchdogLog().find("HAS crashed"), std::string::npos) << watchdogLog();
  EXPECT_EQ(programs(), "");
  EXPECT_TRUE(peer_.seen().empty());
  EXPECT_FALSE(pidsOf("nhvagent").empty()) << "the agent runs on";
  ASSERT_TRUE(hvtest::writeHiveNumber(kCrash, "Refresh Parameters Time (minutes)", 20));
}

TEST_F(CrashDetection, TheIdleWindowSuspendsTheProbes) {
  action("NOTIFY");
  ASSERT_TRUE(hvtest::writeHiveText(kHalvern + "\\Monitor\\HVAgent", "Begin Idle Time", "12:00:00 AM"));
  ASSERT_TRUE(hvtest::writeHiveText(kHalvern + "\\Monitor\\HVAgent", "End Idle Time", "11:59:59 PM"));
  // Whether a probe answers before the utility reads the window depends on the pace of its start.
  loadAgent("status=Idling until 11:59:59 PM.\n");
  EXPECT_NE(status().find("window=hidden"), std::string::npos) << status();
  EXPECT_TRUE(detectorLogHas("Idling until 11:59:59 PM.."));
  // A hung server goes unnoticed while the probes rest: nothing is sent for longer than the initial wait
  // and the allowance take at this pace (one second).
  const pid_t server = static_cast<pid_t>(server_.pid());
  ::kill(server, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ::kill(server, SIGCONT);
  EXPECT_EQ(detectorLog().find("MAY HAVE crashed"), std::string::npos) << detectorLog();
  EXPECT_EQ(programs(), "");
}

TEST_F(CrashDetection, AHungServerIsKilledAndTheMachineRestartedForAReboot) {
  action("REBOOT");
  const std::string record = root_->path() + "/restart.txt";
  ASSERT_TRUE(hvtest::writeHiveText("SYSTEM\\Platform\\Shutdown", "Restart Command",
                                    "\"" + os::testing::testProgramPath() + "\" record \"" + record + "\""));
  loadAgent();
  ::kill(static_cast<pid_t>(server_.pid()), SIGSTOP);
  ASSERT_TRUE(detectorLogHas(message("HAS crashed. Rebooting."))) << detectorLog();
  // The groupware processes end first (the watchdog among them, so it does not act again), then the
  // restart command runs once.
  EXPECT_EQ(server_.wait(60000), os::sync::Wait::Signaled) << "the hung server was killed";
  EXPECT_TRUE(waitFor([&] { return slurp(record) == "force=1\n"; })) << slurp(record);
  EXPECT_TRUE(waitFor([] { return pidsOf("hvcrdet").empty() && pidsOf("hvcrdmon").empty(); }));
  EXPECT_EQ(watchdogLog().find("has crashed"), std::string::npos) << watchdogLog();
  EXPECT_EQ(slurp(record), "force=1\n");
}

TEST_F(CrashDetection, AKilledServerIsRecycledAndRunsAgain) {
  action("RECYCLE");
  loadAgent();
  const std::uint32_t before = server_.pid();
  hvtest::killServer(server_);
  ASSERT_TRUE(watchdogLogHas(message("HAS crashed. Starting HVRecycle."))) << watchdogLog() << detectorLog();
  EXPECT_TRUE(watchdogLogHas("/Z:1")) << watchdogLog();
  EXPECT_TRUE(waitFor(
      [&] {
        auto r = hvtest::registration(kServer);
        return r && r->pid != before && ::kill(static_cast<pid_t>(r->pid), 0) == 0;
      },
      90000))
      << slurp(logs_ + "/hvrecycle.log");
  EXPECT_TRUE(detectorLogHas("Crash Detection:Halvern Agent has crashed, released mutexPause."))
      << detectorLog();
  EXPECT_TRUE(waitFor(
      [] { return slurp(logs_ + "/hvrecycle.log").find("successfully restarted.") != std::string::npos; },
      90000))
      << slurp(logs_ + "/hvrecycle.log");
  EXPECT_TRUE(waitFor([] { return programs() == message("HAS crashed. Starting HVRecycle.") + "\n"; }))
      << programs();
}
}  // namespace
