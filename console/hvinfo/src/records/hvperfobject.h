// One performance object of the runtime's counter tables for the console's task 2: its counter and instance
// names as the request asks for them, the "Process" object with the add-in tasks under their own names, and
// its record in the reply: name, 0x1D, counters joined by 0x1E, 0x1D, instances joined by 0x1E.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <set>
#include <string>

#include "fields.h"
#include "handler.h"
#include "records/addintasks.h"

namespace hvinfo {

// The codes of task 2 and their texts; a code outside 0x40000..0x40013 has "Error message not found".
inline constexpr std::uint32_t kPerfSuccess = 0x40000, kPerfInitFailed = 0x40004, kPerfNoCounters = 0x40007,
                               kPerfNoInstances = 0x40008, kPerfBufferTooSmall = 0x4000C,
                               kPerfSizeMismatch = 0x4000D, kPerfObjectFailed = 0x4000E,
                               kPerfCommandNotSupported = 0x40010, kPerfAddinTasks = 0x40011,
                               kPerfNoMemory = 0x40012;
const char* PerfInfoText(std::uint32_t code);

// The record of a performance object in a console reply, for both tasks: its length, and the record
// written at buffer (length bytes at least; no NUL).
template <class Counters, class Instances>
std::uint32_t PerfRecordLength(const std::string& name, const Counters& counters,
                               const Instances& instances) {
  return static_cast<std::uint32_t>(name.size() + 2 + JoinedLength(counters) + JoinedLength(instances));
}
template <class Counters, class Instances>
std::uint32_t WritePerfRecord(char* buffer, const std::string& name, const Counters& counters,
                              const Instances& instances) {
  std::string record = name;
  record += kListSep;
  AppendJoined(record, counters, kItemSep);
  record += kListSep;
  AppendJoined(record, instances, kItemSep);
  record.copy(buffer, record.size());
  return static_cast<std::uint32_t>(record.size());
}

// What the object writes to the task log: the handler's log and debug level.
struct PerfLog {
  std::string path;
  std::uint32_t debugLevel = 0;
};

// With a debug level: "<owner>::requiredBufSize - object <name>, requires <size> bytes".
void LogPerfRecordSize(const char* owner, const std::string& name, std::uint32_t size, const PerfLog& log);

class HVPerfObject {
 public:
  // loadSelection: the request's command byte (0x04 counters, 0x08 instances); flags and index are kept.
  HVPerfObject(OQQuilloSession& session, const std::string& name, std::int32_t index,
               std::uint8_t loadSelection, std::uint8_t flags, PerfLog log = {});

  // 0, 0x40007 (the runtime does not know the object) or 0x40008 (the add-in task names of "Process" could
  // not be read); the error text says why.
  std::uint32_t LoadDetails();
  // The exact length of the record.
  std::uint32_t requiredBufSize() const;
  // Writes the record at buffer when length (in) holds it, length (out) the bytes written; 0, or 0x4000C
  // with nothing written. No terminating NUL.
  std::uint32_t serialize(char* buffer, std::uint32_t& length);
  void dumpData() const;

  const std::string& name() const { return name_; }
  const std::string& errorText() const { return errorText_; }
  // Kept for the caller; the object itself does not use them.
  std::int32_t index() const { return index_; }
  std::uint8_t flags() const { return flags_; }

 private:
  std::uint32_t loadCounters();
  std::uint32_t loadInstances();
  std::int32_t loadAddinTaskNames();

  OQQuilloSession* session_;
  std::string name_;
  std::int32_t index_;
  std::uint8_t loadSelection_, flags_;
  PerfLog log_;
  // Names that differ only in case are one entry: the first one added stays.
  std::set<std::string, FoldedLess> counters_, instances_;
  AddinTaskNames addinTasks_;
  std::string errorText_;
};

}  // namespace hvinfo
