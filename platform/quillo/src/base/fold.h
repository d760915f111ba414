// fold: the platform's one case folding for names and keys: ASCII, Latin-1 Supplement and Latin Extended-A
// folded, other characters as they are. The store's key collation ("QCASE"), the formula comparisons and the
// object interface agree because all fold through here.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/private.h"

namespace quillo {

QUILLO_PRIVATE std::string fold(std::string_view s);
QUILLO_PRIVATE int compareFolded(std::string_view a, std::string_view b);  // -1, 0, 1
QUILLO_PRIVATE bool equalFolded(std::string_view a, std::string_view b);

// Eight bytes at a time, for the hot look-ups of item names: the bytes of s from `at` (at most eight, the
// rest zero) as one word, whose bytes from 0x80 show in kHighBits.
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
inline std::uint64_t wordAt(std::string_view s, std::size_t at) {
  const char* p = s.data() + at;
  const std::size_t left = s.size() - at;
  if (left >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  // two loads that overlap where they meet: the bytes they share are the same bytes
  if (left >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + left - 4, 4);
    return lo | std::uint64_t(hi) << (8 * (left - 4));
  }
  if (left >= 2) {
    std::uint16_t lo, hi;
    std::memcpy(&lo, p, 2);
    std::memcpy(&hi, p + left - 2, 2);
    return lo | std::uint64_t(hi) << (8 * (left - 2));
  }
  return left ? static_cast<unsigned char>(*p) : 0;
}
// An ASCII word (no byte from 0x80) with its capitals folded as fold folds them.
inline std::uint64_t foldAsciiWord(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  const std::uint64_t fromA = w + ones * (0x80 - 'A'), pastZ = w + ones * (0x80 - 'Z' - 1);
  return w | ((fromA & ~pastZ & kHighBits) >> 2);
}

}  // namespace quillo
