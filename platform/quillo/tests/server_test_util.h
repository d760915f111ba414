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
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "net/net.h"
#include "os/env.h"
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

using Settings = std::vector<std::pair<std::string, std::string>>;

// A server's settings file under root/servers, with short waits so stops are quick; `extra` adds variables or
// replaces those of the base.
inline std::string makeServer(const std::string& root, const std::string& name, const Settings& extra = {}) {
  quillo::admin::ServerOptions o;
  o.settings = {{"TaskPath", binDir()}, {"ServerShutdownWait", "3"}, {"NetTimeout", "3000"}};
  for (const auto& e : extra) {  // the first occurrence of a variable wins, so the base one goes
    std::erase_if(o.settings, [&](const auto& kv) { return kv.first == e.first; });
    o.settings.push_back(e);
  }
  std::string ini;
  EXPECT_EQ(quillo::admin::MakeServer(root + "/servers", name, o, &ini), 0);
  return ini;
}

// What a running server registered under its name: its pid and port.
inline std::optional<quillo::net::Registration> registration(const std::string& name) {
  return quillo::net::readRegistration(quillo::net::registrationPath(canonical(name)));
}
inline bool registered(const std::string& name) {
  return registration(name).has_value();
}

// The environment of programs started in the machine root.
inline os::env::Block rootEnvironment(const std::string& root) {
  os::env::Block e = os::env::Block::current();
  e.set("HALVERN_ROOT", root);
  return e;
}

// Starts "qserver =<ini>" in the machine root as `proc` and waits for its registration.
inline bool startServerProcess(const std::string& root, const std::string& name, const std::string& ini,
                               os::proc::Process& proc) {
  os::env::Block e = rootEnvironment(root);
  os::proc::StartOptions opts;
  opts.searchPath = false;
  opts.environment = &e;
  if (os::proc::start({binDir() + "/qserver", "=" + ini}, opts, &proc) != 0u) {
    ADD_FAILURE() << "qserver did not start for " << name;
    return false;
  }
  bool up = waitFor([&] { return registered(name); });
  EXPECT_TRUE(up) << name << " did not register";
  return up;
}

// Starts "qserver =<ini>" in the machine root, keeps the process in `procs` and waits for its registration.
inline os::proc::Process& startServer(const std::string& root, const std::string& name,
                                      const std::string& ini, std::vector<os::proc::Process>& procs) {
  procs.emplace_back();
  startServerProcess(root, name, ini, procs.back());
  return procs.back();
}

// Runs "<program> <args>", one of the build's programs, in the machine root to its end; its exit code.
inline int runProgram(const std::string& root, const std::string& program,
                      const std::vector<std::string>& args) {
  std::vector<std::string> argv{binDir() + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  os::env::Block e = rootEnvironment(root);
  os::proc::StartOptions opts;
  opts.mode = os::proc::StartOptions::Mode::Wait;
  opts.searchPath = false;
  opts.environment = &e;
  int code = -1;
  EXPECT_EQ(os::proc::start(argv, opts, nullptr, &code), 0u) << program;
  return code;
}
inline int runQserver(const std::string& root, const std::vector<std::string>& args) {
  return runProgram(root, "qserver", args);
}

// Ends a server process that a test left running.
inline void killServer(os::proc::Process& p) {
  if (p.valid() && p.running()) {
    ::kill(static_cast<pid_t>(p.pid()), SIGKILL);
    p.wait(5000);
  }
}

// Stops a server as its operator would, so that it tells its tasks to quit and waits for them before the
// test's root goes; kills it if it has not ended within `ms`.
inline void stopServer(os::proc::Process& p, uint32_t ms = 8000) {
  if (p.valid() && p.running()) {
    ::kill(static_cast<pid_t>(p.pid()), SIGTERM);
    if (p.wait(ms) != os::sync::Wait::Signaled) killServer(p);
  }
}

// The reply text of a console command to a server, null for the process's own ("" when there is none).
inline std::string console(const char* server, const std::string& cmd, QSTATUS* status = nullptr) {
  QMEMHANDLE h = 0;
  QSTATUS st = QSFRemoteConsole(server, cmd.c_str(), &h);
  if (status) *status = st;
  std::string out;
  if (h) {
    out = static_cast<const char*>(qcMemLock(h));
    qcMemUnlock(h);
    qcMemFree(h);
  }
  return out;
}
inline std::string console(const std::string& cmd, QSTATUS* status = nullptr) {
  return console(nullptr, cmd, status);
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

// Calls f with every document of a database (a path of the data directory or a full one).
inline void forEachDocument(const std::string& path, const std::function<void(QNOTEHANDLE)>& f) {
  QDBHANDLE db = 0;
  if (QSFDbOpen(path.c_str(), &db)) return;
  QHANDLE ids = 0;
  TIMEDATE since;
  qcTimeSetSpecial(&since, 2);
  if (qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &ids, nullptr) == 0) {
    QNOTEID id = 0;
    for (QBOOL first = 1; qcIdTableNext(ids, first, &id); first = 0) {
      QNOTEHANDLE n = 0;
      if (QSFNoteOpen(db, id, 0, &n)) continue;
      f(n);
      QSFnoteClose(n);
    }
    qcMemFree(ids);
  }
  QSFDbClose(db);
}

// The entries of the server log's event documents, each without its time stamp ("MM/DD/YYYY hh:mm:ss AM ").
inline std::vector<std::string> serverLogEntries() {
  std::vector<std::string> out;
  forEachDocument("log.qsf", [&](QNOTEHANDLE n) {
    for (uint16_t i = 0, count = QSFItemGetTextListEntries(n, "EventList"); i < count; ++i) {
      char buf[1024];
      std::string e(buf, QSFItemGetTextListEntry(n, "EventList", i, buf, sizeof buf));
      out.push_back(e.size() > 23 ? e.substr(23) : e);
    }
  });
  return out;
}

// A machine root with one server process, killed at the end if the test left it running.
class ServerProcessTest : public hvtest::RootTest {
 protected:
  void TearDown() override {
    qcRuntimeTerm();
    killServer(server_);
    hvtest::RootTest::TearDown();
  }
  bool start(const std::string& name, const std::string& ini) {
    return startServerProcess(rootPath(), name, ini, server_);
  }
  os::proc::Process server_;
};

// A machine root with several server processes, killed at the end if the test left them running.
class ServersTest : public hvtest::RootTest {
 protected:
  void TearDown() override {
    qcRuntimeTerm();
    for (auto& p : procs_) killServer(p);
    procs_.clear();
    hvtest::RootTest::TearDown();
  }
  os::proc::Process& start(const std::string& name, const std::string& ini) {
    return startServer(rootPath(), name, ini, procs_);
  }
  std::vector<os::proc::Process> procs_;
};
}  // namespace qtest
