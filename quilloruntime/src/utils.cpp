// Name helpers over the platform's name forms.
#include "hvnrt/utils.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "hvrt/hvunit.h"
#include "hvnrt/hvlnstring.h"
#include "hvnrt/hvquillo.h"
#include "hvrt/hvlogs.h"

namespace {
std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // plain char can give for letters beyond ASCII.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string platform(const char* native) {
  std::size_t n = std::strlen(native);
  std::vector<char> buf(2 * n + 1, '\0');
  std::uint16_t len = hvOSTranslate(OS_TRANSLATE_NATIVE_TO_QUILLO, native, static_cast<std::uint16_t>(n),
                                    buf.data(), static_cast<std::uint16_t>(buf.size()));
  return std::string(buf.data(), len);
}
}  // namespace

HVNRT_API void AbbreviateNameWithSuffix(OQString& out, const OQString& name, const OQString& suffix) {
  HV_GUARD_BEGIN
  hvOQString native(name);
  char abbreviated[256] = {};
  QSTATUS st = hvDNAbbreviate(0, nullptr, native.GetBuf(), abbreviated, sizeof abbreviated, nullptr);
  // The output is assigned last, so a failed abbreviation leaves it as it was.
  if (st) throw static_cast<OQSTATUS>(st);
  std::string result = platform(abbreviated);
  std::string tail = "/" + suffix.str();
  // The suffix is looked for without regard to case: with suffix "ACME", "Ann/Acme" stays as it is
  // and "Ann" becomes "Ann/ACME".
  if (upper(result).find(upper(tail)) == std::string::npos) result += tail;
  out = OQString(result);
  HV_GUARD_END
}
