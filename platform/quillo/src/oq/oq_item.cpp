// oq_item: OQItem and the value classes (text, number and time lists) with their stored layouts.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oq/oq.h"

using quillo::oq::layoutStatus;
using quillo::oq::result;

namespace {
// Low byte first, whatever the host order: 0x0102 is stored as 02 01. get16 reads the same order
// back.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x & 0xFF));
  v.push_back(uint8_t(x >> 8));
}
template <class T>
void putRaw(std::vector<uint8_t>& v, const T& x) {
  // Copies the bytes as they lie in memory, so T must be a plain value without pointers. Unlike
  // put16 this keeps the host byte order, which decode relies on when it copies numbers and times
  // back with memcpy.
  const auto* p = reinterpret_cast<const uint8_t*>(&x);
  v.insert(v.end(), p, p + sizeof x);
}
uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}

// The platform's number text: integral values plain, others in the shortest form that reads back.
std::string numberText(double v) {
  char b[64];
  // Integers of this size are exact in a double, so no digits are lost. 1e15 itself falls through
  // to the loop and becomes "1E+15".
  if (std::fabs(v) < 1e15 && v == std::floor(v)) {
    std::snprintf(b, sizeof b, "%.0f", v);
    return b;
  }
  // Tries one more significant digit each time until the text parses back to v: 1234.5 needs five.
  // The loop ends at 15 digits, so a value such as 1.0/3 keeps its 15-digit text even though that
  // does not read back exactly.
  for (int p = 1; p <= 15; ++p) {
    std::snprintf(b, sizeof b, "%.*G", p, v);
    if (std::strtod(b, nullptr) == v) break;
  }
  return b;
}

std::string timeText(const TIMEDATE& t) {
  char b[80];
  ConvertTIMEDATEToText(nullptr, nullptr, &t, b, sizeof b, nullptr);
  return b;
}

// Every value of a raw item as text, plus numbers and times when the type holds them. Without timeTexts the
// texts of date-time values stay empty: a counter or a reader of the values needs no conversion, which reads
// the international settings.
struct Decoded {
  // False when the type is not handled or the bytes do not fit its layout; the lists are then all
  // empty.
  bool ok = false;
  std::vector<std::string> texts;
  std::vector<double> numbers;
  // Single times only. The ranges of a time list appear in texts but not here.
  std::vector<TIMEDATE> times;
};

// numberTexts false: numbers are not rendered as texts too, for a caller that wants the numbers alone.
Decoded decode(WORD type, const std::vector<uint8_t>& v, bool timeTexts = true, bool numberTexts = true) {
  auto asText = [timeTexts](const TIMEDATE& t) { return timeTexts ? timeText(t) : std::string(); };
  Decoded d;
  const uint8_t* p = v.data();
  const size_t n = v.size();
  switch (type) {
    case QTYPE_TEXT:
      // The whole value is one entry, so an empty text still counts as one.
      d.texts.emplace_back(reinterpret_cast<const char*>(p), n);
      d.ok = true;
      break;
    case QTYPE_TEXT_LIST: {
      if (n < 2) break;
      const size_t count = get16(p);
      // Layout: u16 count, one u16 length per entry, then the texts back to back. "ab" and "c"
      // take 2 + 4 + 3 = 9 bytes, with the first text at offset 6. The length table must fit
      // before any length is read from it.
      if (n < 2 + count * 2) break;
      size_t off = 2 + count * 2;
      for (size_t i = 0; i < count; ++i) {
        const size_t len = get16(p + 2 + i * 2);
        // A fresh Decoded drops the entries already collected, so a list cut short never comes
        // back in part.
        if (off + len > n) return Decoded{};
        d.texts.emplace_back(reinterpret_cast<const char*>(p + off), len);
        off += len;
      }
      d.ok = true;
      break;
    }
    case QTYPE_NUMBER:
      if (n != 8) break;
      d.numbers.resize(1);
      // Copied rather than read through a cast pointer, since the bytes need not be aligned for a
      // double.
      std::memcpy(d.numbers.data(), p, 8);
      d.ok = true;
      break;
    case QTYPE_NUMBER_RANGE: {
      if (n < 2) break;
      const size_t count = get16(p);
      if (n < 2 + count * 8) break;
      d.numbers.resize(count);
      if (count) std::memcpy(d.numbers.data(), p + 2, count * 8);
      d.ok = true;
      break;
    }
    case QTYPE_TIME:
      if (n != 8) break;
      d.times.resize(1);
      std::memcpy(d.times.data(), p, 8);
      d.ok = true;
      break;
    case QTYPE_TIME_RANGE: {
      if (n < 4) break;
      const size_t singles = get16(p), ranges = get16(p + 2);
      // Two counts, then the single times, then a start and an end for each range. One single and
      // one range need 4 + 3 * 8 = 28 bytes: the single at 4, the range from 12 to 28.
      if (n < 4 + (singles + 2 * ranges) * 8) break;
      d.times.resize(singles);
      if (singles) std::memcpy(d.times.data(), p + 4, singles * 8);
      for (size_t i = 0; i < singles; ++i) d.texts.push_back(asText(d.times[i]));
      for (size_t i = 0; i < ranges; ++i) {
        TIMEDATE a, b;
        std::memcpy(&a, p + 4 + (singles + 2 * i) * 8, 8);
        std::memcpy(&b, p + 4 + (singles + 2 * i + 1) * 8, 8);
        d.texts.push_back(timeTexts ? timeText(a) + "-" + timeText(b) : std::string());
      }
      d.ok = true;
      // Returns before the shared loops below, which would add the single times to texts a second
      // time.
      return d;
    }
    case QTYPE_USERDATA: {
      std::string hex;
      char b[4];
      for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        hex += b;
      }
      d.texts.push_back(hex);
      d.ok = true;
      break;
    }
    case QTYPE_COMPOSITE: {
      // Records: u16 kind, u16 reserved, u32 payload length, payload. Runs (kind 2) carry u32 font,
      // u16 colour, u16 attributes, then the text; paragraphs (kind 1) separate with CR LF.
      std::string text;
      bool first = true, sawParagraph = false;
      for (size_t off = 0; off + 8 <= n;) {
        const uint16_t kind = get16(p + off);
        // The top byte is widened before its shift because shifting it as an int could overflow
        // into the sign bit.
        const uint32_t len =
            uint32_t(p[off + 4] | (p[off + 5] << 8) | (p[off + 6] << 16) | (uint32_t(p[off + 7]) << 24));
        off += 8;
        // Comparing with the bytes left, instead of adding len to off, cannot wrap around on a
        // huge length.
        if (len > n - off) return Decoded{};
        if (kind == 1) {
          // A paragraph record that opens the item adds no break. Paragraph, run "A", paragraph,
          // run "B" gives "A\r\nB".
          if (!first || sawParagraph) text += "\r\n";
          sawParagraph = true;
          first = false;
        } else if (kind == 2 && len >= 8) {
          text.append(reinterpret_cast<const char*>(p + off + 8), len - 8);
          first = false;
        }
        // Records of other kinds, and runs too short for their 8-byte header, are stepped over by
        // length and add no text.
        off += len;
      }
      d.texts.push_back(text);
      d.ok = true;
      break;
    }
    case QTYPE_NOTELINK_LIST: {
      if (n < 2) break;
      const size_t count = get16(p);
      if (n < 2 + count * 40) break;
      // One fixed text per 40-byte link, so GetValueCount gives the number of links.
      for (size_t i = 0; i < count; ++i) d.texts.push_back("(link)");
      d.ok = true;
      break;
    }
    case QTYPE_MIME_PART: {
      if (n < 2 || n < 2u + get16(p)) break;
      // The value starts with a u16 length and that many bytes, which are left out; the text is
      // what follows them.
      const size_t skip = 2u + get16(p);
      d.texts.emplace_back(reinterpret_cast<const char*>(p + skip), n - skip);
      d.ok = true;
      break;
    }
    case QTYPE_OBJECT: {
      // u32 object id, u16 type, u16 flags, u32 size, u16 name length, name
      if (n < 14 || n < 14u + get16(p + 12)) break;
      d.texts.emplace_back(reinterpret_cast<const char*>(p + 14), get16(p + 12));
      d.ok = true;
      break;
    }
    default:
      break;
  }
  if (numberTexts)
    for (double x : d.numbers) d.texts.push_back(numberText(x));
  // Only a single QTYPE_TIME value reaches this loop with times to add.
  for (const TIMEDATE& t : d.times) d.texts.push_back(asText(t));
  return d;
}

std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    // A null separator joins the entries with nothing between them.
    if (i) s += sep ? sep : "";
    s += v[i];
  }
  return s;
}
}  // namespace

OQItemValue::~OQItemValue() = default;

// ---- OQText

OQText::OQText() = default;
OQText::OQText(const OQString& first) {
  entries_.push_back(first.str());
}
// Keeps the address of the item, which must therefore outlive this object. If the item cannot be
// read the list simply starts empty, as the status is not kept.
OQText::OQText(OQItem& bound) : bound_(&bound) {
  bound.GetValue(*this);
}

// Each change to a bound list ends here and rewrites the item with the complete list. An unbound
// list has nothing to store and reports 0.
OQSTATUS OQText::written() {
  return bound_ ? bound_->SetValue(*this) : 0;
}

OQSTATUS OQText::GetEntry(DWORD index, OQString& out) const {
  if (index >= entries_.size()) return result(OQ_ERR_RANGE);
  out = OQString(entries_[index]);
  return 0;
}
OQSTATUS OQText::GetEntry(DWORD index, OQTextElement& out) const {
  if (index >= entries_.size()) return result(OQ_ERR_RANGE);
  out.text_ = entries_[index];
  return 0;
}
OQSTATUS OQText::SetValue(const OQString& text, BOOL replace) {
  if (replace) entries_.clear();
  entries_.push_back(text.str());
  return written();
}
OQSTATUS OQText::Append(const OQString& text) {
  return SetValue(text, 0);
}
OQSTATUS OQText::Insert(DWORD index, const OQString& text) {
  // An index equal to the count is allowed and adds at the end, unlike in Remove, where it is out
  // of range.
  if (index > entries_.size()) return result(OQ_ERR_RANGE);
  entries_.insert(entries_.begin() + index, text.str());
  return written();
}
OQSTATUS OQText::Remove(DWORD index) {
  if (index >= entries_.size()) return result(OQ_ERR_RANGE);
  entries_.erase(entries_.begin() + index);
  return written();
}
OQSTATUS OQText::Clear() {
  entries_.clear();
  return written();
}
OQSTATUS OQText::GetText(OQString& out, const char* separator) const {
  out = OQString(joined(entries_, separator));
  return 0;
}
OQSTATUS OQText::FindEntry(const OQString& text, DWORD* index) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (quillo::oq::sameEntry(entries_[i], text.str())) {
      if (index) *index = DWORD(i);
      return 0;
    }
  }
  // Returned as it is, without result(). The caller's index is left unchanged in this case.
  return OQ_WARN_ENTRY_NOT_FOUND;
}

OQSTATUS quillo::oq::layoutStatus(const OQItemValue& value) {
  const auto* text = dynamic_cast<const OQText*>(&value);
  if (!text) return 0;
  // Encode stores the count and each length in 16 bits, so 65536 would be written as 0.
  // OQItem::SetValue asks here before it touches the note.
  if (text->GetCount() > 0xFFFF) return QERR_TOO_LARGE;
  for (DWORD i = 0; i < text->GetCount(); ++i) {
    OQString entry;
    text->GetEntry(i, entry);
    if (entry.GetLength() > 0xFFFF) return QERR_TOO_LARGE;
  }
  return 0;
}

std::vector<uint8_t> OQText::Encode() const {
  std::vector<uint8_t> v;
  put16(v, uint16_t(entries_.size()));
  // All lengths come before the first text, which is why the entries are walked twice.
  for (const auto& e : entries_) put16(v, uint16_t(e.size()));
  for (const auto& e : entries_) v.insert(v.end(), e.begin(), e.end());
  return v;
}
// Accepts each type that decode can turn into text, so numbers, times and links also load as
// entries. On failure the old entries stay.
OQSTATUS OQText::Decode(WORD type, const uint8_t* data, size_t size) {
  Decoded d = decode(type, std::vector<uint8_t>(data, data + size));
  if (!d.ok) return OQ_ERR_ITEM_TYPE;
  entries_ = std::move(d.texts);
  return 0;
}

// ---- OQNumbers

OQNumbers::OQNumbers() = default;
OQNumbers::OQNumbers(double first) {
  values_.push_back(first);
}
OQNumbers::OQNumbers(OQItem& bound) : bound_(&bound) {
  bound.GetValue(*this);
}
OQSTATUS OQNumbers::written() {
  return bound_ ? bound_->SetValue(*this) : 0;
}
OQSTATUS OQNumbers::GetEntry(DWORD index, double& out) const {
  if (index >= values_.size()) return result(OQ_ERR_RANGE);
  out = values_[index];
  return 0;
}
OQSTATUS OQNumbers::SetValue(double value, BOOL replace) {
  if (replace) values_.clear();
  values_.push_back(value);
  return written();
}
OQSTATUS OQNumbers::Append(double value) {
  return SetValue(value, 0);
}
OQSTATUS OQNumbers::Clear() {
  values_.clear();
  return written();
}
std::vector<uint8_t> OQNumbers::Encode() const {
  std::vector<uint8_t> v;
  // The same layout as QTYPE_NUMBER_RANGE in decode, also for a single number: one value takes 2 +
  // 8 = 10 bytes.
  put16(v, uint16_t(values_.size()));
  for (double x : values_) putRaw(v, x);
  return v;
}
OQSTATUS OQNumbers::Decode(WORD type, const uint8_t* data, size_t size) {
  // Numbers come only from number types; text that looks like a number is not parsed.
  if (type != QTYPE_NUMBER && type != QTYPE_NUMBER_RANGE) return OQ_ERR_ITEM_TYPE;
  Decoded d = decode(type, std::vector<uint8_t>(data, data + size));
  if (!d.ok) return OQ_ERR_ITEM_TYPE;
  values_ = std::move(d.numbers);
  return 0;
}

// ---- OQDatetimes

OQDatetimes::OQDatetimes() = default;
OQDatetimes::OQDatetimes(const OQDatetime& first) {
  values_.push_back(first.GetTimeDate());
}
OQDatetimes::OQDatetimes(OQItem& bound) : bound_(&bound) {
  bound.GetValue(*this);
}
OQSTATUS OQDatetimes::written() {
  return bound_ ? bound_->SetValue(*this) : 0;
}
OQSTATUS OQDatetimes::GetEntry(DWORD index, OQDatetime& out) const {
  if (index >= values_.size()) return result(OQ_ERR_RANGE);
  out = OQDatetime(values_[index]);
  return 0;
}
OQSTATUS OQDatetimes::SetValue(const OQDatetime& value, BOOL replace) {
  if (replace) values_.clear();
  values_.push_back(value.GetTimeDate());
  return written();
}
OQSTATUS OQDatetimes::Append(const OQDatetime& value) {
  return SetValue(value, 0);
}
OQSTATUS OQDatetimes::Clear() {
  values_.clear();
  return written();
}
std::vector<uint8_t> OQDatetimes::Encode() const {
  std::vector<uint8_t> v;
  put16(v, uint16_t(values_.size()));
  // The second count is the number of ranges, which this class does not hold. Two times take 4 +
  // 16 = 20 bytes.
  put16(v, 0);
  for (const TIMEDATE& t : values_) putRaw(v, t);
  return v;
}
OQSTATUS OQDatetimes::Decode(WORD type, const uint8_t* data, size_t size) {
  if (type != QTYPE_TIME && type != QTYPE_TIME_RANGE) return OQ_ERR_ITEM_TYPE;
  Decoded d = decode(type, std::vector<uint8_t>(data, data + size));
  if (!d.ok) return OQ_ERR_ITEM_TYPE;
  // Only the single times of a list arrive here; a list made up of ranges alone loads as empty,
  // with status 0.
  values_ = std::move(d.times);
  return 0;
}

// ---- OQItem

OQItem::OQItem() = default;
// Copies share the note handle but each has its own bytes, so a SetValue through one copy does not
// show in the value held by another.
OQItem::OQItem(const OQItem& other) = default;
OQItem::OQItem(OQItem&& other) noexcept = default;
OQItem& OQItem::operator=(const OQItem& other) = default;
OQItem& OQItem::operator=(OQItem&& other) noexcept = default;
OQItem::~OQItem() = default;

OQSTATUS OQItem::GetName(OQString& out) const {
  if (!valid_) return result(OQ_ERR_ITEM_NOT_FOUND);
  out = OQString(name_);
  return 0;
}

DWORD OQItem::GetValueSize() const {
  // Two bytes more than the value, for the type word that Read puts in front: a text "abc" has
  // size 5.
  return valid_ ? DWORD(value_.size() + 2) : 0;
}

OQSTATUS OQItem::Read(DWORD offset, DWORD length, void* buffer, DWORD* read) const {
  if (read) *read = 0;
  if (!valid_) return result(OQ_ERR_ITEM_NOT_FOUND);
  if (!buffer && length) return result(OQ_ERR_BAD_ARG);
  std::vector<uint8_t> raw;
  put16(raw, type_);
  raw.insert(raw.end(), value_.begin(), value_.end());
  // Offset 0 is the type word and offset 2 the first value byte. An offset right at the end is
  // valid and reads 0 bytes, so a caller can read in chunks until nothing is left.
  if (offset > raw.size()) return result(OQ_ERR_RANGE);
  // Clipped to what remains: with 10 bytes in all, offset 8 and length 100 give 2.
  const size_t n = std::min<size_t>(length, raw.size() - offset);
  if (n) std::memcpy(buffer, raw.data() + offset, n);
  if (read) *read = DWORD(n);
  return 0;
}

DWORD OQItem::GetValueCount() const {
  if (!valid_) return 0;
  // A text, a number and a time are one value, whether or not their bytes read as one.
  if (type_ == QTYPE_TEXT || type_ == QTYPE_NUMBER || type_ == QTYPE_TIME) return 1;
  // A number list has a text for each number.
  if (type_ == QTYPE_NUMBER_RANGE) {
    Decoded d = decode(type_, value_, false, false);
    return d.ok ? DWORD(d.numbers.size()) : 1;
  }
  // Time texts are left empty but still added, so the count holds: two single times and one range
  // make 3. A value that does not decode counts as one.
  Decoded d = decode(type_, value_, false);
  return d.ok ? DWORD(d.texts.size()) : 1;
}

OQSTATUS OQItem::GetText(OQString& out, const char* separator) const {
  if (!valid_) return result(OQ_ERR_ITEM_NOT_FOUND);
  // A text is its bytes, without a list to join.
  if (type_ == QTYPE_TEXT) {
    out = OQString(std::string(value_.begin(), value_.end()));
    return 0;
  }
  // Bytes that do not decode give an empty text with status 0, not an error.
  out = OQString(joined(decode(type_, value_).texts, separator));
  return 0;
}

OQSTATUS OQItem::GetFirstText(OQString& out) const {
  if (!valid_) return result(OQ_ERR_ITEM_NOT_FOUND);
  Decoded d = decode(type_, value_);
  // An empty list and an undecodable value both give an empty text with status 0.
  out = OQString(d.texts.empty() ? std::string() : d.texts.front());
  return 0;
}

OQSTATUS OQItem::GetNumber(double& out, DWORD index) const {
  if (!valid_) return result(OQ_ERR_ITEM_NOT_FOUND);
  // One number is its eight bytes: nothing to decode into lists (nor texts) first.
  if (type_ == QTYPE_NUMBER) {
    // The fast path makes the checks that decode would have made: exactly 8 bytes, and no index
    // but 0.
    if (index != 0 || value_.size() != 8) return result(OQ_ERR_RANGE);
    std::memcpy(&out, value_.data(), 8);
    return 0;
  }
  Decoded d = decode(type_, value_, false, false);
  if (type_ != QTYPE_NUMBER && type_ != QTYPE_NUMBER_RANGE) return result(OQ_ERR_ITEM_TYPE);
  if (index >= d.numbers.size()) return result(OQ_ERR_RANGE);
  out = d.numbers[index];
  return 0;
}

OQSTATUS OQItem::GetDatetime(OQDatetime& out, DWORD index) const {
  if (!valid_) return result(OQ_ERR_ITEM_NOT_FOUND);
  if (type_ == QTYPE_TEXT || type_ == QTYPE_TEXT_LIST) {
    Decoded d = decode(type_, value_);
    if (index >= d.texts.size()) return result(OQ_ERR_RANGE);
    OQDatetime t;
    // Text is parsed on demand, entry by entry. The caller's value changes only if the parse
    // returns 0.
    const OQSTATUS st = t.SetText(OQString(d.texts[index]));
    if (st == 0) out = t;
    return st;
  }
  if (type_ != QTYPE_TIME && type_ != QTYPE_TIME_RANGE) return result(OQ_ERR_ITEM_TYPE);
  if (type_ == QTYPE_TIME) {
    if (index != 0 || value_.size() != 8) return result(OQ_ERR_RANGE);
    TIMEDATE t;
    std::memcpy(&t, value_.data(), 8);
    out = OQDatetime(t);
    return 0;
  }
  Decoded d = decode(type_, value_, false);
  // Counts single times only, so with two singles and one range index 2 is out of range although
  // GetValueCount says 3.
  if (index >= d.times.size()) return result(OQ_ERR_RANGE);
  out = OQDatetime(d.times[index]);
  return 0;
}

OQSTATUS OQItem::GetValue(OQItemValue& out) const {
  if (!valid_) return result(OQ_ERR_ITEM_NOT_FOUND);
  // Each value class decides in its Decode which types it takes; those return bare statuses, and
  // result() is applied here.
  return result(out.Decode(type_, value_.data(), value_.size()));
}

OQSTATUS OQItem::SetValue(const OQItemValue& value) {
  if (!valid_) return result(OQ_ERR_ITEM_NOT_FOUND);
  // Checked before the delete below, so a list too large to store leaves the existing item in the
  // note.
  if (const OQSTATUS tooLarge = layoutStatus(value)) return result(tooLarge);
  std::vector<uint8_t> bytes = value.Encode();
  if (note_) {
    QSTATUS st = QSFItemDelete(note_, name_.c_str(), 0xFFFF);
    // Nothing to delete is fine here, as the append then creates the item.
    if (st != 0 && st != QERR_ITEM_NOT_FOUND) return result(st);
    st = QSFItemAppend(note_, flags_, name_.c_str(), 0xFFFF, value.GetItemType(), bytes.data(),
                       uint32_t(bytes.size()));
    if (st) return result(st);
  }
  // The held copy follows only after the note calls have succeeded, and the type becomes that of
  // the new value. An item without a note changes in memory alone.
  type_ = value.GetItemType();
  value_ = std::move(bytes);
  return 0;
}

OQSTATUS OQItem::Remove() {
  if (!valid_) return result(OQ_ERR_ITEM_NOT_FOUND);
  if (note_) {
    const QSTATUS st = QSFItemDelete(note_, name_.c_str(), 0xFFFF);
    // Here a missing item is an error, unlike in SetValue, and the object stays valid when the
    // delete fails.
    if (st) return result(st);
  }
  // From now on the accessors answer OQ_ERR_ITEM_NOT_FOUND or 0, and SetValue cannot bring the
  // item back through this object.
  valid_ = false;
  return 0;
}
