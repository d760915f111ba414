// Name matching against names lists whose entries may be groups of the local address books, and a user's
// access level to a database. Names are compared whole, in abbreviated form with letters folded: a bare
// common name never stands for a hierarchical name, so nobody gains a group's rights through a member of
// another organisation who shares his common name.
#include "hvnrt/hvgroup.h"
#include <quillo/qhandles.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "directory/grouplog.h"
#include "hvnrt/hvlnstring.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvserverinfo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/text.h"

namespace {
constexpr std::size_t kMaxList = 4095;
constexpr std::size_t kMaxName = 511;
constexpr std::size_t kNamesBlock = 4096;
constexpr char kGroupsView[] = "$VIMGroups";
constexpr char kMembersItem[] = "Members";

std::once_flag g_openOnce;
std::atomic<int> g_lookupMechanism{0};

void terminateLookup() {
  if (g_lookupMechanism.exchange(0)) {
    GroupLogWrite(1, "Terminating Lookup Mechanism\n\n");
    GroupLogTerm();
  }
}

void openLookupLog() {
  std::call_once(g_openOnce, [] {
    char path[512] = "";
    GroupLogInit(path, "group", -1);
    GroupLogWrite(1, "Initializing Lookup Mechanism");
    g_lookupMechanism = 1;
    // Registered after the log's first use, so it runs before anything that use set up is torn down.
    std::atexit(terminateLookup);
  });
}

// The abbreviated form of a native name, folded; the name itself when it cannot be abbreviated.
std::string comparable(const std::string& name) {
  char out[kMaxName + 1] = "";
  std::string form = hvDNAbbreviate(0, nullptr, name.c_str(), out, sizeof out, nullptr) ? name : out;
  form = os::text::asciiLower(form);
  return form;
}

// The names of one directory lookup, consecutive NUL-terminated texts.
class NamesBlock {
 public:
  // False when the name does not fit beside those already in.
  bool add(const std::string& name) {
    if (bytes_.size() + name.size() + 1 > kNamesBlock) return false;
    bytes_.append(name).push_back('\0');
    ++count_;
    return true;
  }
  void clear() {
    bytes_.clear();
    count_ = 0;
  }
  const char* data() const { return bytes_.data(); }
  std::uint16_t count() const { return count_; }

 private:
  std::string bytes_;
  std::uint16_t count_ = 0;
};

// One NameInList call's walk through the groups. The search set maps a name (compared byte by byte) to
// whether it has gone to the directory; member names wait in it with the flag cleared for a later cycle.
class GroupExpansion {
 public:
  explicit GroupExpansion(std::string target) : target_(std::move(target)) {}

  bool run(const char* namesList) {
    HV_GUARD_BEGIN
    std::vector<std::string> entries;
    bool listed = false;
    // Blanks at the start of an entry are skipped; those at its end stay part of it.
    for (const std::string& entry : os::text::splitEntries(os::text::asciiLower(namesList), ";,")) {
      if (entry.size() > kMaxName) {
        GroupLogError("Names list refused: an entry of %zu characters is longer than %zu", entry.size(),
                      kMaxName);
        return false;
      }
      if (!set_.emplace(entry, false).second) continue;
      entries.push_back(entry);
      listed = listed || (!target_.empty() && comparable(entry) == target_);
    }
    if (listed) {
      GroupLogWrite(2, "Match found in group list");
      return true;
    }
    // The first cycle takes the entries in the list's order, later ones the set's order; names that do not
    // fit a cycle wait for the next one.
    for (const std::string& entry : entries)
      if (!take(entry)) break;
    for (;;) {
      if (block_.count() == 0) {
        GroupLogWrite(2, "Search complete - no more items");
        return false;
      }
      bool found = false;
      if (!lookup(found)) return false;
      if (found) return true;
      block_.clear();
      for (auto& [name, searched] : set_)
        if (!searched && !take(name)) break;
    }
    HV_GUARD_END
  }

 private:
  // False when the name has to wait for the next cycle. Every name is at most 511 characters, so one always
  // fits an empty block.
  bool take(const std::string& name) {
    if (!block_.add(name)) return false;
    set_[name] = true;
    return true;
  }

  bool fail(QSTATUS status) {
    GroupLogError("An exception occurred in NameLookup: %s", hvnrt_text::statusText(status).c_str());
    return false;
  }

  // One directory lookup of the block's names; false when the expansion has to end on a failure.
  bool lookup(bool& found) {
    GroupLogWrite(2, "Executing lookup for %d items", block_.count());
    quillo::MemHandle result;
    QSTATUS st = hvNAMELookup(nullptr, 0, 1, kGroupsView, block_.count(), block_.data(), 1, kMembersItem,
                              result.put());
    if (st) return fail(st);
    const quillo::MemLock lock(result.get());
    const void* buffer = lock.get();
    GroupLogWrite(2, "Beginning traversal of result list, num names found: %d", block_.count());
    std::uint16_t matches = 0;
    for (const void* name = qcLookupNextName(buffer, nullptr, &matches); name && !found;
         name = qcLookupNextName(buffer, name, &matches)) {
      GroupLogWrite(2, "Name found, number of matches: %ld", static_cast<long>(matches));
      long number = 0;
      for (const void* match = qcLookupNextMatch(name, nullptr); match && !found;
           match = qcLookupNextMatch(name, match), ++number) {
        GroupLogWrite(2, "Locating next match %ld of %ld", number, static_cast<long>(matches));
        std::uint16_t type = 0;
        std::uint32_t length = 0;
        const void* item = qcLookupMatchItem(match, 0, &type, &length);
        GroupLogWrite(2, "Locate Item");
        if (!item) continue;
        if (!members(match, found)) return false;
      }
    }
    return true;
  }

  bool members(const void* match, bool& found) {
    for (std::uint16_t k = 0; k < 0xFFFF && !found; ++k) {
      GroupLogWrite(3, "Getting Text Item number %d", k);
      char member[kMaxName + 1] = "";
      QSTATUS st = NAMEGetTextItem(match, 0, k, member, sizeof member);
      if (st == QERR_NO_VALUE) {
        GroupLogWrite(3, "Item number %d did not exist", k);
        continue;
      }
      if (st == QERR_NO_MORE_VALUES) break;
      if (st) {
        GroupLogError("GetItemText failed with error code %d; %s", QERR(st),
                      hvnrt_text::statusText(st).c_str());
        break;
      }
      char abbreviated[256] = "";
      st = DNAbbreviate(0, nullptr, member, abbreviated, sizeof abbreviated, nullptr);
      if (st) return fail(st);
      std::string form = hvnrt_text::nativeText(abbreviated);
      form = os::text::asciiLower(form);
      GroupLogWrite(3, "GetTextItem returned %s", form.c_str());
      found = !target_.empty() && form == target_;
      if (!std::strchr(member, '/')) {
        // Kept in the native set: the next lookup translates its names again.
        std::string group = hvnrt_text::nativeText(member);
        GroupLogWrite(2, "Adding %s to next search", group.c_str());
        set_.emplace(group, false);
      }
    }
    return true;
  }

  std::string target_;
  std::map<std::string, bool> set_;
  NamesBlock block_;
};

void closeIfOpen(OQDatabase& db) {
  if (db.IsOpen()) db.Close();
}

ACCESS_TYPE accessType(int level) {
  switch (level) {
    case OQACL_READER:
      return HV_ACCESS_READER;
    case OQACL_AUTHOR:
    case OQACL_EDITOR:
    case OQACL_DESIGNER:
      return HV_ACCESS_AUTHOR;
    case OQACL_MANAGER:
      return HV_ACCESS_MANAGER;
    default:
      return HV_ACCESS_NONE;
  }
}

struct NativeEntry {
  std::string name;
  int level;
};

// The three passes over all entries: exact names, then groups, then "anonymous" or "-Default-".
bool scanEntries(OQACL& acl, const std::vector<std::string>& names, int& level) {
  OQACLEntryArray array;
  if (acl.GetEntries(OQACL_NOACCESS, array)) return false;
  std::vector<NativeEntry> entries;
  for (DWORD i = 0; i < array.GetCount(); ++i) {
    hvOQString name;
    hvnrt_text::throwOnStatus(array[i].GetName(name));
    entries.push_back({name.GetBuf(), array[i].GetAccessLevel()});
  }
  bool found = false;
  int highest = 0;
  auto grant = [&](int entryLevel) {
    found = true;
    if (entryLevel > highest) highest = entryLevel;
  };
  for (const auto& e : entries)
    for (const auto& n : names)
      if (e.name == n) grant(e.level);
  if (!found)
    for (const auto& e : entries)
      for (const auto& n : names)
        if (NameInList(e.name.c_str(), n.c_str(), 1, 0) == 1) grant(e.level);
  if (!found) {
    for (const auto& e : entries) {
      if (e.name == "anonymous") {
        highest = e.level;
        found = true;
        break;
      }
      if (e.name == "-Default-") {
        highest = e.level;
        found = true;
      }
    }
  }
  level = highest;
  return found;
}
}  // namespace

HVNRT_API std::int32_t NameInList(const char* namesList, const char* probe, std::int32_t useProbe,
                                  std::int32_t /*unused*/) {
  HV_GUARD_BEGIN
  openLookupLog();
  if (!namesList || !*namesList) return 0;
  std::size_t listLength = std::strlen(namesList);
  if (listLength > kMaxList) {
    GroupLogError("Names list of %zu characters refused: at most %zu are looked up", listLength, kMaxList);
    return 0;
  }
  char name[kMaxName + 1] = "";
  if (useProbe) {
    const char* given = probe ? probe : "";
    std::size_t probeLength = std::strlen(given);
    if (probeLength > kMaxName) {
      GroupLogError("Name of %zu characters refused: at most %zu are looked up", probeLength, kMaxName);
      return 0;
    }
    std::memcpy(name, given, probeLength + 1);
  } else {
    GetServerName(name);
  }
  char abbreviated[kMaxName + 1] = "";
  std::string target =
      hvDNAbbreviate(0, nullptr, name, abbreviated, sizeof abbreviated, nullptr) ? name : abbreviated;
  target = os::text::asciiLower(target);
  GroupLogWrite(1, "Looking up: %s in %s", target.c_str(), namesList);
  std::int64_t started = os::clock::now().seconds;
  bool found = GroupExpansion(target).run(namesList);
  GroupLogWrite(1, "Target was %s in group list", found ? "Found" : "NOT Found");
  GroupLogWrite(1, "Lookup took %ld seconds", static_cast<long>(os::clock::now().seconds - started));
  return found ? 1 : 0;
  HV_GUARD_END
}

HVNRT_API std::int32_t hvGetAccessLevel(OQDatabase& db, std::vector<std::string>& names, ACCESS_TYPE& type,
                                        std::string& errorText) {
  HV_GUARD_BEGIN
  type = HV_ACCESS_NONE;
  if (names.empty()) {
    errorText = "Error: No user names sent to getAccessLevel()";
    return 0;
  }
  try {
    if (!db.IsOpen()) hvnrt_text::throwOnStatus(db.Open());
    OQACL acl;
    hvnrt_text::throwOnStatus(db.GetACL(acl));
    int level = 0;
    bool found = false;
    OQACLLEVEL own = OQACL_NOACCESS;
    OQSTATUS st = 0;
    try {
      st = acl.GetAccessLevel(hvnrt_text::platformOf(names[0]), own);
    } catch (OQSTATUS thrown) {
      st = thrown ? thrown : 1;
    }
    if (st == 0) {
      level = own;
      found = true;
    } else {
      found = scanEntries(acl, names, level);
      if (!found) errorText = "Error: User is not listed in ACL.";
    }
    type = accessType(level);
    closeIfOpen(db);
    return found ? 1 : 0;
  } catch (OQSTATUS status) {
    errorText = "Quillo exception caught in getAccessLevel: " + hvnrt_text::statusText(status);
  } catch (...) {
    errorText = "Unknown Exception in getAccessLevel()";
  }
  closeIfOpen(db);
  type = HV_ACCESS_NONE;
  return 0;
  HV_GUARD_END
}

HVNRT_API std::int16_t InitGroupCache(OQQuilloSession& /*session*/) {
  return 0;
}

HVNRT_API void TermGroupCache() {}
