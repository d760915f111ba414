// The agent's process-wide state: its locks, shared action buffers, thread and busy counts, cycle records and
// the stop request that every loop checks; the threads it starts and joins.
#pragma once
#include <quillo/ocppq801.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hvnrt/hvQuilloThread.h"
#include "hvrt/hvsync.h"

inline constexpr const char* kAgentVersion = "28.01";
inline constexpr const char* kAgentTaskName = "HV Monitor 28.01";

// Copies a text into a fixed field, cut to fit, always terminated.
inline void copyField(char* field, std::size_t size, std::string_view text) {
  if (size == 0) return;
  std::size_t n = std::min(text.size(), size - 1);
  if (n) std::memcpy(field, text.data(), n);
  field[n] = 0;
}
template <std::size_t N>
inline void copyField(char (&field)[N], std::string_view text) {
  copyField(field, N, text);
}
inline std::string_view textOf(const char* p) {
  return p ? std::string_view(p) : std::string_view();
}

// True once the server told the task to stop, or the agent's own stop request is set (shutdown, tests).
bool agentShouldStop();
// The platform's yield (it paces the loops that call it); true when the task must stop.
bool agentIdle();
// The agent's own stop request: every loop that checks the server's request sees it too.
void requestAgentStop(bool on);

// A mutex of the runtime, created and destroyed with the agent.
class AgentMutex {
 public:
  AgentMutex() = default;
  ~AgentMutex() { destroy(); }
  AgentMutex(const AgentMutex&) = delete;
  AgentMutex& operator=(const AgentMutex&) = delete;
  std::uint32_t create();  // 0 on success
  void destroy();
  bool valid() const { return handle_ != nullptr; }
  void lock();
  // Waits at most ms; true when taken (also when the mutex was never created, as lock() then holds nothing).
  bool lockWithin(std::uint32_t ms);
  void unlock();
  // True on the thread that holds it through lock() or lockWithin(): the mutex is recursive, so a wait for it
  // there would end at once.
  bool heldHere() const { return owner_.load() == std::this_thread::get_id(); }
  // For the runtime calls that take the mutex themselves (the mail probe's timed wait).
  HVHANDLE* handle() { return &handle_; }

 private:
  void taken();
  HVHANDLE handle_ = nullptr;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // changed by the owner only
};

// Holds a mutex for a scope; release and take again for waits inside it.
class Hold {
 public:
  explicit Hold(AgentMutex& m) : m_(m) { m_.lock(); }
  ~Hold() {
    if (held_) m_.unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void release() {
    if (held_) m_.unlock();
    held_ = false;
  }
  void take() {
    if (!held_) m_.lock();
    held_ = true;
  }

 private:
  AgentMutex& m_;
  bool held_ = true;
};

// Previous and current cycle time of a monitor thread and its three flags.
struct CycleRecord {
  TIMEDATE previous{};
  TIMEDATE current{};
  std::int16_t cycleOpen = 0;
  std::int16_t firingStarted = 0;
  std::int16_t firstCycle = 1;
};

// The threads the agent starts, each on a descriptor it keeps, so that shutdown can join every one of them
// before anything they use is freed.
class AgentThreads {
 public:
  // Starts fn on a session thread of its own; false when the thread could not be started. notRun, when
  // given, gets params on the thread instead of fn when the thread's session could not be opened.
  bool start(const std::string& title, HVQUILLOTHREADFUNC fn, void* params,
             HVQUILLOTHREADNOTRUN notRun = nullptr);
  // Joins every thread, also those started while joining; threads are asked to stop by the stop request.
  void joinAll();
  // Descriptors of threads that ended are dropped.
  void reap();
  std::size_t running();

 private:
  std::mutex m_;
  std::list<std::unique_ptr<HVQuilloThreadInfo>> threads_;
};

inline constexpr std::size_t kActionMessageSize = 6001;
inline constexpr std::size_t kActionTextSize = 7001;
inline constexpr std::size_t kActionValueSize = 501;

struct Agent {
  // Locks in the order they are created.
  AgentMutex actionLock;
  AgentMutex tableLock;
  AgentMutex rowLock[3];
  AgentMutex commandLock;
  AgentMutex busyLock;
  AgentMutex threadCountLock;
  AgentMutex wildcardLock;
  AgentMutex programLock;
  AgentMutex mailProbeLock;
  AgentMutex replicationCheckLock;
  HVHANDLE crashDetectorGuard = nullptr;  // hvcrdet_sem
  HVHANDLE quitGuard = nullptr;           // quit_sem

  int threadCount = 0;  // under threadCountLock
  int busyCount = 0;    // under busyLock
  CycleRecord cycles[3];
  std::atomic<bool> maxThreadsWarned{false};
  int programCount = 0;  // under programLock
  std::int64_t lastTipTime = 0;
  std::atomic<bool> availabilityRunning{false};
  std::string programPrefix = "start /MIN ";
  std::string eventItemName = "EventList";

  // Shared action buffers, used under actionLock only.
  std::vector<char> actionMessage;
  std::vector<char> actionText;
  std::vector<char> actionValue;

  // What the availability thread hands to hvstats; set before the thread starts.
  char availabilityTime[25] = "";
  char availabilityDirectory[257] = "";

  AgentThreads threads;
};

Agent& agent();

// Creates every lock and buffer (0), or the first creation status.
std::uint32_t CreateAgentLocks();
void DestroyAgentLocks();

// The platform's server name helpers for log lines: kind 0 with an empty second text.
void logAgent(const std::string& text);
void logAgent(const std::string& text, const std::string& second);
// A failed platform call in two lines: kind 1 with the label and the status, kind 0 with its text and the
// object it concerns.
void logPlatformError(int kind, const std::string& label, std::uint32_t status, const std::string& what);
// Formats like printf.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// With "Debug" set, a trace line on standard output.
void debugTrace(const std::string& text);

// Counters under their locks.
void addThreadCount(int delta);
int threadCountNow();

// The agent's one log: hvagent.log in the logs directory of the settings (the runtime's when they were not
// read yet), as a native path.
std::string AgentLogPath();
// A line "[time stamp] text - detail" in hvagent.log of the logs directory (at most 2,300 characters of the
// text, 25 of the detail; no " - " without a detail); "Cannot open log file" on standard output when the
// file cannot be opened.
void AppendAgentLog(const std::string& text, const std::string& detail = "");
