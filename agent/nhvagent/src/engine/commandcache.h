// The command cache: every command document of hvcmd.qsf as a command record, by UniqueID, kept current by
// the refresh thread; firing threads run a private copy of a command by its id.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <memory>

#include "docsearch.h"
#include "hvnrt/hvcommand.h"
#include "hvnrt/hvtrigger.h"

// Mode 1 every command document; mode 0 those changed since the last load.
void LoadCommands(int mode);
QSTATUS CacheCommand(SearchContext* context, QNOTEID noteId);
// Removes the command with the note id (every command for 0); the caller holds the command cache lock.
void RemoveCommand(QNOTEID noteId);
// 1 when the command was not run, else the dispatcher's result.
std::uint16_t ExecuteCommandById(const char* slotDatabase, const char* commandId, std::int16_t runActions,
                                 trigger_info* trigger, std::int16_t choice, OQQuilloSession& session);
// A copy of the cached command (null when it is not cached), for tests and the console.
std::unique_ptr<COMMAND_INFO> CopyCachedCommand(const char* commandId);
std::size_t CachedCommandCount();
