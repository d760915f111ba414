// One performance object of the machine for the console's task 15, read from the os layer's performance data
// on each request: its counters in the layer's order (the entry "1410" dropped), its instances each once, the
// "Process" object with the add-in tasks under their own names, and its record in the reply: name, 0x1D,
// counters joined by 0x1E, 0x1D, instances joined by 0x1E.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "handler.h"
#include "records/addintasks.h"
#include "records/hvperfobject.h"

namespace hvinfo {

inline constexpr std::uint32_t kPerfMsgNoObjects = 0xB0004, kPerfMsgNoItems = 0xB0005,
                               kPerfMsgAddinTasks = 0xB0006, kPerfMsgSizeMismatch = 0xB0008;

// The symbolic name of a performance-data status for the log; "UNKNOWN PDH CODE" for others.
const char* PdhStatusName(std::uint32_t status);

class PerformanceObject {
 public:
  // machine: the computer name the layer is asked about, empty for the local machine.
  PerformanceObject(OQQuilloSession& session, std::string name, std::string machine, PerfLog log = {});

  // 0, or 0xB0006 when the "Process" object cannot read the add-in task names. A failure of the
  // performance data is logged and leaves the object without names.
  std::uint32_t Load();
  std::uint32_t requiredBufSize() const;
  // 0 with the record written at buffer and length (out) the bytes written; 1 when length (in) is too
  // small, nothing written. No terminating NUL.
  std::uint32_t serialize(char* buffer, std::uint32_t& length) const;
  const std::string& name() const { return name_; }

 private:
  bool readItems(std::vector<char>& counters, std::vector<char>& instances);
  void logPdhError(const char* step, std::uint32_t status) const;

  OQQuilloSession* session_;
  std::string name_, machine_;
  PerfLog log_;
  std::vector<std::string> counters_;  // duplicates kept
  std::set<std::string, FoldedLess> instances_;
  AddinTaskNames addinTasks_;
  bool process_ = false;
};

}  // namespace hvinfo
