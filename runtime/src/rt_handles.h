// The handle table behind HVHANDLE: thread states, mutexes and events by an id that is never reused.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "hvrt/hvsync.h"
#include "os/sync.h"
#include "os/thread.h"

namespace hvrt_detail {
// What a started thread shares with its descriptor. The thread function reads `stop` here, so a thread that
// was ended by force and still runs never reads a descriptor its owner has freed.
struct ThreadState {
  os::thread::Thread thread;
  int stop = 0;
  HVThreadInfo* runsOn = nullptr;  // the descriptor the thread runs on (the copy with automatic clean-up)
  bool abandoned = false;          // ended by force: the thread's own end must not touch a descriptor
};
using HandleObject = std::variant<os::sync::Mutex, os::sync::Event, std::shared_ptr<ThreadState>>;

HVHANDLE addHandle(HandleObject object);
std::optional<HandleObject> findHandle(HVHANDLE handle);
bool removeHandle(HVHANDLE handle);
// Serialises the end-of-thread bookkeeping against forced ends.
std::mutex& threadEndMutex();
}  // namespace hvrt_detail
