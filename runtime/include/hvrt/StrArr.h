// Compact containers for many short strings: a growable array of offsets (RszArr), a fixed buffer of packed
// NUL-terminated strings (StrBuff), and the array of strings built from the two (StrArr). Index 0 and offset
// 0 always denote the empty string, so an adding operation reports failure as 0.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "hvrt/export.h"

// Stores many short strings in one packed buffer plus an array of offsets, instead of one
// allocation per string. A lookup goes from an index to an offset held in RszArr, and from there
// to the text in StrBuff. RszArr clips inserts and deletes to what is possible and returns the
// number of elements really handled, so a caller compares that count with what it asked for. The
// growth factor counts eighths of the capacity, and 0 fixes the capacity. A reallocation makes
// pointers taken earlier from Data() stale.
template <typename T>
class RszArr {
 public:
  RszArr(unsigned int capacity, unsigned int growthFactor) : growth_(growthFactor) {
    data_ = allocate(capacity);
    capacity_ = data_ ? capacity : 0;
  }
  RszArr(const RszArr& o) : growth_(o.growth_) {
    data_ = allocate(o.capacity_);
    capacity_ = data_ ? o.capacity_ : 0;
    // Fits without growing, because the new block has the source's capacity; this lets a fixed
    // array (growth 0) be copied too.
    Append(o);
  }
  // Takes over the elements only: growth_ stays this array's own, so a fixed target keeps just the
  // first capacity_ elements.
  RszArr& operator=(const RszArr& o) {
    if (this != &o) Copy(o);
    return *this;
  }
  virtual ~RszArr() { delete[] data_; }

  unsigned int Length() const { return length_; }
  unsigned int Capacity() const { return capacity_; }
  const T* Data() const { return data_; }
  int IsEmpty() const { return length_ == 0 ? 1 : 0; }
  // An array that may grow never reports full, even when the next insert has to reallocate.
  int IsFull() const { return (length_ == capacity_ && growth_ == 0) ? 1 : 0; }
  void SetGrowthFactor(unsigned int factor) { growth_ = factor; }

  // On an index past the end, out is left untouched.
  int Elem(unsigned int index, T& out) const {
    if (index >= length_) return 0;
    out = data_[index];
    return 1;
  }

  // With extra 0 the capacity grows by one step().
  int Grow(unsigned int extra) {
    if (extra == 0) {
      if (growth_ == 0) return 0;
      extra = step();
    }
    // Added in 64 bits so that a sum beyond unsigned int is refused instead of wrapping to a small
    // capacity.
    const std::uint64_t wanted = static_cast<std::uint64_t>(capacity_) + extra;
    if (wanted > std::numeric_limits<unsigned int>::max()) return 0;
    return Realloc(static_cast<unsigned int>(wanted), true);
  }

  // Refuses every change while growth_ is 0, a smaller capacity included. On failure the old block
  // and its elements stay as they were.
  int Realloc(unsigned int newCapacity, bool keep) {
    if (growth_ == 0) return 0;
    T* fresh = allocate(newCapacity);
    if (!fresh && newCapacity != 0) return 0;
    // Cut before the copy, so that a smaller new block is not overrun.
    length_ = keep ? std::min(length_, newCapacity) : 0;
    std::copy(data_, data_ + length_, fresh);
    delete[] data_;
    data_ = fresh;
    capacity_ = newCapacity;
    return 1;
  }

  // Source must not point into this array, since growing frees the old block and the shift
  // overwrites elements; InsertAt copies first for that reason. The result may be less than count.
  unsigned int InsertNAt(unsigned int position, const T* source, unsigned int count) {
    if (!source || count == 0) return 0;
    unsigned int free = capacity_ - length_;
    // Example: capacity 16, growth 4, length 15, count 3. One place is free and two are lacking,
    // step() is 16 * 4 / 8 = 8, so the capacity becomes 24. A failed Grow is not an error here:
    // the next line clips count to the room there is.
    if (count > free && growth_ != 0) Grow(std::max(count - free, step()));
    const unsigned int k = std::min(count, capacity_ - length_);
    if (k == 0) return 0;
    if (position > length_) position = length_;
    // Copied from the back because the ranges overlap and the tail moves to the right.
    std::copy_backward(data_ + position, data_ + length_, data_ + length_ + k);
    std::copy(source, source + k, data_ + position);
    length_ += k;
    return k;
  }
  unsigned int InsertAt(unsigned int position, const RszArr& other) {
    if (&other == this) {
      RszArr copy(other);
      return InsertNAt(position, copy.data_, copy.length_);
    }
    return InsertNAt(position, other.data_, other.length_);
  }
  unsigned int Append(const T& element) {
    T copy = element;  // the element may live inside this array, which can move
    return InsertNAt(length_, &copy, 1);
  }
  unsigned int Append(const T* source, unsigned int count) { return InsertNAt(length_, source, count); }
  unsigned int Append(const RszArr& other) { return InsertAt(length_, other); }

  unsigned int DeleteAt(unsigned int position, unsigned int count) {
    if (position >= length_ || count == 0) return 0;
    const unsigned int n = std::min(count, length_ - position);
    std::copy(data_ + position + n, data_ + length_, data_ + position);
    length_ -= n;
    return n;
  }
  // A count of 0 or above the length removes everything: with 10 elements, Shrink(3) leaves 7,
  // while Shrink(0) leaves none and returns 10.
  unsigned int Shrink(unsigned int count) {
    if (count == 0 || count > length_) count = length_;
    length_ -= count;
    return count;
  }
  int RmvLast() {
    if (length_ == 0) return 0;
    --length_;
    return 1;
  }
  void Clear() { length_ = 0; }

  // Overwrites the elements already there and appends the rest. If Realloc succeeds, length_ is 0
  // and everything is appended; if it is refused, Append clips to the capacity.
  void CopyN(const T* source, unsigned int count) {
    if (!source) count = 0;
    if (count > capacity_) Realloc(count, false);
    if (length_ > count) length_ = count;
    std::copy(source, source + length_, data_);
    if (count > length_) Append(source + length_, count - length_);
  }
  void Copy(const RszArr& other) {
    if (&other != this) CopyN(other.data_, other.length_);
  }

 private:
  static T* allocate(unsigned int n) { return n ? new (std::nothrow) T[n]() : nullptr; }
  // At least 1, so that an empty or tiny array still grows: capacity 1 with growth 4 gives 4 / 8 =
  // 0, raised to 1.
  unsigned int step() const {
    const std::uint64_t s = static_cast<std::uint64_t>(growth_) * capacity_ / 8;
    return s == 0 ? 1u : static_cast<unsigned int>(std::min<std::uint64_t>(s, 0x7fffffffu));
  }

  T* data_ = nullptr;
  unsigned int length_ = 0;
  unsigned int capacity_ = 0;
  unsigned int growth_ = 0;
};

class HVRT_API StrBuff {
 public:
  explicit StrBuff(unsigned int capacity);
  StrBuff(const StrBuff&);
  StrBuff& operator=(const StrBuff&);
  ~StrBuff();

  unsigned int Add(const char* text);  // offset of the copy; 0 when it does not fit
  void RmvLast();
  void Clear();
  const char* operator[](unsigned int offset) const;
  unsigned int Capacity() const { return capacity_; }
  unsigned int NumStr() const { return count_; }
  unsigned int Used() const { return used_; }
  // Asks about a string of the given length, as the room left is in bytes, not in strings.
  int IsFull(unsigned int length) const;

 private:
  char* buffer_ = nullptr;
  unsigned int capacity_ = 0;
  unsigned int used_ = 0;
  unsigned int count_ = 0;
};

class HVRT_API StrArr {
 public:
  StrArr(unsigned int bufferBytes, unsigned int initialStrings);
  StrArr(const StrArr&) = default;
  StrArr& operator=(const StrArr&);
  ~StrArr();

  unsigned int Add(const char* text);  // the new index; 0 on failure
  const char* operator[](unsigned int index) const;
  unsigned int Length() const { return offsets_.Length(); }
  void RmvLast();
  void Clear();
  int IsFull() const;
  // Affects the offsets only; the string buffer has no growth factor, so Add can still fail for
  // lack of bytes.
  void SetGrowthFactor(unsigned int factor) { offsets_.SetGrowthFactor(factor); }

 private:
  RszArr<unsigned int> offsets_;
  StrBuff strings_;
};
