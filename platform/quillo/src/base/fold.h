// fold: the platform's one case folding for names and keys: ASCII, Latin-1 Supplement and Latin Extended-A
// folded, other characters as they are. The store's key collation ("QCASE") and the formula comparisons agree
// because both fold through here.
#pragma once
#include <string>
#include <string_view>

namespace quillo {

std::string fold(std::string_view s);
int compareFolded(std::string_view a, std::string_view b);  // -1, 0, 1
bool equalFolded(std::string_view a, std::string_view b);

}  // namespace quillo
