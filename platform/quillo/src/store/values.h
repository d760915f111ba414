// values: the item value layouts (without the type word) and their text rendering.
#pragma once
#include <quillo/qtypes.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace quillo::store {

std::vector<uint8_t> encodeText(std::string_view t);
QUILLO_PRIVATE std::vector<uint8_t> encodeTextList(const std::vector<std::string>& entries);
QUILLO_PRIVATE std::vector<uint8_t> encodeNumbers(const std::vector<double>& v);
// The number-list layout (count, then the values) for any count, one value included.
QUILLO_PRIVATE std::vector<uint8_t> encodeNumberList(const std::vector<double>& v);
QUILLO_PRIVATE std::vector<uint8_t> encodeTimes(
    const std::vector<TIMEDATE>& singles, const std::vector<std::pair<TIMEDATE, TIMEDATE>>& ranges = {});

// Text entries of a text or text-list value; nullopt for other types or a malformed layout.
std::optional<std::vector<std::string>> decodeTexts(uint16_t type, const std::vector<uint8_t>& v);
// The same entries read in place, for the getters that copy one or join them into a caller's buffer.
class TextEntries {
 public:
  // False (and no entries) where decodeTexts gives nullopt.
  bool read(uint16_t type, const std::vector<uint8_t>& v);
  size_t size() const { return count_; }
  // The entries in order, each once: the next one's view.
  std::string_view next();

 private:
  const uint8_t* data_ = nullptr;
  size_t count_ = 0, index_ = 0, pos_ = 0;
  bool list_ = false;
};
std::optional<std::vector<double>> decodeNumbers(uint16_t type, const std::vector<uint8_t>& v);
// The first of decodeNumbers' numbers, read in place; nullopt where it gives none.
std::optional<double> firstNumber(uint16_t type, const std::vector<uint8_t>& v);
// Times of a time or time-list value: the singles, then the ranges' starts and ends as pairs.
bool decodeTimes(uint16_t type, const std::vector<uint8_t>& v, std::vector<TIMEDATE>& singles,
                 std::vector<std::pair<TIMEDATE, TIMEDATE>>& ranges);

// Checks that a value is well formed for its type (lengths inside the value).
bool wellFormed(uint16_t type, const std::vector<uint8_t>& v);

std::string numberText(double d);
std::string timeText(const TIMEDATE& t);
// Text of each value of an item, as the platform renders it.
std::vector<std::string> renderValues(const Item& it, std::string_view paragraphSep = "\r\n");

}  // namespace quillo::store
