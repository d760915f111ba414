// Wrappers over the platform's C calls: every text crosses between the native set and the platform's set
// through the text boundary of hvtext.h, into buffers sized so that no text is cut and no call can write past
// its buffer.
#include "hvnrt/hvquillo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
using hvnrt_text::platformSize;
using hvnrt_text::platformText;
using hvnrt_text::readSize;
using hvnrt_text::toNative;
using hvnrt_text::toPlatform;

constexpr std::size_t kInBuf = 2048;      // the least a run of names is translated into
constexpr std::size_t kServerBuf = 514;   // a server name
constexpr std::size_t kValueCap = 60000;  // largest translation buffer of a text value
// Size of the local path buffers and also the room the path getters expect in each output of their
// callers.
constexpr std::size_t kPathOut = QMAXPATH_OUT;
constexpr std::size_t kTimeBuf = 162;

// Saturates instead of wrapping: 65,536 becomes 65,535, where a plain cast would give 0 and tell
// the platform that there is no room.
std::uint16_t clampSize(std::size_t n) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF));
}

// The 16-bit length of a translated text.
std::uint16_t lengthOf(const std::string& translated) {
  return clampSize(translated.size());
}

// The platform form of a native text taken up to its NUL; empty for null.
std::string platformOf(const char* text) {
  return platformText(text ? text : "");
}

// Whether ASCII text is its own translation both ways: the native set and the platform's write ASCII alike.
bool asciiIsShared() {
  // Worked out once, on the first call, and kept for the process, so the native character set must
  // be settled before any text is translated.
  static const bool shared = os::text::keepsAscii(os::text::nativeCharset().c_str()) &&
                             os::text::keepsAscii(os::text::kPlatformCharset);
  return shared;
}

// The platform form of a name (empty for null): an ASCII name taken up to its NUL is handed on as it is, any
// other translated into a string of its own.
class PlatformName {
 public:
  // Borrows the caller's pointer in the plain ASCII case and saves the copy. The name must
  // therefore outlive this object, which holds for the wrappers because both live until the
  // platform call returns.
  explicit PlatformName(const char* name) {
    const std::size_t len = name ? std::strlen(name) : 0;
    // Empty and null names and those above kMaxIn take the other path, where owned_ supplies a
    // valid empty or translated string.
    if (len && len <= hvnrt_text::kMaxIn && asciiIsShared() && os::text::isAscii(std::string_view(name, len)))
      text_ = name, size_ = len;
    else
      own(name, len);
  }
  // Always copies, because a name given with a length need not have a NUL behind it and the
  // platform calls read c_str().
  PlatformName(const char* name, std::size_t len) { own(name, len); }
  // Copying is ruled out since text_ may point into this object's own owned_, and a copied pointer
  // would outlast it.
  PlatformName(const PlatformName&) = delete;
  PlatformName& operator=(const PlatformName&) = delete;
  const char* c_str() const { return text_; }
  std::size_t size() const { return size_; }

 private:
  // Null leaves owned_ empty, so c_str() yields an empty string and not null. Wrappers that must
  // pass null on test the original argument themselves.
  void own(const char* name, std::size_t len) {
    if (name) {
      const std::string_view native(name, len);
      owned_ = len <= hvnrt_text::kMaxIn && asciiIsShared() && os::text::isAscii(native)
                   ? std::string(native)
                   : platformText(native);
    }
    // Taken only after owned_ has its final content, as an assignment could move its characters.
    text_ = owned_.c_str();
    size_ = owned_.size();
  }
  std::string owned_;
  const char* text_ = "";
  std::size_t size_ = 0;
};

std::uint16_t lengthOf(const PlatformName& name) {
  return clampSize(name.size());
}

// The shared body of the wrappers that translate one name and make one call: the call receives the name's
// platform form (empty for a null name), inside the unit's guard.
template <class Call>
auto withName(const char* name, std::size_t len, Call call) {
  // The translated name lives until call has returned, so the lambda may pass its pointer to the
  // platform but must not keep it.
  HV_GUARD_BEGIN
  const PlatformName translated(name, len);
  return call(translated);
  HV_GUARD_END
}
template <class Call>
auto withName(const char* name, Call call) {
  HV_GUARD_BEGIN
  const PlatformName translated(name);
  return call(translated);
  HV_GUARD_END
}

// A zero-filled heap buffer, or null when it cannot be had.
std::unique_ptr<char[]> heap(std::size_t n) {
  // Nothrow gives null instead of an exception, so each user has to test the result; the empty
  // parentheses zero the memory.
  return std::unique_ptr<char[]>(new (std::nothrow) char[n]());
}

// Size of the translation buffer of a text value of n bytes.
std::size_t valueBuf(std::size_t n) {
  // The cap of 60,000 also keeps the translated length within the 16 bits of the platform calls.
  return std::min(platformSize(n), kValueCap);
}

// A single character translated as one byte (the first byte of its platform form).
char oneByte(char c) {
  char buf[8];
  // A character without a translation is used as it came, so a separator is not lost.
  return toPlatform(&c, 1, buf, sizeof buf) ? buf[0] : c;
}

// Length of a text argument by the platform's convention: 0xFFFF or more stands for "up to the
// NUL", anything less is taken literally. For "abcdef" a len of 3 gives 3 and 0xFFFF gives 6; null
// gives 0 whatever len says.
std::size_t textLen(const char* text, std::uint32_t len) {
  if (!text) return 0;
  return len >= 0xFFFF ? std::strlen(text) : len;
}

// Shared body of the text-value setters: text translated into a value buffer, passed with its new length.
template <class Call>
QSTATUS withValue(const char* name, const char* text, std::size_t len, Call call) {
  // The buffer is sized for the growth of the text in translation, and the setter receives the
  // length after translation, not the caller's.
  std::size_t size = valueBuf(len);
  auto value = heap(size);
  if (!value) return HV_NO_BUFFER;
  std::string tname = platformOf(name);
  std::uint16_t tlen = toPlatform(text, len, value.get(), size);
  return call(tname.c_str(), value.get(), tlen);
}

// The text getters' first try: the platform's text read straight into the caller's out (read(o, n) gives
// its length); when what fits there is ASCII it is its own native form, whatever followed it, and len gets
// its length. False when the text must be translated after all.
template <class Read>
bool asciiOut(char* out, std::uint16_t size, std::uint16_t& len, Read read) {
  // Without a usable out, or when the character sets differ even in ASCII, nothing is read and the
  // caller goes on to its translating path.
  if (!out || size == 0 || !asciiIsShared()) return false;
  // A reported length is held to size - 1 to leave room for the NUL: with size 16 a reported 20
  // becomes 15.
  len = std::min<std::uint16_t>(read(out, size), size - 1);
  // On this false return out already contains untranslated platform bytes, so the caller has to
  // clear or overwrite it. The value is then read a second time, into a larger buffer.
  if (!os::text::isAscii(std::string_view(out, len))) return false;
  out[len] = 0;
  return true;
}

// The outputs of the text-value getters: room for as much platform text as fills the caller's size, at most
// 60,000.
std::uint16_t valueOut(char* out, std::uint16_t size, std::unique_ptr<char[]>& buf, std::size_t& bufSize) {
  // The extra byte is for the terminator that the getters write after the platform's text.
  bufSize = std::min(readSize(size) + 1, kValueCap);
  buf = heap(bufSize);
  // Emptied even when the allocation fails, so the caller does not read leftovers of the first
  // try.
  if (out && size) out[0] = 0;
  return buf ? 0 : QERR_MEMORY;
}
}  // namespace

// ---- Databases

HVNRT_C QSTATUS hvQSFDbOpen(const char* path, QDBHANDLE* hDb) {
  return withName(path, [&](const PlatformName& t) { return QSFDbOpen(t.c_str(), hDb); });
}

HVNRT_C QSTATUS hvQSFDbOpenExtended(const char* path, std::uint16_t options, QHANDLE hNames,
                                    const TIMEDATE* since, QDBHANDLE* hDb, TIMEDATE* dataModified,
                                    TIMEDATE* nonDataModified) {
  return withName(path, [&](const PlatformName& t) {
    return QSFDbOpenExtended(t.c_str(), options, hNames, since, hDb, dataModified, nonDataModified);
  });
}

HVNRT_C QSTATUS hvQSFDbCreate(const char* path, std::uint16_t dbClass, std::uint32_t flags) {
  return withName(path, [&](const PlatformName& t) { return QSFDbCreate(t.c_str(), dbClass, flags); });
}

// Fills info, which must hold QDBINFO_SIZE bytes, with the native form of the block. The block is
// cleared first and translated whatever the status, so after a failure that wrote nothing it reads
// as empty.
HVNRT_C QSTATUS hvQSFDbInfoGet(QDBHANDLE hDb, char* info) {
  HV_GUARD_BEGIN
  char buf[QDBINFO_SIZE + 1] = {};
  // The local buffer is one byte longer than the block and zeroed, so the text in it stays
  // terminated.
  QSTATUS st = QSFDbInfoGet(hDb, buf);
  if (info) {
    std::memset(info, 0, QDBINFO_SIZE);
    toNative(buf, strnlen(buf, QDBINFO_SIZE), info, QDBINFO_SIZE);
  }
  return st;
  HV_GUARD_END
}

// A null info is translated as an empty text, so the platform gets a valid buffer in any case.
HVNRT_C QSTATUS hvQSFDbInfoSet(QDBHANDLE hDb, const char* info) {
  HV_GUARD_BEGIN
  char buf[platformSize(QDBINFO_SIZE)];
  toPlatform(info, info ? strnlen(info, QDBINFO_SIZE) : 0, buf, sizeof buf);
  return QSFDbInfoSet(hDb, buf);
  HV_GUARD_END
}

// Changes one field of a native info block in place. The platform can edit only its own form, so
// the block is translated, modified there and translated back, and the caller's QDBINFO_SIZE bytes
// are rewritten as a whole.
HVNRT_C void hvQSFDbInfoModify(char* info, std::uint16_t field, const char* value) {
  HV_GUARD_BEGIN
  if (!info) return;
  char buf[platformSize(QDBINFO_SIZE)];
  toPlatform(info, strnlen(info, QDBINFO_SIZE), buf, sizeof buf);
  std::string tvalue = platformOf(value);
  // A null value is passed on as null and not as the empty text that platformOf makes of it, so
  // the platform can tell the two apart.
  QSFDbInfoModify(buf, field, value ? tvalue.c_str() : nullptr);
  // Clearing first removes the tail of the old block when the new text is shorter.
  std::memset(info, 0, QDBINFO_SIZE);
  toNative(buf, strnlen(buf, sizeof buf), info, QDBINFO_SIZE);
  HV_GUARD_END
}

// Takes one field out of a native info block and returns its length in native bytes, as written to
// out. The block goes to the platform's form for the parsing and the field comes back from it.
HVNRT_C std::uint16_t hvQSFDbInfoParse(const char* info, std::uint16_t field, char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  char buf[platformSize(QDBINFO_SIZE)];
  toPlatform(info, info ? strnlen(info, QDBINFO_SIZE) : 0, buf, sizeof buf);
  char fieldBuf[254] = {};
  std::uint16_t len = QSFDbInfoParse(buf, field, fieldBuf, sizeof fieldBuf);
  return toNative(fieldBuf, len, out, size);
  HV_GUARD_END
}

// Either output may be null and is then not asked for. Each one given needs kPathOut bytes and
// ends up terminated, empty if the platform wrote nothing.
HVNRT_C QSTATUS hvQSFDbPathGet(QDBHANDLE hDb, char* canonical, char* expanded) {
  HV_GUARD_BEGIN
  char c[kPathOut] = {}, e[kPathOut] = {};
  if (canonical) canonical[0] = 0;
  if (expanded) expanded[0] = 0;
  QSTATUS st = QSFDbPathGet(hDb, canonical ? c : nullptr, expanded ? e : nullptr);
  if (canonical) toNative(c, strnlen(c, sizeof c), canonical, kPathOut);
  if (expanded) toNative(e, strnlen(e, sizeof e), expanded, kPathOut);
  return st;
  HV_GUARD_END
}

// The translation runs even after a failure; the buffer starts zeroed, so out is then empty unless
// the platform wrote a name.
HVNRT_C QSTATUS hvQSFDbUserNameGet(QDBHANDLE hDb, char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  char buf[kServerBuf] = {};
  QSTATUS st = QSFDbUserNameGet(hDb, buf, sizeof buf);
  toNative(buf, strnlen(buf, sizeof buf), out, size);
  return st;
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFDbCompact(const char* path, std::uint16_t options, std::uint32_t* stats) {
  return withName(path, [&](const PlatformName& t) { return QSFDbCompact(t.c_str(), options, stats); });
}

// ---- Documents and items

HVNRT_C QBOOL hvQSFItemGetNumber(QNOTEHANDLE hNote, const char* name, double* out) {
  return withName(name, [&](const PlatformName& t) { return QSFItemGetNumber(hNote, t.c_str(), out); });
}

HVNRT_C QSTATUS hvQSFItemSetNumber(QNOTEHANDLE hNote, const char* name, const double* value) {
  return withName(name, [&](const PlatformName& t) { return QSFItemSetNumber(hNote, t.c_str(), value); });
}

HVNRT_C QBOOL hvQSFItemGetTime(QNOTEHANDLE hNote, const char* name, TIMEDATE* out) {
  return withName(name, [&](const PlatformName& t) { return QSFItemGetTime(hNote, t.c_str(), out); });
}

HVNRT_C QSTATUS hvQSFItemSetTime(QNOTEHANDLE hNote, const char* name, const TIMEDATE* value) {
  return withName(name, [&](const PlatformName& t) { return QSFItemSetTime(hNote, t.c_str(), value); });
}

HVNRT_C std::int32_t hvQSFItemGetLong(QNOTEHANDLE hNote, const char* name, std::int32_t defaultValue) {
  return withName(name,
                  [&](const PlatformName& t) { return QSFItemGetLong(hNote, t.c_str(), defaultValue); });
}

// A len of 0xFFFF takes text up to its NUL. The value passes through withValue, so the platform
// sees the translated text with its own length.
HVNRT_C QSTATUS hvQSFItemSetText(QNOTEHANDLE hNote, const char* name, const char* text, std::uint16_t len) {
  HV_GUARD_BEGIN
  return withValue(name, text, textLen(text, len), [&](const char* n, const char* v, std::uint16_t l) {
    return QSFItemSetText(hNote, n, v, l);
  });
  HV_GUARD_END
}

// Reads a text item in native form and returns its length. It first reads straight into out and,
// if the result is not pure ASCII, reads again into a larger buffer and translates. The result
// HV_NO_BUFFER means that this buffer could not be had.
HVNRT_C std::uint16_t hvQSFItemGetText(QNOTEHANDLE hNote, const char* name, char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  const PlatformName tname(name);
  if (!out || size == 0) return 0;
  // A value with NULs inside (a list handed over as one text) reads as lines; the rest of out is cleared.
  if (std::uint16_t len = 0; asciiOut(out, size, len, [&](char* o, std::uint16_t n) {
        return QSFItemGetText(hNote, tname.c_str(), o, n);
      })) {
    // A list stored as "a", NUL, "b" becomes two lines, "a" and "b". A value that begins with a
    // NUL is left as it is.
    if (out[0] != 0 && std::memchr(out, 0, len)) std::replace(out, out + len, '\0', '\n');
    // Clears the remainder including the NUL position; len is at most size - 1, so at least one
    // byte is written.
    std::memset(out + len, 0, size - len);
    return len;
  }
  // Room for as much of the value as fills the caller's size in the native set.
  const std::uint16_t cap = clampSize(readSize(size));
  // One byte more than the platform is told about. This buffer is not zeroed, so only the first
  // len bytes may be used.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[std::size_t(cap) + 1]);
  if (!buf) return HV_NO_BUFFER;
  // Removes what the ASCII attempt left in out, so an empty second read gives an empty text.
  std::memset(out, 0, size);
  std::uint16_t len = QSFItemGetText(hNote, tname.c_str(), buf.get(), cap);
  if (len == 0) return 0;
  len = std::min(len, cap);
  // Done before the translation, on the same rule as above, so that the text is translated with
  // its line breaks in place.
  if (buf[0] != 0) std::replace(buf.get(), buf.get() + len, '\0', '\n');
  return toNative(buf.get(), len, out, size);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFItemCreateTextList(QNOTEHANDLE hNote, const char* name, const char* entry,
                                        std::uint16_t len) {
  HV_GUARD_BEGIN
  return withValue(name, entry, textLen(entry, len), [&](const char* n, const char* v, std::uint16_t l) {
    return QSFItemCreateTextList(hNote, n, v, l);
  });
  HV_GUARD_END
}

// The entry is translated like any text value, and allowDuplicates goes to the platform unchanged.
HVNRT_C QSTATUS hvQSFItemAppendTextList(QNOTEHANDLE hNote, const char* name, const char* entry,
                                        std::uint16_t len, QBOOL allowDuplicates) {
  HV_GUARD_BEGIN
  return withValue(name, entry, textLen(entry, len), [&](const char* n, const char* v, std::uint16_t l) {
    return QSFItemAppendTextList(hNote, n, v, l, allowDuplicates);
  });
  HV_GUARD_END
}

HVNRT_C std::uint16_t hvQSFItemGetTextListEntries(QNOTEHANDLE hNote, const char* name) {
  return withName(name, [&](const PlatformName& t) { return QSFItemGetTextListEntries(hNote, t.c_str()); });
}

// Reads the list entry at index in two steps like hvQSFItemGetText, but leaves NULs inside the
// entry alone.
HVNRT_C std::uint16_t hvQSFItemGetTextListEntry(QNOTEHANDLE hNote, const char* name, std::uint16_t index,
                                                char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  const PlatformName tname(name);
  if (std::uint16_t len = 0; asciiOut(out, size, len, [&](char* o, std::uint16_t n) {
        return QSFItemGetTextListEntry(hNote, tname.c_str(), index, o, n);
      }))
    return len;
  std::unique_ptr<char[]> buf;
  std::size_t bufSize = 0;
  if (valueOut(out, size, buf, bufSize)) return QERR_MEMORY;
  std::uint16_t len = QSFItemGetTextListEntry(hNote, tname.c_str(), index, buf.get(), clampSize(bufSize));
  // Keeps the index of the terminator inside the buffer even if the platform reports more than it
  // was given room for.
  len = static_cast<std::uint16_t>(std::min<std::size_t>(len, bufSize - 1));
  buf[len] = 0;
  return toNative(buf.get(), len, out, size);
  HV_GUARD_END
}

HVNRT_C std::uint16_t hvQSFItemConvertToText(QNOTEHANDLE hNote, const char* name, char* out,
                                             std::uint16_t size, char separator) {
  HV_GUARD_BEGIN
  const PlatformName tname(name);
  // The platform takes the separator as one byte, so only the first byte of its translation can be
  // used. Both reads below must get the same translated separator.
  const char sep = oneByte(separator);
  if (std::uint16_t len = 0; asciiOut(out, size, len, [&](char* o, std::uint16_t n) {
        return QSFItemConvertToText(hNote, tname.c_str(), o, n, sep);
      }))
    return len;
  std::unique_ptr<char[]> buf;
  std::size_t bufSize = 0;
  if (valueOut(out, size, buf, bufSize)) return QERR_MEMORY;
  std::uint16_t len = QSFItemConvertToText(hNote, tname.c_str(), buf.get(), clampSize(bufSize), sep);
  len = static_cast<std::uint16_t>(std::min<std::size_t>(len, bufSize - 1));
  buf[len] = 0;
  return toNative(buf.get(), len, out, size);
  HV_GUARD_END
}

// nameLen follows the 0xFFFF convention of textLen. The platform gets the length of the translated
// name, which can differ from the caller's when the name is not ASCII.
HVNRT_C QSTATUS hvQSFItemInfo(QNOTEHANDLE hNote, const char* name, std::uint16_t nameLen, QBLOCKID* item,
                              std::uint16_t* type, QBLOCKID* value, std::uint32_t* valueLen) {
  return withName(name, textLen(name, nameLen), [&](const PlatformName& t) {
    return QSFItemInfo(hNote, t.c_str(), lengthOf(t), item, type, value, valueLen);
  });
}

HVNRT_C QSTATUS hvQSFItemInfoNext(QNOTEHANDLE hNote, QBLOCKID prevItem, const char* name,
                                  std::uint16_t nameLen, QBLOCKID* item, std::uint16_t* type, QBLOCKID* value,
                                  std::uint32_t* valueLen) {
  return withName(name, textLen(name, nameLen), [&](const PlatformName& t) {
    return QSFItemInfoNext(hNote, prevItem, t.c_str(), lengthOf(t), item, type, value, valueLen);
  });
}

// Asks for the item with all outputs null and looks only at the status; any status other than 0
// reads as "not present".
HVNRT_C QBOOL hvQSFItemIsPresent(QNOTEHANDLE hNote, const char* name, std::uint16_t nameLen) {
  return withName(name, textLen(name, nameLen), [&](const PlatformName& t) -> QBOOL {
    return QSFItemInfo(hNote, t.c_str(), lengthOf(t), nullptr, nullptr, nullptr, nullptr) == 0 ? 1 : 0;
  });
}

// The length argument is ignored: the name is taken up to its NUL, so it has to be terminated.
HVNRT_C QSTATUS hvQSFItemDelete(QNOTEHANDLE hNote, const char* name, std::uint16_t) {
  return withName(name, [&](const PlatformName& t) { return QSFItemDelete(hNote, t.c_str(), lengthOf(t)); });
}

HVNRT_C QSTATUS hvQSFItemAppend(QNOTEHANDLE hNote, std::uint16_t flags, const char* name,
                                std::uint16_t nameLen, std::uint16_t type, const void* value,
                                std::uint32_t valueLen) {
  HV_GUARD_BEGIN
  std::string tname = platformText(std::string_view(name ? name : "", textLen(name, nameLen)));
  std::uint16_t tlen = lengthOf(tname);
  // Only text is translated. Values of other types are binary and go to the platform byte for byte
  // with their own length.
  if (type != QTYPE_TEXT) return QSFItemAppend(hNote, flags, tname.c_str(), tlen, type, value, valueLen);
  std::size_t size = valueBuf(valueLen);
  auto buf = heap(size);
  if (!buf) return QERR_MEMORY;
  // Here valueLen is the exact byte count; the 0xFFFF convention applies to the name only.
  std::uint16_t vlen = toPlatform(static_cast<const char*>(value), valueLen, buf.get(), size);
  return QSFItemAppend(hNote, flags, tname.c_str(), tlen, type, buf.get(), vlen);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFNoteAttachFile(QNOTEHANDLE hNote, const char* itemName, std::uint16_t nameLen,
                                    const char* path, const char* storedName, std::uint16_t encoding) {
  HV_GUARD_BEGIN
  std::string tname = platformText(std::string_view(itemName ? itemName : "", textLen(itemName, nameLen)));
  std::uint16_t tlen = lengthOf(tname);
  std::string tpath = platformOf(path);
  std::string tstored = platformOf(storedName);
  // A null storedName must reach the platform as null, while path and item name turn into empty
  // texts when they are null.
  return QSFNoteAttachFile(hNote, tname.c_str(), tlen, tpath.c_str(), storedName ? tstored.c_str() : nullptr,
                           encoding);
  HV_GUARD_END
}

// Looks a named value up in a summary buffer and translates it. When the value is not found, or no
// buffer can be had, the result is 0.
HVNRT_C QBOOL hvQSFGetSummaryValue(const void* summary, const char* name, char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  std::size_t bufSize = std::max<std::size_t>(readSize(size), 1);
  auto buf = heap(bufSize);
  if (!buf) return 0;
  // Emptied before the lookup, so a value that is not found does not leave old text in out.
  if (out && size) out[0] = 0;
  std::string tname = platformOf(name);
  QBOOL found = QSFGetSummaryValue(summary, tname.c_str(), buf.get(), clampSize(bufSize));
  if (found) toNative(buf.get(), strnlen(buf.get(), bufSize), out, size);
  return found;
  HV_GUARD_END
}

// Reads up to maximum bytes of a text item and copies what fits into out. The return value is the
// length read, not the length copied: a 50-byte value with maximum 100 and outSize 10 copies 9
// bytes and returns 50, which shows the caller that the text was cut.
HVNRT_C std::uint32_t GetNativeTextFromQuillo(QNOTEHANDLE hNote, const char* name, std::uint32_t maximum,
                                              char* out, std::uint16_t outSize, char) {
  HV_GUARD_BEGIN
  if (!out || outSize == 0) return 0;
  std::size_t cap = std::min<std::size_t>(maximum, kValueCap);
  auto buf = heap(cap + 2);
  if (!buf) return 0;
  std::uint16_t len = hvQSFItemGetText(hNote, name, buf.get(), clampSize(cap + 1));
  // The getter reports a missing buffer through its length, so this value has to be caught before
  // it is used as a byte count.
  if (len == HV_NO_BUFFER) return 0;
  // The smallest of what was read, what fits before the NUL in out and what the buffer was meant
  // to hold.
  std::size_t n = std::min<std::size_t>({len, std::size_t(outSize) - 1, cap + 1});
  std::memcpy(out, buf.get(), n);
  out[n] = 0;
  return len;
  HV_GUARD_END
}

// ---- Searches and formulas

HVNRT_C QSTATUS hvQSFSearch(QDBHANDLE hDb, QMEMHANDLE hFormula, const char* viewTitle, std::uint16_t flags,
                            std::uint16_t classMask, const TIMEDATE* since, QSEARCHROUTINE routine, void* ctx,
                            TIMEDATE* until) {
  // A null title stays null; PlatformName alone would turn it into an empty title.
  return withName(viewTitle, [&](const PlatformName& t) {
    return QSFSearch(hDb, hFormula, viewTitle ? t.c_str() : nullptr, flags, classMask, since, routine, ctx,
                     until);
  });
}

HVNRT_C QSTATUS hvQSFFormulaCompile(const char* name, std::uint16_t nameLen, const char* text,
                                    std::uint16_t textLen, QMEMHANDLE* hFormula, std::uint16_t* formulaLen,
                                    QSTATUS* compileError, std::uint16_t* line, std::uint16_t* column,
                                    std::uint16_t* offset, std::uint16_t* length) {
  HV_GUARD_BEGIN
  std::size_t len = ::textLen(text, textLen);
  // Room for every character to grow in translation: a formula must never be cut.
  std::size_t size = platformSize(len);
  auto buf = heap(size);
  if (!buf) return HV_NO_BUFFER;
  std::string tname = platformOf(name);
  std::uint16_t tlen = toPlatform(text, len, buf.get(), size);
  return QSFFormulaCompile(name ? tname.c_str() : nullptr, nameLen, buf.get(), tlen, hFormula, formulaLen,
                           compileError, line, column, offset, length);
  HV_GUARD_END
}

// Compiles a nameless formula for callers that want just the status and the handle; the error code
// and position are dropped.
HVNRT_C QSTATUS hvCompileFormulaText(const char* text, std::size_t textLen, QMEMHANDLE* hFormula) {
  std::uint16_t len = 0, line = 0, column = 0, offset = 0, length = 0;
  QSTATUS compileError = 0;
  return hvQSFFormulaCompile(nullptr, 0, text, static_cast<std::uint16_t>(textLen), hFormula, &len,
                             &compileError, &line, &column, &offset, &length);
}

// ---- Directory, names and security

HVNRT_C QSTATUS hvQIFFindView(QDBHANDLE hDb, const char* name, QNOTEID* id) {
  return withName(name, [&](const PlatformName& t) {
    return QIFFindDesignNoteByFlags(hDb, t.c_str(), QNOTE_CLASS_VIEW, "-G40n^", id);
  });
}

HVNRT_C QSTATUS hvQIFFindDesignNote(QDBHANDLE hDb, const char* name, std::uint16_t noteClass, QNOTEID* id) {
  return withName(name,
                  [&](const PlatformName& t) { return QIFFindDesignNote(hDb, t.c_str(), noteClass, id); });
}

HVNRT_C QSTATUS hvQIFFindPrivateDesignNote(QDBHANDLE hDb, const char* name, std::uint16_t noteClass,
                                           QNOTEID* id) {
  return withName(
      name, [&](const PlatformName& t) { return QIFFindPrivateDesignNote(hDb, t.c_str(), noteClass, id); });
}

namespace {
// Length of a run of count NUL-terminated entries, each with its NUL.
std::size_t runLength(const char* list, std::uint16_t count) {
  // Adds up each entry with its NUL: "a" and "bc" give 2 + 3 = 5, and an empty entry counts 1. The
  // list must really hold count entries, since nothing else bounds the walk.
  std::size_t len = 0;
  if (!list) return 0;
  for (std::uint16_t i = 0; i < count; ++i) len += std::strlen(list + len) + 1;
  return len;
}

// True when count NUL-terminated entries end within the first len bytes of the block.
bool holdsEntries(const char* block, std::size_t len, std::uint16_t count) {
  // Checks the translated block without reading beyond len. For "a" and "bc" with len 5 the
  // position goes 0, 2, 5 and both entries are found; with len 4 the second NUL is outside and the
  // answer is false.
  std::size_t at = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Once the position has reached len no search is made, so an entry that is entirely missing
    // also gives false.
    const void* nul = at < len ? std::memchr(block + at, 0, len - at) : nullptr;
    if (!nul) return false;
    at = static_cast<std::size_t>(static_cast<const char*>(nul) - block) + 1;
  }
  return true;
}

// The run translated as one block into a buffer of its own, with room for every character to widen; the
// translated block keeps its NULs. The platform walks the block entry by entry, so a block cut short in
// translation would send it past the buffer: that is refused instead. A null list stays null.
QSTATUS translateRun(const char* list, std::uint16_t count, std::unique_ptr<char[]>& buf) {
  // Reset first, so a null list leaves buf null and the lookup receives null for it.
  buf.reset();
  if (!list) return 0;
  std::size_t len = runLength(list, count);
  // A run above 0xFFFE bytes would not fit the 16-bit lengths used in translation, so it is
  // refused before anything is allocated.
  if (len > 0xFFFE) return QERR_TOO_LARGE;
  std::size_t size = std::max(platformSize(len), kInBuf);
  buf = heap(size);
  if (!buf) return QERR_MEMORY;
  std::uint16_t tlen = toPlatform(list, len, buf.get(), size);
  return holdsEntries(buf.get(), tlen, count) ? 0 : QERR_TOO_LARGE;
}
}  // namespace

// Translates the server and the three runs, then makes one lookup. If any run cannot be translated
// in full, its status is returned and the platform is not called, so hResult is not set in that
// case.
HVNRT_C QSTATUS hvNAMELookup(const char* server, std::uint16_t flags, std::uint16_t nNameSpaces,
                             const char* nameSpaces, std::uint16_t nNames, const char* names,
                             std::uint16_t nItems, const char* items, QMEMHANDLE* hResult) {
  HV_GUARD_BEGIN
  std::string tserver = platformOf(server);
  std::unique_ptr<char[]> tspaces, tnames, titems;
  if (QSTATUS st = translateRun(nameSpaces, nNameSpaces, tspaces)) return st;
  if (QSTATUS st = translateRun(names, nNames, tnames)) return st;
  if (QSTATUS st = translateRun(items, nItems, titems)) return st;
  return NAMELookup(server ? tserver.c_str() : nullptr, flags, nNameSpaces, tspaces.get(), nNames,
                    tnames.get(), nItems, titems.get(), hResult);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvNAMEGetTextItem(const void* match, std::uint16_t itemIndex, std::uint16_t valueIndex,
                                  char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  std::size_t bufSize = std::max<std::size_t>(readSize(size), 1);
  auto buf = heap(bufSize);
  if (!buf) return QERR_MEMORY;
  // Cleared before the call, so a failed read returns its status together with an empty text.
  if (out && size) out[0] = 0;
  QSTATUS st = NAMEGetTextItem(match, itemIndex, valueIndex, buf.get(), clampSize(bufSize));
  if (st == 0) toNative(buf.get(), strnlen(buf.get(), bufSize), out, size);
  return st;
  HV_GUARD_END
}

// Shortens a name and returns the platform's status. The optional len gets the length of the
// native text in out, not the platform's own count, which is read into plen and dropped.
HVNRT_C QSTATUS hvDNAbbreviate(std::uint32_t flags, const char* templateName, const char* name, char* out,
                               std::uint16_t size, std::uint16_t* len) {
  HV_GUARD_BEGIN
  std::size_t bufSize = std::max<std::size_t>(readSize(size), 1);
  auto buf = heap(bufSize);
  if (!buf) return QERR_MEMORY;
  std::string tname = platformOf(name);
  if (out && size) out[0] = 0;
  std::uint16_t plen = 0;
  QSTATUS st = DNAbbreviate(flags, templateName, tname.c_str(), buf.get(), clampSize(bufSize), &plen);
  // Translated whatever the status; the buffer was zeroed, so out is empty if nothing was written.
  std::uint16_t n = toNative(buf.get(), strnlen(buf.get(), bufSize), out, size);
  if (len) *len = n;
  return st;
  HV_GUARD_END
}

// The counterpart of hvDNAbbreviate, giving the long form of a name. The canonical form is longer
// than what goes in, so the work buffer has at least 512 bytes even when the caller's size is
// small.
HVNRT_C QSTATUS hvDNCanonicalize(std::uint32_t flags, const char* templateName, const char* name, char* out,
                                 std::uint16_t size, std::uint16_t* len) {
  HV_GUARD_BEGIN
  std::string buf(std::max<std::size_t>(readSize(size), 512), '\0');
  std::string tname = platformOf(name);
  if (out && size) out[0] = 0;
  std::uint16_t plen = 0;
  QSTATUS st = DNCanonicalize(flags, templateName, tname.c_str(), buf.data(), clampSize(buf.size()), &plen);
  std::uint16_t n = toNative(buf.data(), strnlen(buf.data(), buf.size()), out, size);
  if (len) *len = n;
  return st;
  HV_GUARD_END
}

// A null name leaves the name unrequested and fetches only extra. Otherwise name must have room
// for 256 bytes, since no size is passed in.
HVNRT_C QSTATUS hvSECKFMUserInfo(std::uint16_t selector, char* name, std::uint32_t* extra) {
  HV_GUARD_BEGIN
  char buf[kServerBuf] = {};
  QSTATUS st = SECKFMUserInfo(selector, name ? buf : nullptr, extra);
  if (name) toNative(buf, strnlen(buf, sizeof buf), name, 256);
  return st;
  HV_GUARD_END
}

// Out needs 256 bytes. It is translated even after a failure and is then empty unless the platform
// wrote something.
HVNRT_C QSTATUS hvSECKFMGetUserName(char* out) {
  HV_GUARD_BEGIN
  char buf[kServerBuf] = {};
  QSTATUS st = SECKFMGetUserName(out ? buf : nullptr);
  if (out) toNative(buf, strnlen(buf, sizeof buf), out, 256);
  return st;
  HV_GUARD_END
}

HVNRT_C QSTATUS hvSECKFMCreatePassword(const char* password, std::uint8_t digest[SECKFM_DIGEST_SIZE]) {
  HV_GUARD_BEGIN
  std::string tpass = platformOf(password);
  // A null password goes on as null, which differs from an empty one.
  QSTATUS st = SECKFMCreatePassword(password ? tpass.c_str() : nullptr, digest);
  // the clear text does not outlive the call
  volatile char* p = tpass.data();
  // The writes go through a volatile pointer because the string is about to be destroyed, and the
  // compiler could otherwise drop them as having no effect.
  for (std::size_t i = 0; i < tpass.size(); ++i) p[i] = 0;
  return st;
  HV_GUARD_END
}

// Puts the path of the first address book into out and falls back to "names.qsf" when the platform
// gives none. The result is 1 in either case, so it does not tell which of the two happened.
HVNRT_C int hvGetFirstNab(char* out, std::uint32_t size) {
  HV_GUARD_BEGIN
  if (!out || size == 0) return 1;
  QMEMHANDLE h = 0;
  std::uint16_t count = 0;
  std::uint32_t length = 0;
  QSTATUS st = qcAddressBookList(nullptr, QNAB_FIRST_ONLY, &h, &count, &length);
  bool done = false;
  if (st == 0 && count > 0 && h) {
    const char* list = static_cast<const char*>(qcMemLock(h));
    if (list) {
      // When out is smaller than the platform's block, the path goes through a local buffer and is
      // cut by hand.
      if (size < length) {
        char tmp[256];
        toNative(list, length, tmp, sizeof tmp);
        // Leaves two bytes of out free: with size 8, "names.qsf" is cut to the six characters
        // "names." and a NUL. For size 1 the count is 0, which avoids a wrap below zero.
        std::size_t n = size >= 2 ? std::min<std::size_t>(std::strlen(tmp), size - 2) : 0;
        std::memcpy(out, tmp, n);
        out[n] = 0;
      } else {
        toNative(list, length, out, size);
      }
      done = true;
      qcMemUnlock(h);
    }
  }
  // Freed outside the block above, so the handle is released even when the lock failed or the
  // count was 0.
  if (h) qcMemFree(h);
  if (!done) {
    std::strncpy(out, "names.qsf", size - 1);
    // strncpy writes no NUL when the name fills the space, so the last byte is set here.
    out[size - 1] = 0;
  }
  return 1;
  HV_GUARD_END
}

// ---- Server statistics, console and add-in services

// ---- Time, environment and paths

HVNRT_C QSTATUS hvConvertTIMEDATEToText(const QINTL* intl, const QTFMT* format, const TIMEDATE* td, char* out,
                                        std::uint16_t size, std::uint16_t* len) {
  HV_GUARD_BEGIN
  char buf[kTimeBuf] = {};
  std::uint16_t plen = 0;
  QSTATUS st = ConvertTIMEDATEToText(intl, format, td, buf, sizeof buf, &plen);
  // The platform's length is held to the buffer less one byte before it is used for the
  // translation.
  std::uint16_t n = toNative(buf, std::min<std::size_t>(plen, sizeof buf - 1), out, size);
  if (len) *len = n;
  return st;
  HV_GUARD_END
}

// Parses the text up to its NUL; the length argument is ignored. A null text, or a null pointer to
// it, is parsed as empty.
HVNRT_C QSTATUS hvConvertTextToTIMEDATE(const QINTL* intl, const QTFMT* format, char** text, std::uint16_t,
                                        TIMEDATE* td) {
  HV_GUARD_BEGIN
  std::string ttext = platformOf(text ? *text : nullptr);
  // The platform gets the address of this local pointer, so any advance it makes is seen only here
  // and the caller's *text does not move.
  char* p = ttext.data();
  return ConvertTextToTIMEDATE(intl, format, &p, lengthOf(ttext), td);
  HV_GUARD_END
}

// Reads a setting from the platform's environment and returns 1 or 0 for found or not. When it is
// not found, out is empty.
HVNRT_C QBOOL hvOSGetEnvironmentString(const char* name, char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  size = std::min<std::uint16_t>(size, 256);
  // One zero byte more than the platform is offered keeps the text terminated for strnlen.
  std::string buf(readSize(size) + 1, '\0');
  std::string tname = platformOf(name);
  if (out && size) out[0] = 0;
  QBOOL set = OSGetEnvironmentString(tname.c_str(), buf.data(), clampSize(readSize(size)));
  if (set) toNative(buf.data(), strnlen(buf.data(), buf.size()), out, size);
  return set ? 1 : 0;
  HV_GUARD_END
}

HVNRT_C void hvOSSetEnvironmentVariable(const char* name, const char* value) {
  HV_GUARD_BEGIN
  std::string tname = platformOf(name);
  std::string tvalue = platformOf(value);
  // A null value is kept apart from an empty one, because the translated string alone cannot show
  // the difference.
  OSSetEnvironmentVariable(tname.c_str(), value ? tvalue.c_str() : nullptr);
  HV_GUARD_END
}

// Out must have room for QMAXPATH bytes. The platform form is read into twice that, and the
// returned length is that of the native text.
HVNRT_C std::uint16_t hvOSGetDataDirectory(char* out) {
  HV_GUARD_BEGIN
  char buf[2 * QMAXPATH] = {};
  std::uint16_t len = OSGetDataDirectory(buf);
  return toNative(buf, std::min<std::size_t>(len, sizeof buf - 1), out, QMAXPATH);
  HV_GUARD_END
}

// Joins port, server and file into one path. Port and server may be null and stay null; a null
// file counts as empty.
HVNRT_C QSTATUS hvOSPathNetConstruct(const char* port, const char* server, const char* file, char* out) {
  HV_GUARD_BEGIN
  char buf[2 * QMAXPATH] = {};
  std::string tport = platformOf(port);
  std::string tserver = platformOf(server);
  std::string tfile = platformOf(file);
  QSTATUS st = OSPathNetConstruct(port ? tport.c_str() : nullptr, server ? tserver.c_str() : nullptr,
                                  tfile.c_str(), buf);
  // Out is written only on success and otherwise keeps its old content, unlike in the getters that
  // clear it first.
  if (st == 0) toNative(buf, strnlen(buf, sizeof buf), out, QMAXPATH);
  return st;
  HV_GUARD_END
}

// The reverse of hvOSPathNetConstruct. Null outputs are not asked for; each one given needs
// kPathOut bytes and is terminated even when the parse fails.
HVNRT_C QSTATUS hvOSPathNetParse(const char* path, char* port, char* server, char* file) {
  HV_GUARD_BEGIN
  std::string tpath = platformOf(path);
  char p[kPathOut] = {}, s[kPathOut] = {}, f[kPathOut] = {};
  if (port) port[0] = 0;
  if (server) server[0] = 0;
  if (file) file[0] = 0;
  QSTATUS st = OSPathNetParse(tpath.c_str(), port ? p : nullptr, server ? s : nullptr, file ? f : nullptr);
  if (port) toNative(p, strnlen(p, sizeof p), port, kPathOut);
  if (server) toNative(s, strnlen(s, sizeof s), server, kPathOut);
  if (file) toNative(f, strnlen(f, sizeof f), file, kPathOut);
  return st;
  HV_GUARD_END
}

// Loads a message text. Strings of a given module pass straight into out without translation; only
// those of module 0 are read into a work buffer and translated.
HVNRT_C std::uint16_t hvOSLoadString(QHANDLE module, QSTATUS code, char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  if (module != 0) return OSLoadString(module, code, out, size);
  char local[2048] = {};
  std::unique_ptr<char[]> big;
  char* buf = local;
  std::size_t bufSize = sizeof local;
  // The stack buffer serves sizes below 2,048, and from there on a heap buffer of the caller's
  // size is used, so out can be filled either way.
  if (size >= sizeof local) {
    big = heap(size);
    if (!big) return 0;
    buf = big.get();
    bufSize = size;
  }
  std::uint16_t len = OSLoadString(0, code, buf, clampSize(bufSize));
  return toNative(buf, std::min<std::size_t>(len, bufSize - 1), out, size);
  HV_GUARD_END
}

// The one wrapper here whose text bypasses the native conversion, because mode itself says which
// sets are involved. Out is cleared before the call, so in and out must not share memory.
HVNRT_C std::uint16_t hvOSTranslate(std::uint16_t mode, const char* in, std::uint16_t inLen, char* out,
                                    std::uint16_t size) {
  HV_GUARD_BEGIN
  if (out && size) std::memset(out, 0, size);
  return OSTranslate(mode, in, inLen, out, size);
  HV_GUARD_END
}

// ---- Rich text

// ---- Access lists, statistics, status lines, the server log and rich text

HVNRT_C QSTATUS hvACLAddEntry(QHANDLE hAcl, const char* name, std::uint16_t level,
                              const std::uint8_t privileges[ACL_PRIVILEGES_SIZE], std::uint16_t flags) {
  return withName(
      name, [&](const PlatformName& t) { return ACLAddEntry(hAcl, t.c_str(), level, privileges, flags); });
}

// Only a text statistic is translated. For other types value points to binary data and is passed
// on untouched.
HVNRT_C QSTATUS hvStatUpdate(const char* facility, const char* name, std::uint16_t flags, std::uint16_t type,
                             const void* value) {
  HV_GUARD_BEGIN
  std::string tfac = platformOf(facility);
  std::string tname = platformOf(name);
  if (type == STAT_TYPE_TEXT) {
    std::string tvalue = platformOf(static_cast<const char*>(value));
    return StatUpdate(tfac.c_str(), tname.c_str(), flags, type, value ? tvalue.c_str() : nullptr);
  }
  return StatUpdate(tfac.c_str(), tname.c_str(), flags, type, value);
  HV_GUARD_END
}

HVNRT_C void hvStatDelete(const char* facility, const char* name) {
  HV_GUARD_BEGIN
  std::string tfac = platformOf(facility);
  std::string tname = platformOf(name);
  StatDelete(tfac.c_str(), tname.c_str());
  HV_GUARD_END
}

// Returns both the name and the value of a statistic as native text, each with a buffer and size
// of its own.
HVNRT_C void hvStatToText(const char* facility, const char* name, std::uint16_t type, const void* value,
                          char* nameOut, std::uint16_t nameSize, char* valueOut, std::uint16_t valueSize) {
  HV_GUARD_BEGIN
  const std::size_t nsize = readSize(nameSize) + 1, vsize = readSize(valueSize) + 1;
  auto nbuf = heap(nsize);
  auto vbuf = heap(vsize);
  // If either buffer is missing neither text is produced, and both outputs are emptied so that the
  // caller does not read old content.
  if (!nbuf || !vbuf) {
    if (nameOut && nameSize) nameOut[0] = 0;
    if (valueOut && valueSize) valueOut[0] = 0;
    return;
  }
  StatToText(facility, name, type, value, nbuf.get(), clampSize(nsize), vbuf.get(), clampSize(vsize));
  toNative(nbuf.get(), std::strlen(nbuf.get()), nameOut, nameSize);
  toNative(vbuf.get(), std::strlen(vbuf.get()), valueOut, valueSize);
  HV_GUARD_END
}

// Null facility and name reach the platform as null. The routine is called by the platform
// directly, so the texts it gets are in the platform's set and it has to translate them itself.
HVNRT_C void hvStatTraverse(const char* facility, const char* name, QSTATROUTINE routine, void* ctx) {
  HV_GUARD_BEGIN
  std::string tfac = platformOf(facility);
  std::string tname = platformOf(name);
  StatTraverse(facility ? tfac.c_str() : nullptr, name ? tname.c_str() : nullptr, routine, ctx);
  HV_GUARD_END
}

HVNRT_C void hvAddInSetStatusText(const char* text) {
  return withName(text, [&](const PlatformName& t) { AddInSetStatusText(t.c_str()); });
}

HVNRT_C void hvAddInSetStatusLine(QHANDLE line, const char* text) {
  return withName(text, [&](const PlatformName& t) { AddInSetStatusLine(line, t.c_str()); });
}

HVNRT_C QHANDLE hvAddInCreateStatusLine(const char* taskName) {
  return withName(taskName, [&](const PlatformName& t) { return AddInCreateStatusLine(t.c_str()); });
}

// Writes one line to the server log. When no buffer can be had the line is dropped without notice,
// as there is no status to return.
HVNRT_C void hvAddInLogMessageText(const char* text, QSTATUS status) {
  HV_GUARD_BEGIN
  std::size_t len = text ? std::strlen(text) : 0;
  // Sized from the text itself, so a long line keeps its full length where a fixed buffer would
  // cut it.
  std::size_t size = platformSize(len);
  auto buf = heap(size);
  if (!buf) return;
  toPlatform(text, len, buf.get(), size);
  // The platform writes this argument as it stands; it is data, never a format.
  AddInLogMessageText(buf.get(), status);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvAddInLogMsg(std::uint16_t code, const char* text) {
  return withName(text, [&](const PlatformName& t) { return AddInLogMsg(code, 0, t.c_str()); });
}

HVNRT_C QSTATUS hvCompoundTextCreate(QNOTEHANDLE hNote, const char* itemName, QHANDLE* ctx) {
  return withName(itemName, [&](const PlatformName& t) { return CompoundTextCreate(hNote, t.c_str(), ctx); });
}

HVNRT_C QSTATUS hvCompoundTextDefineStyle(QHANDLE ctx, const char* styleName, const QCOMPOUNDSTYLE* style,
                                          std::uint32_t* styleId) {
  return withName(styleName, [&](const PlatformName& t) {
    return CompoundTextDefineStyle(ctx, t.c_str(), style, styleId);
  });
}

// Appends text to a rich text context. Bit 0 of flags decides how the text is measured: when set
// it is read up to its NUL and len is ignored, when clear exactly len bytes are taken and no NUL
// is needed.
HVNRT_C QSTATUS hvCompoundTextAddTextExt(QHANDLE ctx, std::uint32_t styleId, std::uint32_t fontId,
                                         const char* text, std::uint32_t len, const char* lineDelimiter,
                                         std::uint32_t flags, void* table) {
  HV_GUARD_BEGIN
  std::string tdelim = platformOf(lineDelimiter);
  const char* delim = lineDelimiter ? tdelim.c_str() : nullptr;
  if (flags & 1) {
    std::string ttext = platformOf(text);
    return CompoundTextAddTextExt(ctx, styleId, fontId, ttext.c_str(), lengthOf(ttext), delim, flags, table);
  }
  // Held to 0xFFFE since the translated length is a 16-bit number; a null text is appended as zero
  // bytes.
  std::size_t n = text ? std::min<std::size_t>(len, 0xFFFE) : 0;
  std::size_t size = platformSize(n);
  auto buf = heap(size);
  if (!buf) return QERR_MEMORY;
  std::uint16_t translated = toPlatform(text, n, buf.get(), size);
  return CompoundTextAddTextExt(ctx, styleId, fontId, buf.get(), translated, delim, flags, table);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvConvertItemToComposite(QBLOCKID textValue, std::uint32_t valueLen, std::uint32_t fontId,
                                         const char* lineDelimiter, std::uint16_t flags,
                                         QMEMHANDLE* hComposite, std::uint32_t* compositeLen, std::uint32_t,
                                         void* reserved1, std::uint32_t reserved2, std::uint32_t reserved3) {
  HV_GUARD_BEGIN
  char delim[2] = {lineDelimiter && *lineDelimiter ? oneByte(*lineDelimiter) : '\0', '\0'};
  return ConvertItemToComposite(textValue, valueLen, fontId, lineDelimiter ? delim : nullptr, flags,
                                hComposite, compositeLen, reserved1, reserved2, reserved3);
  HV_GUARD_END
}

// ---- Other servers

HVNRT_C QSTATUS hvQSFRemoteConsole(const char* server, const char* command, QMEMHANDLE* hReply) {
  HV_GUARD_BEGIN
  std::string tserver = platformOf(server);
  std::string tcommand = platformOf(command);
  return QSFRemoteConsole(server ? tserver.c_str() : nullptr, tcommand.c_str(), hReply);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFGetServerLatency(const char* server, std::uint32_t timeoutMs,
                                      std::uint32_t* clientToServer, std::uint32_t* serverToClient,
                                      std::uint16_t* version) {
  // A null server is passed as null and not as an empty name. The times and version are written by
  // the platform straight into the caller's variables.
  return withName(server, [&](const PlatformName& t) {
    return QSFGetServerLatency(server ? t.c_str() : nullptr, timeoutMs, clientToServer, serverToClient,
                               version);
  });
}

// Fetches statistics of a server as one text block. Null server, facility and name stay null, and
// the block behind hText is returned untranslated with its length in len.
HVNRT_C QSTATUS hvQSFGetServerStats(const char* server, const char* facility, const char* name,
                                    QMEMHANDLE* hText, std::uint32_t* len) {
  HV_GUARD_BEGIN
  std::string tserver = platformOf(server);
  // Room for every character to grow in translation.
  std::size_t flen = facility ? std::strlen(facility) : 0, nlen = name ? std::strlen(name) : 0;
  auto tfac = heap(platformSize(flen)), tname = heap(platformSize(nlen));
  if (!tfac || !tname) return QERR_MEMORY;
  toPlatform(facility, flen, tfac.get(), platformSize(flen));
  toPlatform(name, nlen, tname.get(), platformSize(nlen));
  return QSFGetServerStats(server ? tserver.c_str() : nullptr, facility ? tfac.get() : nullptr,
                           name ? tname.get() : nullptr, hText, len);
  HV_GUARD_END
}

// As in hvQSFGetServerLatency, null for the server is preserved, and the platform fills loadIndex
// and tasks itself.
HVNRT_C QSTATUS hvNSPingServer(const char* server, std::uint32_t* loadIndex, std::uint32_t* tasks) {
  return withName(server, [&](const PlatformName& t) {
    return NSPingServer(server ? t.c_str() : nullptr, loadIndex, tasks);
  });
}
