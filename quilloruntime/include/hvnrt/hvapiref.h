// API counters spoken of three ways: by the name a user picks (CAPIStr2Ref, filled from the counter documents
// of the statistic-definition database), by the 16-bit reference a definition stores, and by the hook
// identifier the API monitor and the collectors work with (CHookID, from the fixed table of CAPIRef2HookID).
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hvnrt/export.h"

// Side flags of a hook identifier.
inline constexpr std::uint32_t HVHOOK_BEFORE = 1;
inline constexpr std::uint32_t HVHOOK_AFTER = 2;

// An API hook identifier: the API monitor's event id (0 stands for every event), the side of the call on
// which a record is wanted, and a sub-id that travels with it as decimal text (hook matching ignores it).
class HVNRT_API CHookID {
 public:
  CHookID();
  CHookID(int eventId, std::uint32_t flags, unsigned int subId);
  CHookID(const CHookID& other);
  CHookID& operator=(const CHookID& other);
  ~CHookID();

  // Event id, flags and sub-id text all equal.
  bool operator==(const CHookID& other) const;

  int GetEventId() const { return eventId; }
  std::uint32_t GetFlags() const { return flags; }
  const std::string& GetSubId() const { return subId; }

  int eventId;
  std::uint32_t flags;
  std::string subId;
};

// The fixed table from API counter references to hook identifiers.
class HVNRT_API CAPIRef2HookID {
 public:
  // 1 and the identifier set when the reference is in the table; 0 and the identifier untouched otherwise.
  int Lookup(const std::uint16_t& reference, CHookID& hook) const;
  // 1 when the reference is in the table.
  int Lookup(const std::uint16_t& reference) const;
};

// The two-way map between API counter names and reference numbers. Names compare exactly (case and blanks).
class HVNRT_API CAPIStr2Ref {
 public:
  CAPIStr2Ref();
  CAPIStr2Ref(const CAPIStr2Ref& other);
  CAPIStr2Ref& operator=(const CAPIStr2Ref& other);
  ~CAPIStr2Ref();

  // Adds the counters of the open database's view "($API Counter)" to what the maps hold; a later document of
  // a name or reference replaces an earlier one. A platform failure is thrown as its status (OQSTATUS); the
  // entries added before it stay.
  void Init(OQDatabase* database);

  // 1 and the reference set when the name is known; 0 and the reference untouched otherwise.
  int GetRefFromString(const std::string& name, std::uint16_t& reference) const;
  // 1 and the name set when the reference is known; 0 and the name untouched otherwise.
  int GetStringFromRef(const std::uint16_t& reference, std::string& name) const;
  // Replaces the vector with every name in byte-wise order; with a nonzero flag each name is followed by
  // 0x1E and the sub-id of its hook identifier, and names whose reference has none are left out. 0.
  int ToStringVector(std::vector<std::string>& names, int withSubIds) const;

 private:
  std::map<std::string, std::uint16_t> m_nameToRef;
  std::map<std::uint16_t, std::string> m_refToName;
};
