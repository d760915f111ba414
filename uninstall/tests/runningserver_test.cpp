// Monitor removals while this installation's groupware server runs: the agent and the Lookout tasks are told
// to quit through hvconcmd, and the step counts the extra stage.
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
  bool runs(const std::string& task) const {
    for (const auto& p : os::proc::list())
      if (p.exePath == rootPath() + "/tasks/" + task) return true;
    return false;
  }
};

TEST_F(RunningServerTest, TheTasksAreToldToQuitThroughHvconcmd) {
  // The server's agent and Lookout tasks: a task program of the platform under their names.
  fs::create_directories(rootPath() + "/tasks");
  for (const char* task : {"nhvagent", "nhvazl"})
    fs::copy_file(hvtest::binDir() + "/qrouter", rootPath() + "/tasks/" + task);
  fs::create_directory_symlink(os::env::get("HALVERN_LIB").value_or(hvtest::binDir() + "/../lib"),
                               rootPath() + "/lib");
  hvtest::Server& server =
      startServer("CN=Uninst/O=Test", {{"TaskPath", rootPath() + "/tasks"}, {"RouterInterval", "50"}},
                  {"nhvagent", "nhvazl"});
  ASSERT_TRUE(hvtest::waitFor([&] { return runs("nhvagent") && runs("nhvazl"); }));

  ASSERT_TRUE(writeInstallation(rootPath(), "", {"Monitor", "Advanced Lookout Server", "Analyzer Server"}));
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
}  // namespace
