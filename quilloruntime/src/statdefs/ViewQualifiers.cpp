// View name qualifiers.
#include "hvnrt/ViewQualifiers.h"

#include "hvrt/hvunit.h"
#include "os/text.h"

// Matches a view name against a pattern, upper-casing both sides before the base class comparison
// so that case does not matter. The pattern "*" takes every name, and when the texts cannot be had
// the answer is no match.
CViewQualifier::CViewQualifier(HVCLog* log) : CQualifier(log) {}

CViewQualifier::CViewQualifier(std::string text, HVCLog* log) try : CQualifier(os::text::upper(text), log) {}
HV_GUARD_HANDLER

std::int32_t CViewQualifier::StringQualifierTest(const std::string& pattern, const std::string& value) {
  HV_GUARD_BEGIN
  if (pattern == "*") return 1;
  return compare(os::text::upper(pattern), os::text::upper(value));
  HV_GUARD_END
}

std::int32_t CViewQualifier::operator==(CQualifier& other) {
  HV_GUARD_BEGIN
  const std::string *pattern = nullptr, *value = nullptr;
  return texts(other, pattern, value) ? StringQualifierTest(*pattern, *value) : 0;
  HV_GUARD_END
}
