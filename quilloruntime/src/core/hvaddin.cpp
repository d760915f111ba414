// The add-in skeleton: main, QuilloMain and the task main of the program.
#include "hvnrt/hvaddin.h"

#include <cstdio>
#include <string>

#include "hvnrt/hvQuilloThread.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"

namespace {
void exceptLine(const std::string& text) {
  LogMessageLookUpLogDir(text.c_str(), "hvexcept.log");
}
}  // namespace

HVNRT_API int QuilloMain(int argc, char** argv, int startupCode, HVTASKMAIN taskMain) {
  try {
    if (startupCode != 0) {
      std::printf("%s\n", getHVMainErrorMessage());
      std::fflush(stdout);
      return startupCode;
    }
    OQSetThrowAllErrorsGlobal(1);
    HVQuilloSession session;
    // Init throws its status when the session cannot be opened, so the task main never runs without one.
    session.Init(argc, argv);
    if (taskMain) taskMain(session.GetSession(), argc, argv);
    session.Term();
    return 0;
  } catch (OQSTATUS status) {
    exceptLine("OQSTATUS Exception Caught in QuilloMain(): " + std::to_string(status));
  } catch (HV_BAD_ALLOC&) {
    exceptLine("Bad Memory Allocation Exception caught in QuilloMain()");
  } catch (...) {
    exceptLine("UNKNOWN Exception Caught in QuilloMain()");
  }
  return 1;
}

HVNRT_API int hvAddinMain(int argc, char** argv, HVTASKMAIN taskMain, int (*startup)()) {
  try {
    int code = startup ? startup() : hvMainInit();
    int result = QuilloMain(argc, argv, code, taskMain);
    hvMainTerm();
    return result;
  } catch (HV_BAD_ALLOC&) {
    LogMessageLookUpLogDir("Failure allocating memory", "hvmain.log");
    return 1;
  }
}
