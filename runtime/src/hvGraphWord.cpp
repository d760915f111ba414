#include <cstring>

#include "hvrt/hvSymTab.h"
#include "hvrt/hvlogs.h"

hvGraphWord::hvGraphWord() {
  std::memset(key_, 0, sizeof key_);
}

hvGraphWord::hvGraphWord(const char* text) {
  std::memset(key_, 0, sizeof key_);
  if (text) std::memcpy(key_, text, strnlen(text, sizeof key_ - 1));
}

hvGraphWord& hvGraphWord::operator=(const hvGraphWord& o) {
  try {
    if (this != &o) std::memcpy(key_, o.key_, sizeof key_);
    return *this;
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw;
  }
}

int hvGraphWord::Match(const char* text) const {
  try {
    return text && std::strcmp(key_, text) == 0 ? 1 : 0;
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw;
  }
}
