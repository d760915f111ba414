// User name qualifiers: pieces between '*' found in order, a last piece with the delimiter at the end.
#include "hvnrt/UserQualifiers.h"

#include "hvrt/hvunit.h"
#include "os/text.h"

CUserQualifier::CUserQualifier(HVCLog* log) : CQualifier(log) {}

CUserQualifier::CUserQualifier(std::string text, HVCLog* log) try : CQualifier(os::text::lower(text), log) {}
HV_GUARD_HANDLER

std::int32_t CUserQualifier::StringQualifierTest(const std::string& patternText,
                                                 const std::string& valueText) const {
  HV_GUARD_BEGIN
  const std::string all = std::string("*") + m_delimiter + "*";
  if (patternText == all) return 1;
  const std::string pattern = os::text::upper(patternText), value = os::text::upper(valueText);
  const std::size_t k = pattern.find('*');
  if (k == std::string::npos) return pattern == value ? 1 : 0;
  if (k > 0 && value.compare(0, k, pattern, 0, k) != 0) return 0;
  std::string p = pattern.substr(k + 1), v = value.substr(k);
  for (std::size_t star = p.find('*'); star != std::string::npos; star = p.find('*')) {
    const std::string piece = p.substr(0, star);
    const std::size_t at = v.find(piece);
    if (at == std::string::npos) return 0;
    p = p.substr(star + 1);
    v = v.substr(at + piece.size());
  }
  // A tail without the delimiter is not compared: "U*One" takes every name that begins with "U".
  if (p.find(m_delimiter) == std::string::npos) return 1;
  return v.size() >= p.size() && v.compare(v.size() - p.size(), p.size(), p) == 0 ? 1 : 0;
  HV_GUARD_END
}

std::int32_t CUserQualifier::operator==(CQualifier& other) {
  HV_GUARD_BEGIN
  const std::string *pattern = nullptr, *value = nullptr;
  return texts(other, pattern, value) ? StringQualifierTest(*pattern, *value) : 0;
  HV_GUARD_END
}
