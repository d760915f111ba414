// The simple collectors: counts of API records, arithmetic over other statistics, the mirror of a
// groupware server statistic, the mean of a performance counter and the file-system information collector.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "hvstatg/collector.h"
#include "hvstatg/export.h"

// Counts the records of its statistic's hook id that pass the qualifiers; no schedule of its own. Its name
// and key name are the statistic's name followed by the container's text. The container is lent by the
// counter that wraps it.
class HVSTATG_API CCollectorCntEvent : public CCollector {
 public:
  CCollectorCntEvent(OQQuilloSession& session, CStatistic* statistic, CQualifierContainer* qualifiers,
                     const std::string& name);
  ~CCollectorCntEvent() override;
  void Wakeup(std::int64_t*) override {}
  int GetInterval() override { return 0; }
  int IsInterested(CSpoolRec* record) override;
  CCollector* TakerByValues() override { return this; }
  int ProcessSpoolEntry(CSpoolRec*) override {
    ++m_count;
    return 0;
  }
  int Publish() override { return 0; }
  int WakeupDb(TIMEDATE, OQDatabase&) override { return 0; }
  // value := the records since the last update; the count restarts.
  int Update() override;
  int GetCount() const { return m_count; }

 private:
  int m_count = 0;
};

// The collector of an API counter statistic: wraps the event-count collector of its event statistic, moves
// its count into both totals on every update, publishes the total of each publish interval and writes that
// of each database interval. Its value is the count its last update moved in.
class HVSTATG_API CCollectorCount : public CCollectorTimeEvent {
 public:
  using CCollectorTimeEvent::CCollectorTimeEvent;
  ~CCollectorCount() override;
  // Takes the event statistic over, keeps its collector and starts it.
  void SetEventStatistic(CStatistic* eventStatistic);
  CCollector* GetEventCollector() const { return m_eventCollector; }

  void Wakeup(std::int64_t* now) override;
  int IsInterested(CSpoolRec* record) override;
  CCollector* TakerByValues() override {
    return m_eventCollector ? m_eventCollector->TakerByValues() : nullptr;
  }
  int ProcessSpoolEntry(CSpoolRec* record) override;
  int Publish() override;
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  int Update() override;

 private:
  CCollector* m_eventCollector = nullptr;
  CStatistic* m_eventStatistic = nullptr;
};

// The base of the collectors computed from other statistics' values: they take no API records and publish
// by the wake-up rule.
class HVSTATG_API CCollectorArithmetic : public CCollectorTimeEvent {
 public:
  using CCollectorTimeEvent::CCollectorTimeEvent;
  void Wakeup(std::int64_t* now) override { WakeupRule(*now, true); }
  int ProcessSpoolEntry(CSpoolRec*) override { return 0; }

 protected:
  // `CCollectorTimeEvent::Publish`, then the number without a sub-name.
  int PublishNumber(double value);
  // One sample without a sub-name: 0 written, 1 not.
  int WriteNumber(double value, TIMEDATE when, OQDatabase& database);
};

// How much the first sub-statistic grew since the previous update; the first update after a start only
// primes it.
class HVSTATG_API CCollectorDelta : public CCollectorArithmetic {
 public:
  CCollectorDelta(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                  CQualifierContainer* qualifiers, std::string name, const std::vector<std::string>& subStats,
                  unsigned writeDb);
  void Stop() override { m_updates = 0; }
  int Publish() override;
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  int Update() override;

 private:
  int m_updates = 0;
  double m_previous = 0.0;
};

// The first sub-statistic minus the second; fewer than two names fail the update.
class HVSTATG_API CCollectorDifference : public CCollectorArithmetic {
 public:
  using CCollectorArithmetic::CCollectorArithmetic;
  int Publish() override;
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  int Update() override;
};

// The mean of the sub-statistics; without sub-statistics it publishes and writes nothing.
class HVSTATG_API CCollectorAvg : public CCollectorArithmetic {
 public:
  using CCollectorArithmetic::CCollectorArithmetic;
  int Publish() override;
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  int Update() override;
};

// The sum of the sub-statistics (the timed base's update); without sub-statistics it writes 0.
class HVSTATG_API CCollectorPlus : public CCollectorArithmetic {
 public:
  using CCollectorArithmetic::CCollectorArithmetic;
  int Publish() override;
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
};

// The sum of the sub-statistics; without sub-statistics it writes no sample.
class HVSTATG_API CCollectorSum : public CCollectorArithmetic {
 public:
  using CCollectorArithmetic::CCollectorArithmetic;
  int Publish() override;
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
};

// Mirrors one groupware server statistic (its name) into its value on every update, so that arithmetic
// statistics can name it; publishes and writes nothing itself.
class HVSTATG_API CCollectorOrmalaStat : public CCollectorTimeEvent {
 public:
  using CCollectorTimeEvent::CCollectorTimeEvent;
  void Wakeup(std::int64_t* now) override { WakeupRule(*now, false); }
  int ProcessSpoolEntry(CSpoolRec*) override { return 0; }
  int Publish() override { return 0; }
  int WakeupDb(TIMEDATE, OQDatabase&) override { return 0; }
  int Update() override;
};

// Samples one performance counter on every update into two running means, one published per publish
// interval, one written per database interval. With the counter switch off it does nothing.
class HVSTATG_API CCollectorNTCounter : public CCollectorTimeEvent {
 public:
  using CCollectorTimeEvent::CCollectorTimeEvent;
  void SetCounter(const std::string& object, const std::string& instance, const std::string& counter);
  const std::string& GetObjectName() const { return m_object; }
  const std::string& GetInstanceName() const { return m_instance; }
  const std::string& GetCounterName() const { return m_counter; }
  // One mean and its sample count back to 0; -1 all three.
  void ResetMean(int entry);
  double GetMean(int entry) const { return m_means[entry]; }
  std::uint32_t GetSamples(int entry) const { return m_samples[entry]; }

  void Wakeup(std::int64_t* now) override { WakeupRule(*now, true); }
  int ProcessSpoolEntry(CSpoolRec*) override { return 0; }
  void Start() override;
  void Stop() override;
  int Publish() override;
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  int Update() override;

 private:
  double m_means[3] = {0.0, 0.0, 0.0};
  std::uint32_t m_samples[3] = {0, 0, 0};
  std::string m_object, m_instance, m_counter;
};

// Takes part in the cycles and measures nothing: publishes no server statistic and writes no sample.
class HVSTATG_API CCollectorFSInfo : public CCollectorTimeEvent {
 public:
  using CCollectorTimeEvent::CCollectorTimeEvent;
  ~CCollectorFSInfo() override { m_fileSystems.clear(); }
  void Wakeup(std::int64_t* now) override { WakeupRule(*now, true); }
  int ProcessSpoolEntry(CSpoolRec*) override { return 0; }
  // Deletes the Free, Size and Type statistics of each file system it knows (none in this system).
  void Stop() override;
  int Publish() override { return 0; }
  int WakeupDb(TIMEDATE, OQDatabase&) override { return 0; }
  int Update() override { return 0; }

 private:
  std::set<std::string> m_fileSystems;
};
