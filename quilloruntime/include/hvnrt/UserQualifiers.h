// CUserQualifier: user names. "*/*" matches every name; a pattern without '*' must equal the name; otherwise
// the text before the first '*' must begin the name, each further piece up to a '*' must follow in order,
// and a last piece holding the delimiter '/' must end the name (a last piece without it is not compared).
// Both upper-cased first; stored texts are lower-cased.
#pragma once
#include <cstdint>
#include <string>

#include "hvnrt/export.h"
#include "hvnrt/qualifiers.h"

class HVNRT_API CUserQualifier : public CQualifier {
 public:
  explicit CUserQualifier(HVCLog* log);
  CUserQualifier(std::string text, HVCLog* log);
  CUserQualifier(const CUserQualifier& other) = default;
  CUserQualifier& operator=(const CUserQualifier& other) = default;
  std::int32_t operator==(CQualifier& other) override;
  std::int32_t StringQualifierTest(const std::string& pattern, const std::string& value) const;

 private:
  void SetDelimiter(char delimiter) { m_delimiter = delimiter; }
  char m_delimiter = '/';
};
