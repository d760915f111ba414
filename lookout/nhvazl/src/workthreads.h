// The task's three work threads: the watch thread with its monitor cycle, the hub thread and the
// response-time thread.
#pragma once
#include <quillo/ocppq801.h>

void* LookoutThread(OQQuilloSession& session, void* params, const int& stop);
void* RunHubThread(OQQuilloSession& session, void* params, const int& stop);
void* RunRTThread(OQQuilloSession& session, void* params, const int& stop);

// What the hub thread runs once the server list is ready; none: it waits for the task to stop.
using HubBody = void (*)(OQQuilloSession& session);
void SetHubBody(HubBody body);
