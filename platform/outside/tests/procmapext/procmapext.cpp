// The API monitor's extension registers the server, and the service program that runs it, in the partition's
// process map when it loads into qserver; the recycle and the monitor agent find the server there. Their
// tests load this stand-in through EXTMGR_ADDINS for that part alone.
#include <quillo/nquillo.h>

#include <memory>

#include "hvrt/hvmain.h"
#include "hvrt/hvprocid.h"
#include "os/proc.h"
#include "os/text.h"

namespace {
struct Registration {
  Registration() {
    if (!os::text::asciiEqual(os::proc::currentProgramName(), "qserver")) return;
    // qserver runs outside its data directory, where no settings file names the partition: the map is that
    // of the data directory's partition, as the suite's programs find it from the same settings.
    if (hvGetPartition() == -1) {
      char dir[QMAXPATH_OUT] = "";
      OSGetDataDirectory(dir);
      int partition = hvGetPartitionForDataDir(dir);
      hvSetPartition(partition < 0 ? 0 : partition);
    }
    map = std::make_unique<HvProcessMap>();
    map->AddCurProcess();
    auto parent = os::proc::parentPid(os::proc::currentPid());
    if (!parent) return;
    auto info = os::proc::query(*parent);
    if (info && os::text::asciiEqual(os::proc::programName(info->exePath), "qservice"))
      map->AddProcess(static_cast<int>(*parent), "qservice");
  }
  ~Registration() {
    if (map) map->RemoveCurProcess();
  }
  std::unique_ptr<HvProcessMap> map;
};
Registration g_registration;
}  // namespace

extern "C" __attribute__((visibility("default"))) QSTATUS MainEntryPoint(void) {
  return 0;
}
