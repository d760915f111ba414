// Name helpers over the platform's name forms.
#include "hvnrt/utils.h"

#include <cstring>
#include <string>
#include <vector>

#include "hvnrt/hvlnstring.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

// Abbreviates a name and appends "/" plus the suffix unless the abbreviation already contains that
// text, ASCII letter case aside. With suffix "Web", "Ann/WEB" stays as it is and "Ann" becomes
// "Ann/Web". A failed abbreviation throws its status before out is touched.
HVNRT_API void AbbreviateNameWithSuffix(OQString& out, const OQString& name, const OQString& suffix) {
  HV_GUARD_BEGIN
  hvOQString native(name);
  char abbreviated[256] = {};
  QSTATUS st = hvDNAbbreviate(0, nullptr, native.GetBuf(), abbreviated, sizeof abbreviated, nullptr);
  if (st) throw static_cast<OQSTATUS>(st);
  std::string result = hvnrt_text::platformText(abbreviated);
  std::string tail = "/" + suffix.str();
  if (os::text::asciiLower(result).find(os::text::asciiLower(tail)) == std::string::npos) result += tail;
  out = OQString(result);
  HV_GUARD_END
}
