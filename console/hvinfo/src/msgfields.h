// One description of a record's fields serves both ways: the same function runs with a FieldWriter, which
// appends each field and the separator, and with a FieldReader, which reads each field into the record and
// requires the separator after it (BadParamError otherwise). The field marked last() is written without the
// separator and read without the test.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "fields.h"

namespace hvinfo {

class FieldWriter {
 public:
  static constexpr bool reading = false;
  FieldWriter(std::string& out, char sep) : out_(out), sep_(sep) {}

  // A separator byte inside a text would shift every later field: it goes as a blank.
  template <std::size_t N>
  void text(char (&buf)[N], std::size_t = N - 1) {
    text(std::string(buf, strnlen(buf, N)));
  }
  void text(const std::string& value) {
    for (char c : value) out_ += (c == 0x1C || c == 0x1D || c == 0x1E) ? ' ' : c;
    end();
  }
  void text(const char* value) { text(std::string(value ? value : "")); }
  void i16(std::int16_t v) { number(static_cast<int>(v)); }
  void u16(std::uint16_t v) { number(static_cast<int>(v)); }
  void i32(std::int32_t v) { number(static_cast<int>(v)); }
  void lng(std::int32_t v) {
    out_ += std::to_string(static_cast<long>(v));
    end();
  }
  void empty() { end(); }
  void last() { last_ = true; }

 private:
  void number(int v) {
    out_ += std::to_string(v);
    end();
  }
  void end() {
    if (!last_) out_ += sep_;
    last_ = false;
  }
  std::string& out_;
  char sep_;
  bool last_ = false;
};

class FieldReader {
 public:
  static constexpr bool reading = true;
  FieldReader(const char*& pos, const char* end, char sep) : pos_(pos), end_(end), sep_(sep) {}

  // At most max characters fit; a longer text is refused rather than saved cut.
  template <std::size_t N>
  void text(char (&buf)[N], std::size_t max = N - 1) {
    const std::size_t limit = max < N - 1 ? max : N - 1;
    std::string value;
    check(ReadField(value, pos_, end_));
    if (value.size() > limit) throw BadParamError(TooLongText(value.size(), limit));
    std::memcpy(buf, value.data(), value.size());
    buf[value.size()] = '\0';
  }
  void text(std::string& value) { check(ReadField(value, pos_, end_)); }
  void i16(std::int16_t& v) { check(ReadField(v, pos_, end_)); }
  void u16(std::uint16_t& v) { check(ReadField(v, pos_, end_)); }
  void i32(std::int32_t& v) {
    int x = 0;
    check(ReadField(x, pos_, end_));
    v = x;
  }
  void lng(std::int32_t& v) {
    long x = 0;
    check(ReadField(x, pos_, end_));
    v = static_cast<std::int32_t>(x);
  }
  void empty() {
    std::string ignored;
    check(ReadField(ignored, pos_, end_));
  }
  void last() { last_ = true; }
  // The separator that ended the field just read, for a field whose ending is judged by its caller.
  char lastSeparator() const { return got_; }

 private:
  void check(char got) {
    got_ = got;
    const bool wasLast = last_;
    last_ = false;
    if (!wasLast && got != sep_) throw BadParamError();
  }
  const char*& pos_;
  const char* end_;
  char sep_;
  bool last_ = false;
  char got_ = 0;
};

}  // namespace hvinfo
