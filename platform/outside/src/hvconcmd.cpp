// hvconcmd "<command>" <server>: sends one console command to a groupware server and prints its reply, as the
// uninstaller tells an add-in task to quit ("t hvagent q"). Exit code 0 when the server answered, 1 when it
// could not be asked (the reason on standard error), 2 after a usage error. The platform runtime starts on
// the settings file of the installation's partition ("Quillo.ini Location"), whose identity the server
// checks.
#include <quillo/nquillo.h>
#include <quillo/qnet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvstartup.h"
#include "hvnrt/hvtext.h"

int main(int argc, char** argv) {
  if (argc != 3 || !argv[1][0] || !argv[2][0]) {
    std::fputs("usage: hvconcmd \"<command>\" <server>\n", stderr);
    return 2;
  }
  const bool started = InitQuillo() == 1;
  QMEMHANDLE reply = 0;
  const QSTATUS status = hvQSFRemoteConsole(argv[2], argv[1], &reply);
  if (status != 0) {
    std::fprintf(stderr, "hvconcmd: %s: %s\n", argv[2], hvnrt_text::statusText(status).c_str());
    if (started) qcRuntimeTerm();
    return 1;
  }
  if (reply) {
    if (const char* text = static_cast<const char*>(qcMemLock(reply))) {
      std::string native = hvnrt_text::nativeText(text);
      std::printf("%s\n", native.c_str());
      qcMemUnlock(reply);
    }
    qcMemFree(reply);
  }
  if (started) qcRuntimeTerm();
  return 0;
}
