// qrouter [=<settings file>]: the mail router task. It routes the mailboxes every RouterInterval ms and at
// once when told "route", until its server tells it to stop.
#include <quillo/nquillo.h>
#include <quillo/qnet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "mail/mail.h"
#include "os/text.h"

namespace {

long routerInterval() {
  char buf[32] = {};
  if (!OSGetEnvironmentString("RouterInterval", buf, sizeof buf)) return 500;
  char* end = nullptr;
  long v = std::strtol(buf, &end, 10);
  return end == buf || v < 0 ? 500 : v;
}

}  // namespace

int main(int argc, char** argv) {
  const char* ini = argc > 1 && argv[1][0] == '=' ? argv[1] + 1 : nullptr;
  if (qcRuntimeInit(ini) != 0) return 1;
  QHANDLE line = AddInCreateStatusLine("Router");
  AddInSetStatusLine(line, "Idle");
  AddInLogMessageText("Mail Router started", 0);
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last;  // none: the first pass runs at start, however recent the boot
  for (;;) {
    bool asked = false;
    char cmd[256];
    while (qcTaskGetCommand(cmd, sizeof cmd))
      if (os::text::asciiEqual(std::string_view(cmd).substr(0, 5), "route")) asked = true;
    if (asked || !last || Clock::now() - *last >= std::chrono::milliseconds(routerInterval())) {
      AddInSetStatusLine(line, "Routing mail");
      quillo::mail::routerPass({}, nullptr);
      AddInSetStatusLine(line, "Idle");
      last = Clock::now();
    }
    if (qcTaskIdle()) break;
  }
  AddInLogMessageText("Mail Router shutdown", 0);
  qcStatusLineDelete(line);
  qcRuntimeTerm();
  return 0;
}
