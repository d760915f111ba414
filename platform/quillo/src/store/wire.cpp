// wire: the database verbs' coding of notes, rows and binary fields.
#include "store/wire.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillo::store::wire {

namespace {
// Escaping turns one byte into a pair: this byte, then 1 for the byte itself or 2 for the
// separator. So "a", 0x1F, "b" travels as "a", 0x1E, 0x02, "b", and no separator byte is left in
// the result.
constexpr char kEsc = '\x1e';
constexpr char kSepByte = '\x1f';
}  // namespace

void escapeInto(std::string& out, std::string_view bytes) {
  if (bytes.empty()) return;  // its data may be null, which memchr must not see
  // Room for about one escape in 64 bytes; a field with more still works, as the appends grow the
  // string.
  out.reserve(out.size() + bytes.size() + bytes.size() / 64 + 8);
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  // the next of each byte that escaping changes, found by memchr: most fields hold few, so the runs
  // between them are copied whole
  auto find = [&](char c, const char* from) {
    if (from == end) return end;  // memchr is not given the null data of an empty field
    const void* f = std::memchr(from, c, static_cast<size_t>(end - from));
    return f ? static_cast<const char*>(f) : end;
  };
  // Only the position just used is searched for again below; the other still lies ahead, so the
  // field is scanned at most once for each of the two bytes.
  const char* nextEsc = find(kEsc, p);
  const char* nextSep = find(kSepByte, p);
  while (true) {
    const char* next = std::min(nextEsc, nextSep);
    out.append(p, static_cast<size_t>(next - p));
    if (next == end) return;
    out += kEsc;
    // The two positions can be equal only when both are the end, and that case has already
    // returned.
    if (next == nextEsc) {
      out += '\x01';
      nextEsc = find(kEsc, next + 1);
    } else {
      out += '\x02';
      nextSep = find(kSepByte, next + 1);
    }
    p = next + 1;
  }
}

std::string escape(std::string_view bytes) {
  std::string out;
  escapeInto(out, bytes);
  return out;
}

// Copies the runs between escape bytes and turns each pair back into its byte. The result is never
// longer than the field, so the one reserve is enough.
std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t at = 0;;) {
    size_t next = field.find(kEsc, at);
    out.append(field.data() + at, (next == std::string_view::npos ? field.size() : next) - at);
    if (next == std::string_view::npos) return out;
    // An escape byte at the very end has no code after it, so the field was cut or never escaped.
    if (next + 1 == field.size()) return std::nullopt;
    char code = field[next + 1];
    // The codes are the byte values 1 and 2, not the digits.
    if (code == 1)
      out += kEsc;
    else if (code == 2)
      out += kSepByte;
    else
      return std::nullopt;
    at = next + 2;
  }
}

namespace {
template <size_t N>
void appendLittleEndian(std::string& b, uint64_t v) {
  char bytes[N];
  // Shifting, rather than copying the integer's memory, makes the result the same on any host:
  // 0x0102 as two bytes gives 02 01.
  for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  b.append(bytes, N);
}
}  // namespace

void Writer::u16(uint16_t v) {
  appendLittleEndian<2>(b_, v);
}
void Writer::u32(uint32_t v) {
  appendLittleEndian<4>(b_, v);
}
void Writer::u64(uint64_t v) {
  appendLittleEndian<8>(b_, v);
}
void Writer::time(const TIMEDATE& t) {
  u32(t.lo);
  u32(t.hi);
}
void Writer::bytes(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  b_.append(s);
}

// The one bounds check behind all the reads. pos_ never passes the size, so the subtraction cannot
// wrap, as pos_ + n could. Once it fails, ok_ stays false and later reads give zeros or empty
// strings, so a caller may read a whole record and check ok() once.
bool Reader::take(size_t n) {
  if (!ok_ || s_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}
uint8_t Reader::u8() {
  if (!take(1)) return 0;
  return static_cast<uint8_t>(s_[pos_++]);
}
uint16_t Reader::u16() {
  // The low byte is read in a statement of its own because the operands of | may be evaluated in
  // either order.
  uint16_t lo = u8();
  return static_cast<uint16_t>(lo | (u8() << 8));
}
uint32_t Reader::u32() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
  return v;
}
uint64_t Reader::u64() {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(u8()) << (8 * i);
  return v;
}
TIMEDATE Reader::time() {
  TIMEDATE t;
  t.lo = u32();
  t.hi = u32();
  return t;
}
// On failure the memory at p is left as it was.
bool Reader::raw(void* p, size_t n) {
  if (!take(n)) return false;
  std::memcpy(p, s_.data() + pos_, n);
  pos_ += n;
  return true;
}
std::string Reader::bytes() {
  uint32_t n = u32();
  // The length comes from the data, so it is checked against what is left before anything of that
  // size is allocated.
  if (!take(n)) return {};
  std::string out(s_.substr(pos_, n));
  pos_ += n;
  return out;
}
std::vector<uint8_t> Reader::blob() {
  std::string s = bytes();
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The order and widths here are the format: getRow must read the same sequence, and a change to
// one needs the same change in the other. The integers go little-endian, but unid and parent go as
// they lie in memory.
void putRow(Writer& w, const NoteRow& r) {
  w.u32(r.id);
  w.raw(&r.unid, sizeof r.unid);
  w.u32(r.seq);
  w.time(r.seqTime);
  w.u16(r.cls);
  w.u16(r.subtype);
  w.time(r.created);
  w.time(r.modified);
  w.time(r.added);
  w.u8(r.deleted ? 1 : 0);
  w.raw(&r.parent, sizeof r.parent);
}

// Reports no failure itself; on short input the remaining integers are zero, and the caller must
// check the reader.
NoteRow getRow(Reader& r) {
  NoteRow row;
  row.id = r.u32();
  r.raw(&row.unid, sizeof row.unid);
  row.seq = r.u32();
  row.seqTime = r.time();
  row.cls = r.u16();
  row.subtype = r.u16();
  row.created = r.time();
  row.modified = r.time();
  row.added = r.time();
  row.deleted = r.u8() != 0;
  r.raw(&row.parent, sizeof row.parent);
  return row;
}

std::string encodeNote(const Note& n) {
  Writer w;
  putRow(w, n.row);
  w.u32(n.openedSeq);
  w.u8(n.summaryOnly ? 1 : 0);
  w.u32(static_cast<uint32_t>(n.items.size()));
  for (const Item& it : n.items) {
    w.bytes(it.name);
    w.u16(it.type);
    w.u16(it.flags);
    w.bytes(it.value);
    w.u32(it.pending);
  }
  w.u32(static_cast<uint32_t>(n.pendingObjects.size()));
  for (const PendingObject& p : n.pendingObjects) {
    w.u32(p.key);
    w.u16(p.type);
    // The flag keeps an object without a name apart from one whose name is empty; both write a
    // zero length next.
    w.u8(p.name ? 1 : 0);
    w.bytes(p.name.value_or(""));
    w.bytes(p.data);
  }
  // Escaped once as a whole, so lengths and counts inside refer to the unescaped bytes.
  return escape(w.str());
}

// On false, out may already hold the new row or some of the items, so the caller must not use it.
bool decodeNote(std::string_view field, Note& out) {
  auto raw = unescape(field);
  if (!raw) return false;
  Reader r(*raw);
  out.row = getRow(r);
  out.openedSeq = r.u32();
  out.summaryOnly = r.u8() != 0;
  uint32_t count = r.u32();
  out.items.clear();
  // every item takes at least 16 bytes: a count beyond what is left is a bad note, not a huge allocation
  if (!r.ok() || count > raw->size() / 16) return false;
  out.items.reserve(count);
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    Item it;
    it.name = r.bytes();
    it.type = r.u16();
    it.flags = r.u16();
    it.value = r.blob();
    it.pending = r.u32();
    out.items.push_back(std::move(it));
  }
  uint32_t objects = r.u32();
  // An object takes at least 15 bytes: key 4, type 2, name flag 1, and two lengths of 4.
  if (!r.ok() || objects > raw->size() / 15) return false;
  out.pendingObjects.clear();
  for (uint32_t i = 0; i < objects && r.ok(); ++i) {
    PendingObject p;
    p.key = r.u32();
    p.type = r.u16();
    bool named = r.u8() != 0;
    // Read even when the flag says there is no name, since an empty one was written; skipping it
    // would shift everything after.
    std::string name = r.bytes();
    if (named) p.name = std::move(name);
    p.data = r.blob();
    out.pendingObjects.push_back(std::move(p));
  }
  out.changed();
  // Bytes left over make the note bad too, as does a read that failed in the loops above.
  return r.atEnd();
}

namespace {
// The bytes of a summary buffer (count, then name, type and value of each item).
size_t summaryLength(const uint8_t* p) {
  // Walks the items to find the end. One item with a 2-byte name and a 3-byte value gives 2 + (2 +
  // 2 + 2) + (4 + 3) = 15. No size is passed in to stop the walk, so the buffer must be complete.
  uint16_t count = static_cast<uint16_t>(p[0] | (p[1] << 8));
  size_t at = 2;
  for (uint16_t i = 0; i < count; ++i) {
    size_t nameLen = static_cast<size_t>(p[at] | (p[at + 1] << 8));
    at += 2 + nameLen + 2;
    size_t valueLen = static_cast<size_t>(p[at]) | (static_cast<size_t>(p[at + 1]) << 8) |
                      (static_cast<size_t>(p[at + 2]) << 16) | (static_cast<size_t>(p[at + 3]) << 24);
    at += 4 + valueLen;
  }
  return at;
}
}  // namespace

void putMatch(Writer& w, const QSEARCHMATCH& m, const void* summary) {
  w.u32(m.noteId);
  w.raw(&m.oid.unid, sizeof m.oid.unid);
  w.u32(m.oid.sequence);
  w.time(m.oid.sequenceTime);
  w.u16(m.noteClass);
  w.u16(m.flags);
  w.time(m.modified);
  w.u16(m.subtype);
  w.u8(summary ? 1 : 0);
  if (summary) {
    const auto* p = static_cast<const uint8_t*>(summary);
    w.bytes(std::string_view(reinterpret_cast<const char*>(p), summaryLength(p)));
  }
}

// Leaves the reader just after this match, so the matches of a batch can be read one after
// another.
bool getMatch(Reader& r, QSEARCHMATCH& m, bool& hasSummary, std::string& summary) {
  m = QSEARCHMATCH{};
  m.noteId = r.u32();
  r.raw(&m.oid.unid, sizeof m.oid.unid);
  m.oid.sequence = r.u32();
  m.oid.sequenceTime = r.time();
  m.noteClass = r.u16();
  m.flags = r.u16();
  m.modified = r.time();
  m.subtype = r.u16();
  hasSummary = r.u8() != 0;
  // Without a summary not even a length was written, unlike the missing name of a note's object.
  summary = hasSummary ? r.bytes() : std::string();
  return r.ok();
}

std::string decimal(uint64_t v) {
  return std::to_string(v);
}

// The largest 64-bit value, 18446744073709551615, has 20 digits; a larger number of 20 digits
// fails in from_chars. Signs and spaces are refused, and so is "12a", though out then already
// holds 12.
bool parseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace quillo::store::wire
