// taskctl: the task side of a server's control pipe. The server hands its task the read end of a pipe in
// QUILLO_TASK_FD; a watcher thread turns its lines into the stop flag and a queue of "tell" texts. End of
// file (the server is gone) stops the task too, and tells it that nobody asked.
#include <quillo/nquillo.h>
#include <quillo/qnet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/runtime.h"

namespace {

struct Control {
  std::atomic<bool> stop{false};
  std::atomic<bool> quitAsked{false}, serverGone{false};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> commands;
  std::once_flag started;
};

Control& control() {
  static Control* c = new Control;  // outlives the watcher thread, which may run until the process ends
  return *c;
}

void handleLine(Control& c, const std::string& line) {
  std::lock_guard lk(c.mu);
  if (line == "QUIT") {
    c.quitAsked = true;
    c.stop = true;
  } else if (line.rfind("TELL ", 0) == 0) {
    c.commands.push_back(line.substr(5));
    while (c.commands.size() > 100) c.commands.pop_front();
  }
  c.cv.notify_all();
}

void watch(int fd) {
  Control& c = control();
  std::string buf;
  char chunk[512];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t p; (p = buf.find('\n')) != std::string::npos;) {
      std::string line = buf.substr(0, p);
      buf.erase(0, p + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      handleLine(c, line);
    }
    if (buf.size() > 65536) buf.clear();  // a line that never ends is dropped
  }
  ::close(fd);
  std::lock_guard lk(c.mu);
  // Set before the stop flag, so that a task that sees the stop can tell why.
  if (!c.quitAsked.load()) c.serverGone = true;
  c.stop = true;
  c.cv.notify_all();
}

void ensureWatcher() {
  Control& c = control();
  std::call_once(c.started, [] {
    const char* v = std::getenv("QUILLO_TASK_FD");
    if (!v || !*v) return;
    char* end = nullptr;
    long fd = std::strtol(v, &end, 10);
    if (*end != '\0' || fd < 3 || fd > 65535) return;
    std::thread(watch, static_cast<int>(fd)).detach();
  });
}

}  // namespace

extern "C" {

QUILLO_API QBOOL qcTaskShouldStop(void) {
  ensureWatcher();
  return control().stop.load() ? 1 : 0;
}

QUILLO_API QBOOL qcTaskServerGone(void) {
  ensureWatcher();
  return control().serverGone.load() ? 1 : 0;
}

QUILLO_API QBOOL qcTaskIdle(void) {
  ensureWatcher();
  Control& c = control();
  long ms = quillo::rt::settingLong("TaskIdleYield", 50);
  if (ms < 0) ms = 0;
  std::unique_lock lk(c.mu);
  c.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return c.stop.load(); });
  return c.stop.load() ? 1 : 0;
}

QUILLO_API QBOOL qcTaskGetCommand(char* out, uint16_t size) {
  ensureWatcher();
  Control& c = control();
  std::lock_guard lk(c.mu);
  if (c.commands.empty()) return 0;
  std::string t = std::move(c.commands.front());
  c.commands.pop_front();
  if (out && size) {
    size_t n = t.size() < size - 1u ? t.size() : size - 1u;
    std::memcpy(out, t.data(), n);
    out[n] = '\0';
  }
  return 1;
}

}  // extern "C"
