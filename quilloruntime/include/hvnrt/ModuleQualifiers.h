// CModuleQualifier: Program names: the part after the last path separator of each text, upper-cased, by the
// base rule (so "*" does not take an empty name). Stored texts are lower-cased.
#pragma once
#include <cstdint>
#include <string>

#include "hvnrt/export.h"
#include "hvnrt/qualifiers.h"

class HVNRT_API CModuleQualifier : public CQualifier {
 public:
  explicit CModuleQualifier(HVCLog* log);
  CModuleQualifier(std::string text, HVCLog* log);
  CModuleQualifier(const CModuleQualifier& other) = default;
  CModuleQualifier& operator=(const CModuleQualifier& other) = default;
  std::int32_t operator==(CQualifier& other) override;
  static std::int32_t StringQualifierTest(const std::string& pattern, const std::string& value);
};
