// The record ring: many writers (every hooked thread of every server process) and up to MaxConsumers
// consumers, each of which reads every record added after it joined, in order. Writers never wait for
// readers: when bytes or slots run out the oldest record is dropped, for every consumer that has not read it.
// Every operation holds the ring's lock word in the block's header, and no writer waits for it longer than
// the setting "LockWait" (milliseconds, default 50; consumers ten times that): a record that could not be
// written then counts as lost for every consumer, as a dropped one does. Every index and offset read from the
// block is checked, and a ring found inconsistent is emptied rather than trusted; a lock word that names no
// process that has the block open (and still does when looked at again, with no hand-over since: a holder
// that let go and left at the end of a wait is no damage), or a block whose file was cut short, makes the
// ring unusable in this process (logged once), and its records count as lost from then on.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "hvAPICtr/export.h"
#include "hvAPICtr/hvAPICtr.h"

class CSharedMemory;
class HVCLog;

enum spoolStat { spoolFailed = 0, spoolAdded = 1, spoolEmpty = 2 };

class HVAPICTR_API CSpool {
 public:
  CSpool();
  ~CSpool();
  CSpool(const CSpool&) = delete;
  CSpool& operator=(const CSpool&) = delete;

  // Lays the ring out at offset inside the mapping (not owned) with the sizes of the settings; created: this
  // process created the block and writes the empty ring. 1, or 0 (mutex, log or arrays not to be had).
  int Init(int partition, CSharedMemory* memory, unsigned long offset, int created);
  int Init(int partition, CSharedMemory* memory, unsigned long offset, int created,
           const APICtrLayout& layout);
  // Bytes of the ring's part of the block for the settings as they stand now.
  unsigned long GetSize();
  void GetSettings(int* storage, int* events, int* consumers);

  // A free consumer slot (released first when its owner has ended), starting at the newest record; null
  // when none is free.
  void* getConsumerID();
  void freeConsumerID(void* id);

  // 1 added (length 0 stores nothing), 0 not initialised, lock not obtained in time, ring unusable, or a
  // record not shorter than the ring.
  spoolStat addAPIdata(const char* text, int length);
  spoolStat addAPIdata(char* text, int length);
  // The consumer's next record, terminated; *length is the capacity on entry and the record's length on
  // return. 1 read, 2 nothing new, 0 failure (a record that does not fit stays unread).
  spoolStat getAPIdata(void* id, char* buffer, int* length);
  spoolStat getAPIdata(void* id, std::string* text);
  int getNumIndices(void* id);
  // Skips all but the newest keep unread records; the number left unread.
  int setUnread(void* id, int keep);
  // Records that this consumer lost: dropped before it read them, or not written at all. Takes no lock.
  std::uint64_t getLostCount(void* id);
  // False once the ring cannot be used any more in this process (its lock word or its block damaged).
  bool usable() const { return m_initialised && !m_unusable.load(std::memory_order_relaxed); }

  // Test seam: when set, called in the waiting thread after a wait for the lock ended with a live holder
  // still holding it, before that holder is judged (so that a test can let it go and leave the block there).
  // Null in every program.
  static void (*afterBusyWait)();

  void SetLogHeader(const char* text);
  void LogSMError(int code, const char* segment);
  int InitSpool(int, int, int, int) { return 1; }

 private:
  friend int ::InitAPICtr(CHookCont*, CSpool*, int);
  friend void ::TermAPICtr(CHookCont*, CSpool*);
  class Hold;
  class Visit;
  struct Pending;

  bool consumerSlot(void* id, std::uint32_t& slot) const noexcept;
  std::uint32_t IncrementIndex(std::uint32_t index) const noexcept {
    return index + 1 == m_events ? 0 : index + 1;
  }
  std::uint32_t IncrementStorage(std::uint32_t offset) const noexcept {
    return offset + 1 == m_storage ? 0 : offset + 1;
  }
  std::uint32_t getBlockLength(std::uint32_t from, std::uint32_t to) const noexcept;
  bool getStartStorage(std::uint32_t& offset) const noexcept;
  bool getEndStorage(std::uint32_t& offset) const noexcept;
  bool getFreeStorage(std::uint32_t& bytes) const noexcept;
  std::uint32_t unread(std::uint32_t readIndex) const noexcept;
  bool held(std::uint32_t index) const noexcept;
  bool oldestHeld() const noexcept;
  bool discardOldest() noexcept;
  bool advanceOldest() noexcept;
  int getNumIndicesi(std::uint32_t slot) noexcept;
  int setUnreadi(std::uint32_t slot, int keep) noexcept;
  void releaseSlot(std::uint32_t slot) noexcept;
  bool stalled() noexcept;
  std::uint32_t readerWait() const noexcept;
  void settle(const Hold& hold, Pending& pending) noexcept;
  bool strayWord(const Hold& hold) const noexcept;
  bool settleCut(Pending& pending) noexcept;
  void unusable(const char* why, Pending& pending) noexcept;
  void notWritten() noexcept;
  bool consistent() const noexcept;
  void empty(const char* why, Pending& pending) noexcept;
  void report(const Pending& pending);
  bool warningDue(int kind, std::uint32_t level) noexcept;
  const char* store(const char* text, std::uint32_t length, Pending& pending) noexcept;
  template <class Count>
  int perConsumer(void* id, Count&& count);
  template <class Put>
  spoolStat take(void* id, std::uint32_t* length, Put&& put);

  int m_initialised = 0;
  std::unique_ptr<HVCLog> m_log;
  CSharedMemory* m_memory = nullptr;
  std::uint32_t m_ringOffset = 0;
  std::uint32_t m_lastIndex = 0;
  std::uint32_t m_lastOffset = 0;
  std::uint32_t m_events = 0;
  std::uint32_t m_storage = 0;
  int m_consumerCount = 0;
  APICtrHeader* m_header = nullptr;
  std::uint32_t* m_start = nullptr;
  std::uint32_t* m_end = nullptr;
  APICtrOwner* m_owners = nullptr;
  std::uint32_t* m_control = nullptr;
  std::uint32_t* m_oldest = nullptr;
  std::uint32_t* m_write = nullptr;
  char* m_ring = nullptr;
  std::atomic<std::uint32_t>* m_lock = nullptr;
  const std::atomic<bool>* m_cut = nullptr;
  std::uint32_t m_waitMicros = 10000;
  // A writer that waited the whole bound for a holder that keeps the lock notes the word and the count of
  // hand-overs it saw: while both stay as they were, this process's writers do not wait for that holder
  // again, so a stopped holder costs one wait, not one per record.
  std::atomic<std::uint32_t> m_stallWord{0};
  std::atomic<std::uint32_t> m_stallHandovers{0};
  std::atomic<bool> m_unusable{false};
  std::atomic<std::uint64_t> m_unwrittenHere{0};  // by this process, also those the block cannot count
  // Once a second at most per kind, so that a full, stalled or damaged ring never floods the log.
  std::atomic<std::uint64_t> m_lastWarning[5] = {0, 0, 0, 0, 0};
  std::atomic<std::uint64_t> m_warnings[5] = {0, 0, 0, 0, 0};
};
