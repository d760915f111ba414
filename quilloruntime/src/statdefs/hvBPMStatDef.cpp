// The statistic definition record: copying, listing and counting its sub-statistics, its own validation, and
// the texts of data types and units.
#include "hvnrt/hvBPMStatDef.h"

#include <algorithm>

#include "hvnrt/hvpmstat.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
// Holds one statistic definition and decides whether it is usable. setAllSubStats takes the
// sub-statistic names as one list and sorts them into suite statistics, server statistics and an
// API counter by what the store knows; getAllSubStats joins the groups again. isValid checks type,
// operand count, publishing interval and unit, and stops at the first failure. The text tables and
// unit ranges are indexed by enumeration value, so they must change together with the
// enumerations.
constexpr const char* kDataTypeTexts[] = {"Time", "Bytes", "Number", "Percent", "UNKNOWN"};
constexpr const char* kUnitTexts[] = {"Milliseconds", "Seconds",       "Minutes",         "Hours",
                                      "Days",         "Bytes",         "Kilobytes",       "Megabytes",
                                      "Gigabytes",    "Ones",          "Hundreds",        "Thousands",
                                      "Millions",     "Range: 0 to 1", "Range: 0 to 100", "UNKNOWN"};

// The units of each data type: [first, last].
struct UnitRange {
  STATUNIT_TYPE first, last;
};
// The row number is the data type, from time to percent. The unknown type has no row, so the type
// must be checked before indexing.
constexpr UnitRange kUnitsOf[] = {{STATUNIT_MILLISECONDS, STATUNIT_DAYS},
                                  {STATUNIT_BYTES, STATUNIT_GIGABYTES},
                                  {STATUNIT_ONES, STATUNIT_MILLIONS},
                                  {STATUNIT_RANGE_0_1, STATUNIT_RANGE_0_100}};

// Whether a count of sub-statistics fits the type.
bool countFits(HVBPM_STAT_TYPE type, std::int32_t count) {
  // A type without a case is refused whatever its count, so a new type needs one here before
  // isValid can accept it.
  switch (type) {
    case HVBPM_SERVER_EVENT_COUNT:
      return true;
    case HVBPM_TYPE_2:
    case HVBPM_DELTA:
      return count == 1;
    case HVBPM_DIFFERENCE:
    case HVBPM_TYPE_6:
      return count == 2;
    case HVBPM_SUMMATION:
      return count >= 1;
    case HVBPM_AVERAGE:
      return count >= 2;
    case HVBPM_MAIL_SIZE_SUMMARY:
    case HVBPM_ADDIN_PERFORMANCE:
    case HVBPM_VIEW_PERFORMANCE:
    case HVBPM_NT_COUNTER:
    case HVBPM_MAIL_SERVER_VOLUME:
    case HVBPM_MAIL_ATTACH_PERCENT:
    case HVBPM_MAIL_DELIVERY:
    case HVBPM_REPLICATION:
    case HVBPM_REPLICATION_DELAY:
    case HVBPM_MAIL_ATTACH_TYPE:
    case HVBPM_MAIL_SIZE_USER_REPORT:
    case HVBPM_MAIL_SIZE_SERVER_REPORT:
    case HVBPM_FILE_SYSTEM_INFO:
    case HVBPM_MAIL_DOMAIN:
      return count == 0;
    default:  // 14, 23 and everything outside 1..22
      return false;
  }
}
}  // namespace

hvBPMStatDef::hvBPMStatDef() = default;

// A null name leaves the name empty.
hvBPMStatDef::hvBPMStatDef(const char* name) try {
  if (name) m_name = name;
}
HV_GUARD_HANDLER

hvBPMStatDef::hvBPMStatDef(const hvBPMStatDef& other) try { copyFrom(other); }
HV_GUARD_HANDLER

hvBPMStatDef& hvBPMStatDef::operator=(const hvBPMStatDef& other) {
  HV_GUARD_BEGIN
  if (this != &other) copyFrom(other);
  return *this;
  HV_GUARD_END
}

hvBPMStatDef::~hvBPMStatDef() = default;

// The copy constructor and the assignment both rely on this list, so a new member must be added
// here or copies silently lose it.
void hvBPMStatDef::copyFrom(const hvBPMStatDef& other) {
  m_name = other.m_name;
  m_desc = other.m_desc;
  m_type = other.m_type;
  m_ordering = other.m_ordering;
  m_serverList = other.m_serverList;
  m_hvSubStats = other.m_hvSubStats;
  m_quilloSubStats = other.m_quilloSubStats;
  m_apiSubStatStr = other.m_apiSubStatStr;
  m_apiSubStat = other.m_apiSubStat;
  m_reportType = other.m_reportType;
  m_writeDb = other.m_writeDb;
  m_writeLS = other.m_writeLS;
  m_mailDeliveryRpt = other.m_mailDeliveryRpt;
  m_viewType = other.m_viewType;
  m_dbQuals = other.m_dbQuals;
  m_userQuals = other.m_userQuals;
  m_viewQuals = other.m_viewQuals;
  m_addinQuals = other.m_addinQuals;
  m_miscQuals = other.m_miscQuals;
  m_ctrObjName = other.m_ctrObjName;
  m_ctrInstName = other.m_ctrInstName;
  m_ctrCtrName = other.m_ctrCtrName;
  m_replDelayDatabase = other.m_replDelayDatabase;
  m_status = other.m_status;
  m_inCycle = other.m_inCycle;
  m_noteId = other.m_noteId;
  m_threshold = other.m_threshold;
  // A copy keeps the effective size threshold, so it no longer follows the threshold.
  m_sizeThreshold = other.getSizeThreshold();
  m_cntThreshold = other.m_cntThreshold;
  m_publishInterval = other.m_publishInterval;
  m_dataType = other.m_dataType;
  m_unit = other.m_unit;
  m_reportUnit = other.m_reportUnit;
  m_versionMask = other.m_versionMask;
  m_mistypedNumbers = other.m_mistypedNumbers;
}

// Each use defines two overloads. They differ on missing input: a null pointer keeps the old text,
// while an empty string clears it.
#define HVBPM_TEXT_SETTERS(Setter, member)             \
  void hvBPMStatDef::Setter(const std::string& text) { \
    HV_GUARD_BEGIN                                     \
    member = text;                                     \
    HV_GUARD_END                                       \
  }                                                    \
  void hvBPMStatDef::Setter(const char* text) {        \
    HV_GUARD_BEGIN                                     \
    if (text) member = text;                           \
    HV_GUARD_END                                       \
  }

HVBPM_TEXT_SETTERS(setName, m_name)
HVBPM_TEXT_SETTERS(setDesc, m_desc)
HVBPM_TEXT_SETTERS(setAPISubStatStr, m_apiSubStatStr)
HVBPM_TEXT_SETTERS(setCtrObjName, m_ctrObjName)
HVBPM_TEXT_SETTERS(setCtrInstName, m_ctrInstName)
HVBPM_TEXT_SETTERS(setCtrCtrName, m_ctrCtrName)

void hvBPMStatDef::setReplDelayDatabase(const std::string& path) {
  HV_GUARD_BEGIN
  m_replDelayDatabase = path;
  HV_GUARD_END
}

void hvBPMStatDef::setMistypedNumbers(const std::vector<std::string>& items) {
  HV_GUARD_BEGIN
  m_mistypedNumbers = items;
  HV_GUARD_END
}

// The self check matters because clear() would empty the source before it is copied when a caller
// passes the member's own list.
#define HVBPM_LIST_SETTER(Setter, member)                           \
  void hvBPMStatDef::Setter(const std::vector<std::string>& list) { \
    HV_GUARD_BEGIN                                                  \
    if (&list == &member) return;                                   \
    member.clear();                                                 \
    member.insert(member.end(), list.begin(), list.end());          \
    HV_GUARD_END                                                    \
  }

HVBPM_LIST_SETTER(setServerList, m_serverList)
HVBPM_LIST_SETTER(setHVSubStats, m_hvSubStats)
HVBPM_LIST_SETTER(setQuilloSubStats, m_quilloSubStats)
HVBPM_LIST_SETTER(setDbQuals, m_dbQuals)
HVBPM_LIST_SETTER(setUserQuals, m_userQuals)
HVBPM_LIST_SETTER(setViewQuals, m_viewQuals)
HVBPM_LIST_SETTER(setAddinQuals, m_addinQuals)
HVBPM_LIST_SETTER(setMiscQuals, m_miscQuals)

void hvBPMStatDef::getAllSubStats(std::vector<std::string>& names) const {
  HV_GUARD_BEGIN
  const bool serverFirst = m_type == HVBPM_DIFFERENCE && m_ordering == FIRST_IN_QUILLOSUBSTATS;
  // The order of a difference's operands matters, and the two lists alone do not tell which came
  // first. With suite statistic A and server statistic B, the result is B, A when the ordering
  // says the server one leads, and A, B otherwise.
  const std::vector<std::string>& first = serverFirst ? m_quilloSubStats : m_hvSubStats;
  const std::vector<std::string>& second = serverFirst ? m_hvSubStats : m_quilloSubStats;
  // Names are appended, so whatever the caller's list already holds stays in front.
  names.insert(names.end(), first.begin(), first.end());
  names.insert(names.end(), second.begin(), second.end());
  // The API counter comes last, wherever it stood in the list given to setAllSubStats.
  if (!m_apiSubStatStr.empty()) names.push_back(m_apiSubStatStr);
  HV_GUARD_END
}

// Returns 0 once the names are sorted in, otherwise a nonzero code. All failure returns come
// before the first change to the record, so a failed call leaves the old sub-statistics in place.
std::int32_t hvBPMStatDef::setAllSubStats(CHvpmstat* store, const std::vector<std::string>& names,
                                          std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  if (!store) return 1;
  std::vector<std::string> ignored;
  if (store->Init(ignored)) {
    // The store's own messages are dropped; the caller gets this single one instead.
    errors.push_back(store->message(13));
    return 1;
  }
  std::vector<std::string> definitions;
  // Duplicate names (48) too: which of two definitions a name means is not known, so the record stays.
  if (std::int32_t rc = store->getStatisticNames(definitions, errors)) return rc;
  std::vector<std::string> counters;
  if (std::int32_t rc = store->apiStr2Ref.ToStringVector(counters, 0)) return rc;

  m_hvSubStats.clear();
  m_quilloSubStats.clear();
  m_apiSubStatStr.clear();
  enum Operand { SUITE, SERVER };
  // Notes for each operand, in the caller's order, which list it went to. API counters are left
  // out, so they do not shift the positions used for the ordering below.
  std::vector<Operand> operands;
  // Finds a name without regard to case and returns the stored entry, whose spelling may differ
  // from the caller's.
  auto among = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find_if(list.begin(), list.end(),
                        [&](const std::string& entry) { return os::text::iequal(entry, name); });
  };
  for (const std::string& name : names) {
    // Definitions are tried before counters, so a name found in both is taken as a suite
    // statistic.
    if (among(definitions, name) != definitions.end()) {
      m_hvSubStats.push_back(name);
      operands.push_back(SUITE);
      continue;
    }
    auto counter = among(counters, name);
    // There is room for one counter only: if several names are counters, the last one stays.
    if (counter != counters.end()) {
      // The reference is looked up under the map's own spelling, so a counter typed in another case still
      // resolves; the name keeps the caller's spelling.
      m_apiSubStatStr = name;
      std::uint16_t reference = HVBPM_UNRESOLVED_API_REF;
      if (!store->apiStr2Ref.GetRefFromString(*counter, reference)) reference = HVBPM_UNRESOLVED_API_REF;
      m_apiSubStat = reference;
      continue;
    }
    // A name that is neither a definition nor a counter is taken as a server statistic without any
    // error.
    m_quilloSubStats.push_back(name);
    operands.push_back(SERVER);
  }
  // Only the first two operands decide: suite then server gives FIRST_IN_HVSUBSTATS, server then
  // suite gives FIRST_IN_QUILLOSUBSTATS. A third operand is ignored here, but the count check in
  // isValid refuses it. Other types keep the ordering they had.
  if (m_type == HVBPM_DIFFERENCE) {
    if (operands.size() < 2)
      m_ordering = NO_ORDERING;
    else if (operands[0] == SUITE)
      m_ordering = operands[1] == SUITE ? BOTH_IN_HVSUBSTATS : FIRST_IN_HVSUBSTATS;
    else
      m_ordering = operands[1] == SERVER ? BOTH_IN_QUILLOUBSTATS : FIRST_IN_QUILLOSUBSTATS;
  }
  return 0;
  HV_GUARD_END
}

std::int32_t hvBPMStatDef::areValidNumberOfSubTypes(std::vector<std::string>& errors) const {
  HV_GUARD_BEGIN
  const auto count = static_cast<std::int32_t>(m_hvSubStats.size() + m_quilloSubStats.size());
  // The API counter is not part of the count. A difference of one suite and one server statistic
  // counts 2 and passes; one operand plus a counter counts 1 and fails.
  return countFits(m_type, count) ? 1 : 0;
  HV_GUARD_END
}

// Returns 1 for a valid definition and leaves status untouched then; on 0, status names the first
// check that failed. Set status beforehand if it is read after success.
std::int32_t hvBPMStatDef::isValid(HVBPM_STAT_STATUS& status, std::int32_t inMemUpdateInterval,
                                   std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  if (m_type == HVBPM_INVALID_TYPE) {
    status = HVBPM_INVALID_DEFINITION;
    return 0;
  }
  if (!areValidNumberOfSubTypes(errors)) {
    status = HVBPM_BAD_SUBSTAT_COUNT;
    return 0;
  }
  // Every collector's interval enters the task's wake-up interval, published or not.
  if (m_publishInterval < 0 || m_publishInterval > HVBPM_MAX_PUBLISH_MINUTES) {
    status = HVBPM_BAD_PUBLISH_INTERVAL;
    return 0;
  }
  // The remainder in 64 bits, so that an update interval of -1 cannot trap.
  if (m_writeLS != 0 && (m_publishInterval == 0 || inMemUpdateInterval == 0 ||
                         std::int64_t{m_publishInterval} % std::int64_t{inMemUpdateInterval} != 0)) {
    // A statistic that is published needs an interval that is a whole multiple of the update
    // interval: with an update of 15, 60 passes and 50 leaves 5 and fails. The zero tests must
    // come before the remainder, which would otherwise divide by zero. Unpublished statistics may
    // have an interval of 0.
    status = HVBPM_BAD_PUBLISH_INTERVAL;
    return 0;
  }
  if (!verifyDataUnitType()) {
    status = HVBPM_BAD_UNIT;
    return 0;
  }
  return 1;
  HV_GUARD_END
}

// The range check on the type guards the table lookup, so an unknown type is invalid with any
// unit. Both ends of a range count: time takes milliseconds through days, but not kilobytes.
bool hvBPMStatDef::verifyDataUnitType() const {
  if (m_dataType < STATDATA_TIME || m_dataType > STATDATA_PERCENT) return false;
  const UnitRange& range = kUnitsOf[m_dataType];
  return m_unit >= range.first && m_unit <= range.last;
}

std::string hvBPMStatDef::getDataTypeString(STATDATA_TYPE type) {
  HV_GUARD_BEGIN
  if (type < STATDATA_TIME || type > STATDATA_UNKNOWN) return "UNKNOWN";
  // The check above lets the unknown type through on purpose, since the table has a text for it as
  // its last entry.
  return kDataTypeTexts[type];
  HV_GUARD_END
}

std::string hvBPMStatDef::getUnitTypeString(STATUNIT_TYPE unit) {
  HV_GUARD_BEGIN
  if (unit < STATUNIT_MILLISECONDS || unit > STATUNIT_UNKNOWN) return "UNKNOWN";
  return kUnitTexts[unit];
  HV_GUARD_END
}

STATDATA_TYPE hvBPMStatDef::getDataTypeEnum(const char* text) {
  HV_GUARD_BEGIN
  if (!text) return STATDATA_UNKNOWN;
  // The search stops before the unknown entry because text that matches nothing gives that value
  // anyway. It uses the same table as getDataTypeString, so a changed text no longer reads back
  // from data stored with the old one.
  for (int i = STATDATA_TIME; i < STATDATA_UNKNOWN; ++i)
    if (os::text::asciiEqual(text, kDataTypeTexts[i])) return static_cast<STATDATA_TYPE>(i);
  return STATDATA_UNKNOWN;
  HV_GUARD_END
}

STATUNIT_TYPE hvBPMStatDef::getUnitTypeEnum(const char* text) {
  HV_GUARD_BEGIN
  if (!text) return STATUNIT_UNKNOWN;
  // Units must be given in full as the table spells them, such as "Range: 0 to 100"; an
  // abbreviation gives the unknown unit, which verifyDataUnitType then refuses.
  for (int i = STATUNIT_MILLISECONDS; i < STATUNIT_UNKNOWN; ++i)
    if (os::text::asciiEqual(text, kUnitTexts[i])) return static_cast<STATUNIT_TYPE>(i);
  return STATUNIT_UNKNOWN;
  HV_GUARD_END
}
