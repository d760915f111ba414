// One watched server: its poll, the state codes of the poll and the tests the notification step and the
// document update make on them.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "notifprof.h"

enum ServerState : std::uint32_t {
  kStateNone = 0,
  kStateResponding = 1,
  kStateNotResponding = 2,
  kStateScheduled = 3,
  kStateThresholdExceeded = 4,
  kStateBusy = 5,
  kStateRestricted = 6,
};

// The platform statuses a poll tells apart.
constexpr std::uint32_t kStatusBusy = 2526;
constexpr std::uint32_t kStatusRestricted = 2556;

// The poll of a server: the platform's ping (a test puts its own in place). Returns the platform status.
using PingFunction = QSTATUS (*)(const char* server, std::uint32_t* loadIndex, std::uint32_t* tasks);
void SetPingFunction(PingFunction f);  // null: the platform's

// Whether a maintenance profile (by note id) is scheduled now; none published: never.
using MaintenanceCheck = bool (*)(std::uint32_t profileId);
void PublishMaintenanceCheck(MaintenanceCheck check);

// Seconds and milliseconds of the wall clock.
void GetClockTime(std::int64_t& seconds, std::uint32_t& millis);
// Pings the server and times the call; the platform status, low 14 bits.
std::uint32_t PingRemoteServer(const char* server, std::uint32_t& loadIndex, std::uint32_t& responseTime);
// A ping taken ahead of its server's check, on any thread: nothing logged, nothing of the server changed.
struct PingOutcome {
  std::uint32_t status = 0;  // low 14 bits
  std::uint32_t loadIndex = 0;
  std::uint32_t responseTime = 0;
};
PingOutcome PingAhead(const std::string& server, std::uint32_t loadIndex);
// The status text of a state code ("" outside 1 to 6).
const char* StatusTextOfState(std::uint32_t state);

// The pieces of a text split at every "," (empty ones too, nothing trimmed) into names; "" adds none.
void ParseNameList(const std::string& text, std::set<std::string>& names);
// The names in order joined by the separator; "" for none.
std::string JoinNameList(const std::set<std::string>& names, const std::string& separator);

class CServerInfo {
 public:
  CServerInfo() = default;
  CServerInfo(const std::string& name, std::uint32_t noteId, bool active);
  virtual ~CServerInfo() = default;
  CServerInfo(const CServerInfo&) = default;
  CServerInfo& operator=(const CServerInfo&) = default;

  enum Which { kCurrent, kPrevious };

  // One poll; the status (low 14 bits, 0 also when not polled). With a ping taken ahead, that one stands
  // for the server's answer (and is dropped when the server is found in maintenance).
  std::uint32_t Check(const PingOutcome* pinged = nullptr);
  // Stores a poll's outcome; state 0 changes nothing. The previous current state.
  std::uint32_t SetState(std::uint32_t state, std::uint32_t status);
  bool IsInMaintenance() const;
  bool BusyCountsAsUp() const;
  bool IsUp(Which which) const;
  bool StateChanged() const;
  const char* GetStatusText() const { return StatusTextOfState(checkedState); }
  // A known server read again: the name when it differs by more than case, the active flag; an inactive
  // server's states and counters return to 0.
  void Update(const std::string& name, bool active);
  bool IsFresh() const { return state == 0 && notifiedState == 0 && maintenanceProfiles.empty(); }
  // The notification step: a down server's profile at its down count is posted, a server back up gets one
  // combined "Server Up Notification". True when the state changed in a way that is notified.
  bool Notify();

  // Files the profile under its Number_of_Retries (replacing one there) and lowers the threshold to it;
  // null empties the map and sets the threshold to 0.
  void AddNotificationProfile(const CNotificationProfile* profile);
  // The combined posting when the server is back: mail and pager lists merged, one trap per priority and
  // one start per program.
  void PostUpNotification();

  std::string name;
  std::uint32_t noteId = 0;
  std::map<std::int32_t, CNotificationProfile> stepProfiles;
  bool active = false;
  std::set<std::uint32_t> maintenanceProfiles;
  std::uint32_t state = 0;          // as notification sees it: busy and restricted become 1 or 2
  std::uint32_t checkedState = 0;   // as the last poll found it
  std::uint32_t notifiedState = 0;  // state at the last notification step
  std::uint32_t responseTime = 0;
  std::uint32_t lastStatus = 0;
  std::int32_t downCount = 0;
  std::int32_t notifyThreshold = 0;
  std::uint32_t loadIndex = 100;
};
