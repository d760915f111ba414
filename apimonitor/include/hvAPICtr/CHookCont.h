// The hook registration table: reference counts in the shared block by which statistics ask the API monitor's
// hooks for records of an event, before or after the call. run and encode are the hooks' lock-free tests on
// every hooked call; Register and Deregister change the counts under the partition's "V3HookCont" mutex.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "hvAPICtr/export.h"
#include "hvAPICtr/hvAPICtr.h"
#include "os/sync.h"

class CSharedMemory;
class HVCLog;

class HVAPICTR_API CHookCont {
 public:
  static constexpr int kMaxEventId = 320;
  enum Table { BeforeEncode = 0, AfterEncode = 1, BeforeNoEncode = 2, AfterNoEncode = 3 };
  enum Kind : unsigned long { Before = 1, After = 2, Both = 3 };

  CHookCont();
  ~CHookCont();
  CHookCont(const CHookCont&) = delete;
  CHookCont& operator=(const CHookCont&) = delete;

  // Lays the table out at offset inside the mapping (not owned); 1, or 0 when the log, the mutex or a table
  // cannot be had.
  int Init(int partition, CSharedMemory* memory, unsigned long offset);
  unsigned long GetSize() const { return APICtrLayout::kHookBytes; }

  // kind 1 before, 2 after, 3 both; ids above 320 are logged and ignored.
  void Register(int eventId, unsigned long kind);
  void Deregister(int eventId, unsigned long kind);

  // 1 when the hook must run for this side (0 before, 1 after) and event: a record or a dependency wants it.
  int run(int when, int eventId) const noexcept {
    if (!m_initialised || static_cast<unsigned>(when) > 1 || static_cast<unsigned>(eventId) > kMaxEventId)
      return 0;
    if (m_cut->load(std::memory_order_relaxed)) [[unlikely]]
      return cutShort();
    const std::uint16_t* noEncode = m_tables[BeforeNoEncode + when];
    if (load(noEncode, 0) || load(noEncode, eventId)) return 1;
    return encode(when, eventId);
  }
  // 1 when a record of this side and event is wanted.
  int encode(int when, int eventId) const noexcept {
    if (!m_initialised || static_cast<unsigned>(when) > 1 || static_cast<unsigned>(eventId) > kMaxEventId)
      return 0;
    const std::uint16_t* table = m_tables[BeforeEncode + when];
    return load(table, 0) || load(table, eventId) ? 1 : 0;
  }

  // A counter as it stands in the block (0 when uninitialised or out of range).
  unsigned GetCounter(int table, int eventId) const noexcept;
  void SetLogHeader(const char* text);
  // Turns a shared-memory error code into a line of the table's log (27012 to 27021).
  void LogSMError(int code, const char* segment);

 private:
  friend int ::InitAPICtr(CHookCont*, CSpool*, int);
  friend void ::TermAPICtr(CHookCont*, CSpool*);

  static std::uint16_t load(const std::uint16_t* table, int id) noexcept {
    // Writers change the counters under the table's mutex; readers take no lock.
    return std::atomic_ref<std::uint16_t>(const_cast<std::uint16_t&>(table[id]))
        .load(std::memory_order_relaxed);
  }
  // The block's file was cut short: its counters are zeros of this process's own from now on. Logs it once.
  int cutShort() const noexcept;
  void raise(int table, int eventId) noexcept;
  void lower(int table, int eventId) noexcept;
  void RegisterNoEncode(int eventId, unsigned long kind) noexcept;
  void DeregisterNoEncode(int eventId, unsigned long kind) noexcept;
  void companions(int eventId, bool afterSide, bool up) noexcept;
  void unmap() noexcept;

  int m_initialised = 0;
  std::unique_ptr<CSharedMemory> m_memory;  // the block's mapping after InitAPICtr, freed by TermAPICtr
  std::unique_ptr<HVCLog> m_log;
  std::uint16_t* m_tables[4] = {nullptr, nullptr, nullptr, nullptr};
  const std::atomic<bool>* m_cut = nullptr;
  mutable std::atomic<bool> m_cutLogged{false};
  os::sync::Mutex m_mutex;
};
