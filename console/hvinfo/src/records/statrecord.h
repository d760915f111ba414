// The console's text form of one statistic definition: eighteen fields separated by the list separator (none
// after the last), lists inside a field by the item separator. Field 10 (the sub-statistics) and field 11
// (the database qualifiers) mean what the statistic's type makes of them.
#pragma once
#include <string>
#include <vector>

#include "hvnrt/hvBPMStatDef.h"

namespace hvinfo {

// Appends the record.
void WriteStatRecord(const hvBPMStatDef& definition, std::string& out);

// What reading left for the caller: field 10 as a list of sub-statistic names, which only the store can sort
// into the definition's lists (sortSubStats), for the types that keep them.
struct StatRecordRest {
  std::vector<std::string> subStats;
  bool sortSubStats = false;
};
// Reads one record from pos on (pos ends past the separator of its last field). Throws BadParamError when one
// of the first seventeen fields does not end with the list separator, or a counter names no object and
// counter.
void ReadStatRecord(hvBPMStatDef& definition, StatRecordRest& rest, const char*& pos, const char* end);

}  // namespace hvinfo
