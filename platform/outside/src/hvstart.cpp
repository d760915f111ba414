// hvstart /T:s /R:n /W:s /P:s /M:n /Y:n /L:n /Z:n /G:n /C:n /V:level /H:program /B:program /F:s: the recycle
// starter. Started by the recycle once the server is down, it takes the settings, the recycle's switches over
// them, starts the server as a program or a service and waits until it answers.
#include <cstdio>

#include "hvnrt/srvrcycl.h"
#include "hvrt/hvmain.h"

int main(int argc, char** argv) {
  try {
    if (hvMainInit() != 0) std::printf("%s\n", getHVMainErrorMessage());
    // Without a notification level in the settings the starter still has the recycle's /V: switch.
    GetParameters();
    if (parseParameters(argc, argv) != 0) {
      std::puts(
          "usage: hvstart /T:s /R:n /W:s /P:s /M:n /Y:n /L:n /Z:n /G:n /C:n /V:level /H:prog /B:prog /F:s");
      return 1;
    }
    StartQuilloServer();
    return 0;
  } catch (const HV_BAD_ALLOC&) {
    std::puts("hvstart: out of memory");
  } catch (...) {
    std::puts("hvstart: the restart ended with an error; see hvexcept.log");
  }
  return 2;
}
