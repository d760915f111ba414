// Database path qualifiers: name and extension compared apart.
#include "hvnrt/DbQualifiers.h"

#include <utility>

#include "hvrt/hvunit.h"
#include "os/text.h"

// Matches a database path against a stored pattern without regard to case. The equality operator
// gets both texts from the base class, and the test splits each at its first dot and compares the
// halves apart.
CDbQualifier::CDbQualifier(HVCLog* log) : CQualifier(log) {}

CDbQualifier::CDbQualifier(std::string text, HVCLog* log) : CQualifier(std::move(text), log) {}

std::int32_t CDbQualifier::StringQualifierTest(const std::string& pattern, const std::string& value) {
  HV_GUARD_BEGIN
  if (pattern == "*/*" || pattern == "*" || pattern == "*.*") return 1;
  const std::size_t p = pattern.find('.'), v = value.find('.');
  // Texts without a dot match only through the three catch-all patterns above, even when both
  // sides are equal.
  if (p == std::string::npos || v == std::string::npos) return 0;
  // Everything after the first dot is the extension, further dots included.
  return compare(os::text::upper(pattern.substr(0, p)), os::text::upper(value.substr(0, v))) &&
                 compare(os::text::upper(pattern.substr(p + 1)), os::text::upper(value.substr(v + 1)))
             ? 1
             : 0;
  HV_GUARD_END
}

std::int32_t CDbQualifier::operator==(CQualifier& other) {
  HV_GUARD_BEGIN
  const std::string *pattern = nullptr, *value = nullptr;
  return texts(other, pattern, value) ? StringQualifierTest(*pattern, *value) : 0;
  HV_GUARD_END
}
