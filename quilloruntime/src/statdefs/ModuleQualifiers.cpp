// Program name qualifiers: compared without their directories.
#include "hvnrt/ModuleQualifiers.h"

#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
// The part after the last separator; records of this platform name programs with '/', older stored
// patterns with '\'.
std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

CModuleQualifier::CModuleQualifier(HVCLog* log) : CQualifier(log) {}

CModuleQualifier::CModuleQualifier(std::string text, HVCLog* log) try
    : CQualifier(os::text::lower(text), log) {}
HV_GUARD_HANDLER

std::int32_t CModuleQualifier::StringQualifierTest(const std::string& pattern, const std::string& value) {
  HV_GUARD_BEGIN
  return compare(os::text::upper(baseName(pattern)), os::text::upper(baseName(value)));
  HV_GUARD_END
}

std::int32_t CModuleQualifier::operator==(CQualifier& other) {
  HV_GUARD_BEGIN
  const std::string *pattern = nullptr, *value = nullptr;
  return texts(other, pattern, value) ? StringQualifierTest(*pattern, *value) : 0;
  HV_GUARD_END
}
