// Threads run detached on a shared state that outlives both the handle and the body, so a join on a thread
// that ended long ago, or one the handle forgot, still answers at once.
#include "os/thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>

#include "os/clock.h"
#include "os/env.h"

#if defined(__SANITIZE_ADDRESS__)
#define HV_OS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HV_OS_ASAN 1
#endif
#endif

namespace os::thread {
namespace detail {
// Shared through shared_ptr by the handle, the running thread and its stop tokens. The mutex
// guards the flags and exitCode, and the one condition variable serves both the start handshake
// and the wait for the end. stop and alert are atomics because futex waits read them without the
// mutex.
struct State {
  std::mutex m;
  std::condition_variable cv;
  bool tidKnown = false;
  bool released = false;  // start() has filled the handle
  bool done = false;
  bool abandoned = false;
  std::uint32_t exitCode = 0;
  std::uint64_t tid = 0;
  std::atomic<int> stop{0};
  std::atomic<int> alert{0};  // futex word
  std::function<void(StopToken)> body;
  std::string title;

  static StopToken token(std::shared_ptr<State> s) { return StopToken(std::move(s)); }
};
}  // namespace detail

namespace {
static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex words must be plain ints");

// Counts successful starts and is not lowered when a thread ends.
std::atomic<std::size_t> gStarted{0};

// The alert word of threads not started here (the main thread): nobody can alert them, but they still sleep.
thread_local std::shared_ptr<detail::State> tSelf;

detail::State& self() {
  if (!tSelf) tSelf = std::make_shared<detail::State>();
  return *tSelf;
}

int* futexWord(std::atomic<int>& a) {
  return reinterpret_cast<int*>(&a);
}

// The timeout is relative: 1500 ms becomes 1 s and 500000000 ns. The kernel sleeps only while the
// word still equals expected, so a store made just before the call is not missed. The result is
// dropped, so callers must check the word again after a wake, a timeout or a signal.
void futexWait(std::atomic<int>& word, int expected, std::uint64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  syscall(SYS_futex, futexWord(word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futexWakeAll(std::atomic<int>& word) {
  syscall(SYS_futex, futexWord(word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

std::uint64_t realSteadyMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// Publishes the thread id, then holds the body back until start() has filled the handle, so the
// body can already use its own Thread object.
void* trampoline(void* arg) {
  // Takes over the reference start() handed in.
  std::shared_ptr<detail::State> s(*static_cast<std::shared_ptr<detail::State>*>(arg));
  delete static_cast<std::shared_ptr<detail::State>*>(arg);
  tSelf = s;
  if (!s->title.empty()) {
    // Linux takes at most 15 characters plus the terminator and rejects a longer name outright, so
    // it is cut.
    std::string t = s->title.substr(0, 15);
    pthread_setname_np(pthread_self(), t.c_str());
  }
  {
    std::unique_lock lk(s->m);
    s->tid = static_cast<std::uint64_t>(gettid());
    s->tidKnown = true;
    s->cv.notify_all();
    s->cv.wait(lk, [&] { return s->released; });
  }
  // An exception leaving a thread's entry function would end the whole process. A body that throws
  // is reported and then counts as ended, with exit code 0 unless it was abandoned.
  try {
    s->body(detail::State::token(s));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread %s: uncaught exception: %s\n", s->title.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "thread %s: uncaught exception\n", s->title.c_str());
  }
  s->body = nullptr;  // release what the body captured before the state is seen as ended
  {
    std::lock_guard lk(s->m);
    s->done = true;
  }
  s->cv.notify_all();
  tSelf.reset();
  return nullptr;
}
}  // namespace

bool StopToken::stopRequested() const {
  return state_ && state_->stop.load() != 0;
}

// An empty token gets a static word that stays 0, so callers need no null check.
const std::atomic<int>& StopToken::word() const {
  static const std::atomic<int> never{0};
  return state_ ? state_->stop : never;
}

// 0 means the system default, and start() then leaves the attribute alone. Otherwise the size is
// raised to the floor and rounded up to whole pages: with 4096-byte pages 300000 becomes 74 pages,
// 303104 bytes.
std::size_t effectiveStackSize(std::size_t requested) {
  if (requested == 0) return 0;
#ifdef HV_OS_ASAN
  constexpr std::size_t kFloor = 1024 * 1024;
#else
  constexpr std::size_t kFloor = 256 * 1024;
#endif
  std::size_t size = std::max(requested, kFloor);
  long page = sysconf(_SC_PAGESIZE);
  if (page > 0)
    size = (size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
           static_cast<std::size_t>(page);
  return size;
}

// Blocks until the new thread has published its id. On failure out is left untouched.
Result Thread::start(std::function<void(StopToken)> body, const Options& options, Thread& out) {
  if (!body) return err::fail(EINVAL);
  auto s = std::make_shared<detail::State>();
  s->body = std::move(body);
  s->title = options.title;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (std::size_t stack = effectiveStackSize(options.stackSize)) pthread_attr_setstacksize(&attr, stack);
  // Once a second thread may call getenv, the environment table must stop touching environ.
  env::freezeProcessEnvironment();
  // The new thread gets its own heap-held reference, which trampoline deletes. If creation fails
  // no thread will do so, hence the delete below.
  auto* arg = new std::shared_ptr<detail::State>(s);
  pthread_t th;
  int rc = pthread_create(&th, &attr, trampoline, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return err::fail(rc);
  }
  gStarted.fetch_add(1);
  std::unique_lock lk(s->m);
  s->cv.wait(lk, [&] { return s->tidKnown; });
  out.state_ = s;
  s->released = true;
  s->cv.notify_all();
  return err::kOk;
}

// An empty handle counts as ended, and so does an abandoned thread whose body still runs. The
// state is kept, so joining again is fine.
bool Thread::join(std::uint32_t ms) {
  if (!state_) return true;
  auto& s = *state_;
  std::unique_lock lk(s.m);
  auto ended = [&] { return s.done || s.abandoned; };
  if (ended()) return true;
  if (ms == 0xFFFFFFFFu) {
    s.cv.wait(lk, ended);
    return true;
  }
  // A join is a layer wait (scaled by the time factor) but never reads a Fake clock: the thread it waits for
  // runs in real time.
  return s.cv.wait_for(lk, std::chrono::milliseconds(clock::scaled(ms)), ended);
}

void Thread::requestStop() {
  if (!state_) return;
  // Store before waking: a waiter about to sleep on 0 then finds the word changed and returns.
  state_->stop.store(1);
  futexWakeAll(state_->stop);
}

// Nothing is killed here. The body runs on until it heeds its stop token, but joins return and
// exitCode() reports the given code. A thread already done keeps its result.
bool Thread::terminate(std::uint32_t exitCode) {
  if (!state_) return true;
  requestStop();
  std::lock_guard lk(state_->m);
  if (!state_->done) {
    state_->abandoned = true;
    state_->exitCode = exitCode;
  }
  state_->cv.notify_all();
  return true;
}

bool Thread::running() const {
  if (!state_) return false;
  std::lock_guard lk(state_->m);
  return !state_->done && !state_->abandoned;
}

bool Thread::abandoned() const {
  if (!state_) return false;
  std::lock_guard lk(state_->m);
  return state_->abandoned;
}

// Abandonment wins even if the body finishes later; 259 is returned while the thread still runs.
std::uint32_t Thread::exitCode() const {
  if (!state_) return 0;
  std::lock_guard lk(state_->m);
  if (state_->abandoned) return state_->exitCode;
  return state_->done ? 0 : 259;
}

// Needs no lock, because start() fills the handle only after tid is written, and it does not
// change again.
std::uint64_t Thread::id() const {
  return state_ ? state_->tid : 0;
}

// The word stays set until a sleep consumes it, so an alert sent early ends the next
// alertableSleep() at once, and several alerts merge into one.
void Thread::alert() {
  if (!state_) return;
  state_->alert.store(1);
  futexWakeAll(state_->alert);
}

std::uint64_t currentId() {
  return static_cast<std::uint64_t>(gettid());
}

std::uint32_t alertableSleep(std::uint32_t ms) {
  auto& word = self().alert;
  if (word.exchange(0) != 0) return err::kWaitAlerted;
  if (clock::faked()) {
    clock::sleepMs(ms);
    return word.exchange(0) != 0 ? err::kWaitAlerted : 0;
  }
  const bool forever = ms == 0xFFFFFFFFu;
  // A fixed deadline lets an early wake resume with only the remaining time.
  const std::uint64_t deadline = forever ? 0 : realSteadyMs() + clock::scaled(ms);
  for (;;) {
    std::uint64_t left = 0;
    if (!forever) {
      std::uint64_t now = realSteadyMs();
      if (now >= deadline) break;
      left = deadline - now;
    } else {
      // Without a deadline the wait runs in slices of one hour and the loop starts the next.
      left = 3600 * 1000;
    }
    futexWait(word, 0, left);
    if (word.exchange(0) != 0) return err::kWaitAlerted;
  }
  return 0;
}

void sleep(std::uint32_t ms) {
  clock::sleepMs(ms);
}

std::size_t startedCount() {
  return gStarted.load();
}

// The kernel does the copying, so an unreadable src yields false instead of a crash. A short copy
// is also false, though dst may be partly written.
bool readOwnMemory(void* dst, const void* src, std::size_t n) {
  if (n == 0) return true;
  iovec local{dst, n};
  iovec remote{const_cast<void*>(src), n};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  return got == static_cast<ssize_t>(n);
}
}  // namespace os::thread
