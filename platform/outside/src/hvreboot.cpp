// hvreboot REBOOT_GRACEFUL|REBOOT_IMMEDIATE [text]: restarts the machine through the runtime, which runs the
// administrator's configured restart command and logs each step to reboot.log in the logs directory. The
// groupware server is left to the restart: a graceful and an immediate request differ only in the log.
#include <cstdio>
#include <string>

#include "hvrt/hvgen.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "os/text.h"

int main(int argc, char** argv) {
  try {
    if (argc < 2 || (!os::text::asciiEqual(argv[1], "REBOOT_GRACEFUL") &&
                     !os::text::asciiEqual(argv[1], "REBOOT_IMMEDIATE"))) {
      std::puts("usage: hvreboot REBOOT_GRACEFUL|REBOOT_IMMEDIATE");
      return 1;
    }
    if (hvMainInit() != 0) std::printf("%s\n", getHVMainErrorMessage());
    char logs[256] = "";
    GetParamStringEx("Logs Directory", logs, "Logs", HV_COMPONENT_BREVANT);
    const std::string log = logs[0] ? std::string(logs) + "/reboot.log" : std::string("reboot.log");
    std::string text = std::string("Reboot requested: ") + argv[1];
    if (argc > 2 && argv[2][0]) text += std::string(" (") + argv[2] + ")";
    LogRebootMessage(text.c_str(), log.c_str());
    GenReboot(nullptr, logs);
    return 0;
  } catch (const HV_BAD_ALLOC&) {
    std::puts("hvreboot: out of memory");
  } catch (...) {
    std::puts("hvreboot: the reboot ended with an error; see hvexcept.log");
  }
  return 2;
}
