// A server task for the server's tests: shows its state in a status line, records every "tell" text in the
// status line, and ends when told to stop. "--ignore-quit" makes it ignore the stop request (and SIGTERM
// with "--ignore-term"), so the server's forced end can be tested.
#include <quillo/nquillo.h>
#include <quillo/qnet.h>
#include <signal.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  bool ignoreQuit = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignore-quit") == 0) ignoreQuit = true;
    if (std::strcmp(argv[i], "--ignore-term") == 0) signal(SIGTERM, SIG_IGN);
  }
  if (qcRuntimeInit(nullptr) != 0) return 3;
  QHANDLE line = AddInCreateStatusLine("TestTask");
  AddInSetStatusLine(line, "Idle");
  std::string last;
  for (;;) {
    bool stop = qcTaskIdle();
    char cmd[256];
    while (qcTaskGetCommand(cmd, sizeof cmd)) {
      last = cmd;
      AddInSetStatusLine(line, ("Told: " + last).c_str());
    }
    if (stop && !ignoreQuit) break;
  }
  qcRuntimeTerm();
  return 7;
}
