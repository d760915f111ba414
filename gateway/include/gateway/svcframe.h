// The service frame the gateway's programs share: the dispatcher entry, status reports, the control table,
// the pause gate and the stop event. A program gives it the start of its working thread and what its service
// main does after the stop; the working thread passes the gate between units of work and sleeps on the stop.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "os/svc.h"
#include "os/sync.h"

namespace gateway {

class ServiceFrame {
 public:
  struct Work {
    // Starts the working thread; false when it cannot (the service then ends with the system's error).
    std::function<bool()> start;
    // Runs on the service main's thread after the stop event, before Stopped is reported.
    std::function<void()> finish;
  };
  using Log = std::function<void(const std::string&)>;

  // A frame that is not run as a service (a bench, a test of the working thread) still has its stop event,
  // gate and flags; it reports nothing.
  ServiceFrame(std::string name, Log log);
  ServiceFrame(const ServiceFrame&) = delete;
  ServiceFrame& operator=(const ServiceFrame&) = delete;

  // The program entry: runs the dispatcher with the one service. 0 once the service has reported Stopped,
  // else the dispatcher's code (1510 when the program was not started by the service table).
  os::Result runDispatcher(Work work);

  // One status report of a service of its own process: no controls while StartPending, else stop, pause and
  // continue, and shutdown; a service-specific code goes with the Win32 code 1066. A refused report stops
  // the service. True when recorded.
  bool report(os::svc::State state, std::uint32_t win32 = 0, std::uint32_t specific = 0,
              std::uint32_t checkPoint = 0, std::uint32_t waitHint = 0);
  // Clears the running flag, signals the stop event, sets the stop flag; opens the gate, so a paused thread
  // sees the stop.
  void requestStop();
  // The working thread ended by itself with `code`: the service stops and reports it as its specific code.
  void workerEnded(std::uint32_t code);

  bool stopRequested() const { return stop_.load(); }
  bool paused() const { return paused_.load(); }
  bool running() const { return running_.load(); }
  // Between units of work: waits while paused; false once the stop is requested.
  bool gate();
  // Sleeps ms (a layer wait, scaled by the time factor) or until the stop; false once the stop is requested.
  bool sleep(std::uint32_t ms);
  // The state of the latest report.
  os::svc::State lastState() const;
  const std::string& name() const { return name_; }

  // The control table (public for the dispatcher's callback).
  void control(std::uint32_t code);

 private:
  void serviceMain();
  void end(std::uint32_t win32, std::uint32_t specific);
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  std::string name_;
  Log log_;
  Work work_;
  os::svc::StatusHandle status_;
  bool registered_ = false;
  os::sync::Event terminate_;  // manual reset, signalled by the stop
  os::sync::Event open_;       // the gate: set while the working thread may go on
  std::atomic<bool> stop_{false}, running_{false}, paused_{false};
  std::atomic<std::uint32_t> workerCode_{0};
  mutable std::mutex reportLock_;
  os::svc::State last_ = os::svc::State::StartPending;
};

}  // namespace gateway

namespace gateway {
// A log file's path: the directory of the global setting Brevant\Logs "Logs Directory", else `fallbackDir`,
// joined to `name` with one separator.
std::string logFilePath(const std::string& name, const std::string& fallbackDir);
// Reads the global number `name` of `section`: the stored value when it lies in [low, high], else `fallback`.
std::int32_t settingInRange(const char* name, const char* section, std::int32_t low, std::int32_t high,
                            std::int32_t fallback);
// The global text `name` of `section`; nullopt when missing or empty.
std::optional<std::string> settingText(const char* name, const char* section);
}  // namespace gateway
