// hvBPMStatDef: one statistic definition of the performance manager, a plain value that owns its texts and
// lists and is copied freely. It checks only what it can see alone (the number of sub-statistics its type
// allows, the publish interval against the in-memory update interval, the unit against the data type); what
// needs the other definitions belongs to the store. Also the data types and units shared with the sample
// documents.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hvnrt/export.h"

class CHvpmstat;

// Kind of statistic; the comment gives the sub-statistics the kind allows (suite and server ones together).
enum HVBPM_STAT_TYPE : std::int32_t {
  HVBPM_SERVER_EVENT_COUNT = 1,        // any number
  HVBPM_TYPE_2 = 2,                    // exactly 1, no document text
  HVBPM_DELTA = 3,                     // exactly 1
  HVBPM_MAIL_SIZE_SUMMARY = 4,         // none
  HVBPM_DIFFERENCE = 5,                // exactly 2
  HVBPM_TYPE_6 = 6,                    // exactly 2, no document text
  HVBPM_SUMMATION = 7,                 // at least 1
  HVBPM_AVERAGE = 8,                   // at least 2
  HVBPM_ADDIN_PERFORMANCE = 9,         // none
  HVBPM_VIEW_PERFORMANCE = 10,         // none
  HVBPM_NT_COUNTER = 11,               // none
  HVBPM_MAIL_SERVER_VOLUME = 12,       // none
  HVBPM_MAIL_ATTACH_PERCENT = 13,      // none
  HVBPM_TYPE_14 = 14,                  // never valid
  HVBPM_MAIL_DELIVERY = 15,            // none
  HVBPM_REPLICATION = 16,              // none
  HVBPM_REPLICATION_DELAY = 17,        // none
  HVBPM_MAIL_ATTACH_TYPE = 18,         // none
  HVBPM_MAIL_SIZE_USER_REPORT = 19,    // none
  HVBPM_MAIL_SIZE_SERVER_REPORT = 20,  // none
  HVBPM_FILE_SYSTEM_INFO = 21,         // none
  HVBPM_MAIL_DOMAIN = 22,              // none
  HVBPM_INVALID_TYPE = 23,             // an unknown type text was read
};

// For a Difference: in which lists its first and second operand stand.
enum HVBPM_DIFFERENCE_ORDERING : std::int32_t {
  BOTH_IN_HVSUBSTATS = 0,
  BOTH_IN_QUILLOUBSTATS = 1,
  FIRST_IN_HVSUBSTATS = 2,
  FIRST_IN_QUILLOSUBSTATS = 3,
  NO_ORDERING = 4,  // none could be determined; never written
};

// View Performance: 2 is told apart from the others.
enum HVBPM_VP_TYPE : std::int32_t { HVBPM_VP_0 = 0, HVBPM_VP_1 = 1, HVBPM_VP_2 = 2 };

// Load and validation state of a definition, set by the store and by isValid.
enum HVBPM_STAT_STATUS : std::int32_t {
  HVBPM_UNCHANGED = 0,
  HVBPM_CHANGED = 1,
  HVBPM_DELETED = 2,
  HVBPM_NEW = 3,
  HVBPM_DUPLICATE_NAME = 4,
  HVBPM_CYCLE = 5,
  HVBPM_BAD_SUBSTAT_COUNT = 6,
  HVBPM_BAD_PUBLISH_INTERVAL = 7,
  HVBPM_INVALID_DEFINITION = 8,
  HVBPM_MISSING_SUBSTAT = 9,
  HVBPM_INVALID_REPORTED = 10,
  HVBPM_BAD_UNIT = 11,
};

enum STATDATA_TYPE : std::int32_t {
  STATDATA_TIME = 0,
  STATDATA_BYTES = 1,
  STATDATA_NUMBER = 2,
  STATDATA_PERCENT = 3,
  STATDATA_UNKNOWN = 4,
};

enum STATUNIT_TYPE : std::int32_t {
  STATUNIT_MILLISECONDS = 0,
  STATUNIT_SECONDS = 1,
  STATUNIT_MINUTES = 2,
  STATUNIT_HOURS = 3,
  STATUNIT_DAYS = 4,
  STATUNIT_BYTES = 5,
  STATUNIT_KILOBYTES = 6,
  STATUNIT_MEGABYTES = 7,
  STATUNIT_GIGABYTES = 8,
  STATUNIT_ONES = 9,
  STATUNIT_HUNDREDS = 10,
  STATUNIT_THOUSANDS = 11,
  STATUNIT_MILLIONS = 12,
  STATUNIT_RANGE_0_1 = 13,
  STATUNIT_RANGE_0_100 = 14,
  STATUNIT_UNKNOWN = 15,
};

// Bits of the server version mask; 0xFFFF stands for every server.
inline constexpr std::uint16_t HVBPM_VERSION_R4 = 1;
inline constexpr std::uint16_t HVBPM_VERSION_5 = 2;
inline constexpr std::uint16_t HVBPM_VERSION_6 = 4;
inline constexpr std::uint16_t HVBPM_VERSION_ALL = 0xFFFF;
// The longest publish interval a definition may ask for, in minutes: a year. Longer ones mean nothing to a
// statistic and would overflow the seconds the task counts in.
inline constexpr std::int32_t HVBPM_MAX_PUBLISH_MINUTES = 365 * 24 * 60;
// The API counter reference of a name that did not resolve.
inline constexpr std::uint16_t HVBPM_UNRESOLVED_API_REF = 0xFFFF;

class HVNRT_API hvBPMStatDef {
 public:
  hvBPMStatDef();
  explicit hvBPMStatDef(const char* name);
  hvBPMStatDef(const hvBPMStatDef& other);
  hvBPMStatDef& operator=(const hvBPMStatDef& other);
  ~hvBPMStatDef();

  // Texts: the NUL-terminated setters leave the field unchanged for a null pointer.
  const std::string& getName() const { return m_name; }
  void setName(const std::string& name);
  void setName(const char* name);
  const std::string& getDesc() const { return m_desc; }
  void setDesc(const std::string& desc);
  void setDesc(const char* desc);
  HVBPM_STAT_TYPE getType() const { return m_type; }
  void setType(HVBPM_STAT_TYPE type) { m_type = type; }
  HVBPM_DIFFERENCE_ORDERING getOrdering() const { return m_ordering; }
  void setOrdering(HVBPM_DIFFERENCE_ORDERING ordering) { m_ordering = ordering; }

  // Lists: a setter replaces the list with a copy of the given one.
  const std::vector<std::string>& getServerList() const { return m_serverList; }
  void setServerList(const std::vector<std::string>& list);
  const std::vector<std::string>& getHVSubStats() const { return m_hvSubStats; }
  void setHVSubStats(const std::vector<std::string>& list);
  const std::vector<std::string>& getQuilloSubStats() const { return m_quilloSubStats; }
  void setQuilloSubStats(const std::vector<std::string>& list);

  const std::string& getAPISubStatStr() const { return m_apiSubStatStr; }
  void setAPISubStatStr(const std::string& name);
  void setAPISubStatStr(const char* name);
  std::uint16_t getAPISubStat() const { return m_apiSubStat; }
  void setAPISubStat(std::uint16_t reference) { m_apiSubStat = reference; }
  std::uint16_t getReportType() const { return m_reportType; }
  void setReportType(const std::uint16_t& reportType) { m_reportType = reportType; }

  std::int32_t getWriteDb() const { return m_writeDb; }
  void setWriteDb(std::int32_t on) { m_writeDb = on; }
  std::int32_t getWriteLS() const { return m_writeLS; }
  void setWriteLS(std::int32_t on) { m_writeLS = on; }
  std::int32_t getMailDeliveryRpt() const { return m_mailDeliveryRpt; }
  void setMailDeliveryRpt(std::int32_t report) { m_mailDeliveryRpt = report; }
  HVBPM_VP_TYPE getViewType() const { return m_viewType; }
  void setViewType(HVBPM_VP_TYPE type) { m_viewType = type; }

  const std::vector<std::string>& getDbQuals() const { return m_dbQuals; }
  void setDbQuals(const std::vector<std::string>& list);
  const std::vector<std::string>& getUserQuals() const { return m_userQuals; }
  void setUserQuals(const std::vector<std::string>& list);
  const std::vector<std::string>& getViewQuals() const { return m_viewQuals; }
  void setViewQuals(const std::vector<std::string>& list);
  const std::vector<std::string>& getAddinQuals() const { return m_addinQuals; }
  void setAddinQuals(const std::vector<std::string>& list);
  const std::vector<std::string>& getMiscQuals() const { return m_miscQuals; }
  void setMiscQuals(const std::vector<std::string>& list);

  const std::string& getCtrObjName() const { return m_ctrObjName; }
  void setCtrObjName(const std::string& name);
  void setCtrObjName(const char* name);
  const std::string& getCtrInstName() const { return m_ctrInstName; }
  void setCtrInstName(const std::string& name);
  void setCtrInstName(const char* name);
  const std::string& getCtrCtrName() const { return m_ctrCtrName; }
  void setCtrCtrName(const std::string& name);
  void setCtrCtrName(const char* name);
  const std::string& getReplDelayDatabase() const { return m_replDelayDatabase; }
  void setReplDelayDatabase(const std::string& path);

  const HVBPM_STAT_STATUS& getStatus() const { return m_status; }
  void setStatus(const HVBPM_STAT_STATUS& status) { m_status = status; }
  // The cycle mark of the evaluation ordering: set with an argument, read without.
  void wasInCycle(std::int32_t mark) { m_inCycle = mark; }
  std::int32_t wasInCycle() const { return m_inCycle; }
  const std::uint32_t& getNoteID() const { return m_noteId; }
  void setNoteID(const std::uint32_t& noteId) { m_noteId = noteId; }

  std::int32_t getThreshold() const { return m_threshold; }
  void setThreshold(std::int32_t threshold) { m_threshold = threshold; }
  // The size threshold, or the threshold while the size threshold is 0.
  std::int32_t getSizeThreshold() const { return m_sizeThreshold != 0 ? m_sizeThreshold : m_threshold; }
  void setSizeThreshold(std::int32_t threshold) { m_sizeThreshold = threshold; }
  std::int32_t getCntThreshold() const { return m_cntThreshold; }
  void setCntThreshold(std::int32_t threshold) { m_cntThreshold = threshold; }
  // Minutes.
  std::int32_t getPublishInterval() const { return m_publishInterval; }
  void setPublishInterval(std::int32_t minutes) { m_publishInterval = minutes; }
  STATDATA_TYPE getStatDataType() const { return m_dataType; }
  void setStatDataType(STATDATA_TYPE type) { m_dataType = type; }
  STATUNIT_TYPE getStatUnitType() const { return m_unit; }
  void setStatUnitType(STATUNIT_TYPE unit) { m_unit = unit; }
  STATUNIT_TYPE getStatUnitReportType() const { return m_reportUnit; }
  void setStatUnitReportType(STATUNIT_TYPE unit) { m_reportUnit = unit; }
  std::uint16_t getKessraVersionMask() const { return m_versionMask; }
  void setKessraVersionMask(std::uint16_t mask) { m_versionMask = mask; }
  // The number items of the document last read into the record that were of another type than a number
  // list, so that the reader took their fallback; empty for a record made in memory. Not stored.
  const std::vector<std::string>& getMistypedNumbers() const { return m_mistypedNumbers; }
  void setMistypedNumbers(const std::vector<std::string>& items);

  // Appends (without clearing) the suite sub-statistics, then the server ones (the other way round for a
  // Difference ordered FIRST_IN_QUILLOSUBSTATS), then the API counter name when there is one.
  void getAllSubStats(std::vector<std::string>& names) const;
  // Sorts a combined list of sub-statistic names into the record's lists with the store's definition names
  // and API counters; 0, or the code of the store operation that failed, the record then unchanged (48
  // when the store met duplicate names). Defined with the store.
  std::int32_t setAllSubStats(CHvpmstat* store, const std::vector<std::string>& names,
                              std::vector<std::string>& errors);
  // 1 when the number of suite and server sub-statistics fits the type; the error list is not touched.
  std::int32_t areValidNumberOfSubTypes(std::vector<std::string>& errors) const;
  // 1 valid; 0 with the reason in the status (8 invalid type, 6 sub-statistic count, 7 publish interval, 11
  // unit), the status left alone when valid. A publish interval below 0 or past HVBPM_MAX_PUBLISH_MINUTES is
  // refused whether or not the statistic is published. Nothing is added to the error list.
  std::int32_t isValid(HVBPM_STAT_STATUS& status, std::int32_t inMemUpdateInterval,
                       std::vector<std::string>& errors);
  // True when the unit (not the report unit) belongs to the data type.
  bool verifyDataUnitType() const;

  // Texts of data types and units ("UNKNOWN" for any other value), and back ignoring ASCII case (4 and 15
  // when no text matches).
  static std::string getDataTypeString(STATDATA_TYPE type);
  static std::string getUnitTypeString(STATUNIT_TYPE unit);
  static STATDATA_TYPE getDataTypeEnum(const char* text);
  static STATUNIT_TYPE getUnitTypeEnum(const char* text);

 private:
  void copyFrom(const hvBPMStatDef& other);

  std::string m_name;
  std::string m_desc;
  HVBPM_STAT_TYPE m_type = HVBPM_INVALID_TYPE;
  HVBPM_DIFFERENCE_ORDERING m_ordering = NO_ORDERING;
  std::vector<std::string> m_serverList;
  std::vector<std::string> m_hvSubStats;
  std::vector<std::string> m_quilloSubStats;
  std::string m_apiSubStatStr;
  std::uint16_t m_apiSubStat = 0;
  std::uint16_t m_reportType = 0;
  std::int32_t m_writeDb = 1;
  std::int32_t m_writeLS = 1;
  std::int32_t m_mailDeliveryRpt = 0;
  HVBPM_VP_TYPE m_viewType = HVBPM_VP_1;
  std::vector<std::string> m_dbQuals;
  std::vector<std::string> m_userQuals;
  std::vector<std::string> m_viewQuals;
  std::vector<std::string> m_addinQuals;
  std::vector<std::string> m_miscQuals;
  std::string m_ctrObjName;
  std::string m_ctrInstName;
  std::string m_ctrCtrName;
  std::string m_replDelayDatabase;
  HVBPM_STAT_STATUS m_status = HVBPM_UNCHANGED;
  std::int32_t m_inCycle = 0;
  std::uint32_t m_noteId = 0;
  std::int32_t m_threshold = 0;
  std::int32_t m_sizeThreshold = 0;
  std::int32_t m_cntThreshold = 0;
  std::int32_t m_publishInterval = 0;
  STATDATA_TYPE m_dataType = STATDATA_NUMBER;
  STATUNIT_TYPE m_unit = STATUNIT_ONES;
  STATUNIT_TYPE m_reportUnit = STATUNIT_ONES;
  std::uint16_t m_versionMask = HVBPM_VERSION_ALL;
  std::vector<std::string> m_mistypedNumbers;
};
