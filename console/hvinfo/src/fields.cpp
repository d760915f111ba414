/*
 * Turns the separator-delimited text of console requests into typed values and back. Reading comes
 * down to readUntil, which cuts out one field and moves the caller's position, so successive calls
 * walk through the data in the order of the format. Number readers then convert the cut text with
 * the C functions, and text that is no number becomes 0 without an error. Writers append to the
 * end of a string. The error functions collect messages in a list that BuildErrorText joins and
 * empties.
 */
#include "fields.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"

namespace hvinfo {
namespace {
bool isSep(char c) {
  return c == kFieldSep || c == kListSep || c == kItemSep;
}
// The field is copied before pos moves, because it lies between the old pos and the stop. For
// "12", 0x1C, "7" the first call gives "12", returns 0x1C and leaves pos on the 7; the next gives
// "7", returns 0 and leaves pos at end.
char readUntil(std::string& out, const char*& pos, const char* end, bool itemSepEnds) {
  out.clear();
  const char* p = pos;
  while (p < end && !(isSep(*p) && (itemSepEnds || *p != kItemSep))) ++p;
  out.assign(pos, p);
  if (p == end) {
    pos = end;
    return 0;
  }
  pos = p + 1;
  return *p;
}
// The C conversions read up to a NUL: give them the field as a terminated text.
template <typename T, typename Convert>
char readNumber(T& out, const char*& pos, const char* end, Convert convert) {
  std::string text;
  char sep = ReadRawField(text, pos, end);
  // The cast keeps the low bits when the type is narrower than the converted value: "300" read
  // into a std::uint8_t gives 44.
  out = static_cast<T>(convert(text.c_str()));
  return sep;
}
long toLong(const char* s) {
  return std::strtol(s, nullptr, 10);
}
int toInt(const char* s) {
  // atoi over a number beyond int is undefined; strtol saturates, and the width cut follows as atoi's would.
  return static_cast<int>(std::strtol(s, nullptr, 10));
}
}  // namespace

char ReadRawField(std::string& out, const char*& pos, const char* end) {
  return readUntil(out, pos, end, true);
}
char ReadListItem(std::string& out, const char*& pos, const char* end) {
  return readUntil(out, pos, end, false);
}

char ReadField(std::uint8_t& out, const char*& pos, const char* end) {
  return readNumber(out, pos, end, toInt);
}
char ReadField(std::uint16_t& out, const char*& pos, const char* end) {
  return readNumber(out, pos, end, toInt);
}
char ReadField(std::int16_t& out, const char*& pos, const char* end) {
  return readNumber(out, pos, end, toInt);
}
char ReadField(int& out, const char*& pos, const char* end) {
  return readNumber(out, pos, end, toInt);
}
char ReadField(unsigned& out, const char*& pos, const char* end) {
  return readNumber(out, pos, end, toInt);
}
char ReadField(long& out, const char*& pos, const char* end) {
  return readNumber(out, pos, end, toLong);
}
char ReadField(unsigned long& out, const char*& pos, const char* end) {
  return readNumber(out, pos, end, toLong);
}
char ReadField(double& out, const char*& pos, const char* end) {
  return readNumber(out, pos, end, [](const char* s) { return std::strtod(s, nullptr); });
}
char ReadField(std::string& out, const char*& pos, const char* end) {
  return ReadRawField(out, pos, end);
}
char ReadField(char* out, std::size_t size, const char*& pos, const char* end) {
  std::string text;
  char sep = ReadRawField(text, pos, end);
  // A longer text is cut without a sign to the caller: "abcdef" with size 4 stores "abc", while
  // pos has still passed the whole field.
  if (size > 0) {
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return sep;
}

std::string TooLongText(std::size_t length, std::size_t limit) {
  return formatText("Error reading parameter: a text of %zu characters where at most %zu are kept.", length,
                    limit);
}

char ReadFieldList(std::vector<std::string>& out, const char*& pos, const char* end, char listSep) {
  out.clear();
  char sep = 0;
  // Each turn that goes on has consumed a separator, so the loop ends at the latest with the 0 for
  // the end of the data; listSep must therefore not be 0. "a", 0x1E, 0x1E, "b", 0x1C with kItemSep
  // gives "a" and "b" and returns 0x1C.
  do {
    std::string item;
    sep = listSep == kListSep ? ReadListItem(item, pos, end) : ReadRawField(item, pos, end);
    if (!item.empty()) out.push_back(std::move(item));
  } while (sep == listSep);
  return sep;
}

namespace {
void finish(std::string& out, char sep) {
  if (sep) out += sep;
}

// A whole number in decimal, as "%d" writes it.
template <typename T>
void appendDecimal(std::string& out, T v) {
  // Room for the sign and the 20 digits of a 64-bit number; to_chars writes no NUL, so the length
  // comes from its end pointer.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, ec == std::errc() ? end : digits);
}
}  // namespace

void AppendField(std::string& out, std::uint8_t v, char sep) {
  appendDecimal(out, static_cast<unsigned>(v));
  finish(out, sep);
}
void AppendField(std::string& out, std::int16_t v, char sep) {
  appendDecimal(out, static_cast<int>(v));
  finish(out, sep);
}
void AppendField(std::string& out, int v, char sep) {
  appendDecimal(out, v);
  finish(out, sep);
}
void AppendField(std::string& out, unsigned v, char sep) {
  appendDecimal(out, v);
  finish(out, sep);
}
void AppendField(std::string& out, long v, char sep) {
  appendDecimal(out, v);
  finish(out, sep);
}
void AppendField(std::string& out, unsigned long v, char sep) {
  appendDecimal(out, v);
  finish(out, sep);
}
void AppendField(std::string& out, double v, char sep) {
  out += formatText("%f", v);
  finish(out, sep);
}
void AppendField(std::string& out, const std::string& v, char sep) {
  out += v;
  finish(out, sep);
}
void AppendField(std::string& out, const char* v, char sep) {
  if (v) out += v;
  finish(out, sep);
}

void JoinFields(const std::vector<std::string>& items, std::string& out, char sep) {
  out.clear();
  AppendJoined(out, items, sep);
}

void FormatQuilloError(OQSTATUS status, const char* function, std::string& out) {
  out = formatText("Quillo exception caught in %s: %s", function ? function : "",
                   hvnrt_text::statusText(status).c_str());
}
void AddQuilloError(OQSTATUS status, const char* function, std::list<std::string>& errors) {
  std::string text;
  FormatQuilloError(status, function, text);
  // The newest error goes to the front, so the joined text names the last failure first.
  errors.push_front(std::move(text));
}
void AddSystemError(const char* function, std::list<std::string>& errors) {
  // Saved first, since later calls may change errno.
  const int e = errno;
  const char* text = e ? std::strerror(e) : nullptr;
  errors.push_front(text && *text ? formatText("Exception caught in %s:%s.", function ? function : "", text)
                                  : formatText("Exception caught in %s.", function ? function : ""));
}
void BuildErrorText(std::string& out, std::list<std::string>& errors) {
  out.clear();
  if (errors.empty()) {
    out = "Unknown Error";
    return;
  }
  for (const auto& e : errors) out += e + "\n";
  // Drops the newline after the last error; the text cannot be empty here.
  out.pop_back();
  errors.clear();
}

}  // namespace hvinfo
