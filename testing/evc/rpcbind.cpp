/*
 * Provides a portmapper on this machine: one that already answers is used, else a child process is
 * started and probed until it replies, exits or 10 seconds pass. The outcome is left in ready_ or
 * why_.
 */
#include "testing/rpcbind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace hvtest {

// Asks the portmapper on loopback for its own port; pmap_getport gives 0 on failure, which never
// matches.
bool Rpcbind::answers() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return pmap_getport(&a, PMAPPROG, PMAPVERS, IPPROTO_UDP) == PMAPPORT;
}

Rpcbind::Rpcbind() {
  if (answers()) {
    ready_ = true;
    return;
  }
  if (::access(kProgram, X_OK) != 0) {
    why_ = std::string(kProgram) + " is not installed";
    return;
  }
  os::proc::StartOptions o;
  o.searchPath = false;
  o.inheritHandles = false;
  // With -f rpcbind stays in the foreground, so child_ remains the serving process.
  if (os::proc::start({kProgram, "-f", "-w"}, o, &child_) != os::err::kOk) {
    why_ = "rpcbind could not be started";
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (answers()) {
      ready_ = true;
      return;
    }
    if (!child_.running()) {
      why_ = "rpcbind ended at once with code " + std::to_string(child_.exitCode()) +
             " (it needs root to take port 111)";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why_ = "rpcbind did not answer within 10 seconds";
}

Rpcbind::~Rpcbind() {
  // A portmapper that was already answering leaves child_ unstarted and is not stopped here.
  if (!child_.valid() || !child_.running()) return;
  ::kill(static_cast<pid_t>(child_.pid()), SIGTERM);
  if (child_.wait(10000) != os::sync::Wait::Signaled) child_.terminate(1);
}

Rpcbind& rpcbind() {
  static Rpcbind fixture;
  return fixture;
}

}  // namespace hvtest
