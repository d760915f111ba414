// The mail delivery statistic (type 15): how long the messages that arrive in the server's mail boxes were
// on their way (the delivery records' routing times), over all originating servers and per originating
// server: the messages over the threshold in minutes ("CountOver", unless the threshold is 0xFFFFFFFF) and,
// with the delivery report flag, the mean, longest and shortest time in seconds ("Avg", "Max", "Min").
#pragma once
#include <cstdint>
#include <string>

#include "hvstatg/export.h"
#include "hvstatg/mailcollector.h"
#include "hvstatg/statistic.h"

// The delivery figures of one server, or of all, each held three times (index 0 current, 1 database,
// 2 publish). The mean's weight is `count`; `timed` says that min holds a time.
struct HVSTATG_API MailDelCounters {
  std::uint64_t over[3] = {0, 0, 0};
  std::uint64_t count[3] = {0, 0, 0};
  std::uint32_t max[3] = {0, 0, 0};
  std::uint32_t min[3] = {0, 0, 0};
  bool timed[3] = {false, false, false};
  double avg[3] = {0, 0, 0};

  // One delivery time of `seconds` into the current slot; over counts while the threshold (minutes) is on.
  void Count(std::uint32_t seconds, std::uint32_t threshold, bool report);
  // The current slot into the database and publish slots, then cleared.
  void Fold(std::uint32_t threshold, bool report);
  void Clear(int slot);
};

class HVSTATG_API CStatMailDel : public CStatisticTimeEvent {
 public:
  // report: the definition's delivery report flag.
  CStatMailDel(const CHookIDArray& hookIds, std::string name, const std::vector<std::string>& subStats,
               int report);
  CCollector* CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers, std::string name,
                              int writeDb, int publish, int interval) override;
  int GetReport() const { return m_report; }

 private:
  int m_report;
};

class HVSTATG_API CCollectorMailDel : public CCollectorMail {
 public:
  // The threshold of no threshold.
  static constexpr std::uint32_t kNoThreshold = 0xFFFFFFFFu;
  CCollectorMailDel(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                    CQualifierContainer* qualifiers, std::string name,
                    const std::vector<std::string>& subStats, unsigned writeDb);
  void SetReport(int report) { m_report = report; }
  // 1 when a user qualifier accepts the originating server.
  int IsInterested(CSpoolRec* record) override;
  int ProcessSpoolEntry(CSpoolRec* record) override;
  int Update() override;
  // The totals' values are published every period, zeros included; a server's CountOver only while not 0.
  int Publish() override;
  // 0 every sample written; 1 at the first failed write, which ends the walk.
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  // Deletes the four statistics of the totals and of every server, whatever the threshold and the flag.
  void Stop() override;
  const MailDelCounters& Totals() const { return m_totals; }
  const MailDelCounters* Server(const std::string& name) const { return m_table.Find(name); }

 protected:
  const char* Unit() const override { return "CollectorMailDel"; }

 private:
  std::uint32_t Threshold() const { return static_cast<std::uint32_t>(m_threshold); }
  bool OverOn() const { return Threshold() != kNoThreshold; }
  // The values of one record (prefix "" for the totals, else "<server>.").
  void PublishRecord(MailDelCounters& counters, const std::string& prefix, bool totals);
  bool WriteRecord(MailDelCounters& counters, const std::string& prefix, TIMEDATE when, OQDatabase& database);
  void DeleteRecord(const std::string& prefix);

  int m_report = 0;
  MailDelCounters m_totals;
  MailTable<MailDelCounters> m_table;
  std::string m_over, m_avg, m_max, m_min, m_prefix;  // the words; "<server>."
};
