// CDbQualifier: Database paths: the patterns "*/*", "*" and "*.*" match everything; otherwise name and
// extension (split at the first '.') are compared apart by the base rule after upper-casing, and a value
// without a '.' never matches. Path separators compare as they are. Stored texts keep their case.
#pragma once
#include <cstdint>
#include <string>

#include "hvnrt/export.h"
#include "hvnrt/qualifiers.h"

class HVNRT_API CDbQualifier : public CQualifier {
 public:
  explicit CDbQualifier(HVCLog* log);
  CDbQualifier(std::string text, HVCLog* log);
  CDbQualifier(const CDbQualifier& other) = default;
  CDbQualifier& operator=(const CDbQualifier& other) = default;
  std::int32_t operator==(CQualifier& other) override;
  static std::int32_t StringQualifierTest(const std::string& pattern, const std::string& value);
};
