// The Replication Readiness and Replication Integrity triggers: what the agent hands the replication check
// of hvnrt and what it makes of its answers (the problems a trigger watches for, the differing documents by
// escalation level). One check runs at a time in the process, under the agent's replication-check lock.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hvnrt/hvQuilloThread.h"
#include "hvnrt/hvtrigger.h"

// 1 when the readiness check found a problem the trigger watches for (readyWork1 holds them), else 0.
int CheckReplicationReadiness(trigger_info* trigger, int thread, OQQuilloSession& session);
// Writes the error lines of the problems no trigger selects (unknown servers, a missing file, a platform
// error) and returns the mask of the selected problems found.
std::uint32_t ReportReadinessProblems(std::uint32_t bits, std::uint32_t status, trigger_info* trigger,
                                      const std::string& thisServer, const char* kindName);

// 1 when documents of the two replicas differ at least ReplicaThreshold times and some were reported at a
// level, else 0. cycleFlag 1 in the monitor cycle (a document that stays different climbs a level), 0 when
// a firing thread evaluates again (the documents are only marked).
int CheckReplicationIntegrity(trigger_info* trigger, int thread, int cycleFlag, OQQuilloSession& session);
// Puts the note ids of compareDocs's values (four counts, then the ids by category) into the state's
// note-id map and into resultTexts and results by each document's level.
void RecordIntegrityDifferences(const std::vector<std::int32_t>& values, trigger_info* trigger,
                                int cycleFlag);

// The body of both document-check threads: hvCheckRepDocThread (a test may collect otherwise).
HVQUILLOTHREADFUNC& repDocThreadBody();

// Sets the evaluators of both kinds where none is registered.
void RegisterReplicationEvaluators();
