// The Lookout task's main: its single instance, status line, three work threads and their shutdown.
#pragma once
#include <quillo/ocppq801.h>

constexpr const char* kLookoutVersion = "28.01";
constexpr const char* kLookoutTaskWord = "HV AZL";

// Runs the task until the server asks it to end or the shutdown flag is set. 0; a forced shutdown (a thread
// that does not end) and a single-instance mutex that cannot be made end the process with exit code 1.
int AddInMain(OQQuilloSession& session);
// The task main that hvAddinMain runs.
void LookoutTaskMain(OQQuilloSession& session, int argc, char** argv);
// Sets the monitor's stop flag and then the task's shutdown flag.
void LookoutShutdown();
// The single-instance mutex's name: "HVAZL" and the partition number when partitioned.
std::string InstanceMutexName();
