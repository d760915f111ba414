// statusline: the status lines of the processes of a data directory, rows of its state file; a handle is
// the row id, and a process changes only its own lines.
#include <errno.h>
#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <unistd.h>

#include <string>

#include "admin/statefile.h"

using namespace quillo;

extern "C" {

QUILLO_API QHANDLE AddInCreateStatusLine(const char* taskName) {
  return admin::StateFile().addStatusLine(::getpid(), taskName ? taskName : "");
}

QUILLO_API void AddInSetStatusLine(QHANDLE line, const char* text) {
  if (!line) return;
  admin::StateFile().setStatusText(line, ::getpid(), text ? text : "");
}

QUILLO_API void AddInSetStatusText(const char* text) {
  admin::StateFile sf;
  if (!sf) return;
  int64_t pid = ::getpid();
  QHANDLE line = sf.defaultStatusLine(pid);
  if (!line) {
    line = sf.addStatusLine(pid, program_invocation_short_name);
    if (line) sf.makeDefault(line, pid);
  }
  if (line) sf.setStatusText(line, pid, text ? text : "");
}

QUILLO_API void qcStatusLineDelete(QHANDLE line) {
  if (!line) return;
  admin::StateFile().deleteStatusLine(line, ::getpid());
}

QUILLO_API void AddInSetDefaultStatusLine(QHANDLE line) {
  // Only a line of this process can become its default.
  if (line) admin::StateFile().makeDefault(line, ::getpid());
}

}  // extern "C"
