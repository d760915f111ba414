// The key stream that scrambles version-2 message bodies. Every sender and receiver of the framed protocol
// (the runtime's message socket, the console request server, the hub and their test clients) uses exactly
// these constants:
//   - the seed of a message is the sender's time in seconds modulo kKeyModulus;
//   - the header carries seed XOR kKeyMask;
//   - each body byte is XORed with the low 8 bits of the next key, next = (key * kKeyMultiplier +
//     kKeyAddend) % kKeyModulus, the stream starting at the seed for the first byte.
// The modulus is prime and below 2^16, so every key fits 16 bits; the multiplier keeps key * multiplier +
// addend below 2^32.
#pragma once
#include <cstdint>

namespace hvmsg {
inline constexpr std::uint16_t kKeyMask = 0xA5C3;
inline constexpr std::uint32_t kKeyMultiplier = 36969;
inline constexpr std::uint32_t kKeyAddend = 12345;
inline constexpr std::uint32_t kKeyModulus = 65521;

constexpr std::uint16_t nextKey(std::uint16_t key) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(key) * kKeyMultiplier + kKeyAddend) %
                                    kKeyModulus);
}
static_assert(static_cast<std::uint64_t>(kKeyModulus - 1) * kKeyMultiplier + kKeyAddend < (1ull << 32));

// XORs the bytes with the stream that follows `key`, leaving `key` at the last key used.
inline void scramble(unsigned char* data, std::uint32_t n, std::uint16_t& key) {
  for (std::uint32_t i = 0; i < n; ++i) {
    key = nextKey(key);
    data[i] = static_cast<unsigned char>(data[i] ^ (key & 0xFF));
  }
}
}  // namespace hvmsg
