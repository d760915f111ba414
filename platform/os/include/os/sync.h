// Named and unnamed mutexes, events and semaphores. Named objects live in POSIX shared memory under the
// root's object prefix; a holder table tells which live processes use each one.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/err.h"

namespace os::sync {
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
enum class Wait { Signaled, Abandoned, Timeout, Failed };

namespace detail {
struct Object;
}

// Recursive per thread; never owned at creation.
class OS_API Mutex {
 public:
  static Result create(std::string_view name, Mutex& out, bool* existed = nullptr);  // "" = unnamed
  static Result open(std::string_view name, Mutex& out);                             // 2 when absent
  Wait wait(std::uint32_t ms) const;  // Abandoned: previous owner ended; the caller now owns it
  Result release() const;             // 0; 1525 when the calling thread does not own it
  void close();
  bool valid() const;

 private:
  std::shared_ptr<detail::Object> obj_;
};

class OS_API Event {
 public:
  static Result create(std::string_view name, bool manualReset, bool initiallySet, Event& out,
                       bool* existed = nullptr);
  static Result open(std::string_view name, Event& out);
  Result set() const;
  Result reset() const;
  Wait wait(std::uint32_t ms) const;  // auto-reset: one waiter passes and the event clears
  void close();
  bool valid() const;

 private:
  std::shared_ptr<detail::Object> obj_;
};

class OS_API Semaphore {
 public:
  static Result create(std::string_view name, std::int32_t initial, std::int32_t maximum, Semaphore& out,
                       bool* existed = nullptr);
  static Result open(std::string_view name, Semaphore& out);
  Result release(std::int32_t count = 1, std::int32_t* previous = nullptr) const;  // 1524 above maximum
  Wait wait(std::uint32_t ms) const;
  void close();
  bool valid() const;

 private:
  std::shared_ptr<detail::Object> obj_;
};

// A lock in one 32-bit word that its users keep in memory they share (a block of os/shm.h), for paths that
// must not wait long: 0 is free, else the holder's process id (low 22 bits) and a waiters bit. It has no
// object of its own, so it lives inside the state it guards, and every wait ends on time.
enum class WordLock {
  Taken,        // the caller holds it
  Busy,         // a live process held it past the wait (*holder names it)
  HolderEnded,  // its holder ended without letting go: the caller holds it now, what it guards may be torn
  Damaged,      // the word names no process (a stray write); it stays as it is
};
namespace detail {
inline constexpr std::uint32_t kWordWaiters = 0x80000000u;
OS_API extern std::atomic<std::uint32_t> gOwnPid;  // getpid is a system call; forked children learn theirs
OS_API std::uint32_t ownPidSlow() noexcept;
inline std::uint32_t ownPid() noexcept {
  const std::uint32_t pid = gOwnPid.load(std::memory_order_relaxed);
  return pid ? pid : ownPidSlow();
}
OS_API WordLock lockWordSlow(std::atomic<std::uint32_t>& word, std::uint32_t micros,
                             std::uint32_t* holder) noexcept;
OS_API void wakeWord(std::atomic<std::uint32_t>& word) noexcept;
}  // namespace detail

// Takes the word, waiting at most micros (0: a few tries). Not recursive.
inline WordLock lockWord(std::atomic<std::uint32_t>& word, std::uint32_t micros,
                         std::uint32_t* holder = nullptr) noexcept {
  std::uint32_t free = 0;
  if (word.compare_exchange_strong(free, detail::ownPid(), std::memory_order_acquire,
                                   std::memory_order_relaxed))
    return WordLock::Taken;
  return detail::lockWordSlow(word, micros, holder);
}
// Lets go and wakes a waiter; false when the word had stopped naming the caller (written over while held).
inline bool unlockWord(std::atomic<std::uint32_t>& word) noexcept {
  const std::uint32_t old = word.exchange(0, std::memory_order_release);
  if (old & detail::kWordWaiters) detail::wakeWord(word);
  return (old & ~detail::kWordWaiters) == detail::ownPid();
}

enum class Kind { Mutex, Event, Semaphore, Memory };
OS_API bool exists(Kind, std::string_view name);
struct ObjectInfo {
  Kind kind;
  std::string name;
  std::vector<std::uint32_t> holderPids;
};
OS_API std::vector<ObjectInfo> listObjects();  // objects of this root
OS_API std::size_t removeStaleObjects();       // objects without a live holder
OS_API std::size_t removeAllObjects();         // test teardown
}  // namespace os::sync
