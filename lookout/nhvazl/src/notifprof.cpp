// Notification profiles and the profile lists. The walk cursors belong to each list, so two threads' lists
// never move each other's walks.
#include "notifprof.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hvrt/hvpage.h"
#include "hvrt/hvunit.h"
#include "notifications.h"
#include "os/clock.h"
#include "os/text.h"
#include "settingsdoc.h"

namespace {
// Holds notification profiles, turns them to and from a line of separated text, and keeps them and
// the maintenance profiles in lists ordered by id. Each list owns its entries through pointers, so
// a pointer from Find stays good while other entries come and go. Changes raise the list's changed
// flag, which nothing here lowers except a copy of a maintenance list. The walks remember the last
// id rather than a position, so a list may change between two steps.
constexpr std::size_t kTextMax = 4095;
// Word i belongs to bit 1 << i. The words are both written and searched for, so changing one makes
// texts already written lose that channel when read.
constexpr const char* kChannelWords[5] = {"Email", "Page", "SNMP Trap", "Start Program", "NT Event Log"};

}  // namespace

// Channels 5 gives "Email,SNMP Trap"; 0 gives an empty text, and bits above 16 are ignored.
std::string ChannelNames(std::uint32_t channels) {
  std::string out;
  for (int i = 0; i < 5; ++i) {
    if (!(channels & (1u << i))) continue;
    if (!out.empty()) out += ',';
    out += kChannelWords[i];
  }
  return out;
}

CNotificationProfile::CNotificationProfile(const std::string& n)
    : id(NextProfileId(1)), name(n.substr(0, kNameMax)) {}

CNotificationProfile::CNotificationProfile(const std::string& n, std::uint32_t i)
    : id(i), name(n.substr(0, kNameMax)) {}

// The id stays because it is also the entry's key in the list's map; taking the other's id would
// make the two disagree.
void CNotificationProfile::UpdateFrom(const CNotificationProfile& o) {
  retries = o.retries;
  channels = o.channels;
  trapPriority = o.trapPriority;
  name = o.name;
  serverGroup = o.serverGroup.substr(0, kGroupMax);
  emailAddress = o.emailAddress;
  pagerId = o.pagerId;
  program = o.program;
  busyUp = o.busyUp;
}

// The name decides, not the id, and upper or lower case makes no difference.
bool CNotificationProfile::IsDefault() const {
  return os::text::asciiEqual(name, "default");
}

// Can still be empty, when the setting is missing or the mail settings have not been loaded yet.
std::string CNotificationProfile::GetEmailAddress() const {
  return emailAddress.empty() ? MailSendTo() : emailAddress;
}

std::string CNotificationProfile::GetPagerId() const {
  if (!pagerId.empty()) return pagerId;
  PageRequest request{};
  GetPagerParams(&request);
  // The length is bounded by the array, so an id that fills it without a terminator is not read
  // past its end.
  return std::string(request.pagerId, strnlen(request.pagerId, sizeof request.pagerId));
}

// The order is the format: ProfileFromText picks the fields by position, 0 to 10, so both must
// change together. The notification fields are left out.
std::string CNotificationProfile::ProfileToText() const {
  std::string out;
  const char sep = kFieldSeparator;
  out += std::to_string(id) + sep + name + sep + serverGroup + sep + std::to_string(retries) + sep +
         ChannelNames(channels) + sep + emailAddress + sep + pagerId + sep +
         std::to_string(trapPriority.priority) + sep + std::to_string(trapPriority.restartPriority) + sep +
         program + sep + (busyUp ? "1" : "0");
  return out;
}

// A number field that LeadingNumber rejects keeps its old value, just as a missing field does.
// Texts are cut to the same limits as elsewhere.
void CNotificationProfile::ProfileFromText(const std::string& text) {
  HV_GUARD_BEGIN
  std::vector<std::string> f = SplitFields(FirstRecord(text, kTextMax), kFieldSeparator);
  long v = 0;
  if (f.size() > 0 && LeadingNumber(f[0], v)) id = static_cast<std::uint32_t>(v);
  if (f.size() > 1) name = f[1].substr(0, kNameMax);
  if (f.size() > 2) serverGroup = f[2].substr(0, kGroupMax);
  if (f.size() > 3 && LeadingNumber(f[3], v)) retries = static_cast<std::int32_t>(v);
  // Cleared before the length test, so a text that stops early turns the channels off instead of
  // keeping the old ones.
  channels = 0;
  if (f.size() > 4) {
    std::string c = f[4].substr(0, 1023);
    // Looks for each word anywhere in the field, so order and separators do not matter: "NT Event
    // Log,Page" gives 16 + 2 = 18.
    for (int i = 0; i < 5; ++i)
      if (c.find(kChannelWords[i]) != std::string::npos) channels |= 1u << i;
  }
  if (f.size() > 5) emailAddress = f[5].substr(0, kMailMax);
  if (f.size() > 6) pagerId = f[6].substr(0, kPagerMax);
  if (f.size() > 7 && LeadingNumber(f[7], v)) trapPriority.priority = static_cast<std::uint32_t>(v);
  if (f.size() > 8 && LeadingNumber(f[8], v)) trapPriority.restartPriority = static_cast<std::uint32_t>(v);
  if (f.size() > 9) program = f[9].substr(0, kProgramMax);
  if (f.size() > 10 && LeadingNumber(f[10], v)) busyUp = v != 0;
  HV_GUARD_END_AS("Notifications")
}

// The flag is raised first, so it is set even when the id is already present and the stored entry
// stays as it was.
std::uint32_t CNotificationProfileList::Add(const CNotificationProfile& profile) {
  try {
    changed = true;
    if (profile.IsDefault()) {
      defaultProfile = profile;
      return profile.id;
    }
    profiles.try_emplace(profile.id, std::make_unique<CNotificationProfile>(profile));
    return profile.id;
  } catch (...) {
    return 0;
  }
}

// Works on the map alone; the default profile cannot be removed this way.
bool CNotificationProfileList::Remove(std::uint32_t id) {
  if (profiles.erase(id) == 0) return false;
  changed = true;
  return true;
}

// The list keeps ownership. The pointer ends with the entry's removal, a Clear or an assignment to
// the list.
CNotificationProfile* CNotificationProfileList::Find(std::uint32_t id) {
  auto it = profiles.find(id);
  if (it != profiles.end()) return it->second.get();
  return id == defaultProfile.id ? &defaultProfile : nullptr;
}

bool CNotificationProfileList::Update(const CNotificationProfile& profile, std::uint32_t id) {
  CNotificationProfile* stored = Find(id ? id : profile.id);
  if (!stored) return false;
  stored->UpdateFrom(profile);
  changed = true;
  return true;
}

// A restart hands out the default first and leaves walkStarted_ false, so the next call begins at
// the lowest id. At the end group is left untouched.
std::uint32_t CNotificationProfileList::NextServerGroup(std::string& group, bool restart) {
  HV_GUARD_BEGIN
  if (restart) {
    walkStarted_ = false;
    walkDefaultDone_ = false;
    if (defaultProfile.id != 0) {
      walkDefaultDone_ = true;
      group = defaultProfile.serverGroup.substr(0, CNotificationProfile::kGroupMax);
      return defaultProfile.id;
    }
  }
  // Continues after the last id even if that entry is gone: with 3, 5 and 9, removing 5 after 3
  // was returned makes 9 the next.
  auto it = walkStarted_ ? profiles.upper_bound(walkLast_) : profiles.begin();
  if (it == profiles.end()) return 0;
  walkStarted_ = true;
  walkLast_ = it->first;
  group = it->second->serverGroup.substr(0, CNotificationProfile::kGroupMax);
  return it->first;
  HV_GUARD_END_AS("proflist")
}

void CNotificationProfileList::Clear() {
  profiles.clear();
  changed = true;
  // Only the id of the default is reset, which is enough for a restarted walk to pass it over; its
  // other fields stay.
  defaultProfile.id = 0;
}

CNotificationProfileList& CNotificationProfileList::operator=(const CNotificationProfileList& other) {
  // Without this test Clear would empty the source before it is copied.
  if (this == &other) return *this;
  Clear();
  // Each profile is copied into a new object, so the two lists share none. The walk's place is not
  // taken over.
  for (const auto& [id, p] : other.profiles)
    profiles.try_emplace(id, std::make_unique<CNotificationProfile>(*p));
  changed = true;
  defaultProfile = other.defaultProfile;
  return *this;
}

int CMaintenanceProfileList::Add(const CMaintenanceProfile& profile) {
  try {
    profiles.try_emplace(profile.id, std::make_unique<CMaintenanceProfile>(profile));
    changed = 1;
    return 1;
  } catch (...) {
    return 0;
  }
}

int CMaintenanceProfileList::Remove(std::uint32_t id) {
  if (profiles.erase(id) == 0) return 0;
  changed = 1;
  return 1;
}

int CMaintenanceProfileList::Update(const CMaintenanceProfile& profile) {
  CMaintenanceProfile* stored = Find(profile.id);
  if (!stored) return 0;
  // Must be compared before the stored profile is overwritten. A change to other fields alone does
  // not raise the flag.
  if (stored->serverGroup != profile.serverGroup) changed = 1;
  *stored = profile;
  return 1;
}

CMaintenanceProfile* CMaintenanceProfileList::Find(std::uint32_t id) {
  auto it = profiles.find(id);
  return it == profiles.end() ? nullptr : it->second.get();
}

// Tests the stored profile itself, unlike NextScheduledProfile, which tests a copy.
int CMaintenanceProfileList::IsScheduledNow(std::uint32_t id, std::time_t t) {
  CMaintenanceProfile* p = Find(id);
  return p && p->IsScheduledNow(t) ? 1 : 0;
}

// Has its own cursor, so it can be mixed with NextServerGroup without disturbing that walk.
std::uint32_t CMaintenanceProfileList::NextScheduledProfile(CMaintenanceProfile& out, bool restart,
                                                            std::time_t t) {
  HV_GUARD_BEGIN
  if (!t) t = static_cast<std::time_t>(os::clock::now().seconds);
  if (profiles.empty()) return 0;
  auto it = restart || !scheduledStarted_ ? profiles.begin() : profiles.upper_bound(scheduledLast_);
  scheduledStarted_ = true;
  for (; it != profiles.end(); ++it) {
    // Moved for every profile looked at, scheduled or not, so once the end is reached further
    // calls without restart give 0 until a higher id is added.
    scheduledLast_ = it->first;
    // Whatever the test changes in the profile lands in the copy handed to out, and the stored
    // entry stays as it is.
    CMaintenanceProfile copy(*it->second);
    if (copy.IsScheduledNow(t)) {
      out = copy;
      return it->first;
    }
  }
  return 0;
  HV_GUARD_END_AS("proflist")
}

// The first call starts at the lowest id even without restart.
std::uint32_t CMaintenanceProfileList::NextServerGroup(std::string& group, bool restart) {
  auto it = restart || !groupStarted_ ? profiles.begin() : profiles.upper_bound(groupLast_);
  groupStarted_ = true;
  if (it == profiles.end()) return 0;
  groupLast_ = it->first;
  group = it->second->serverGroup.substr(0, CMaintenanceProfile::kGroupMax);
  return it->first;
}

void CMaintenanceProfileList::Clear() {
  profiles.clear();
  changed = 1;
}

CMaintenanceProfileList& CMaintenanceProfileList::operator=(const CMaintenanceProfileList& other) {
  if (this == &other) return *this;
  Clear();
  for (const auto& [id, p] : other.profiles)
    profiles.try_emplace(id, std::make_unique<CMaintenanceProfile>(*p));
  // Has to follow Clear, which sets the flag to 1; this list takes over the source's flag, where
  // the notification list always ends up changed.
  changed = other.changed;
  return *this;
}
