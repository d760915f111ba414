// CViewQualifier: View names: the pattern "*" matches every title, the empty one included; otherwise both
// upper-cased by the base rule. Stored texts are upper-cased.
#pragma once
#include <cstdint>
#include <string>

#include "hvnrt/export.h"
#include "hvnrt/qualifiers.h"

class HVNRT_API CViewQualifier : public CQualifier {
 public:
  explicit CViewQualifier(HVCLog* log);
  CViewQualifier(std::string text, HVCLog* log);
  CViewQualifier(const CViewQualifier& other) = default;
  CViewQualifier& operator=(const CViewQualifier& other) = default;
  std::int32_t operator==(CQualifier& other) override;
  static std::int32_t StringQualifierTest(const std::string& pattern, const std::string& value);
};
