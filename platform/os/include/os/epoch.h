// Reading structures that writers replace, without a lock: a reader marks itself inside for the time it
// looks (a Guard), a writer unlinks what it replaces and retires it, and a retired object is freed only once
// every reader that could still hold it has left. Readers pay two stores to their own slot; the ordering
// that the pattern needs is paid by the writers, with one barrier over the process's threads.
//
//   os::epoch::Guard g;                          // reader
//   const Table* t = table.load(std::memory_order_acquire);
//   ...                                          // t stays valid until g ends
//
//   Table* old = table.exchange(next);           // writer
//   os::epoch::retire(old);
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os/err.h"

namespace os::epoch {
namespace detail {
// The part of a thread's slot that its guards touch; the rest is the library's.
struct Slot {
  std::atomic<std::uint64_t> epoch{0};  // 0 outside, else the epoch seen on the way in
  std::uint32_t nest = 0;               // the owner's guards
};
OS_API extern std::atomic<std::uint64_t> gEpoch;
OS_API extern std::atomic<bool> gFullFences;
OS_API Slot* attach() noexcept;
OS_API extern thread_local Slot* tSlot __attribute__((tls_model("initial-exec")));
}  // namespace detail

// A reader that publishes a store and then loads what a writer publishes (the two halves of a Dekker
// pattern) puts this between them; the writer puts barrier() between its store and its loads. Either the
// writer sees the reader's store or the reader sees the writer's. Where the kernel offers a barrier over
// the process's threads, the reader's half is a compiler fence only.
inline void readerFence() noexcept {
  if (detail::gFullFences.load(std::memory_order_relaxed))
    std::atomic_thread_fence(std::memory_order_seq_cst);
  else
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
OS_API void barrier() noexcept;

// Marks the calling thread as reading until it ends; guards nest. It allocates only on a thread's first
// guard (its slot, reused after the thread ends); never blocks.
class Guard {
 public:
  Guard() noexcept : m_slot(detail::tSlot ? detail::tSlot : detail::attach()) {
    if (m_slot->nest++ == 0) {
      m_slot->epoch.store(detail::gEpoch.load(std::memory_order_acquire), std::memory_order_relaxed);
      readerFence();
    }
  }
  ~Guard() {
    if (--m_slot->nest == 0) m_slot->epoch.store(0, std::memory_order_release);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  detail::Slot* m_slot;
};

// Frees object with destroy(object) once no reader that may have seen it before it was unlinked is inside
// any more. Never blocks: what is not yet due is freed by a later retire or collect of this thread, and
// what a thread leaves behind when it ends, by another thread's. The caller has unlinked the object.
OS_API void retire(void* object, void (*destroy)(void*));
template <class T>
void retire(T* object) {
  retire(static_cast<void*>(object), [](void* p) { delete static_cast<T*>(p); });
}
// Frees what is due of this thread's retired objects (and of ended threads'); the number still waiting.
OS_API std::size_t collect();

// The grace period alone, for callers that keep what they retire themselves (a library that may be
// unloaded must leave no destroy function behind): a ticket taken after the caller's unlinks has passed once
// every reader that could have seen the unlinked objects has left. passed() never blocks; synchronize()
// waits, and the caller must not be inside a guard of its own.
OS_API std::uint64_t ticket() noexcept;
OS_API bool passed(std::uint64_t ticket) noexcept;
OS_API void synchronize() noexcept;

}  // namespace os::epoch
