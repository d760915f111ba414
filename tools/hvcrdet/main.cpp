// hvcrdet <agent pid>: the crash detection utility, started by the monitor agent beside itself. The
// argument is not read.
#include <clocale>
#include <cstdio>

#include "crdetect.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "os/ui.h"

int main() {
  try {
    std::setlocale(LC_ALL, "");
    if (hvMainInit() != 0) {
      os::ui::messageBox(getHVMainErrorMessage(), "Error", os::ui::Buttons::Ok, os::ui::Icon::Error,
                         os::ui::Answer::Ok);
      return 1;
    }
    const int code = CrashDetectorMain();
    hvMainTerm();
    return code;
  } catch (const HV_BAD_ALLOC&) {
    LogMessageLookUpLogDir("Failure allocating memory", "hvmain.log");
  }
  return 1;
}
