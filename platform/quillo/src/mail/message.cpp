// message: a message's items as the router reads them, and the mail calls of the C interface (header items,
// hand-over to the local router, attachments of a message).
#include <quillo/qlecode.h>

#include <cstring>

#include "mail/mail.h"
#include "os/text.h"

namespace quillo::mail {
namespace {

// An object descriptor: u32 object id, u16 object type, u16 flags, u32 size, u16 name length, name.
struct Descriptor {
  uint16_t objectType = 0;
  uint32_t size = 0;
  std::string name;
};
// `p` points behind the type word. The fixed part takes 14 bytes, and a name that would run past
// `len` makes the parse fail. The object id and flags are not kept.
bool parseDescriptor(const uint8_t* p, size_t len, Descriptor& d) {
  if (len < 14) return false;
  d.objectType = getU16(p + 4);
  d.size = getU32(p + 8);
  size_t n = getU16(p + 12);
  if (14 + n > len) return false;
  d.name.assign(reinterpret_cast<const char*>(p + 14), n);
  return true;
}

// Mirrors NoteContent::RawItem, which is private and so cannot be named by the free callback
// below.
struct ScanItem {
  std::string name;
  uint16_t flags;
  uint16_t type;
  std::vector<uint8_t> value;
};

// Callback for QSFItemScan; `ctx` must point to a vector of ScanItem. A value too short for its
// type word is skipped without ending the scan. The type word is split off, so offsets in the
// stored value start at the data itself.
QSTATUS collect(uint16_t, uint16_t flags, const char* name, uint16_t nameLen, const void* value,
                uint32_t valueLen, void* ctx) {
  if (valueLen < 2) return 0;
  auto p = static_cast<const uint8_t*>(value);
  static_cast<std::vector<ScanItem>*>(ctx)->push_back(
      {std::string(name, nameLen), flags, getU16(p), std::vector<uint8_t>(p + 2, p + valueLen)});
  return 0;
}

}  // namespace

// On failure `*copy` stays 0 and a duplicate already made is closed. On success the caller owns
// the handle.
QSTATUS duplicateInto(QNOTEHANDLE hNote, QDBHANDLE db, QNOTEHANDLE* copy) {
  *copy = 0;
  QOID oid{};
  QNOTEID none = 0;
  QNOTEHANDLE c = 0;
  // Each step runs only while `st` is still 0, so the first error falls through to the single
  // cleanup below.
  QSTATUS st = qcDbNewOriginatorId(db, &oid);
  if (!st) st = qcNoteDuplicate(hNote, &c);
  // The duplicate still carries the header of its source. Setting the target database, a zero note
  // id and the fresh originator id detaches it from that note.
  if (!st) st = qcNoteHeaderSet(c, QHDR_DB, &db);
  if (!st) st = qcNoteHeaderSet(c, QHDR_ID, &none);
  if (!st) st = qcNoteHeaderSet(c, QHDR_OID, &oid);
  if (st) {
    if (c) QSFnoteClose(c);
    return st;
  }
  *copy = c;
  return 0;
}

// Writes a singles count of 0, the number of ranges, then 16 bytes for each, in the order
// NoteContent::ranges reads them. One range makes 20 bytes, without the type word.
std::vector<uint8_t> encodeRanges(const std::vector<std::pair<TIMEDATE, TIMEDATE>>& ranges) {
  std::vector<uint8_t> v;
  putU16(v, 0);
  putU16(v, static_cast<uint16_t>(ranges.size()));
  for (const auto& [a, b] : ranges)
    for (const TIMEDATE* t : {&a, &b}) {
      uint8_t raw[8];
      std::memcpy(raw, t, 8);
      v.insert(v.end(), raw, raw + 8);
    }
  return v;
}

// Scans into a local list first, so a failed scan leaves items_ as it was. Items are appended: a
// second call would add to the first, and find would still return the earlier ones.
QSTATUS NoteContent::read(QNOTEHANDLE hNote) {
  std::vector<ScanItem> scanned;
  if (QSTATUS st = QSFItemScan(hNote, collect, &scanned)) return st;
  for (auto& s : scanned) items_.push_back({std::move(s.name), s.flags, s.type, std::move(s.value)});
  return 0;
}

// Names match without regard to ASCII case, and the first of several items with the same name
// wins. The pointer leads into items_ and lasts only until that vector changes.
const NoteContent::RawItem* NoteContent::find(std::string_view name) const {
  for (const auto& it : items_)
    if (os::text::asciiEqual(it.name, name)) return &it;
  return nullptr;
}

// A missing item, another type and a damaged list all give an empty result, so callers cannot tell
// these cases apart.
std::vector<std::string> NoteContent::texts(std::string_view name) const {
  const RawItem* it = find(name);
  if (!it) return {};
  const auto& v = it->value;
  if (it->type == QTYPE_TEXT) return {std::string(v.begin(), v.end())};
  if (it->type != QTYPE_TEXT_LIST || v.size() < 2) return {};
  // `pos` starts at the first text byte, behind the count and the length table: with two texts, 2
  // + 2 * 2 = 6. The check below ensures the whole table is there before the loop reads lengths
  // from it.
  size_t n = getU16(v.data()), pos = 2 + 2 * n;
  if (pos > v.size()) return {};
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    size_t len = getU16(v.data() + 2 + 2 * i);
    // One text running past the end discards the entire list instead of returning the part read so
    // far.
    if (pos + len > v.size()) return {};
    out.emplace_back(reinterpret_cast<const char*>(v.data() + pos), len);
    pos += len;
  }
  return out;
}

std::string NoteContent::text(std::string_view name) const {
  auto t = texts(name);
  return t.empty() ? std::string() : t.front();
}

std::vector<std::pair<TIMEDATE, TIMEDATE>> NoteContent::ranges(std::string_view name) const {
  const RawItem* it = find(name);
  if (!it || it->type != QTYPE_TIME_RANGE || it->value.size() < 4) return {};
  const auto& v = it->value;
  size_t singles = getU16(v.data()), pairs = getU16(v.data() + 2);
  // Single times are stepped over. With one single and two ranges the ranges start at 4 + 8 = 12,
  // and the value needs at least 12 + 32 = 44 bytes.
  size_t pos = 4 + 8 * singles;
  if (pos + 16 * pairs > v.size()) return {};
  std::vector<std::pair<TIMEDATE, TIMEDATE>> out(pairs);
  for (auto& [a, b] : out) {
    std::memcpy(&a, v.data() + pos, 8);
    std::memcpy(&b, v.data() + pos + 8, 8);
    pos += 16;
  }
  return out;
}

}  // namespace quillo::mail

using namespace quillo::mail;

extern "C" {

QUILLO_API QSTATUS qcMailHeaderItemAdd(QNOTEHANDLE hNote, uint16_t code, const void* value, uint16_t len) {
  // Indexed by code - 1, so the order has to follow the header codes, with the text items first
  // and the times after Subject.
  static const char* const kNames[] = {"SendTo",     "CopyTo",        "From",        "Subject",
                                       "PostedDate", "DeliveredDate", "ComposedDate"};
  if (code < QMAIL_SENDTO || code > QMAIL_COMPOSEDDATE || (!value && len)) return QERR_BAD_ARG;
  const char* name = kNames[code - 1];
  if (code <= QMAIL_SUBJECT) return QSFItemSetText(hNote, name, static_cast<const char*>(value), len);
  // A time must have exactly the size of a TIMEDATE. It is copied out because the caller's pointer
  // need not be aligned; it cannot be null here, as the first check refuses null with a nonzero
  // length.
  if (len != sizeof(TIMEDATE)) return QERR_BAD_ARG;
  TIMEDATE t;
  std::memcpy(&t, value, sizeof t);
  return QSFItemSetTime(hNote, name, &t);
}

// Saves a duplicate as a new note in mail.box, so the caller's note keeps its own database and
// ids.
QUILLO_API QSTATUS qcMailRouteLocal(QNOTEHANDLE hNote) {
  QNOTEID id = 0;
  if (QSTATUS st = qcNoteHeaderGet(hNote, QHDR_ID, &id)) return st;  // a bad handle fails before the mailbox
  quillo::DbSessionHandle box;
  if (QSTATUS st = QSFDbOpenExtended("mail.box", QDBOPEN_INTERNAL, 0, nullptr, box.put(), nullptr, nullptr))
    return st;
  // Declared after `box` so that it is destroyed first, while the database handle still exists.
  quillo::NoteHandle copy;
  if (QSTATUS st = duplicateInto(hNote, box.get(), copy.put())) return st;
  return QSFNoteUpdate(copy.get(), QUPDATE_NEW);
}

QUILLO_API QSTATUS qcMailDbPostDelete(QDBHANDLE hDb) {
  char canonical[QMAXPATH_OUT], expanded[QMAXPATH_OUT];
  return QSFDbPathGet(hDb, canonical, expanded);
}

// `index` counts from 0 over only those $FILE items that hold a readable descriptor of object type
// 1. Each output may be null, and none is written unless the attachment is found. `fileName` needs
// room for QMAXPATH bytes.
QUILLO_API QBOOL qcMailAttachmentInfo(QNOTEHANDLE hNote, uint16_t index, QBLOCKID* item, char* fileName,
                                      uint32_t* size) {
  QBLOCKID it{}, value{};
  uint16_t type = 0;
  uint32_t len = 0;
  uint32_t seen = 0;
  for (QSTATUS st = QSFItemInfo(hNote, "$FILE", 0xFFFF, &it, &type, &value, &len); st == 0;
       st = QSFItemInfoNext(hNote, it, "$FILE", 0xFFFF, &it, &type, &value, &len)) {
    if (type != QTYPE_OBJECT) continue;
    auto base = static_cast<const uint8_t*>(qcMemLock(value.pool));
    if (!base) return 0;
    Descriptor d;
    // The pool value begins with its 2-byte type word, hence the offset. The descriptor is copied
    // into `d`, so the block can be unlocked before the name is used.
    bool ok = len >= 2 && parseDescriptor(base + value.offset + 2, len - 2, d) && d.objectType == 1;
    qcMemUnlock(value.pool);
    // `seen` advances only for items that passed the check, because of the short circuit. With
    // index 1 the first good item raises it to 1 and the second one matches.
    if (!ok || seen++ != index) continue;
    if (item) *item = it;
    if (size) *size = d.size;
    if (fileName) {
      // A longer name is cut to leave room for the terminating zero.
      size_t n = std::min<size_t>(d.name.size(), QMAXPATH - 1);
      std::memcpy(fileName, d.name.data(), n);
      fileName[n] = '\0';
    }
    return 1;
  }
  return 0;
}

}  // extern "C"
