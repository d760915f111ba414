// The ring keeps its whole state in the block, so writers and readers of all processes see one ring. Every
// operation works under the lock word of the block's header and waits for it a bounded time; nothing read
// from the block is trusted: indexes and offsets are checked before use, and a ring found inconsistent (a
// damaged block, a writer that died half-way) is emptied, so that a bad block costs records, never a read or
// write outside it. A record that cannot be written is counted for every consumer without the lock. Log lines
// are written after the lock is released, and the warnings of a full, stalled or damaged ring at most once a
// second.
#include "hvAPICtr/CSpool.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hvnrt/hvLog.h"
#include "hvrt/SharedMemory.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/proc.h"
#include "os/sync.h"
#include "settings.h"

namespace {
constexpr std::uint32_t kFree = 0xFFFFFFFF;
enum Warning { kBytes, kSlots, kInconsistent, kStalled, kUnwritten };

template <class T>
std::atomic_ref<T> shared(T& value) {
  return std::atomic_ref<T>(value);
}

template <class T>
T* blockPart(CSharedMemory* memory, std::uint64_t offset, std::uint64_t bytes) {
  void* p = nullptr;
  if (offset > 0x7FFFFFFF || bytes == 0 || bytes > 0x7FFFFFFF) return nullptr;
  if (!memory->GetDataPtr(static_cast<int>(offset), &p, static_cast<int>(bytes))) return nullptr;
  return static_cast<T*>(p);
}

std::uint64_t startTimeOf(std::uint32_t pid) {
  std::optional<os::proc::Info> info = os::proc::query(pid);
  return info ? info->startTime : 0;
}

void* idOf(std::uint32_t slot) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot));
}
}  // namespace

// What an operation found under the lock, logged once the lock is released.
struct CSpool::Pending {
  std::uint32_t droppedForBytes = 0;
  std::uint32_t droppedForSlots = 0;
  const char* inconsistent = nullptr;
  std::uint64_t inconsistencies = 0;
  bool freeSlot = false;           // 27006
  std::uint32_t stalledBy = 0;     // 27025: the holder that kept the lock past the whole wait
  const char* unusable = nullptr;  // 27026
  bool any() const {
    return droppedForBytes || droppedForSlots || inconsistent || freeSlot || stalledBy || unusable;
  }
};

// The ring's lock word, taken for one operation. A holder that ended is taken over (the caller checks what
// it left); a word written over while held is found when it is let go.
class CSpool::Hold {
 public:
  // take false: a hold that was not tried (the ring is unusable already).
  Hold(CSpool& ring, std::uint32_t micros, bool take = true)
      : m_word(*ring.m_lock), m_handovers(ring.m_header->handovers), m_tried(take) {
    if (!take) return;
    m_handoversBefore = shared(m_handovers).load(std::memory_order_relaxed);
    m_result = os::sync::lockWord(m_word, micros, &m_holder);
    m_held = m_result == os::sync::WordLock::Taken || m_result == os::sync::WordLock::HolderEnded;
    if (m_result == os::sync::WordLock::Busy && CSpool::afterBusyWait) CSpool::afterBusyWait();
  }
  ~Hold() { release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  explicit operator bool() const { return m_held; }
  bool abandoned() const { return m_result == os::sync::WordLock::HolderEnded; }
  os::sync::WordLock result() const { return m_result; }
  std::uint32_t holder() const { return m_holder; }
  // The hand-over count when the wait began.
  std::uint32_t handoversBefore() const { return m_handoversBefore; }
  bool overwritten() const { return m_overwritten; }
  bool tried() const { return m_tried; }
  void release() {
    if (!m_held) return;
    shared(m_handovers).store(m_handovers + 1, std::memory_order_relaxed);
    if (!os::sync::unlockWord(m_word)) m_overwritten = true;
    m_held = false;
  }

 private:
  std::atomic<std::uint32_t>& m_word;
  std::uint32_t& m_handovers;
  os::sync::WordLock m_result = os::sync::WordLock::Damaged;
  std::uint32_t m_holder = 0;
  std::uint32_t m_handoversBefore = 0;
  bool m_tried;
  bool m_held = false;
  bool m_overwritten = false;
};

void (*CSpool::afterBusyWait)() = nullptr;

CSpool::CSpool() = default;

CSpool::~CSpool() {
  HV_GUARD_BEGIN
  m_initialised = 0;
  if (m_log && m_unwrittenHere.load() && m_unusable.load())
    m_log->LogMsg(27027, 1, static_cast<unsigned long>(m_unwrittenHere.load()));
  m_log.reset();
  HV_GUARD_END_NOTHROW
}

int CSpool::Init(int partition, CSharedMemory* memory, unsigned long offset, int created) {
  HV_GUARD_BEGIN
  return Init(partition, memory, offset, created, APICtrLayout::FromSettings());
  HV_GUARD_END
}

int CSpool::Init(int partition, CSharedMemory* memory, unsigned long offset, int created,
                 const APICtrLayout& layout) {
  HV_GUARD_BEGIN
  m_initialised = 0;
  if (!memory) return 0;
  m_log = std::make_unique<HVCLog>();
  m_log->SetLogFile(HVCLog::GetMsg(apictr::kRingLogFile));
  m_log->SetLogLevel(apictr::logLevel(apictr::kRingSection).c_str());
  m_log->SetLogAddIn(0);
  (void)partition;  // the block is the partition's; the lock lives in it
  if (!layout.inRange()) return 0;
  const std::uint64_t e = layout.events, c = layout.consumers, s = layout.storage;
  const std::uint64_t base = offset;
  m_header = blockPart<APICtrHeader>(memory, 0, sizeof(APICtrHeader));
  m_start = blockPart<std::uint32_t>(memory, base, 4 * e);
  m_end = blockPart<std::uint32_t>(memory, base + 4 * e, 4 * e);
  m_owners = blockPart<APICtrOwner>(memory, base + 8 * e, APICtrLayout::kOwnerBytes * c);
  m_control = blockPart<std::uint32_t>(memory, base + 8 * e + APICtrLayout::kOwnerBytes * c, 4 * (c + 2));
  m_ringOffset = static_cast<std::uint32_t>(base + 8 * e + (APICtrLayout::kOwnerBytes + 4) * c + 8);
  m_ring = blockPart<char>(memory, m_ringOffset, s);
  if (!m_header || !m_start || !m_end || !m_owners || !m_control || !m_ring) return 0;
  m_memory = memory;
  m_events = layout.events;
  m_storage = layout.storage;
  m_lastIndex = m_events - 1;
  m_lastOffset = m_storage - 1;
  m_consumerCount = static_cast<int>(layout.consumers);
  m_write = &m_control[0];
  m_oldest = &m_control[c + 1];
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  m_lock = reinterpret_cast<std::atomic<std::uint32_t>*>(&m_header->lock);
  m_cut = memory->CutFlag();
  m_waitMicros = 1000 * std::min<std::uint32_t>(apictr::sizeSetting("LockWait", "50"), 60000);
  m_unusable.store(false);
  m_stallWord.store(0);
  if (created) {
    for (std::uint64_t i = 0; i < c + 2; ++i) m_control[i] = kFree;
    *m_write = 0;
    *m_oldest = 0;
  }
  m_initialised = 1;
  return 1;
  HV_GUARD_END
}

unsigned long CSpool::GetSize() {
  HV_GUARD_BEGIN
  return static_cast<unsigned long>(APICtrLayout::FromSettings().ringPartBytes());
  HV_GUARD_END
}

void CSpool::GetSettings(int* storage, int* events, int* consumers) {
  HV_GUARD_BEGIN
  APICtrLayout l = APICtrLayout::FromSettings();
  if (storage) *storage = static_cast<int>(l.storage);
  if (events) *events = static_cast<int>(l.events);
  if (consumers) *consumers = static_cast<int>(l.consumers);
  HV_GUARD_END
}

// ---- ring arithmetic; every function checks what it reads from the block

std::uint32_t CSpool::getBlockLength(std::uint32_t from, std::uint32_t to) const noexcept {
  if (from < to) return to - from;
  if (from > to) return to + m_storage - from;
  return m_storage;
}

std::uint32_t CSpool::unread(std::uint32_t readIndex) const noexcept {
  return (*m_write + m_events - readIndex) % m_events;
}

// True for an index from the oldest up to the write index (both included).
bool CSpool::held(std::uint32_t index) const noexcept {
  if (index >= m_events) return false;
  const std::uint32_t o = *m_oldest;
  return (index + m_events - o) % m_events <= (*m_write + m_events - o) % m_events;
}

bool CSpool::getStartStorage(std::uint32_t& offset) const noexcept {
  offset = m_start[*m_oldest];
  return offset < m_storage;
}

bool CSpool::getEndStorage(std::uint32_t& offset) const noexcept {
  const std::uint32_t w = *m_write;
  offset = m_end[w == 0 ? m_lastIndex : w - 1];
  return offset < m_storage;
}

bool CSpool::getFreeStorage(std::uint32_t& bytes) const noexcept {
  if (*m_oldest == *m_write) {
    bytes = m_storage;
    return true;
  }
  std::uint32_t from = 0, to = 0;
  if (!getEndStorage(from) || !getStartStorage(to) || from == to) return false;  // a full ring cannot be
  bytes = getBlockLength(from, to);
  return true;
}

// A plain scan without early exit, which the compiler turns into a few vector compares.
bool CSpool::oldestHeld() const noexcept {
  const std::uint32_t o = *m_oldest;
  const std::uint32_t* readers = m_control + 1;
  std::uint32_t hits = 0;
  for (int c = 0; c < m_consumerCount; ++c) hits += readers[c] == o ? 1u : 0u;
  return hits != 0;
}

bool CSpool::advanceOldest() noexcept {
  if (*m_oldest == *m_write || oldestHeld()) return false;
  *m_oldest = IncrementIndex(*m_oldest);
  return true;
}

// Drops the oldest record, also for the consumers that have not read it.
bool CSpool::discardOldest() noexcept {
  const std::uint32_t o = *m_oldest;
  if (o == *m_write) return false;
  const std::uint32_t next = IncrementIndex(o);
  if (m_header->taken != 0 && oldestHeld())
    for (int c = 1; c <= m_consumerCount; ++c)
      if (m_control[c] == o) {
        m_control[c] = next;
        shared(m_owners[c - 1].lost).fetch_add(1, std::memory_order_relaxed);
      }
  *m_oldest = next;
  ++m_header->discarded;
  return true;
}

bool CSpool::consistent() const noexcept {
  const std::uint32_t w = *m_write, o = *m_oldest;
  if (w >= m_events || o >= m_events) return false;
  std::uint32_t end = 0;
  if (!getEndStorage(end)) return false;
  for (std::uint32_t i = o; i != w; i = IncrementIndex(i))
    if (m_start[i] >= m_storage || m_end[i] >= m_storage || m_start[i] == m_end[i]) return false;
  std::uint32_t taken = 0;
  for (int c = 1; c <= m_consumerCount; ++c) {
    if (m_control[c] == kFree) continue;
    if (!held(m_control[c])) return false;
    ++taken;
  }
  return taken == m_header->taken;
}

// Starts the ring afresh: no record held, every consumer at the start.
void CSpool::empty(const char* why, Pending& pending) noexcept {
  *m_write = 0;
  *m_oldest = 0;
  m_end[m_lastIndex] = 0;
  for (int c = 1; c <= m_consumerCount; ++c) {
    if (m_control[c] == kFree) continue;
    m_control[c] = m_owners[c - 1].pid != 0 ? 0 : kFree;
  }
  m_header->taken = 0;
  for (int c = 1; c <= m_consumerCount; ++c) m_header->taken += m_control[c] != kFree ? 1 : 0;
  pending.inconsistent = why;
  pending.inconsistencies = ++m_header->inconsistencies;
}

// A full ring drops on every add: the clock is looked at on the first warning of a kind and on every 64th
// after it, and not at all while the log leaves the level out.
bool CSpool::warningDue(int kind, std::uint32_t level) noexcept {
  if ((m_log->GetFileMask() & level) == 0) return false;
  // A plain count: writers of other threads may race on it, which at worst moves a look at the clock.
  const std::uint64_t n = m_warnings[kind].load(std::memory_order_relaxed);
  m_warnings[kind].store(n + 1, std::memory_order_relaxed);
  if (n % 64 != 0) return false;
  return apictr::onceASecond(m_lastWarning[kind]);
}

void CSpool::report(const Pending& p) {
  if (p.droppedForBytes && warningDue(kBytes, 2)) m_log->LogMsg(27008, 2);
  if (p.droppedForSlots && warningDue(kSlots, 4)) m_log->LogMsg(27009, 4);
  if (p.inconsistent && apictr::onceASecond(m_lastWarning[kInconsistent]))
    m_log->LogMsg(27022, 1, p.inconsistent, static_cast<unsigned long>(p.inconsistencies));
  if (p.freeSlot) m_log->LogMsg(27006, 2);
  if (p.stalledBy && apictr::onceASecond(m_lastWarning[kStalled]))
    m_log->LogMsg(27025, 2, static_cast<unsigned long>(p.stalledBy),
                  static_cast<unsigned long>(m_waitMicros / 1000),
                  static_cast<unsigned long>(m_unwrittenHere.load(std::memory_order_relaxed)));
  if (p.unusable) m_log->LogMsg(27026, 1, p.unusable);
}

// ---- waits that end on time

// True while the holder that made a writer of this process wait the whole bound still holds the lock, and
// nobody had it since.
bool CSpool::stalled() noexcept {
  const std::uint32_t word = m_stallWord.load(std::memory_order_relaxed);
  if (word == 0) return false;
  if (m_lock->load(std::memory_order_relaxed) == word &&
      shared(m_header->handovers).load(std::memory_order_relaxed) ==
          m_stallHandovers.load(std::memory_order_relaxed))
    return true;
  m_stallWord.store(0, std::memory_order_relaxed);
  return false;
}

// After an operation's hold that was not simply had: a holder that kept the lock the whole wait is noted (see
// stalled), and one that names nobody who has the block open makes the ring unusable.
void CSpool::settle(const Hold& hold, Pending& p) noexcept {
  switch (hold.result()) {
    case os::sync::WordLock::Taken:
    case os::sync::WordLock::HolderEnded:
      break;
    case os::sync::WordLock::Busy: {
      if (!m_memory->HeldBy(hold.holder()) && strayWord(hold)) {
        unusable("its lock word names a process that does not have the block open", p);
        break;
      }
      m_stallHandovers.store(shared(m_header->handovers).load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
      m_stallWord.store(m_lock->load(std::memory_order_relaxed), std::memory_order_relaxed);
      p.stalledBy = hold.holder();
      break;
    }
    case os::sync::WordLock::Damaged:
      unusable("its lock word names no process", p);
      break;
  }
  if (hold.overwritten()) unusable("its lock word was written over while it was held", p);
}

// A holder that outlasted the wait and is then found without the block may simply have let go and detached
// since: the word is stray only while it still names that holder and nobody let the lock go meanwhile (a
// holder cannot detach without letting go, which counts a hand-over). Read after the holder table, so that
// a hand-over seen there is seen here too.
bool CSpool::strayWord(const Hold& hold) const noexcept {
  const std::uint32_t word = m_lock->load(std::memory_order_acquire) & ~os::sync::detail::kWordWaiters;
  return word == hold.holder() &&
         shared(m_header->handovers).load(std::memory_order_relaxed) == hold.handoversBefore();
}

// A block cut short reads as zeros: whatever the operation did there went nowhere.
bool CSpool::settleCut(Pending& p) noexcept {
  if (!m_cut || !m_cut->load(std::memory_order_acquire)) return false;
  unusable("the file of its block was cut short", p);
  return true;
}

void CSpool::unusable(const char* why, Pending& p) noexcept {
  if (!m_unusable.exchange(true)) p.unusable = why;
}

// A record that did not reach the ring counts as lost for every consumer; the block is still ours to count
// in unless it was cut short.
void CSpool::notWritten() noexcept {
  m_unwrittenHere.fetch_add(1, std::memory_order_relaxed);
  if (m_cut && m_cut->load(std::memory_order_acquire)) return;
  for (int c = 1; c <= m_consumerCount; ++c)
    if (shared(m_control[c]).load(std::memory_order_relaxed) != kFree)
      shared(m_owners[c - 1].unwritten).fetch_add(1, std::memory_order_relaxed);
}

bool CSpool::consumerSlot(void* id, std::uint32_t& slot) const noexcept {
  std::uintptr_t v = reinterpret_cast<std::uintptr_t>(id);
  if (v < 1 || v > static_cast<std::uintptr_t>(m_consumerCount)) return false;
  slot = static_cast<std::uint32_t>(v);
  return true;
}

// ---- writers

// Adds one record under the lock; null, or what was found inconsistent. Indexes are read once into locals
// and checked there, so that the common path is a few compares, one copy and three stores.
const char* CSpool::store(const char* text, std::uint32_t len, Pending& p) noexcept {
  const std::uint32_t events = m_events, storage = m_storage;
  const std::uint32_t w = *m_write;
  std::uint32_t o = *m_oldest;
  if (w >= events || o >= events) return "write or oldest index out of range";
  // The new record starts where the newest ends.
  const std::uint32_t at = m_end[w == 0 ? events - 1 : w - 1];
  if (at >= storage) return "record offsets out of range";
  // Drop the oldest until the free stretch is longer than the record; at worst everything held goes, and
  // the whole ring (longer than any record) is free.
  for (std::uint32_t n = 0; o != w; ++n) {
    const std::uint32_t s = m_start[o];
    if (s >= storage || s == at || n >= events) return "record offsets out of range";
    const std::uint32_t free = at < s ? s - at : s + storage - at;
    if (free > len) break;
    discardOldest();
    o = *m_oldest;
    ++p.droppedForBytes;
  }
  if (IncrementIndex(w) == o) {
    discardOldest();
    ++p.droppedForSlots;
  }
  const std::uint32_t first = std::min(len, storage - at);
  std::memcpy(m_ring + at, text, first);
  if (first < len) std::memcpy(m_ring, text + first, len - first);
  m_start[w] = at;
  m_end[w] = at + len >= storage ? at + len - storage : at + len;
  *m_write = IncrementIndex(w);
  return nullptr;
}

spoolStat CSpool::addAPIdata(char* text, int length) {
  return addAPIdata(static_cast<const char*>(text), length);
}

spoolStat CSpool::addAPIdata(const char* text, int length) {
  HV_GUARD_BEGIN
  if (m_log && text && length > 0 && (m_log->GetFileMask() & 8))
    m_log->LogMsg(27002, 8, std::string(text, static_cast<std::size_t>(length)).c_str());
  if (!m_initialised) return spoolFailed;
  if (length == 0) return spoolAdded;
  if (length < 0 || !text) return spoolFailed;
  const auto len = static_cast<std::uint32_t>(length);
  if (len >= m_storage) {
    // No amount of dropping makes room for it; one byte of the ring always stays free.
    m_log->LogMsg(27023, 1, length, static_cast<unsigned long>(m_storage));
    return spoolFailed;
  }
  Pending p;
  bool added = false;
  if (!m_unusable.load(std::memory_order_relaxed)) {
    Hold hold(*this, m_waitMicros, !stalled());
    if (hold) {
      if (hold.abandoned() && !consistent()) empty("a process ended while holding the ring", p);
      if (const char* why = store(text, len, p))
        empty(why, p);
      else
        added = true;
      hold.release();
    }
    if (hold.tried() && (hold.result() != os::sync::WordLock::Taken || hold.overwritten())) settle(hold, p);
    if (settleCut(p) || hold.overwritten()) added = false;
  }
  if (!added) {
    notWritten();
    if (m_unusable.load(std::memory_order_relaxed) && warningDue(kUnwritten, 1))
      m_log->LogMsg(27027, 1, static_cast<unsigned long>(m_unwrittenHere.load(std::memory_order_relaxed)));
  }
  if (p.any()) report(p);
  return added ? spoolAdded : spoolFailed;
  HV_GUARD_END
}

// ---- consumers

// Consumers are not on a server's request path: they may wait longer for a writer that holds the lock.
std::uint32_t CSpool::readerWait() const noexcept {
  return 10 * m_waitMicros;
}

// One consumer operation's hold: the lock (unless the ring is unusable), and once it is let go what was
// found on the way, settled and reported.
class CSpool::Visit {
 public:
  explicit Visit(CSpool& ring)
      : m_ring(ring), m_hold(ring, ring.readerWait(), !ring.m_unusable.load(std::memory_order_relaxed)) {}
  ~Visit() { end(); }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;
  explicit operator bool() const { return static_cast<bool>(m_hold); }
  bool abandoned() const { return m_hold.abandoned(); }
  Pending& pending() { return m_pending; }
  // Lets the lock go; true when what was done under it holds (the word stayed ours, the block whole).
  bool end() {
    if (m_ended) return m_good;
    m_ended = true;
    if (m_hold.tried()) {
      m_hold.release();
      if (m_hold.result() != os::sync::WordLock::Taken || m_hold.overwritten())
        m_ring.settle(m_hold, m_pending);
      m_good = !m_hold.overwritten();
    }
    if (m_ring.settleCut(m_pending)) m_good = false;
    if (m_pending.any()) m_ring.report(m_pending);
    return m_good;
  }

 private:
  CSpool& m_ring;
  Hold m_hold;
  Pending m_pending;
  bool m_ended = false, m_good = false;
};

void* CSpool::getConsumerID() {
  HV_GUARD_BEGIN
  if (!m_initialised) return nullptr;
  // Owners are looked up in /proc without the lock; a slot is released only if it still has the owner seen.
  std::vector<std::pair<std::uint32_t, APICtrOwner>> taken;
  {
    Visit visit(*this);
    if (!visit) return nullptr;
    for (int c = 1; c <= m_consumerCount; ++c)
      if (m_control[c] != kFree) taken.emplace_back(static_cast<std::uint32_t>(c), m_owners[c - 1]);
    if (!visit.end()) return nullptr;
  }
  std::vector<std::pair<std::uint32_t, APICtrOwner>> dead;
  for (const auto& [slot, owner] : taken) {
    std::uint64_t start = owner.pid ? startTimeOf(owner.pid) : 0;
    if (owner.pid == 0 || start == 0 || (owner.startTime != 0 && start != owner.startTime))
      dead.emplace_back(slot, owner);
  }
  const std::uint32_t self = os::proc::currentPid();
  const std::uint64_t selfStart = startTimeOf(self);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> released;  // slot, pid
  std::uint32_t slot = 0;
  {
    Visit visit(*this);
    if (!visit) return nullptr;
    Pending& p = visit.pending();
    if (visit.abandoned() && !consistent()) empty("a process ended while holding the ring", p);
    if (*m_write >= m_events || *m_oldest >= m_events) empty("write or oldest index out of range", p);
    for (const auto& [s, owner] : dead) {
      const APICtrOwner& now = m_owners[s - 1];
      if (m_control[s] == kFree || now.pid != owner.pid || now.startTime != owner.startTime) continue;
      releaseSlot(s);
      released.emplace_back(s, owner.pid);
    }
    for (int c = 1; c <= m_consumerCount && !slot; ++c)
      if (m_control[c] == kFree) slot = static_cast<std::uint32_t>(c);
    if (slot) {
      APICtrOwner& o = m_owners[slot - 1];
      o.pid = self;
      o.startTime = selfStart;
      shared(o.lost).store(0, std::memory_order_relaxed);
      shared(o.unwritten).store(0, std::memory_order_relaxed);
      shared(m_control[slot]).store(*m_write, std::memory_order_relaxed);
      ++m_header->taken;
    }
    if (!visit.end()) return nullptr;
  }
  for (const auto& [s, pid] : released)
    m_log->LogMsg(27024, 2, static_cast<int>(s), static_cast<unsigned long>(pid));
  if (!slot) {
    m_log->LogMsg(27010, 1);
    return nullptr;
  }
  return idOf(slot);
  HV_GUARD_END
}

// Marks everything read (so that the oldest index can move on) and frees the slot.
void CSpool::releaseSlot(std::uint32_t slot) noexcept {
  // A read index outside the held records moves nothing; the slot goes all the same.
  (void)setUnreadi(slot, 0);
  if (m_control[slot] != kFree && m_header->taken > 0) --m_header->taken;
  shared(m_control[slot]).store(kFree, std::memory_order_relaxed);
  APICtrOwner& o = m_owners[slot - 1];
  o.pid = 0;
  o.startTime = 0;
  shared(o.lost).store(0, std::memory_order_relaxed);
  shared(o.unwritten).store(0, std::memory_order_relaxed);
}

void CSpool::freeConsumerID(void* id) {
  HV_GUARD_BEGIN
  if (!m_initialised) return;
  std::uint32_t slot = 0;
  Visit visit(*this);
  if (!visit) return;
  if (!consumerSlot(id, slot) || m_control[slot] == kFree)
    visit.pending().freeSlot = true;
  else
    releaseSlot(slot);
  HV_GUARD_END
}

// -1 for a free slot, -2 for an index outside the held records; else what is left unread.
int CSpool::setUnreadi(std::uint32_t slot, int keep) noexcept {
  std::uint32_t r = m_control[slot];
  if (r == kFree) return -1;
  if (*m_write >= m_events || *m_oldest >= m_events || !held(r)) return -2;
  if (keep < 0) keep = 0;
  std::uint32_t left = unread(r);
  if (left <= static_cast<std::uint32_t>(keep)) return static_cast<int>(left);
  bool follow = true;
  while (left > static_cast<std::uint32_t>(keep)) {
    r = IncrementIndex(r);
    m_control[slot] = r;
    --left;
    if (follow) follow = advanceOldest();
  }
  return keep;
}

int CSpool::getNumIndicesi(std::uint32_t slot) noexcept {
  std::uint32_t r = m_control[slot];
  if (r == kFree) return -1;
  if (*m_write >= m_events || *m_oldest >= m_events || !held(r)) return -2;
  return static_cast<int>(unread(r));
}

// One count of a consumer under the lock: -1 from count means a free slot, -2 an index outside the held
// records (the ring is then emptied); both give 0.
template <class Count>
int CSpool::perConsumer(void* id, Count&& count) {
  if (!m_initialised) return 0;
  int n = 0;
  Visit visit(*this);
  if (!visit) return 0;
  std::uint32_t slot = 0;
  n = consumerSlot(id, slot) ? count(slot) : -1;
  if (n == -1) visit.pending().freeSlot = true;
  if (n == -2) empty("a consumer's read index out of range", visit.pending());
  if (!visit.end()) return 0;
  return n < 0 ? 0 : n;
}

int CSpool::getNumIndices(void* id) {
  HV_GUARD_BEGIN
  return perConsumer(id, [this](std::uint32_t slot) { return getNumIndicesi(slot); });
  HV_GUARD_END
}

int CSpool::setUnread(void* id, int keep) {
  HV_GUARD_BEGIN
  return perConsumer(id, [this, keep](std::uint32_t slot) { return setUnreadi(slot, keep); });
  HV_GUARD_END
}

std::uint64_t CSpool::getLostCount(void* id) {
  HV_GUARD_BEGIN
  std::uint32_t slot = 0;
  if (!m_initialised || !consumerSlot(id, slot) || (m_cut && m_cut->load(std::memory_order_acquire)))
    return 0;
  if (shared(m_control[slot]).load(std::memory_order_relaxed) == kFree) return 0;
  const APICtrOwner& o = m_owners[slot - 1];
  return shared(const_cast<std::uint64_t&>(o.lost)).load(std::memory_order_relaxed) +
         shared(const_cast<std::uint64_t&>(o.unwritten)).load(std::memory_order_relaxed);
  HV_GUARD_END
}

// The consumer's next record handed to put (two pieces when it wraps), which returns false when it does not
// take it (too small a buffer): the record then stays unread.
template <class Put>
spoolStat CSpool::take(void* id, std::uint32_t* length, Put&& put) {
  if (!m_initialised) return spoolFailed;
  std::uint32_t slot = 0;
  const bool known = consumerSlot(id, slot);
  spoolStat result = spoolFailed;
  bool invalid = false, tooSmall = false;
  {
    Visit visit(*this);
    if (!visit) return spoolFailed;
    Pending& p = visit.pending();
    if (visit.abandoned() && !consistent()) empty("a process ended while holding the ring", p);
    const std::uint32_t r = known ? m_control[slot] : kFree;
    if (r == kFree) {
      invalid = true;
    } else if (*m_write >= m_events || *m_oldest >= m_events || !held(r)) {
      empty("a consumer's read index out of range", p);
    } else if (r == *m_write) {
      result = spoolEmpty;
    } else {
      const std::uint32_t s = m_start[r], e = m_end[r];
      if (s >= m_storage || e >= m_storage || s == e) {
        empty("record offsets out of range", p);
      } else {
        const std::uint32_t len = getBlockLength(s, e);
        const std::uint32_t first = std::min(len, m_storage - s);
        if (length) *length = len;
        if (!put(m_ring + s, first, m_ring, len - first)) {
          tooSmall = true;
        } else {
          m_control[slot] = IncrementIndex(r);
          advanceOldest();
          result = spoolAdded;
        }
      }
    }
    if (!visit.end()) return spoolFailed;
  }
  if (invalid) m_log->LogMsg(27004, 1, static_cast<int>(reinterpret_cast<std::uintptr_t>(id)));
  if (tooSmall) m_log->LogMsg(27005, 2);
  return result;
}

spoolStat CSpool::getAPIdata(void* id, char* buffer, int* length) {
  HV_GUARD_BEGIN
  if (!buffer || !length || *length < 1) return spoolFailed;
  const auto capacity = static_cast<std::uint32_t>(*length);
  std::uint32_t len = 0;
  spoolStat r = take(id, &len, [&](const char* a, std::uint32_t na, const char* b, std::uint32_t nb) {
    if (na + nb >= capacity) return false;
    std::memcpy(buffer, a, na);
    if (nb) std::memcpy(buffer + na, b, nb);
    buffer[na + nb] = 0;
    return true;
  });
  if (r == spoolAdded || len) *length = static_cast<int>(len);
  if (r == spoolAdded && (m_log->GetFileMask() & 8))
    m_log->LogMsg(27003, 8, static_cast<int>(reinterpret_cast<std::uintptr_t>(id)), buffer);
  return r;
  HV_GUARD_END
}

spoolStat CSpool::getAPIdata(void* id, std::string* text) {
  HV_GUARD_BEGIN
  if (!text) return spoolFailed;
  text->clear();
  spoolStat r = take(id, nullptr, [&](const char* a, std::uint32_t na, const char* b, std::uint32_t nb) {
    text->assign(a, na);
    text->append(b, nb);
    return true;
  });
  if (r == spoolAdded && (m_log->GetFileMask() & 8))
    m_log->LogMsg(27003, 8, static_cast<int>(reinterpret_cast<std::uintptr_t>(id)), text->c_str());
  return r;
  HV_GUARD_END
}

void CSpool::SetLogHeader(const char* text) {
  HV_GUARD_BEGIN
  if (m_initialised && m_log) m_log->SetLogHeader(text ? text : "");
  HV_GUARD_END
}

void CSpool::LogSMError(int code, const char* segment) {
  HV_GUARD_BEGIN
  if (m_initialised && m_log) apictr::logSharedMemoryError(*m_log, code, segment);
  HV_GUARD_END
}
