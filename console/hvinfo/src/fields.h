// The fields of console requests and replies: bytes ended by a separator, numbers as decimal text, no escape.
// Readers take the read position (advanced past the separator that stopped them) and the end of the data and
// return that separator, or 0 when the data ended first.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace hvinfo {

inline constexpr char kFieldSep = 0x1C, kListSep = 0x1D, kItemSep = 0x1E;

// Thrown by the caller of a reader when a field ends with another separator than the format wants, or holds
// more than the record keeps of it.
class BadParamError {
 public:
  BadParamError() = default;
  explicit BadParamError(std::string text) : text_(std::move(text)) {}
  const char* text() const { return text_.c_str(); }

 private:
  std::string text_ = "Error reading parameter.";
};

char ReadRawField(std::string& out, const char*& pos, const char* end);
// Up to 0x1C or 0x1D: an 0x1E stays in the item.
char ReadListItem(std::string& out, const char*& pos, const char* end);

char ReadField(std::uint8_t& out, const char*& pos, const char* end);
char ReadField(std::uint16_t& out, const char*& pos, const char* end);
char ReadField(std::int16_t& out, const char*& pos, const char* end);
char ReadField(int& out, const char*& pos, const char* end);
char ReadField(unsigned& out, const char*& pos, const char* end);
char ReadField(long& out, const char*& pos, const char* end);
char ReadField(unsigned long& out, const char*& pos, const char* end);
char ReadField(double& out, const char*& pos, const char* end);
char ReadField(std::string& out, const char*& pos, const char* end);
// At most size - 1 bytes, always NUL-terminated (size 0 writes nothing).
char ReadField(char* out, std::size_t size, const char*& pos, const char* end);
// The refusal of a text of `length` characters where a field keeps at most `limit`.
std::string TooLongText(std::size_t length, std::size_t limit);
// Non-empty items while the separator that ended the last one is listSep (0x1D or 0x1E).
char ReadFieldList(std::vector<std::string>& out, const char*& pos, const char* end, char listSep);

// The value, then the separator unless it is 0.
void AppendField(std::string& out, std::uint8_t v, char sep);
void AppendField(std::string& out, std::int16_t v, char sep);
void AppendField(std::string& out, int v, char sep);
void AppendField(std::string& out, unsigned v, char sep);
void AppendField(std::string& out, long v, char sep);
void AppendField(std::string& out, unsigned long v, char sep);
void AppendField(std::string& out, double v, char sep);
void AppendField(std::string& out, const std::string& v, char sep);
void AppendField(std::string& out, const char* v, char sep);
void JoinFields(const std::vector<std::string>& items, std::string& out, char sep);
// Any range of texts (a list, a set) joined with one separator between two: its length, and the texts
// appended to out so joined.
template <class Texts>
std::size_t JoinedLength(const Texts& texts) {
  std::size_t n = texts.empty() ? 0 : texts.size() - 1;
  for (const auto& t : texts) n += t.size();
  return n;
}
template <class Texts>
void AppendJoined(std::string& out, const Texts& texts, char sep) {
  bool first = true;
  for (const auto& t : texts) {
    if (!first) out += sep;
    out += t;
    first = false;
  }
}

// "Quillo exception caught in <function>: <platform text>".
void FormatQuilloError(OQSTATUS status, const char* function, std::string& out);
void AddQuilloError(OQSTATUS status, const char* function, std::list<std::string>& errors);
void AddSystemError(const char* function, std::list<std::string>& errors);
// The errors in order, one a line; "Unknown Error" for none. Consumes the list.
void BuildErrorText(std::string& out, std::list<std::string>& errors);

}  // namespace hvinfo
