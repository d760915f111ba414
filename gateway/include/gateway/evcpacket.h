// The event console's packet, described once for the client that sends it and the tests' console peer that
// reads it: a 36-byte header, then the event text (its first part of at most 2,000 bytes counted in the
// header, the rest following directly, without a header of its own).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "os/bytes.h"

namespace evc::packet {

inline constexpr char kMagic[8] = {'<', 'S', 'T', 'A', 'R', 'T', '>', '>'};
inline constexpr std::size_t kHeaderSize = 36;
// The largest first part; a longer text sends its rest behind it.
inline constexpr std::size_t kFirstPartMax = 2000;
// Offsets of the header's big-endian words: five that are always 0 (those at 8 and 20 are parameters of the
// packet builder that the client sets to 0), the text's length and the first part's length.
inline constexpr std::size_t kZeroWords[] = {8, 12, 16, 20, 24};
inline constexpr std::size_t kLengthOffset = 28;
inline constexpr std::size_t kFirstOffset = 32;

struct Header {
  std::uint32_t length = 0;  // bytes of the whole text
  std::uint32_t first = 0;   // bytes of the text right behind the header
};

inline std::uint32_t firstPart(std::uint32_t length) {
  return length < kFirstPartMax ? length : static_cast<std::uint32_t>(kFirstPartMax);
}

// Writes the header of a text of `length` bytes into out[0..35].
inline void writeHeader(std::uint32_t length, unsigned char* out) {
  std::memcpy(out, kMagic, sizeof kMagic);
  for (std::size_t at : kZeroWords) os::bytes::putBig32(out + at, 0);
  os::bytes::putBig32(out + kLengthOffset, length);
  os::bytes::putBig32(out + kFirstOffset, firstPart(length));
}

// The lengths of a header as a reader must find them; nullopt for a wrong mark, a word that should be 0 and
// is not, or a first part that is not the smaller of the length and 2,000.
inline std::optional<Header> readHeader(const unsigned char* in) {
  if (std::memcmp(in, kMagic, sizeof kMagic) != 0) return std::nullopt;
  for (std::size_t at : kZeroWords)
    if (os::bytes::getBig32(in + at) != 0) return std::nullopt;
  Header h{os::bytes::getBig32(in + kLengthOffset), os::bytes::getBig32(in + kFirstOffset)};
  if (h.first != firstPart(h.length)) return std::nullopt;
  return h;
}

}  // namespace evc::packet
