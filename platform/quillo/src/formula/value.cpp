// formula values: the list model, item layouts, case folding and the text helpers of the @functions.
#include <quillo/qlecode.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formula/formula_internal.h"

namespace quillo::formula {

Value Value::text(std::string s) {
  Value v(Kind::Text);
  v.texts_.push_back(std::move(s));
  return v;
}

// An empty list gives a default Value rather than a Text value without entries, so decodeItem also
// returns a default Value for a text list whose count is 0.
Value Value::texts(std::vector<std::string> list) {
  if (list.empty()) return Value();
  Value v(Kind::Text);
  v.texts_ = std::move(list);
  return v;
}

Value Value::number(double d) {
  return numbers({d});
}

// Overwrites the value in place and reuses the storage of numbers_. The other two lists are
// cleared so that only the list selected by kind_ holds entries.
void Value::assignNumber(double d) {
  kind_ = Kind::Number;
  texts_.clear();
  times_.clear();
  numbers_.assign(1, d);
}

// Unlike texts(), an empty list keeps its kind here: the result is a Number value of size 0, which
// is false in truth().
Value Value::numbers(std::vector<double> list) {
  Value v(Kind::Number);
  v.numbers_ = std::move(list);
  return v;
}

Value Value::time(Time t) {
  return times({TimeEntry{t, Time{}, false}});
}

Value Value::times(std::vector<TimeEntry> list) {
  Value v(Kind::Time);
  v.times_ = std::move(list);
  return v;
}

std::size_t Value::size() const {
  switch (kind_) {
    case Kind::Text:
      return texts_.size();
    case Kind::Number:
      return numbers_.size();
    case Kind::Time:
      return times_.size();
  }
  return 0;
}

// Only the first number decides, so the list 0, 1 is false and 1, 0 is true. Text and time values
// are false whatever they hold.
bool Value::truth() const {
  return kind_ == Kind::Number && !numbers_.empty() && numbers_.front() != 0;
}

std::vector<std::string> Value::asTexts() const {
  std::vector<std::string> out;
  switch (kind_) {
    case Kind::Text:
      return texts_;
    case Kind::Number:
      for (double d : numbers_) out.push_back(numberText(d));
      break;
    case Kind::Time:
      for (const TimeEntry& t : times_)
        out.push_back(t.range ? timeText(t.start) + "-" + timeText(t.end) : timeText(t.start));
      break;
  }
  return out;
}

std::string Value::firstText() const {
  std::vector<std::string> t = asTexts();
  return t.empty() ? std::string() : t.front();
}

// ---- item layouts ----

namespace {

// Writes the bit pattern low byte first through shifts, so the stored form does not depend on the
// byte order of the host. Reader::dbl is the inverse.
void putDouble(std::vector<uint8_t>& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void putTime(std::vector<uint8_t>& out, Time t) {
  putU32(out, t.lo);
  putU32(out, t.hi);
}

// A cursor over little-endian bytes that it does not own, so the buffer must outlive it. Each read
// compares left_ with the size it needs before touching p_, and returns false when too little
// remains. A null pointer counts as an empty buffer whatever length is passed.
class Reader {
 public:
  Reader(const void* data, std::size_t len) : p_(static_cast<const uint8_t*>(data)), left_(data ? len : 0) {}
  bool u16(uint16_t& v) {
    if (left_ < 2) return false;
    v = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
    skip(2);
    return true;
  }
  bool u32(uint32_t& v) {
    if (left_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p_[i]) << (8 * i);
    skip(4);
    return true;
  }
  bool dbl(double& d) {
    if (left_ < 8) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p_[i]) << (8 * i);
    std::memcpy(&d, &bits, sizeof d);
    skip(8);
    return true;
  }
  // If only the first word is present, t.lo is already set and consumed when this fails, so a
  // caller has to give up rather than read on.
  bool time(Time& t) { return u32(t.lo) && u32(t.hi); }
  bool bytes(std::size_t n, std::string& s) {
    if (left_ < n) return false;
    s.assign(reinterpret_cast<const char*>(p_), n);
    skip(n);
    return true;
  }
  std::size_t left() const { return left_; }

 private:
  void skip(std::size_t n) {
    p_ += n;
    left_ -= n;
  }
  const uint8_t* p_;
  std::size_t left_;
};

// Lists in item layouts count their entries in 16 bits and texts their bytes in 16 bits.
constexpr std::size_t kMaxCount = 0xFFFF;

}  // namespace

// A single entry gets the plain type, any other count the list type, so an empty number list is
// 0x0301. One time range still needs 0x0401, because the plain time layout has room for a start
// only.
uint16_t itemTypeFor(const Value& v) {
  switch (v.kind()) {
    case Kind::Text:
      return v.size() == 1 ? 0x0500 : 0x0501;
    case Kind::Number:
      return v.size() == 1 ? 0x0300 : 0x0301;
    case Kind::Time:
      return v.size() == 1 && !v.timeList().front().range ? 0x0400 : 0x0401;
  }
  return 0x0500;
}

// The result leaves out the type word, which is reported through `type` when that is not null. The
// calls to front() below depend on itemTypeFor choosing a plain type only for exactly one entry.
std::vector<uint8_t> encodeItem(const Value& v, uint16_t* type) {
  const uint16_t t = itemTypeFor(v);
  if (type) *type = t;
  std::vector<uint8_t> out;
  switch (t) {
    case 0x0500:
      out.assign(v.textList().front().begin(), v.textList().front().end());
      break;
    // The count comes first, then all lengths, then all bytes without separators. The texts "a"
    // and "bc" give 02 00, 01 00, 02 00, 61 62 63.
    case 0x0501: {
      const std::size_t n = std::min(v.textList().size(), kMaxCount);
      putU16(out, static_cast<uint16_t>(n));
      for (std::size_t i = 0; i < n; ++i)
        putU16(out, static_cast<uint16_t>(std::min(v.textList()[i].size(), kMaxCount)));
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& s = v.textList()[i];
        // The bytes are cut at the same limit as the lengths written above. If the two differed,
        // the reader would start each later text at a wrong offset.
        out.insert(out.end(), s.begin(),
                   s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), kMaxCount)));
      }
      break;
    }
    case 0x0300:
      putDouble(out, v.numberList().front());
      break;
    case 0x0301: {
      const std::size_t n = std::min(v.numberList().size(), kMaxCount);
      putU16(out, static_cast<uint16_t>(n));
      for (std::size_t i = 0; i < n; ++i) putDouble(out, v.numberList()[i]);
      break;
    }
    case 0x0400:
      putTime(out, v.timeList().front().start);
      break;
    case 0x0401: {
      // The layout holds all single times before all ranges, so the entries are split first. Order
      // is kept within each group, but a range that stood before a single time comes after it once
      // decoded.
      std::vector<Time> singles;
      std::vector<TimeEntry> ranges;
      for (const TimeEntry& e : v.timeList()) {
        if (e.range)
          ranges.push_back(e);
        else
          singles.push_back(e.start);
      }
      // Cutting the lists before the counts are written keeps the 16-bit counts equal to the
      // number of entries that follow.
      if (singles.size() > kMaxCount) singles.resize(kMaxCount);
      if (ranges.size() > kMaxCount) ranges.resize(kMaxCount);
      putU16(out, static_cast<uint16_t>(singles.size()));
      putU16(out, static_cast<uint16_t>(ranges.size()));
      for (Time s : singles) putTime(out, s);
      for (const TimeEntry& r : ranges) {
        putTime(out, r.start);
        putTime(out, r.end);
      }
      break;
    }
    default:
      break;
  }
  return out;
}

// The inverse of encodeItem, with `data` starting after the type word. An unknown type or a value
// that ends too early gives nullopt, never a partial list. Bytes left over after the last expected
// entry are ignored.
std::optional<Value> decodeItem(uint16_t type, const void* data, std::size_t len) {
  Reader r(data, len);
  switch (type) {
    case 0x0500: {
      std::string s;
      // A null pointer with a nonzero length fails here, since the Reader then has nothing left. A
      // length of 0 gives one empty text.
      if (!r.bytes(len, s)) return std::nullopt;
      return Value::text(std::move(s));
    }
    case 0x0501: {
      uint16_t n;
      if (!r.u16(n)) return std::nullopt;
      // The whole length table precedes the text bytes, so it must be read to its end before the
      // first text can be taken.
      std::vector<uint16_t> lens(n);
      for (uint16_t& l : lens)
        if (!r.u16(l)) return std::nullopt;
      std::vector<std::string> out(n);
      for (std::size_t i = 0; i < n; ++i)
        if (!r.bytes(lens[i], out[i])) return std::nullopt;
      return Value::texts(std::move(out));
    }
    case 0x0300: {
      double d;
      if (!r.dbl(d)) return std::nullopt;
      return Value::number(d);
    }
    case 0x0301: {
      uint16_t n;
      if (!r.u16(n)) return std::nullopt;
      std::vector<double> out(n);
      for (double& d : out)
        if (!r.dbl(d)) return std::nullopt;
      return Value::numbers(std::move(out));
    }
    case 0x0400: {
      Time t;
      if (!r.time(t)) return std::nullopt;
      return Value::time(t);
    }
    case 0x0401: {
      uint16_t singles, ranges;
      // Both counts stand ahead of the entries. Each single then takes 8 bytes and each range 16,
      // so one single and one range make 4 + 8 + 16 = 28 bytes.
      if (!r.u16(singles) || !r.u16(ranges)) return std::nullopt;
      std::vector<TimeEntry> out;
      for (uint16_t i = 0; i < singles; ++i) {
        TimeEntry e;
        if (!r.time(e.start)) return std::nullopt;
        out.push_back(e);
      }
      for (uint16_t i = 0; i < ranges; ++i) {
        TimeEntry e;
        e.range = true;
        if (!r.time(e.start) || !r.time(e.end)) return std::nullopt;
        out.push_back(e);
      }
      return Value::times(std::move(out));
    }
    default:
      return std::nullopt;
  }
}

// ---- UTF-8 and case ----

std::vector<uint32_t> decodeUtf8(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many continuation bytes follow. A stray continuation byte, or one
    // from 0xF8 up, gets -1 and is treated as invalid.
    int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    // i + extra is the index of the last byte of the sequence, so a sequence cut off by the end of
    // the text is invalid and the loop below cannot read past it.
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (c & 0x3F);
    }
    // The marker bit 31 cannot clash with a decoded character, because a four-byte sequence yields
    // at most 21 bits.
    if (!ok) {
      // An invalid byte stands for itself (kept as a raw byte marker) so that nothing is lost.
      out.push_back(0x80000000u | b);
      // Only the lead byte is consumed, so decoding resumes at the very next byte. C3 28 gives the
      // marker 0x800000C3 and then an ordinary '('.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// The inverse of decodeUtf8: a marked entry goes out as its single raw byte, any other in the
// shortest form for its value. U+00E9 becomes C3 A9.
std::string encodeUtf8(const std::vector<uint32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (uint32_t cp : cps) {
    if (cp & 0x80000000u) {
      out.push_back(static_cast<char>(cp & 0xFF));
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

namespace {

// Latin Extended-A pairs: an upper-case letter followed by its lower-case one.
bool extAUpper(uint32_t cp) {
  // In these stretches the upper-case letter has the even code, as in 0x0100 and 0x0101.
  if ((cp >= 0x0100 && cp <= 0x012F) || (cp >= 0x0132 && cp <= 0x0137) || (cp >= 0x014A && cp <= 0x0177))
    return cp % 2 == 0;
  // Here the parity is reversed: 0x0139 is upper case and 0x013A its lower case. The codes between
  // the stretches, such as 0x0130, 0x0131, 0x0138 and 0x0149, have no neighbour to pair with and
  // report false.
  if ((cp >= 0x0139 && cp <= 0x0148) || (cp >= 0x0179 && cp <= 0x017E)) return cp % 2 == 1;
  return false;
}

// Maps one code point to one code point and covers ASCII, Latin-1 and Latin Extended-A. Letters of
// other scripts come back unchanged, so Greek or Cyrillic capitals stay distinct from their small
// letters.
uint32_t foldCp(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0x80) return cp;
  // 0xD7 is the multiplication sign; adding 32 would turn it into the division sign 0xF7. upperCp
  // leaves out 0xF7 for the same reason.
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
  if (cp == 0xB5) return 0x03BC;
  // The lower-case partner of 0x0178 lies in Latin-1, outside the pair scheme of extAUpper, so it
  // needs a line of its own.
  if (cp == 0x0178) return 0xFF;
  if (cp == 0x017F) return 's';
  if (extAUpper(cp)) return cp + 1;
  return cp;
}

// Not an exact inverse of foldCp: 0x017F goes to 'S' here and to 's' there, and 0xB5 stays as it
// is.
uint32_t upperCp(uint32_t cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 32;
  if (cp < 0x80) return cp;
  if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 32;
  if (cp == 0xFF) return 0x0178;
  if (cp == 0x017F) return 'S';
  // A lower-case letter is recognised by its predecessor being upper case, so 0x0101 is turned
  // into 0x0100.
  if (cp > 0x0100 && cp <= 0x017F && extAUpper(cp - 1)) return cp - 1;
  return cp;
}

}  // namespace

std::string lowerCase(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  std::vector<uint32_t> cps = decodeUtf8(s);
  // Marked raw bytes are skipped, so invalid input passes through the case change untouched.
  for (uint32_t& cp : cps)
    if (!(cp & 0x80000000u)) cp = foldCp(cp);
  return encodeUtf8(cps);
}

std::string upperCase(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  std::vector<uint32_t> cps = decodeUtf8(s);
  for (uint32_t& cp : cps)
    if (!(cp & 0x80000000u)) cp = upperCp(cp);
  return encodeUtf8(cps);
}

// Defines what counts as equal regardless of case. The ASCII shortcut in equalsFolded has to give
// the same answer as comparing two results of this function.
std::string fold(std::string_view s) {
  return lowerCase(s);
}

bool equalsFolded(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) {
    // Comparing lengths early is valid only for ASCII, where folding keeps the byte count.
    // Elsewhere it can change: U+017F takes two bytes and folds to the single byte 's'.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
      const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] + 32) : b[i];
      if (x != y) return false;
    }
    return true;
  }
  return fold(a) == fold(b);
}

// Gives the shortest digits that read back as the same double, up to 15 significant ones. NaN and
// the infinities are handled first, because no later step can treat them as numbers.
std::string numberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "Inf";
  if (v == 0) return "0";  // also -0
  char buf[64];
  // Below 1e15 a whole number fits int64_t and is held exactly by a double, so the cast loses
  // nothing.
  if (std::fabs(v) < 1e15 && std::trunc(v) == v) {
    // the digits %.0f gives, without the cost of formatting a double
    auto end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v)).ptr;
    return std::string(buf, end);
  }
  // Tries growing precision until the text parses back to v. 0.1 stops at the first round, and
  // 1e15, which is too large for the branch above, becomes 1E+15.
  for (int prec = 1; prec <= 15; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*G", prec, v);
    double back = 0;
    std::from_chars(buf, buf + std::strlen(buf), back);
    if (back == v) return buf;
  }
  // Reached when 15 digits are not enough to restore the value, so the text is rounded: the sum
  // 0.1 + 0.2 shows as 0.3.
  std::snprintf(buf, sizeof buf, "%.15G", v);
  return buf;
}

// Splits the pattern into code points, with `literal` running parallel to `chars` to mark the
// escaped ones. The caller passes folded text, because matching compares code points exactly.
WildcardPattern::WildcardPattern(std::string_view folded) {
  const std::vector<uint32_t> raw = decodeUtf8(folded);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A backslash is dropped and makes the next character literal, so an escaped star matches only
    // a star and does not set hasStar. A backslash at the very end has nothing to escape and
    // stands for itself.
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      chars.push_back(raw[++i]);
      literal.push_back(true);
    } else {
      chars.push_back(raw[i]);
      literal.push_back(false);
      hasStar = hasStar || raw[i] == '*';
    }
  }
}

// The pattern must cover the whole text, not just a part of it. An unescaped `?` takes exactly one
// code point, which may be several bytes of UTF-8.
bool wildcardMatch(const std::vector<uint32_t>& t, const WildcardPattern& pattern) {
  const std::vector<uint32_t>& p = pattern.chars;
  const std::vector<bool>& literal = pattern.literal;
  // Iterative matcher with one backtrack point for the last `*`: linear in practice, no recursion.
  std::size_t ti = 0, pi = 0, starP = std::string::npos, starT = 0;
  while (ti < t.size()) {
    if (pi < p.size() && !literal[pi] && p[pi] == '*') {
      // The star first takes nothing; its place and the current text position are kept in case
      // more is needed.
      starP = pi++;
      starT = ti;
    } else if (pi < p.size() && ((!literal[pi] && p[pi] == '?') || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (starP != std::string::npos) {
      // On a mismatch the last star takes one more character and matching restarts behind it. With
      // "*ab" on "abab" the first try ends at index 2 with text left, the try from index 1 fails,
      // and the one from index 2 succeeds. Earlier stars need no second try, since the last one
      // can absorb whatever they would.
      pi = starP + 1;
      ti = ++starT;
    } else {
      return false;
    }
  }
  while (pi < p.size() && !literal[pi] && p[pi] == '*') ++pi;
  // Anything left besides trailing stars still needed a character after the text had ended.
  return pi == p.size();
}

}  // namespace quillo::formula
