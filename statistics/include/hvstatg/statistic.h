// The statistic side of the framework: a statistic stands for one active statistic on this server (its
// name, the API hook ids its values depend on) and owns the one collector that gathers and publishes its
// values. CStatisticTimeEvent builds the simple collectors by kind; the other classes build their own.
#pragma once
#include <hvnrt/hvapiref.h>
#include <hvrt/hvunit.h>
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hvstatg/export.h"
#include "hvstatg/hvStatsApp.h"

class CCollector;
class CQualifierContainer;
class CHvpmstat;

// Hook ids in order, each at most once.
class HVSTATG_API CHookIDArray {
 public:
  int GetSize() const { return static_cast<int>(m_ids.size()); }
  CHookID GetAt(int index) const { return m_ids.at(static_cast<std::size_t>(index)); }
  const CHookID& Ref(int index) const { return m_ids[static_cast<std::size_t>(index)]; }
  // Appends unless an equal hook id (event id, flags and sub-id) is held already.
  void Add(const CHookID& id);

 private:
  std::vector<CHookID> m_ids;
};

class HVSTATG_API CStatistic {
 public:
  explicit CStatistic(std::string name);
  // Deletes the collector (DeleteCollector) first.
  virtual ~CStatistic();
  CStatistic(const CStatistic&) = delete;
  CStatistic& operator=(const CStatistic&) = delete;

  // Builds the statistic's collector, which takes the qualifier container over. The flags are the
  // definition's write-to-database and publish settings, the interval its publish interval in seconds.
  virtual CCollector* CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers,
                                      std::string name, int writeDb, int publish, int interval) = 0;

  std::string GetName() const { return m_name; }
  CCollector* GetCollector() const { return m_collector; }
  // 1 attached; 0 when the statistic has one already.
  int SetCollector(CCollector* collector);
  // Registers the hook ids with PmHookControl once; Stop deregisters them when registered.
  void Start();
  void Stop();
  int IsRegistered() const { return m_registered; }
  // 1 when a hook id has the event id and shares a side bit with it (the sub-id takes no part).
  int IsMyHook(const CHookID& id) const { return IsMyEvent(id.GetEventId(), id.GetFlags()); }
  int IsMyEvent(int eventId, std::uint32_t flags) const;
  // Stops the collector, deregisters, takes the collector out of the application's collector list and the
  // table lists of its hook ids, deletes it.
  void DeleteCollector();
  const CHookIDArray& GetHookIds() const { return m_hookIds; }
  int GetHookIdCount() const { return m_hookIdCount; }
  // Collectors made for this statistic and not yet destroyed.
  int GetUseCount() const { return m_useCount; }
  void AddUse() { ++m_useCount; }
  void ReleaseUse() { --m_useCount; }

 protected:
  CHookIDArray m_hookIds;
  int m_hookIdCount = 0;
  std::string m_name;
  int m_registered = 0;
  CCollector* m_collector = nullptr;
  int m_useCount = 0;
};

class HVSTATG_API CStatisticTimeEvent : public CStatistic {
 public:
  CStatisticTimeEvent(const CHookIDArray& hookIds, std::string name,
                      const std::vector<std::string>& subStats);
  // By kind: 1 delta, 2 difference, 3 average, 4 plus, 5 sum, 7 file-system information; others none.
  CCollector* CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers, std::string name,
                              int writeDb, int publish, int interval) override;
  virtual int GetCollectorKind() const { return 0; }
  const std::vector<std::string>& GetSubStats() const { return m_subStats; }

 protected:
  std::vector<std::string> m_subStats;
};

// A statistic whose collector is a C, built with the timed base's arguments and this statistic's
// sub-statistic names (none when ownSubStats is false), on every call. Self::kUnit names the source its
// exceptions are recorded under.
template <class Self, class C, bool ownSubStats = true>
class CStatisticOf : public CStatisticTimeEvent {
 public:
  using CStatisticTimeEvent::CStatisticTimeEvent;
  CCollector* CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers, std::string name,
                              int writeDb, int publish, int interval) override {
    HV_GUARD_BEGIN
    return hvstatg_detail::makeCollector<C>(this, session, qualifiers, std::move(name), writeDb, publish,
                                            interval, ownSubStats ? m_subStats : std::vector<std::string>{});
    HV_GUARD_END_AS(Self::kUnit)
  }
};

#define HVSTATG_KIND_STAT(cls, kind)                       \
  class HVSTATG_API cls : public CStatisticTimeEvent {     \
   public:                                                 \
    using CStatisticTimeEvent::CStatisticTimeEvent;        \
    int GetCollectorKind() const override { return kind; } \
  }
HVSTATG_KIND_STAT(CStatDelta, 1);
HVSTATG_KIND_STAT(CStatDiff, 2);
HVSTATG_KIND_STAT(CStatAvg, 3);
HVSTATG_KIND_STAT(CStatPlus, 4);
HVSTATG_KIND_STAT(CStatSum, 5);
HVSTATG_KIND_STAT(CStatFSInfo, 7);
#undef HVSTATG_KIND_STAT

// The inner statistic of a counter: one hook id; its collector counts the records.
class HVSTATG_API CStatCntEvent : public CStatistic {
 public:
  CStatCntEvent(const CHookID& id, std::string name);
  // The collector is named after this statistic; the flags and the interval are not used.
  CCollector* CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers, std::string name,
                              int writeDb, int publish, int interval) override;
};

// An API counter statistic: a CCollectorCount over the records of its first hook id.
class HVSTATG_API CStatCounter : public CStatisticTimeEvent {
 public:
  using CStatisticTimeEvent::CStatisticTimeEvent;
  CCollector* CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers, std::string name,
                              int writeDb, int publish, int interval) override;
};

// The mirror of a groupware server statistic named as a sub-statistic.
class HVSTATG_API CStatOrmalaStat : public CStatisticTimeEvent {
 public:
  using CStatisticTimeEvent::CStatisticTimeEvent;
  CCollector* CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers, std::string name,
                              int writeDb, int publish, int interval) override;
};

// A performance counter. The instance of a "Process" object that names an add-in task of the store gets
// the platform's program letter, so that it names the task's program.
class HVSTATG_API CStatNTCounter : public CStatisticTimeEvent {
 public:
  // store: the statistic-definition store that knows the add-in tasks (null: the application's).
  CStatNTCounter(const CHookIDArray& hookIds, std::string name, const std::vector<std::string>& subStats,
                 const char* object, const char* instance, const char* counter, CHvpmstat* store = nullptr);
  CCollector* CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers, std::string name,
                              int writeDb, int publish, int interval) override;
  const std::string& GetInstanceName() const { return m_instance; }

 private:
  std::string m_object, m_instance, m_counter;
};

// A View Performance statistic; summary: the all-views values (view type other than 2).
class HVSTATG_API CStatPerfView : public CStatisticTimeEvent {
 public:
  CStatPerfView(const CHookIDArray& hookIds, std::string name, const std::vector<std::string>& subStats,
                bool summary);
  // Always builds a collector of its own.
  CCollector* CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers, std::string name,
                              int writeDb, int publish, int interval) override;

 private:
  bool m_summary;
};
