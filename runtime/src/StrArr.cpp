/*
 * Keeps a list of strings as offsets into one shared character buffer. Index 0 is reserved for the
 * empty string, which lets Add return 0 for failure. The two members must grow and shrink
 * together.
 */
#include "hvrt/StrArr.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"

StrArr::StrArr(unsigned int bufferBytes, unsigned int initialStrings)
    : offsets_(initialStrings, 4), strings_(bufferBytes) {
  Clear();
}

StrArr& StrArr::operator=(const StrArr& o) {
  HV_GUARD_BEGIN
  if (this != &o) {
    offsets_ = o.offsets_;
    strings_ = o.strings_;
  }
  return *this;
  HV_GUARD_END
}

StrArr::~StrArr() = default;

unsigned int StrArr::Add(const char* text) {
  HV_GUARD_BEGIN
  const unsigned int offset = strings_.Add(text);
  if (offset == 0) return 0;
  // Without a slot for its offset the text could not be reached, so it is taken back out.
  if (offsets_.Append(offset) == 0) {
    strings_.RmvLast();
    return 0;
  }
  return Length() - 1;
  HV_GUARD_END
}

const char* StrArr::operator[](unsigned int index) const {
  unsigned int offset = 0;
  if (!offsets_.Elem(index, offset)) return nullptr;
  return strings_[offset];
}

void StrArr::RmvLast() {
  // The reserved entry at index 0 stays.
  if (Length() <= 1) return;
  strings_.RmvLast();
  offsets_.RmvLast();
}

void StrArr::Clear() {
  HV_GUARD_BEGIN
  offsets_.Clear();
  strings_.Clear();
  offsets_.Append(0u);
  HV_GUARD_END
}

int StrArr::IsFull() const {
  return (offsets_.IsFull() || strings_.Used() >= strings_.Capacity()) ? 1 : 0;
}
