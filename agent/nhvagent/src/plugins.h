// Where the parts of the monitor that live in other units plug into the agent: the availability statistics
// of hvstats, the Lookout hub's alerts, memos and the agent's mail database, the action environment of each
// trigger kind, the evaluators of the trigger kinds and the actions of the command kinds. Each entry has a
// default that does what can be done without its unit and says so in the server log; the unit that brings
// the real function sets the entry (in its registration function, called from RegisterAgentPlugins).
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>

#include "hvnrt/hvcommand.h"
#include "hvnrt/hvtrigger.h"

struct AgentServices {
  // hvstats: runs until the task stops or the feature is switched off; new settings at every refresh.
  void (*availabilityStats)(int interval, char* calculationTime, char* directory) = nullptr;
  void (*updateAvailStatsParameters)(int interval, char* calculationTime, int enabled, char* directory,
                                     int useStatusDb) = nullptr;
  // The Lookout hub (alert id: 16 bytes, in and out).
  std::int32_t (*hvAlert)(const char* hub, const char* server, char* message, std::int32_t priority,
                          std::int32_t logToServerLog, const QUNID* triggerUnid, std::uint32_t* alertIds,
                          OQQuilloSession& session, const char* dbName, std::int32_t kind,
                          std::int32_t agentDown) = nullptr;
  std::int32_t (*sendStartAlert)(const char* hub, const char* server, OQQuilloSession& session) = nullptr;
  std::int32_t (*sendLastEvaluationAlert)(const char* hub, const char* server, OQQuilloSession& session,
                                          std::int32_t running) = nullptr;
  // Memos and the agent's own mail database.
  std::uint16_t (*sendMemo)(char* from, const char* sendTo, const char* copyTo, char* subject,
                            const char* body, const char* attach, const char* import, const char* mailServer,
                            const char* mailDatabase, const char* thisServer, std::int32_t logAndLock,
                            char* errorText, std::uint16_t deliveryReport) = nullptr;
  void (*deleteAllMailDocuments)(const char* path, std::int32_t lock) = nullptr;
  // The action variables of one trigger kind (its condition record, the suffix "", "1" or "2", and the
  // escalation level less one, which the kinds with results per level take).
  void (*kindEnvironment[HV_TRIGGER_KINDS])(std::int32_t kind, const TRIGGER_CONDITION* condition,
                                            const char* suffix, int levelIndex) = {};
  // The engine's side of an outcome: the firing thread of one escalation level, and the notification of a
  // state's outcome (0 cleared). Wired to the engine from the start.
  void (*startFiring)(trigger_info* trigger, int thread, const char* slotDatabase, int level) = nullptr;
  void (*sendOutcome)(int outcome, trigger_info* trigger, const char* slotDatabase,
                      OQQuilloSession& session) = nullptr;
  // True when a file name (without directory, case ignored) is that of a monitored database.
  bool (*isMonitorDatabase)(const std::string& fileName) = nullptr;
};
AgentServices& agentServices();

// What an evaluator is handed: the trigger instance (currentState set), the monitor thread, the monitored
// database of its slot, the shared-search list of the cycle (Database triggers) and whether it may join it.
struct EvalCall {
  trigger_info* trigger;
  int thread;
  const char* slotDatabase;
  trigger_info** sharedList;
  int mayShare;
  OQQuilloSession* session;
};
// Evaluator results: the processing routine calls TriggerFired for kEvalTrue. An evaluator that decides
// for several triggers at once (a shared search) calls TriggerFired itself and returns kEvalFalse.
enum : int { kEvalFalse = 0, kEvalTrue = 1, kEvalNotEvaluated = -1 };
typedef int (*TriggerEvaluator)(const EvalCall& call);

struct EvaluatorTable {
  // The condition of one instance, by kind. Application (0) and User (4) are the agent's own.
  TriggerEvaluator evaluate[HV_TRIGGER_KINDS] = {};
  // Evaluates every object a wildcard or sub-directory search finds as an instance of its own (its state
  // node by the object's name), calling TriggerFired and MaintainTriggerState for each.
  void (*expandWildcard)(const EvalCall& call, const char* directory, const char* objectName,
                         int subDirectories) = nullptr;
  // Builds the full path of a condition with a location into its fullPath field.
  void (*buildConditionPath)(std::int32_t kind, TRIGGER_CONDITION* condition) = nullptr;
  // One scan of the server log for the Database triggers of the list (linked by sharedNext).
  void (*sharedSearch)(trigger_info* list, int thread, OQQuilloSession& session) = nullptr;
  // The whole processing of a Compound trigger.
  void (*processCompound)(const EvalCall& call) = nullptr;
};
EvaluatorTable& evaluatorTable();

// What an action is handed: its own copy of the command, the firing trigger (the firing thread's copy), the
// message choice (2 firing, 1 failure, 0 success) and the thread's session. Result: 0 success, 69 refused,
// else the failing call's status.
struct ActionCall {
  COMMAND_INFO* command;
  trigger_info* trigger;
  std::int16_t choice;
  OQQuilloSession* session;
};
typedef std::uint16_t (*CommandAction)(const ActionCall& call);
inline constexpr int kCommandKinds = 21;
struct ActionTable {
  CommandAction run[kCommandKinds] = {};
};
ActionTable& actionTable();

// Fills every empty entry with its default; called once at start-up (and by tests).
void RegisterAgentPlugins();
// The label of a command kind in log lines ("NT Log", "Mail", ...).
const char* CommandLabel(std::int32_t kind);
