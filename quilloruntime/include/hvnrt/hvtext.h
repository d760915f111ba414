// Texts between the native set of the suite and the platform's set kept by the object interface, and the
// object interface's failing statuses as the exceptions its throw-all mode would raise.
#pragma once
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "hvnrt/hvlnstring.h"
#include "hvnrt/hvquillo.h"

namespace hvnrt_text {

// One native byte can become up to four platform bytes (a single-byte set's euro sign is three), and one
// platform byte at most two native bytes. Every buffer that a text is translated into, or that a platform
// text is read into before it is translated for a caller, is sized with these, so that nothing is cut.
inline constexpr std::size_t kPlatformPerNative = 4;
inline constexpr std::size_t kNativePerPlatform = 2;
// The platform translates at most 0xFFFE bytes at a time into at most 0xFFFF.
inline constexpr std::size_t kMaxIn = 0xFFFE;
inline constexpr std::size_t kMaxOut = 0xFFFF;

// Bytes that hold the platform form of n native bytes and its NUL.
constexpr std::size_t platformSize(std::size_t n) {
  return std::min(kPlatformPerNative * std::min(n, kMaxIn) + 1, kMaxOut);
}
// Bytes of platform text to read so that its native form can fill n native bytes.
constexpr std::size_t readSize(std::size_t n) {
  return std::min(kPlatformPerNative * n, kMaxOut);
}
// Bytes that hold the native form of n platform bytes and its NUL.
constexpr std::size_t nativeSize(std::size_t n) {
  return std::min(kNativePerPlatform * std::min(n, kMaxIn) + 1, kMaxOut);
}

// Translates len native bytes into buf (size bytes, cleared first); returns the translated length. A buffer
// of platformSize(len) takes the whole text.
inline std::uint16_t toPlatform(const char* text, std::size_t len, char* buf, std::size_t size) {
  if (!buf || size == 0) return 0;
  std::memset(buf, 0, size);
  if (!text || len == 0) return 0;
  return OSTranslate(OS_TRANSLATE_NATIVE_TO_QUILLO, text, static_cast<std::uint16_t>(std::min(len, kMaxIn)),
                     buf, static_cast<std::uint16_t>(std::min(size, kMaxOut)));
}

// Translates len platform bytes into the caller's out (size bytes); returns the translated length.
inline std::uint16_t toNative(const char* text, std::size_t len, char* out, std::size_t size) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  if (!text || len == 0) return 0;
  return OSTranslate(OS_TRANSLATE_QUILLO_TO_NATIVE, text, static_cast<std::uint16_t>(std::min(len, kMaxIn)),
                     out, static_cast<std::uint16_t>(std::min(size, kMaxOut)));
}

// The platform form of a native text, whole up to the platform's limit of one translation.
inline std::string platformText(std::string_view native) {
  std::string out(platformSize(native.size()), '\0');
  out.resize(toPlatform(native.data(), native.size(), out.data(), out.size()));
  return out;
}

// The native form of a platform text, whole up to the platform's limit of one translation.
inline std::string nativeText(std::string_view platform) {
  std::string out(nativeSize(platform.size()), '\0');
  out.resize(toNative(platform.data(), platform.size(), out.data(), out.size()));
  return out;
}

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
  std::string text = platformText(native);
  return OQString(text.data(), static_cast<std::uint32_t>(text.size()));
}

// A text of the object interface in the native set, up to its first NUL.
inline std::string nativeOf(const OQString& platform) {
  std::string native = nativeText(platform.str());
  native.resize(std::strlen(native.c_str()));
  return native;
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

// Whether a value taken from outside (an action variable, a document) may stand where one name is expected
// (a server, database, process or file name, an entry of a list): no control character, no quote, no list
// separator ("," or ";"), no "|" and no "!!", which would name another server in a database path.
inline bool isSingleToken(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == ',' || c == ';' || c == '|') return false;
  return value.find("!!") == std::string_view::npos;
}

}  // namespace hvnrt_text
