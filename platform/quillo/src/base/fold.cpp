// fold: folded comparison through the formula engine's folding tables.
#include "base/fold.h"

#include <algorithm>

#include "formula/formula.h"
#include "os/text.h"

namespace quillo {

std::string fold(std::string_view s) {
  return formula::fold(s);
}

int compareFolded(std::string_view a, std::string_view b) {
  // Item and form names are ASCII nearly always: folded byte by byte, as fold would, without two copies.
  if (os::text::isAscii(a) && os::text::isAscii(b)) {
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
  // Names looked up among a note's items are ASCII and differ early or in length: compared eight bytes at a
  // time (the shorter one's last word padded), two ASCII words that fold apart end it, and ASCII names of
  // two lengths never match; a byte from 0x80 leaves it to the full fold.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t x = wordAt(a.substr(0, n), i), y = wordAt(b.substr(0, n), i);
    if ((x | y) & kHighBits) return compareFolded(a, b) == 0;
    if (foldAsciiWord(x) != foldAsciiWord(y)) return false;
  }
  if (a.size() == b.size()) return true;
  const std::string_view rest = (a.size() > n ? a : b).substr(n);
  for (std::size_t i = 0; i < rest.size(); i += 8)
    if (wordAt(rest, i) & kHighBits) return compareFolded(a, b) == 0;
  return false;
}

}  // namespace quillo
