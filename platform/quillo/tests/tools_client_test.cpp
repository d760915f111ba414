// qlquillo: the scriptable client against a server on loopback and local databases.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/servers.h"

using namespace quillo;

namespace {
using namespace hvtest;

// A code of -1 means the pipe could not be opened or the shell did not exit normally, so it fails
// both the tests that expect 0 and those that expect 1.
struct Outcome {
  int code = -1;
  std::string out;
};

// Runs qlquillo through the shell to capture its output; arguments are single-quoted.
Outcome qlquillo(const std::vector<std::string>& args) {
  std::string cmd = "'" + binDir() + "/qlquillo'";
  // Within single quotes the shell leaves spaces and double quotes alone, so each element arrives
  // as one argument; an argument must therefore not contain a single quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  // Error output joins the same string, so failure messages can be searched in it, and an exact
  // comparison of `out` also proves that nothing was written to stderr.
  cmd += " 2>&1";
  Outcome r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The loop above has read to end of file, so the child cannot be stuck on a full pipe while this
  // waits for it.
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class ClientTest : public ServersTest {
 protected:
  void SetUp() override {
    ServersTest::SetUp();
    // The client's requests are bounded by the server's NetTimeout: a failure bound only, on a loaded machine
    // longer than the fixture's 3 s.
    Server& server = startServer(name_, {{"NetTimeout", "60000"}});
    ini_ = server.ini();
    ASSERT_TRUE(server.running());
  }
  const std::string name_ = "CN=Courier/O=Test";
  std::string ini_;
};

TEST_F(ClientTest, ServerCommands) {
  // The cases run in order against one server: "stats" finds Probe.Value only because the console
  // case before it set it. Expected texts are matched as substrings, so the output around them is
  // left open.
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"ping", "Courier/Test"}, "Courier/Test: load index 100, tasks 0\n"},
      {{"console", "Courier/Test", "show", "server"}, "Server name: CN=Courier/O=Test\n"},
      {{"console", "Courier/Test", "set", "statistic", "Probe.Value", "text", "seven"},
       "Statistic Probe.Value set\n"},
      {{"stats", "Courier/Test", "Probe.Value"}, "Probe.Value = seven"},
      {{"latency", "Courier/Test"}, "build 190\n"},
      {{"sleep", "5"}, "Slept 5 ms\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a{"=" + ini_};
    a.insert(a.end(), c.args.begin(), c.args.end());
    Outcome r = qlquillo(a);
    EXPECT_EQ(r.code, 0) << c.args[0] << ": " << r.out;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.args[0] << ": " << r.out;
  }
}

TEST_F(ClientTest, WritesReadsAndSearchesDocuments) {
  char data[1024] = {};
  // The runtime is started in the test process only to learn the data directory, and ended before
  // the client runs.
  ASSERT_EQ(qcRuntimeInit(ini_.c_str()), 0);
  OSGetDataDirectory(data);
  qcRuntimeTerm();
  std::string db = std::string(data) + "/notes.qsf";
  ASSERT_EQ(admin::CreateDatabase(db, "Field Notes", ""), 0);

  Outcome open = qlquillo({"=" + ini_, "open", db});
  EXPECT_EQ(open.code, 0) << open.out;
  EXPECT_EQ(open.out, db + ": Field Notes\n");

  Outcome w1 = qlquillo({"=" + ini_, "write", db, "Memo", "Subject=hello world", "Owner=ann"});
  Outcome w2 = qlquillo({"=" + ini_, "write", db, "Memo", "Subject=other", "Owner=bob"});
  ASSERT_EQ(w1.code, 0) << w1.out;
  ASSERT_EQ(w2.code, 0) << w2.out;
  ASSERT_EQ(w1.out.rfind("Note ", 0), 0u) << w1.out;
  // The id starts at index 5, after "Note ", and ends before the next space: "Note 8F6 ..." would
  // give "8F6".
  std::string id1 = w1.out.substr(5, w1.out.find(' ', 5) - 5);

  Outcome rd = qlquillo({"=" + ini_, "read", db, id1});
  EXPECT_EQ(rd.code, 0) << rd.out;
  EXPECT_NE(rd.out.find("Subject=hello world;"), std::string::npos) << rd.out;
  EXPECT_NE(rd.out.find("Owner=ann;"), std::string::npos) << rd.out;
  EXPECT_NE(rd.out.find("Form=Memo;"), std::string::npos) << rd.out;

  // The exact output shows that bob's note is left out and that the id is spelled as "write"
  // printed it.
  Outcome s = qlquillo({"=" + ini_, "search", db, "Owner = \"ann\""});
  EXPECT_EQ(s.code, 0) << s.out;
  EXPECT_EQ(s.out, "1 document(s): " + id1 + "\n");
}

TEST_F(ClientTest, FailuresEndWithExitCodeOne) {
  // Each case fails for its own reason, from an unknown server to a missing argument, but only the
  // exit code and the message prefix naming the command are checked.
  const std::vector<std::vector<std::string>> cases = {
      {"ping", "Nobody/Test"},
      {"read", rootPath() + "/missing.qsf", "1"},
      {"read", "x.qsf", "not-an-id"},
      {"write", "x.qsf", "Memo", "NoEquals"},
      {"replicate", "Courier/Test", "evil\" \"names"},
      {"frobnicate"},
      {"ping"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a{"=" + ini_};
    a.insert(a.end(), c.begin(), c.end());
    Outcome r = qlquillo(a);
    EXPECT_EQ(r.code, 1) << c[0] << ": " << r.out;
    EXPECT_NE(r.out.find("qlquillo: " + c[0] + ": "), std::string::npos) << r.out;
  }
}

TEST_F(ClientTest, ScriptStopsAtTheFirstFailure) {
  std::string script = rootPath() + "/steps.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before the client opens it.
  std::ofstream(script) << "# a comment\n"
                        << "ping Courier/Test\n"
                        << "console Courier/Test \"set statistic Script.Step text one\"\n"
                        << "ping Nobody/Test\n"
                        << "console Courier/Test \"set statistic Script.Step text two\"\n";
  Outcome r = qlquillo({"=" + ini_, "-s", script});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Statistic Script.Step set\n"), std::string::npos) << r.out;
  // The statistic lives in the server, so a second run can read it. "one" proves that the last
  // line, which would have made it "two", never ran.
  Outcome st = qlquillo({"=" + ini_, "stats", "Courier/Test", "Script.Step"});
  EXPECT_NE(st.out.find("Script.Step = one"), std::string::npos) << st.out;

  Outcome missing = qlquillo({"=" + ini_, "-s", rootPath() + "/none.txt"});
  EXPECT_EQ(missing.code, 1);
}

}  // namespace
