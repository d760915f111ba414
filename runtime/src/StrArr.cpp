#include "hvrt/StrArr.h"
#include "hvrt/hvlogs.h"

StrArr::StrArr(unsigned int bufferBytes, unsigned int initialStrings)
    : offsets_(initialStrings, 4), strings_(bufferBytes) {
  Clear();
}

StrArr& StrArr::operator=(const StrArr& o) {
  try {
    if (this != &o) {
      offsets_ = o.offsets_;
      strings_ = o.strings_;
    }
    return *this;
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw;
  }
}

StrArr::~StrArr() = default;

unsigned int StrArr::Add(const char* text) {
  try {
    const unsigned int offset = strings_.Add(text);
    if (offset == 0) return 0;
    if (offsets_.Append(offset) == 0) {
      strings_.RmvLast();
      return 0;
    }
    return Length() - 1;
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw;
  }
}

const char* StrArr::operator[](unsigned int index) const {
  unsigned int offset = 0;
  if (!offsets_.Elem(index, offset)) return nullptr;
  return strings_[offset];
}

void StrArr::RmvLast() {
  if (Length() <= 1) return;
  strings_.RmvLast();
  offsets_.RmvLast();
}

void StrArr::Clear() {
  try {
    offsets_.Clear();
    strings_.Clear();
    offsets_.Append(0u);
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw;
  }
}

int StrArr::IsFull() const {
  return (offsets_.IsFull() || strings_.Used() >= strings_.Capacity()) ? 1 : 0;
}
