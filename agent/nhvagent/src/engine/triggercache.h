// The trigger table: every trigger document of every monitored database in memory, in one row per monitor
// thread and one cell per monitored database, kept current by the refresh thread, and walked once per
// cycle by each monitor thread.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>
#include <vector>

#include "docsearch.h"
#include "hvnrt/hvtrigger.h"

// One monitored database: its name as "MA Database List" gives it, its title, whether it still has to be
// loaded whole, how far its changes have been taken over, and its triggers by row (sorted by UniqueID
// without regard to case).
struct DatabaseSlot {
  std::string name;
  std::string title;
  bool isNew = true;
  TIMEDATE stamp{};
  std::vector<trigger_info*> cells[3];
  // Kept open by the refresh between its passes: a refresh then costs a query per database, not an open.
  QDBHANDLE refreshDb = 0;
  // The file loaded whole last and its identity: another file put in its place is loaded whole again.
  std::string filePath;
  std::uint64_t fileDevice = 0, fileInode = 0;
};

// The table itself; read and changed under the trigger table lock and the row locks.
std::vector<DatabaseSlot>& databaseSlots();

void BuildDatabaseList();
int IsNewDatabase(const std::string& name);
void RemoveDatabase(std::size_t slot);
// Mode 1 every slot whole; mode 0 the changed documents of each slot and the whole of new slots.
void LoadTriggers(int mode);
QSTATUS CacheTrigger(SearchContext* context, QNOTEID noteId);
// Reads a trigger document into node for evaluation; false when the task must stop first.
bool BuildTriggerNode(QNOTEHANDLE note, trigger_info* node, QNOTEID noteId, const std::string& database,
                      bool* replication);
void InsertTriggerNode(trigger_info* node, bool replication, std::size_t slot);
// The first node with the note id in the slot (every node of the table with note id 0) is freed.
void RemoveTrigger(QNOTEID noteId, std::int32_t slot);
// The live trigger of a monitored database (its slot's name, case ignored) by UniqueID: a copied or
// replicated monitor database holds triggers of the same id.
trigger_info* FindTrigger(const char* database, const char* uniqueId, int row);
// A record for BuildTriggerNode (malloc; null when memory runs out): zeroed but for its condition record,
// which BuildTriggerNode clears as far as the trigger's kind uses it.
trigger_info* AllocateTriggerNode();
void FreeTriggerNode(trigger_info* node);
// Frees all triggers and commands under every cache lock.
void FreeCaches();
void ResetStateFlags(trigger_info* node);
void StoreUserValue(const char* name, const char* value);
void RunCycleTriggers(int row, OQQuilloSession& session);
void ReduceCountdowns(std::int64_t minutes, int row);
// The body of "RefreshCacheThread".
void* RefreshCaches(OQQuilloSession& session, void* params, const int& stop);
// The row a trigger belongs to.
int TriggerRow(const trigger_info* node, bool replication);
// One refresh pass (what the refresh thread does after each wait).
void RefreshOnce(OQQuilloSession& session);
// The parameter documents' stamp, set by the initial load.
TIMEDATE& parameterStamp();
