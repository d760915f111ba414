// What every mail collector shares: the base CCollectorMail with the timed wake-up, the publish-or-delete
// rule, the sample write that clears what it wrote and the qualifier tests of names and texts; the total
// held three times (Tally); the table of totals by key (MailTable). Each mail collector adds only what it
// counts and the names it counts under.
//
// Every total is kept three times: the current one, which records add to, and the database and publish
// totals, into which Update folds the current one. Publish reads and clears the publish totals, WakeupDb
// the database totals, so a published value covers what Update moved in since the last Publish, a sample
// what it moved in since the last write. Counts and byte totals are 64-bit.
#pragma once
#include <hvAPICtr/records.h>

#include <hvrt/hvunit.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hvstatg/collector.h"
#include "hvstatg/export.h"
#include "hvstatg/hvStatsApp.h"

// The mail records of the API monitor: one sent-mail record per message, one received-mail record per
// recipient, one delivery record per recipient, one transfer record per message saved on another server.
namespace mailrec {
using apictr::records::Id;
inline constexpr std::uint32_t kSent = apictr::records::number(Id::MailSender);
inline constexpr std::uint32_t kReceived = apictr::records::number(Id::MailRecipient);
inline constexpr std::uint32_t kDelivery = apictr::records::number(Id::RouteTime);
inline constexpr std::uint32_t kTransfer = apictr::records::number(Id::Deposit);
}  // namespace mailrec

// One total three times; T is a number type.
template <class T>
struct Tally {
  T current{};
  T db{};
  T publish{};
  // The current total into the two others, then cleared.
  void Fold() {
    db += current;
    publish += current;
    current = T{};
  }
};

// Totals by key, walked in byte order of the keys (char_traits compares bytes unsigned). An entry is made
// the first time a key is counted and stays until the collector stops.
template <class Record>
class MailTable {
 public:
  using Map = std::map<std::string, std::unique_ptr<Record>, std::less<>>;
  // The key's record, a new zeroed one the first time (the process ends with 20002 when memory is gone).
  Record& Get(const std::string& key) {
    auto found = m_map.find(key);
    if (found != m_map.end()) return *found->second;
    return *m_map.emplace(key, MakeRecord()).first->second;
  }
  typename Map::iterator begin() { return m_map.begin(); }
  typename Map::iterator end() { return m_map.end(); }
  std::size_t size() const { return m_map.size(); }
  bool empty() const { return m_map.empty(); }
  void clear() { m_map.clear(); }
  // Null when the key was never counted.
  const Record* Find(const std::string& key) const {
    auto found = m_map.find(key);
    return found == m_map.end() ? nullptr : found->second.get();
  }

 private:
  static std::unique_ptr<Record> MakeRecord();
  Map m_map;
};

template <class Record>
std::unique_ptr<Record> MailTable<Record>::MakeRecord() {
  return std::unique_ptr<Record>(hvstatg_detail::make<Record>());
}

class HVSTATG_API CCollectorMail : public CCollectorTimeEvent {
 public:
  using CCollectorTimeEvent::CCollectorTimeEvent;

  // Publish when the due time has passed (22069 when it fails), the due time one interval on.
  void Wakeup(std::int64_t* now) override { WakeupRule(*now, true); }

 protected:
  // The publish rule: above its threshold a value is published under its sub-name, otherwise the server
  // statistic of that sub-name is deleted (whatever the publish flag), so quiet keys disappear.
  void PublishOrDelete(bool above, double value, const std::string& subName);
  // One sample under the sub-name ("" for the collector's name alone); true when written.
  bool WriteSample(double value, TIMEDATE when, OQDatabase& database, const std::string& subName);
  // A database total written and, once written, cleared, so that a later write after a failure further on
  // does not write it again; false when the write failed (the total stays).
  template <class T>
  bool WriteAndClear(T& total, TIMEDATE when, OQDatabase& database, const std::string& subName) {
    if (!WriteSample(static_cast<double>(total), when, database, subName)) return false;
    total = T{};
    return true;
  }
  // 1 when a user qualifier of the statistic accepts the name (none: 0).
  int AcceptsUser(const std::string& name);
  // 1 when a free-text qualifier of the statistic accepts the text (none: 0).
  int AcceptsText(const std::string& text);
  // Threshold fields as the unsigned limits of the counts and sizes.
  std::uint64_t CountLimit() const { return static_cast<std::uint32_t>(m_cntThreshold); }
  std::uint64_t SizeLimit() const { return static_cast<std::uint32_t>(m_sizeThreshold); }
  // The texts joined in the collector's buffer, valid until the next call: the sub-names of a walk are built
  // without an allocation per value.
  const std::string& SubName(const std::string& first, const std::string& second);
  const std::string& SubName(const std::string& first, const std::string& second, const std::string& third);
  // The source name under which the collector's exceptions are recorded.
  virtual const char* Unit() const = 0;

  // Guards the collector's totals. The framework already runs every operation of a collector under the
  // collector list's mutex; this one keeps the totals whole for any other caller.
  std::mutex m_lock;

 private:
  std::string m_sub;
};

// A word of the message catalogue, read once.
HVSTATG_API std::string MailWord(std::uint32_t message);

// A key's additive totals: N values, each a count or a byte total.
template <std::size_t N>
struct MailCounters {
  Tally<std::uint64_t> value[N];
};

// How one of those values is named and judged: prefix + key + suffix, above its threshold when greater than
// the size threshold (a byte total) or the count threshold (a count).
struct MailValueName {
  std::string prefix, suffix;
  bool size;
};

// The collectors whose keys hold additive totals only. Values are published and written in the order of
// the names; Stop deletes them in `stopOrder`.
template <std::size_t N>
class CCollectorMailCounts : public CCollectorMail {
 public:
  using Counters = MailCounters<N>;
  using CCollectorMail::CCollectorMail;

  int Update() override {
    HV_GUARD_BEGIN
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& entry : m_table)
      for (auto& value : entry.second->value) value.Fold();
    return 0;
    HV_GUARD_END_AS(Unit())
  }
  int Publish() override {
    HV_GUARD_BEGIN
    CCollectorTimeEvent::Publish();
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& [key, counters] : m_table)
      for (std::size_t i = 0; i < N; ++i) {
        const std::uint64_t v = counters->value[i].publish;
        PublishOrDelete(v > (m_names[i].size ? SizeLimit() : CountLimit()), static_cast<double>(v),
                        Name(i, key));
        counters->value[i].publish = 0;
      }
    return 0;
    HV_GUARD_END_AS(Unit())
  }
  // 0 every sample written; 1 at the first failed write, which ends the walk: what is unwritten goes with
  // the next write, what was written is not written again.
  int WakeupDb(TIMEDATE when, OQDatabase& database) override {
    HV_GUARD_BEGIN
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& [key, counters] : m_table)
      for (std::size_t i = 0; i < N; ++i)
        if (!WriteAndClear(counters->value[i].db, when, database, Name(i, key))) return 1;
    return 0;
    HV_GUARD_END_AS(Unit())
  }
  // Deletes every value of every key and forgets the keys.
  void Stop() override {
    HV_GUARD_BEGIN
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& entry : m_table)
      for (std::size_t i : m_stopOrder) StatDelete(Name(i, entry.first).c_str());
    m_table.clear();
    HV_GUARD_END_AS(Unit())
  }
  const Counters* Find(const std::string& key) const { return m_table.Find(key); }
  std::size_t KeyCount() const { return m_table.size(); }

 protected:
  const std::string& Name(std::size_t i, const std::string& key) {
    return SubName(m_names[i].prefix, key, m_names[i].suffix);
  }
  // Adds to the current totals of the key (under the collector's lock, which the caller holds).
  Counters& Counted(const std::string& key) { return m_table.Get(key); }

  MailTable<Counters> m_table;
  std::array<MailValueName, N> m_names;
  std::array<std::size_t, N> m_stopOrder;
};
