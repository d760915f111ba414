// HVInfo as a task of a real server: loaded from the server console, listening on its port on loopback, a
// console of the message protocol logging in and reading and setting parameters, the frames the protocol
// refuses, the test client on piped standard input, one instance per port, and the stop with the server.
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hvrt/hvparam.h"
#include "os/proc.h"
#include "task_fixture.h"
#include "testing/msgclient.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
namespace qa = quillo::admin;
constexpr char kFS = 0x1C, kGS = 0x1D, kRS = 0x1E;
const char* const kServer = "CN=Alpha/O=Acme";
const char* const kAnn = "CN=Ann Archer/O=Acme";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class ConsoleServer : public hvtest::ServersTest {
 protected:
  void SetUp() override {
    hvtest::ServersTest::SetUp();
    logs_ = rootPath() + "/logs";
    port_ = hvtest::freeTcpPort();
    ASSERT_NO_FATAL_FAILURE(consoletest::ConsoleSettings(logs_, port_));
    server_ = &addServer(kServer);
    const std::string data = server_->dataDir();
    ASSERT_EQ(SetParamStringEx("Data Directory", data.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Server Name", "Alpha/Acme", "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(qa::AddPerson(data + "/names.qsf", kAnn, "Ann", "ann@acme.example", kServer, "mail/ann.qsf",
                            "ann-secret"),
              0u);
    ASSERT_NO_FATAL_FAILURE(consoletest::ConsoleDatabases(data, {{kAnn, 6}}));
    ASSERT_TRUE(server_->start());
    runAs(*server_);
  }
  // Loads the task and waits until a console can connect.
  void loadConsole() { ASSERT_TRUE(consoletest::LoadHvinfo(*server_, port_)); }
  std::string taskLog() const { return readFile(logs_ + "/nhvinfo.log"); }
  bool taskLogHas(const std::string& text, int ms = 30000) const {
    return hvtest::waitFor([&] { return taskLog().find(text) != std::string::npos; }, ms);
  }
  static std::string login() { return std::string(kAnn) + kFS + "ann-secret" + kFS; }

  hvtest::Server* server_ = nullptr;
  std::string logs_;
  std::uint16_t port_ = 0;
};

TEST_F(ConsoleServer, AnswersAConsoleOnLoopbackUntilTheServerStops) {
  loadConsole();
  hvtest::MsgClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.connect());
  auto r = client.request(4, '}', login());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u);
  EXPECT_EQ(r->body, "3");
  EXPECT_EQ(r->header.getTaskId(), 4);
  EXPECT_EQ(r->header.getCommand(), '}');
  r = client.request(4, '~');
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "28.01");
  r = client.request(3, 0x7f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3");
  // With the version prefix, on the same connection.
  r = client.request(3, 0x81,
                     std::string("\x03\x00", 2) + login() + "4" + kGS + "Logs" + kGS + "Logs Directory");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  EXPECT_EQ(r->body, std::string("Logs") + kGS + "Local" + kRS + "Logs Directory" + kRS + logs_ + kRS + "S");
  r = client.request(3, 3,
                     login() + "0" + kGS + "HVAgent" + kGS + "Max Threads" + kGS + "Local" + kGS + "7" + kGS);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  int threads = 0;
  EXPECT_TRUE(GetParamIntEx("Max Threads", &threads, "HVAgent", HV_COMPONENT_MONITOR));
  EXPECT_EQ(threads, 7);
  r = client.request(3, 0x81, std::string("\x03", 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20002u);
  r = client.request(3, 1, std::string(kAnn) + kFS + "wrong" + kFS + "4" + kGS + "Logs" + kGS + "Log Level");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20003u);
  r = client.request(7, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20001u);
  EXPECT_EQ(r->body, "Invalid task 0x7 has been requested");
  // An unknown control command ends the conversation after its reply.
  r = client.request(4, 'x');
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20002u);
  EXPECT_EQ(r->body, "Dispatcher received invalid command 0x78");
  client.close();

  // The end message: no reply, the connection closed, and the next console is served.
  hvtest::RawConnection raw;
  ASSERT_TRUE(raw.connect("127.0.0.1", port_));
  ASSERT_TRUE(raw.write(hvtest::encodeMessage(0, 0, 0, 0, "", 0x1234)));
  EXPECT_TRUE(raw.peerClosed(10000));
  raw.close();

  // A version-1 header is answered in version 1, and the conversation is not ended.
  ASSERT_TRUE(raw.connect("127.0.0.1", port_));
  std::string v1 = {0, 0, 0, 7, 1, 3, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(raw.write(v1));
  std::string head = raw.read(12, 10000);
  ASSERT_EQ(head.size(), 12u);
  EXPECT_EQ(head[4], 1);
  EXPECT_EQ(static_cast<unsigned char>(head[9]), 2u);  // 0x00020000 big-endian
  const std::string text = "Error: Message version 2 does not support version 1 message format.";
  EXPECT_EQ(raw.read(text.size(), 10000), text);
  // The refused frame is passed over whole, and the connection stays open for the next request.
  EXPECT_FALSE(raw.peerClosed(300));
  raw.close();

  // A console quiet for longer than the server's wait for a request gets the answer to its next one, not a
  // refusal it never asked for; one that leaves without the end message frees the server for the next.
  ASSERT_TRUE(client.connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  r = client.request(4, '~');
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  EXPECT_EQ(r->body, "28.01");
  client.close();
  ASSERT_TRUE(raw.connect("127.0.0.1", port_));
  raw.close();
  ASSERT_TRUE(client.connect());
  r = client.request(4, '~', "", 20);
  ASSERT_TRUE(r) << "the console after one that left unannounced is served";
  EXPECT_EQ(r->body, "28.01");
  client.close();

  // A body above the bound ends the conversation with a line in the log.
  ASSERT_TRUE(client.connect());
  EXPECT_FALSE(client.request(3, 1, std::string(1024 * 1024 + 1, 'x'), 10));
  EXPECT_TRUE(taskLogHas("bytes from 127.0.0.1 ended its conversation"));
  client.close();

  // The server's stop ends the task, which leaves its status line and log.
  EXPECT_TRUE(server_->stop(20000));
  EXPECT_FALSE(os::proc::Process().valid());
  bool logged = false;
  for (const auto& line : hvtest::serverLogTexts())
    if (line.find("HV Info shutdown complete.") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(ConsoleServer, OneInstancePerPortArgumentsAndTheTestClient) {
  QSTATUS st = 0;
  EXPECT_EQ(server_->console("load HVINFO /L2", &st).rfind("Task HVINFO loaded", 0), 0u);
  EXPECT_TRUE(taskLogHas("Process initialization failed with return code = 0x1"));
  const std::string usage = taskLog();
  EXPECT_NE(usage.find("Incorrect arguments!"), std::string::npos);
  EXPECT_NE(usage.find("Usage: hvinfo  [/C]"), std::string::npos);

  loadConsole();
  EXPECT_EQ(server_->console("load HVINFO").rfind("Task HVINFO loaded", 0), 0u);
  EXPECT_TRUE(taskLogHas("Single instance already exists"));

  // The test client: logs in, reads a parameter, lists the data directory's databases (task 5, command 3, in
  // format 3), quits.
  const std::string input = rootPath() + "/client.in", output = rootPath() + "/client.out";
  std::ofstream(input) << "S\n7\n"
                       << kAnn << "\nann-secret\nS\n8\n"
                       << kAnn << "\nann-secret\n4\nLogs\nLogs Directory\nS\nA\n5\n3\n3\n"
                       << kAnn << "\nann-secret\n\nQ\n";
  os::env::Block env = hvtest::rootEnvironment(rootPath());
  env.set("Quillo_SubprocessConfigFileName", server_->ini());
  os::proc::StartOptions opts;
  opts.mode = os::proc::StartOptions::Mode::Wait;
  opts.searchPath = false;
  opts.environment = &env;
  int code = -1;
  ASSERT_EQ(os::proc::start({"/bin/sh", "-c", "exec \"$0\" /C <\"$1\" >\"$2\" 2>&1",
                             hvtest::binDir() + "/hvinfo", input, output},
                            opts, nullptr, &code),
            0u);
  EXPECT_EQ(code, 0);
  const std::string out = readFile(output);
  EXPECT_NE(out.find("Client test code will connect to server 127.0.0.1"), std::string::npos) << out;
  EXPECT_NE(out.find("error code = 0, 1 bytes read"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("Logs") + kGS + "Local" + kRS + "Logs Directory" + kRS + logs_),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("names.qsf"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
  // Each reply names its buffer's address in hexadecimal behind one "0x".
  int replies = 0;
  for (std::size_t at = out.find("ptr is "); at != std::string::npos;
       at = out.find("ptr is ", at + 1), ++replies) {
    const std::string shown = out.substr(at + 7, out.find('\n', at) - at - 7);
    EXPECT_TRUE(shown.size() > 2 && shown.rfind("0x", 0) == 0 &&
                shown.find_first_not_of("0123456789abcdef", 2) == std::string::npos)
        << shown;
  }
  EXPECT_GE(replies, 3) << out;
}

}  // namespace
