// The poll of one server. BUSY and RESTRICTED are answers, not failures: they count as up unless the
// notification step in force says otherwise.
#include "serverinfo.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/text.h"
#include "responsetime.h"
#include "zlglobal.h"

namespace {
constexpr std::size_t kNameMax = 255;
std::atomic<PingFunction> g_ping{nullptr};
std::atomic<MaintenanceCheck> g_maintenance{nullptr};

std::string cutName(const std::string& name) {
  return name.size() > kNameMax ? name.substr(0, kNameMax) : name;
}
}  // namespace

void SetPingFunction(PingFunction f) {
  g_ping = f;
}

void PublishMaintenanceCheck(MaintenanceCheck check) {
  g_maintenance = check;
}

void GetClockTime(std::int64_t& seconds, std::uint32_t& millis) {
  os::clock::WallTime t = os::clock::now();
  seconds = t.seconds;
  millis = t.millis;
}

std::uint32_t PingRemoteServer(const char* server, std::uint32_t& loadIndex, std::uint32_t& responseTime) {
  HV_GUARD_BEGIN
  LogMsg(3, "Attempting remote connection for Server %s", server);
  std::int64_t s0, s1;
  std::uint32_t m0, m1;
  GetClockTime(s0, m0);
  PingFunction ping = g_ping.load();
  QSTATUS status = ping ? ping(server, &loadIndex, nullptr) : hvNSPingServer(server, &loadIndex, nullptr);
  GetClockTime(s1, m1);
  LogMsg(3, "Remote connection completed for Server %s", server);
  std::int64_t ms = (s1 - s0) * 1000 - m0 + m1;
  responseTime = ms < 0 ? 0 : static_cast<std::uint32_t>(ms);
  return status & 0x3FFF;
  HV_GUARD_END_PASS_STATUS
}

const char* StatusTextOfState(std::uint32_t state) {
  switch (state) {
    case kStateResponding:
    case kStateThresholdExceeded:
      return "RESPONDING";
    case kStateNotResponding:
      return "NOT RESPONDING";
    case kStateScheduled:
      return "SCHEDULED FOR MAINTENANCE";
    case kStateBusy:
      return "BUSY";
    case kStateRestricted:
      return "RESTRICTED";
    default:
      return "";
  }
}

CServerInfo::CServerInfo(const std::string& n, std::uint32_t id, bool a)
    : name(cutName(n)), noteId(id), active(a) {}

std::uint32_t CServerInfo::Check() {
  HV_GUARD_BEGIN
  std::uint32_t newState = kStateNone, status = 0;
  if (IsInMaintenance()) {
    newState = kStateScheduled;
    LogMsg(2 | kLogConsole, "Server %s is scheduled for maintenance", name.c_str());
  } else if (active) {
    LogMsg(2 | kLogConsole, "Checking Server %s", name.c_str());
    std::uint32_t measured = 0, load = loadIndex;
    status = PingRemoteServer(name.c_str(), load, measured);
    loadIndex = load;
    ResponseTimeLogger& rt = responseTimeLogger();
    if (status == 0) {
      responseTime = measured;
      rt.AddResponseTime(name, static_cast<std::int32_t>(measured));
      std::uint32_t threshold = taskParameters().responseThreshold.load();
      if (measured > threshold) {
        newState = kStateThresholdExceeded;
        LogMsg(2 | kLogConsole, "Server %s is responding, response time of %u; threshold (%u ms) exceeded",
               name.c_str(), measured, threshold);
      } else {
        newState = kStateResponding;
        LogMsg(2 | kLogConsole, "Server %s is responding, response time of %u", name.c_str(), measured);
      }
    } else if (status == kStatusBusy || status == kStatusRestricted) {
      LogMsg(2 | kLogConsole,
             status == kStatusBusy ? "Server %s responded with a BUSY signal."
                                   : "Server %s responded as RESTRICTED.",
             name.c_str());
      newState = status == kStatusBusy ? kStateBusy : kStateRestricted;
      if (!BusyCountsAsUp() && downCount >= notifyThreshold)
        rt.AddResponseTime(name, ResponseTimeLogger::kMissingResponse);
    } else {
      newState = kStateNotResponding;
      if (downCount >= notifyThreshold) rt.AddResponseTime(name, ResponseTimeLogger::kMissingResponse);
      // The platform's text only when the line is written.
      if (LogLevel() >= 2)
        LogMsg(2 | kLogConsole, "Server %s is NOT RESPONDING: %s", name.c_str(),
               hvnrt_text::statusText(status).c_str());
    }
  }
  SetState(newState, status);
  return status;
  HV_GUARD_END_PASS_STATUS
}

std::uint32_t CServerInfo::SetState(std::uint32_t newState, std::uint32_t status) {
  std::uint32_t before = checkedState;
  if (newState == kStateNone) return before;
  checkedState = newState;
  if (newState != kStateBusy && newState != kStateRestricted)
    state = newState;
  else
    state = notificationSteps.empty() || BusyCountsAsUp() ? kStateResponding : kStateNotResponding;
  lastStatus = status;
  return before;
}

bool CServerInfo::IsInMaintenance() const {
  MaintenanceCheck check = g_maintenance.load();
  if (!check) return false;
  for (std::uint32_t id : maintenanceProfiles)
    if (check(id)) return true;
  return false;
}

bool CServerInfo::BusyCountsAsUp() const {
  if (notificationSteps.empty()) return true;
  // The step in force: the one at the down count, else the greatest below it, else the smallest.
  auto it = notificationSteps.upper_bound(downCount);
  if (it == notificationSteps.begin()) return it->second;
  return std::prev(it)->second;
}

bool CServerInfo::IsUp(Which which) const {
  std::uint32_t s = which == kCurrent ? checkedState : notifiedState;
  if (s == kStateResponding || s == kStateThresholdExceeded) return true;
  if (s != kStateBusy && s != kStateRestricted) return false;
  return BusyCountsAsUp();
}

bool CServerInfo::StateChanged() const {
  if (IsUp(kPrevious) && IsUp(kCurrent)) return false;
  return notifiedState != state;
}

void CServerInfo::Update(const std::string& newName, bool isActive) {
  if (!os::text::iequal(newName, name)) name = cutName(newName);
  active = isActive;
  if (!isActive) {
    lastStatus = 0;
    downCount = 0;
    notifyThreshold = 0;
    responseTime = 0;
    state = checkedState = notifiedState = 0;
  }
}

bool CServerInfo::Notify() {
  if (((notifiedState == kStateNone || notifiedState == kStateScheduled) && state != kStateNotResponding) ||
      (!StateChanged() && state != kStateNotResponding)) {
    downCount = 0;
    notifiedState = state;
    return false;
  }
  if (!IsUp(kCurrent)) {
    notifiedState = state;
    ++downCount;
  } else {
    if (notificationSteps.empty())
      LogMsg(1 | kLogConsole, "No Notification profile assigned to Server %s", name.c_str());
    downCount = 0;
    notifiedState = state;
  }
  return true;
}

void CServerInfo::AddNotificationStep(std::int32_t retries, bool busyUp) {
  notificationSteps[retries] = busyUp;
  notifyThreshold = std::min(notifyThreshold, retries);
}

void CServerInfo::ClearNotificationSteps() {
  notificationSteps.clear();
  notifyThreshold = 0;
}
