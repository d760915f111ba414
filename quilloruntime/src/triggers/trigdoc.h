// What the trigger document units share: the condition reader and writer of a kind, and the server-release
// rule of the version mask.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>

#include "hvnrt/hvtrigger.h"

namespace hvtrig {

// The condition reader or writer of kind (0 to 13, Compound included); other kinds read and write nothing.
void readCondition(std::int32_t kind, QNOTEHANDLE note, TRIGGER_CONDITION* condition, std::int32_t evaluating,
                   const char* prefix, const char* suffix);
void saveCondition(std::int32_t kind, QNOTEHANDLE note, const TRIGGER_CONDITION& condition,
                   const char* prefix, const char* suffix);

// Whether a trigger of the version mask is evaluated on a server of the build number: below 148 release 4,
// 161 to 172 release 5, from 173 release 6; 148 to 160 need no bit.
inline bool versionApplies(std::uint16_t mask, std::uint16_t build) {
  if (build < 148) return mask & HV_VERSION_R4;
  if (build <= 160) return true;
  if (build <= 172) return mask & HV_VERSION_R5;
  return mask & HV_VERSION_R6;
}

}  // namespace hvtrig
