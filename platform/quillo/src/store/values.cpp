// values: item layouts and renderings.
#include "store/values.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "time/qtime.h"

namespace quillo::store {

// Converts between C++ values and the byte layouts of items, and renders items as strings. Lists
// start with u16 counts, and text lists put all lengths before the first text. The decoders test
// these counts and lengths against the value's size before reading the entries, and report a bad
// layout as nullopt or false. renderValues picks the decoding by item type and turns a layout that
// fails into an empty result, not an error.
std::vector<uint8_t> encodeText(std::string_view t) {
  return std::vector<uint8_t>(t.begin(), t.end());
}

// {"ab", "c"} becomes count 2, lengths 2 and 1, then "abc": 9 bytes. Count and lengths are cast to
// u16, so callers must keep each within 65535.
std::vector<uint8_t> encodeTextList(const std::vector<std::string>& entries) {
  std::vector<uint8_t> v;
  putU16(v, static_cast<uint16_t>(entries.size()));
  for (const auto& e : entries) putU16(v, static_cast<uint16_t>(e.size()));
  for (const auto& e : entries) v.insert(v.end(), e.begin(), e.end());
  return v;
}

namespace {
void putDoubles(std::vector<uint8_t>& v, const std::vector<double>& nums) {
  for (double d : nums) {
    uint8_t b[8];
    std::memcpy(b, &d, 8);
    v.insert(v.end(), b, b + 8);
  }
}
}  // namespace

std::vector<uint8_t> encodeNumbers(const std::vector<double>& nums) {
  std::vector<uint8_t> v;
  // A single number is stored bare in 8 bytes, the layout read for QTYPE_NUMBER; any other count,
  // zero included, gets the prefix read for QTYPE_NUMBER_RANGE. The caller has to set the item
  // type to match.
  if (nums.size() != 1) putU16(v, static_cast<uint16_t>(nums.size()));
  putDoubles(v, nums);
  return v;
}

// Writes the count even for one number (10 bytes), so the result fits QTYPE_NUMBER_RANGE at any
// length.
std::vector<uint8_t> encodeNumberList(const std::vector<double>& nums) {
  std::vector<uint8_t> v;
  putU16(v, static_cast<uint16_t>(nums.size()));
  putDoubles(v, nums);
  return v;
}

// Both counts come first, then the singles, then the pairs: one single and one range take 4 + 8 +
// 16 = 28 bytes.
std::vector<uint8_t> encodeTimes(const std::vector<TIMEDATE>& singles,
                                 const std::vector<std::pair<TIMEDATE, TIMEDATE>>& ranges) {
  std::vector<uint8_t> v;
  putU16(v, static_cast<uint16_t>(singles.size()));
  putU16(v, static_cast<uint16_t>(ranges.size()));
  for (const auto& t : singles) putTime(v, t);
  for (const auto& [a, b] : ranges) {
    putTime(v, a);
    putTime(v, b);
  }
  return v;
}

std::optional<std::vector<std::string>> decodeTexts(uint16_t type, const std::vector<uint8_t>& v) {
  TextEntries texts;
  if (!texts.read(type, v)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) out.emplace_back(texts.next());
  return out;
}

// Checks the whole layout once so that next() can walk it without further tests. Only a pointer
// into `v` is kept, so `v` must stay alive and unchanged while entries are read.
bool TextEntries::read(uint16_t type, const std::vector<uint8_t>& v) {
  *this = TextEntries{};
  if (type == QTYPE_TEXT) {
    data_ = v.data();
    count_ = 1;
    pos_ = v.size();  // the one entry's length
    return true;
  }
  if (type != QTYPE_TEXT_LIST || v.size() < 2) return false;
  const size_t n = getU16(v.data());
  // The length table must fit before it is summed: 2 entries need at least 6 bytes. Bytes after
  // the last text are accepted.
  if (v.size() < 2 + 2 * n) return false;
  size_t end = 2 + 2 * n;
  for (size_t i = 0; i < n; ++i) end += getU16(v.data() + 2 + 2 * i);
  if (end > v.size()) return false;
  data_ = v.data();
  count_ = n;
  pos_ = 2 + 2 * n;
  list_ = true;
  return true;
}

// Returns a view into the value, not a copy. Past the end it gives an empty view, which looks like
// an empty entry, so callers loop by size().
std::string_view TextEntries::next() {
  if (index_ >= count_) return {};
  const auto* bytes = reinterpret_cast<const char*>(data_);
  if (!list_) {
    ++index_;
    return {bytes, pos_};
  }
  const size_t len = getU16(data_ + 2 + 2 * index_++);
  const std::string_view entry(bytes + pos_, len);
  pos_ += len;
  return entry;
}

namespace {
// Where a number or number list's numbers start and how many it holds; false for other types or a
// malformed layout.
bool numbersOf(uint16_t type, const std::vector<uint8_t>& v, size_t& pos, size_t& n) {
  if (type == QTYPE_NUMBER) {
    pos = 0;
    n = 1;
    // A bare number must be exactly 8 bytes, while a list may be longer than its count needs.
    return v.size() == 8;
  }
  if (type != QTYPE_NUMBER_RANGE || v.size() < 2) return false;
  pos = 2;
  n = getU16(v.data());
  return v.size() >= 2 + 8 * n;
}
}  // namespace

std::optional<std::vector<double>> decodeNumbers(uint16_t type, const std::vector<uint8_t>& v) {
  size_t pos = 0, n = 0;
  if (!numbersOf(type, v, pos, n)) return std::nullopt;
  std::vector<double> out(n);
  // Copied bytewise because the numbers of a list start at offset 2, which need not be aligned for
  // a double.
  if (n) std::memcpy(out.data(), v.data() + pos, 8 * n);
  return out;
}

// Reads one number without building the vector; an empty list gives nullopt, as a malformed value
// does.
std::optional<double> firstNumber(uint16_t type, const std::vector<uint8_t>& v) {
  size_t pos = 0, n = 0;
  if (!numbersOf(type, v, pos, n) || n == 0) return std::nullopt;
  double d;
  std::memcpy(&d, v.data() + pos, 8);
  return d;
}

namespace {
TIMEDATE readTime(const uint8_t* p) {
  return TIMEDATE{getU32(p), getU32(p + 4)};
}
}  // namespace

bool decodeTimes(uint16_t type, const std::vector<uint8_t>& v, std::vector<TIMEDATE>& singles,
                 std::vector<std::pair<TIMEDATE, TIMEDATE>>& ranges) {
  // Cleared before any check, so both lists are empty when false is returned.
  singles.clear();
  ranges.clear();
  if (type == QTYPE_TIME) {
    if (v.size() != 8) return false;
    singles.push_back(readTime(v.data()));
    return true;
  }
  if (type != QTYPE_TIME_RANGE || v.size() < 4) return false;
  size_t ns = getU16(v.data()), nr = getU16(v.data() + 2);
  if (v.size() < 4 + 8 * ns + 16 * nr) return false;
  const uint8_t* p = v.data() + 4;
  for (size_t i = 0; i < ns; ++i, p += 8) singles.push_back(readTime(p));
  for (size_t i = 0; i < nr; ++i, p += 16) ranges.emplace_back(readTime(p), readTime(p + 8));
  return true;
}

bool wellFormed(uint16_t type, const std::vector<uint8_t>& v) {
  std::vector<TIMEDATE> s;
  std::vector<std::pair<TIMEDATE, TIMEDATE>> r;
  switch (type) {
    case QTYPE_TEXT_LIST:
      return decodeTexts(type, v).has_value();
    case QTYPE_NUMBER:
    case QTYPE_NUMBER_RANGE:
      return decodeNumbers(type, v).has_value();
    case QTYPE_TIME:
    case QTYPE_TIME_RANGE:
      return decodeTimes(type, v, s, r);
    // Types without a case here, plain text among them, count as well formed whatever their bytes.
    default:
      return true;
  }
}

std::string numberText(double d) {
  char buf[64];
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
    // The test for zero turns -0.0 into 0.0, which would otherwise print as "-0".
    std::snprintf(buf, sizeof buf, "%.0f", d == 0 ? 0.0 : d);
    return buf;
  }
  // Takes the fewest digits that read back as the same double: 0.1 stops at one digit. 1/3 matches
  // at none of them and keeps its 15-digit form.
  for (int prec = 1; prec <= 15; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*G", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  // "1.5E+20" rather than C's "1.5E+020"-style padding variations
  if (auto e = s.find('E'); e != std::string::npos) {
    // Starts after the E and its sign and leaves at least one digit: "1E-07" becomes "1E-7".
    size_t digits = e + 2;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  }
  return s;
}

std::string timeText(const TIMEDATE& t) {
  return time::toText(t);
}

namespace {
std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// Walks the records and joins the run texts, with `sep` before each paragraph record but a leading
// one: paragraphs "a" and "b" with "\n" give "a\nb". Other kinds are stepped over by their length.
std::string richPlain(const std::vector<uint8_t>& v, std::string_view sep) {
  std::string out;
  bool first = true, any = false;
  size_t pos = 0;
  while (pos + 8 <= v.size()) {
    uint16_t kind = getU16(v.data() + pos);
    uint32_t len = getU32(v.data() + pos + 4);
    pos += 8;
    // A record that claims more than is left ends the walk; the text gathered so far is still
    // returned.
    if (len > v.size() - pos) break;
    if (kind == 1) {
      if (!first) out += sep;
      first = false;
      any = true;
    } else if (kind == 2 && len >= 8) {
      any = true;
      first = false;
      out.append(reinterpret_cast<const char*>(v.data() + pos + 8), len - 8);
    }
    pos += len;
  }
  (void)any;
  return out;
}
}  // namespace

// Malformed texts, numbers and times give an empty vector, whereas unknown types give one empty
// string, so callers see a different count.
std::vector<std::string> renderValues(const Item& it, std::string_view paragraphSep) {
  const auto& v = it.value;
  switch (it.type) {
    case QTYPE_TEXT:
    case QTYPE_TEXT_LIST:
      return decodeTexts(it.type, v).value_or(std::vector<std::string>{});
    case QTYPE_NUMBER:
    case QTYPE_NUMBER_RANGE: {
      std::vector<std::string> out;
      for (double d : decodeNumbers(it.type, v).value_or(std::vector<double>{})) out.push_back(numberText(d));
      return out;
    }
    case QTYPE_TIME:
    case QTYPE_TIME_RANGE: {
      std::vector<TIMEDATE> s;
      std::vector<std::pair<TIMEDATE, TIMEDATE>> r;
      std::vector<std::string> out;
      if (!decodeTimes(it.type, v, s, r)) return out;
      for (const auto& t : s) out.push_back(timeText(t));
      // Ranges follow all single times, as in the stored layout.
      for (const auto& [a, b] : r) out.push_back(timeText(a) + "-" + timeText(b));
      return out;
    }
    case QTYPE_COMPOSITE:
      return {richPlain(v, paragraphSep)};
    case QTYPE_NOTELINK_LIST: {
      size_t n = v.size() >= 2 ? getU16(v.data()) : 0;
      return std::vector<std::string>(n, "(link)");
    }
    case QTYPE_USERDATA:
      return {hex(v)};
    case QTYPE_FORMULA: {
      // compiled form: "QFC1", u32 source length, the source
      if (v.size() >= 8 && std::memcmp(v.data(), "QFC1", 4) == 0) {
        uint32_t n = getU32(v.data() + 4);
        // Cannot wrap, since at least 8 bytes were checked above; a length beyond the value falls
        // through to the empty string.
        if (n <= v.size() - 8) return {std::string(reinterpret_cast<const char*>(v.data() + 8), n)};
      }
      return {std::string()};
    }
    case QTYPE_MIME_PART: {
      if (v.size() < 2) return {std::string()};
      size_t n = getU16(v.data());
      // The counted leading bytes are skipped and only what follows them is rendered.
      if (2 + n > v.size()) return {std::string()};
      return {std::string(v.begin() + static_cast<long>(2 + n), v.end())};
    }
    case QTYPE_OBJECT: {
      if (v.size() < 14) return {std::string()};
      // The text's length is at offset 12 and the text itself at 14, hence the minimum of 14
      // bytes.
      size_t n = getU16(v.data() + 12);
      if (14 + n > v.size()) return {std::string()};
      return {std::string(reinterpret_cast<const char*>(v.data() + 14), n)};
    }
    default:
      return {std::string()};
  }
}

}  // namespace quillo::store
