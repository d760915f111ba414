// fold: the platform's one case folding for names and keys: ASCII, Latin-1 Supplement and Latin Extended-A
// folded, other characters as they are. The store's key collation ("QCASE"), the formula comparisons and the
// object interface agree because all fold through here.
#pragma once
#include <string>
#include <string_view>

#include "base/private.h"

namespace quillo {

QUILLO_PRIVATE std::string fold(std::string_view s);
QUILLO_PRIVATE int compareFolded(std::string_view a, std::string_view b);  // -1, 0, 1
QUILLO_PRIVATE bool equalFolded(std::string_view a, std::string_view b);

}  // namespace quillo
