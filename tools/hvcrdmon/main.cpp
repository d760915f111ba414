// hvcrdmon: the crash detection watchdog, started once by the utility without arguments.
#include <cstdio>

#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "watchdog.h"

int main() {
  int code = 0;
  try {
    const int init = hvMainInit();
    if (init != 0) {
      std::printf("%s\n", getHVMainErrorMessage());
    } else {
      code = WatchdogMain();
    }
    hvMainTerm();
  } catch (const HV_BAD_ALLOC&) {
    LogMessageLookUpLogDir("Failure allocating memory", "hvmain.log");
    return 1;
  }
  return code;
}
