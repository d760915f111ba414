// The replication delay statistic (type 17): for one database of this server, per replication partner, the
// whole minutes since the last replication in which this server received from the partner and since the
// last one in which it sent to it, read from the database's replication history at every update and
// published as <partner>.MinutesSince.Recv and <partner>.MinutesSince.Send (-1: never). A partner the
// history no longer reports loses its statistics at the next publish.
#pragma once
#include <hvnrt/hvrephst.h>

#include <map>
#include <memory>
#include <string>

#include "hvstatg/collector.h"
#include "hvstatg/export.h"
#include "hvstatg/statistic.h"

// The one history reader a collector owns.
class HVSTATG_API ReplicationHistoryWrap {
 public:
  ReplicationHistoryWrap();
  virtual ~ReplicationHistoryWrap();
  ReplicationHistoryWrap(const ReplicationHistoryWrap&) = delete;
  ReplicationHistoryWrap& operator=(const ReplicationHistoryWrap&) = delete;

  // A new reader of the database (an earlier one deleted); 1 when it was made.
  int Init(OQQuilloSession& session, const std::string& database);
  // Rereads the history; the platform status (nonzero: the database could not be read). 0 without a reader.
  std::uint16_t Lookup();
  // The next partner into name (512 bytes, empty on the way in) with its minutes since received and sent
  // and whether the last reading saw it; 1 when there was one, else 0.
  int GetNextServer(char* name, int* received, int* sent, bool* updated);

 private:
  std::unique_ptr<ReplicationHistory> m_history;
};

// The minutes of one partner; kUnseen marks one that the last reading did not report.
struct HVSTATG_API ReplDelayTimes {
  static constexpr double kUnseen = -2;
  double received = 0;
  double sent = 0;
};

class HVSTATG_API CStatReplDelay : public CStatisticTimeEvent {
 public:
  CStatReplDelay(const CHookIDArray& hookIds, std::string name, const std::vector<std::string>& subStats,
                 std::string database);
  CCollector* CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers, std::string name,
                              int writeDb, int publish, int interval) override;
  const std::string& GetDatabase() const { return m_database; }

 private:
  std::string m_database;
};

class HVSTATG_API CCollReplDelay : public CCollectorTimeEvent {
 public:
  CCollReplDelay(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                 CQualifierContainer* qualifiers, std::string name, const std::vector<std::string>& subStats,
                 unsigned writeDb);
  void SetDbName(const std::string& database) { m_database = database; }
  const std::string& GetDbName() const { return m_database; }

  void Wakeup(std::int64_t* now) override { WakeupRule(*now, true); }
  int ProcessSpoolEntry(CSpoolRec*) override { return 0; }
  // The history reader, then the timed base's start.
  void Start() override;
  // Deregisters, deletes both statistics of every partner and forgets them.
  void Stop() override;
  // Deletes the statistics of partners the history no longer reports (and forgets them after a complete
  // walk); 1 when a statistic could not be set.
  int Publish() override;
  // The latest minutes of every partner the history reports; 1 at the first failed write. Nothing is reset.
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  // Rereads the history.
  int Update() override;
  const ReplDelayTimes* Partner(const std::string& name) const;
  std::size_t PartnerCount() const { return m_partners.size(); }

 private:
  std::string m_database;
  ReplicationHistoryWrap m_history;
  std::map<std::string, std::unique_ptr<ReplDelayTimes>, std::less<>> m_partners;
  std::string m_recv, m_send;  // ".MinutesSince.Recv", ".MinutesSince.Send"
};
