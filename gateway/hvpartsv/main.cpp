// hvpartsv, the service "Halvern Port Mapper": tells network clients the partition stored for a key.
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <future>

#include "hvrt/hvlogs.h"
#include "os/thread.h"
#include "portmapper.h"

namespace {
// Longer than a worker takes to see the stop: the serving loop looks every 100 ms and then waits for the
// turns running, each bounded by the frame deadline.
constexpr std::uint32_t kWorkerJoinMs = 35000;
constexpr int kSettleMs = 10000;
}  // namespace

int main() {
  std::setlocale(LC_ALL, "");
  hvpartsv::Settings settings;
  gateway::ServiceFrame frame(hvpartsv::kServiceName, [&settings](const std::string& line) {
    if (!settings.logPath.empty()) LogMessage(line.c_str(), settings.logPath.c_str());
  });
  os::thread::Thread worker;
  gateway::ServiceFrame::Work work;
  std::promise<void> settled;
  work.start = [&] {
    settings = hvpartsv::readSettings();
    os::thread::Options options;
    options.title = "PortMapWorker";
    if (os::thread::Thread::start(
            [&](os::thread::StopToken) {
              frame.workerEnded(hvpartsv::runWorker(frame, settings, [&settled] { settled.set_value(); }));
            },
            options, worker) != os::err::kOk)
      return false;
    // Running is reported once the worker listens (or has failed and stops the service).
    settled.get_future().wait_for(std::chrono::milliseconds(kSettleMs));
    return true;
  };
  // Stopped is reported once the worker has closed its listener, so a service started again can bind.
  work.finish = [&worker] { worker.join(kWorkerJoinMs); };
  const os::Result r = frame.runDispatcher(std::move(work));
  if (r != os::err::kOk) {
    std::fprintf(stderr, "hvpartsv: not started as the service \"%s\" (%u)\n", hvpartsv::kServiceName,
                 static_cast<unsigned>(r));
    return static_cast<int>(r);
  }
  if (!worker.join(kWorkerJoinMs)) {
    // The worker still serves a client that neither writes nor closes: the service has stopped anyway.
    std::fflush(nullptr);
    ::_exit(0);
  }
  return 0;
}
