// The statistics application: the library's one CHvStatsApp object `Controls` owns the collector list (every
// running collector, in the order the cycles visit them), the server-statistic list and the hook-id table,
// knows this server's name and version, and runs the cycles that the statistics task calls: Update on the
// in-memory interval, Wakeup on the wake-up interval, WakeupDb on the report interval, SetWakeUpInt every
// 600 seconds, and ProcessSpoolEntry for every API record.
//
// The library's globals are constructed in this order and destroyed in the reverse one: PmSpool (the record
// ring), the module log, Controls, PmHookControl (the hook table).
#pragma once
#include <hvAPICtr/CHookCont.h>
#include <hvAPICtr/CSpool.h>
#include <hvnrt/hvLog.h>
#include <quillo/ocppq801.h>

#include <cstdint>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hvstatg/export.h"

class CCollector;
class CCollectorList;
class CCollectorTable;
class CHvpmstat;
class CQualifierContainer;
class CSpoolRec;
class CStatisticsTable;
class CStatisticsNoteTable;
class KesLogScan;
class hvBPMStatDef;

enum CONTROL_STAT : std::int32_t { CONTROL_OK = 0, CONTROL_FAILED = 1 };

class HVSTATG_API CHvStatsApp {
 public:
  CHvStatsApp();
  ~CHvStatsApp();
  CHvStatsApp(const CHvStatsApp&) = delete;
  CHvStatsApp& operator=(const CHvStatsApp&) = delete;

  // The tables, the lists and the hook-id table, this server's names and version, the statistics database's
  // path, the definition store, the request log scanner and the performance-counter interface;
  // CONTROL_FAILED when something is missing (logged).
  CONTROL_STAT Init(OQQuilloSession& session);
  // Applies the definitions of the store in their safe order: new ones created, changed ones made afresh,
  // deleted ones removed, unchanged ones kept with their values; the collector list rebuilt in that order.
  // 1 applied, 0 the load failed (logged; the statistics of the previous load go on). `initial` only decides
  // which changes are logged.
  int LoadColls(OQQuilloSession& session, bool initial);
  // 1 when the definition is to run here: its version mask allows this server's release and it is another
  // definition's sub-statistic, or it is published or stored and its server list is empty or holds this
  // server or a group of it.
  int RunOnThisServer(const hvBPMStatDef& definition);
  // The statistic and its started collector for one definition (at most 500 statistics).
  void CreateStat(OQQuilloSession& session, const hvBPMStatDef& definition);
  // The statistic of the definition's note id, if any, with its collector.
  void DeleteStat(const hvBPMStatDef& definition);
  // Deletes every statistic and the structures; once, after the last cycle.
  void Shutdown();
  int IsInitialised() const { return m_initialised; }
  // The module log becomes a copy of it.
  void SetLog(HVCLog log);

  void StartCollector(CCollector* collector);
  void StopCollector(CCollector* collector);
  // The collector of the collector list with that key name, or null; takes no mutex.
  CCollector* FindColl(const std::string& keyName);
  int IsActive(const std::string& keyName);

  std::string GetServerName() const { return m_serverName; }
  std::string GetCanonicalServerName() const { return m_canonicalName; }
  std::uint16_t GetServerVersion() const { return m_serverVersion; }
  CCollectorList* GetCollList() { return m_collList.get(); }
  CCollectorList* GetOrmalaCollList() { return m_ormalaList.get(); }
  CCollectorTable* GetCollTable() { return m_collTable.get(); }
  CStatisticsTable* GetStatsTable() { return m_statsTable.get(); }
  CStatisticsNoteTable* GetNoteTable() { return m_noteTable.get(); }
  // The statistic-definition store (null until Init, or until one is given).
  CHvpmstat* GetPMStatDb() { return m_pmStatDb; }
  void SetPMStatDb(CHvpmstat* store) { m_pmStatDb = store; }
  KesLogScan* GetKesLogScan() { return m_kesLogScan.get(); }
  // True from the first successful scan of the request log on.
  bool isKesLogScanValid() const { return m_kesLogCountdown == 0; }
  void KesLogScanCntDec() {
    if (m_kesLogCountdown > 0) --m_kesLogCountdown;
  }
  // The build this server reported; tests set another.
  void SetServerVersion(std::uint16_t version) { m_serverVersion = version; }
  std::string GetStatsDb() const { return m_statsDb; }
  bool areNtCountersEnabled() const { return m_ntCounters; }
  int GetRptInt() const { return m_reportInterval * 60; }
  int GetInternalInterval() const { return m_internalInterval; }
  int GetWakeUpInterval() const { return m_wakeupInterval; }
  void SetIntervals(int reportMinutes, int internalSeconds) {
    m_reportInterval = reportMinutes;
    m_internalInterval = internalSeconds;
  }

  // Scans the request log, then every collector's Update under the collector list's mutex, then the scan's
  // entries are dropped.
  void Update();
  // Every collector's Wakeup with the time under the mutex.
  void Wakeup(std::int64_t* now);
  // Opens the statistics database and lets every collector write its samples stamped `when`; 0, or the
  // platform status that kept the database from opening or a collector from writing (logged).
  std::uint16_t WakeupDb(TIMEDATE when, OQQuilloSession& session);
  // The wake-up interval := Gcd(300, the Gcd of the collectors' intervals); 22052 when it changed.
  void SetWakeUpInt();
  // The record to the collectors registered for its hook id.
  void ProcessSpoolEntry(int hookId, CSpoolRec* record);

 private:
  void findServerName();

  // The action of one definition of a load, by its status; true when it marks the load as modified.
  bool applyDefinition(OQQuilloSession& session, const hvBPMStatDef& definition, bool initial);

  int m_initialised = 0;
  std::unique_ptr<CCollectorList> m_ormalaList;
  std::string m_statsDb;
  std::unique_ptr<CCollectorList> m_collList;
  std::unique_ptr<CCollectorTable> m_collTable;
  std::unique_ptr<CStatisticsTable> m_statsTable;
  std::unique_ptr<CStatisticsNoteTable> m_noteTable;
  std::string m_serverName;
  std::string m_canonicalName;
  int m_reportInterval = 300;
  int m_internalInterval = 0;
  int m_wakeupInterval = 300;
  CHvpmstat* m_pmStatDb = nullptr;
  std::unique_ptr<CHvpmstat> m_ownedStore;
  bool m_ntCounters = false;
  std::uint16_t m_serverVersion = 0;
  std::unique_ptr<KesLogScan> m_kesLogScan;
  std::set<std::uint32_t> m_cycleReported;     // definitions whose cycle was logged
  std::set<std::uint32_t> m_mistypedReported;  // definitions whose mistyped number items were logged
  std::set<std::uint32_t> m_counterReported;   // counter definitions whose unknown API counter was logged
  std::uint16_t m_kesLogCountdown = 2;
};

// Whether a cycle of `interval` seconds is due at `now` (seconds since 1970): boundaries fall on multiples
// of the interval counted in local wall-clock time. The first call only notes the last boundary; a call on a
// boundary runs once (a second call on the same boundary does not); a late call past a boundary runs once
// and notes that boundary. An interval of 0 is never due.
HVSTATG_C int ShouldRun(long interval, std::int64_t now, std::int64_t* last);

HVSTATG_API extern CSpool PmSpool;
HVSTATG_API extern CHvStatsApp Controls;
HVSTATG_API extern CHookCont PmHookControl;

namespace hvstatg_detail {
// The module log every collector, list and view writes into.
HVSTATG_API HVCLog& moduleLog();
// Messages 20002 and the process's end with code 1: memory is gone.
[[noreturn]] HVSTATG_API void outOfMemory();
// A new object, or outOfMemory: the library's objects are made this way, so no caller checks for null.
template <class T, class... A>
T* make(A&&... args) {
  T* made = new (std::nothrow) T(std::forward<A>(args)...);
  if (!made) outOfMemory();
  return made;
}
// A statistic's new collector of class C, built with the timed base's arguments, its publish flag set and
// attached to the statistic (which owns it from then on); the qualifier container becomes the collector's.
template <class C, class S>
C* makeCollector(S* statistic, OQQuilloSession& session, CQualifierContainer* qualifiers, std::string name,
                 int writeDb, int publish, int interval, const std::vector<std::string>& subStats) {
  C* made = make<C>(session, statistic, static_cast<unsigned>(interval), qualifiers, std::move(name),
                    subStats, static_cast<unsigned>(writeDb));
  made->SetWriteLS(static_cast<unsigned>(publish));
  statistic->SetCollector(made);
  return made;
}
}  // namespace hvstatg_detail
