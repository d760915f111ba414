// The start and end every add-in task of the suite shares: the runtime start-up, a process session around
// the program's own task main, and the two levels of handlers that keep any exception from leaving the
// program unrecorded.
#pragma once
#include <quillo/ocppq801.h>

#include "hvnrt/export.h"

// The one program-specific entry: runs the whole task on the calling thread.
typedef void (*HVTASKMAIN)(OQQuilloSession& session, int argc, char** argv);

// The task body: with a start-up code other than 0 prints getHVMainErrorMessage and returns the code;
// otherwise opens the process session and runs the task main in it. A session that cannot be opened never
// reaches the task main. An exception caught here is written to hvexcept.log and gives exit code 1.
HVNRT_API int QuilloMain(int argc, char** argv, int startupCode, HVTASKMAIN taskMain);

// main of an add-in program: start-up (hvMainInit unless a test hands its own), QuilloMain, hvMainTerm.
// An allocation failure that reaches this level writes "Failure allocating memory" to hvmain.log and gives 1.
HVNRT_API int hvAddinMain(int argc, char** argv, HVTASKMAIN taskMain, int (*startup)() = nullptr);
