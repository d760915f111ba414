// A stop request of the server for the process that asks for it, as a server hands one to its task: the read
// end of a control pipe in QUILLO_TASK_FD and the line "QUIT". The platform reads the pipe from the first
// stop check of a process on, so this must come before any other: call it inside a death test of the
// threadsafe style, whose child runs in a process of its own.
#pragma once
#include <quillo/qnet.h>
#include <unistd.h>

#include <string>

#include "os/env.h"

namespace stoptest {

inline bool requestStop() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  os::env::set("QUILLO_TASK_FD", std::to_string(fds[0]));
  if (::write(fds[1], "QUIT\n", 5) != 5) return false;
  for (int i = 0; i < 1000 && !qcTaskShouldStop(); ++i) ::usleep(2000);
  return qcTaskShouldStop() != 0;
}

}  // namespace stoptest
