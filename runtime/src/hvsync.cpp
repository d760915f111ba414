// Thread descriptors and their start; plain mutexes and events; HVMutex.
#include "hvrt/hvsync.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvsyncg.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "rt_common.h"
#include "rt_handles.h"

namespace hvrt_detail {
namespace {
std::mutex g_tableMutex;
std::map<std::uintptr_t, HandleObject>& table() {
  static auto* t = new std::map<std::uintptr_t, HandleObject>();  // lives until the process ends
  return *t;
}
// Handles are running numbers, not addresses: 0x1000, 0x1004 and so on. A number is not given out
// again after its removal, so a stale handle finds nothing instead of someone else's object.
std::uintptr_t g_nextHandle = 0x1000;
}  // namespace

HVHANDLE addHandle(HandleObject object) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  std::uintptr_t id = g_nextHandle;
  g_nextHandle += 4;
  table().emplace(id, std::move(object));
  return reinterpret_cast<HVHANDLE>(id);
}

// Returns a copy, so the caller can wait on or release the object without holding the table lock,
// and a removal by another thread meanwhile does not pull it away.
std::optional<HandleObject> findHandle(HVHANDLE handle) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  auto it = table().find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == table().end()) return std::nullopt;
  return it->second;
}

bool removeHandle(HVHANDLE handle) {
  // Locals are destroyed in reverse order, so this must be declared before the lock: the object's
  // destructor then runs with the table free for other threads.
  std::optional<HandleObject> removed;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(g_tableMutex);
  auto it = table().find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == table().end()) return false;
  removed = std::move(it->second);
  table().erase(it);
  return true;
}

// Guards the moment at which a thread settles its descriptor: HVThreadBase holds it while it tests
// the abandoned mark and frees or marks the descriptor.
std::mutex& threadEndMutex() {
  static std::mutex m;
  return m;
}
}  // namespace hvrt_detail

using hvrt_detail::findHandle;
using hvrt_detail::HandleObject;
using hvrt_detail::ThreadState;

namespace {
// Null for an unknown handle and for one that belongs to a mutex or event. The shared pointer
// keeps the state alive while the caller uses it.
std::shared_ptr<ThreadState> threadState(HVHANDLE handle) {
  std::optional<HandleObject> object = findHandle(handle);
  if (!object) return nullptr;
  if (auto* state = std::get_if<std::shared_ptr<ThreadState>>(&*object)) return *state;
  return nullptr;
}

// What a thread runs: its descriptor's function, or a body of the layer that started it.
struct ThreadBody {
  HVTHREADFUNC function = nullptr;  // null: the descriptor's own function and parameters
  void* params = nullptr;
  // When false, HVThreadBase leaves the running mark set, and clearing it is up to the code that
  // started the thread.
  bool markStopped = true;
};

// Runs the thread function and reports what it throws by the thread's title, then does the bookkeeping.
void HVThreadBase(HVThreadInfo* info, bool ownCopy, ThreadBody body,
                  const std::shared_ptr<ThreadState>& state, HVHANDLE handle) {
  // Copied at the start, because after a forced end the owner may free its descriptor while the
  // function is still running, and the messages below need the title.
  std::string title = info->title;
  try {
    // A body given by the starter takes precedence over the descriptor's function; with neither
    // set the thread goes straight to its bookkeeping. Both get the stop flag of the shared state,
    // not the one in the descriptor.
    if (body.function)
      body.function(body.params, state->stop);
    else if (info->function)
      info->function(info->params, state->stop);
  } catch (int e) {
    std::printf("int Exception caught in HVThreadBase(%s): %d\n", title.c_str(), e);
  } catch (long e) {
    std::printf("long Exception caught in HVThreadBase(%s): %ld\n", title.c_str(), e);
  } catch (const char* e) {
    std::printf("char* Exception caught in HVThreadBase(%s): %s\n", title.c_str(), e ? e : "");
  } catch (HV_BAD_ALLOC&) {
    std::printf("Bad Memory Allocation Exception caught in HVThreadBase(%s)\n", title.c_str());
  } catch (...) {
    std::printf("UNKNOWN Exception caught in HVThreadBase(%s)\n", title.c_str());
  }
  std::fflush(stdout);
  // An exception must not leave the thread, so the bookkeeping has its own guard. The stopped mark
  // is set before the handle goes, so a Join that sees the mark returns without needing the
  // handle.
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> lock(hvrt_detail::threadEndMutex());
  // After a forced end the owner may already have freed its descriptor; the copy is the thread's own.
  if (ownCopy)
    delete info;
  else if (!state->abandoned && body.markStopped)
    info->SetThreadStopped();
  // The handle is released with the thread, as the platform's thread start did.
  hvrt_detail::removeHandle(handle);
  HV_GUARD_END_NOTHROW
}

// Starts `body` on `target` (the caller's descriptor, or a copy; hvrt frees the copy when `ownCopy`).
int startThread(HVThreadInfo* info, HVThreadInfo* target, bool ownCopy, ThreadBody body) {
  auto state = std::make_shared<ThreadState>();
  // ShouldTerm and Join compare this with their own address to decide whether a stop request may
  // be passed on to the thread.
  state->runsOn = target;
  HVHANDLE handle = hvrt_detail::addHandle(state);
  // Handle and running mark are in place before the thread function can run.
  info->handle = handle;
  info->SetThreadStarted();
  // The copy was made before the handle existed, so it needs the handle and the running mark as
  // well.
  if (target != info) {
    target->handle = handle;
    target->SetThreadStarted();
  }
  os::thread::Options options;
  options.stackSize = info->stackSize;
  options.title = info->title;
  // The lambda holds its own reference to the state, so the stop flag stays valid until the thread
  // function has returned, even if the handle is removed earlier.
  os::Result r = os::thread::Thread::start(
      [target, ownCopy, body, state, handle](os::thread::StopToken) {
        HVThreadBase(target, ownCopy, body, state, handle);
      },
      options, state->thread);
  if (r != os::err::kOk) {
    // Undoes the handle and the mark on the caller's descriptor. A copy is not freed here;
    // HVCreateThread does that when it gets 0.
    hvrt_detail::removeHandle(handle);
    info->SetThreadStopped();
    return 0;
  }
  return 1;
}
}  // namespace

HVThreadInfo::HVThreadInfo()
    : running(false),
      autoCleanup(true),
      title{},
      handle(nullptr),
      error(0),
      stackSize(65536),
      params(nullptr),
      stopFlag(0),
      function(nullptr) {}

HVThreadInfo::~HVThreadInfo() {
  // Without automatic clean-up the thread works on this very object, so the destructor waits up to
  // 60 seconds and then forces the end rather than let the memory go from under a running thread.
  HV_GUARD_BEGIN
  if (!autoCleanup && isThreadRunning() && !Join(60000)) Destroy();
  HV_GUARD_END_NOTHROW
}

void HVThreadInfo::SetTitle(const char* t) {
  os::text::copyTo(title, t);
}

void HVThreadInfo::SetThreadStarted() {
  // The field is a plain bool shared between threads, so reads and writes go through atomic_ref; a
  // direct access at the same time would be a data race.
  std::atomic_ref<bool>(running).store(true);
}
void HVThreadInfo::SetThreadStopped() {
  std::atomic_ref<bool>(running).store(false);
}
bool HVThreadInfo::isThreadRunning() const {
  // The cast is there because atomic_ref is built on the non-const type; the value is only loaded.
  return std::atomic_ref<bool>(const_cast<bool&>(running)).load();
}

void HVThreadInfo::ShouldTerm() {
  // Only asks: it sets the flag and returns without waiting, and the thread function has to look
  // at the stop flag it was given. Join or Destroy comes afterwards.
  HV_GUARD_BEGIN
  std::atomic_ref<int>(stopFlag).store(1);
  // Only the descriptor the thread runs on reaches it; with automatic clean-up that is the thread's copy.
  if (std::shared_ptr<ThreadState> state = threadState(handle); state && state->runsOn == this)
    std::atomic_ref<int>(state->stop).store(1);
  HV_GUARD_END
}

int HVThreadInfo::Join(int ms) {
  // Returns 1 when the thread has ended or is not marked as running, and 0 when the wait did not
  // succeed. A negative time waits without limit; 500 waits half a second.
  HV_GUARD_BEGIN
  if (!isThreadRunning()) return 1;
  // An owner that wrote the stop flag directly expects the thread to see it.
  if (std::atomic_ref<int>(stopFlag).load() != 0) {
    if (std::shared_ptr<ThreadState> state = threadState(handle); state && state->runsOn == this)
      std::atomic_ref<int>(state->stop).store(1);
  }
  return hvWaitForThread(handle, ms < 0 ? HV_INFINITE : static_cast<std::uint32_t>(ms)) == 0 ? 1 : 0;
  HV_GUARD_END
}

int HVThreadInfo::Destroy() {
  // The running mark is cleared only if the forced end succeeded; otherwise it stays set and a
  // later Join still waits.
  HV_GUARD_BEGIN
  if (!hvTerminateThread(handle)) return 0;
  SetThreadStopped();
  return 1;
  HV_GUARD_END
}

// Returns 1 when the thread was started, 0 for a null descriptor or a failed start, and -1 after
// an exception.
HVRT_API int HVCreateThread(HVThreadInfo* info) {
  if (!info) {
    std::printf("NULL threadInfo passed into thread!\n");
    std::fflush(stdout);
    return 0;
  }
  HVThreadInfo* target = nullptr;
  try {
    // With automatic clean-up the thread runs on its own copy, so the caller's descriptor may go
    // away at once; changes made to it later do not reach the thread.
    target = info->autoCleanup ? new HVThreadInfo(*info) : info;
    int started = startThread(info, target, target != info, ThreadBody{});
    // After a successful start the copy belongs to the thread, which may already have deleted it,
    // so it is freed here only when nothing was started.
    if (!started && target != info) delete target;
    return started;
  } catch (...) {
    std::printf("UNKNOWN Exception caught in HVCreateThread(%s)\n", info->title);
    std::fflush(stdout);
    return -1;
  }
}

HVRT_API int HVCreateThreadFor(HVThreadInfo* owner, HVThreadInfo* runsOn, HVTHREADFUNC body, void* bodyParams,
                               bool markStopped) {
  if (!owner || !runsOn || !body) return 0;
  try {
    // No copy is made and runsOn is not freed by the thread, so it must stay valid until the
    // thread has ended. The handle and the running mark are set on both descriptors.
    return startThread(owner, runsOn, false, ThreadBody{body, bodyParams, markStopped});
  } catch (...) {
    std::printf("UNKNOWN Exception caught in HVCreateThreadFor(%s)\n", owner->title);
    std::fflush(stdout);
    return -1;
  }
}

// ---- mutexes and events ----

namespace {
// A null pointer, a null handle, an unknown handle and a handle of another kind all give an empty
// result, which the Mutex functions turn into their failure values.
std::optional<os::sync::Mutex> mutexOf(HVHANDLE* handle) {
  if (!handle || !*handle) return std::nullopt;
  std::optional<HandleObject> object = findHandle(*handle);
  if (!object) return std::nullopt;
  if (auto* m = std::get_if<os::sync::Mutex>(&*object)) return *m;
  return std::nullopt;
}
std::optional<os::sync::Event> eventOf(HVHANDLE* handle) {
  if (!handle || !*handle) return std::nullopt;
  std::optional<HandleObject> object = findHandle(*handle);
  if (!object) return std::nullopt;
  if (auto* e = std::get_if<os::sync::Event>(&*object)) return *e;
  return std::nullopt;
}
// A null name becomes an empty view, since a string_view must not be built from a null pointer.
std::string_view nameOf(const char* name) {
  return name ? std::string_view(name) : std::string_view();
}
}  // namespace

// HV_MUTEX_EXISTED also comes with a usable handle, so a result other than 0 is not always a
// failure. After a real failure the handle is null.
HVRT_C std::uint32_t MutexCreate(const char* name, HVHANDLE* handle, short flag) {
  HV_GUARD_BEGIN
  if (!handle) return os::err::kInvalidParameter;
  *handle = nullptr;
  os::sync::Mutex mutex;
  bool existed = false;
  os::Result r = os::sync::Mutex::create(nameOf(name), mutex, &existed);
  if (r != os::err::kOk) return r;
  *handle = hvrt_detail::addHandle(std::move(mutex));
  return existed ? HV_MUTEX_EXISTED : 0;
  HV_GUARD_END
}

HVRT_C std::uint32_t MutexOpen(const char* name, HVHANDLE* handle) {
  HV_GUARD_BEGIN
  if (!handle) return os::err::kInvalidParameter;
  *handle = nullptr;
  os::sync::Mutex mutex;
  os::Result r = os::sync::Mutex::open(nameOf(name), mutex);
  if (r != os::err::kOk) return r;
  *handle = hvrt_detail::addHandle(std::move(mutex));
  return 0;
  HV_GUARD_END
}

HVRT_C std::uint32_t MutexBegin(HVHANDLE* handle, std::uint32_t ms) {
  HV_GUARD_BEGIN
  std::optional<os::sync::Mutex> mutex = mutexOf(handle);
  // A handle that is not a mutex gives the same result as a time-out, without any waiting.
  if (!mutex) return HV_MUTEX_TIMEOUT;
  switch (mutex->wait(ms)) {
    case os::sync::Wait::Signaled:
      return 0;
    case os::sync::Wait::Abandoned:
      // Callers never release after 4001, so the mutex is released here and stays usable for others.
      mutex->release();
      return HV_MUTEX_TIMEOUT;
    default:
      return HV_MUTEX_TIMEOUT;
  }
  HV_GUARD_END
}

HVRT_C int MutexEnd(HVHANDLE* handle) {
  HV_GUARD_BEGIN
  std::optional<os::sync::Mutex> mutex = mutexOf(handle);
  return mutex && mutex->release() == os::err::kOk ? 1 : 0;
  HV_GUARD_END
}

HVRT_C int MutexDestroy(const char* name, HVHANDLE* handle) {
  // The kind is checked before the removal, so a thread or event handle passed by mistake stays in
  // the table. The handle is nulled afterwards, and a second call returns 0.
  HV_GUARD_BEGIN
  if (!handle || !mutexOf(handle)) return 0;
  bool closed = hvrt_detail::removeHandle(*handle);
  *handle = nullptr;
  return closed ? 1 : 0;
  HV_GUARD_END
}

HVRT_C HVHANDLE MutexCreateForInit(const char* name, short flag, int* status) {
  HV_GUARD_BEGIN
  HVHANDLE handle = nullptr;
  // The handle is set for a new mutex and for one that existed, and null otherwise, so it tells
  // success more directly than the status.
  std::uint32_t r = MutexCreate(name, &handle, flag);
  if (status) *status = static_cast<int>(r);
  return handle;
  HV_GUARD_END
}

HVRT_C std::uint32_t EventCreate(const char* name, HVHANDLE* handle) {
  HV_GUARD_BEGIN
  if (!handle) return os::err::kInvalidParameter;
  *handle = nullptr;
  os::sync::Event event;
  os::Result r = os::sync::Event::create(nameOf(name), false, false, event);
  if (r != os::err::kOk) return r;
  *handle = hvrt_detail::addHandle(std::move(event));
  return 0;
  HV_GUARD_END
}

HVRT_C std::uint32_t EventWait(HVHANDLE* handle, std::uint32_t ms) {
  // The wait runs on a copy of the event with no table lock held, so another thread can look up
  // the same handle and set it meanwhile.
  HV_GUARD_BEGIN
  std::optional<os::sync::Event> event = eventOf(handle);
  if (!event) return HV_MUTEX_TIMEOUT;
  return event->wait(ms) == os::sync::Wait::Signaled ? 0 : HV_MUTEX_TIMEOUT;
  HV_GUARD_END
}

HVRT_C int EventSet(HVHANDLE* handle) {
  HV_GUARD_BEGIN
  std::optional<os::sync::Event> event = eventOf(handle);
  return event && event->set() == os::err::kOk ? 1 : 0;
  HV_GUARD_END
}

HVRT_C int EventReset(HVHANDLE* handle) {
  HV_GUARD_BEGIN
  std::optional<os::sync::Event> event = eventOf(handle);
  return event && event->reset() == os::err::kOk ? 1 : 0;
  HV_GUARD_END
}

HVRT_C int EventDestroy(HVHANDLE* handle) {
  // Like MutexDestroy, it removes the handle only if it really is an event, then nulls it so that
  // a second call returns 0.
  HV_GUARD_BEGIN
  if (!handle || !eventOf(handle)) return 0;
  bool closed = hvrt_detail::removeHandle(*handle);
  *handle = nullptr;
  return closed ? 1 : 0;
  HV_GUARD_END
}

HVMutex::HVMutex() : m_hMutex(nullptr) {
  // The mutex has no name and the result is not looked at: if creation fails, the handle stays
  // null, Lock gives HV_MUTEX_TIMEOUT and Unlock gives 0.
  HV_GUARD_BEGIN
  MutexCreate(nullptr, &m_hMutex, 0);
  HV_GUARD_END
}

HVMutex::~HVMutex() {
  HV_GUARD_BEGIN
  MutexDestroy(nullptr, &m_hMutex);
  HV_GUARD_END_NOTHROW
}

std::uint32_t HVMutex::Lock(std::uint32_t ms) {
  // A result other than 0 means that the caller does not hold the mutex and must not call Unlock;
  // an abandoned mutex has already been given back by MutexBegin.
  HV_GUARD_BEGIN
  return MutexBegin(&m_hMutex, ms);
  HV_GUARD_END
}

int HVMutex::Unlock() {
  HV_GUARD_BEGIN
  return MutexEnd(&m_hMutex);
  HV_GUARD_END
}
