// Notification profiles (which channels tell whom at which connect attempt) and the two profile lists a
// server list owns: the notification profiles with their default, and the maintenance profiles.
#pragma once
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "maintprof.h"

// Channel bits.
constexpr std::uint32_t kChannelMail = 1;
constexpr std::uint32_t kChannelPage = 2;
constexpr std::uint32_t kChannelTrap = 4;
constexpr std::uint32_t kChannelProgram = 8;
constexpr std::uint32_t kChannelEventLog = 16;
constexpr std::uint32_t kChannelsDefault = 15;
// The channel names of the text form and the document, in bit order.
std::string ChannelNames(std::uint32_t channels);

struct TrapPriority {
  TrapPriority() = default;
  virtual ~TrapPriority() = default;
  TrapPriority(const TrapPriority&) = default;
  TrapPriority& operator=(const TrapPriority&) = default;
  void Set(std::uint32_t p, std::uint32_t restart) {
    priority = p;
    restartPriority = restart;
  }
  std::uint32_t priority = 1;         // the poll reported an error
  std::uint32_t restartPriority = 4;  // the poll succeeded
};

class CNotificationProfile {
 public:
  static constexpr std::size_t kNameMax = 255;
  static constexpr std::size_t kGroupMax = 1023;
  static constexpr std::size_t kMailMax = 1023;
  static constexpr std::size_t kPagerMax = 255;
  static constexpr std::size_t kProgramMax = 255;
  static constexpr std::size_t kMessageMax = 767;

  // Channels 15, priorities 1 and 4, busy counts as up; id 0.
  CNotificationProfile() = default;
  // An id from the notification counter.
  explicit CNotificationProfile(const std::string& name);
  CNotificationProfile(const std::string& name, std::uint32_t id);
  CNotificationProfile(const CNotificationProfile&) = default;
  CNotificationProfile& operator=(const CNotificationProfile&) = default;
  virtual ~CNotificationProfile() = default;

  // Copies the settings (not the id nor the notification fields).
  void UpdateFrom(const CNotificationProfile& other);
  bool IsDefault() const;
  // The address, or the "Send To" setting when it is empty.
  std::string GetEmailAddress() const;
  // The pager id, or the paging settings' when it is empty.
  std::string GetPagerId() const;

  // Eleven fields joined by 0x1F.
  std::string ProfileToText() const;
  // Missing fields leave their values, except the channels field: without it every channel is off.
  void ProfileFromText(const std::string& text);

  void SetName(const std::string& n) { name = n.substr(0, kNameMax); }
  void SetServerGroup(const std::string& g) { serverGroup = g.substr(0, kGroupMax); }

  std::uint32_t id = 0;
  std::uint32_t channels = kChannelsDefault;
  std::int32_t retries = 0;
  std::string emailAddress;
  std::string pagerId;
  std::string name;
  std::string program;
  std::string serverGroup;
  TrapPriority trapPriority;
  bool busyUp = true;
  // The notification being sent.
  std::string server;
  std::string errorText;
  std::string message;
  std::uint32_t status = 0;
  std::uint32_t state = 0;
};

class CNotificationProfileList {
 public:
  // The default profile ("default" in any case) replaces the default; others are copied in under their id
  // (an id present keeps its entry). The id, or 0 on a failure.
  std::uint32_t Add(const CNotificationProfile& profile);
  bool Remove(std::uint32_t id);
  // The stored profile, the default when the id is its id, else null.
  CNotificationProfile* Find(std::uint32_t id);
  // Takes the settings of `profile` (id 0: the profile's own id); false when there is none.
  bool Update(const CNotificationProfile& profile, std::uint32_t id = 0);
  // The next (id, group): restart begins again with the default when its id is not 0; 0 at the end.
  std::uint32_t NextServerGroup(std::string& group, bool restart);
  void Clear();
  CNotificationProfileList& operator=(const CNotificationProfileList& other);

  bool changed = false;
  std::map<std::uint32_t, std::unique_ptr<CNotificationProfile>> profiles;
  CNotificationProfile defaultProfile;

 private:
  // The walk's place: -1 before the default, then the last id returned.
  bool walkStarted_ = false;
  bool walkDefaultDone_ = false;
  std::uint32_t walkLast_ = 0;
};

class CMaintenanceProfileList {
 public:
  // 1, or 0 on a failure; an id present keeps its entry.
  int Add(const CMaintenanceProfile& profile);
  int Remove(std::uint32_t id);
  // Every field of `profile` (window state too) into the stored one; changed only when the group differs.
  int Update(const CMaintenanceProfile& profile);
  CMaintenanceProfile* Find(std::uint32_t id);
  // The stored profile's test now (t as IsScheduledNow takes it); 0 when there is none.
  int IsScheduledNow(std::uint32_t id, std::time_t t = 0);
  // The next profile in id order whose copy is scheduled at t (0 now); the copy in out; its id or 0.
  std::uint32_t NextScheduledProfile(CMaintenanceProfile& out, bool restart, std::time_t t = 0);
  std::uint32_t NextServerGroup(std::string& group, bool restart);
  void Clear();
  CMaintenanceProfileList& operator=(const CMaintenanceProfileList& other);

  std::map<std::uint32_t, std::unique_ptr<CMaintenanceProfile>> profiles;
  std::uint32_t changed = 0;

 private:
  std::uint32_t scheduledLast_ = 0;
  bool scheduledStarted_ = false;
  std::uint32_t groupLast_ = 0;
  bool groupStarted_ = false;
};
