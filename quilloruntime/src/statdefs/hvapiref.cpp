// Hook identifiers, the fixed reference table and the counter-name map read from the counter documents.
#include "hvnrt/hvapiref.h"

#include <algorithm>
#include <cstdio>

#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"
#include "statdefs/hvpmitems.h"

using hvnrt_text::throwOnFailure;

namespace {
struct HookRow {
  std::uint16_t reference;
  int eventId;
  std::uint32_t flags;
  unsigned int subId;
};

// Not monotone on purpose: the references were numbered as counters were added, the events are the API
// monitor's. 306 to 310 are the monitor's own records; nothing produces 311 to 315.
constexpr HookRow kHooks[] = {
    {1, 1, HVHOOK_AFTER, 7},     {2, 2, HVHOOK_AFTER, 7},      {3, 3, HVHOOK_AFTER, 1},
    {4, 4, HVHOOK_BEFORE, 1},    {5, 310, HVHOOK_AFTER, 7},    {6, 5, HVHOOK_AFTER, 7},
    {7, 6, HVHOOK_AFTER, 7},     {8, 7, HVHOOK_AFTER, 0},      {9, 8, HVHOOK_BEFORE, 7},
    {10, 12, HVHOOK_BEFORE, 7},  {11, 12, HVHOOK_AFTER, 7},    {12, 13, HVHOOK_BEFORE, 7},
    {13, 13, HVHOOK_AFTER, 7},   {14, 23, HVHOOK_BEFORE, 1},   {15, 23, HVHOOK_AFTER, 1},
    {16, 47, HVHOOK_AFTER, 7},   {17, 63, HVHOOK_AFTER, 7},    {18, 0, HVHOOK_AFTER, 10},
    {100, 306, HVHOOK_AFTER, 0}, {101, 307, HVHOOK_AFTER, 0},  {102, 308, HVHOOK_AFTER, 0},
    {103, 309, HVHOOK_AFTER, 0}, {104, 315, HVHOOK_AFTER, 0},  {105, 311, HVHOOK_AFTER, 0},
    {106, 312, HVHOOK_AFTER, 0}, {107, 313, HVHOOK_BEFORE, 0}, {108, 314, HVHOOK_BEFORE, 0},
};

const HookRow* findHook(std::uint16_t reference) {
  for (const HookRow& row : kHooks)
    if (row.reference == reference) return &row;
  return nullptr;
}

}  // namespace

CHookID::CHookID() : eventId(0), flags(0) {}

CHookID::CHookID(int event, std::uint32_t sides, unsigned int sub) : eventId(event), flags(sides) {
  HV_GUARD_BEGIN
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(sub));
  subId = text;
  HV_GUARD_END
}

CHookID::CHookID(const CHookID& other) = default;

CHookID& CHookID::operator=(const CHookID& other) {
  HV_GUARD_BEGIN
  eventId = other.eventId;
  flags = other.flags;
  subId = other.subId;
  return *this;
  HV_GUARD_END
}

CHookID::~CHookID() = default;

bool CHookID::operator==(const CHookID& other) const {
  return eventId == other.eventId && flags == other.flags && subId == other.subId;
}

int CAPIRef2HookID::Lookup(const std::uint16_t& reference, CHookID& hook) const {
  HV_GUARD_BEGIN
  const HookRow* row = findHook(reference);
  if (!row) return 0;
  hook = CHookID(row->eventId, row->flags, row->subId);
  return 1;
  HV_GUARD_END
}

int CAPIRef2HookID::Lookup(const std::uint16_t& reference) const {
  return findHook(reference) ? 1 : 0;
}

CAPIStr2Ref::CAPIStr2Ref() = default;
CAPIStr2Ref::CAPIStr2Ref(const CAPIStr2Ref& other) = default;
CAPIStr2Ref& CAPIStr2Ref::operator=(const CAPIStr2Ref& other) = default;
CAPIStr2Ref::~CAPIStr2Ref() = default;

void CAPIStr2Ref::Init(OQDatabase* database) {
  HV_GUARD_BEGIN
  if (!database) throw static_cast<OQSTATUS>(OQ_ERR_BAD_ARG);
  // The documents of the view "($API Counter)", found through the item index: the view would read every
  // document of the database to compute its entries. Its order (by reference, then note id) decides which
  // document of a name or reference wins, so it is kept.
  OQViewFolder view;  // a database without the view is not one of ours
  throwOnFailure(database->GetViewFolder(OQString("($API Counter)"), view));
  OQNoteArray found;
  throwOnFailure(database->Search(OQString("SELECT Form = \"API Counter Definition\""), found));
  struct Counter {
    double number;
    std::string name;
  };
  std::vector<Counter> counters;
  for (DWORD i = 0; i < found.GetCount(); ++i) {
    OQDocument doc;
    static_cast<OQNote&>(doc) = found[i];
    throwOnFailure(doc.Open(0));
    if (!doc.HasItem(OQString("APICntDesc")) || !doc.HasItem(OQString("APICntRef"))) continue;
    const std::string name = hvpm_items::firstText(doc, "APICntDesc");
    // A reference that is no number names no counter; one such document must not keep the store shut.
    double number = 0;
    if (!hvpm_items::firstNumber(doc, "APICntRef", number)) continue;
    counters.push_back({number, name});
  }
  std::stable_sort(counters.begin(), counters.end(),
                   [](const Counter& a, const Counter& b) { return a.number < b.number; });
  for (const Counter& c : counters) {
    const std::uint16_t reference = hvpm_items::low16(c.number);
    m_refToName[reference] = c.name;
    m_nameToRef[c.name] = reference;
  }
  HV_GUARD_END_PASS_STATUS
}

int CAPIStr2Ref::GetRefFromString(const std::string& name, std::uint16_t& reference) const {
  HV_GUARD_BEGIN
  auto it = m_nameToRef.find(name);
  if (it == m_nameToRef.end()) return 0;
  reference = it->second;
  return 1;
  HV_GUARD_END
}

int CAPIStr2Ref::GetStringFromRef(const std::uint16_t& reference, std::string& name) const {
  HV_GUARD_BEGIN
  auto it = m_refToName.find(reference);
  if (it == m_refToName.end()) return 0;
  name = it->second;
  return 1;
  HV_GUARD_END
}

int CAPIStr2Ref::ToStringVector(std::vector<std::string>& names, int withSubIds) const {
  HV_GUARD_BEGIN
  names.clear();
  names.reserve(m_nameToRef.size());
  for (const auto& [name, reference] : m_nameToRef) {
    if (!withSubIds) {
      names.push_back(name);
      continue;
    }
    const HookRow* row = findHook(reference);
    if (!row) continue;
    names.push_back(name + '\x1e' + std::to_string(row->subId));
  }
  return 0;
  HV_GUARD_END
}
