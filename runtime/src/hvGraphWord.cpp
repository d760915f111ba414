/*
 * Holds a short text key in a fixed-size array and compares it byte for byte, case included; null
 * text never matches.
 */
#include <cstring>

#include "hvrt/hvSymTab.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

hvGraphWord::hvGraphWord() {
  std::memset(key_, 0, sizeof key_);
}

hvGraphWord::hvGraphWord(const char* text) {
  os::text::copyPadded(key_, text);
}

hvGraphWord& hvGraphWord::operator=(const hvGraphWord& o) {
  HV_GUARD_BEGIN
  if (this != &o) std::memcpy(key_, o.key_, sizeof key_);
  return *this;
  HV_GUARD_END
}

int hvGraphWord::Match(const char* text) const {
  HV_GUARD_BEGIN
  return text && std::strcmp(key_, text) == 0 ? 1 : 0;
  HV_GUARD_END
}
