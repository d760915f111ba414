// Runs a stored agent of a database on the local server and reports the run, with the agent's own run data
// and log, in "hvrunagt.log" of a directory.
#pragma once
#include <cstdint>

#include "hvnrt/export.h"

// 0 when the agent ran, else the status of the first platform call that failed. Messages go to standard
// output (toServerLog 0) or to the server log.
HVNRT_C std::uint16_t HVRunAgent(const char* dbPath, const char* agentName, const char* reportDirectory,
                                 int toServerLog);
