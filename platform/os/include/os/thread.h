// Threads of the suite: start with a filled handle, bounded join, cooperative stop, alertable sleep.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "os/err.h"

namespace os::thread {
namespace detail {
struct State;
}

// What a thread body polls to learn that it should end.
class OS_API StopToken {
 public:
  StopToken() = default;
  bool stopRequested() const;
  const std::atomic<int>& word() const;

 private:
  friend struct detail::State;
  explicit StopToken(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::State> state_;
};

struct Options {
  std::size_t stackSize = 0;  // 0: platform default; otherwise raised to a floor
  std::string title;
};

class OS_API Thread {
 public:
  static Result start(std::function<void(StopToken)> body, const Options&, Thread& out);
  bool join(std::uint32_t ms);  // true: ended (also long ago, or never started); false: time-out
  void requestStop();
  // No thread can be ended safely from outside: the thread is stopped cooperatively and forgotten.
  bool terminate(std::uint32_t exitCode = 2);
  bool running() const;
  bool abandoned() const;
  std::uint32_t exitCode() const;  // 0 normal end; the terminate code after terminate(); 259 while running
  std::uint64_t id() const;        // kernel thread id
  void alert();                    // ends this thread's alertable sleep with 192

 private:
  std::shared_ptr<detail::State> state_;
};

OS_API std::uint64_t currentId();
OS_API std::uint32_t alertableSleep(std::uint32_t ms);  // 0 after the full time, 192 when alerted
OS_API void sleep(std::uint32_t ms);
OS_API std::size_t startedCount();
OS_API bool readOwnMemory(void* dst, const void* src, std::size_t n);  // false instead of a fault
// Stack size a thread really gets for a requested size (0 keeps the platform default).
OS_API std::size_t effectiveStackSize(std::size_t requested);
}  // namespace os::thread
