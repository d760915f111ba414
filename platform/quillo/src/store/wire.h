// wire: the coding of the store's values for the database verbs between a client and the server that holds
// the file. Binary values travel in protocol fields, which are separated by 0x1F: `escape` keeps that byte
// (and its own escape byte) out of a field.
#pragma once
#include <quillo/qtypes.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/private.h"
#include "store/db.h"

namespace quillo::store::wire {

QUILLO_PRIVATE std::string escape(std::string_view bytes);
// The same, appended to `out`.
QUILLO_PRIVATE void escapeInto(std::string& out, std::string_view bytes);
// nullopt for a field that no escape made.
QUILLO_PRIVATE std::optional<std::string> unescape(std::string_view field);

// Little-endian values one after the other; a reader past the end stays failed.
class Writer {
 public:
  void u8(uint8_t v) { b_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void time(const TIMEDATE& t);
  void raw(const void* p, size_t n) { b_.append(static_cast<const char*>(p), n); }
  void bytes(std::string_view s);  // u32 length, then the bytes
  void bytes(const std::vector<uint8_t>& v) {
    bytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  std::string& str() { return b_; }

 private:
  std::string b_;
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  TIMEDATE time();
  bool raw(void* p, size_t n);
  std::string bytes();
  std::vector<uint8_t> blob();
  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && pos_ == s_.size(); }

 private:
  bool take(size_t n);
  std::string_view s_;
  size_t pos_ = 0;
  bool ok_ = true;
};

QUILLO_PRIVATE void putRow(Writer& w, const NoteRow& r);
QUILLO_PRIVATE NoteRow getRow(Reader& r);
// A note as it travels: its row, the sequence it was opened at, its items and its unsaved objects.
QUILLO_PRIVATE std::string encodeNote(const Note& n);
QUILLO_PRIVATE bool decodeNote(std::string_view field, Note& out);

// One search match with its summary buffer (null: none), as a search verb's batch holds them.
QUILLO_PRIVATE void putMatch(Writer& w, const QSEARCHMATCH& m, const void* summary);
// False when the batch is malformed; `summary` empty when the match came without one.
QUILLO_PRIVATE bool getMatch(Reader& r, QSEARCHMATCH& m, bool& hasSummary, std::string& summary);

QUILLO_PRIVATE std::string decimal(uint64_t v);
QUILLO_PRIVATE bool parseDecimal(std::string_view s, uint64_t& out);

}  // namespace quillo::store::wire
