// The plug-in tables and their defaults.
#include "plugins.h"

#include "actions/actionenv.h"
#include "actions/actions.h"
#include "agent.h"
#include "docsearch.h"
#include "engine/commandcache.h"
#include "engine/dispatcher.h"
#include "engine/evaluate.h"
#include "engine/firing.h"
#include "engine/triggercache.h"
#include "evaluators/evaluators.h"
#include "evaluators/hvavail.h"
#include "evaluators/hvrepl.h"
#include "hvnrt/hvcommand.h"
#include "hvrt/hvunit.h"
#include "hvstats/hvstats.h"
#include "os/path.h"
#include "os/text.h"
#include "params.h"

namespace {
// An action whose unit is not part of this agent refuses its command.
std::uint16_t actionNotBuilt(const ActionCall& call) {
  logAgent(
      formatText("Halvern Monitor : ERROR - %s command not executed: %s (this action is not part of this "
                 "agent)",
                 CommandLabel(call.command->kind), call.command->Description));
  // 69 is the refusal status of the action contract in plugins.h, so the dispatcher's caller sees
  // a command that did not run and never a success.
  return 69;
}

bool isMonitorDatabase(const std::string& fileName) {
  // Only base names are compared, after the slot's separators are made native: a slot "mon/a.qsf"
  // matches the file name "A.QSF". Databases of the same name in different directories are
  // therefore not told apart.
  for (const DatabaseSlot& slot : databaseSlots())
    if (os::text::iequal(os::path::baseName(os::path::toNative(slot.name)), fileName)) return true;
  return false;
}

// Adapts the event log writer to the CommandAction signature; trigger, choice and session are not
// passed on.
std::uint16_t ntLogAction(const ActionCall& call) {
  return WriteEventLogEntry(call.command);
}

// The engine's own services: wired from the start, and again by a registration after the table was reset.
void wireEngine(AgentServices& s) {
  // Each entry is set only while empty, so a function that a unit or a test put there earlier
  // survives a later registration.
  if (!s.startFiring) s.startFiring = StartFiringThread;
  if (!s.sendOutcome) s.sendOutcome = SendOutcomeMessage;
  if (!s.isMonitorDatabase) s.isMonitorDatabase = isMonitorDatabase;
}
}  // namespace

AgentServices& agentServices() {
  // The initialiser runs once, at the first call, so the engine's entries are there even before
  // RegisterAgentPlugins. The other entries stay null until then.
  static AgentServices services = [] {
    AgentServices s;
    wireEngine(s);
    return s;
  }();
  return services;
}

EvaluatorTable& evaluatorTable() {
  static EvaluatorTable table;
  return table;
}

ActionTable& actionTable() {
  static ActionTable table;
  return table;
}

const char* CommandLabel(std::int32_t kind) {
  switch (kind) {
    case NTLOG_COMMAND:
      return "NT Log";
    case CONSOLE_COMMAND:
      return "HVAlert";
    case VRX_COMMAND:
      return "VRX Event";
    case SERVER_COMMAND:
      return "Server Console";
    case PROGRAM_COMMAND:
      return "Start Program";
    case AGENT_COMMAND:
      return "Run Agent";
    case KILL_COMMAND:
      return "Kill Process";
    case ACL_COMMAND:
      return "ACL Change Event";
    // The remaining kinds are labelled by the name of their form. A kind without a form gives
    // "Unknown", so the result is never null and can go straight into a %s.
    default: {
      const char* form = CommandFormName(kind);
      return form ? form : "Unknown";
    }
  }
}

void RegisterAgentPlugins() {
  HV_GUARD_BEGIN
  RegisterTriggerEvaluators();
  RegisterReplicationEvaluators();
  RegisterAvailabilityEvaluator();
  // These handlers are assigned outright, so each registration restores them, unlike the services
  // and actions below, which keep an entry already set.
  DocumentHandlers& documents = documentHandlers();
  documents.readCommand = CacheCommand;
  documents.readTrigger = CacheTrigger;
  documents.readParameters = ReadParameters;
  documents.removeTrigger = RemoveTrigger;
  documents.removeCommand = RemoveCommand;
  AgentServices& services = agentServices();
  wireEngine(services);
  if (!services.availabilityStats) services.availabilityStats = AvailabilityStats;
  if (!services.updateAvailStatsParameters) services.updateAvailStatsParameters = UpdateAvailStatsParameters;
  RegisterOwnEvaluators();
  RegisterActionEnvironment();
  RegisterActions();
  ActionTable& actions = actionTable();
  if (!actions.run[NTLOG_COMMAND]) actions.run[NTLOG_COMMAND] = ntLogAction;
  for (int k = 0; k < kCommandKinds; ++k) {
    // Kinds 4, 5 and 17 get no refusing default. Their entries stay null unless a registration
    // above filled them, so code that indexes the table must not count on a function there.
    if (k == 4 || k == 5 || k == 17) continue;
    // This has to come after RegisterActions: the refusal only fills what is still empty, and an
    // action registered before it is kept.
    if (!actions.run[k]) actions.run[k] = actionNotBuilt;
  }
  HV_GUARD_END
}
