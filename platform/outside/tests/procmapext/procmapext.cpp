// The API monitor's extension registers the server, and the service program that runs it, in the partition's
// process map when it loads into qserver; the recycle finds the server there. The recycle's tests load this
// stand-in through EXTMGR_ADDINS for that part alone.
#include <quillo/nquillo.h>

#include <memory>

#include "hvrt/hvprocid.h"
#include "os/proc.h"
#include "os/text.h"

namespace {
struct Registration {
  Registration() {
    if (!os::text::asciiEqual(os::proc::currentProgramName(), "qserver")) return;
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
