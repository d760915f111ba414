// The collector bases. A collector is the running half of a statistic: it holds the current value, is fed
// API call records, recomputes on the update cycle, publishes server statistics under "hvStats" and writes
// samples into the statistics database. CCollector fixes the ten operations through which the statistics
// application, the collector lists and the hook-id table drive every collector; CCollectorTimeEvent is the
// base of every collector that publishes on its own schedule.
//
// Every operation of a collector runs with the collector list's mutex held (the application's cycles on the
// main thread, the record dispatch on the API record thread), so a collector needs no lock of its own unless
// it shares data with a thread of its own.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hvstatg/export.h"

class CStatistic;
class CQualifierContainer;
class CSpoolRec;
class HVCLog;

class HVSTATG_API CCollector {
 public:
  // The qualifier container (may be null) becomes the collector's; the key name finds it in the lists.
  CCollector(OQQuilloSession& session, CStatistic* statistic, CQualifierContainer* qualifiers,
             std::string keyName);
  virtual ~CCollector();
  CCollector(const CCollector&) = delete;
  CCollector& operator=(const CCollector&) = delete;

  // The cycles, in slot order. now: seconds since 1970.
  virtual void Wakeup(std::int64_t* now) = 0;
  // The publish interval in seconds; 0 for collectors without one.
  virtual int GetInterval() = 0;
  virtual int IsInterested(CSpoolRec* record) = 0;
  // When IsInterested answers from nothing but the record's hook id and side, the values its qualifiers ask
  // and whether the collector was started: the collector whose ProcessSpoolEntry takes those records (this
  // one, or the one it hands them to), so that the table may keep the answer and hand them straight on.
  // Null otherwise.
  virtual CCollector* TakerByValues() { return nullptr; }
  virtual int ProcessSpoolEntry(CSpoolRec* record) = 0;
  // Registers the statistic's hook ids and marks the collector active.
  virtual void Start();
  // Deregisters them when active; the active mark stays.
  virtual void Stop();
  // 0 published, 1 failed.
  virtual int Publish() = 0;
  // Writes the samples of the database cycle ending at `when`; 0 written, 1 failed.
  virtual int WakeupDb(TIMEDATE when, OQDatabase& database) = 0;
  // In-memory recomputation; 0 success, 1 failure.
  virtual int Update() = 0;

  int IsActive() const { return m_active; }
  std::string GetKeyName() const { return m_keyName; }
  const std::string& GetName() const { return m_name; }
  double GetValue() const { return m_value; }
  std::string GetServerName() const { return m_serverName; }
  CStatistic* GetStatistic() const { return m_statistic; }
  CQualifierContainer* GetQualifiers() const { return m_qualifiers; }

  // The value of the collector with that key name in the application's collector list: 1 and the value set,
  // or 0 and the value untouched when there is none. Takes no mutex (its callers hold it).
  static int GetSubStatValue(const std::string& keyName, double& value);
  // v truncated to three decimals; results below 0.0001 (negative ones too) are 0.
  static double RoundDown(double v);
  // One statistic of the groupware server ("Facility.Name", letter case ignored) as upper-case text; the
  // values of several matches are joined by 0x1F, no match is an empty text. 1, or 0 after logging 20078.
  static int QueryServerStat(const std::string& name, std::string& result, HVCLog& log);
  // The same read as a number, whatever the process's locale: the first match's value without the thousands
  // separators. An empty text is 0.0; a text that is no number is a failed read (20078). 1 or 0.
  static int QueryServerStatNumber(const std::string& name, double& value);

 protected:
  // The record against the qualifier lists "DbPath", "CurUser", "Module" and, with view, "View" (the title
  // of its note), stopping at the first that refuses it.
  int PassesQualifiers(CSpoolRec& record, bool view);
  int TestQualifiers(std::string& path, std::string& user, CSpoolRec& record, bool view);
  // The record's hook id (event id, side) among the statistic's.
  int IsMyRecord(const CSpoolRec& record) const;

  std::string m_name;
  CStatistic* m_statistic;
  CQualifierContainer* m_qualifiers;
  // The qualifiers' answers for the values of recent records: the lists never change, records repeat.
  struct Answers;
  std::unique_ptr<Answers> m_answers;
  std::string m_keyName;
  int m_active = 0;
  double m_value = 0.0;
  OQQuilloSession& m_session;
  std::string m_serverName;
};

class HVSTATG_API CCollectorTimeEvent : public CCollector {
 public:
  // The due time of a collector that never started: it is never due.
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  CCollectorTimeEvent(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                      CQualifierContainer* qualifiers, std::string name,
                      const std::vector<std::string>& subStats, unsigned writeDb);
  ~CCollectorTimeEvent() override;

  int GetInterval() override { return static_cast<int>(m_interval); }
  int IsInterested(CSpoolRec*) override { return 0; }
  // Aligns the due time two seconds before the next multiple of the interval counted in local time (an
  // interval of 0 counts as 60 s, as does any interval while the publish flag is off), registers the hook ids
  // when not active yet, then Update and Publish so that a value is out at once.
  void Start() override;
  void Stop() override;
  // Publishes nothing: the subclasses publish after it and give up when it returns 1.
  int Publish() override { return 0; }
  // The sum of the sub-statistics' values, read from the last name to the first; 1 when one is missing (the
  // value keeps the partial sum). The sum also goes into both totals.
  int Update() override;

  void SetWriteLS(unsigned flag) { m_publish = flag; }
  unsigned GetWriteLS() const { return m_publish; }
  unsigned GetWriteDb() const { return m_writeDb; }
  void SetThresholds(int count, int size, int threshold) {
    m_cntThreshold = count;
    m_sizeThreshold = size;
    m_threshold = threshold;
  }
  int GetCntThreshold() const { return m_cntThreshold; }
  int GetSizeThreshold() const { return m_sizeThreshold; }
  int GetThreshold() const { return m_threshold; }
  std::int64_t GetDueTime() const { return m_dueTime; }
  const std::vector<std::string>& GetSubStats() const { return m_subStats; }
  double GetDbTotal() const { return m_dbTotal; }
  double GetPublishTotal() const { return m_publishTotal; }
  std::uint32_t GetUpdateCount() const { return m_updateCount; }

  // Sets the server statistic "hvStats" / name[.subName] to the number; 0 done or publication off, 1 failed
  // (20079 logged).
  int StatUpdateNumber(const double* value, const char* subName);
  // Deletes that server statistic whatever the publish flag; 0.
  int StatDelete(const char* subName);
  // One sample under name[.subName] with the process-wide sample stamp (never earlier than one written
  // before); nonzero written, 0 not (the writer's text appended to the log).
  int WriteDbEntry(double value, TIMEDATE when, OQDatabase& database, const std::string& subName);

 protected:
  // The wake-up rule: when now is past the due time, Publish (logging 22069 on failure when asked) and move
  // the due time on by one interval. True when it published.
  bool WakeupRule(std::int64_t now, bool logFailure);
  // "name" or "name.subName", cut at 1000 characters.
  std::string StatName(const char* subName) const;

  std::int64_t m_dueTime = kNever;
  unsigned m_interval;
  std::vector<std::string> m_subStats;
  double m_dbTotal = 0.0;
  double m_publishTotal = 0.0;
  unsigned m_writeDb;
  unsigned m_publish = 1;
  int m_cntThreshold = 0;
  int m_sizeThreshold = 0;
  int m_threshold = 0;
  std::uint32_t m_updateCount = 0;  // for the collectors that count their own updates
};

namespace hvstatg_detail {
// The process-wide sample stamp: the later of `when` and the stamp before, moved on by one second (with the
// carry into the day) at every 302nd write.
HVSTATG_API TIMEDATE nextSampleStamp(const TIMEDATE& when);
// Back to zero, for tests.
HVSTATG_API void resetSampleStamp();
// What every collector's qualifiers ask of one record, taken once per dispatch: while it lives on a thread,
// the collectors tested on that thread with that record read it instead of asking the record again. Made
// only by the dispatch of the hook-id table while it holds the application's collector list lock, which
// guards the numbering; a collector tested outside a dispatch tests afresh and keeps nothing.
class HVSTATG_API RecordValues {
 public:
  explicit RecordValues(const CSpoolRec& record);
  ~RecordValues();
  RecordValues(const RecordValues&) = delete;
  RecordValues& operator=(const RecordValues&) = delete;
  // The values of the dispatch under way on this thread for that record, or null.
  static const RecordValues* Of(const CSpoolRec& record);

  const CSpoolRec& record;
  // The record's own members: the values are taken while the record stands still.
  const std::string& path;
  const std::string& user;
  // What a qualifier can ask (path, user, module, view title) numbered process-wide: within one epoch two
  // records get the same id exactly when those four are equal. A collector keeps its answers by id, so one
  // look-up per record serves every collector it is offered to. The numbering starts again, in a new
  // epoch, once it holds kKept values.
  static constexpr std::uint32_t kKept = 512;
  std::uint32_t id = 0;
  std::uint32_t epoch = 0;

 private:
  const RecordValues* m_outer;
};
// The reader of the server's statistics dump (lines 0x18 name 0x19 value 0x1A): the values of every line
// whose upper-cased name is the upper-cased name asked for, upper-cased, joined by 0x1F.
HVSTATG_API std::string statValues(std::string_view dump, std::string_view name);
// A value text as a number, whatever the process's locale: the first of several values, the thousands
// separators removed, the decimal separator read as a full stop. False when it does not begin with one.
HVSTATG_API bool statNumber(std::string text, const std::string& thousands, const std::string& decimal,
                            double& value);
}  // namespace hvstatg_detail
