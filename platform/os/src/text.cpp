#include "os/text.h"

#include <iconv.h>
#include <langinfo.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// One code point in the native set into buf; the bytes written, 0 when the set lacks it.
std::size_t encodeOne(char32_t cp, char (&buf)[16]) {
  const Iconv* d = descriptor(nativeCharset(), kUtf32);
  if (!d) return 0;
  char raw[4];
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<char>((cp >> (8 * i)) & 0xFF);
  char* src = raw;
  std::size_t left = sizeof raw;
  char* dst = buf;
  std::size_t room = sizeof buf;
  if (::iconv(d->cd, &src, &left, &dst, &room) == static_cast<std::size_t>(-1)) return 0;
  return sizeof buf - room;
}

// The bytes the character of native text at pos maps to: in buf, or the character's own bytes when its case
// does not change (or cannot be written back); len gets the character's length in s.
std::string_view mapChar(std::string_view s, std::size_t pos, bool toUpper, char (&buf)[16],
                         std::size_t& len) {
  const unsigned char b = static_cast<unsigned char>(s[pos]);
  len = 1;
  if (b < 0x80) {
    // ASCII is the same in every native set this layer accepts; the fast path keeps names cheap.
    buf[0] = static_cast<char>(toUpper ? ((b >= 'a' && b <= 'z') ? b - 32 : b)
                                       : ((b >= 'A' && b <= 'Z') ? b + 32 : b));
    return {buf, 1};
  }
  char32_t cp = 0;
  if (!nextChar(s, pos, len, cp)) return s.substr(pos, 1);
  const wint_t m = toUpper ? ::towupper(static_cast<wint_t>(cp)) : ::towlower(static_cast<wint_t>(cp));
  if (static_cast<char32_t>(m) != cp)
    if (std::size_t n = encodeOne(static_cast<char32_t>(m), buf)) return {buf, n};
  return s.substr(pos, len);
}

unsigned char asciiFold(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + 32) : b;
}

// The bytes of lower(s) one at a time, without building it; from the skip-th byte of the character at pos.
class LowerBytes {
 public:
  explicit LowerBytes(std::string_view s, std::size_t pos = 0, std::size_t skip = 0) : s_(s), pos_(pos) {
    if (pos_ < s_.size()) {
      load();
      at_ = skip;
    }
  }
  LowerBytes(const LowerBytes&) = delete;  // the mapped bytes may lie in buf_
  LowerBytes& operator=(const LowerBytes&) = delete;
  // The next byte, or -1 after the last.
  int next() {
    while (at_ >= mapped_.size()) {
      if (pos_ >= s_.size()) return -1;
      load();
    }
    return static_cast<unsigned char>(mapped_[at_++]);
  }

 private:
  void load() {
    std::size_t len = 1;
    mapped_ = mapChar(s_, pos_, false, buf_, len);
    pos_ += len;
    at_ = 0;
  }
  std::string_view s_;
  std::size_t pos_;
  char buf_[16];
  std::string_view mapped_;
  std::size_t at_ = 0;
};

// Maps case character by character.
void mapCase(std::string_view s, bool toUpper, std::string& out) {
  out.clear();
  out.reserve(s.size());
  char buf[16];
  for (std::size_t i = 0, len = 1; i < s.size(); i += len) {
    const std::string_view mapped = mapChar(s, i, toUpper, buf, len);
    out += mapped;
  }
}

std::string mapCase(std::string_view s, bool toUpper) {
  std::string out;
  mapCase(s, toUpper, out);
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
bool probeKeepsAscii(const char* charset) {
  static std::mutex mutex;
  static std::map<std::string, bool, std::less<>> known;
  std::lock_guard lock(mutex);
  auto it = known.find(std::string_view(charset));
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

bool keepsAscii(const char* charset) {
  if (!charset) return false;
  // The platform's set and the native set are asked on every translation: answered without the lock.
  if (asciiEqual(charset, kPlatformCharset)) return true;
  static const bool nativeKeeps = probeKeepsAscii(nativeCharset().c_str());
  if (nativeCharset() == charset) return nativeKeeps;
  return probeKeepsAscii(charset);
}

bool isAscii(std::string_view s) {
  // Eight bytes at a time, the last eight (or four, two, one) read where they end: names and values are
  // checked on every crossing of the text boundary.
  constexpr std::uint64_t high = 0x8080808080808080ull;
  auto load = [](const char* at, auto word) {
    std::memcpy(&word, at, sizeof word);
    return static_cast<std::uint64_t>(word);
  };
  const char* p = s.data();
  std::size_t n = s.size();
  if (n < 8) {
    if (n >= 4) return ((load(p, std::uint32_t{}) | load(p + n - 4, std::uint32_t{})) & high) == 0;
    if (n >= 2) return ((load(p, std::uint16_t{}) | load(p + n - 2, std::uint16_t{})) & high) == 0;
    return n == 0 || static_cast<unsigned char>(*p) < 0x80;
  }
  std::uint64_t any = 0;
  for (std::size_t at = 0; at + 8 < n; at += 8) {
    any |= load(p + at, std::uint64_t{});
    if ((at & 63) == 56 && (any & high)) return false;  // a long text that is not ASCII stops early
  }
  return ((any | load(p + n - 8, std::uint64_t{})) & high) == 0;
}

std::string convert(std::string_view in, const char* from, const char* to) {
  // Most texts are ASCII: between two sets that keep it, they stay as they are.
  if (from && to && isAscii(in) && keepsAscii(from) && keepsAscii(to)) return std::string(in);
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
  return mapCase(s, true);
}
std::string lower(std::string_view s) {
  return mapCase(s, false);
}
void lower(std::string_view s, std::string& out) {
  mapCase(s, false, out);
}

// The three compare the case-mapped forms that lower() writes, byte by byte as they are produced, so that
// nothing is built; ASCII texts take the plain folding loop.
int icompare(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) return asciiCompare(a, b);
  LowerBytes x(a), y(b);
  while (true) {
    const int p = x.next(), q = y.next();
    if (p != q) return p < q ? -1 : 1;
    if (p < 0) return 0;
  }
}

bool iequal(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) return asciiEqual(a, b);
  return icompare(a, b) == 0;
}

std::size_t ifind(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  // ASCII lower cases are ASCII, one byte for one: compared in place (console texts are searched for every
  // setting name that hides a secret).
  if (isAscii(text) && isAscii(pattern)) {
    for (std::size_t i = 0; i + pattern.size() <= text.size(); ++i) {
      std::size_t k = 0;
      while (k < pattern.size() && asciiFold(text[i + k]) == asciiFold(pattern[k])) ++k;
      if (k == pattern.size()) return i;
    }
    return std::string_view::npos;
  }
  // A match may begin inside the mapped bytes of a character (a character may map to several); it is found
  // at that character.
  char buf[16];
  for (std::size_t i = 0, len = 1; i < text.size(); i += len) {
    const std::size_t mapped = mapChar(text, i, false, buf, len).size();
    for (std::size_t skip = 0; skip < mapped; ++skip) {
      LowerBytes t(text, i, skip), p(pattern);
      int pb = p.next();
      while (pb >= 0 && t.next() == pb) pb = p.next();
      if (pb < 0) return i;
    }
  }
  return std::string_view::npos;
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

void blankControls(std::string& text, std::string_view keep) {
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u == 0x7F) && keep.find(c) == std::string_view::npos) c = ' ';
  }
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
