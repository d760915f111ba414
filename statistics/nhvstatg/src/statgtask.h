// The statistics task: one instance per partition, a consumer of the API monitor's record ring, driving the
// library's Controls on its timed cycles (reload, update, publish, report, wake-up interval) on the main
// thread while the thread "mainProcess" hands every API record to Controls.
#pragma once
#include <quillo/ocppq801.h>

// The task main: 0, or -1 when the single-instance mutex cannot be made.
int StatGAddinMain(OQQuilloSession& session);
void StatGTaskMain(OQQuilloSession& session, int argc, char** argv);
