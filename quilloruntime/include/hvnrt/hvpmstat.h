// CHvpmstat: the statistic-definition store, an in-memory image of the statistic-definition database kept
// fresh from the documents changed since its last look, with the operations through which the console edits
// definitions and global parameters and the statistics application reads them in evaluation order.
//
// Every operation but isAddinTask opens the store first (database, global parameters, API counter map);
// those that read definitions refresh the image first. Failures are reported by a result code (0 success)
// and by texts of the store's message table inserted at the front of the caller's error list, so the list
// reads from the outermost report down to the innermost detail. The store takes no locks: one thread at a
// time per store.
//
// Of two documents of one name only one is a definition; the other is read again, as a new or changed
// definition, by the first refresh after that name is free (its holder renamed, or deleted and acknowledged).
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hvnrt/export.h"
#include "hvnrt/hvBPMStatDef.h"
#include "hvnrt/hvapiref.h"
#include "hvnrt/hvpmlang.h"
#include "hvnrt/hvpmstatdoc.h"

namespace hvpm_items {
class DocItems;
}
class CHvpmOrderGraph;

// What became of carrying a definition's new name into the documents that name it: for the analyzer and for
// the monitor databases, 0 when every document was reached, else the platform status that stopped the walk.
struct HvpmNameCarry {
  OQSTATUS analyzer = 0;
  OQSTATUS monitor = 0;
};

class HVNRT_API CHvpmstat {
 public:
  // The local server's database, its directory from the settings.
  explicit CHvpmstat(OQQuilloSession& session);
  // The database on that server ("" the local one), its directory from the settings.
  CHvpmstat(OQQuilloSession& session, const std::string& serverName);
  // As above with the directory given (at most 256 characters; null: from the settings).
  CHvpmstat(OQQuilloSession& session, const std::string& serverName, const char* directory);
  CHvpmstat(const CHvpmstat&) = delete;
  CHvpmstat& operator=(const CHvpmstat&) = delete;
  ~CHvpmstat();

  // A copy of the first definition of that name (exact); 34 when there is none.
  std::int32_t getStatDef(const std::string& name, hvBPMStatDef& out, std::vector<std::string>& errors);
  // Copies of the definitions of those names after one refresh, as getStatDef gives them: a load reads the
  // whole order from one snapshot instead of searching the database once per name. Stops at the first name
  // without a definition (34, out holding the ones before it).
  std::int32_t getStatDefs(const std::vector<std::string>& names, std::vector<hvBPMStatDef>& out,
                           std::vector<std::string>& errors);
  // Copies of every definition in ascending note id, after a refresh that acknowledges the statuses of the
  // previous one when acknowledge is 1. 48 when duplicate names were met (the copies are still given).
  std::int32_t getAllStatDefs(std::vector<hvBPMStatDef>& out, std::vector<std::string>& errors,
                              std::int32_t acknowledge);
  std::int32_t getStatisticNames(std::vector<std::string>& out, std::vector<std::string>& errors);
  // A new definition document and its definition (status 3): 48 name in use, 50 sub-statistic count, 52 the
  // document was not created, 53 it could not be read back (it stays in the database). The errors the caller
  // held are dropped once the name is found free. No cycle test: the next evaluation order shows a cycle.
  std::int32_t addStatDef(const hvBPMStatDef& definition, std::vector<std::string>& errors,
                          std::int32_t unused);
  // Rewrites the document of the definition's note id: 38 no such definition, 40 the new sub-statistics close
  // a cycle, 41 the cycle test failed, 42 sub-statistic count, 39 the new name is in use, 43 the document was
  // not rewritten, 44 the rewritten document could not be read back. A new name is then carried into the
  // analyzer and the monitor documents, each tried whatever became of the other; a walk that stopped does not
  // change the result, which says what became of the definition: it is reported apart, in `carried` when
  // given and by messages 134 (analyzer) and 135 (monitor), each before its platform error.
  std::int32_t updateStatDef(const hvBPMStatDef& definition, std::vector<std::string>& errors,
                             std::int32_t unused, HvpmNameCarry* carried = nullptr);
  // Deletes the definition document of that note id: 56 not loaded, 74 other definitions use it, 71 the
  // platform refused the deletion.
  std::int32_t removeStatDef(const std::uint32_t& noteId, std::vector<std::string>& errors,
                             std::int32_t unused);

  // Global parameters. getAddinTaskNames appends; the other getters replace the output.
  std::int32_t getAddinTaskNames(std::vector<std::string>& out, std::vector<std::string>& errors);
  std::int32_t getAddinTaskDescriptions(std::vector<std::string>& out, std::vector<std::string>& errors);
  std::int32_t getQuilloStats(std::vector<std::string>& out, std::vector<std::string>& errors);
  std::int32_t getdbWriteInterval(std::int32_t& out, std::vector<std::string>& errors);
  std::int32_t getInMemUpdateInterval(std::int32_t& out, std::vector<std::string>& errors);
  // Each writes its item of the global parameters document and then takes the value: 1 no global document,
  // the list writer's code, or 33/35/36/37 when the platform failed (the value in memory unchanged).
  std::int32_t setAddinTaskNames(const std::vector<std::string>& names, std::vector<std::string>& errors);
  std::int32_t setAddinTaskDescriptions(const std::vector<std::string>& descriptions,
                                        std::vector<std::string>& errors);
  std::int32_t setQuilloStats(const std::vector<std::string>& stats, std::vector<std::string>& errors);
  // The write interval must be a positive multiple of the in-memory update interval: 130 otherwise, nothing
  // written.
  std::int32_t setdbWriteInterval(const std::int32_t minutes, std::vector<std::string>& errors);

  // 1 when the task name equals (ignoring case) one of the add-in task names; with platformPrefixed the name
  // must begin with the platform's program letter, which is not compared. Needs a store opened before.
  std::int32_t isAddinTask(const char* taskName, std::int32_t platformPrefixed);
  // The store's API counter map (valid while the store lives), null when the store cannot be opened.
  const CAPIStr2Ref* GetAPIStr2Ref(std::vector<std::string>& errors);

  // Appends the names of the definitions in an order in which every statistic follows the statistics it
  // uses; statistics in or behind a cycle come last with status 5, those using a missing statistic get status
  // 9. With a pending definition, its sub-statistics replace those of the stored definition of its name and
  // nothing of the store changes: 30 then reports a cycle. 48, 83 (refresh) and 75 (a missing statistic)
  // still deliver the order.
  std::int32_t SafeOrdering(std::vector<std::string>& order, std::vector<std::string>& errors,
                            const hvBPMStatDef* pending);
  // True when a loaded definition lists this one's name among its suite sub-statistics (itself included);
  // one message per such definition.
  bool isSubstat(const hvBPMStatDef& definition, std::vector<std::string>& errors);

 private:
  friend class hvBPMStatDef;  // setAllSubStats opens the store and reads its counter map

  void GetDatabasePath(char* path);
  std::int32_t Init(std::vector<std::string>& errors);
  // Init, with the operation's message in front of Init's when it fails.
  std::int32_t opened(std::int32_t failure, std::vector<std::string>& errors);
  // A refresh; 0, 48 (duplicates met, results still good) or the failure with the operation's message.
  std::int32_t refreshed(std::int32_t acknowledge, std::int32_t failure, std::vector<std::string>& errors);
  void Term();
  std::int32_t loadGlobalParams(std::vector<std::string>& errors);
  // until: the time up to which the load saw the database's changes.
  std::int32_t loadStats(std::vector<std::string>& errors, TIMEDATE& until);
  // The documents of one search (QSEARCH_SUMMARY added to the flags) handed to take(match, summary) while
  // it returns true; what take throws is thrown once the search has ended.
  template <class Take>
  void searchSummaries(std::uint16_t flags, const TIMEDATE* since, TIMEDATE& until, Take& take);
  // A definition document as read: its summary, or the open document.
  struct Source;
  std::int32_t readDefinition(hvBPMStatDef* record, const Source& source, std::vector<std::string>& errors);
  std::int32_t newStatDef(const Source& source, HVBPM_STAT_STATUS validStatus,
                          std::vector<std::string>& errors);
  std::int32_t newStatDef(OQDocument& doc, HVBPM_STAT_STATUS validStatus, std::vector<std::string>& errors);
  std::int32_t modifiedStatDef(const Source& source, std::vector<std::string>& errors);
  void processDeletedStatistic(QNOTEID noteId);
  // Reads again, as definitions, the documents refused for a name that has since been freed; 0, or 83 when
  // one of them could not be read (it is loaded as unreadable).
  std::int32_t admitFreed(std::vector<std::string>& errors);
  void deleteAllStatDefs();
  std::int32_t readInStats(std::vector<std::string>& errors, std::int32_t acknowledge, std::int32_t* changed,
                           std::int32_t* removed);
  std::int32_t wouldCreateCycle(const hvBPMStatDef& definition, std::int32_t& cycle,
                                std::vector<std::string>& errors);
  // SafeOrdering from the kept order, up to date.
  std::int32_t keptOrder(std::vector<std::string>& order, std::vector<std::string>& errors,
                         std::int32_t refresh);

  // The definition table and its index of names.
  hvBPMStatDef* findByName(const std::string& name);
  void file(std::unique_ptr<hvBPMStatDef> definition);
  void unfile(std::uint32_t noteId);
  void indexName(const hvBPMStatDef& definition);
  void unindexName(const hvBPMStatDef& definition);
  // Definitions that wait for their name: refused ones of the table, and waiting documents outside it.
  void refuse(const hvBPMStatDef& definition);
  bool unrefuse(const hvBPMStatDef& definition);
  void wait(std::uint32_t noteId, const std::string& name);
  void unwait(std::uint32_t noteId);
  void unwant(const std::string& name, std::uint32_t noteId);
  void insertFront(std::vector<std::string>& errors, std::initializer_list<std::string> texts);
  std::string message(std::int32_t number);
  std::string platformError(OQSTATUS status);
  // Opens the store and hands a global parameter out; shared by the five getters.
  template <class Take>
  std::int32_t getGlobal(std::int32_t initMessage, std::vector<std::string>& errors, Take take);
  // Writes one item of the global parameters document; shared by the four setters.
  struct GlobalSetter;
  std::int32_t setGlobal(const GlobalSetter& setter, std::vector<std::string>& errors);

  std::unique_ptr<CHvpmLang> messages = std::make_unique<CHvpmLang>();
  std::int32_t initialised = 0;
  std::int32_t loaded = 0;
  std::unique_ptr<OQDatabase> database;
  std::string serverName;
  char databaseDirectory[257] = "";
  std::vector<std::string> addinTaskNames;
  std::vector<std::string> addinTaskDescriptions;
  std::vector<std::string> quilloStats;
  std::int32_t dbWriteInterval = 0;
  std::int32_t inMemUpdateInterval = 0;
  CAPIStr2Ref apiStr2Ref;
  CHvpmStatDocs docs{*messages, apiStr2Ref};
  std::map<std::uint32_t, std::unique_ptr<hvBPMStatDef>> statDefs;
  // By sub-statistic name, the note ids (ascending) of the definitions that list it: isSubstat is asked for
  // every definition of a load. Built when asked after statDefs changed.
  std::map<std::string, std::vector<std::uint32_t>> subStatUsers;
  bool subStatUsersStale = true;
  // Note ids of changed documents that took a name another definition holds: kept with status 4 so that a
  // later correction of the document is taken over, but out of name lookups and out of the graph.
  std::set<std::uint32_t> refused;
  // Documents never loaded because another definition held their name, by note id, with that name.
  std::map<std::uint32_t, std::string> waiting;
  // The note ids of the refused and waiting definitions that want a name: the lowest is read again once the
  // name is free.
  std::unordered_map<std::string, std::set<std::uint32_t>> wanting;
  // Names no definition holds any more since the last refresh.
  std::set<std::string> freed;
  // The note ids of the definitions that hold a name (refused ones excluded), ascending.
  std::unordered_map<std::string, std::set<std::uint32_t>> byName;
  std::vector<std::string> safeOrder;
  // The order kept since its last computation; every definition filed, removed or read again is touched.
  std::unique_ptr<CHvpmOrderGraph> orderGraph;
  // Set whenever a refresh or an operation of this store changed the definitions; the cached order is
  // computed again before it is handed out.
  bool orderStale = true;
  // The database's own time up to which changes have been taken over.
  OQDatetime lastRefresh;
  OQQuilloSession& quilloSession;
};
