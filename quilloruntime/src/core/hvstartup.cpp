// The start of the platform runtime on the suite's settings.
#include "hvnrt/hvstartup.h"
#include <quillo/nquillo.h>

#include <cstdlib>

#include "hvnrt/hvtext.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/ui.h"

// Returns 1 once the runtime is up. Both failures show a message box first and then return 0, so
// the caller need not tell the user again.
HVNRT_C int InitQuillo(void) {
  HV_GUARD_BEGIN
  char partition[32] = "";
  // A partition chosen earlier (1 or more) wins over the one found here.
  if (IsPartitionedString(partition) && hvGetPartition() < 1) hvSetPartitionExt(std::atoi(partition));
  char ini[256] = "";
  GetParamStringEx("Quillo.ini Location", ini, "Quillo", HV_COMPONENT_BREVANT);
  // Guarantees a terminator whatever the read left in the last byte, so at most 255 characters of
  // the path count.
  ini[sizeof ini - 1] = 0;
  if (!ini[0]) {
    os::ui::messageBox(
        "\"Quillo.ini Location\" variable not set.\nIf this is a partitioned server, make sure the "
        "environment variable \"QUILLOPARTITION\" is set to the appropriate value.",
        "Error", os::ui::Buttons::Ok, os::ui::Icon::Error, os::ui::Answer::Ok);
    return 0;
  }
  // The setting is native text, so it is converted to the platform's character set before the
  // runtime gets it. 0 means success.
  if (qcRuntimeInit(hvnrt_text::platformText(ini).c_str()) != 0) {
    os::ui::messageBox("Could not initialize quillo.\nCannot continue.", "Error", os::ui::Buttons::Ok,
                       os::ui::Icon::Error, os::ui::Answer::Ok);
    return 0;
  }
  return 1;
  HV_GUARD_END
}

HVNRT_C int SetQuilloExeDir(void) {
  return 1;
}
