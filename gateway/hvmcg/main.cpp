// hvmcg, the service "Halvern Messaging Center": receives the monitoring programs' event messages and
// delivers them by kind.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <future>

#include "gateway.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"

namespace {
constexpr int kServiceThreadJoinMs = 130000;
constexpr std::uint32_t kMainDonePollMs = 500;

// Upper limit of the start's wait for the receiver; after it the start reports success even if the
// receiver has not settled.
constexpr int kSettleMs = 10000;

// The order of the members matters: the gateway keeps a reference to the frame, so the frame is
// built first and destroyed last. The frame's log callback uses the gateway, so it may be called
// only once both exist.
struct Program {
  std::promise<void> settled;
  gateway::ServiceFrame frame{hvmcg::kServiceName, [this](const std::string& line) { gateway.log(line); }};
  hvmcg::Gateway gateway{frame, {.settled = [this] { settled.set_value(); }}};
  HVThreadInfo serviceThread;
};

void* serviceThreadBody(void* p, const int&) {
  HV_GUARD_BEGIN
  auto* program = static_cast<Program*>(p);
  const std::uint32_t code = program->gateway.run();
  // A gateway that could not listen returns a code other than 0, which is handed to the frame
  // here.
  if (code != 0) program->frame.workerEnded(code);
  HV_GUARD_END_NOTHROW
  return nullptr;
}
}  // namespace

int main() {
  std::setlocale(LC_ALL, "");
  Program program;
  gateway::ServiceFrame::Work work;
  work.start = [&program] {
    program.serviceThread.SetTitle("ServiceThread");
    program.serviceThread.SetFunction(&serviceThreadBody);
    program.serviceThread.SetParams(&program);
    // The thread object belongs to Program and is joined in main, so it must not clean itself up.
    program.serviceThread.SetAutoCleanup(false);
    if (HVCreateThread(&program.serviceThread) != 1) return false;
    // Running is reported once the receiver listens (or has failed and stops the service).
    program.settled.get_future().wait_for(std::chrono::milliseconds(kSettleMs));
    return true;
  };
  work.finish = [&program] {
    while (!program.gateway.mainDone()) GenSleep(kMainDonePollMs);
  };
  const os::Result r = program.frame.runDispatcher(std::move(work));
  if (r != os::err::kOk) {
    std::fprintf(stderr, "hvmcg: not started as the service \"%s\" (%u)\n", hvmcg::kServiceName,
                 static_cast<unsigned>(r));
    return static_cast<int>(r);
  }
  // Program lives on main's stack and the service thread uses it, so the thread has to be joined
  // or destroyed before main returns.
  if (program.serviceThread.Join(kServiceThreadJoinMs) == 0) {
    program.serviceThread.Destroy();
    program.gateway.log("Service thread did not stop and was terminated.");
  }
  return 0;
}
