// Web hits from the web server's request log: the application's one KesLogScan reads, once per in-memory
// cycle, the request documents written since its last reading and keeps the successful requests of
// authenticated users as (user, path) entries; each web request statistic's CCollKesLog counts, in that
// cycle, the entries its user and path qualifiers accept. The scanner's entries live from one scan to the
// Clear that ends the cycle.
#pragma once
#include <hvnrt/hvLog.h>
#include <quillo/ocppq801.h>

#include <list>
#include <string>
#include <vector>

#include "hvstatg/collector.h"
#include "hvstatg/export.h"
#include "hvstatg/statistic.h"

struct HVSTATG_API KesLogEntry {
  std::string user;
  std::string path;
};

class HVSTATG_API KesLogScan {
 public:
  KesLogScan();
  ~KesLogScan();
  KesLogScan(const KesLogScan&) = delete;
  KesLogScan& operator=(const KesLogScan&) = delete;

  // Binds the database of that path on this server, starts the reading at `start` and scans once; the
  // scan's result (false logged as 22120).
  bool Init(OQQuilloSession& session, const std::string& path, const OQDatetime& start, const HVCLog& log);
  // Appends the requests modified since the last scan. True also when the log database does not exist (warned
  // once); false after a platform error (logged).
  bool Scan();
  void GetEntries(std::vector<KesLogEntry*>& out);
  bool Clear();
  std::size_t EntryCount() const { return m_entries.size(); }

  // The request text without its method (up to the first blank) and its protocol (from the last " HTTP/").
  static std::string RequestPath(std::string request);

 private:
  void logPlatformError(OQSTATUS status);

  std::list<KesLogEntry> m_entries;
  OQDatetime m_lastScan;
  OQDatabase m_database;
  bool m_warnMissing = true;
  bool m_bound = false;
  HVCLog m_log;
};

class HVSTATG_API CStatKesLog : public CStatisticTimeEvent {
 public:
  using CStatisticTimeEvent::CStatisticTimeEvent;
  CCollector* CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers, std::string name,
                              int writeDb, int publish, int interval) override;
};

// Publishes and stores the count of each interval; the first interval that ends once the scanner has read
// successfully only arms it, so a partial first interval is never reported.
class HVSTATG_API CCollKesLog : public CCollectorTimeEvent {
 public:
  using CCollectorTimeEvent::CCollectorTimeEvent;
  void Wakeup(std::int64_t* now) override;
  int IsInterested(CSpoolRec*) override { return 0; }
  int ProcessSpoolEntry(CSpoolRec*) override { return 0; }
  void Stop() override {}
  int Publish() override;
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  int Update() override;
  bool PublishArmed() const { return m_publishArmed; }
  bool StoreArmed() const { return m_storeArmed; }

 private:
  bool m_publishArmed = false;
  bool m_storeArmed = false;
};
