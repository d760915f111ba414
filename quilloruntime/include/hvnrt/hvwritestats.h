// The sample documents of the statistics database. WriteStatEntryToDb puts one value of one statistic into
// the "User Statistics" document of its server and time stamp (one item per value, named by a base-36
// counter from a00); WriteStatRecordToDb puts a StatRecord, a value with named sub-values or lists of values,
// into the "Reporter Statistics" document of its time stamp. Values are written as "%.16g" with a decimal
// point, whatever the process's locale. Each writer remembers its current document process-wide and takes no
// lock: its callers serialize their writes.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "hvnrt/export.h"
#include "hvnrt/hvBPMStatDef.h"

// Kind of a record: a single value, a value with value entries, a value with list entries.
enum STATRECORD_TYPE : std::int32_t {
  STATRECORD_VALUE = 0,
  STATRECORD_ENTRIES = 1,
  STATRECORD_LISTS = 2,
};

struct HVNRT_API StatRecordEntry {
  std::string name;
  double value = 0;
};

struct HVNRT_API StatRecordListEntry {
  std::vector<std::string> names;
  std::vector<double> values;
  double value = 0;
};

class StatRecord;
HVNRT_API int WriteStatRecordToDb(StatRecord& record, OQQuilloSession& session, TIMEDATE stamp,
                                  OQDatabase& database, std::string server, std::string& error);

class HVNRT_API StatRecord {
 public:
  StatRecord();
  StatRecord(const StatRecord& other);
  StatRecord& operator=(const StatRecord& other);
  ~StatRecord();

  std::string GetName() const { return m_name; }
  void SetName(const std::string& name);
  std::string GetStatType() const { return m_statType; }
  void SetStatType(const std::string& type);
  double GetValue() const { return m_value; }
  void SetValue(const double& value) { m_value = value; }
  STATRECORD_TYPE GetType() const { return m_type; }
  void SetType(const STATRECORD_TYPE& type) { m_type = type; }
  STATDATA_TYPE GetDataType() const { return m_dataType; }
  void SetDataType(const STATDATA_TYPE& type) { m_dataType = type; }
  STATUNIT_TYPE GetDataUnit() const { return m_unit; }
  void SetDataUnit(const STATUNIT_TYPE& unit) { m_unit = unit; }
  bool GetIs24Hour() const { return m_is24Hour; }
  void SetIs24Hour(const bool& on) { m_is24Hour = on; }

  // Entries of the record's kind (0 for a single value).
  std::uint32_t NumEntries() const;
  // Appends a copy when the record's kind takes that entry; false and nothing changed otherwise.
  bool PushBackEntry(const StatRecordEntry& entry);
  bool PushBackEntry(const StatRecordListEntry& entry);
  // Moves the first entry of that list into the argument; false when the list is empty.
  bool PopFrontEntry(StatRecordEntry& entry);
  bool PopFrontEntry(StatRecordListEntry& entry);

 private:
  friend int WriteStatRecordToDb(StatRecord&, OQQuilloSession&, TIMEDATE, OQDatabase&, std::string,
                                 std::string&);
  // The header element "kind#data#unit#count#24-or-1#type#"; false for a kind, data type or unit without
  // letters.
  bool GetFormattedHeader(std::string& header, std::uint32_t count) const;
  // How many entries from the front fit in the byte budget.
  std::uint32_t NumEntriesFitIn(std::uint32_t budget) const;

  std::string m_name;
  std::string m_statType = "00";
  double m_value = 0;
  STATRECORD_TYPE m_type = STATRECORD_VALUE;
  STATDATA_TYPE m_dataType = STATDATA_NUMBER;
  STATUNIT_TYPE m_unit = STATUNIT_ONES;
  bool m_is24Hour = false;
  std::deque<StatRecordEntry> m_entries;
  std::deque<StatRecordListEntry> m_lists;
};

// One value into the "User Statistics" document of the server and time stamp (the server name compared
// without regard to ASCII case). 1 written; 0 not written, with the reason in error (empty when the document
// is full). The session is not used.
HVNRT_API int WriteStatEntryToDb(OQQuilloSession& session, double value, TIMEDATE stamp, OQDatabase& database,
                                 std::string server, std::string statName, std::string subName,
                                 std::string& error);
// WriteStatRecordToDb (declared above StatRecord): the record into the "Reporter Statistics" document of
// the time stamp, spread over as many items as its entries need; the entries are consumed. 1 written, 0 not
// written (error as above). A failing item creation is thrown on as its status (OQSTATUS) after error is set.
// The factor from one unit to another of the data type; 1 when both belong to it, else 0 (factor unusable).
HVNRT_API int ConversionFactor(STATDATA_TYPE type, STATUNIT_TYPE from, STATUNIT_TYPE to, double& factor);

// The name of the item a writer's counter stands for: base 36 with the digits 0-9 and a-z, most significant
// first (12,960 is a00, 46,660 is 1004).
HVNRT_API std::string hvStatItemName(std::uint32_t counter);
// For tests: moves the item counter of the value writer's current document, so that its cap is reached
// without writing 33,701 values.
HVNRT_API void hvStatEntrySetItemCounter(std::uint32_t counter);
