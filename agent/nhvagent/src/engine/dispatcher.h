// The command dispatcher: the commands of a trigger's escalation level run one after the other by their
// ids, each copy by its kind to one action; the per-trigger statistic; and the agent's own notifications
// (server check, tip of the day, agent traps).
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>

#include "hvnrt/hvcommand.h"
#include "hvnrt/hvtrigger.h"

// The last nonzero result of the level's commands, or 0. runActions 0 runs only the notifying commands.
std::uint16_t RunLevelCommands(trigger_info* trigger, std::int16_t runActions, const char* slotDatabase,
                               std::int16_t choice, OQQuilloSession& session);
std::uint16_t DispatchCommand(COMMAND_INFO* command, std::int16_t runActions, trigger_info* trigger,
                              std::int16_t choice, char* scratch, OQQuilloSession& session);
// Whether a command of this kind runs in the success and failure passes.
bool RunsInNotificationPasses(const COMMAND_INFO* command);
int IsQuilloServerRunning();
void SendTipMemo(int tip);
// The tip texts (1 to 30); empty outside.
std::string TipText(int tip);
std::uint16_t SendAgentTrap(const char* text, std::int32_t priority, std::int32_t ignored);
// The NT Log action.
std::uint16_t WriteEventLogEntry(COMMAND_INFO* command);
