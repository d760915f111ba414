// qlecode: the little-endian coding of the platform's fixed layouts (item values, descriptors, times, the
// entries of collections and histories) that the C calls take and hand out. C++ only.
#pragma once
#include <quillo/qtypes.h>

#include <cstdint>
#include <vector>

namespace quillo {

inline void putU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void putU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline void putTime(std::vector<uint8_t>& v, const TIMEDATE& t) {
  putU32(v, t.lo);
  putU32(v, t.hi);
}
inline uint16_t getU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace quillo
