// fold: folded comparison through the formula engine's folding tables.
#include "base/fold.h"

#include <algorithm>

#include "formula/formula.h"

namespace quillo {

std::string fold(std::string_view s) {
  return formula::fold(s);
}

int compareFolded(std::string_view a, std::string_view b) {
  // Item and form names are ASCII nearly always: folded byte by byte, as fold would, without two copies.
  auto ascii = [](std::string_view s) {
    for (unsigned char c : s)
      if (c >= 0x80) return false;
    return true;
  };
  if (ascii(a) && ascii(b)) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const int x = (a[i] >= 'A' && a[i] <= 'Z') ? a[i] + 32 : static_cast<unsigned char>(a[i]);
      const int y = (b[i] >= 'A' && b[i] <= 'Z') ? b[i] + 32 : static_cast<unsigned char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
  std::string fa = fold(a), fb = fold(b);
  int c = fa.compare(fb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool equalFolded(std::string_view a, std::string_view b) {
  // Names looked up among a note's items are ASCII and differ early or in length: two ASCII bytes that fold
  // apart end it, and ASCII names of two lengths never match; a byte from 0x80 leaves it to the full fold.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x | y) >= 0x80) return compareFolded(a, b) == 0;
    const int fx = (x >= 'A' && x <= 'Z') ? x + 32 : x, fy = (y >= 'A' && y <= 'Z') ? y + 32 : y;
    if (fx != fy) return false;
  }
  if (a.size() == b.size()) return true;
  for (unsigned char c : a.substr(n))
    if (c >= 0x80) return compareFolded(a, b) == 0;
  for (unsigned char c : b.substr(n))
    if (c >= 0x80) return compareFolded(a, b) == 0;
  return false;
}

}  // namespace quillo
