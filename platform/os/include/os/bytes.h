// Words in network byte order (big-endian) inside byte buffers: the one coding of the wire formats' length
// and code fields. The buffers must hold the word's bytes; nothing is checked.
#pragma once
#include <cstdint>

namespace os::bytes {

inline void putBig32(unsigned char* at, std::uint32_t v) {
  at[0] = static_cast<unsigned char>(v >> 24);
  at[1] = static_cast<unsigned char>(v >> 16);
  at[2] = static_cast<unsigned char>(v >> 8);
  at[3] = static_cast<unsigned char>(v);
}

inline std::uint32_t getBig32(const unsigned char* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

inline void putBig16(unsigned char* at, std::uint16_t v) {
  at[0] = static_cast<unsigned char>(v >> 8);
  at[1] = static_cast<unsigned char>(v);
}

inline std::uint16_t getBig16(const unsigned char* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

}  // namespace os::bytes
