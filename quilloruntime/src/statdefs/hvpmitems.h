// Items of the statistic-definition database as its readers and writers take them: text lists in the native
// set, numbers only from number lists, and the integer conversions of stored numbers. A platform failure is
// thrown as its status.
#pragma once
#include <quillo/ocppq801.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "hvnrt/hvtext.h"
#include "os/text.h"

namespace hvpm_items {

// One stored item: its name, its type and its value in the platform's layout without the type word. The bytes
// belong to whoever handed the item out.
struct RawItem {
  std::string_view name;
  WORD type = 0;
  const std::uint8_t* value = nullptr;
  std::size_t size = 0;
};

namespace detail {
inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The platform keeps ASCII as it is between its set and a native set that keeps it too; probed once, so
// that a native set that does not is still translated.
inline bool asciiStaysNative() {
  static const bool stays = [] {
    std::string probe;
    for (int c = 1; c < 0x80; ++c) probe.push_back(static_cast<char>(c));
    return hvnrt_text::nativeText(probe) == probe;
  }();
  return stays;
}

// A platform text in the native set up to its first NUL, as nativeOf gives it: most are ASCII, which is
// copied.
inline std::string native(std::string_view platform) {
  const bool plain = platform.size() <= hvnrt_text::kMaxIn &&
                     std::all_of(platform.begin(), platform.end(),
                                 [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
  if (plain && asciiStaysNative()) return std::string(platform);
  std::string out = hvnrt_text::nativeText(platform);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Hands each value of a text or text-list item (the platform's layouts) to each, in order; false, having
// handed none, for an item of another type or a list cut short: OQText then decides.
template <class Each>
bool eachText(const RawItem& item, Each&& each) {
  const char* const text = reinterpret_cast<const char*>(item.value);
  if (item.type == QTYPE_TEXT) {
    each(std::string_view(text, item.size));
    return true;
  }
  if (item.type != QTYPE_TEXT_LIST || item.size < 2) return false;
  const std::size_t count = le16(item.value);
  if (item.size < 2 + 2 * count) return false;
  std::size_t end = 2 + 2 * count;
  for (std::size_t i = 0; i < count; ++i) end += le16(item.value + 2 + 2 * i);
  if (end > item.size) return false;
  for (std::size_t i = 0, at = 2 + 2 * count; i < count; ++i) {
    const std::size_t length = le16(item.value + 2 + 2 * i);
    each(std::string_view(text + at, length));
    at += length;
  }
  return true;
}
}  // namespace detail

// The values of a text item as native texts; a value of another layout is thrown as its status.
inline std::vector<std::string> texts(const RawItem& item) {
  std::vector<std::string> out;
  if (detail::eachText(item, [&](std::string_view t) { out.push_back(detail::native(t)); })) return out;
  OQText value;
  hvnrt_text::throwOnFailure(value.Decode(item.type, item.value, item.size));
  out.reserve(value.GetCount());
  for (DWORD i = 0; i < value.GetCount(); ++i) {
    OQString entry;
    hvnrt_text::throwOnFailure(value.GetEntry(i, entry));
    out.push_back(hvnrt_text::nativeOf(entry));
  }
  return out;
}

// The first value as native text ("" for an item without values or without texts).
inline std::string firstText(const RawItem& item) {
  std::string out;
  bool first = true;
  if (detail::eachText(item, [&](std::string_view t) {
        if (first) out = detail::native(t);
        first = false;
      }))
    return out;
  OQText value;
  if (value.Decode(item.type, item.value, item.size) != 0 || value.GetCount() == 0) return "";
  OQString entry;
  hvnrt_text::throwOnFailure(value.GetEntry(0, entry));
  return hvnrt_text::nativeOf(entry);
}

// True and the first value when the item is a number list holding a value; false for an item of another
// kind or without values.
inline bool firstNumber(const RawItem& item, double& out) {
  if (item.type != QTYPE_NUMBER_RANGE) return false;
  // A count, then that many doubles.
  if (item.size < 2 || item.size < 2 + 8 * std::size_t{detail::le16(item.value)})
    throw static_cast<OQSTATUS>(OQ_ERR_ITEM_TYPE);
  if (detail::le16(item.value) == 0) return false;
  std::memcpy(&out, item.value + 2, sizeof out);
  return true;
}

// The item of an open note, which must be present, with its value copied into `value`.
inline RawItem itemOf(OQNote& doc, const char* name, std::vector<std::uint8_t>& value) {
  OQItem item;
  hvnrt_text::throwOnFailure(doc.GetItem(OQString(name), item));
  value.resize(item.GetValueSize());
  if (value.size() < 2) throw static_cast<OQSTATUS>(OQ_ERR_ITEM_NOT_FOUND);
  hvnrt_text::throwOnFailure(item.Read(0, static_cast<DWORD>(value.size()), value.data()));
  // The read value starts with the type word.
  return RawItem{name, item.GetType(), value.data() + 2, value.size() - 2};
}
inline std::vector<std::string> texts(OQNote& doc, const char* name) {
  std::vector<std::uint8_t> value;
  return texts(itemOf(doc, name, value));
}
inline std::string firstText(OQNote& doc, const char* name) {
  std::vector<std::uint8_t> value;
  return firstText(itemOf(doc, name, value));
}
inline bool firstNumber(OQNote& doc, const char* name, double& out) {
  std::vector<std::uint8_t> value;
  return firstNumber(itemOf(doc, name, value), out);
}

// The items of one note read at once, for readers that look many items up: a lookup by name ignores ASCII
// case, as the platform's does, and finds the first item of that name. Not copied: the items point into it.
class DocItems {
 public:
  // Every item of an open note, copied.
  explicit DocItems(OQNote& doc) {
    OQItemArray items;
    hvnrt_text::throwOnFailure(doc.GetItems(0xFFFFFFFFu, items));
    names_.resize(items.GetCount());
    values_.resize(items.GetCount());
    items_.resize(items.GetCount());
    for (DWORD i = 0; i < items.GetCount(); ++i) {
      OQString name;
      hvnrt_text::throwOnFailure(items[i].GetName(name));
      names_[i] = name.str();
      values_[i].resize(items[i].GetValueSize());
      if (values_[i].size() < 2) throw static_cast<OQSTATUS>(OQ_ERR_ITEM_NOT_FOUND);
      hvnrt_text::throwOnFailure(items[i].Read(0, static_cast<DWORD>(values_[i].size()), values_[i].data()));
      items_[i] = RawItem{names_[i], items[i].GetType(), values_[i].data() + 2, values_[i].size() - 2};
    }
  }
  // The summary items of a search match (the summary buffer must outlive this): a count, then per item its
  // name length, name, type, value length and value, little-endian.
  struct Summary {
    const void* buffer;
  };
  explicit DocItems(Summary summary) {
    const auto* p = static_cast<const std::uint8_t*>(summary.buffer);
    const std::uint16_t count = le16(p);
    p += 2;
    items_.resize(count);
    for (RawItem& item : items_) {
      const std::uint16_t nameLength = le16(p);
      item.name = std::string_view(reinterpret_cast<const char*>(p + 2), nameLength);
      p += 2 + nameLength;
      item.type = le16(p);
      item.size = static_cast<std::size_t>(p[2]) | static_cast<std::size_t>(p[3]) << 8 |
                  static_cast<std::size_t>(p[4]) << 16 | static_cast<std::size_t>(p[5]) << 24;
      item.value = p + 6;
      p += 6 + item.size;
    }
  }
  DocItems(const DocItems&) = delete;
  DocItems& operator=(const DocItems&) = delete;

  const RawItem* find(std::string_view name) const {
    // Length and first letter tell most names apart before the whole names are compared; most names are
    // stored as the reader spells them.
    const char first = name.empty() ? '\0' : lower(name[0]);
    for (const RawItem& item : items_)
      if (item.name.size() == name.size() && (name.empty() || lower(item.name[0]) == first) &&
          (item.name == name || os::text::asciiEqual(item.name, name)))
        return &item;
    return nullptr;
  }

 private:
  static std::uint16_t le16(const std::uint8_t* p) { return detail::le16(p); }
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  std::vector<RawItem> items_;
  std::vector<std::string> names_;
  std::vector<std::vector<std::uint8_t>> values_;
};

// Truncated toward zero; values beyond the 32-bit range stop at its ends, NaN gives 0.
inline std::int32_t toInt32(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(t);
}

// The low 16 bits of the number truncated toward zero (3.9 gives 3, 65537 gives 1, -1 gives 65535).
inline std::uint16_t low16(double value) {
  if (!std::isfinite(value)) return 0;
  // The remainder keeps the sign and the low bits, and stays inside every integer range.
  const double t = std::fmod(std::trunc(value), 65536.0);
  return static_cast<std::uint16_t>(static_cast<std::int64_t>(t) & 0xFFFF);
}

}  // namespace hvpm_items
