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
#include <string>

#include "hvstatg/export.h"

class CCollector;
class CCollectorList;
class CCollectorTable;
class CHvpmstat;
class CSpoolRec;

enum CONTROL_STAT : std::int32_t { CONTROL_OK = 0, CONTROL_FAILED = 1 };

class HVSTATG_API CHvStatsApp {
 public:
  CHvStatsApp();
  ~CHvStatsApp();
  CHvStatsApp(const CHvStatsApp&) = delete;
  CHvStatsApp& operator=(const CHvStatsApp&) = delete;

  // The lists and the table, this server's names and version, the statistics database's path and the
  // performance-counter interface; CONTROL_FAILED when something is missing (logged).
  CONTROL_STAT Init(OQQuilloSession& session);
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
  // The statistic-definition store (null until one is given).
  CHvpmstat* GetPMStatDb() { return m_pmStatDb; }
  void SetPMStatDb(CHvpmstat* store) { m_pmStatDb = store; }
  std::string GetStatsDb() const { return m_statsDb; }
  bool areNtCountersEnabled() const { return m_ntCounters; }
  int GetRptInt() const { return m_reportInterval * 60; }
  int GetInternalInterval() const { return m_internalInterval; }
  int GetWakeUpInterval() const { return m_wakeupInterval; }
  void SetIntervals(int reportMinutes, int internalSeconds) {
    m_reportInterval = reportMinutes;
    m_internalInterval = internalSeconds;
  }

  // Every collector's Update under the collector list's mutex.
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

  int m_initialised = 0;
  std::unique_ptr<CCollectorList> m_ormalaList;
  std::string m_statsDb;
  std::unique_ptr<CCollectorList> m_collList;
  std::unique_ptr<CCollectorTable> m_collTable;
  std::string m_serverName;
  std::string m_canonicalName;
  int m_reportInterval = 300;
  int m_internalInterval = 0;
  int m_wakeupInterval = 300;
  CHvpmstat* m_pmStatDb = nullptr;
  bool m_ntCounters = false;
  std::uint16_t m_serverVersion = 0;
};

HVSTATG_API extern CSpool PmSpool;
HVSTATG_API extern CHvStatsApp Controls;
HVSTATG_API extern CHookCont PmHookControl;

namespace hvstatg_detail {
// The module log every collector, list and view writes into.
HVSTATG_API HVCLog& moduleLog();
// Messages 20002 and the process's end with code 1: memory is gone.
[[noreturn]] HVSTATG_API void outOfMemory();
}  // namespace hvstatg_detail
