// View performance: the transaction view assembles the groupware server's after-call records of one thread,
// database and user into view opens (database opens, the open of a view note, the close of that note),
// and its matching thread folds each completed open's response time into its owner, the view performance
// collector, which publishes maximum, mean, count and the share under its threshold.
//
// Locks: the view's lock (the transaction map), then the owner's statistics lock (its time records); no path
// takes them the other way round.
#pragma once
#include <hvnrt/hvLog.h>
#include <hvrt/hvsync.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "hvstatg/collector.h"
#include "hvstatg/export.h"

class CCollectorPerfView;

// A time stamp of the view: seconds since 1970 and milliseconds.
struct TransactionTimeStamp {
  std::int64_t seconds = 0;
  std::int32_t millis = 0;
};
// a before b, seconds first.
HVSTATG_API int IsEarlier(const TransactionTimeStamp& a, const TransactionTimeStamp& b);
// (a - b) in milliseconds.
HVSTATG_API std::int64_t MillisecondsBetween(const TransactionTimeStamp& a, const TransactionTimeStamp& b);

// Response times in three slots: 0 current (the matching thread), 1 for the database write, 2 for the next
// publication.
struct HVSTATG_API ViewTimeStats {
  std::uint32_t count[3] = {0, 0, 0};
  std::uint32_t under[3] = {0, 0, 0};
  double average[3] = {0.0, 0.0, 0.0};
  double maximum[3] = {0.0, 0.0, 0.0};
  // Folds x milliseconds into slot 0; under counts times below the threshold.
  void Fold(double x, double threshold);
  // Slot 0 merged into slots 1 and 2, then emptied.
  void Merge();
  void Clear(int slot);
};

struct ViewTransaction {
  TransactionTimeStamp start, end;
  std::uint32_t threadId = 0;
  std::string module, id, user, dbPath, viewTitle;
  std::uint32_t dbHandle = 0, noteHandle = 0;
  std::uint32_t state = 0;
};

class HVSTATG_API GenTransactionView {
 public:
  static constexpr std::uint32_t kComplete = 7;
  // Starts the matching thread.
  GenTransactionView(const HVCLog& log, int borderThreshold, CCollectorPerfView* owner);
  // Stops the matching thread and waits for it; never ends it by force.
  ~GenTransactionView();
  GenTransactionView(const GenTransactionView&) = delete;
  GenTransactionView& operator=(const GenTransactionView&) = delete;

  // Accounts one record; 1 accounted or ignored, 0 when the view's lock was not had in time.
  int ProcessSpoolEntry(CSpoolRec* record);
  void SetStop() { m_stop.store(1); }
  // True until the matching thread has ended.
  bool Running() const { return !m_threadEnded.load(); }
  int GetBorderThreshold() const { return m_borderThreshold; }
  std::uint32_t GetCounter() const { return m_counter; }
  // The transaction map's keys and states, for tests (under the view's lock).
  std::map<std::string, std::uint32_t> Snapshot();
  // One pass of the matching thread; true when it measured or discarded a transaction.
  bool Pass();

  // The key of a record's transaction: module, thread, database path and user, each part ended by 0x1F.
  static std::string Key(const CSpoolRec& record);

 private:
  static void* CheckTransactionView(void* params, const int& stopFlag);
  void Advance(ViewTransaction& t, const std::string& key, const CSpoolRec& record);
  void Update(ViewTransaction& t, const CSpoolRec& record);

  std::atomic<int> m_stop{0};
  std::atomic<bool> m_threadEnded{false};
  int m_borderThreshold;
  std::uint32_t m_counter = 0;
  HVHANDLE m_lock = nullptr;
  std::map<std::string, std::unique_ptr<ViewTransaction>> m_transactions;
  HVCLog m_log;
  CCollectorPerfView* m_owner;
  HVThreadInfo m_threadInfo;
};

class HVSTATG_API CCollectorPerfView : public CCollectorTimeEvent {
 public:
  CCollectorPerfView(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                     CQualifierContainer* qualifiers, std::string name,
                     const std::vector<std::string>& subStats, unsigned writeDb);
  ~CCollectorPerfView() override;

  void SetPublishTotals(bool on) { m_publishTotals = on ? 1 : 0; }
  std::uint8_t GetPublishTotals() const { return m_publishTotals; }
  // The record of a view title, created empty when missing; the caller holds the statistics lock.
  ViewTimeStats* GetViewStats(const std::string& title);
  ViewTimeStats& GetTotals() { return m_totals; }
  HVHANDLE* GetStatsLock() { return &m_statsLock; }
  GenTransactionView* GetTransactionView() const { return m_view.get(); }
  // The per-view titles, under the statistics lock.
  std::vector<std::string> ViewTitles();

  void Wakeup(std::int64_t* now) override;
  int IsInterested(CSpoolRec* record) override;
  int ProcessSpoolEntry(CSpoolRec* record) override;
  // The timed base's start, then the transaction view.
  void Start() override;
  // The base's stop, then the view ends and the server statistics go.
  void Stop() override;
  int Publish() override;
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  int Update() override;

 private:
  std::unique_ptr<GenTransactionView> m_view;
  ViewTimeStats m_totals;
  HVHANDLE m_statsLock = nullptr;
  std::map<std::string, std::unique_ptr<ViewTimeStats>> m_viewStats;
  std::uint8_t m_publishTotals = 1;
};
