// The mail router's hooks: the size of each message the router opens in a mailbox (records 306 and 307), its
// routing time (308), and each message the router saves into another server's mailbox (309). The lists of
// already reported messages keep a message that waits in a mailbox from being reported again at every pass.
#pragma once
#include <quillo/qextmgr.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// Note ids of mailbox messages already reported by one hook. Every operation waits at most 5000 ms for the
// list's lock; at the limit, ids older than the age limit go first (their delete never came), then the
// oldest.
class CNhvMailList {
 public:
  static constexpr std::size_t kDefaultLimit = 65536;
  static constexpr std::uint64_t kDefaultAgeMs = 24ull * 60 * 60 * 1000;
  explicit CNhvMailList(const char* name) : m_name(name) {}
  CNhvMailList(const CNhvMailList&) = delete;
  CNhvMailList& operator=(const CNhvMailList&) = delete;

  // Each returns false when the lock could not be had.
  bool Contains(std::uint32_t noteId, bool& found);
  bool Add(std::uint32_t noteId);
  // Adds the id when it is absent; inserted tells which.
  bool Insert(std::uint32_t noteId, bool& inserted);
  bool Remove(std::uint32_t noteId, bool& found);
  void SetLimits(std::size_t entries, std::uint64_t ageMs);
  std::size_t Size();
  void Clear();

 private:
  bool lock();
  void addLocked(std::uint32_t noteId);
  const char* m_name;
  std::timed_mutex m_lock;
  struct Added {
    std::uint64_t at;  // steady ms
  };
  std::map<std::uint32_t, Added> m_ids;
  std::size_t m_limit = kDefaultLimit;
  std::uint64_t m_ageMs = kDefaultAgeMs;
};

namespace hvapimn {
// The five hooks, registered in qrouter only.
QSTATUS mailSizeDelete(QEXTRECORD* record);
QSTATUS routeTimeDelete(QEXTRECORD* record);
QSTATUS mailSizeOpen(QEXTRECORD* record);
QSTATUS routeTimeOpen(QEXTRECORD* record);
QSTATUS mailSizeUpdate(QEXTRECORD* record);

// A sender or recipient entry as the abbreviated hierarchical name of the directory (at most 256 bytes); 0,
// or the status that made it fail (the caller then uses the raw entry).
QSTATUS ResolveMailName(const char* name, char* out);
// Seconds of routing in a "RouteTimes" text: the sum of the non-negative differences of each "start-end"
// piece between ";".
int SumRouteTimes(const char* text);
// The mailbox test: base name beginning with "mail" and holding ".box", case ignored.
bool isMailbox(std::string_view path);
}  // namespace hvapimn
