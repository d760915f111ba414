// A server task built on the object interface for the add-in tests: two status lines, server-log lines, and
// "tell" texts shown on its second line (which becomes the default) until the server asks it to stop.
#include <quillo/ocppq801.h>

#include <string>

int main(int argc, char** argv) {
  OQQuilloSession session;
  if (session.Initialize(801, argc, argv) != 0) return 3;
  OQServerAddin addin, worker;
  if (session.GetServerAddin(addin, "Addin Task", "Initializing") != 0) return 4;
  if (session.GetServerAddin(worker, "Addin Worker", "Waiting") != 0) return 4;
  addin.AppendLogMessage("Addin Task: loaded at 100% %s");
  addin.SetStatusLineText("Idle");
  while (!addin.Idle()) {
    char cmd[256];
    while (qcTaskGetCommand(cmd, sizeof cmd)) worker.SetDefaultStatusLineText(std::string("Told: ") + cmd);
  }
  addin.AppendLogMessage(addin.ShouldAddinTerminate() ? "Addin Task: asked to stop" : "Addin Task: lost");
  return 0;
}
