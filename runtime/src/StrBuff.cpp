/*
 * Packs NUL-terminated strings end to end in one fixed-size buffer and addresses them by byte
 * offset. Offset 0 holds the empty string, so 0 can signal a failed Add. When the allocation
 * fails, the object stays empty and refuses additions.
 */
#include <cstring>
#include <new>

#include "hvrt/StrArr.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"

StrBuff::StrBuff(unsigned int capacity) {
  if (capacity == 0) capacity = 1;  // offset 0 always holds the empty string
  buffer_ = new (std::nothrow) char[capacity];
  capacity_ = buffer_ ? capacity : 0;
  Clear();
}

StrBuff::StrBuff(const StrBuff& o) {
  buffer_ = o.capacity_ ? new (std::nothrow) char[o.capacity_] : nullptr;
  if (!buffer_) {
    Clear();
    return;
  }
  capacity_ = o.capacity_;
  std::memcpy(buffer_, o.buffer_, o.used_);
  used_ = o.used_;
  count_ = o.count_;
}

StrBuff& StrBuff::operator=(const StrBuff& o) {
  HV_GUARD_BEGIN
  if (this == &o) return *this;
  // The swap leaves the old buffer in copy, whose destructor frees it.
  StrBuff copy(o);
  std::swap(buffer_, copy.buffer_);
  std::swap(capacity_, copy.capacity_);
  std::swap(used_, copy.used_);
  std::swap(count_, copy.count_);
  return *this;
  HV_GUARD_END
}

StrBuff::~StrBuff() {
  delete[] buffer_;
}

unsigned int StrBuff::Add(const char* text) {
  HV_GUARD_BEGIN
  if (!text || !buffer_) return 0;
  const std::size_t length = std::strlen(text);
  // The sum is 64-bit so that it cannot wrap. With capacity 10 and 1 byte used, "abc" lands at
  // offset 1 and used_ becomes 5.
  if (static_cast<std::uint64_t>(used_) + length + 1 > capacity_) return 0;
  const unsigned int offset = used_;
  std::memcpy(buffer_ + offset, text, length + 1);
  used_ += static_cast<unsigned int>(length + 1);
  ++count_;
  return offset;
  HV_GUARD_END
}

void StrBuff::RmvLast() {
  HV_GUARD_BEGIN
  if (used_ <= 1) return;
  // After "abc" used_ is 5, so the scan runs from 3 down to the NUL at 0 and used_ returns to 1.
  unsigned int i = used_ - 2;  // the byte before the last string's NUL
  while (i > 0 && buffer_[i] != '\0') --i;
  used_ = i + 1;
  --count_;
  HV_GUARD_END
}

void StrBuff::Clear() {
  if (!buffer_) {
    used_ = 0;
    count_ = 0;
    return;
  }
  buffer_[0] = '\0';
  used_ = 1;
  count_ = 1;
}

const char* StrBuff::operator[](unsigned int offset) const {
  return offset < used_ ? buffer_ + offset : nullptr;
}

int StrBuff::IsFull(unsigned int length) const {
  return static_cast<std::uint64_t>(used_) + length >= capacity_ ? 1 : 0;
}
