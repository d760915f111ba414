// hvcrdet <agent pid>: the crash detection utility, started by the monitor agent beside itself. The
// argument is not read. hvcrdet configure: the configuration sheet on the terminal alone, for an
// administrator who sets the utility up without one running.
#include <clocale>
#include <cstdio>

#include <string_view>

#include "crdetect.h"
#include "crdsheet.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "os/ui.h"

int main(int argc, char** argv) {
  try {
    std::setlocale(LC_ALL, "");
    if (hvMainInit() != 0) {
      os::ui::messageBox(getHVMainErrorMessage(), "Error", os::ui::Buttons::Ok, os::ui::Icon::Error,
                         os::ui::Answer::Ok);
      return 1;
    }
    const bool configure = argc > 1 && std::string_view(argv[1]) == "configure";
    const int code = configure ? ConfigureCrashDetection() : CrashDetectorMain();
    hvMainTerm();
    return code;
  } catch (const HV_BAD_ALLOC&) {
    LogMessageLookUpLogDir("Failure allocating memory", "hvmain.log");
  }
  return 1;
}
