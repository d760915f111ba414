// The agent's process-wide state and the small services every unit of the agent uses.
#include "agent.h"

#include <quillo/qnet.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "hvnrt/hvlib.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"
#include "os/path.h"
#include "params.h"

namespace {
// Atomic because threads read it without taking a lock.
std::atomic<bool> g_stopRequested{false};
}  // namespace

bool agentShouldStop() {
  return g_stopRequested.load() || qcTaskShouldStop() != 0;
}

// The flag is tested before the yield, to return without giving up time, and again after it,
// because the request may arrive during the yield.
bool agentIdle() {
  if (g_stopRequested.load()) return true;
  return qcTaskIdle() != 0 || g_stopRequested.load();
}

// Passing false withdraws the request, but a stop ordered by the server still shows in
// agentShouldStop().
void requestAgentStop(bool on) {
  g_stopRequested.store(on);
}

// An existing handle is kept and reported as success, so calling this again does not replace a
// mutex in use.
std::uint32_t AgentMutex::create() {
  if (handle_) return 0;
  return MutexCreate(nullptr, &handle_, 0);
}

// Clearing the handle makes a second call, such as the one from the destructor, do nothing.
void AgentMutex::destroy() {
  if (handle_) MutexDestroy(nullptr, &handle_);
  handle_ = nullptr;
}

// Call it only after MutexBegin succeeded: depth_ is a plain int, protected by the mutex itself.
// owner_ is atomic because heldHere() reads it from threads that do not hold the mutex.
void AgentMutex::taken() {
  ++depth_;
  owner_.store(std::this_thread::get_id());
}

void AgentMutex::lock() {
  if (handle_ && MutexBegin(&handle_, HV_INFINITE) == 0) taken();
}

bool AgentMutex::lockWithin(std::uint32_t ms) {
  if (!handle_) return true;
  if (MutexBegin(&handle_, ms) != 0) return false;
  taken();
  return true;
}

// The owner is cleared before MutexEnd; afterwards another thread could already have stored its
// id, which would be overwritten. After two nested locks, the first unlock lowers depth_ from 2 to
// 1 and keeps the owner, and the second clears it.
void AgentMutex::unlock() {
  if (!handle_) return;
  if (heldHere() && --depth_ == 0) owner_.store(std::thread::id());
  MutexEnd(&handle_);
}

bool AgentThreads::start(const std::string& title, HVQUILLOTHREADFUNC fn, void* params,
                         HVQUILLOTHREADNOTRUN notRun) {
  HV_GUARD_BEGIN
  auto info = std::make_unique<HVQuilloThreadInfo>();
  info->SetTitle(title.c_str());
  info->SetFunction(fn);
  info->SetNotRunFunction(notRun);
  info->SetParams(params);
  // The descriptor stays with the agent until the thread has been joined.
  info->SetAutoCleanup(false);
  // Held across creation and insertion, so joinAll() cannot find the list empty while a started
  // thread is not yet in it.
  std::lock_guard<std::mutex> lock(m_);
  if (HVCreateQuilloThread(info.get()) != 1) return false;
  threads_.push_back(std::move(info));
  return true;
  HV_GUARD_END
}

// Set the stop request first, as nothing here does. Each descriptor is moved out under the lock
// and joined without it, so a thread being joined can still call start(); the list is read again
// until it is empty.
void AgentThreads::joinAll() {
  HV_GUARD_BEGIN
  for (;;) {
    std::unique_ptr<HVQuilloThreadInfo> next;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (threads_.empty()) return;
      next = std::move(threads_.front());
      threads_.pop_front();
    }
    // Session threads end cooperatively: they see the stop request at their next check.
    next->Join(-1);
  }
  HV_GUARD_END
}

void AgentThreads::reap() {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> lock(m_);
  // Erasing an entry destroys its descriptor, so threads still running must stay in the list.
  threads_.remove_if([](const std::unique_ptr<HVQuilloThreadInfo>& t) { return !t->isThreadRunning(); });
  HV_GUARD_END
}

std::size_t AgentThreads::running() {
  std::lock_guard<std::mutex> lock(m_);
  std::size_t n = 0;
  for (const auto& t : threads_)
    if (t->isThreadRunning()) ++n;
  return n;
}

// Constructed on the first call; the language makes that initialization safe between threads.
Agent& agent() {
  static Agent instance;
  return instance;
}

// Stops at the first failure and leaves the earlier locks in place. A repeated call skips those,
// and DestroyAgentLocks() copes with a partly created set.
std::uint32_t CreateAgentLocks() {
  HV_GUARD_BEGIN
  Agent& a = agent();
  AgentMutex* locks[] = {&a.actionLock,   &a.tableLock,   &a.rowLock[0],    &a.rowLock[1],
                         &a.rowLock[2],   &a.commandLock, &a.busyLock,      &a.threadCountLock,
                         &a.wildcardLock, &a.programLock, &a.mailProbeLock, &a.replicationCheckLock};
  for (AgentMutex* m : locks) {
    std::uint32_t st = m->create();
    if (st != 0) return st;
  }
  a.actionMessage.assign(kActionMessageSize, '\0');
  a.actionText.assign(kActionTextSize, '\0');
  a.actionValue.assign(kActionValueSize, '\0');
  return 0;
  HV_GUARD_END
}

// Join the threads first, as the locks and buffers they use go away here.
void DestroyAgentLocks() {
  HV_GUARD_BEGIN
  Agent& a = agent();
  AgentMutex* locks[] = {&a.actionLock,   &a.tableLock,   &a.rowLock[0],    &a.rowLock[1],
                         &a.rowLock[2],   &a.commandLock, &a.busyLock,      &a.threadCountLock,
                         &a.wildcardLock, &a.programLock, &a.mailProbeLock, &a.replicationCheckLock};
  for (AgentMutex* m : locks) m->destroy();
  a.actionMessage.clear();
  // clear() alone would keep the memory allocated.
  a.actionMessage.shrink_to_fit();
  a.actionText.clear();
  a.actionText.shrink_to_fit();
  a.actionValue.clear();
  a.actionValue.shrink_to_fit();
  HV_GUARD_END
}

void logAgent(const std::string& text) {
  LogQsfMessage(0, text.c_str(), "", 0);
}

void logAgent(const std::string& text, const std::string& second) {
  LogQsfMessage(0, text.c_str(), second.c_str(), 0);
}

void logPlatformError(int kind, const std::string& label, std::uint32_t status, const std::string& what) {
  LogQsfMessage(kind, label.c_str(), "", status);
  LogQsfMessage(0, hvnrt_text::statusText(status).c_str(), what.c_str(), 0);
}

std::string formatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf only measures and uses up args, so the second pass needs its own copy. For
  // "ab%d" with 7 it returns 3, and the buffer gets 4 bytes for the terminator. An empty result or
  // a format error gives an empty string.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, again);
    out.assign(buf.data(), static_cast<std::size_t>(n));
  }
  va_end(again);
  return out;
}

void debugTrace(const std::string& text) {
  if (agentSettings()->debug == 0) return;
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void addThreadCount(int delta) {
  Agent& a = agent();
  Hold hold(a.threadCountLock);
  a.threadCount += delta;
}

// The value is a snapshot and may be outdated once the lock is released.
int threadCountNow() {
  Agent& a = agent();
  Hold hold(a.threadCountLock);
  return a.threadCount;
}

std::string AgentLogPath() {
  std::string dir = agentSettings()->logsDirectory;
  if (dir.empty()) dir = hvLogsDirectory();
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return os::path::toNative(dir + "hvagent.log");
}

void AppendAgentLog(const std::string& text, const std::string& detail) {
  std::string line = "[" + hvLogStamp() + "] " + text.substr(0, 2300);
  if (!detail.empty()) line += " - " + detail.substr(0, 25);
  if (!hvAppendLogLine(AgentLogPath(), line + "\n")) std::fputs("Cannot open log file\n", stdout);
  // The trace gets the whole text, without the cut at 2,300 characters and without the detail.
  debugTrace(text + "\n");
  std::fflush(stdout);
}
