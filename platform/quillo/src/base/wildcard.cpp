// wildcard: see wildcard.h.
#include "base/wildcard.h"

#include <string>

#include "base/fold.h"

namespace quillo {

namespace {
// Bytes of the UTF-8 character at s[i]; a byte that starts no complete sequence stands alone, as the folding
// keeps it.
size_t charLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
  if (i + extra >= s.size()) return 1;
  for (size_t k = 1; k <= extra; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return extra + 1;
}
}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view text) {
  // Folding both sides first keeps the comparison byte-wise; every restart point stays on a character
  // boundary, so a literal never matches the middle of a character.
  const std::string p = fold(pattern), t = fold(text);
  size_t pi = 0, ti = 0, star = std::string::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '?') {
      ++pi;
      ti += charLength(t, ti);
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string::npos) {
      pi = star + 1;
      mark += charLength(t, mark);
      ti = mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace quillo
