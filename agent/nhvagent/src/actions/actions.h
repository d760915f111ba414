// The actions of the command kinds (every kind but NT Log, which lives with the dispatcher): notifications,
// server and program actions, database and file actions; each takes its own copy of the command and runs
// under the action lock. Result: 0 success, 69 refused, else the failing call's status. They are called
// through DispatchCommand only, their one prologue: no action runs once the task must stop, and a thrown
// error is recorded there and fails its command.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins.h"

// Fills the action table and the hub, memo and mail-database services of the agent where none is set.
void RegisterActions();

std::uint16_t SendPagerMessage(const ActionCall& call);
std::uint16_t SendMail(const ActionCall& call);
std::uint16_t SendSnmpTrap(const ActionCall& call);
std::uint16_t RaiseConsoleAlert(const ActionCall& call);
std::uint16_t SendVrxEvent(const ActionCall& call);
std::uint16_t RunConsoleCommand(const ActionCall& call);
std::uint16_t StartProgram(const ActionCall& call);
std::uint16_t RunAgentCommand(const ActionCall& call);
std::uint16_t SleepCommand(const ActionCall& call);
std::uint16_t RestartAddinTask(const ActionCall& call);
std::uint16_t KillProcessCommand(const ActionCall& call);
std::uint16_t RebootServer(const ActionCall& call);
std::uint16_t RecycleServer(const ActionCall& call);
std::uint16_t MoveFiles(const ActionCall& call);
std::uint16_t NewReplicaCommand(const ActionCall& call);
std::uint16_t MoveRemoveDocuments(const ActionCall& call);
std::uint16_t ChangeAcl(const ActionCall& call);

// The object text of condition n (0 or 1) of a Compound trigger.
std::string CompoundConditionObject(const trigger_info* trigger, int n);
// A note id from its hexadecimal text, read from the last character to the first; 0 for any other text.
std::uint32_t ParseHexNoteId(std::string_view text);
// The arguments of a recycle command, in the recycle program's order, absent options left out.
std::vector<std::string> RecycleArguments(const RECYCLE_COMMAND_INFO& r);

// Helpers the action units share.
namespace actions {
// The success line "Halvern Monitor : %s command executed: %s".
void logExecuted(const COMMAND_INFO* command, const std::string& description);
// A text with its action variables replaced, within capacity bytes (terminator included).
std::string substituted(std::string_view text, std::size_t capacity);
// A value that must stand as one name; a refused one is logged with the command and the field.
bool singleName(const COMMAND_INFO* command, const char* field, const std::string& value);
// Whether a file path lies inside the data directory or the logs directory (links resolved).
bool insideAllowedDirectories(const std::string& path);
// The database a command's field names, as the platform's calls are to take it; nullopt when refused, with
// the refusal logged. `text` is the field as the document holds it; with `capacity` its action variables are
// filled in, on each side of the document's own "!!" and within capacity bytes, and none may add a server.
// "Server!!path" naming another server stays that server's (it resolves the path below its own data
// directory and checks this server's access there); refused when `create`, since a new database is made
// here. Any other name is a file of this server's data directory, given relative to it with its links, ".."
// and spelling resolved as the platform resolves them: a name that leads out of it is refused.
std::optional<std::string> commandDatabase(const COMMAND_INFO* command, const char* field,
                                           std::string_view text, std::size_t capacity, bool create = false);
// True once per process run for each channel: its "disabled" line is logged only the first time.
bool firstDisabledNotice(int channel);
enum { kPagingChannel, kSnmpChannel, kGatewayChannel, kHubChannel, kVrxChannel, kChannels };

// Releases the action lock for a long wait; on leaving the scope takes it again and sets the action
// environment of the firing anew, since other firings may have run commands meanwhile.
class ActionLockRelease {
 public:
  ActionLockRelease(trigger_info* trigger, std::int16_t choice, bool release = true);
  ~ActionLockRelease();
  ActionLockRelease(const ActionLockRelease&) = delete;
  ActionLockRelease& operator=(const ActionLockRelease&) = delete;

 private:
  trigger_info* trigger_;
  std::int16_t choice_;
  bool released_;
};
}  // namespace actions
