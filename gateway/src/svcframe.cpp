/*
 * Runs a program as a single service and lets its working thread be paused and stopped. The
 * dispatcher calls serviceMain, which registers control, reports the start, launches the work and
 * then blocks on terminate_ until a stop arrives from a control, a refused report or the worker
 * itself. Two events and three atomic flags carry the state between threads: the worker passes
 * gate and sleep, while control and requestStop change what these see. The functions at the end
 * read global settings with fallbacks.
 */
#include "gateway/svcframe.h"

#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"

namespace gateway {

using os::svc::State;

ServiceFrame::ServiceFrame(std::string name, Log log) : name_(std::move(name)), log_(std::move(log)) {
  // Both events are manual reset: terminate_ starts unsignalled and stays set once a stop comes,
  // while open_ starts set, so the gate lets the worker through until the first pause.
  os::sync::Event::create("", true, false, terminate_);
  os::sync::Event::create("", true, true, open_);
}

os::Result ServiceFrame::runDispatcher(Work work) {
  work_ = std::move(work);
  return os::svc::runDispatcher({{name_, [this](std::vector<std::string>) { serviceMain(); }}});
}

bool ServiceFrame::report(State state, std::uint32_t win32, std::uint32_t specific, std::uint32_t checkPoint,
                          std::uint32_t waitHint) {
  os::svc::Status s;
  s.type = os::svc::OwnProcess;
  s.state = state;
  s.controlsAccepted = state == State::StartPending
                           ? 0u
                           : os::svc::AcceptStop | os::svc::AcceptPauseContinue | os::svc::AcceptShutdown;
  // A non-zero specific code overrides win32: workerEnded(12) leads to end(0, 12), reported as
  // exit code 1066 with service code 12.
  s.win32ExitCode = specific != 0 ? os::err::kServiceSpecific : win32;
  s.serviceExitCode = specific;
  s.checkPoint = checkPoint;
  s.waitHint = waitHint;
  bool ok;
  {
    // One lock covers both steps, so last_ matches the latest status handed over; the state is
    // kept even when no handler is registered.
    std::lock_guard l(reportLock_);
    last_ = state;
    ok = registered_ && status_.set(s);
  }
  if (!ok && registered_) {
    log("======> SetServiceStatus failed, stopping the service");
    requestStop();
  }
  return ok;
}

State ServiceFrame::lastState() const {
  std::lock_guard l(reportLock_);
  return last_;
}

void ServiceFrame::requestStop() {
  running_ = false;
  log("======> StopService setting termination event - service is exiting");
  terminate_.set();
  // Set before the gate opens, so a thread that open_ wakes in gate() finds the stop.
  stop_ = true;
  open_.set();
}

void ServiceFrame::workerEnded(std::uint32_t code) {
  // Stored before the stop is requested, because serviceMain reads it after terminate_ wakes it.
  workerCode_ = code;
  if (!stop_.load()) requestStop();
}

bool ServiceFrame::gate() {
  while (!stop_.load() && open_.wait(os::sync::kInfinite) != os::sync::Wait::Signaled) {
  }
  return !stop_.load();
}

bool ServiceFrame::sleep(std::uint32_t ms) {
  if (ms > 0) terminate_.wait(ms);
  return !stop_.load();
}

void ServiceFrame::control(std::uint32_t code) {
  HV_GUARD_BEGIN
  switch (code) {
    case os::svc::Stop:
      // Reported before requestStop wakes serviceMain, so this pending state cannot follow its
      // Stopped report.
      report(State::StopPending, 0, 0, 1, 5000);
      log("======> Received STOP command from SCM");
      requestStop();
      return;
    case os::svc::Pause:
      if (running_.load() && !paused_.load()) {
        report(State::PausePending, 0, 0, 1, 1000);
        open_.reset();
        paused_ = true;
        // A stop that came between the check and the reset must still find the gate open.
        if (stop_.load()) open_.set();
        report(State::Paused);
        return;
      }
      break;
    case os::svc::Continue:
      if (running_.load() && paused_.load()) {
        report(State::ContinuePending, 0, 0, 1, 1000);
        paused_ = false;
        open_.set();
        report(State::Running);
        return;
      }
      break;
    case os::svc::Interrogate:
      // Running also while paused; before the start is over and after a stop, the state as it is.
      if (running_.load()) {
        report(State::Running);
        return;
      }
      break;
    case os::svc::Shutdown:
      return;
    default:
      break;
  }
  // Controls that change nothing, such as a second Pause, repeat the latest state.
  report(lastState());
  HV_GUARD_END
}

void ServiceFrame::end(std::uint32_t win32, std::uint32_t specific) {
  stop_ = true;
  open_.set();
  if (registered_) report(State::Stopped, win32, specific);
}

void ServiceFrame::serviceMain() {
  HV_GUARD_BEGIN
  if (os::svc::registerHandler(
          name_, [this](std::uint32_t c) { control(c); }, status_) != os::err::kOk) {
    end(os::err::kNotAServiceProcess, 0);
    return;
  }
  registered_ = true;
  if (!report(State::StartPending, 0, 0, 1, 5000) || !terminate_.valid() || !open_.valid() ||
      !report(State::StartPending, 0, 0, 2, 1000)) {
    end(os::err::kServiceStartFailed, 0);
    return;
  }
  if (!work_.start || !work_.start()) {
    end(os::err::kServiceStartFailed, 0);
    return;
  }
  // The stop can come from the working thread before the start is over; it then wins.
  running_ = !stop_.load();
  if (running_.load() && !report(State::Running)) {
    end(os::err::kServiceStartFailed, 0);
    return;
  }
  while (terminate_.wait(os::sync::kInfinite) != os::sync::Wait::Signaled) {
  }
  log("======> ServiceMain - received terminate event - service is shutting down");
  // The worker's code is read only after finish returns, so one stored meanwhile still counts.
  if (work_.finish) work_.finish();
  end(0, workerCode_.load());
  HV_GUARD_END
}

}  // namespace gateway

namespace gateway {
std::string logFilePath(const std::string& name, const std::string& fallbackDir) {
  std::string dir = settingText("Logs Directory", "Brevant\\Logs").value_or(fallbackDir);
  if (dir.empty()) return name;
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir + name;
}

std::int32_t settingInRange(const char* name, const char* section, std::int32_t low, std::int32_t high,
                            std::int32_t fallback) {
  int v = 0;
  // Out-of-range values are replaced, not clamped: with bounds 1 to 10, a stored 11 gives the
  // fallback, not 10.
  if (GetGlobalParamInt(name, &v, section) != 1 || v < low || v > high) return fallback;
  return v;
}

std::optional<std::string> settingText(const char* name, const char* section) {
  char buffer[257] = "";
  if (GetGlobalParamString(name, buffer, section) != 1 || buffer[0] == '\0') return std::nullopt;
  return std::string(buffer);
}
}  // namespace gateway
