// Installation-wide named mutexes, and waits, forced ends and ids of threads.
#include "hvrt/hvsyncg.h"

#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "rt_handles.h"

using hvrt_detail::findHandle;
using hvrt_detail::HandleObject;
using hvrt_detail::ThreadState;

namespace {
std::optional<os::sync::Mutex> globalMutex(HVHANDLE handle) {
  if (!handle) return std::nullopt;
  std::optional<HandleObject> object = findHandle(handle);
  if (!object) return std::nullopt;
  if (auto* m = std::get_if<os::sync::Mutex>(&*object)) return *m;
  return std::nullopt;
}
std::shared_ptr<ThreadState> threadOf(HVHANDLE handle) {
  if (!handle) return nullptr;
  std::optional<HandleObject> object = findHandle(handle);
  if (!object) return nullptr;
  if (auto* s = std::get_if<std::shared_ptr<ThreadState>>(&*object)) return *s;
  return nullptr;
}
}  // namespace

HVRT_C HVHANDLE hvGlobalMutexCreate(const char* name) {
  HV_GUARD_BEGIN
  // The layer creates named objects with the installation's group (mode 0660), its form of "every account".
  os::sync::Mutex mutex;
  if (os::sync::Mutex::create(name ? name : "", mutex) != os::err::kOk) return nullptr;
  return hvrt_detail::addHandle(std::move(mutex));
  HV_GUARD_END
}

HVRT_C int hvGlobalMutexBegin(HVHANDLE mutex, std::uint32_t ms) {
  HV_GUARD_BEGIN
  std::optional<os::sync::Mutex> m = globalMutex(mutex);
  if (!m) return 1;
  os::sync::Wait w = m->wait(ms);
  return w == os::sync::Wait::Signaled || w == os::sync::Wait::Abandoned ? 0 : 1;
  HV_GUARD_END
}

HVRT_C int hvGlobalMutexEnd(HVHANDLE mutex) {
  HV_GUARD_BEGIN
  std::optional<os::sync::Mutex> m = globalMutex(mutex);
  return m && m->release() == os::err::kOk ? 1 : 0;
  HV_GUARD_END
}

HVRT_C int hvGlobalMutexDestroy(HVHANDLE mutex) {
  HV_GUARD_BEGIN
  if (!globalMutex(mutex)) return 0;
  return hvrt_detail::removeHandle(mutex) ? 1 : 0;
  HV_GUARD_END
}

HVRT_C int hvWaitForThread(HVHANDLE thread, std::uint32_t ms) {
  HV_GUARD_BEGIN
  std::shared_ptr<ThreadState> state = threadOf(thread);
  // The handle goes with its thread: an unknown handle belongs to a thread that has ended.
  if (!state) return 0;
  return state->thread.join(ms) ? 0 : 1;
  HV_GUARD_END
}

HVRT_C int hvTerminateThread(HVHANDLE thread) {
  HV_GUARD_BEGIN
  std::shared_ptr<ThreadState> state = threadOf(thread);
  if (!state) return 0;
  {
    std::lock_guard<std::mutex> lock(hvrt_detail::threadEndMutex());
    state->abandoned = true;
    std::atomic_ref<int>(state->stop).store(1);
  }
  // Linux cannot end one thread safely: it is asked to stop and forgotten; its end is ignored.
  bool ended = state->thread.terminate(2);
  hvrt_detail::removeHandle(thread);
  return ended ? 1 : 0;
  HV_GUARD_END
}

HVRT_C std::uint32_t hvGetThreadID(void) {
  HV_GUARD_BEGIN
  return static_cast<std::uint32_t>(os::thread::currentId());
  HV_GUARD_END
}
