// nhvrboot: the reboot add-in task, loaded by the server; a banner to the server log, then a graceful
// reboot through hvreboot.
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "rboot.h"

int main(int argc, char** argv) {
  try {
    const int code = RebootTaskMain(argc, argv, hvMainInit());
    hvMainTerm();
    return code;
  } catch (const HV_BAD_ALLOC&) {
    LogMessageLookUpLogDir("Failure allocating memory", "hvmain.log");
    return 1;
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw;
  }
}
