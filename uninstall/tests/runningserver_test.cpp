// A Monitor removal while this installation's groupware server runs: the agent task is told to quit through
// hvconcmd, and the step counts the extra stage.
#include <filesystem>
#include <string>
#include <vector>

#include "installation.h"
#include "os/env.h"
#include "os/proc.h"
#include "purgecore/purgecore.h"
#include "testing/hive.h"
#include "testing/servers.h"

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
  bool agentRuns() const {
    for (const auto& p : os::proc::list())
      if (p.exePath == rootPath() + "/tasks/nhvagent") return true;
    return false;
  }
};

TEST_F(RunningServerTest, TheAgentIsToldToQuitThroughHvconcmd) {
  // The server's agent task: a task program of the platform under the agent's name.
  fs::create_directories(rootPath() + "/tasks");
  fs::copy_file(hvtest::binDir() + "/qrouter", rootPath() + "/tasks/nhvagent");
  fs::create_directory_symlink(os::env::get("HALVERN_LIB").value_or(hvtest::binDir() + "/../lib"),
                               rootPath() + "/lib");
  hvtest::Server& server = startServer(
      "CN=Uninst/O=Test", {{"TaskPath", rootPath() + "/tasks"}, {"RouterInterval", "50"}}, {"nhvagent"});
  ASSERT_TRUE(hvtest::waitFor([&] { return agentRuns(); }));

  ASSERT_TRUE(writeInstallation(rootPath(), "", {"Monitor", "Analyzer Server"}));
  const std::string quillo = std::string(kSuiteKey) + "\\Brevant\\Quillo";
  ASSERT_TRUE(hvtest::writeHiveText(quillo, "Server Name", "CN=Uninst/O=Test"));
  ASSERT_TRUE(hvtest::writeHiveText(quillo, "Quillo.ini Location", server.ini()));
  ASSERT_TRUE(InitInstalledApps());
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", nullptr, "Monitor", record, 0));

  bool told = false;
  for (const Call& c : g_calls)
    if (c.text == "Shutting down HV Agent...") {
      told = true;
      EXPECT_EQ(c.percent, 12);  // a sole installation with its server running: 100 / 8
    }
  EXPECT_TRUE(told);
  EXPECT_TRUE(hvtest::waitFor([&] { return !agentRuns(); }));
  EXPECT_TRUE(server.running());
}
}  // namespace
