// Mutexes are robust recursive pthread mutexes (EOWNERDEAD is "abandoned"); events and semaphores are futex
// words. Named ones live in shared memory (sync_object), unnamed ones in process memory with the same
// payload.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "os/clock.h"
#include "os/sync.h"
#include "sync_object.h"

namespace os::sync {
using namespace detail;

namespace {
// The word is 1 while the event is set and 0 while it is not, and waiters sleep on the value 0. A
// named event keeps this struct in shared memory, so each process using it must agree on the
// layout.
struct EventPayload {
  std::atomic<int> word;
  std::int32_t manual;
};
// `count` is what waiters may still take, from 0 up to `maximum`; it doubles as the futex word,
// and waiters sleep while it is 0.
struct SemaphorePayload {
  std::atomic<int> count;
  std::int32_t maximum;
};

std::uint64_t realSteadyMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// Real-time deadline of a layer wait: 0 polls, kInfinite never ends, otherwise scaled milliseconds.
struct Deadline {
  bool forever;
  std::uint64_t at;
  // The end point is fixed once, so a wait that wakes early and sleeps again does not grow longer.
  // With `ms` 0, `at` is the current time and the first call of `left` already returns false,
  // which makes the wait a single try.
  explicit Deadline(std::uint32_t ms)
      : forever(ms == kInfinite), at(forever ? 0 : realSteadyMs() + (ms ? clock::scaled(ms) : 0)) {}
  // Milliseconds left; false once passed.
  bool left(std::uint64_t& ms) const {
    if (forever) {
      ms = kInfinite;
      return true;
    }
    std::uint64_t now = realSteadyMs();
    if (now >= at) return false;
    ms = at - now;
    return true;
  }
};

// Robust, so that the death of an owner reaches the next locker as EOWNERDEAD instead of blocking
// it for good. Process sharing is set only for named mutexes, whose payload other processes map.
void initMutex(void* p, bool shared) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  if (shared) pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(new (p) pthread_mutex_t, &a);
  pthread_mutexattr_destroy(&a);
}

Wait lockResult(pthread_mutex_t* m, int rc) {
  switch (rc) {
    case 0:
      return Wait::Signaled;
    case EOWNERDEAD:
      // The caller holds the mutex at this point. Unlocking it without this call would make it
      // permanently unusable, with ENOTRECOVERABLE for later lockers. Abandoned therefore counts
      // as acquired and needs a release like Signaled.
      pthread_mutex_consistent(m);
      return Wait::Abandoned;
    case EBUSY:
    case ETIMEDOUT:
      return Wait::Timeout;
    default:
      err::fail(rc);
      return Wait::Failed;
  }
}

// Shared path of create and open for the three kinds. An empty normalised name means an unnamed
// object, which can be created but not opened; other names go to `openNamed`. `init` builds the
// payload in place and is told whether it lies in shared memory.
template <class Make>
Result makeObject(Kind kind, std::string_view rawName, std::size_t size, bool create,
                  const std::int64_t* params, Make&& init, std::shared_ptr<Object>& out, bool* existed) {
  if (existed) *existed = false;
  std::string name;
  if (Result r = normaliseName(rawName, name)) return r;
  if (name.empty()) {
    if (!create) return err::fail(ENOENT);
    out = makeUnnamed(
        kind, size, [&](void* p) { init(p, false); },
        kind == Kind::Mutex ? std::function<void(void*)>(
                                  [](void* p) { pthread_mutex_destroy(static_cast<pthread_mutex_t*>(p)); })
                            : nullptr);
    return err::kOk;
  }
  OpenRequest req;
  req.kind = kind;
  req.name = name;
  req.payloadSize = size;
  req.create = create;
  if (params)
    for (int i = 0; i < 4; ++i) req.params[i] = params[i];
  req.init = [&](void* p) { init(p, true); };
  return openNamed(req, out, existed);
}
}  // namespace

// ---- lock words

namespace {
// The low 22 bits hold the owner's pid, up to 4194303, the largest pid Linux hands out; the waiter
// mark lies outside them.
constexpr std::uint32_t kWaiters = detail::kWordWaiters, kPidBits = 0x003FFFFFu;
constexpr int kSpins = 64;

int* futexWord(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<int*>(&word);
}

// A held word has a pid and at most the waiter mark. A mark without a pid is damage, and so is 0,
// so callers must handle the free word first.
bool damaged(std::uint32_t v) {
  return (v & ~(kPidBits | kWaiters)) != 0 || (v & kPidBits) == 0;
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

namespace detail {
std::atomic<std::uint32_t> gOwnPid{0};

// The fork handler is registered once, through the static's initialisation. Without it a forked
// child would keep the cached pid of its parent and sign lock words with it.
std::uint32_t ownPidSlow() noexcept {
  static const int registered = pthread_atfork(nullptr, nullptr, [] {
    gOwnPid.store(static_cast<std::uint32_t>(::getpid()), std::memory_order_relaxed);
  });
  (void)registered;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  gOwnPid.store(pid, std::memory_order_relaxed);
  return pid;
}

void wakeWord(std::atomic<std::uint32_t>& word) noexcept {
  ::syscall(SYS_futex, futexWord(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Takes the word from 0 to the caller's pid, or gives up after `micros`. Taken and HolderEnded
// both leave the caller owning the word; HolderEnded adds that the previous owner died holding it.
// `holder` is written only once the deadline has passed with the word still held.
WordLock lockWordSlow(std::atomic<std::uint32_t>& word, std::uint32_t micros,
                      std::uint32_t* holder) noexcept {
  const std::uint32_t self = ownPid();
  std::uint32_t v = 0;
  const std::uint64_t deadline = clock::steadyMicros() + micros;
  // Short holds are waited out spinning; after that the waiter sleeps on the word and takes it marked, so
  // that its release wakes whoever sleeps behind it.
  for (int round = 0;; ++round) {
    v = word.load(std::memory_order_relaxed);
    if (v == 0) {
      const std::uint32_t mine = round < kSpins ? self : self | kWaiters;
      if (word.compare_exchange_weak(v, mine, std::memory_order_acquire, std::memory_order_relaxed))
        return WordLock::Taken;
      continue;
    }
    if (damaged(v)) return WordLock::Damaged;
    // While spinning, the clock is read only each eighth round (7, 15, up to 63); 0 in the others
    // keeps the deadline test from firing.
    const std::uint64_t now = round < kSpins && round % 8 != 7 ? 0 : clock::steadyMicros();
    if (now >= deadline) {
      const std::uint32_t pid = v & kPidBits;
      if (holder) *holder = pid;
      if (holderAlive(Holder{pid, 0, 0})) return WordLock::Busy;
      // The exchange succeeds only if the word still names the dead holder, so just one waiter can
      // inherit it. The mark is set because others may be asleep on the word.
      if (word.compare_exchange_strong(v, self | kWaiters, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return WordLock::HolderEnded;
      continue;
    }
    if (round < kSpins) {
      pause();
      continue;
    }
    // The mark must be in the word before sleeping, since it tells the releaser that a wake is
    // needed. If the word changed meanwhile, the round starts over.
    if (!(v & kWaiters) &&
        !word.compare_exchange_weak(v, v | kWaiters, std::memory_order_relaxed, std::memory_order_relaxed))
      continue;
    const std::uint64_t left = deadline - now;
    // The timeout is relative: 2500000 microseconds left become 2 s and 500000000 ns. The kernel
    // sleeps only if the word still equals the marked value, so a release just before the call is
    // not missed.
    timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
    ::syscall(SYS_futex, futexWord(word), FUTEX_WAIT, static_cast<int>(v | kWaiters), &ts, nullptr, 0);
  }
}
}  // namespace detail

// ---- Mutex

Result Mutex::create(std::string_view name, Mutex& out, bool* existed) {
  std::shared_ptr<Object> obj;
  Result r = makeObject(Kind::Mutex, name, sizeof(pthread_mutex_t), true, nullptr, initMutex, obj, existed);
  if (r == 0) out.obj_ = std::move(obj);
  return r;
}

Result Mutex::open(std::string_view name, Mutex& out) {
  std::shared_ptr<Object> obj;
  Result r = makeObject(Kind::Mutex, name, sizeof(pthread_mutex_t), false, nullptr, initMutex, obj, nullptr);
  if (r == 0) out.obj_ = std::move(obj);
  return r;
}

Wait Mutex::wait(std::uint32_t ms) const {
  if (!obj_) {
    err::setLast(err::kInvalidHandle);
    return Wait::Failed;
  }
  auto* m = static_cast<pthread_mutex_t*>(obj_->payload());
  if (ms == 0) return lockResult(m, pthread_mutex_trylock(m));
  if (ms == kInfinite) return lockResult(m, pthread_mutex_lock(m));
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t real = clock::scaled(ms);
  ts.tv_sec += static_cast<time_t>(real / 1000);
  ts.tv_nsec += static_cast<long>((real % 1000) * 1000000);
  // Nanoseconds must stay below one second or the lock call fails with EINVAL: 900000000 plus 300
  // ms gives 1200000000, carried to one more second and 200000000.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return lockResult(m, pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &ts));
}

// The mutex is recursive, so it becomes free only after as many releases as successful waits, all
// by the owning thread; another thread gets `kNotOwner`.
Result Mutex::release() const {
  if (!obj_) return err::fail(EBADF);
  int rc = pthread_mutex_unlock(static_cast<pthread_mutex_t*>(obj_->payload()));
  if (rc == 0) return err::kOk;
  if (rc == EPERM) {
    err::setLast(err::kNotOwner);
    return err::kNotOwner;
  }
  return err::fail(rc);
}

void Mutex::close() {
  obj_.reset();
}
bool Mutex::valid() const {
  return obj_ != nullptr;
}

// ---- Event

Result Event::create(std::string_view name, bool manualReset, bool initiallySet, Event& out, bool* existed) {
  std::shared_ptr<Object> obj;
  const std::int64_t params[4] = {manualReset, initiallySet, 0, 0};
  Result r = makeObject(
      Kind::Event, name, sizeof(EventPayload), true, params,
      [&](void* p, bool) {
        auto* e = new (p) EventPayload;
        e->word.store(initiallySet ? 1 : 0);
        e->manual = manualReset ? 1 : 0;
      },
      obj, existed);
  if (r == 0) out.obj_ = std::move(obj);
  return r;
}

Result Event::open(std::string_view name, Event& out) {
  std::shared_ptr<Object> obj;
  Result r = makeObject(
      Kind::Event, name, sizeof(EventPayload), false, nullptr, [](void* p, bool) { new (p) EventPayload{}; },
      obj, nullptr);
  if (r == 0) out.obj_ = std::move(obj);
  return r;
}

Result Event::set() const {
  if (!obj_) return err::fail(EBADF);
  auto* e = static_cast<EventPayload*>(obj_->payload());
  // The store comes before the wake, so a waiter about to sleep finds the word no longer 0.
  // Setting a set event leaves it at 1: two sets in a row let only one auto-reset waiter through.
  e->word.store(1);
  futexWake(e->word, e->manual ? 0x7fffffff : 1, obj_->shared);
  return err::kOk;
}

Result Event::reset() const {
  if (!obj_) return err::fail(EBADF);
  static_cast<EventPayload*>(obj_->payload())->word.store(0);
  return err::kOk;
}

Wait Event::wait(std::uint32_t ms) const {
  if (!obj_) {
    err::setLast(err::kInvalidHandle);
    return Wait::Failed;
  }
  auto* e = static_cast<EventPayload*>(obj_->payload());
  Deadline deadline(ms);
  for (;;) {
    if (e->manual) {
      if (e->word.load() == 1) return Wait::Signaled;
    } else {
      // An auto-reset event is consumed by the exchange from 1 to 0, so one waiter wins each set.
      // `one` is renewed each round because a failed exchange overwrites it.
      int one = 1;
      if (e->word.compare_exchange_strong(one, 0)) return Wait::Signaled;
    }
    std::uint64_t left = 0;
    if (!deadline.left(left)) return Wait::Timeout;
    futexWait(e->word, 0, left, obj_->shared);
  }
}

void Event::close() {
  obj_.reset();
}
bool Event::valid() const {
  return obj_ != nullptr;
}

// ---- Semaphore

Result Semaphore::create(std::string_view name, std::int32_t initial, std::int32_t maximum, Semaphore& out,
                         bool* existed) {
  // Checked before anything is created; `existed` is cleared here because `makeObject`, which
  // otherwise does it, is not reached.
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    if (existed) *existed = false;
    return err::fail(EINVAL);
  }
  std::shared_ptr<Object> obj;
  const std::int64_t params[4] = {initial, maximum, 0, 0};
  Result r = makeObject(
      Kind::Semaphore, name, sizeof(SemaphorePayload), true, params,
      [&](void* p, bool) {
        auto* s = new (p) SemaphorePayload;
        s->count.store(initial);
        s->maximum = maximum;
      },
      obj, existed);
  if (r == 0) out.obj_ = std::move(obj);
  return r;
}

Result Semaphore::open(std::string_view name, Semaphore& out) {
  std::shared_ptr<Object> obj;
  Result r = makeObject(
      Kind::Semaphore, name, sizeof(SemaphorePayload), false, nullptr,
      [](void* p, bool) { new (p) SemaphorePayload{}; }, obj, nullptr);
  if (r == 0) out.obj_ = std::move(obj);
  return r;
}

Result Semaphore::release(std::int32_t count, std::int32_t* previous) const {
  if (!obj_) return err::fail(EBADF);
  if (count <= 0) return err::fail(EINVAL);
  auto* s = static_cast<SemaphorePayload*>(obj_->payload());
  int cur = s->count.load();
  do {
    // Posting is all or nothing: with 3 free, a maximum of 4 and `count` 2, nothing is added. The
    // sum is taken in 64 bits so that it cannot overflow.
    if (static_cast<std::int64_t>(cur) + count > s->maximum) {
      err::setLast(err::kTooManyPosts);
      return err::kTooManyPosts;
    }
  } while (!s->count.compare_exchange_weak(cur, cur + count));
  // A successful exchange leaves `cur` at the value before the addition.
  if (previous) *previous = cur;
  futexWake(s->count, count, obj_->shared);
  return err::kOk;
}

Wait Semaphore::wait(std::uint32_t ms) const {
  if (!obj_) {
    err::setLast(err::kInvalidHandle);
    return Wait::Failed;
  }
  auto* s = static_cast<SemaphorePayload*>(obj_->payload());
  Deadline deadline(ms);
  for (;;) {
    int cur = s->count.load();
    // A failed exchange reloads `cur`, so the loop retries until a unit is taken or none remain;
    // only then does the deadline matter.
    while (cur > 0)
      if (s->count.compare_exchange_weak(cur, cur - 1)) return Wait::Signaled;
    std::uint64_t left = 0;
    if (!deadline.left(left)) return Wait::Timeout;
    futexWait(s->count, 0, left, obj_->shared);
  }
}

void Semaphore::close() {
  obj_.reset();
}
bool Semaphore::valid() const {
  return obj_ != nullptr;
}
}  // namespace os::sync
