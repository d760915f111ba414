// hvstats: the availability statistics of this groupware server. The monitor agent runs AvailabilityStats on
// its "AvailabilityStatsThread" for its whole life and hands changed settings to UpdateAvailStatsParameters
// from every parameter refresh, the first time before it starts that thread. The service logs "Up" and "Down"
// records, and once a day at the calculation time computes the availability over the last 1, 7, 30, 91 and
// 365 days on a thread of its own, stores it as a "Statistics Report" and publishes it as the statistics of
// the facility "Availability".
#pragma once
#include <quillo/ocppq801.h>

#define HVSTATS_API __attribute__((visibility("default")))

// Runs until the task stops or the feature is switched off. intervalMinutes: how often the service is up
// (the agent's "Precision"); calculationTime: a time of day such as "11:45 PM"; dataDirectory: where
// hvstats.qsf and hvstatus.qsf lie (empty: the server's data directory).
extern "C" HVSTATS_API void AvailabilityStats(int intervalMinutes, char* calculationTime,
                                              char* dataDirectory);
// Stores new settings for the running service; the directory is not used. statusDatabase 1 keeps the
// status log in hvstatus.qsf, anything else in hvstats.qsf.
extern "C" HVSTATS_API void UpdateAvailStatsParameters(int intervalMinutes, char* calculationTime,
                                                       int enabled, char* directory, int statusDatabase);
// The body of "CalculateStatsThread": one calculation.
HVSTATS_API void* CalculateStatsThread(OQQuilloSession& session, void* parameters, const int& stopFlag);
