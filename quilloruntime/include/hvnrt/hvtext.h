// Texts between the native set of the suite and the platform's set kept by the object interface, and the
// object interface's failing statuses as the exceptions its throw-all mode would raise.
#pragma once
#include <quillo/ocppq801.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hvnrt/hvlnstring.h"
#include "hvnrt/hvquillo.h"

namespace hvnrt_text {

// A native text as the object interface takes it.
inline OQString platformOf(std::string_view native) {
  if (native.empty()) return OQString("");
  std::size_t in = std::min<std::size_t>(native.size(), 0x3FFE);
  // Room for every native character to widen to four bytes.
  std::vector<char> buf(4 * in + 1, '\0');
  std::uint16_t n =
      hvOSTranslate(OS_TRANSLATE_NATIVE_TO_QUILLO, native.data(), static_cast<std::uint16_t>(in), buf.data(),
                    static_cast<std::uint16_t>(std::min<std::size_t>(buf.size(), 0xFFFF)));
  return OQString(buf.data(), n);
}

// A text of the object interface in the native set.
inline std::string nativeOf(const OQString& platform) {
  hvOQString native(platform);
  return native.GetBuf();
}

// Failures throw their status whether or not throw-all is on; warnings (no match, no more entries) pass.
inline void throwOnFailure(OQSTATUS status) {
  if (status && !OQ_IS_WARNING(status)) throw status;
}

// Any non-zero status throws, warnings included.
inline void throwOnStatus(OQSTATUS status) {
  if (status) throw status;
}

// The platform's text for a status, as shown to the user.
inline std::string statusText(OQSTATUS status) {
  char text[512] = "";
  OQGetErrorMessageText(status, text, sizeof text, 0);
  text[sizeof text - 1] = 0;
  return text;
}

// A text as a quoted literal of a formula, backslash and double quote escaped, so that no text taken from a
// document or a user can end the literal and change what the formula does.
inline std::string formulaLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Whether a name taken from a document may stand in a formula as an item name: [A-Za-z0-9_$.]+ only.
inline bool isFormulaItemName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '$' || c == '.'))
      return false;
  return true;
}

}  // namespace hvnrt_text
