// The poll of one server. BUSY and RESTRICTED are answers, not failures: they count as up unless the
// notification step in force says otherwise.
#include "serverinfo.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"
#include "notifications.h"
#include "os/clock.h"
#include "os/text.h"
#include "responsetime.h"
#include "zlglobal.h"

namespace {
constexpr std::size_t kNameMax = 255;
// Atomic because a ping may run on any thread while the function is being replaced; each reader
// loads the pointer once and works with that copy.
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

namespace {
// Shared by the logged ping and the one taken ahead, so both measure alike. It writes no log line,
// which is what lets PingAhead run outside the cycle's order.
std::uint32_t timedPing(const char* server, std::uint32_t& loadIndex, std::uint32_t& responseTime) {
  std::int64_t s0, s1;
  std::uint32_t m0, m1;
  GetClockTime(s0, m0);
  PingFunction ping = g_ping.load();
  QSTATUS status = ping ? ping(server, &loadIndex, nullptr) : hvNSPingServer(server, &loadIndex, nullptr);
  GetClockTime(s1, m1);
  // Adds the difference of the seconds to that of the milliseconds: from 10 s 900 ms to 11 s 50 ms
  // is 1000 - 900 + 50 = 150. The signed 64-bit result can turn negative when the wall clock is
  // set back during the call, and then counts as 0.
  std::int64_t ms = (s1 - s0) * 1000 - m0 + m1;
  responseTime = ms < 0 ? 0 : static_cast<std::uint32_t>(ms);
  return status & 0x3FFF;
}
}  // namespace

std::uint32_t PingRemoteServer(const char* server, std::uint32_t& loadIndex, std::uint32_t& responseTime) {
  HV_GUARD_BEGIN
  LogMsg(3, "Attempting remote connection for Server %s", server);
  std::uint32_t status = timedPing(server, loadIndex, responseTime);
  LogMsg(3, "Remote connection completed for Server %s", server);
  return status;
  HV_GUARD_END_PASS_STATUS
}

// The load index goes in as a starting value and comes back in the outcome. The server object is
// not needed, so Check can apply the result later.
PingOutcome PingAhead(const std::string& server, std::uint32_t loadIndex) {
  PingOutcome out;
  out.loadIndex = loadIndex;
  out.status = timedPing(server.c_str(), out.loadIndex, out.responseTime);
  return out;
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

// Maintenance is tested first and applies to inactive servers too. A server neither in maintenance
// nor active keeps kStateNone, which SetState ignores, so its states stay as they were.
std::uint32_t CServerInfo::Check(const PingOutcome* pinged) {
  HV_GUARD_BEGIN
  std::uint32_t newState = kStateNone, status = 0;
  if (IsInMaintenance()) {
    newState = kStateScheduled;
    LogMsg(2 | kLogConsole, "Server %s is scheduled for maintenance", name.c_str());
  } else if (active) {
    LogMsg(2 | kLogConsole, "Checking Server %s", name.c_str());
    std::uint32_t measured = 0, load = loadIndex;
    if (pinged) {
      // Taken side by side with the cycle's other pings; its lines are written here, in the cycle's order.
      LogMsg(3, "Attempting remote connection for Server %s", name.c_str());
      status = pinged->status;
      load = pinged->loadIndex;
      measured = pinged->responseTime;
      LogMsg(3, "Remote connection completed for Server %s", name.c_str());
    } else {
      status = PingRemoteServer(name.c_str(), load, measured);
    }
    loadIndex = load;
    ResponseTimeLogger& rt = responseTimeLogger();
    if (status == 0) {
      // Updated only by a successful answer; after a failed poll it still shows the last good
      // time.
      responseTime = measured;
      rt.AddResponseTime(name, static_cast<std::int32_t>(measured));
      std::uint32_t threshold = taskParameters().responseThreshold.load();
      // The threshold itself is still in order: with 500 ms, a time of 500 is responding and 501
      // is exceeded. Both count as up.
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
      // A missing response spoils the average of the whole period, so it is recorded only once the
      // outage has lasted long enough: with a notifyThreshold of 2, a down count of 1 adds nothing
      // and 2 adds the marker. A busy server must also count as down.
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

// Keeps two views of one poll: checkedState holds the exact answer, while state turns busy or
// restricted into responding or not responding. BusyCountsAsUp depends on downCount, so this must
// run before Notify changes the count.
std::uint32_t CServerInfo::SetState(std::uint32_t newState, std::uint32_t status) {
  std::uint32_t before = checkedState;
  if (newState == kStateNone) return before;
  checkedState = newState;
  if (newState != kStateBusy && newState != kStateRestricted)
    state = newState;
  else
    state = stepProfiles.empty() || BusyCountsAsUp() ? kStateResponding : kStateNotResponding;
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

// The answer can change during an outage as the down count passes from one step to the next.
bool CServerInfo::BusyCountsAsUp() const {
  if (stepProfiles.empty()) return true;
  // The step in force: the one at the down count, else the greatest below it, else the smallest.
  auto it = stepProfiles.upper_bound(downCount);
  // With steps 0, 3 and 10 and a down count of 5, upper_bound finds 10 and the step before it, 3,
  // is in force; a count of 3 gives 3 as well. With steps 2 and 5 and a count of 0 there is none
  // before, so 2 is used.
  if (it == stepProfiles.begin()) return it->second.busyUp;
  return std::prev(it)->second.busyUp;
}

bool CServerInfo::IsUp(Which which) const {
  std::uint32_t s = which == kCurrent ? checkedState : notifiedState;
  if (s == kStateResponding || s == kStateThresholdExceeded) return true;
  if (s != kStateBusy && s != kStateRestricted) return false;
  return BusyCountsAsUp();
}

bool CServerInfo::StateChanged() const {
  // Going between responding and threshold exceeded changes the code but not the fact that the
  // server is up, so it is no change.
  if (IsUp(kPrevious) && IsUp(kCurrent)) return false;
  return notifiedState != state;
}

void CServerInfo::Update(const std::string& newName, bool isActive) {
  // A name differing only in case keeps the old spelling, so the statistics, which are filed under
  // the exact bytes of the name, stay under one entry.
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

// Runs after Check and compares state with notifiedState. A server first seen up, or up again
// after maintenance, is recorded silently. A server not responding passes the first test even when
// nothing changed, so that its down count goes on rising with each call.
bool CServerInfo::Notify() {
  HV_GUARD_BEGIN
  if (((notifiedState == kStateNone || notifiedState == kStateScheduled) && state != kStateNotResponding) ||
      (!StateChanged() && state != kStateNotResponding)) {
    downCount = 0;
    notifiedState = state;
    return false;
  }
  if (!IsUp(kCurrent)) {
    // An exact match, so a step is posted once as the count passes it: steps 0 and 3 post at
    // counts 0 and 3, as attempts 1 and 4. Counts in between only advance, but still return true.
    auto it = stepProfiles.find(downCount);
    if (it != stepProfiles.end())
      PostNotifications(it->second, name, downCount + 1, lastStatus, checkedState);
    notifiedState = state;
    ++downCount;
    return true;
  }
  if (stepProfiles.empty())
    LogMsg(1 | kLogConsole, "No Notification profile assigned to Server %s", name.c_str());
  else
    PostUpNotification();
  // Reset only after the posting, which needs the count to find the steps that fired and to number
  // the attempt.
  downCount = 0;
  notifiedState = state;
  return true;
  HV_GUARD_END_PASS_STATUS
}

// The map must not be empty, since its first step is read without a test; Notify makes sure of
// that.
void CServerInfo::PostUpNotification() {
  // The profiles that fired in the outage: every step below the down count, or the lowest when none is.
  std::int32_t top = stepProfiles.begin()->first;
  // Strictly below, because Notify raises the count after posting: once step 3 has fired the count
  // is 4. With steps 0, 3 and 10 and a count of 4, top ends at 3 and step 10 is left out.
  for (const auto& [step, profile] : stepProfiles)
    if (step < downCount) top = step;
  // Sets, so that an address, priority or program named by several steps is notified once.
  std::set<std::string> mail, pagers, programs;
  std::set<std::uint32_t> priorities;
  bool eventLog = false;
  for (const auto& [step, p] : stepProfiles) {
    if (step > top) break;
    if (p.channels & kChannelMail)
      for (const std::string& a : os::text::split(p.GetEmailAddress(), ',')) mail.insert(a);
    if (p.channels & kChannelPage)
      for (const std::string& a : os::text::split(p.GetPagerId(), ',')) pagers.insert(a);
    if (p.channels & kChannelTrap) priorities.insert(p.trapPriority.restartPriority);
    if (p.channels & kChannelProgram) programs.insert(p.program);
    if (p.channels & kChannelEventLog) eventLog = true;
  }
  CNotificationProfile up("Server Up Notification", 0);
  up.channels = (mail.empty() ? 0 : kChannelMail) | (pagers.empty() ? 0 : kChannelPage) |
                (eventLog ? kChannelEventLog : 0);
  up.emailAddress = JoinNameList(mail, ",").substr(0, CNotificationProfile::kMailMax);
  up.pagerId = JoinNameList(pagers, ",").substr(0, CNotificationProfile::kPagerMax);
  const int attempt = downCount + 1;
  PostNotifications(up, name, attempt, lastStatus, checkedState);
  // Traps and programs are posted one at a time because a profile holds a single priority pair and
  // a single program. Setting channels to one bit keeps the merged mail and pager lists from being
  // sent again.
  up.channels = kChannelTrap;
  for (std::uint32_t priority : priorities) {
    up.trapPriority.restartPriority = priority;
    PostNotifications(up, name, attempt, lastStatus, checkedState);
  }
  up.channels = kChannelProgram;
  for (const std::string& program : programs) {
    up.program = program.substr(0, CNotificationProfile::kProgramMax);
    PostNotifications(up, name, attempt, lastStatus, checkedState);
  }
}

void CServerInfo::AddNotificationProfile(const CNotificationProfile* profile) {
  if (!profile) {
    stepProfiles.clear();
    notifyThreshold = 0;
    return;
  }
  // Retries is the key, so two profiles with the same number cannot both be kept; the later one
  // replaces the earlier.
  stepProfiles.insert_or_assign(profile->retries, *profile);
  notifyThreshold = std::min(notifyThreshold, profile->retries);
}

void ParseNameList(const std::string& text, std::set<std::string>& names) {
  if (text.empty()) return;
  // Names are added to those already in the set, so several texts can be gathered by repeated
  // calls.
  for (std::string& piece : os::text::split(text, ',')) names.insert(std::move(piece));
}

std::string JoinNameList(const std::set<std::string>& names, const std::string& separator) {
  std::string out;
  for (const std::string& n : names) {
    // The separator is added once there is text before it. An empty name sorts first and leaves no
    // trace: ",a" parsed and joined again gives "a".
    if (!out.empty()) out += separator;
    out += n;
  }
  return out;
}
