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

// The bytes that separate API call record fields (0x1E), list entries (0x1F) and type from size (0x1A) are
// written as "!", "^" and "_" wherever outside text lands in a record or a log line, so that it can never
// split or add fields.
inline void maskSeparators(char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    char& c = text[i];
    if (c == '\x1E')
      c = '!';
    else if (c == '\x1F')
      c = '^';
    else if (c == '\x1A')
      c = '_';
  }
}
inline void maskSeparators(std::string& text) {
  maskSeparators(text.data(), text.size());
}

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

}  // namespace hvnrt_text
