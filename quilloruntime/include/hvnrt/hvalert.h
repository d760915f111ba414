// The monitor agents' documents in the Lookout hub database: an alert with its coloured history, the note
// that an agent started, and the time of an agent's last evaluation.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>

#include "hvnrt/export.h"

// Writes or updates the alert document that alertIds names (16 bytes, in and out; all zero: none yet, and
// the new document's universal id comes back there). Priority 4 deletes the alert. The message is changed in
// place (line breaks become blanks). 0, or the status when the hub database cannot be reached or the document
// cannot be written (that failure is also reported in the server's log).
HVNRT_C std::int32_t HVAlert(const char* hubServer, const char* thisServer, char* message,
                             std::int32_t priority, std::int32_t logToServerLog, const QUNID* triggerUnid,
                             std::uint32_t* alertIds, OQQuilloSession& session, const char* dbName,
                             std::int32_t triggerKind, std::int32_t agentDown);
// A document telling the hub that this server's agent started; 0 or a platform status.
HVNRT_C std::int32_t SendStartAlert(const char* hubServer, const char* thisServer, OQQuilloSession& session);
// The time of the last evaluation, at most once a minute per process; running 0 marks the agent as stopped
// and is always written. 0 or a platform status.
HVNRT_C std::int32_t SendLastEvaluationAlert(const char* hubServer, const char* thisServer,
                                             OQQuilloSession& session, std::int32_t running);
