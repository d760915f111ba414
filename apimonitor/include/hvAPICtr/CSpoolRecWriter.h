// Builds the text of one API call record (its id and the order of its fields: records.h) in a string the
// caller keeps (one per thread, reused, so that a warm writer allocates nothing). Fields begin with the
// record separator 0x1E, except the record's first. Outside text has 0x1E, 0x1F and 0x1A masked as "!", "^"
// and "_", so that it can neither split a field nor add one; Raw appends text that is already made of fields
// (a cached database group).
#pragma once
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "hvAPICtr/records.h"
#include "hvnrt/hvtext.h"

class CSpoolRecWriter {
 public:
  static constexpr char kField = '\x1E';
  static constexpr char kEntry = '\x1F';
  static constexpr char kSize = '\x1A';

  explicit CSpoolRecWriter(std::string& out) : m_out(out) { m_out.clear(); }

  // id, side (0 before, 1 after), status (after-call records only, its low 14 bits), time, module, thread.
  void Header(std::uint32_t id, std::uint32_t afterCall, std::uint32_t status, std::int64_t seconds,
              std::uint32_t millis, std::string_view moduleName, std::uint32_t thread) {
    HeaderFront(id, afterCall, status, seconds, millis);
    Text(moduleName);
    Number(thread);
  }
  // The same header with its last two fields (module, thread) as HeaderTail wrote them: a hook writes them
  // the same for every record of its thread.
  void Header(std::uint32_t id, std::uint32_t afterCall, std::uint32_t status, std::int64_t seconds,
              std::uint32_t millis, std::string_view tail) {
    HeaderFront(id, afterCall, status, seconds, millis);
    Raw(tail);
  }
  static void HeaderTail(std::string& out, std::string_view moduleName, std::uint32_t thread) {
    CSpoolRecWriter w(out);
    w.Text(moduleName);
    w.Number(thread);
  }
  void Header(apictr::records::Id id, std::uint32_t afterCall, std::uint32_t status, std::int64_t seconds,
              std::uint32_t millis, std::string_view moduleName, std::uint32_t thread) {
    Header(apictr::records::number(id), afterCall, status, seconds, millis, moduleName, thread);
  }
  void Number(std::uint64_t value) {
    m_out.push_back(kField);
    digits(value);
  }
  void Signed(std::int64_t value) {
    m_out.push_back(kField);
    digits(value);
  }
  // Starts a field: empty unless the caller appends to it (AttachEntry).
  void Field() { m_out.push_back(kField); }
  void Text(std::string_view text) {
    m_out.push_back(kField);
    masked(text);
  }
  // Seconds as an unsigned 32-bit number followed by exactly three digits of milliseconds.
  void Time(std::int64_t seconds, std::uint32_t millis) {
    m_out.push_back(kField);
    digits(static_cast<std::uint32_t>(seconds));
    millis %= 1000;
    m_out.push_back(static_cast<char>('0' + millis / 100));
    m_out.push_back(static_cast<char>('0' + millis / 10 % 10));
    m_out.push_back(static_cast<char>('0' + millis % 10));
  }
  // A database group: handle, path, server, user.
  void Db(std::int32_t handle, std::string_view path, std::string_view server, std::string_view user) {
    Signed(handle);
    Text(path);
    Text(server);
    Text(user);
  }
  // A list field: the entries joined by 0x1F.
  template <class Entries>
  void List(const Entries& entries) {
    m_out.push_back(kField);
    bool first = true;
    for (const auto& e : entries) {
      if (!first) m_out.push_back(kEntry);
      first = false;
      masked(std::string_view(e));
    }
  }
  void List(std::initializer_list<std::string_view> entries) {
    List<std::initializer_list<std::string_view>>(entries);
  }
  // One entry of an attachment list (type 0x1A size), separated from the one before by 0x1F.
  void AttachEntry(std::string_view type, std::uint32_t size, bool first) {
    if (!first) m_out.push_back(kEntry);
    masked(type);
    m_out.push_back(kSize);
    digits(size);
  }
  void Raw(std::string_view fields) { m_out.append(fields); }
  const std::string& text() const { return m_out; }

 private:
  void HeaderFront(std::uint32_t id, std::uint32_t afterCall, std::uint32_t status, std::int64_t seconds,
                   std::uint32_t millis) {
    m_out.clear();
    digits(id);
    Number(afterCall);
    if (afterCall) Number(status & 0x3FFF);
    Time(seconds, millis);
  }
  template <class T>
  void digits(T value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    m_out.append(buf, r.ptr);
  }
  void masked(std::string_view text) {
    std::size_t at = m_out.size();
    m_out.append(text);
    hvnrt_text::maskSeparators(m_out.data() + at, text.size());
  }

  std::string& m_out;
};
