// The portmapper of this machine for the tests that register a program with it (they hold the ctest
// RESOURCE_LOCK "rpcbind": one registration of a program per machine): the rpcbind that answers on
// 127.0.0.1:111, or one started now as a child ("rpcbind -f -w", which needs root) and stopped when the
// fixture goes.
//
//   hvtest::Rpcbind& rpc = hvtest::rpcbind();
//   if (!rpc.ready()) GTEST_SKIP() << rpc.why();
#pragma once
#include <string>

#include "os/proc.h"

namespace hvtest {

class Rpcbind {
 public:
  static constexpr char kProgram[] = "/usr/sbin/rpcbind";
  // Uses the portmapper that answers, else starts rpcbind and waits (up to 10 s) until it answers.
  Rpcbind();
  // Stops the rpcbind it started.
  ~Rpcbind();
  Rpcbind(const Rpcbind&) = delete;
  Rpcbind& operator=(const Rpcbind&) = delete;

  // True when a portmapper answers on 127.0.0.1:111.
  static bool answers();
  bool ready() const { return ready_; }
  // Why none answers (for the skip message).
  const std::string& why() const { return why_; }

 private:
  bool ready_ = false;
  std::string why_;
  os::proc::Process child_;
};

// The test program's one fixture, made at the first call.
Rpcbind& rpcbind();

}  // namespace hvtest
