// Monitor removals while this installation's groupware server runs: the agent and the Lookout tasks are told
// to quit through hvconcmd, and the step counts the extra stage; through HVUninstall, the agent is told to
// quit before any other product's removal takes what it reads.
#include <filesystem>
#include <string>
#include <vector>

#include "installation.h"
#include "os/env.h"
#include "os/proc.h"
#include "purgecore/purgecore.h"
#include "testing/hive.h"
#include "testing/servers.h"
#include "uninstallrun.h"

namespace fs = std::filesystem;

namespace {
struct Call {
  std::string text;
  int percent;
};
std::vector<Call> g_calls;

bool record(const char* text, std::int32_t percent, std::int32_t, std::uint32_t kind) {
  g_calls.push_back({text ? text : "", percent});
  return kind != 2;  // keep the databases
}

class RunningServerTest : public hvtest::ServersTest {
 protected:
  bool runs(const std::string& task) const {
    for (const auto& p : os::proc::list())
      if (p.exePath == rootPath() + "/tasks/" + task) return true;
    return false;
  }
  // The server with its agent and Lookout tasks (a task program of the platform under their names) running,
  // and the installation of `components` for it.
  hvtest::Server& serverWithTasks(const std::vector<std::string>& components) {
    fs::create_directories(rootPath() + "/tasks");
    for (const char* task : {"nhvagent", "nhvazl"})
      fs::copy_file(hvtest::binDir() + "/qrouter", rootPath() + "/tasks/" + task);
    fs::create_directory_symlink(os::env::get("HALVERN_LIB").value_or(hvtest::binDir() + "/../lib"),
                                 rootPath() + "/lib");
    hvtest::Server& server =
        startServer("CN=Uninst/O=Test", {{"TaskPath", rootPath() + "/tasks"}, {"RouterInterval", "50"}},
                    {"nhvagent", "nhvazl"});
    EXPECT_TRUE(hvtest::waitFor([&] { return runs("nhvagent") && runs("nhvazl"); }));
    EXPECT_TRUE(writeInstallation(rootPath(), "", components));
    const std::string quillo = std::string(kSuiteKey) + "\\Brevant\\Quillo";
    EXPECT_TRUE(hvtest::writeHiveText(quillo, "Server Name", "CN=Uninst/O=Test"));
    EXPECT_TRUE(hvtest::writeHiveText(quillo, "Quillo.ini Location", server.ini()));
    return server;
  }
};

TEST_F(RunningServerTest, TheTasksAreToldToQuitThroughHvconcmd) {
  hvtest::Server& server = serverWithTasks({"Monitor", "Advanced Lookout Server", "Analyzer Server"});
  ASSERT_TRUE(InitInstalledApps());
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", nullptr, "Monitor", record, 0));

  bool told = false;
  for (const Call& c : g_calls)
    if (c.text == "Shutting down HV Agent...") {
      told = true;
      EXPECT_EQ(c.percent, 12);  // a sole installation with its server running: 100 / 8
    }
  EXPECT_TRUE(told);
  EXPECT_TRUE(hvtest::waitFor([&] { return !runs("nhvagent"); }));
  EXPECT_TRUE(runs("nhvazl"));

  g_calls.clear();
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", nullptr, "Advanced Lookout Server", record, 0));
  told = false;
  for (const Call& c : g_calls) told = told || c.text == "Shutting down Advanced Lookout...";
  EXPECT_TRUE(told);
  EXPECT_TRUE(hvtest::waitFor([&] { return !runs("nhvazl"); }));
  EXPECT_TRUE(server.running());
}

TEST_F(RunningServerTest, RemovingEverythingTellsTheAgentToQuitBeforeTheConsoleGoes) {
  // The console and the analyzer are listed before the Monitor; their removals must not leave the agent
  // running without the settings hvconcmd finds the server by.
  hvtest::Server& server = serverWithTasks({"Monitor", "Analyzer Server", "Brevant Console"});
  writeAnswers(rootPath(), "Halvern Uninstall Utility\tYes\nHalvern Uninstall Question\tNo\n");
  int code = -1;
  // Its waits ten times faster; hvconcmd's network waits too, still far above a loopback answer.
  const std::string out = runUninstall(rootPath(), "0\nok\n", &code, {{"HALVERN_TIME_FACTOR", "10"}});
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Shutting down HV Agent..."), std::string::npos) << out;
  EXPECT_LT(out.find("now removing 'Monitor'"), out.find("now removing 'Brevant Console'")) << out;
  EXPECT_TRUE(hvtest::waitFor([&] { return !runs("nhvagent"); })) << out;
  EXPECT_TRUE(server.running());
}
}  // namespace
