// protocol: requests on connections kept open per server; a frame is a big-endian u32 length and UTF-8 fields
// separated by 0x1F. Lengths and field counts are checked before anything is read into memory or split.
#include <arpa/inet.h>

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/handshake.h"
#include "net/net.h"
#include "os/fd.h"
#include "os/net.h"
#include "os/text.h"
#include "runtime/runtime.h"

namespace quillo::net {

namespace {

using Clock = std::chrono::steady_clock;

// Frame buffers of a thread up to this size stay for its next frame.
constexpr size_t kKeptBuffer = 4u << 20;

int remainingMs(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Reads at least `least` and at most `most` bytes into `out`, `got` counting them. 1 done, 0 the peer closed
// first, -1 time-out, -2 error. `waitFirst` when the bytes are not likely there yet (a reply's header): a
// read that would find nothing costs a call; for `spinUs` reads are tried without sleeping first.
int readAtLeast(int fd, char* out, size_t least, size_t most, size_t& got, Clock::time_point deadline,
                bool waitFirst, int spinUs = 0) {
  bool wait = waitFirst;
  // after a yield that let another thread run, the processor is needed elsewhere: no looks for a while
  thread_local Clock::time_point quietUntil;
  if (wait && spinUs > 0 && got < least && Clock::now() >= quietUntil) {
    const auto until = Clock::now() + std::chrono::microseconds(spinUs);
    for (unsigned turn = 1;; ++turn) {
      long r = ::recv(fd, out + got, most - got, MSG_DONTWAIT);
      if (r == 0) return 0;
      if (r > 0) {
        got += static_cast<size_t>(r);
        break;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -2;
      // on a busy processor the server may be what waits for this one; on an idle one a yield at every turn
      // would only make the reply wait longer
      if (turn % 4 == 0) {
        const auto before = Clock::now();
        ::sched_yield();
        if (Clock::now() - before > std::chrono::microseconds(20)) {
          quietUntil = Clock::now() + std::chrono::milliseconds(10);
          break;
        }
      }
      if (Clock::now() >= until) break;
    }
  }
  while (got < least) {
    if (wait) {
      int w = os::net::waitReadable(fd, remainingMs(deadline));
      if (w == 0) return -1;
      if (w < 0) return -2;
    }
    long r = ::recv(fd, out + got, most - got, MSG_DONTWAIT);
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -2;
      wait = true;
      continue;
    }
    got += static_cast<size_t>(r);
    wait = true;
  }
  return 1;
}

}  // namespace

uint32_t frameLength(const char* head) {
  const auto* h = reinterpret_cast<const unsigned char*>(head);
  return (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
}

bool splitFields(std::string_view payload, std::vector<std::string>& out) {
  // counted before anything is made: a frame of separators is refused for the price of one pass
  const size_t n = static_cast<size_t>(std::count(payload.begin(), payload.end(), kSep)) + 1;
  if (n > kMaxFields) return false;
  out.resize(n);
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t end = i + 1 < n ? payload.find(kSep, at) : payload.size();
    out[i].assign(payload.data() + at, end - at);
    at = end + 1;
  }
  return true;
}

size_t FrameAssembler::feed(const char* data, size_t n) {
  size_t used = 0;
  while (used < n && state_ == State::Header) {
    head_[headGot_++] = static_cast<unsigned char>(data[used++]);
    if (headGot_ < 4) continue;
    length_ = frameLength(reinterpret_cast<const char*>(head_));
    state_ = length_ > kMaxFrame ? State::Bad : length_ == 0 ? State::Done : State::Payload;
  }
  if (state_ == State::Payload && used < n) {
    size_t take = std::min(n - used, size_t{length_} - payload_.size());
    payload_.append(data + used, take);
    used += take;
    if (payload_.size() == length_) state_ = State::Done;
  }
  return used;
}

void FrameAssembler::reset() {
  headGot_ = 0;
  length_ = 0;
  state_ = State::Header;
  payload_.clear();
  // a connection's usual requests are small; one long frame must not stay with it
  if (payload_.capacity() > 16 * 1024) std::string().swap(payload_);
}

bool appendFrame(std::string& out, const std::vector<std::string>& fields) {
  size_t size = fields.empty() ? 0 : fields.size() - 1;
  for (const std::string& f : fields) size += f.size();
  if (size > kMaxFrame) return false;
  out.reserve(out.size() + 4 + size);
  uint32_t len = htonl(static_cast<uint32_t>(size));
  out.append(reinterpret_cast<const char*>(&len), 4);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += kSep;
    out += fields[i];
  }
  return true;
}

bool sendFrame(int fd, const std::vector<std::string>& fields, int timeoutMs) {
  // the frame in one buffer, so that it leaves in one send
  // this thread's buffer, kept between frames: fresh memory costs a fault per page
  thread_local std::string frame;
  frame.clear();
  if (!appendFrame(frame, fields)) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < frame.size()) {
    // a socket with room takes the frame at once; the wait is only for one without
    long n = ::send(fd, frame.data() + done, frame.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (os::net::waitWritable(fd, remainingMs(deadline)) <= 0) return false;
  }
  if (frame.capacity() > kKeptBuffer) std::string().swap(frame);
  return true;
}

FrameResult recvFrame(int fd, std::vector<std::string>& fields, int timeoutMs, int spinUs, uint32_t limit) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // the header and what came with it, mostly the whole reply, in one read
  constexpr size_t kFirst = 16384;
  thread_local std::string frame;  // its size only grows: resizing it down and up would clear it each time
  if (frame.size() < kFirst) frame.resize(kFirst);
  size_t got = 0;
  int r = readAtLeast(fd, frame.data(), 4, kFirst, got, deadline, true, spinUs);
  if (r == -1) return FrameResult::TimedOut;
  if (r == 0) return FrameResult::Closed;
  if (r < 0) return FrameResult::Bad;
  const uint32_t len = frameLength(frame.data());
  // a peer answers one request with one frame: bytes past it were never asked for
  if (len > std::min(limit, kMaxFrame) || got > 4 + size_t{len}) return FrameResult::Bad;
  if (got < 4 + size_t{len}) {
    const size_t whole = 4 + size_t{len};
    if (frame.size() < whole) frame.resize(whole);
    // the rest of a large reply is mostly on its way already: read before waiting
    r = readAtLeast(fd, frame.data(), whole, whole, got, deadline, false);
    if (r == -1) return FrameResult::TimedOut;
    if (r <= 0) return FrameResult::Bad;  // a short frame
  }
  const bool split = splitFields(std::string_view(frame).substr(4, len), fields);
  if (frame.capacity() > kKeptBuffer) std::string().swap(frame);
  return split ? FrameResult::Ok : FrameResult::Bad;
}

namespace {

// A lock that many threads take for a few map operations: one that finds it taken spins a little before it
// sleeps, as the wake-up after a sleep takes far longer than the lock is held.
class BriefMutex {
 public:
  BriefMutex() {
    pthread_mutexattr_t a;
    ::pthread_mutexattr_init(&a);
    ::pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    ::pthread_mutex_init(&m_, &a);
    ::pthread_mutexattr_destroy(&a);
  }
  ~BriefMutex() { ::pthread_mutex_destroy(&m_); }
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;
  void lock() { ::pthread_mutex_lock(&m_); }
  void unlock() { ::pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

// Kept-open connections of this process, per server address and caller: a connection of a remote caller is
// bound to the identity its handshake proved. Each thread keeps the connection it used last in a place of its
// own (a Slot), which it takes from and gives back to without the pool's lock: threads that ask the same
// server would otherwise meet at the lock twice a request, and hand connections from one to the other, so
// that the server's side of each woke on another processor every time (at 8 threads that cost more than
// half of what they got done). Connections beyond the places wait in lists under the lock; the lock's
// holder may take or close what a place keeps, its state telling who has it.
//
// The bound: a place is taken only while the places that keep or lend a connection of the server and its
// list hold fewer than the bound, and a list takes one only while the idle ones (those kept in places and
// listed) are fewer; a connection given back to its place checks nothing while no list holds any, and
// otherwise makes the idle ones fit the bound again under the lock.
class Pool {
 public:
  struct Slot;
  // A connection taken from its thread's place: while it is out, the place stays reserved for it. Ends the
  // loan when it goes (the connection was lost, or went elsewhere); only its thread has it.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(Slot* s) : slot_(s) {}
    Lease(Lease&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        end();
        slot_ = std::exchange(o.slot_, nullptr);
      }
      return *this;
    }
    ~Lease() { end(); }
    Slot* slot() const { return slot_; }
    // The connection went back to its place.
    void returned() { slot_ = nullptr; }
    void end();

   private:
    Slot* slot_ = nullptr;
  };
  struct Conn {
    os::Fd fd;
    Clock::time_point idleSince;
    Lease lease;
  };
  struct Slot {
    // Empty: nothing kept. Held: `conn` kept, idle. Lent: out with its thread, which alone moves it on.
    // Busy: the lock's holder is looking at it (only from Held, and back to Held or Empty).
    enum : int { kEmpty, kHeld, kLent, kBusy };
    std::atomic<int> state{kEmpty};
    std::string key;    // of what it keeps; written by its thread under the lock, while Empty
    size_t bound = 0;   // the bound it was taken under
    size_t bucket = 0;  // of its key's count of listed connections
    Conn conn;
    std::atomic<uint64_t> reused{0};  // written by its thread alone
  };

  // A fork waits for the lock, so that the child's copy is free: a thread of the child that ends gives its
  // place back under it.
  Pool() {
    instance_ = this;
    ::pthread_atfork([] { instance_->mu_.lock(); }, [] { instance_->mu_.unlock(); },
                     [] {
                       forked_.store(true, std::memory_order_relaxed);
                       instance_->mu_.unlock();
                     });
  }

  // Moves with every change of where names were found: a thread keeps the endpoint it was told until then.
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

  // A kept connection under `key`, used within `idleMs`: this thread's own first.
  std::optional<Conn> take(const std::string& key, int idleMs, Slot* own) {
    const auto now = Clock::now();
    const auto idle = std::chrono::milliseconds(idleMs);
    if (own && !forked_.load(std::memory_order_relaxed) &&
        own->state.load(std::memory_order_relaxed) == Slot::kHeld && own->key == key) {
      int held = Slot::kHeld;
      if (own->state.compare_exchange_strong(held, Slot::kLent, std::memory_order_acquire)) {
        Conn c = std::move(own->conn);
        c.lease = Lease(own);
        if (now - c.idleSince < idle) return c;
      }
    }
    std::lock_guard lk(mu_);
    dropInherited();
    if (auto it = idle_.find(key); it != idle_.end()) {
      auto& list = it->second;
      std::optional<Conn> found;
      while (!list.empty() && !found) {
        Conn c = std::move(list.back());
        list.pop_back();
        listedLess(key, 1);
        if (now - c.idleSince < idle) found = std::move(c);
      }
      if (list.empty()) idle_.erase(it);
      if (found) return found;
    }
    // one another thread keeps idle rather than a new connection (a handshake, for another machine)
    for (Slot* s : slots_) {
      if (s->key != key) continue;
      if (auto c = claim(*s); c && now - c->idleSince < idle) return c;
    }
    return std::nullopt;
  }
  // Keeps `c` within `bound`, else closes it.
  void give(const std::string& key, Conn c, size_t bound, int idleMs, Slot* own) {
    c.idleSince = Clock::now();
    if (Slot* s = c.lease.slot(); s && bound > 0 && bound >= s->bound &&
                                  !forked_.load(std::memory_order_relaxed) &&
                                  c.idleSince.time_since_epoch().count() < nextSweep_.load()) {
      // back to its place, which stayed reserved for it; the place's state is stored before the lists' count
      // is read, and a list takes one only after it counted itself and then read the places' states: either
      // this finds a listed one, or that finds this one kept
      c.lease.returned();
      s->conn = std::move(c);
      s->state.store(Slot::kHeld);
      if (listed_[s->bucket].load() == 0) return;
      std::lock_guard lk(mu_);
      trim(key, bound);
      return;
    }
    c.lease.end();
    std::lock_guard lk(mu_);
    dropInherited();
    sweep(c.idleSince, idleMs);
    auto it = idle_.find(key);
    const size_t listed = it == idle_.end() ? 0 : it->second.size();
    // the place keeps the connection used last: one of another server it kept goes to the lists
    if (own && own->key != key && listed + slotsOf(key, false) < bound)
      if (auto other = claim(*own)) addToList(own->key, std::move(*other), own->bound);
    if (own && own->state.load(std::memory_order_relaxed) == Slot::kEmpty &&
        listed + slotsOf(key, false) < bound) {
      own->key = key;
      own->bound = bound;
      own->bucket = bucketOf(key);
      own->conn = std::move(c);
      own->state.store(Slot::kHeld);
      return;
    }
    addToList(key, std::move(c), bound);
  }
  void clear() {
    std::lock_guard lk(mu_);
    clearLists();
    for (Slot* s : slots_) claim(*s);
    endpoints_.clear();
    epoch_.fetch_add(1, std::memory_order_release);
  }
  void drop(const std::string& key) {
    std::lock_guard lk(mu_);
    if (auto it = idle_.find(key); it != idle_.end()) {
      listedLess(key, it->second.size());
      idle_.erase(it);
    }
    for (Slot* s : slots_)
      if (s->key == key) claim(*s);
    epoch_.fetch_add(1, std::memory_order_release);
  }
  // A thread's place, from its first request on.
  void enrol(Slot& s) {
    std::lock_guard lk(mu_);
    slots_.push_back(&s);
  }
  // A thread that ends leaves what its place keeps to the others.
  void retire(Slot& s) {
    std::lock_guard lk(mu_);
    slots_.erase(std::remove(slots_.begin(), slots_.end(), &s), slots_.end());
    retiredReuses_ += s.reused.load(std::memory_order_relaxed);
    if (auto c = claim(s); c && !forked_.load(std::memory_order_relaxed))
      addToList(s.key, std::move(*c), s.bound);
  }
  // Where a server name was last found.
  bool known(std::string_view server, Endpoint& out) {
    std::lock_guard lk(mu_);
    dropInherited();
    auto it = endpoints_.find(server);
    if (it == endpoints_.end()) return false;
    out = it->second;
    return true;
  }
  void remember(std::string_view server, const Endpoint& ep) {
    std::lock_guard lk(mu_);
    if (endpoints_.size() >= kMaxEndpoints) endpoints_.clear();
    endpoints_.insert_or_assign(std::string(server), ep);
    epoch_.fetch_add(1, std::memory_order_release);
  }
  // A request sent on a kept connection, counted where only its thread writes.
  void countReuse(Slot* own) {
    if (!own) {
      reusedElsewhere_++;
      return;
    }
    own->reused.store(own->reused.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  uint64_t reuses() {
    std::lock_guard lk(mu_);
    uint64_t n = retiredReuses_ + reusedElsewhere_.load();
    for (const Slot* s : slots_) n += s->reused.load(std::memory_order_relaxed);
    return n;
  }
  size_t idleCount() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& [k, l] : idle_) n += l.size();
    for (const Slot* s : slots_) n += s->state.load() == Slot::kHeld;
    return n;
  }

  std::atomic<uint64_t> opened{0}, reopened{0};

 private:
  static constexpr size_t kMaxEndpoints = 1024;
  // What a place keeps idle, taken out of it (under the lock).
  static std::optional<Conn> claim(Slot& s) {
    int held = Slot::kHeld;
    if (!s.state.compare_exchange_strong(held, Slot::kBusy, std::memory_order_acquire)) return std::nullopt;
    Conn c = std::move(s.conn);
    s.state.store(Slot::kEmpty, std::memory_order_release);
    return c;
  }
  // The places of `key`'s connections: idle ones alone, or also those reserved for one lent out.
  size_t slotsOf(const std::string& key, bool idleOnly) const {
    size_t n = 0;
    for (const Slot* s : slots_) {
      const int st = s->state.load();
      if ((idleOnly ? st == Slot::kHeld || st == Slot::kBusy : st != Slot::kEmpty) && s->key == key) ++n;
    }
    return n;
  }
  static size_t bucketOf(const std::string& key) { return std::hash<std::string>{}(key) % kBuckets; }
  void listedLess(const std::string& key, size_t n) { listed_[bucketOf(key)].fetch_sub(n); }
  // Lists `c` unless the idle ones of `key` fill `bound` (then it is closed). Counted before the places'
  // states are read: a connection given back to its place meanwhile is either seen here or sees the count.
  void addToList(const std::string& key, Conn c, size_t bound) {
    std::atomic<size_t>& listed = listed_[bucketOf(key)];
    listed.fetch_add(1);
    auto& list = idle_[key];
    if (list.size() + slotsOf(key, true) < bound) {
      list.push_back(std::move(c));
      return;
    }
    listed.fetch_sub(1);
    if (list.empty()) idle_.erase(key);
  }
  // The idle connections of `key` down to `bound`, the listed ones first.
  void trim(const std::string& key, size_t bound) {
    auto it = idle_.find(key);
    size_t n = (it == idle_.end() ? 0 : it->second.size()) + slotsOf(key, true);
    for (; n > bound && it != idle_.end() && !it->second.empty(); --n) {
      it->second.pop_back();
      listedLess(key, 1);
    }
    if (it != idle_.end() && it->second.empty()) idle_.erase(it);
    for (auto s = slots_.begin(); n > bound && s != slots_.end(); ++s)
      if ((*s)->key == key && claim(**s)) --n;
  }
  void clearLists() {
    idle_.clear();
    for (auto& n : listed_) n.store(0);
  }
  // Those unused too long go, here as anywhere else nothing would look at them: a look a second at most (or
  // at once for a short idle time), as none goes sooner than its idle time.
  void sweep(Clock::time_point now, int idleMs) {
    if (now.time_since_epoch().count() < nextSweep_.load()) return;
    const auto idle = std::chrono::milliseconds(idleMs);
    nextSweep_.store((now + std::min(idle, std::chrono::milliseconds(1000))).time_since_epoch().count());
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& l = it->second;
      const size_t before = l.size();
      l.erase(std::remove_if(l.begin(), l.end(), [&](const Conn& k) { return now - k.idleSince >= idle; }),
              l.end());
      listedLess(it->first, before - l.size());
      it = l.empty() ? idle_.erase(it) : std::next(it);
    }
    for (Slot* s : slots_) {
      int held = Slot::kHeld;
      if (!s->state.compare_exchange_strong(held, Slot::kBusy, std::memory_order_acquire)) continue;
      if (now - s->conn.idleSince >= idle) s->conn = Conn{};
      s->state.store(s->conn.fd ? Slot::kHeld : Slot::kEmpty, std::memory_order_release);
    }
  }
  // A child made by fork shares its parent's connections: it must not talk on them too. The places of its
  // parent's other threads stay empty (those threads are not in the child).
  void dropInherited() {
    if (forked_.exchange(false, std::memory_order_relaxed)) {
      clearLists();
      for (Slot* s : slots_) {
        s->conn = Conn{};
        s->state.store(Slot::kEmpty, std::memory_order_release);
      }
      endpoints_.clear();
      epoch_.fetch_add(1, std::memory_order_release);
    }
  }
  static inline std::atomic<bool> forked_{false};
  static inline Pool* instance_ = nullptr;
  std::atomic<uint64_t> epoch_{0};
  BriefMutex mu_;
  std::atomic<Clock::rep> nextSweep_{0};
  std::map<std::string, std::vector<Conn>> idle_;
  // The connections in idle_, by a hash of their key; written under the lock. A place reads its key's.
  static constexpr size_t kBuckets = 16;
  std::array<std::atomic<size_t>, kBuckets> listed_{};
  std::vector<Slot*> slots_;
  uint64_t retiredReuses_ = 0;
  std::atomic<uint64_t> reusedElsewhere_{0};
  std::map<std::string, Endpoint, std::less<>> endpoints_;
};

void Pool::Lease::end() {
  if (Slot* s = std::exchange(slot_, nullptr)) s->state.store(Slot::kEmpty, std::memory_order_release);
}

Pool& pool() {
  static Pool* p = new Pool;  // outlives every thread that may still send at exit
  return *p;
}

// This thread's place in the pool; null once the thread's locals are gone (code that runs after them, at the
// thread's or the process's end, goes through the lists alone).
thread_local bool t_slotGone = false;
struct OwnSlot {
  Pool::Slot slot;
  OwnSlot() { pool().enrol(slot); }
  ~OwnSlot() {
    t_slotGone = true;
    pool().retire(slot);
  }
};
Pool::Slot* ownSlot() {
  if (t_slotGone) return nullptr;
  thread_local OwnSlot own;
  return &own.slot;
}

// A kept connection the server has closed (idle time-out, stop, restart) reads as end of file.
bool looksAlive(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool parseStatus(const std::vector<std::string>& reply, QSTATUS& out) {
  if (reply.empty()) return false;
  const std::string& s = reply[0];
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long status = std::stoul(s);
  if (status > 0xffff) return false;
  out = static_cast<QSTATUS>(status);
  return true;
}

QSTATUS statusOf(const std::vector<std::string>& reply, std::vector<std::string>* results) {
  QSTATUS st = 0;
  if (!parseStatus(reply, st)) return QERR_BAD_REPLY;
  if (results) results->assign(reply.begin() + 1, reply.end());
  return st;
}

// The same, taking the reply's fields instead of copying them.
QSTATUS statusOf(std::vector<std::string>&& reply, std::vector<std::string>& results) {
  QSTATUS st = 0;
  if (!parseStatus(reply, st)) return QERR_BAD_REPLY;
  results.assign(std::make_move_iterator(reply.begin() + 1), std::make_move_iterator(reply.end()));
  return st;
}

enum class Lost { No, BeforeRequest, AfterRequest };

// One frame out, one back. `lost` tells a caller that may try again whether the peer went away before it had
// the whole request (it cannot have acted on it) or after (it may have).
// `limit`: the longest reply taken (small while the server has not proved itself).
QSTATUS exchange(int fd, const std::vector<std::string>& req, int timeoutMs, std::vector<std::string>& reply,
                 Lost* lost = nullptr, int spinUs = 0, uint32_t limit = kMaxFrame) {
  if (!sendFrame(fd, req, timeoutMs)) {
    if (lost) *lost = Lost::BeforeRequest;
    return QERR_REMOTE_GONE;
  }
  switch (recvFrame(fd, reply, timeoutMs, spinUs, limit)) {
    case FrameResult::Ok:
      return 0;
    case FrameResult::Closed:
      if (lost) *lost = Lost::AfterRequest;
      return QERR_REMOTE_GONE;
    case FrameResult::TimedOut:
      return QERR_REMOTE_GONE;
    case FrameResult::Bad:
      return QERR_BAD_REPLY;
  }
  return QERR_BAD_REPLY;
}

// The handshake on a new connection to a server of another machine (handshake.h): this process proves its
// name with its key, the server its own with the key its Server document gives.
QSTATUS authenticate(int fd, const Endpoint& ep, const std::string& identity, int timeoutMs) {
  std::shared_ptr<const SigningKey> key = ownKey();
  // without a key of its own no name can be proven, and without the server's no answer could be believed
  if (!key || ep.publicKey.empty()) return QERR_REQUEST_REJECTED;
  const std::string domainKey = rt::setting("ServerDomainKey").value_or("");
  const std::string clientNonce = newToken() + newToken();
  std::vector<std::string> reply, res;
  if (QSTATUS st = exchange(fd, {kMagic, "", identity, std::string(nameOf(Verb::Hello)), clientNonce},
                            timeoutMs, reply, nullptr, 0, kMaxFrameBeforeAuth))
    return st;
  if (QSTATUS st = statusOf(reply, &res)) return st;
  if (res.empty() || !validNonce(res[0])) return QERR_BAD_REPLY;
  const std::string serverNonce = res[0];
  std::vector<std::string> auth{kMagic, "", identity, std::string(nameOf(Verb::Auth))};
  for (auto& f : clientProof(*key, domainKey, serverNonce, clientNonce, identity, ep.name))
    auth.push_back(std::move(f));
  if (QSTATUS st = exchange(fd, auth, timeoutMs, reply, nullptr, 0, kMaxFrameBeforeAuth)) return st;
  if (QSTATUS st = statusOf(reply, &res)) return st;
  return serverProven(res, ep.publicKey, domainKey, serverNonce, clientNonce, identity, ep.name)
             ? 0
             : QERR_REQUEST_REJECTED;
}

// A new connection; for a server of another machine, authenticated.
QSTATUS openConnection(const Endpoint& ep, const std::string& identity, int timeoutMs, os::Fd& out) {
  auto ip = os::net::resolveIPv4(ep.address);
  if (!ip) return QERR_SERVER_NOT_RESPONDING;
  os::Fd fd(os::net::tcp());
  if (!fd) return QERR_SERVER_NOT_RESPONDING;
  if (!os::net::connect(fd.get(), *ip, ep.port, timeoutMs))
    return os::net::lastError() == os::net::kTimedOut ? QERR_REMOTE_GONE : QERR_SERVER_NOT_RESPONDING;
  os::net::setNoDelay(fd.get());
  pool().opened++;
  if (!ep.local)
    if (QSTATUS st = authenticate(fd.get(), ep, identity, timeoutMs)) return st;
  out = std::move(fd);
  return 0;
}

}  // namespace

PoolStats poolStats() {
  Pool& p = pool();
  PoolStats s;
  s.opened = p.opened;
  s.reused = p.reuses();
  s.reopened = p.reopened;
  s.idle = p.idleCount();
  return s;
}

void closePool() {
  pool().clear();
}

namespace {

// What a call makes of the settings, made again only when they may have changed.
struct CallSettings {
  uint64_t version = ~uint64_t{0};
  int timeoutMs = 10000, idleMs = 30000, spinUs = 100;
  size_t bound = 8;
  std::string identity;
};
const CallSettings& callSettings() {
  thread_local CallSettings c;
  if (const uint64_t v = rt::settingsVersion(); v != c.version) {
    c.version = v;
    c.timeoutMs = static_cast<int>(rt::settingLong("NetTimeout", 10000));
    if (c.timeoutMs <= 0) c.timeoutMs = 10000;
    c.idleMs = static_cast<int>(std::clamp(rt::settingLong("NetPoolIdleTimeout", 30000), 0L, 3600000L));
    c.bound = static_cast<size_t>(std::clamp(rt::settingLong("NetPoolSize", 8), 0L, 1024L));
    c.spinUs = static_cast<int>(std::clamp(rt::settingLong("NetSpinMicros", 100), 0L, 100000L));
    c.identity = rt::identity();
  }
  return c;
}

// Where this thread last found a server name, and the key of its connections: good while the pool's epoch
// and the caller's identity stay.
struct Route {
  std::string server, identity, key;
  uint64_t epoch = ~uint64_t{0};
  Endpoint ep;
};

}  // namespace

QSTATUS request(std::string_view server, Verb verb, const std::vector<std::string>& args, int timeoutMs,
                std::vector<std::string>& results) {
  results.clear();
  rt::SettingsScope settings;
  const CallSettings& cs = callSettings();
  if (timeoutMs <= 0) timeoutMs = cs.timeoutMs;
  const int idleMs = cs.idleMs;
  const size_t bound = cs.bound;
  const int spinUs = cs.spinUs;
  const std::string& identity = cs.identity;
  // A local server's token names the process that registered: a connection kept under it is to that very
  // process, so the endpoint it was found with still holds while the connection lives.
  auto keyOf = [&](const Endpoint& ep) {
    return ep.address + ":" + std::to_string(ep.port) +
           (ep.local ? "|local|" + ep.token + "|" : "|remote|" + ep.publicKey + "|") + identity;
  };
  thread_local Route route;
  // A read is sent again when its kept connection turns out dead, so it need not look first (a call).
  // (a search opens a new cursor; the one of a lost reply ends by its time-out)
  const bool repeats = row(verb).repeat == Repeat::Yes;
  Pool::Slot* own = ownSlot();
  for (int attempt = 0;; ++attempt) {
    const bool look = !(repeats && attempt == 0);
    auto alive = [&](const Pool::Conn& c) { return !look || looksAlive(c.fd.get()); };
    std::optional<Pool::Conn> kept;
    bool reused = false;
    // While a kept connection to where the name was found lives, so does the server that registered there:
    // the name needs no resolving (which looks at the registry's files and the address books).
    std::string tried;
    const uint64_t epoch = pool().epoch();
    bool known = route.epoch == epoch && route.server == server && route.identity == identity;
    if (!known) {
      Endpoint ep;
      if ((known = pool().known(server, ep))) {
        route.server = server;
        route.identity = identity;
        route.key = keyOf(ep);
        route.ep = std::move(ep);
        route.epoch = epoch;
      }
    }
    if (known) {
      kept = pool().take(route.key, idleMs, own);
      if (kept && alive(*kept)) {
        reused = true;
      } else if (kept) {
        // the server behind it went away: so did the others kept to it
        pool().reopened++;
        pool().drop(route.key);
        kept.reset();
      }
    }
    if (!reused) {
      if (known) tried = route.key;
      Endpoint ep;
      if (QSTATUS st = resolveEndpoint(server, ep)) return st;
      route.epoch = ~uint64_t{0};  // the epoch moves with it
      pool().remember(server, ep);
      route.server = server;
      route.identity = identity;
      route.key = keyOf(ep);
      route.ep = std::move(ep);
      if (route.key != tried) kept = pool().take(route.key, idleMs, own);
      if (kept && alive(*kept)) {
        reused = true;
      } else {
        if (kept) pool().reopened++;
        kept.emplace();
        if (QSTATUS st = openConnection(route.ep, identity, timeoutMs, kept->fd)) return st;
      }
    }
    if (reused) pool().countReuse(own);
    const Endpoint& ep = route.ep;
    // this thread's request and reply, kept between calls: their strings are reused
    thread_local std::vector<std::string> req, reply;
    req.resize(4 + args.size());
    req[0] = kMagic;
    if (ep.local)
      req[1] = ep.token;
    else
      req[1].clear();
    req[2] = identity;
    req[3] = nameOf(verb);
    std::copy(args.begin(), args.end(), req.begin() + 4);
    Lost lost = Lost::No;
    QSTATUS st = exchange(kept->fd.get(), req, timeoutMs, reply, &lost, spinUs);
    // an argument of a long request must not stay with the thread
    for (size_t i = 4; i < req.size(); ++i)
      if (req[i].capacity() > 4096) std::string().swap(req[i]);
    if (st) {
      // A kept connection that died between the check and the request: made again once, as it would have
      // been had the check seen it. A peer that went away only after it had the request may have carried it
      // out, so only a request that changes nothing is sent again then.
      if (reused && attempt == 0 &&
          (lost == Lost::BeforeRequest || (lost == Lost::AfterRequest && repeats))) {
        pool().reopened++;
        // the server behind it may have gone away: so would the others kept to it
        pool().drop(route.key);
        continue;
      }
      return st;
    }
    st = statusOf(std::move(reply), results);  // the long fields go to the caller
    if (reply.size() > 64) std::vector<std::string>().swap(reply);
    if (st != QERR_BAD_REPLY && st != QERR_REQUEST_REJECTED)
      pool().give(route.key, std::move(*kept), bound, idleMs, own);
    return st;
  }
}

}  // namespace quillo::net
