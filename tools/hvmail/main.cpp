// hvmail <message> [/F:name] [/P:password] [/T:name] [/CC:name] [/S:subject] [/A:file] [/I:file]: sends one
// memo. Exit code 0 when the memo was handed on, 1 when it was not sent, 2 after a usage error.
#include <quillo/ocppq801.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hvnrt/hvQuilloThread.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "mailtool.h"

int main(int argc, char** argv) {
  try {
    const int init = hvMainInit();
    if (init != 0) {
      std::printf("%s\n", getHVMainErrorMessage());
      return init;
    }
    int code = kMailNotSent;
    OQSetThrowAllErrorsGlobal(1);
    HVQuilloSession session;
    try {
      session.Init(argc, argv);
      code = MailMain(std::vector<std::string>(argv + 1, argv + argc));
    } catch (OQSTATUS status) {
      LogMessageLookUpLogDir(
          formatText("OQSTATUS Exception Caught in QuilloMain(): %d", static_cast<int>(status)).c_str(),
          "hvexcept.log");
    } catch (const HV_BAD_ALLOC&) {
      LogMessageLookUpLogDir("Bad Memory Allocation Exception caught in QuilloMain()", "hvexcept.log");
    } catch (...) {
      LogMessageLookUpLogDir("UNKNOWN Exception Caught in QuilloMain()", "hvexcept.log");
    }
    session.Term();
    hvMainTerm();
    return code;
  } catch (const HV_BAD_ALLOC&) {
    LogMessageLookUpLogDir("Failure allocating memory", "hvmain.log");
    return 1;
  }
}
