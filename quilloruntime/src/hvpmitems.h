// Items of the statistic-definition database as its readers and writers take them: text lists in the native
// set, numbers only from number lists, and the integer conversions of stored numbers. A platform failure is
// thrown as its status.
#pragma once
#include <quillo/ocppq801.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hvnrt/hvtext.h"
#include "os/text.h"

namespace hvpm_items {

// The values of a text item as native texts.
inline std::vector<std::string> texts(const OQItem& item) {
  OQText value;
  hvnrt_text::throwOnFailure(item.GetValue(value));
  std::vector<std::string> out;
  out.reserve(value.GetCount());
  for (DWORD i = 0; i < value.GetCount(); ++i) {
    OQString entry;
    hvnrt_text::throwOnFailure(value.GetEntry(i, entry));
    out.push_back(hvnrt_text::nativeOf(entry));
  }
  return out;
}

// The first value as native text ("" for an item without values).
inline std::string firstText(const OQItem& item) {
  OQString first;
  hvnrt_text::throwOnFailure(item.GetFirstText(first));
  return hvnrt_text::nativeOf(first);
}

// True and the first value when the item is a number list holding a value; false for an item of another
// kind or without values.
inline bool firstNumber(const OQItem& item, double& out) {
  if (item.GetType() != QTYPE_NUMBER_RANGE) return false;
  OQNumbers numbers;
  hvnrt_text::throwOnFailure(item.GetValue(numbers));
  if (numbers.GetCount() == 0) return false;
  hvnrt_text::throwOnFailure(numbers.GetEntry(0, out));
  return true;
}

inline OQItem itemOf(OQNote& doc, const char* name) {
  OQItem item;
  hvnrt_text::throwOnFailure(doc.GetItem(OQString(name), item));
  return item;
}
// The same for an item of the note, which must be present.
inline std::vector<std::string> texts(OQNote& doc, const char* name) {
  return texts(itemOf(doc, name));
}
inline std::string firstText(OQNote& doc, const char* name) {
  return firstText(itemOf(doc, name));
}
inline bool firstNumber(OQNote& doc, const char* name, double& out) {
  return firstNumber(itemOf(doc, name), out);
}

// Every item of an open note read at once, for readers that look many items up: a lookup by name ignores
// ASCII case, as the platform's does, and finds the first item of that name.
class DocItems {
 public:
  explicit DocItems(OQNote& doc) {
    hvnrt_text::throwOnFailure(doc.GetItems(0xFFFFFFFFu, items_));
    names_.resize(items_.GetCount());
    for (DWORD i = 0; i < items_.GetCount(); ++i) {
      OQString name;
      hvnrt_text::throwOnFailure(items_[i].GetName(name));
      names_[i] = name.str();
    }
  }
  const OQItem* find(const char* name) const {
    for (DWORD i = 0; i < items_.GetCount(); ++i)
      if (os::text::asciiEqual(names_[i], name)) return &items_[i];
    return nullptr;
  }

 private:
  OQItemArray items_;
  std::vector<std::string> names_;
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
