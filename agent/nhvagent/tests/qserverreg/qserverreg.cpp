// Test helper, loaded through EXTMGR_ADDINS: inside qserver it registers the server in the process map under
// "QSERVER", the registration that the monitor agent checks before it starts. Every other process that
// loads it (the agent, the tests) is left alone.
#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <quillo/qstatus.h>
#include <unistd.h>

#include <memory>

#include "hvrt/hvmain.h"
#include "hvrt/hvprocid.h"
#include "os/proc.h"
#include "os/text.h"

namespace {
// The map stays attached while the server runs, so its registration stays readable.
std::unique_ptr<HvProcessMap> g_map;
}  // namespace

extern "C" __attribute__((visibility("default"))) QSTATUS MainEntryPoint(void) {
  if (!os::text::asciiEqual(os::proc::currentProgramName(), "qserver")) return 0;
  // The server's partition is that of its data directory, as the agent finds it from the same settings.
  char dir[QMAXPATH_OUT] = "";
  OSGetDataDirectory(dir);
  int partition = hvGetPartitionForDataDir(dir);
  hvSetPartition(partition < 0 ? 0 : partition);
  g_map = std::make_unique<HvProcessMap>();
  int added = g_map->AddProcess(static_cast<int>(::getpid()), "QSERVER");
  std::int32_t pid = 0;
  int found = g_map->GetPSInstanceNum("QSERVER", &pid);
  AddInLogMessageText(added == 0 && found == 1 ? "Test extension: QSERVER registered"
                                               : "Test extension: QSERVER not registered",
                      0);
  return added == 0 ? 0 : 1;
}
