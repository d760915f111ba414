// The agent's task main: start-up, the three monitor threads and their cycle, the waits, the status line,
// the tips and the crash detector, and the shutdown that joins every thread before anything is freed.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>

void AgentMain(OQQuilloSession& session, int argc, char** argv);
// 1 when the agent may run.
int InitializeAgent(OQQuilloSession& session);
void* MonitorThread(OQQuilloSession& session, void* params, const int& stop);
void MonitorCycle(std::uint32_t frequency, int thread, OQQuilloSession& session);
// Waits frequency - elapsed (at least 1) units of 40 seconds in 2-second sleeps; returns early at a stop.
void WaitForNextCycle(std::uint32_t frequency, std::int64_t elapsedMinutes);
void WaitOutIdleTime(int announce);
void SetMonitoringBusy(int on);
void SetAgentStatus(int code);
// takeGuard: the start-up's call, which takes the crash detector's guard first.
void StartCrashDetector(bool takeGuard = true);
void StartSnmpService();
void SendTipOfTheDay();
// 0 after the wait, 1 server not running, 88 stop requested.
int WaitForServerStart(std::uint32_t seconds);
void* RunAvailabilityStats(OQQuilloSession& session, void* params, const int& stop);
void StartAvailabilityThread(OQQuilloSession& session);
void ShutdownAgent();
// The name of a named object of the agent, with the partition number when partitioned.
const char* PartitionedName(const char* base, char* out, std::size_t size);
