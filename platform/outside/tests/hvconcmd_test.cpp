// hvconcmd asks a running groupware server on its console: the uninstaller's "t <task> q" makes a task quit.
#include <string>
#include <vector>

#include "hvrt/hvparam.h"
#include "os/env.h"
#include "os/proc.h"
#include "testing/servers.h"

namespace {
class HvconcmdTest : public hvtest::ServersTest {
 protected:
  // Runs hvconcmd to its end; its exit code, its standard output in `out`.
  int run(const std::vector<std::string>& args, std::string& out) {
    const std::string file = rootPath() + "/hvconcmd.out";
    std::vector<std::string> argv = {hvtest::binDir() + "/hvconcmd"};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    os::proc::StartOptions o;
    o.mode = os::proc::StartOptions::Mode::Wait;
    o.newConsole = true;  // its output lands in root/console/hvconcmd.log
    EXPECT_EQ(os::proc::start(argv, o, nullptr, &code), 0u);
    out = slurp(rootPath() + "/console/hvconcmd.log");
    return code;
  }
  static std::string slurp(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return {};
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
  }
};

TEST_F(HvconcmdTest, TellsATaskToQuit) {
  hvtest::Server& server = startServer("CN=Concmd/O=Test", {{"RouterInterval", "20"}}, {"router"});
  runAs(server);
  ASSERT_TRUE(server.waitForTask("Router"));
  // hvconcmd works with the identity of the installation's settings file.
  os::env::set("HVQUILLOPARTITION", "0");
  ASSERT_EQ(SetParamStringEx("Quillo.ini Location", server.ini().c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
  std::string out;
  EXPECT_EQ(run({"t router q", "Concmd/Test"}, out), 0);
  EXPECT_NE(out.find("Told 1 task(s) router to quit"), std::string::npos) << out;
  EXPECT_TRUE(
      hvtest::waitFor([&] { return server.console("show tasks").find("Router") == std::string::npos; }));
}

TEST_F(HvconcmdTest, AnUnknownServerOrAMissingArgumentFails) {
  std::string out;
  EXPECT_EQ(run({"show server", "Nobody/Test"}, out), 1);
  EXPECT_EQ(run({"show server"}, out), 2);
  EXPECT_EQ(run({"", "Nobody/Test"}, out), 2);
}
}  // namespace
