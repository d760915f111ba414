// qserver [=<settings file>] [-q | -c "<command>" | -p [<server>]]
#include <poll.h>
#include <quillo/nquillo.h>
#include <quillo/qnet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "runtime/runtime.h"
#include "server/server.h"

namespace fs = std::filesystem;
using namespace quillo;

namespace {

void onSignal(int) {
  // The handler does no more than set a flag, since little else may be done inside a signal
  // handler; the port's loops look at it in their turns.
  server::g_signalStop = true;
}

// The client forms: they need the settings only to know which server is theirs.
int client(const std::string& ini, const std::vector<std::string>& argv, bool quit,
           const std::string& command, const std::optional<std::string>& ping) {
  // An absolute path no longer depends on the working directory; an empty name stays empty and is
  // not made into a path.
  std::string abs = ini.empty() ? std::string() : fs::absolute(ini).lexically_normal().string();
  if (QSTATUS st = rt::start(abs, argv)) {
    std::fprintf(stderr, "qserver: %s\n", statusText(st).c_str());
    return 1;
  }
  int rc = 0;
  // When several client forms are given, ping goes before quit and quit before a command.
  if (ping) {
    uint32_t load = 0, tasks = 0;
    QSTATUS st = NSPingServer(ping->c_str(), &load, &tasks);
    std::string who = ping->empty() ? rt::identity() : *ping;
    // A busy or restricted server has still answered, so its load is printed too; the exit code is
    // 1 all the same.
    if (st == 0 || st == QERR_SERVER_BUSY || st == QERR_SERVER_RESTRICTED)
      std::printf("%s: %s (load index %u, %u task(s))\n", who.c_str(),
                  st ? statusText(st).c_str() : "responding", load, tasks);
    else
      std::printf("%s: %s\n", who.c_str(), statusText(st).c_str());
    rc = st ? 1 : 0;
  } else if (quit) {
    net::Registration reg;
    // Looked up before "exit" is sent: the wait below needs the name and pid of the server that
    // was running then.
    if (net::resolveServer("", reg)) {
      std::fprintf(stderr, "qserver: no server is running on %s\n", rt::dataDirectory().c_str());
      rt::stop();
      return 1;
    }
    QMEMHANDLE h = 0;
    QSTATUS st = QSFRemoteConsole(nullptr, "exit", &h);
    if (h) qcMemFree(h);
    if (st && st != (QSTS_REMOTE | QERR_CONSOLE_NO_REPLY)) {
      std::fprintf(stderr, "qserver: %s\n", statusText(st).c_str());
      rt::stop();
      return 1;
    }
    // Five seconds beyond the server's own setting: with the default of 30 the wait lasts at most
    // about 35.
    long wait = rt::settingLong("ServerShutdownWait", 30) + 5;
    std::string file = net::registrationPath(reg.name);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = net::readRegistration(file);
      // A registration that is gone or carries another pid means that the server asked to stop no
      // longer holds it.
      if (!r || r->pid != reg.pid) break;
      // Signal 0 sends nothing and only tests for the process. Only ESRCH says it is gone; after
      // another error the wait goes on.
      if (::kill(static_cast<pid_t>(reg.pid), 0) != 0 && errno == ESRCH) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    QMEMHANDLE h = 0;
    QSTATUS st = QSFRemoteConsole(nullptr, command.c_str(), &h);
    if (st == (QSTS_REMOTE | QERR_CONSOLE_NO_REPLY)) {
      st = 0;
    } else if (st) {
      std::fprintf(stderr, "qserver: %s\n", statusText(st).c_str());
      rc = 1;
    } else if (h) {
      std::printf("%s\n", static_cast<const char*>(qcMemLock(h)));
      qcMemUnlock(h);
    }
    // Freed here for the error path as well, where a handle may have been filled in.
    if (h) qcMemFree(h);
  }
  rt::stop();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string ini, command;
  bool quit = false, hasCommand = false;
  std::optional<std::string> ping;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '=') {
      ini = a.substr(1);
    } else if (a == "-q") {
      quit = true;
    } else if (a == "-c" && i + 1 < args.size()) {
      // The next argument is the command, whatever it begins with; a "-c" at the very end fails
      // the test above and gives the usage.
      hasCommand = true;
      command = args[++i];
    } else if (a == "-p") {
      // The server name is optional: an argument that begins with "-" or "=" is left for the next
      // turn, and `ping` then holds an empty name.
      ping =
          (i + 1 < args.size() && args[i + 1][0] != '-' && args[i + 1][0] != '=') ? args[++i] : std::string();
    } else {
      std::fprintf(stderr, "usage: qserver [=<settings file>] [-q | -c \"<command>\" | -p [<server>]]\n");
      return 1;
    }
  }
  if (quit || hasCommand || ping) return client(ini, args, quit, command, ping);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A write to a connection the other side has closed then fails with an error and does not end
  // the process.
  signal(SIGPIPE, SIG_IGN);

  server::Server srv(ini, args);
  std::atomic<bool> done{false};
  std::thread typed;
  // Commands are read only from a terminal; with input from a file or a pipe this thread is not
  // started.
  if (::isatty(0)) {
    typed = std::thread([&] {
      std::string line;
      while (!done) {
        pollfd p{0, POLLIN, 0};
        // The wait is short so that `done` is seen within about 100 ms even when nobody types.
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        // Read byte by byte and without stdio, whose buffer could hold typed bytes that poll does
        // not see.
        ssize_t n = ::read(0, &c, 1);
        // End of input ends the typing, not the server.
        if (n <= 0) break;
        if (c != '\n') {
          line += c;
          continue;
        }
        if (!line.empty() && rt::running()) {
          server::Reply r = srv.console(line, rt::identity());
          srv.transcribe(line, r.text);
          if (!r.text.empty()) std::printf("%s\n", r.text.c_str());
          std::fflush(stdout);
        }
        line.clear();
      }
    });
  }
  int rc = srv.run();
  // Set before the join, which would otherwise wait for more input; the thread uses `srv` and
  // other locals of main, so it must end before they do.
  done = true;
  if (typed.joinable()) typed.join();
  return rc;
}
