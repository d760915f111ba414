// The console transcript: qlogasio started by the server, fed by the server and by other processes.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qnet.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/serverlog.h"
#include "os/proc.h"
#include "testing/servers.h"

namespace fs = std::filesystem;
using namespace quillo;

namespace {

using namespace hvtest;

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string lineEndingWith(const std::string& text, const std::string& tail) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      return line;
  return {};
}

class TranscriptTest : public ServersTest {};

TEST_F(TranscriptTest, RecordsServerLinesOtherProcessesAndConsoleExchanges) {
  const std::string name = "CN=Scribe/O=Test";
  Server& server = startServer(name);
  ASSERT_TRUE(server.running());
  const std::string& ini = server.ini();
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  char data[1024] = {};
  OSGetDataDirectory(data);
  std::string state = std::string(data) + "/.qserver";
  EXPECT_TRUE(fs::exists(state + "/console.sock"));

  AddInLogMessageText("Transcript line from a client", 0);
  QMEMHANDLE h = 0;
  ASSERT_EQ(QSFRemoteConsole(nullptr, "show server", &h), 0);
  qcMemFree(h);
  // A secret given to the console is written to the settings and never recorded or echoed.
  const std::string secret = "hunter2-domain-secret";
  ASSERT_EQ(QSFRemoteConsole(nullptr, ("set config ServerDomainKey = " + secret).c_str(), &h), 0);
  EXPECT_STREQ(static_cast<const char*>(qcMemLock(h)), "ServerDomainKey=(set)");
  qcMemUnlock(h);
  qcMemFree(h);
  EXPECT_NE(readFile(ini).find("ServerDomainKey=" + secret), std::string::npos);

  std::string log = state + "/console.log";
  std::string text;
  ASSERT_TRUE(waitFor([&] {
    text = readFile(log);
    return !lineEndingWith(text, " Server name: " + canonical(name)).empty() &&
           !lineEndingWith(text, " Transcript line from a client").empty();
  })) << text;
  // Every line carries the default time text, which reads back as a time.
  std::string started = lineEndingWith(
      text, " Server started: " + canonical(name) + ", build 190, port " + std::to_string(server.port()));
  ASSERT_FALSE(started.empty()) << text;
  std::string stamp = started.substr(0, started.find(" Server started"));
  TIMEDATE td;
  char* p = stamp.data();
  EXPECT_EQ(ConvertTextToTIMEDATE(nullptr, nullptr, &p, static_cast<uint16_t>(stamp.size()), &td), 0)
      << stamp;
  EXPECT_FALSE(lineEndingWith(text, " > show server").empty()) << text;
  // A line the server logs while it serves a request is in the transcript before the exchange, as it came.
  const std::string loaded = console(nullptr, "load testtaskprog");
  ASSERT_EQ(loaded.rfind("Task testtaskprog loaded (process ", 0), 0u) << loaded;
  ASSERT_TRUE(waitFor([&] {
    text = readFile(log);
    return !lineEndingWith(text, " > load testtaskprog").empty();
  })) << text;
  const size_t exchange = text.find(" > load testtaskprog\n");
  EXPECT_LT(text.find(" " + loaded + "\n"), exchange) << text;
  EXPECT_NE(text.find(" " + loaded + "\n", exchange), std::string::npos) << text;  // and its reply after it
  ASSERT_TRUE(waitFor([&] {
    text = readFile(log);
    return !lineEndingWith(text, " > set config ServerDomainKey = (set)").empty();
  })) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  for (const char* suffix : {"", "-wal"})
    EXPECT_EQ(readFile(std::string(data) + "/log.qsf" + suffix).find(secret), std::string::npos) << suffix;

  EXPECT_EQ(runQserver(rootPath(), {"=" + ini, "-q"}), 0);
  EXPECT_EQ(server.process().wait(60000), os::sync::Wait::Signaled);
  EXPECT_EQ(server.process().exitCode(), 0u);
  // The writer ends with the server and takes its socket with it.
  EXPECT_FALSE(fs::exists(state + "/console.sock"));
  EXPECT_FALSE(lineEndingWith(readFile(log), " Server shutdown in progress").empty());
}

// The lines sent in datagrams are the lines the writer reads out of them: empty lines and a line's carriage
// return too, a long exchange in datagrams the writer reads whole, and a line longer than that alone.
TEST(TranscriptDatagrams, CarryTheirLinesAcross) {
  const std::string wide(admin::kTranscriptDatagram / 3, 'w'), longest(admin::kTranscriptDatagram + 10, 'l');
  struct Case {
    std::vector<std::string> lines, read;
    size_t datagrams;
  } cases[] = {
      {{"> show server", "Server name: CN=A/O=B", "Busy: no"}, {}, 1},
      {{"> help", "", "tail"}, {}, 1},
      {{"> x", "ends", ""}, {}, 1},
      {{""}, {}, 1},
      {{"dos line\r"}, {"dos line"}, 1},
      {{wide, wide, wide, wide}, {}, 2},
      {{"> show statistics", longest, "after"}, {}, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> datagrams = admin::transcriptDatagrams(c.lines), read;
    EXPECT_EQ(datagrams.size(), c.datagrams) << c.lines[0];
    for (const auto& d : datagrams) {
      if (d.size() > admin::kTranscriptDatagram) {
        EXPECT_EQ(d, longest + "\n");
      }
      for (std::string_view l : admin::transcriptLines(d)) read.emplace_back(l);
    }
    EXPECT_EQ(read, c.read.empty() ? c.lines : c.read) << c.lines[0];
  }
  // One line without its line feed, as a program sends a line alone, and an empty datagram.
  EXPECT_EQ(admin::transcriptLines("one line"), std::vector<std::string_view>{"one line"});
  EXPECT_EQ(admin::transcriptLines(""), std::vector<std::string_view>{""});
}

TEST_F(TranscriptTest, WriterRefusesBadArguments) {
  os::proc::StartOptions so;
  so.mode = os::proc::StartOptions::Mode::Wait;
  so.searchPath = false;
  int code = -1;
  ASSERT_EQ(os::proc::start({binDir() + "/qlogasio"}, so, nullptr, &code), 0u);
  EXPECT_EQ(code, 1);
  std::string longPath = rootPath() + "/" + std::string(200, 's') + ".sock";
  ASSERT_EQ(os::proc::start({binDir() + "/qlogasio", longPath, rootPath() + "/t.log"}, so, nullptr, &code),
            0u);
  EXPECT_EQ(code, 1);
}

}  // namespace
