// Items of trigger and command documents through the wrappers, which translate every text between the
// native character set and the platform's.
#include "core/docitems.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "hvnrt/hvconvert.h"
#include "hvnrt/hvquillo.h"
#include "os/text.h"

namespace hvdoc {

// Moves values between document items and the program's buffers, strings, integers and times. Text
// reads all go through readText, which bounds and terminates the result; readLines adds the line
// feeds, and readLinesOf and readString try a small buffer before a large one. On the writing
// side, a number or time equal to its "absent" value deletes the item, so that a later read yields
// the default again.
std::string itemName(const char* prefix, const char* base, const char* suffix) {
  std::string name = prefix ? prefix : "";
  name += base;
  if (suffix) name += suffix;
  return name;
}

namespace {
// Adds the terminator's byte and caps the sum before narrowing: 255 gives 256, while 65535 would
// wrap to 0 without the cap.
std::uint16_t wrapperSize(std::size_t max) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(max + 1, 0xFFFE));
}

std::uint16_t itemNameLength(const std::string& item) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(item.size(), 0xFFFE));
}
}  // namespace

// The field is emptied first and again on HV_NO_BUFFER, so the caller gets a terminated text in
// either case. Clamping the length to max keeps the terminator inside the max + 1 bytes.
std::size_t readText(QNOTEHANDLE note, const std::string& item, char* field, std::size_t max) {
  field[0] = 0;
  std::uint16_t len = hvQSFItemGetText(note, item.c_str(), field, wrapperSize(max));
  if (len == HV_NO_BUFFER) {
    field[0] = 0;
    return 0;
  }
  std::size_t n = std::min<std::size_t>(len, max);
  field[n] = 0;
  return n;
}

// Only the n bytes of the value are changed; the terminator at field[n] stays.
std::size_t readLines(QNOTEHANDLE note, const std::string& item, char* field, std::size_t max) {
  std::size_t n = readText(note, item, field, max);
  // The wrapper leaves the NUL bytes of a value whose first line is empty.
  for (std::size_t i = 0; i < n; ++i)
    if (field[i] == 0) field[i] = '\n';
  return n;
}

std::size_t readLinesOf(QNOTEHANDLE note, const std::string& item, char* small, std::size_t smallSize,
                        char* field, std::size_t max, const char** text) {
  *text = small;
  // When the full limit fits the small buffer, one read is enough and field is left untouched.
  if (max < smallSize) return readLines(note, item, small, max);
  const std::size_t n = readLines(note, item, small, smallSize - 1);
  // With smallSize 256, a length of 251 is taken as whole (255 < 256), but 252 causes the second
  // read into field.
  if (!mayBeCut(n, smallSize)) return n;
  *text = field;
  return readLines(note, item, field, max);
}

// Stops at the first NUL, so of a multi-line value only the first line is returned, unlike
// readLines. The large buffer is allocated only if the first read may have been cut.
std::string readString(QNOTEHANDLE note, const std::string& item, std::size_t max) {
  char small[256];
  if (max < sizeof small) {
    const std::size_t n = readText(note, item, small, max);
    return std::string(small, strnlen(small, n));
  }
  std::size_t n = readText(note, item, small, sizeof small - 1);
  if (!mayBeCut(n, sizeof small)) return std::string(small, strnlen(small, n));
  std::vector<char> buf(max + 1, '\0');
  n = readText(note, item, buf.data(), max);
  return std::string(buf.data(), strnlen(buf.data(), n));
}

void writeText(QNOTEHANDLE note, const std::string& item, const char* text) {
  hvQSFItemSetText(note, item.c_str(), text ? text : "", 0xFFFF);
}

void writeLines(QNOTEHANDLE note, const std::string& item, const char* text) {
  std::string value = text ? text : "";
  // The length is passed explicitly because the value now contains NUL bytes. The limit keeps it
  // within 16 bits and apart from 0xFFFF, which writeText passes for text that ends at its
  // terminator.
  if (value.size() > 0xFFFE) value.resize(0xFFFE);
  std::replace(value.begin(), value.end(), '\n', '\0');
  hvQSFItemSetText(note, item.c_str(), value.data(), static_cast<std::uint16_t>(value.size()));
}

// "a; b;;c" is stored as "a", "b" and "c": empty fields are skipped and one leading blank goes.
// The first entry creates the list and the others are appended, so their order is kept.
void writeTextList(QNOTEHANDLE note, const std::string& item, const char* text) {
  const std::string_view whole = text ? text : "";
  std::vector<std::string> entries;
  for (const std::string& field : os::text::split(whole, ';')) {
    if (field.empty()) continue;
    entries.push_back(field[0] == ' ' ? field.substr(1) : field);
  }
  if (entries.empty()) entries.emplace_back(whole);
  hvQSFItemCreateTextList(note, item.c_str(), entries[0].c_str(), 0xFFFF);
  for (std::size_t i = 1; i < entries.size(); ++i)
    hvQSFItemAppendTextList(note, item.c_str(), entries[i].c_str(), 0xFFFF, 0);
}

std::int32_t readLong(QNOTEHANDLE note, const std::string& item, std::int32_t missing) {
  return hvQSFItemGetLong(note, item.c_str(), missing);
}

// A double holds every 32-bit integer exactly, so the conversion loses nothing.
void writeNumberAlways(QNOTEHANDLE note, const std::string& item, std::int32_t value) {
  double number = value, stored = 0;
  ConvertDoubleToIEEE(&number, &stored);
  hvQSFItemSetNumber(note, item.c_str(), &stored);
}

void writeNumber(QNOTEHANDLE note, const std::string& item, std::int32_t value, std::int32_t absent) {
  if (value == absent) {
    hvQSFItemDelete(note, item.c_str(), itemNameLength(item));
    return;
  }
  writeNumberAlways(note, item, value);
}

// Both words must equal the special value, which is obtained from the platform rather than assumed
// here.
bool isNoTime(const TIMEDATE& t) {
  TIMEDATE none;
  qcTimeSetSpecial(&none, QTIME_SPECIAL_NONE);
  return t.lo == none.lo && t.hi == none.hi;
}

TIMEDATE readTime(QNOTEHANDLE note, const std::string& item) {
  TIMEDATE t{};
  if (!hvQSFItemGetTime(note, item.c_str(), &t)) qcTimeSetSpecial(&t, QTIME_SPECIAL_NONE);
  return t;
}

void writeTime(QNOTEHANDLE note, const std::string& item, const TIMEDATE& value) {
  if (isNoTime(value)) {
    hvQSFItemDelete(note, item.c_str(), itemNameLength(item));
    return;
  }
  hvQSFItemSetTime(note, item.c_str(), &value);
}

bool same(std::string_view a, std::string_view b) {
  return os::text::iequal(a, b);
}

bool startsWith(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && os::text::iequal(text.substr(0, head.size()), head);
}

// The size test comes first because front and back need a non-empty text; "[]" also passes.
bool isBracketVariable(std::string_view text) {
  return text.size() >= 2 && text.front() == '[' && text.back() == ']';
}

}  // namespace hvdoc
