// hvrecycl [/W:s] [/P:s] [/B:program] [/F:s] [/H:program] [/V:level] [/Z:n] [/M:n] [/Y:n] [/L:n] [/T:s]
// [/R:n]
//          [/S:name] [/D:dir] [/C:n] [/G:n]: recycles the local groupware server. The settings come first,
//          the
// switches over them, then a recycle.msg left in the logs directory; the server is stopped (or killed) and
// the recycle starter hvstart restarts it. Without /G: the server counts as a service while its service runs.
#include <cstdio>
#include <string>
#include <string_view>

#include "hvnrt/srvrcycl.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "os/svc.h"
#include "os/text.h"

namespace {
void usage() {
  std::puts(
      "usage: hvrecycl [/W:stop wait] [/P:restart wait] [/T:check interval] [/R:retries] [/F:program "
      "time-out]\n"
      "                [/B:batch program] [/H:action program] [/V:NONE|LIMITED|VERBOSE] [/Z:reboot]\n"
      "                [/M:send pages] [/Y:send traps] [/L:trap priority] [/S:server] [/D:data directory]\n"
      "                [/C:start Lookout] [/G:server is a service]");
}

bool serviceSwitchGiven(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && os::text::asciiEqual(std::string_view(argv[i]).substr(0, 3), "/G:")) return true;
  return false;
}

bool running(const std::string& service) {
  os::svc::Status status;
  return os::svc::query(service, status) == 0 && status.state != os::svc::State::Stopped;
}

// The server's service as the recycle names it: the "Service Name" setting, else the two default names.
std::int16_t serverRunsAsService() {
  char name[257] = "";
  if (GetParamStringEx("Service Name", name, "Quillo", HV_COMPONENT_BREVANT) && name[0])
    return running(name) ? 1 : 0;
  return running("ormala kessra server") || running("ormala quillo server") ? 1 : 0;
}
}  // namespace

int main(int argc, char** argv) {
  try {
    if (hvMainInit() != 0) std::printf("%s\n", getHVMainErrorMessage());
    ShowVersionStuff();
    if (GetParameters() != 0) {
      std::puts("The recycle settings hold no \"Notification Level\"; nothing was done.");
      return 1;
    }
    if (parseParameters(argc, argv) != 0) {
      usage();
      return 1;
    }
    ReadParametersFromFile();
    const std::int16_t service =
        serviceSwitchGiven(argc, argv) ? GetRecycleParameters().serviceFlag : serverRunsAsService();
    recycleServer(service);
    return 0;
  } catch (const HV_BAD_ALLOC&) {
    std::puts("hvrecycl: out of memory");
  } catch (...) {
    std::puts("hvrecycl: the recycle ended with an error; see hvexcept.log");
  }
  return 2;
}
