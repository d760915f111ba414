// fold: folded comparison through the formula engine's folding tables.
#include "base/fold.h"

#include "formula/formula.h"

namespace quillo {

std::string fold(std::string_view s) {
  return formula::fold(s);
}

int compareFolded(std::string_view a, std::string_view b) {
  std::string fa = fold(a), fb = fold(b);
  int c = fa.compare(fb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool equalFolded(std::string_view a, std::string_view b) {
  return compareFolded(a, b) == 0;
}

}  // namespace quillo
