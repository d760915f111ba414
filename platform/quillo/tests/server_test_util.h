// Helpers for tests that run real servers: where the programs are, waiting for a condition, server settings.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "net/net.h"
#include "os/proc.h"
#include "testing/fixture.h"

namespace qtest {
inline std::string binDir() {
  const char* b = std::getenv("HALVERN_BIN");
  return b ? b : std::filesystem::path(os::proc::currentProgramPath()).parent_path().string();
}

inline bool waitFor(const std::function<bool()>& cond, int ms = 8000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline std::string canonical(const std::string& n) {
  char out[256];
  uint16_t len = 0;
  return DNCanonicalize(0, nullptr, n.c_str(), out, sizeof out, &len) ? n : std::string(out);
}

// A server's settings file under root/servers, with short waits so stops are quick.
inline std::string makeServer(const std::string& root, const std::string& name) {
  quillo::admin::ServerOptions o;
  o.settings = {{"TaskPath", binDir()}, {"ServerShutdownWait", "3"}, {"NetTimeout", "3000"}};
  std::string ini;
  EXPECT_EQ(quillo::admin::MakeServer(root + "/servers", name, o, &ini), 0);
  return ini;
}

inline bool registered(const std::string& name) {
  return quillo::net::readRegistration(quillo::net::registrationPath(canonical(name))).has_value();
}

// Starts "qserver =<ini>" in the machine root, keeps the process in `procs` and waits for its registration.
inline os::proc::Process& startServer(const std::string& root, const std::string& name,
                                      const std::string& ini, std::vector<os::proc::Process>& procs) {
  os::env::Block e = os::env::Block::current();
  e.set("HALVERN_ROOT", root);
  os::proc::StartOptions opts;
  opts.searchPath = false;
  opts.environment = &e;
  os::proc::Process p;
  EXPECT_EQ(os::proc::start({binDir() + "/qserver", "=" + ini}, opts, &p), 0u);
  procs.push_back(std::move(p));
  EXPECT_TRUE(waitFor([&] { return registered(name); })) << name << " did not register";
  return procs.back();
}

// The reply text of a console command to the process's own server ("" when there is none).
inline std::string console(const std::string& cmd, QSTATUS* status = nullptr) {
  QMEMHANDLE h = 0;
  QSTATUS st = QSFRemoteConsole(nullptr, cmd.c_str(), &h);
  if (status) *status = st;
  std::string out;
  if (h) {
    out = static_cast<const char*>(qcMemLock(h));
    qcMemUnlock(h);
    qcMemFree(h);
  }
  return out;
}

// The status lines in the state file of a data directory, as the server reads them: pid, task, text, default.
using StatusLine = std::tuple<int64_t, std::string, std::string, int>;
inline std::vector<StatusLine> statusLines(const std::string& dataDir) {
  std::vector<StatusLine> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dataDir + "/.qserver/state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT pid, task, text, isdefault FROM statusline ORDER BY id", -1, &s, nullptr);
    while (s && sqlite3_step(s) == SQLITE_ROW)
      out.emplace_back(sqlite3_column_int64(s, 0), reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                       reinterpret_cast<const char*>(sqlite3_column_text(s, 2)), sqlite3_column_int(s, 3));
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(db);
  return out;
}

// A machine root with one server process, killed at the end if the test left it running.
class ServerProcessTest : public hvtest::RootTest {
 protected:
  void TearDown() override {
    qcRuntimeTerm();
    if (server_.valid() && server_.running()) {
      ::kill(static_cast<pid_t>(server_.pid()), SIGKILL);
      server_.wait(5000);
    }
    hvtest::RootTest::TearDown();
  }
  os::proc::Process server_;
};
}  // namespace qtest
