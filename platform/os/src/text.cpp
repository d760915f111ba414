#include "os/text.h"

#include <iconv.h>
#include <langinfo.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "os/env.h"

namespace os::text {
namespace {
constexpr const char* kUtf32 = "UTF-32LE";

struct Iconv {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  Iconv(const char* to, const char* from) : cd(::iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) ::iconv_close(cd);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
  void reset() const {
    if (ok()) ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
};

// One descriptor per pair and thread: iconv descriptors carry shift state and are not thread-safe.
const Iconv* descriptor(const std::string& to, const std::string& from) {
  thread_local std::map<std::pair<std::string, std::string>, std::unique_ptr<Iconv>> cache;
  auto& slot = cache[{to, from}];
  if (!slot) slot = std::make_unique<Iconv>(to.c_str(), from.c_str());
  if (!slot->ok()) return nullptr;
  slot->reset();
  return slot.get();
}

std::string normalise(std::string cs) {
  std::string up;
  for (char c : cs) up += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  if (up == "ANSI_X3.4-1968" || up == "ASCII" || up == "US-ASCII" || up == "646" || up.empty())
    return "ISO-8859-1";
  return cs;
}

void put32(std::string& out, char32_t c) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((c >> (8 * i)) & 0xFF);
}

// Decodes `in` into UTF-32LE; every byte that does not start a valid sequence becomes one '?'.
std::u32string decode(std::string_view in, const char* from) {
  std::u32string out;
  const Iconv* d = descriptor(kUtf32, from);
  if (!d) {
    for (unsigned char c : in) out += c < 0x80 ? static_cast<char32_t>(c) : U'?';
    return out;
  }
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  char buf[4096];
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    std::size_t r = ::iconv(d->cd, &src, &left, &dst, &room);
    std::size_t produced = sizeof buf - room;
    for (std::size_t i = 0; i + 4 <= produced; i += 4) {
      char32_t c = 0;
      for (int k = 3; k >= 0; --k)
        c = (c << 8) | static_cast<unsigned char>(buf[i + static_cast<std::size_t>(k)]);
      out += c;
    }
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or an incomplete sequence at the end: one '?' for the byte, then go on.
      out += U'?';
      ++src;
      --left;
      d->reset();
    }
  }
  return out;
}

// Encodes UTF-32 text into `to`; a character the target lacks becomes '?'.
std::string encode(const std::u32string& in, const char* to) {
  std::string out;
  const Iconv* d = descriptor(to, kUtf32);
  if (!d) {
    for (char32_t c : in) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }
  std::string raw;
  raw.reserve(in.size() * 4);
  for (char32_t c : in) put32(raw, c);
  char* src = raw.data();
  std::size_t left = raw.size();
  char buf[4096];
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    std::size_t r = ::iconv(d->cd, &src, &left, &dst, &room);
    out.append(buf, sizeof buf - room);
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      std::size_t skip = left < 4 ? left : 4;
      src += skip;
      left -= skip;
      d->reset();
      // '?' itself, encoded in the target (so UTF-16/32 targets get a whole character).
      std::string q;
      put32(q, U'?');
      char* qs = q.data();
      std::size_t ql = q.size();
      char qb[16];
      char* qd = qb;
      std::size_t qroom = sizeof qb;
      if (::iconv(d->cd, &qs, &ql, &qd, &qroom) == static_cast<std::size_t>(-1)) {
        out += '?';
        d->reset();
      } else {
        out.append(qb, sizeof qb - qroom);
      }
    }
  }
  // Flush any shift state of stateful encodings.
  char* dst = buf;
  std::size_t room = sizeof buf;
  ::iconv(d->cd, nullptr, nullptr, &dst, &room);
  out.append(buf, sizeof buf - room);
  return out;
}

// One character of native text at `pos`: its length in bytes and its code point (false when undecodable).
bool nextChar(std::string_view s, std::size_t pos, std::size_t& len, char32_t& cp) {
  const Iconv* d = descriptor(kUtf32, nativeCharset());
  if (!d) {
    len = 1;
    cp = static_cast<unsigned char>(s[pos]);
    return true;
  }
  char* src = const_cast<char*>(s.data() + pos);
  std::size_t left = s.size() - pos;
  char buf[4];
  char* dst = buf;
  std::size_t room = sizeof buf;
  std::size_t r = ::iconv(d->cd, &src, &left, &dst, &room);
  if (room != 0) {
    (void)r;
    len = 1;
    return false;
  }
  len = static_cast<std::size_t>(src - (s.data() + pos));
  cp = 0;
  for (int k = 3; k >= 0; --k) cp = (cp << 8) | static_cast<unsigned char>(buf[k]);
  return len > 0;
}

std::string encodeOne(char32_t cp, bool& ok) {
  const Iconv* d = descriptor(nativeCharset(), kUtf32);
  ok = false;
  if (!d) return {};
  std::string raw;
  put32(raw, cp);
  char* src = raw.data();
  std::size_t left = raw.size();
  char buf[16];
  char* dst = buf;
  std::size_t room = sizeof buf;
  if (::iconv(d->cd, &src, &left, &dst, &room) == static_cast<std::size_t>(-1)) return {};
  ok = true;
  return std::string(buf, sizeof buf - room);
}

// Maps case character by character; `offsets` (optional) gets, per output byte, the input offset of its
// character.
void mapCase(std::string_view s, bool toUpper, std::vector<std::size_t>* offsets, std::string& out) {
  out.clear();
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t start = out.size();
    if (b < 0x80) {
      // ASCII is the same in every native set this layer accepts; the fast path keeps names cheap.
      out += static_cast<char>(toUpper ? ((b >= 'a' && b <= 'z') ? b - 32 : b)
                                       : ((b >= 'A' && b <= 'Z') ? b + 32 : b));
      if (offsets) offsets->push_back(i);
      ++i;
      continue;
    }
    std::size_t len = 1;
    char32_t cp = 0;
    if (!nextChar(s, i, len, cp)) {
      out += s[i];
    } else {
      wint_t m = toUpper ? ::towupper(static_cast<wint_t>(cp)) : ::towlower(static_cast<wint_t>(cp));
      bool ok = false;
      std::string enc;
      if (static_cast<char32_t>(m) != cp) enc = encodeOne(static_cast<char32_t>(m), ok);
      if (ok)
        out += enc;
      else
        out.append(s.substr(i, len));
    }
    if (offsets)
      for (std::size_t k = start; k < out.size(); ++k) offsets->push_back(i);
    i += len;
  }
}

std::string mapCase(std::string_view s, bool toUpper, std::vector<std::size_t>* offsets) {
  std::string out;
  mapCase(s, toUpper, offsets, out);
  return out;
}
}  // namespace

const std::string& nativeCharset() {
  static const std::string cs = [] {
    auto q = env::get("QUILLO_NATIVE_CHARSET");
    if (q && !q->empty()) return normalise(*q);
    const char* c = ::nl_langinfo(CODESET);
    return normalise(c ? c : "");
  }();
  return cs;
}

namespace {
// Whether a character set writes the 128 ASCII characters as their own bytes, as nearly every set does; asked
// once per set.
bool keepsAscii(const char* charset) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  std::lock_guard lock(mutex);
  auto it = known.find(charset);
  if (it != known.end()) return it->second;
  std::string bytes(128, '\0');
  std::u32string points(128, U'\0');
  for (int i = 0; i < 128; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(i);
    points[static_cast<std::size_t>(i)] = static_cast<char32_t>(i);
  }
  const bool keeps = decode(bytes, charset) == points && encode(points, charset) == bytes;
  return known.emplace(charset, keeps).first->second;
}
}  // namespace

std::string convert(std::string_view in, const char* from, const char* to) {
  // Most texts are ASCII: between two sets that keep it, they stay as they are.
  const bool ascii =
      std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && from && to && keepsAscii(from) && keepsAscii(to)) return std::string(in);
  return encode(decode(in, from), to);
}

std::string nativeToPlatform(std::string_view s) {
  return convert(s, nativeCharset().c_str(), kPlatformCharset);
}
std::string platformToNative(std::string_view s) {
  return convert(s, kPlatformCharset, nativeCharset().c_str());
}

std::u16string nativeToUtf16(std::string_view s) {
  std::u16string out;
  for (char32_t c : decode(s, nativeCharset().c_str())) {
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      out += u'?';
    }
  }
  return out;
}

std::string utf16ToNative(std::u16string_view s) {
  std::u32string cps;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cps += static_cast<char32_t>(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      cps += U'?';  // a lone surrogate
    } else {
      cps += static_cast<char32_t>(c);
    }
  }
  return encode(cps, nativeCharset().c_str());
}

std::string upper(std::string_view s) {
  return mapCase(s, true, nullptr);
}
std::string lower(std::string_view s) {
  return mapCase(s, false, nullptr);
}
void lower(std::string_view s, std::string& out) {
  mapCase(s, false, nullptr, out);
}

int icompare(std::string_view a, std::string_view b) {
  std::string la = lower(a), lb = lower(b);
  int c = la.compare(lb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool iequal(std::string_view a, std::string_view b) {
  return icompare(a, b) == 0;
}

std::size_t ifind(std::string_view textIn, std::string_view pattern) {
  auto ascii = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // ASCII lower cases are ASCII, one byte for one: nothing to map or to copy (console texts are searched
  // for every setting name that hides a secret)
  if (ascii(pattern) && ascii(textIn)) {
    auto lowerChar = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    auto at = std::search(textIn.begin(), textIn.end(), pattern.begin(), pattern.end(),
                          [&](char a, char b) { return lowerChar(a) == lowerChar(b); });
    if (at == textIn.end() && !pattern.empty()) return std::string_view::npos;
    return static_cast<std::size_t>(at - textIn.begin());
  }
  std::vector<std::size_t> offsets;
  std::string lt = mapCase(textIn, false, &offsets);
  std::string lp = lower(pattern);
  std::size_t pos = lt.find(lp);
  if (pos == std::string::npos) return std::string_view::npos;
  if (pos >= offsets.size()) return textIn.size();
  return offsets[pos];
}

int asciiCompare(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool asciiEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiCompare(a, b) == 0;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}
namespace {
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

std::string_view trimLeading(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimTrailing(std::string_view s) {
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  return trimTrailing(trimLeading(s));
}

std::vector<std::string> split(std::string_view s, std::string_view separators, bool trimFields) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (true) {
    std::size_t end = s.find_first_of(separators, begin);
    std::string_view field =
        s.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    out.emplace_back(trimFields ? trim(field) : field);
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return out;
}

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t end = s.find('\n', begin);
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = s.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    begin = end + 1;
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char separator, bool trimFields) {
  return split(s, std::string_view(&separator, 1), trimFields);
}

std::vector<std::string> splitList(std::string_view s, std::string_view separators, bool trimFields) {
  std::vector<std::string> out = split(s, separators, trimFields);
  std::erase_if(out, [](const std::string& field) { return field.empty(); });
  return out;
}

std::vector<std::string> splitEntries(std::string_view s, std::string_view separators) {
  std::vector<std::string> out;
  for (const std::string& field : split(s, separators))
    if (std::string_view entry = trimLeading(field); !entry.empty()) out.emplace_back(entry);
  return out;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool unhex(std::string_view digits, std::string& out) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (digits.size() % 2) return false;
  out.clear();
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = value(digits[i]), lo = value(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace os::text
