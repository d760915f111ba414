// charset: translation between the native character set and the platform's (UTF-8), and the status texts.
#include <quillo/nquillo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/text.h"

namespace {

// One row of the status text table: the numeric code as OSLoadString compares it, and the string
// literal it hands out for it.
struct StatusText {
  uint16_t code;
  const char* text;
};

// Searched from the top, first match wins, so each code should appear once. The rows ascend for
// the reader; the lookup does not depend on it. A code without a row still gets a text, the
// hexadecimal fallback in OSLoadString.
constexpr StatusText kTexts[] = {
    {257, "File I/O error"},
    {258, "Invalid file name or path"},
    {259, "File does not exist"},
    {260, "File already exists"},
    {261, "Access to the file was denied by the operating system"},
    {262, "Database is damaged or is not a database"},
    {263, "Insufficient memory"},
    {264, "The disk is full"},
    {265, "Database is busy"},
    {266, "Invalid argument"},
    {267, "Invalid or closed handle"},
    {268, "Not supported by this platform"},
    {269, "Value too large"},
    {270, "Internal platform error"},
    {513, "Invalid or nonexistent document"},
    {514, "Document has been deleted"},
    {515, "Note item not found"},
    {516, "Item is not of the expected type"},
    {517, "Not a database"},
    {518, "Database was opened read-only"},
    {519, "No document with that universal id"},
    {520, "Someone else modified this document since it was opened"},
    {521, "Design element not found"},
    {522, "The databases are not replicas"},
    {523, "Replication is disabled for this database"},
    {524, "No run data for this agent"},
    {549, "Document already exists in the destination"},
    {572, "No documents were found"},
    {578, "The database does not record that information"},
    {725, "Continue"},
    {784, "Item value does not exist"},
    {785, "No more values"},
    {786, "Name space (view) not found in the address book"},
    {787, "No address book available"},
    {817, "Invalid name"},
    {1025, "Formula syntax error"},
    {1026, "Unknown @function"},
    {1027, "Wrong number of arguments for @function"},
    {1028, "Incorrect data type for operator or @function"},
    {1029, "Formula evaluation error"},
    {1036, "Unable to interpret the text as a time or date"},
    {1037, "Extra characters after the time or date"},
    {1038, "Invalid time or date value"},
    {1060, "Name not found in the access control list"},
    {1061, "Name is already in the access control list"},
    {2049, "Invalid network path"},
    {2051, "Unable to find path to server"},
    {2055, "Server not responding"},
    {2066, "You are not authorized to use the remote console on this server"},
    {2350, "You are not authorized to perform that operation"},
    {2351, "Remote system no longer responding"},
    {2483, "Command accepted; no reply"},
    {2526, "Server is busy"},
    {2556, "Server access is restricted"},
    {2562, "Server access denied"},
    {2571, "Unable to find the program of that task"},
    {2572, "Invalid reply from server"},
    {2573, "Server rejected the request"},
    {4356, "Name not found in the address books"},
    {4357, "Name is ambiguous"},
    {4365, "Name has no mail information"},
};

}  // namespace

extern "C" {

// Returns the bytes written, not counting the terminating zero. A result too long for `out` is
// shortened without an error. An unknown mode or a null `in` gives 0 and an empty string.
QUILLO_API uint16_t OSTranslate(uint16_t mode, const char* in, uint16_t inLen, char* out, uint16_t outSize) {
  if (!out || outSize == 0) return 0;
  out[0] = 0;
  if (!in || (mode != OS_TRANSLATE_NATIVE_TO_QUILLO && mode != OS_TRANSLATE_QUILLO_TO_NATIVE)) return 0;
  // 0xFFFF means "zero-terminated, measure it"; with any other length `in` needs no terminator,
  // and the longest explicit length is 65534.
  size_t len = inLen == 0xFFFF ? std::strlen(in) : inLen;
  const std::string& native = os::text::nativeCharset();
  const char* from = mode == OS_TRANSLATE_NATIVE_TO_QUILLO ? native.c_str() : os::text::kPlatformCharset;
  const char* to = mode == OS_TRANSLATE_NATIVE_TO_QUILLO ? os::text::kPlatformCharset : native.c_str();
  const std::string_view text(in, len);
  // ASCII between two sets that keep it is its own translation: copied, nothing built.
  if (os::text::isAscii(text) && os::text::keepsAscii(from) && os::text::keepsAscii(to)) {
    // One byte stays reserved for the terminator: 10 characters into an `outSize` of 8 copy 7. The
    // early return for size 0 keeps this subtraction from wrapping.
    const size_t n = std::min<size_t>(len, outSize - 1u);
    std::memmove(out, in, n);
    out[n] = 0;
    return static_cast<uint16_t>(n);
  }
  std::string r = os::text::convert(text, from, to);
  // never cut a multi-byte UTF-8 character in half
  size_t n = std::min<size_t>(r.size(), outSize - 1u);
  // r[n] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut moves
  // back, until it falls before a lead byte. With `outSize` 4 and "abé" (61 62 C3 A9), n goes from
  // 3 to 2 and "ab" is returned. The size test comes first because r[n] is a dropped byte only
  // when something was cut.
  if (n < r.size() && std::strcmp(to, "UTF-8") == 0)
    while (n > 0 && (static_cast<unsigned char>(r[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, r.data(), n);
  out[n] = 0;
  return static_cast<uint16_t>(n);
}

// Only module 0 has texts here; any other module returns 0 and leaves `out` empty.
QUILLO_API uint16_t OSLoadString(QHANDLE module, QSTATUS code, char* out, uint16_t size) {
  if (out && size) out[0] = 0;
  if (module != 0) return 0;
  // The lookup and the fallback both use the number QERR extracts, not the whole status.
  uint16_t num = QERR(code);
  for (const auto& t : kTexts)
    if (t.code == num) return static_cast<uint16_t>(os::text::copyTo(out, size, t.text));
  // Reached when no row matched: 600 becomes "Error 0x0258". Four hex digits hold any 16-bit
  // number, so the text takes 13 bytes with its terminator.
  char buf[32];
  std::snprintf(buf, sizeof buf, "Error 0x%04X", num);
  return static_cast<uint16_t>(os::text::copyTo(out, size, buf));
}
}
