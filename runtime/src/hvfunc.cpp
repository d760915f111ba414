// Text and formatting functions, wildcard matching, directory links, system questions.
#include "hvrt/hvfunc.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/fs.h"
#include "os/path.h"
#include "os/sys.h"
#include "os/text.h"
#include "rt_common.h"

// Supplies the runtime with text formatting and searching, wildcard matching, link path resolution
// and a few questions to the system. formatTextV does the formatting for formatText and hv_format,
// WildCardMatch tidies a pattern before matchFrom walks it, and DetermineLinkPath puts the result
// of resolveLink into the caller's buffer. The functions share no state. Those that write into a
// plain buffer mostly rely on the caller for its size, so the room each one needs matters when
// changing them.
HVRT_API std::string formatTextV(const char* format, va_list args) {
  HV_GUARD_BEGIN
  if (!format) return {};
  // A va_list is used up by the call that reads it, so measuring and printing each get a copy of
  // their own.
  va_list probe;
  va_copy(probe, args);
  const int n = std::vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  // Covers both a formatting error and a text of no characters; the caller gets an empty string
  // for either.
  if (n <= 0) return {};
  // vsnprintf also writes a NUL, so "abc" needs 4 bytes here; the resize below takes the string
  // back to 3.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  text.resize(static_cast<std::size_t>(n));
  return text;
  HV_GUARD_END
}

HVRT_API std::string formatText(const char* format, ...) {
  HV_GUARD_BEGIN
  va_list args;
  va_start(args, format);
  std::string text;
  try {
    text = formatTextV(format, args);
  } catch (...) {  // the list ends on every path, also when memory runs out
    va_end(args);
    throw;
  }
  va_end(args);
  return text;
  HV_GUARD_END
}

HVRT_API int hv_format(std::string& s, const char* format, ...) {
  HV_GUARD_BEGIN
  va_list args;
  va_start(args, format);
  try {
    // The text is complete before s is assigned, so s may be one of the arguments, and it keeps
    // its old value if formatting throws.
    s = formatTextV(format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return 0;
  HV_GUARD_END
}

// Returns the length, or -1 when the text did not fit. The buffer then still holds the cut,
// terminated text: size 4 and "abcd" leave "abc" and return -1.
HVRT_C int hv_vsnprintf(char* buffer, int size, const char* format, va_list args) {
  if (!buffer || size <= 0) return -1;
  int n = std::vsnprintf(buffer, static_cast<std::size_t>(size), format ? format : "", args);
  if (n < 0) {
    buffer[0] = '\0';
    return -1;
  }
  return n < size ? n : -1;
}

// The buffer must come from new[]. Setting the caller's pointer to null makes a second call do
// nothing.
HVRT_C void hv_cleanbuffer(char** buffer) {
  if (!buffer) return;
  delete[] * buffer;
  *buffer = nullptr;
}

// Ignores case and returns a pointer into the caller's own text, not a copy, so it lives only as
// long as that text.
HVRT_C char* stristr(const char* text, const char* search) {
  HV_GUARD_BEGIN
  if (!text || !search) return nullptr;
  std::size_t pos = os::text::ifind(text, search);
  return pos == std::string::npos ? nullptr : const_cast<char*>(text) + pos;
  HV_GUARD_END
}

// Covers the full length and does not stop at a NUL, so that many bytes must be readable. The
// result is the length, not the number of replacements.
HVRT_C int ReplaceNewLines(char* buffer, int length, char c) {
  if (!buffer || length <= 0) return 0;
  for (int i = 0; i < length; ++i)
    if (buffer[i] == '\n' || buffer[i] == '\r') buffer[i] = c;
  return length;
}

// Returns 0 when something was replaced and 1 when not, though out receives the text in both
// cases. No size is passed, so out must have room for the whole result. Inserted text is not
// searched again: replacing "-" with "+-" in "a-b-c" gives "a+-b+-c".
HVRT_C int HVSubstituteSubstring(const char* text, const char* search, const char* replacement, char* out) {
  HV_GUARD_BEGIN
  if (!out) return 1;
  std::string_view t = text ? text : "";
  std::string_view s = search ? search : "";
  std::string_view r = replacement ? replacement : "";
  std::string result;
  int status = 1;
  // An empty search text would be found at every position without moving from forward, so the loop
  // below would never end.
  if (s.empty() || t.find(s) == std::string_view::npos) {
    result = t;
  } else {
    std::size_t from = 0;
    for (std::size_t at = t.find(s); at != std::string_view::npos; at = t.find(s, from)) {
      result.append(t.substr(from, at - from));
      result.append(r);
      from = at + s.size();
    }
    result.append(t.substr(from));
    status = 0;
  }
  // The result is built separately and copied last, so out may be the same buffer as text.
  std::memcpy(out, result.c_str(), result.size() + 1);
  return status;
  HV_GUARD_END
}

HVRT_C int FileNameHasWildCard(const char* name) {
  return name && std::strchr(name, '*') ? 1 : 0;
}

namespace {
bool sameChar(char a, char b, bool exact) {
  if (exact) return a == b;
  // tolower is undefined for negative values other than EOF, so a char above 127 must go through
  // unsigned char.
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Walks text and pattern in step; at a star it tries each place where the next pattern character
// fits and recurses on the rest. For "report12" and "rep*1#", the star takes "ort", then '1' fits
// and "2" is matched against '#'.
bool matchFrom(const char* t, const char* p, bool exact) {
  for (;;) {
    // Once the text is used up, only stars may remain in the pattern.
    if (*t == '\0') {
      while (*p == '*') ++p;
      return *p == '\0';
    }
    if (*p == '\0') return false;
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == '\0') return true;
      char c = *p;
      for (; *t; ++t) {
        bool hit = c == '#' ? isDigit(*t) : c == '?' ? true : sameChar(*t, c, exact);
        if (hit && matchFrom(t + 1, p + 1, exact)) return true;
      }
      return false;
    }
    if (*p == '#') {
      if (!isDigit(*t)) return false;
    } else if (*p != '?') {
      if (!sameChar(*t, *p, exact)) return false;
    }
    ++t;
    ++p;
  }
}
}  // namespace

HVRT_C int WildCardMatch(const char* text, const char* pattern, int exact) {
  HV_GUARD_BEGIN
  if (!text || !pattern) return 0;
  // A run of stars is one star, and "*?" becomes "?*", so a star is always followed by a literal or '#'.
  std::string p;
  for (const char* q = pattern; *q; ++q)
    if (!(*q == '*' && !p.empty() && p.back() == '*')) p += *q;
  for (std::size_t i = 0; i + 1 < p.size(); ++i)
    if (p[i] == '*' && p[i + 1] == '?') std::swap(p[i], p[i + 1]);
  if (p == "*") return 1;
  return matchFrom(text, p.c_str(), exact != 0) ? 1 : 0;
  HV_GUARD_END
}

// Looks only at the characters, digits and dots, so "10.1" and an empty text also return 1.
HVRT_C int isIPAddress(const char* text) {
  if (!text) return 0;
  for (const char* p = text; *p; ++p)
    if (!isDigit(*p) && *p != '.') return 0;
  return 1;
}

HVRT_C void addLeadingCharacter(char* name) {
  HV_GUARD_BEGIN
  if (!name) return;
  std::string result(1, GetOSPlatform() == 2 ? 'a' : 'n');
  result.append(name);
  // The buffer behind name must hold 512 bytes, as that is the bound given for the longer text.
  os::text::copyTo(name, 512, result);
  HV_GUARD_END
}

HVRT_C char* stripLeadingCharacter(char* name) {
  // Moving strlen(name) bytes from the second character takes the terminator along: for "abc" the
  // 3 bytes are 'b', 'c' and NUL.
  if (name && *name) std::memmove(name, name + 1, std::strlen(name));
  return name;
}

namespace {
// Bounds the recursion, so link files that name each other end in failure and not in endless
// recursion.
constexpr int kMaxLinkDepth = 16;

std::string withSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// Follows the path component by component from base; each component is a directory, or the link file
// "<component>.dir" names where it really is. The result ends with '/'.
std::optional<std::string> resolveLink(std::string_view rest, std::string base, int depth) {
  if (depth > kMaxLinkDepth) return std::nullopt;
  // Only a path without a base starts at the root. With a base, the leading slash is just an empty
  // component and is skipped, so "/a" below "/data/" becomes "/data/a".
  if (base.empty() && !rest.empty() && rest.front() == '/') base = "/";
  while (!rest.empty()) {
    std::size_t cut = rest.find_first_of("/\\");
    std::string component(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (component.empty()) continue;
    std::string candidate = base + component;
    std::optional<std::string> next;
    if (os::fs::exists(candidate)) {
      next = candidate;
    } else if (std::optional<std::string> word = os::fs::readFirstWord(candidate + ".dir", 255)) {
      std::string target = os::path::toNative(*word);
      // The target is tried as it stands, then with its own links followed, then relative to the
      // directory reached so far; the first that works is used.
      if (os::fs::exists(target))
        next = target;
      else if (auto own = resolveLink(target, "", depth + 1))
        next = *own;
      else if (auto relative = resolveLink(target, base, depth + 1))
        next = *relative;
    }
    if (!next) {
      if (rest.empty()) return std::nullopt;
      if (!os::fs::exists(candidate + "/")) return std::nullopt;
      next = candidate;
    }
    base = withSlash(*next);
  }
  return base;
}
}  // namespace

// The path is replaced in place and is left unchanged when 0 is returned. Its buffer must hold
// HV_LINKPATH_MAX bytes, whatever the length of the path passed in.
HVRT_C int DetermineLinkPath(char* path, const char* dataDir) {
  HV_GUARD_BEGIN
  if (!path) return 0;
  std::optional<std::string> resolved = resolveLink(path, withSlash(dataDir ? dataDir : ""), 0);
  if (!resolved || resolved->size() >= HV_LINKPATH_MAX) return 0;
  std::memcpy(path, resolved->c_str(), resolved->size() + 1);
  return 1;
  HV_GUARD_END
}

HVRT_C int GetOsVersion(hvver* version) {
  HV_GUARD_BEGIN
  if (!version) return 0;
  os::sys::Version v = os::sys::osVersion();
  version->major = v.major;
  version->minor = v.minor;
  version->build = v.build;
  return 1;
  HV_GUARD_END
}

// The value is the processor architecture, by which addLeadingCharacter chooses its letter.
HVRT_C std::uint16_t GetOSPlatform(void) {
  HV_GUARD_BEGIN
  return os::sys::processorArchitecture();
  HV_GUARD_END
}

HVRT_C int hv_GetComputerName(char* buffer, std::uint32_t* size) {
  HV_GUARD_BEGIN
  if (!buffer || !size) return 0;
  return os::sys::computerName(buffer, size) == os::err::kOk ? 1 : 0;
  HV_GUARD_END
}

HVRT_C int HVGetCurrentTime(hvcurtime* now) {
  if (!now) return 0;
  // The clock is read once, so seconds and milliseconds belong to the same moment.
  os::clock::WallTime t = os::clock::now();
  now->seconds = t.seconds;
  now->millis = t.millis;
  return 1;
}
