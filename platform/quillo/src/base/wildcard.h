// wildcard: the one pattern test of statistic selections and of the server's console: '*' matches any run of
// characters, '?' exactly one, and letters compare folded as the store folds them.
#pragma once
#include <quillo/qtypes.h>

#include <string_view>

#include "base/private.h"

namespace quillo {
QUILLO_PRIVATE bool wildcardMatch(std::string_view pattern, std::string_view text);
}  // namespace quillo
