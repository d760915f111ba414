// The replication statistic (type 16): per replication partner, what this server replicated with it. Two
// sources add into one set of totals per partner: the "Replication" documents of the server log, searched
// at every update (documents and kilobytes pulled and pushed, minutes, missed replications), and the
// database opens and closes of the replicator and cluster replicator tasks, of which a balanced set on one
// thread is one completed replication. Nine values per partner p: Pulled.KBReceived.p, Pulled.KBSent.p,
// Pulled.Documents.Transferred.p, the same three Pushed., Time.p, TotalMissed.p, TotalSuccesses.p; published
// every period (zeros included) from the second update on.
#pragma once
#include <hvnrt/hvreplog.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hvstatg/collector.h"
#include "hvstatg/export.h"
#include "hvstatg/statistic.h"

// The one search object of the server log a collector owns.
class HVSTATG_API ReplicationLogWrap {
 public:
  ReplicationLogWrap();
  virtual ~ReplicationLogWrap();
  ReplicationLogWrap(const ReplicationLogWrap&) = delete;
  ReplicationLogWrap& operator=(const ReplicationLogWrap&) = delete;

  // A new search over every source server (any earlier one deleted); 1 when it exists.
  int Init(OQQuilloSession& session);
  // The look-back of the first search, in minutes.
  void SetSearchMinutes(int minutes) { m_minutes = minutes; }
  int GetSearchMinutes() const { return m_minutes; }
  // The documents written since the previous search; its result, 0 without a search object. A log that
  // cannot be read gives nothing this time (logged once until a search succeeds again).
  int Search();
  // The next server of the last search into name (256 bytes) and stats; 1 when there was one, else 0.
  int GetNextServer(char* name, REPLICA_STATS* stats);

 private:
  int m_minutes = -1;
  std::unique_ptr<ReplicationLog> m_log;
  bool m_failureLogged = false;
};

// A partner's totals: each value twice, the database total and the publish total.
struct HVSTATG_API ReplServerTotals {
  enum Value {
    kPulledKBReceived,
    kPulledKBSent,
    kPulledDocuments,
    kPushedKBReceived,
    kPushedKBSent,
    kPushedDocuments,
    kTime,
    kMissed,
    kSuccesses,
    kValues
  };
  double db[kValues] = {};
  double publish[kValues] = {};
  // Every figure of the record into both totals.
  void Add(const REPLICA_STATS& stats);
};

// What one replicator thread is doing: the partner it works for and the local database it has open, with
// the opens and closes counted since.
struct HVSTATG_API ReplThreadState {
  std::string partner;
  std::string path;
  std::uint32_t opens = 0;
  std::uint32_t closes = 0;
};

class HVSTATG_API CCollRepl : public CCollectorTimeEvent {
 public:
  CCollRepl(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
            CQualifierContainer* qualifiers, std::string name, const std::vector<std::string>& subStats,
            unsigned writeDb);

  void Wakeup(std::int64_t* now) override { WakeupRule(*now, true); }
  // While running: 1 when a module qualifier accepts the record's program.
  int IsInterested(CSpoolRec* record) override;
  int ProcessSpoolEntry(CSpoolRec* record) override;
  // A new log search whose first search looks back one update interval, then the timed base's start.
  void Start() override;
  // Deregisters, deletes every partner's statistics, forgets partners and threads; the update count is 0.
  void Stop() override;
  // Nothing before the second update; 1 when a statistic could not be set (the rest stays for the next).
  int Publish() override;
  // Nothing before the second update; a failed write ends the walk (what is unwritten goes with the next
  // write). Always 0.
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  // Counts the update and adds what the log search found.
  int Update() override;

  const ReplServerTotals* Partner(const std::string& name) const;
  std::size_t PartnerCount() const { return m_partners.size(); }
  const ReplicationLogWrap& Log() const { return m_log; }
  // The figures into a partner's totals.
  void AddStats(const std::string& partner, const REPLICA_STATS& stats);

 private:
  const std::string& SubName(int value, const std::string& partner);
  void ProcessRecord(const CSpoolRec& record);
  // Whether a database user name is this server's own.
  bool IsThisServer(const std::string& user) const;

  ReplicationLogWrap m_log;
  std::map<std::string, std::unique_ptr<ReplServerTotals>, std::less<>> m_partners;
  std::map<std::uint32_t, ReplThreadState> m_threads;
  std::mutex m_lock;
  std::string m_prefixes[ReplServerTotals::kValues];
  std::string m_sub;
};

class HVSTATG_API CStatRepl : public CStatisticOf<CStatRepl, CCollRepl, false> {
 public:
  static constexpr const char* kUnit = "StatRepl";
  using CStatisticOf::CStatisticOf;
};
