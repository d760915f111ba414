// Wrappers over the platform's C calls: every text crosses between the native set and the platform's set
// through a buffer of the wrapper, whose size is fixed per argument so that no call can write past it.
#include "hvnrt/hvquillo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "hvrt/hvunit.h"
#include "hvrt/hvlogs.h"

namespace {
// Used for names, paths and similar texts held on the stack. toPlatform gets sizeof of the array
// each time, so the limit follows this constant when it changes. translateRun also takes it as the
// smallest heap buffer for a run.
constexpr std::size_t kInBuf = 2048;      // an input text
constexpr std::size_t kServerBuf = 514;   // a server name
// Kept below 0xFFFF so that the size of a value buffer fits the platform's 16-bit size arguments
// without being clamped.
constexpr std::size_t kValueCap = 60000;  // largest translation buffer of a text value
// Besides sizing local buffers, this is the size assumed for the caller's output buffers in
// hvQSFDbPathGet and hvOSPathNetParse, which take no size argument.
constexpr std::size_t kPathOut = QMAXPATH_OUT;
constexpr std::size_t kTimeBuf = 162;

// Stops at 65,534 because 0xFFFF is the value textLen reads as "measure up to the NUL". A text of
// 70,000 bytes is therefore translated only in its first 65,534 bytes.
std::uint16_t clampLen(std::size_t n) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFE));
}

// A plain cast would wrap: a buffer of 65,536 bytes would be announced as 0. Clamped, it is
// announced as 65,535, which is smaller than the real buffer and so stays within it.
std::uint16_t clampSize(std::size_t n) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF));
}

// Native text (len bytes) into the platform's set; returns the translated length.
std::uint16_t toPlatform(const char* text, std::size_t len, char* buf, std::size_t size) {
  // Clearing comes before the early return, so a null or empty text leaves an empty string in buf
  // rather than stack remains. buf itself must not be null.
  std::memset(buf, 0, size);
  if (!text || len == 0) return 0;
  return OSTranslate(OS_TRANSLATE_NATIVE_TO_QUILLO, text, clampLen(len), buf, clampSize(size));
}

// A null text turns into an empty string here. Wrappers that must keep null apart from empty test
// the original pointer again when they make the platform call.
std::uint16_t toPlatform(const char* text, char* buf, std::size_t size) {
  return toPlatform(text, text ? std::strlen(text) : 0, buf, size);
}

// Platform text (len bytes) into the caller's buffer of size bytes.
std::uint16_t toNative(const char* text, std::size_t len, char* out, std::size_t size) {
  // Lets the wrappers forward the caller's out and size unchecked: with nowhere to write, the
  // result is simply length 0.
  if (!out || size == 0) return 0;
  // Emptied before the source is tested, so an empty result does not leave the caller's old text
  // in place.
  out[0] = 0;
  if (!text || len == 0) return 0;
  return OSTranslate(OS_TRANSLATE_QUILLO_TO_NATIVE, text, clampLen(len), out, clampSize(size));
}

// A zero-filled heap buffer, or null when it cannot be had.
std::unique_ptr<char[]> heap(std::size_t n) {
  // The nothrow form turns a failed allocation into null instead of an exception, so each caller
  // has to test the result. The trailing parentheses zero the array, which lets callers measure a
  // buffer the platform did not fill.
  return std::unique_ptr<char[]>(new (std::nothrow) char[n]());
}

// Size of the translation buffer of a text value of n bytes.
std::size_t valueBuf(std::size_t n) {
  // Allows two bytes for each input byte plus a terminator: 100 bytes give 201, while 40,000 give
  // the cap of 60,000. Zero bytes still give 1, so the getters can subtract one from the size
  // without wrapping.
  return std::min<std::size_t>(2 * n + 1, kValueCap);
}

// A single character translated as one byte (the first byte of its platform form).
char oneByte(char c) {
  // Eight bytes leave room for a character that widens, though just the first byte is kept. If the
  // translation yields nothing, the character is returned unchanged.
  char buf[8];
  return toPlatform(&c, 1, buf, sizeof buf) ? buf[0] : c;
}

// A length of 0xFFFF or more means that the text is NUL-terminated and must be measured. A smaller
// length is taken as given, so such a text needs no terminator.
std::size_t textLen(const char* text, std::uint32_t len) {
  if (!text) return 0;
  return len >= 0xFFFF ? std::strlen(text) : len;
}

// Shared body of the text-value setters: text translated into a value buffer, passed with its new length.
template <class Call>
QSTATUS withValue(const char* name, const char* text, std::size_t len, Call call) {
  // Sized from the native length, since the translated length is not known until the translation
  // has run. A text of 10 bytes gets a buffer of 21.
  std::size_t size = valueBuf(len);
  auto value = heap(size);
  if (!value) return HV_NO_BUFFER;
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  std::uint16_t tlen = toPlatform(text, len, value.get(), size);
  // The platform gets the translated length, because translation can change the number of bytes.
  // Both buffers end with this function, so the callable must finish with the pointers before it
  // returns.
  return call(tname, value.get(), tlen);
}

// The outputs of the text-value getters: a buffer of 2 x size + 1, at most 60,000.
std::uint16_t valueOut(char* out, std::uint16_t size, std::unique_ptr<char[]>& buf, std::size_t& bufSize) {
  // The size is handed back along with the buffer because the getters need it twice: to tell the
  // platform the room available and to cap the length it reports.
  bufSize = valueBuf(size);
  buf = heap(bufSize);
  // Done before the allocation result is returned, so the caller's text is empty even when there
  // was no memory.
  if (out && size) out[0] = 0;
  return buf ? 0 : QERR_MEMORY;
}
}  // namespace

// ---- Databases

HVNRT_C QSTATUS hvQSFDbOpen(const char* path, QDBHANDLE* hDb) {
  HV_GUARD_BEGIN
  char tpath[kInBuf];
  // A null path reaches the platform as an empty string, not as null.
  toPlatform(path, tpath, sizeof tpath);
  return QSFDbOpen(tpath, hDb);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFDbOpenExtended(const char* path, std::uint16_t options, QHANDLE hNames,
                                    const TIMEDATE* since, QDBHANDLE* hDb, TIMEDATE* dataModified,
                                    TIMEDATE* nonDataModified) {
  HV_GUARD_BEGIN
  char tpath[kInBuf];
  toPlatform(path, tpath, sizeof tpath);
  // Only the path needs translating; the handles, options and time pointers go through as given.
  return QSFDbOpenExtended(tpath, options, hNames, since, hDb, dataModified, nonDataModified);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFDbCreate(const char* path, std::uint16_t dbClass, std::uint32_t flags) {
  HV_GUARD_BEGIN
  char tpath[kInBuf];
  toPlatform(path, tpath, sizeof tpath);
  return QSFDbCreate(tpath, dbClass, flags);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFDbInfoGet(QDBHANDLE hDb, char* info) {
  HV_GUARD_BEGIN
  char buf[QDBINFO_SIZE + 1] = {};
  // buf is zeroed and one byte longer than the record, which leaves a terminator behind a record
  // that fills its whole size.
  QSTATUS st = QSFDbInfoGet(hDb, buf);
  if (info) {
    // info must have room for QDBINFO_SIZE bytes, as the whole record is cleared. This happens
    // whatever the status, so a failed call does not leave an older record behind.
    std::memset(info, 0, QDBINFO_SIZE);
    toNative(buf, strnlen(buf, QDBINFO_SIZE), info, QDBINFO_SIZE);
  }
  return st;
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFDbInfoSet(QDBHANDLE hDb, const char* info) {
  HV_GUARD_BEGIN
  char buf[2 * QDBINFO_SIZE];
  // strnlen stops at the record size because a full record may have no terminator. The doubled
  // buffer leaves room for characters that widen.
  toPlatform(info, info ? strnlen(info, QDBINFO_SIZE) : 0, buf, sizeof buf);
  return QSFDbInfoSet(hDb, buf);
  HV_GUARD_END
}

HVNRT_C void hvQSFDbInfoModify(char* info, std::uint16_t field, const char* value) {
  HV_GUARD_BEGIN
  if (!info) return;
  char buf[2 * QDBINFO_SIZE];
  // The record makes a round trip: it is translated into buf, the platform changes one field
  // there, and the result is translated back over info. It must be read here before info is
  // cleared below.
  toPlatform(info, strnlen(info, QDBINFO_SIZE), buf, sizeof buf);
  char tvalue[256];
  toPlatform(value, tvalue, sizeof tvalue);
  // A null value is passed on as null, so the platform can tell it from an empty text.
  QSFDbInfoModify(buf, field, value ? tvalue : nullptr);
  // Clearing the whole record first keeps the tail of a longer old record from surviving behind a
  // shorter new one.
  std::memset(info, 0, QDBINFO_SIZE);
  toNative(buf, strnlen(buf, sizeof buf), info, QDBINFO_SIZE);
  HV_GUARD_END
}

HVNRT_C std::uint16_t hvQSFDbInfoParse(const char* info, std::uint16_t field, char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  char buf[2 * QDBINFO_SIZE];
  toPlatform(info, info ? strnlen(info, QDBINFO_SIZE) : 0, buf, sizeof buf);
  char fieldBuf[254] = {};
  std::uint16_t len = QSFDbInfoParse(buf, field, fieldBuf, sizeof fieldBuf);
  // The returned length is that of the native text written to out, not the length the platform
  // reported for the field.
  return toNative(fieldBuf, len, out, size);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFDbPathGet(QDBHANDLE hDb, char* canonical, char* expanded) {
  HV_GUARD_BEGIN
  char c[kPathOut] = {}, e[kPathOut] = {};
  if (canonical) canonical[0] = 0;
  if (expanded) expanded[0] = 0;
  // Null is passed for a path the caller did not ask for, so the platform sees the same choice of
  // outputs as the caller made.
  QSTATUS st = QSFDbPathGet(hDb, canonical ? c : nullptr, expanded ? e : nullptr);
  // There is no size argument: each buffer the caller gives must hold kPathOut bytes. The
  // translation runs whatever the status, and since the local buffers start zeroed, one the
  // platform left alone becomes an empty string.
  if (canonical) toNative(c, strnlen(c, sizeof c), canonical, kPathOut);
  if (expanded) toNative(e, strnlen(e, sizeof e), expanded, kPathOut);
  return st;
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFDbUserNameGet(QDBHANDLE hDb, char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  char buf[kServerBuf] = {};
  // The platform is told the size of the local buffer, not the caller's, because the two forms of
  // a name can differ in length. The caller's size applies in the translation back.
  QSTATUS st = QSFDbUserNameGet(hDb, buf, sizeof buf);
  toNative(buf, strnlen(buf, sizeof buf), out, size);
  return st;
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFDbCompact(const char* path, std::uint16_t options, std::uint32_t* stats) {
  HV_GUARD_BEGIN
  char tpath[kServerBuf];
  toPlatform(path, tpath, sizeof tpath);
  return QSFDbCompact(tpath, options, stats);
  HV_GUARD_END
}

// ---- Documents and items

HVNRT_C QBOOL hvQSFItemGetNumber(QNOTEHANDLE hNote, const char* name, double* out) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  // Numbers and times are the same in both sets, so in this group of wrappers the item name is all
  // that is translated.
  return QSFItemGetNumber(hNote, tname, out);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFItemSetNumber(QNOTEHANDLE hNote, const char* name, const double* value) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  return QSFItemSetNumber(hNote, tname, value);
  HV_GUARD_END
}

HVNRT_C QBOOL hvQSFItemGetTime(QNOTEHANDLE hNote, const char* name, TIMEDATE* out) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  return QSFItemGetTime(hNote, tname, out);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFItemSetTime(QNOTEHANDLE hNote, const char* name, const TIMEDATE* value) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  return QSFItemSetTime(hNote, tname, value);
  HV_GUARD_END
}

HVNRT_C std::int32_t hvQSFItemGetLong(QNOTEHANDLE hNote, const char* name, std::int32_t defaultValue) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  return QSFItemGetLong(hNote, tname, defaultValue);
  HV_GUARD_END
}

// A len of 0xFFFF makes textLen measure the text up to its NUL. withValue then supplies the name,
// the value and the new length, and the lambda adds the document handle. The two text list setters
// below work the same way.
HVNRT_C QSTATUS hvQSFItemSetText(QNOTEHANDLE hNote, const char* name, const char* text, std::uint16_t len) {
  HV_GUARD_BEGIN
  return withValue(name, text, textLen(text, len), [&](const char* n, const char* v, std::uint16_t l) {
    return QSFItemSetText(hNote, n, v, l);
  });
  HV_GUARD_END
}

HVNRT_C std::uint16_t hvQSFItemGetText(QNOTEHANDLE hNote, const char* name, char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  auto buf = heap(std::size_t(size) + 1);
  // This code is returned in the place of a length. GetNativeTextFromQuillo compares against it,
  // so the two must change together.
  if (!buf) return HV_NO_BUFFER;
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  // Cleared before the read, so an item without text leaves the caller with an empty string when
  // the function returns 0 below.
  if (out && size) std::memset(out, 0, size);
  std::uint16_t len = QSFItemGetText(hNote, tname, buf.get(), size);
  if (len == 0) return 0;
  // Capping the length keeps the loop below inside the buffer, which has size + 1 bytes. In that
  // loop a three-byte value of a, NUL, b becomes a, newline, b, while a value that starts with a
  // NUL is left as it is.
  len = std::min(len, size);
  // A value with NULs inside (a list handed over as one text) reads as lines.
  if (buf[0] != 0)
    for (std::uint16_t i = 0; i < len; ++i)
      if (buf[i] == 0) buf[i] = '\n';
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

HVNRT_C QSTATUS hvQSFItemAppendTextList(QNOTEHANDLE hNote, const char* name, const char* entry,
                                        std::uint16_t len, QBOOL allowDuplicates) {
  HV_GUARD_BEGIN
  return withValue(name, entry, textLen(entry, len), [&](const char* n, const char* v, std::uint16_t l) {
    // The duplicates flag does not pass through withValue; the lambda carries it to the platform
    // unchanged.
    return QSFItemAppendTextList(hNote, n, v, l, allowDuplicates);
  });
  HV_GUARD_END
}

HVNRT_C std::uint16_t hvQSFItemGetTextListEntries(QNOTEHANDLE hNote, const char* name) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  return QSFItemGetTextListEntries(hNote, tname);
  HV_GUARD_END
}

HVNRT_C std::uint16_t hvQSFItemGetTextListEntry(QNOTEHANDLE hNote, const char* name, std::uint16_t index,
                                                char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  std::unique_ptr<char[]> buf;
  std::size_t bufSize = 0;
  // A result other than 0 means that the buffer could not be allocated; out has already been
  // emptied by then.
  if (valueOut(out, size, buf, bufSize)) return QERR_MEMORY;
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  std::uint16_t len = QSFItemGetTextListEntry(hNote, tname, index, buf.get(), clampSize(bufSize));
  // Leaves room for the terminator set on the next line. With a size of 10 the buffer has 21 bytes
  // and the length is held to 20; with a size of 0 it has 1 byte and the length becomes 0.
  len = static_cast<std::uint16_t>(std::min<std::size_t>(len, bufSize - 1));
  buf[len] = 0;
  return toNative(buf.get(), len, out, size);
  HV_GUARD_END
}

HVNRT_C std::uint16_t hvQSFItemConvertToText(QNOTEHANDLE hNote, const char* name, char* out,
                                             std::uint16_t size, char separator) {
  HV_GUARD_BEGIN
  std::unique_ptr<char[]> buf;
  std::size_t bufSize = 0;
  if (valueOut(out, size, buf, bufSize)) return QERR_MEMORY;
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  // The platform takes the separator as a single char, so it goes through oneByte rather than a
  // text buffer.
  std::uint16_t len = QSFItemConvertToText(hNote, tname, buf.get(), clampSize(bufSize), oneByte(separator));
  // As in hvQSFItemGetTextListEntry, the cap keeps the terminator within the buffer.
  len = static_cast<std::uint16_t>(std::min<std::size_t>(len, bufSize - 1));
  buf[len] = 0;
  return toNative(buf.get(), len, out, size);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFItemInfo(QNOTEHANDLE hNote, const char* name, std::uint16_t nameLen, QBLOCKID* item,
                              std::uint16_t* type, QBLOCKID* value, std::uint32_t* valueLen) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  // The name may come with a length or, with 0xFFFF, be NUL-terminated. The platform gets the
  // length of the translated name, as the native one may no longer fit.
  std::uint16_t tlen = toPlatform(name, textLen(name, nameLen), tname, sizeof tname);
  return QSFItemInfo(hNote, tname, tlen, item, type, value, valueLen);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFItemInfoNext(QNOTEHANDLE hNote, QBLOCKID prevItem, const char* name,
                                  std::uint16_t nameLen, QBLOCKID* item, std::uint16_t* type, QBLOCKID* value,
                                  std::uint32_t* valueLen) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  // The name is translated afresh on each step of a walk, so the caller passes the native name
  // every time together with the previous item.
  std::uint16_t tlen = toPlatform(name, textLen(name, nameLen), tname, sizeof tname);
  return QSFItemInfoNext(hNote, prevItem, tname, tlen, item, type, value, valueLen);
  HV_GUARD_END
}

HVNRT_C QBOOL hvQSFItemIsPresent(QNOTEHANDLE hNote, const char* name, std::uint16_t nameLen) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  std::uint16_t tlen = toPlatform(name, textLen(name, nameLen), tname, sizeof tname);
  // The platform call fills these outputs, which are then dropped: the status alone answers the
  // question.
  QBLOCKID item{}, value{};
  std::uint16_t type = 0;
  std::uint32_t valueLen = 0;
  // Any status other than 0 reads as "not present", so a caller cannot tell a missing item from a
  // lookup that failed for another reason.
  return QSFItemInfo(hNote, tname, tlen, &item, &type, &value, &valueLen) == 0 ? 1 : 0;
  HV_GUARD_END
}

// The last argument is not read. The name is measured up to its NUL, so it must be terminated
// whatever length the caller passes.
HVNRT_C QSTATUS hvQSFItemDelete(QNOTEHANDLE hNote, const char* name, std::uint16_t) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  std::uint16_t tlen = toPlatform(name, tname, sizeof tname);
  return QSFItemDelete(hNote, tname, tlen);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFItemAppend(QNOTEHANDLE hNote, std::uint16_t flags, const char* name,
                                std::uint16_t nameLen, std::uint16_t type, const void* value,
                                std::uint32_t valueLen) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  std::uint16_t tlen = toPlatform(name, textLen(name, nameLen), tname, sizeof tname);
  // Values of other types are binary to this wrapper: pointer and length go through unchanged,
  // because translating them would alter their bytes.
  if (type != QTYPE_TEXT) return QSFItemAppend(hNote, flags, tname, tlen, type, value, valueLen);
  std::size_t size = valueBuf(valueLen);
  auto buf = heap(size);
  if (!buf) return QERR_MEMORY;
  // Here valueLen is taken literally, unlike nameLen: 0xFFFF does not ask for the text to be
  // measured. The platform then gets the translated length.
  std::uint16_t vlen = toPlatform(static_cast<const char*>(value), valueLen, buf.get(), size);
  return QSFItemAppend(hNote, flags, tname, tlen, type, buf.get(), vlen);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFNoteAttachFile(QNOTEHANDLE hNote, const char* itemName, std::uint16_t nameLen,
                                    const char* path, const char* storedName, std::uint16_t encoding) {
  HV_GUARD_BEGIN
  char tname[kInBuf], tpath[kInBuf], tstored[kInBuf];
  std::uint16_t tlen = toPlatform(itemName, textLen(itemName, nameLen), tname, sizeof tname);
  toPlatform(path, tpath, sizeof tpath);
  toPlatform(storedName, tstored, sizeof tstored);
  // A null storedName stays null, while a null path has become an empty string.
  return QSFNoteAttachFile(hNote, tname, tlen, tpath, storedName ? tstored : nullptr, encoding);
  HV_GUARD_END
}

HVNRT_C QBOOL hvQSFGetSummaryValue(const void* summary, const char* name, char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  std::size_t bufSize = std::max<std::size_t>(2 * std::size_t(size), 1);
  auto buf = heap(bufSize);
  if (!buf) return 0;
  if (out && size) out[0] = 0;
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  QBOOL found = QSFGetSummaryValue(summary, tname, buf.get(), clampSize(bufSize));
  // out was emptied above, so a name that is not found leaves an empty string. strnlen keeps the
  // measuring inside the buffer even if no terminator was written.
  if (found) toNative(buf.get(), strnlen(buf.get(), bufSize), out, size);
  return found;
  HV_GUARD_END
}

HVNRT_C std::uint32_t GetNativeTextFromQuillo(QNOTEHANDLE hNote, const char* name, std::uint32_t maximum,
                                              char* out, std::uint16_t outSize, char) {
  HV_GUARD_BEGIN
  if (!out || outSize == 0) return 0;
  // Limits the read to the caller's maximum and to kValueCap, so the sizes derived from cap below
  // also fit in 16 bits.
  std::size_t cap = std::min<std::size_t>(maximum, kValueCap);
  auto buf = heap(cap + 2);
  if (!buf) return 0;
  // Goes through the wrapper above, so buf already holds native text with inner NULs turned into
  // newlines and must not be translated again.
  std::uint16_t len = hvQSFItemGetText(hNote, name, buf.get(), clampSize(cap + 1));
  if (len == HV_NO_BUFFER) return 0;
  // Takes the smallest of the text length, the room in out less its terminator, and the room that
  // was read into. outSize - 1 cannot wrap, since 0 was turned away at the top.
  std::size_t n = std::min<std::size_t>({len, std::size_t(outSize) - 1, cap + 1});
  std::memcpy(out, buf.get(), n);
  out[n] = 0;
  // This is the length read, not the length copied. With an outSize of 10 and a text of 30 bytes,
  // 9 bytes are copied and 30 is returned, which shows the caller that the text was cut.
  return len;
  HV_GUARD_END
}

// ---- Searches and formulas

HVNRT_C QSTATUS hvQSFSearch(QDBHANDLE hDb, QMEMHANDLE hFormula, const char* viewTitle, std::uint16_t flags,
                            std::uint16_t classMask, const TIMEDATE* since, QSEARCHROUTINE routine, void* ctx,
                            TIMEDATE* until) {
  HV_GUARD_BEGIN
  char tview[kInBuf];
  toPlatform(viewTitle, tview, sizeof tview);
  // A null title stays null. The routine is given to the platform directly, so what it receives
  // during the search has not been translated by this wrapper.
  return QSFSearch(hDb, hFormula, viewTitle ? tview : nullptr, flags, classMask, since, routine, ctx, until);
  HV_GUARD_END
}

// The parameter textLen hides the function of the same name, hence the :: in front of the call
// below. As in that function, 0xFFFF means a NUL-terminated formula.
HVNRT_C QSTATUS hvQSFFormulaCompile(const char* name, std::uint16_t nameLen, const char* text,
                                    std::uint16_t textLen, QMEMHANDLE* hFormula, std::uint16_t* formulaLen,
                                    QSTATUS* compileError, std::uint16_t* line, std::uint16_t* column,
                                    std::uint16_t* offset, std::uint16_t* length) {
  HV_GUARD_BEGIN
  std::size_t len = ::textLen(text, textLen);
  // Room for every character to grow in translation: a formula must never be cut.
  std::size_t size = 2 * len + 1;
  auto buf = heap(size);
  if (!buf) return HV_NO_BUFFER;
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  std::uint16_t tlen = toPlatform(text, len, buf.get(), size);
  return QSFFormulaCompile(name ? tname : nullptr, nameLen, buf.get(), tlen, hFormula, formulaLen,
                           compileError, line, column, offset, length);
  HV_GUARD_END
}

// ---- Directory, names and security

HVNRT_C QSTATUS hvQIFFindView(QDBHANDLE hDb, const char* name, QNOTEID* id) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  // The class and the flags are fixed here, so the caller gives just the name; the two lookups
  // below take the class from the caller instead.
  return QIFFindDesignNoteByFlags(hDb, tname, QNOTE_CLASS_VIEW, "-G40n^", id);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQIFFindDesignNote(QDBHANDLE hDb, const char* name, std::uint16_t noteClass, QNOTEID* id) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  return QIFFindDesignNote(hDb, tname, noteClass, id);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQIFFindPrivateDesignNote(QDBHANDLE hDb, const char* name, std::uint16_t noteClass,
                                           QNOTEID* id) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  return QIFFindPrivateDesignNote(hDb, tname, noteClass, id);
  HV_GUARD_END
}

namespace {
// Length of a run of count NUL-terminated entries, each with its NUL.
std::size_t runLength(const char* list, std::uint16_t count) {
  std::size_t len = 0;
  if (!list) return 0;
  // Each step starts just behind the previous NUL: the entries ab and c give 3 + 2 = 5. The list
  // must really hold count terminated entries, as nothing else stops the scan.
  for (std::uint16_t i = 0; i < count; ++i) len += std::strlen(list + len) + 1;
  return len;
}

// True when count NUL-terminated entries end within the first len bytes of the block.
bool holdsEntries(const char* block, std::size_t len, std::uint16_t count) {
  std::size_t at = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Testing at against len first keeps len - at from wrapping. For ab and c in 5 bytes, at moves
    // from 0 to 3 to 5 and the check passes; with 4 bytes the second search finds no NUL and it
    // fails.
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
  // Drops whatever the caller's pointer held, so that a null list ends as a null pointer with
  // status 0.
  buf.reset();
  if (!list) return 0;
  std::size_t len = runLength(list, count);
  // This is the limit of clampLen. A longer block would be shortened there without notice and lose
  // entries, so it is refused before any translation.
  if (len > 0xFFFE) return QERR_TOO_LARGE;
  // Allows four bytes for each input byte, with kInBuf as the minimum: a run of 100 bytes gets
  // 2,048, a run of 600 gets 2,401.
  std::size_t size = std::max<std::size_t>(4 * len + 1, kInBuf);
  buf = heap(size);
  if (!buf) return QERR_MEMORY;
  std::uint16_t tlen = toPlatform(list, len, buf.get(), size);
  // The check uses the translated length, so a block whose last entries were lost is caught. With
  // a count of 0 it passes, and buf is an empty buffer rather than null.
  return holdsEntries(buf.get(), tlen, count) ? 0 : QERR_TOO_LARGE;
}
}  // namespace

HVNRT_C QSTATUS hvNAMELookup(const char* server, std::uint16_t flags, std::uint16_t nNameSpaces,
                             const char* nameSpaces, std::uint16_t nNames, const char* names,
                             std::uint16_t nItems, const char* items, QMEMHANDLE* hResult) {
  HV_GUARD_BEGIN
  char tserver[kInBuf];
  toPlatform(server, tserver, sizeof tserver);
  // These own the translated runs until the platform call has returned, and they free them on the
  // early returns as well.
  std::unique_ptr<char[]> tspaces, tnames, titems;
  // The first run that cannot be translated ends the call before the platform is reached, so
  // hResult is not written in that case.
  if (QSTATUS st = translateRun(nameSpaces, nNameSpaces, tspaces)) return st;
  if (QSTATUS st = translateRun(names, nNames, tnames)) return st;
  if (QSTATUS st = translateRun(items, nItems, titems)) return st;
  // The counts can be passed on unchanged, because translateRun has checked that each block still
  // holds that many entries.
  return NAMELookup(server ? tserver : nullptr, flags, nNameSpaces, tspaces.get(), nNames, tnames.get(),
                    nItems, titems.get(), hResult);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvNAMEGetTextItem(const void* match, std::uint16_t itemIndex, std::uint16_t valueIndex,
                                  char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  std::size_t bufSize = std::max<std::size_t>(2 * std::size_t(size), 1);
  auto buf = heap(bufSize);
  if (!buf) return QERR_MEMORY;
  if (out && size) out[0] = 0;
  QSTATUS st = NAMEGetTextItem(match, itemIndex, valueIndex, buf.get(), clampSize(bufSize));
  // Translated on success only; after a failure the caller finds the empty string set above.
  if (st == 0) toNative(buf.get(), strnlen(buf.get(), bufSize), out, size);
  return st;
  HV_GUARD_END
}

HVNRT_C QSTATUS hvDNAbbreviate(std::uint32_t flags, const char* templateName, const char* name, char* out,
                               std::uint16_t size, std::uint16_t* len) {
  HV_GUARD_BEGIN
  std::size_t bufSize = std::max<std::size_t>(2 * std::size_t(size), 1);
  auto buf = heap(bufSize);
  if (!buf) return QERR_MEMORY;
  char tname[kInBuf];
  toPlatform(name, tname, sizeof tname);
  if (out && size) out[0] = 0;
  std::uint16_t plen = 0;
  QSTATUS st = DNAbbreviate(flags, templateName, tname, buf.get(), clampSize(bufSize), &plen);
  // The text is measured in the buffer rather than through plen, and this is done even after a
  // failure. The caller's len then receives the native length, which may differ from the
  // platform's.
  std::uint16_t n = toNative(buf.get(), strnlen(buf.get(), bufSize), out, size);
  if (len) *len = n;
  return st;
  HV_GUARD_END
}

HVNRT_C QSTATUS hvDNCanonicalize(std::uint32_t flags, const char* templateName, const char* name, char* out,
                                 std::uint16_t size, std::uint16_t* len) {
  HV_GUARD_BEGIN
  char tname[512], buf[512] = {};
  toPlatform(name, tname, sizeof tname);
  if (out && size) out[0] = 0;
  std::uint16_t plen = 0;
  QSTATUS st = DNCanonicalize(flags, templateName, tname, buf, sizeof buf, &plen);
  std::uint16_t n = toNative(buf, strnlen(buf, sizeof buf), out, size);
  if (len) *len = n;
  return st;
  HV_GUARD_END
}

HVNRT_C QSTATUS hvSECKFMUserInfo(std::uint16_t selector, char* name, std::uint32_t* extra) {
  HV_GUARD_BEGIN
  char buf[kServerBuf] = {};
  // With a null name the platform is asked for the extra value alone.
  QSTATUS st = SECKFMUserInfo(selector, name ? buf : nullptr, extra);
  // No size is passed in, so the caller's name buffer must hold 256 bytes. The same holds for out
  // in hvSECKFMGetUserName.
  if (name) toNative(buf, strnlen(buf, sizeof buf), name, 256);
  return st;
  HV_GUARD_END
}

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
  char tpass[kServerBuf];
  toPlatform(password, tpass, sizeof tpass);
  // A null password is passed as null, not as an empty one. The status is kept in a variable
  // because the buffer has to be wiped before returning.
  QSTATUS st = SECKFMCreatePassword(password ? tpass : nullptr, digest);
  // the clear text does not outlive the call
  volatile char* p = tpass;
  // The writes go through a volatile pointer because a compiler may drop an ordinary clearing of
  // an array that is not read again. The wipe covers this copy; the caller's own password text is
  // not touched.
  for (std::size_t i = 0; i < sizeof tpass; ++i) p[i] = 0;
  return st;
  HV_GUARD_END
}

HVNRT_C int hvGetFirstNab(char* out, std::uint32_t size) {
  HV_GUARD_BEGIN
  if (!out || size == 0) return 1;
  QMEMHANDLE h = 0;
  std::uint16_t count = 0;
  std::uint32_t length = 0;
  // The list comes back as a memory handle that this function has to free. The count and the
  // handle are both tested before the memory is locked.
  QSTATUS st = qcAddressBookList(nullptr, QNAB_FIRST_ONLY, &h, &count, &length);
  bool done = false;
  if (st == 0 && count > 0 && h) {
    const char* list = static_cast<const char*>(qcMemLock(h));
    if (list) {
      // When out is smaller than the list, the text is first translated into tmp and then cut to
      // fit. With a size of 10 and a translated text of 13 bytes, 8 are copied and out[8] ends the
      // text.
      if (size < length) {
        char tmp[256];
        toNative(list, length, tmp, sizeof tmp);
        // Testing for at least 2 keeps size - 2 from wrapping; a size of 1 gives an empty string.
        std::size_t n = size >= 2 ? std::min<std::size_t>(std::strlen(tmp), size - 2) : 0;
        std::memcpy(out, tmp, n);
        out[n] = 0;
      } else {
        toNative(list, length, out, size);
      }
      done = true;
      // The lock is released before the handle is freed below, and list must not be used after
      // this point.
      qcMemUnlock(h);
    }
  }
  // Outside the block above, so the handle is also freed when the list was empty or could not be
  // locked.
  if (h) qcMemFree(h);
  if (!done) {
    // The fallback name is used when no list could be read. strncpy writes no terminator when it
    // has to cut, so the next line sets one: a size of 5 gives "name".
    std::strncpy(out, "names.qsf", size - 1);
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
  // The reported length is held to 161, one less than the buffer. plen starts at 0, so a call that
  // does not set it gives an empty text.
  std::uint16_t n = toNative(buf, std::min<std::size_t>(plen, sizeof buf - 1), out, size);
  if (len) *len = n;
  return st;
  HV_GUARD_END
}

// The unnamed length is not read, so the text must be NUL-terminated. Both a null text and a null
// *text count as empty.
HVNRT_C QSTATUS hvConvertTextToTIMEDATE(const QINTL* intl, const QTFMT* format, char** text, std::uint16_t,
                                        TIMEDATE* td) {
  HV_GUARD_BEGIN
  char buf[kTimeBuf];
  std::uint16_t tlen = toPlatform(text ? *text : nullptr, buf, sizeof buf);
  // The platform takes the address of a text pointer, so it is given a local one into buf. The
  // caller's *text keeps its value and does not show where the conversion stopped.
  char* p = buf;
  return ConvertTextToTIMEDATE(intl, format, &p, tlen, td);
  HV_GUARD_END
}

HVNRT_C QBOOL hvOSGetEnvironmentString(const char* name, char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  size = std::min<std::uint16_t>(size, 256);
  char tname[kInBuf], buf[512] = {};
  toPlatform(name, tname, sizeof tname);
  if (out && size) out[0] = 0;
  QBOOL set = OSGetEnvironmentString(tname, buf, static_cast<std::uint16_t>(2 * size));
  if (set) toNative(buf, strnlen(buf, sizeof buf), out, size);
  return set ? 1 : 0;
  HV_GUARD_END
}

HVNRT_C void hvOSSetEnvironmentVariable(const char* name, const char* value) {
  HV_GUARD_BEGIN
  char tname[kInBuf], tvalue[kPathOut];
  toPlatform(name, tname, sizeof tname);
  toPlatform(value, tvalue, sizeof tvalue);
  // A null value is passed as null, so the platform can tell it from setting an empty value.
  OSSetEnvironmentVariable(tname, value ? tvalue : nullptr);
  HV_GUARD_END
}

HVNRT_C std::uint16_t hvOSGetDataDirectory(char* out) {
  HV_GUARD_BEGIN
  char buf[2 * QMAXPATH] = {};
  std::uint16_t len = OSGetDataDirectory(buf);
  // out must have room for QMAXPATH bytes, since no size is passed in. The result is the length of
  // the native text.
  return toNative(buf, std::min<std::size_t>(len, sizeof buf - 1), out, QMAXPATH);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvOSPathNetConstruct(const char* port, const char* server, const char* file, char* out) {
  HV_GUARD_BEGIN
  char tport[kInBuf], tserver[kServerBuf], tfile[kInBuf], buf[2 * QMAXPATH] = {};
  toPlatform(port, tport, sizeof tport);
  toPlatform(server, tserver, sizeof tserver);
  toPlatform(file, tfile, sizeof tfile);
  // Port and server may be missing and then stay null; a missing file becomes an empty string.
  QSTATUS st = OSPathNetConstruct(port ? tport : nullptr, server ? tserver : nullptr, tfile, buf);
  // On failure out is not written at all, so the caller has to check the status before reading it.
  if (st == 0) toNative(buf, strnlen(buf, sizeof buf), out, QMAXPATH);
  return st;
  HV_GUARD_END
}

HVNRT_C QSTATUS hvOSPathNetParse(const char* path, char* port, char* server, char* file) {
  HV_GUARD_BEGIN
  char tpath[kPathOut];
  toPlatform(path, tpath, sizeof tpath);
  char p[kPathOut] = {}, s[kPathOut] = {}, f[kPathOut] = {};
  if (port) port[0] = 0;
  if (server) server[0] = 0;
  if (file) file[0] = 0;
  QSTATUS st = OSPathNetParse(tpath, port ? p : nullptr, server ? s : nullptr, file ? f : nullptr);
  // Handled like the outputs of hvQSFDbPathGet: each buffer given must hold kPathOut bytes and
  // receives an empty string if the platform wrote nothing for it.
  if (port) toNative(p, strnlen(p, sizeof p), port, kPathOut);
  if (server) toNative(s, strnlen(s, sizeof s), server, kPathOut);
  if (file) toNative(f, strnlen(f, sizeof f), file, kPathOut);
  return st;
  HV_GUARD_END
}

// Strings of a module other than 0 are loaded straight into the caller's buffer without
// translation. Only those of module 0 go through the buffers below.
HVNRT_C std::uint16_t hvOSLoadString(QHANDLE module, QSTATUS code, char* out, std::uint16_t size) {
  HV_GUARD_BEGIN
  if (module != 0) return OSLoadString(module, code, out, size);
  char local[2048] = {};
  std::unique_ptr<char[]> big;
  char* buf = local;
  std::size_t bufSize = sizeof local;
  // Sizes below 2,048 are served from the stack with the full local buffer, and the translation
  // back then cuts the text to the caller's size. From 2,048 up, a heap buffer of the caller's
  // size is used.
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

HVNRT_C std::uint16_t hvOSTranslate(std::uint16_t mode, const char* in, std::uint16_t inLen, char* out,
                                    std::uint16_t size) {
  HV_GUARD_BEGIN
  if (out && size) std::memset(out, 0, size);
  // The caller picks the direction through mode. Unlike in toPlatform and toNative, inLen is not
  // clamped, so 0xFFFF reaches the platform as it is.
  return OSTranslate(mode, in, inLen, out, size);
  HV_GUARD_END
}

// ---- Rich text

// ---- Access lists, statistics, status lines, the server log and rich text

HVNRT_C QSTATUS hvACLAddEntry(QHANDLE hAcl, const char* name, std::uint16_t level,
                              const std::uint8_t privileges[ACL_PRIVILEGES_SIZE], std::uint16_t flags) {
  HV_GUARD_BEGIN
  char tname[kServerBuf];
  toPlatform(name, tname, sizeof tname);
  return ACLAddEntry(hAcl, tname, level, privileges, flags);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvStatUpdate(const char* facility, const char* name, std::uint16_t flags, std::uint16_t type,
                             const void* value) {
  HV_GUARD_BEGIN
  char tfac[kInBuf], tname[kInBuf], tvalue[kInBuf];
  toPlatform(facility, tfac, sizeof tfac);
  toPlatform(name, tname, sizeof tname);
  // The type decides how value is read: a text is a NUL-terminated string to translate, while
  // other types are passed on as a bare pointer that this wrapper does not look into.
  if (type == STAT_TYPE_TEXT) {
    toPlatform(static_cast<const char*>(value), tvalue, sizeof tvalue);
    return StatUpdate(tfac, tname, flags, type, value ? tvalue : nullptr);
  }
  return StatUpdate(tfac, tname, flags, type, value);
  HV_GUARD_END
}

HVNRT_C void hvStatDelete(const char* facility, const char* name) {
  HV_GUARD_BEGIN
  char tfac[kInBuf], tname[kInBuf];
  toPlatform(facility, tfac, sizeof tfac);
  toPlatform(name, tname, sizeof tname);
  StatDelete(tfac, tname);
  HV_GUARD_END
}

HVNRT_C void hvStatToText(const char* facility, const char* name, std::uint16_t type, const void* value,
                          char* nameOut, std::uint16_t nameSize, char* valueOut, std::uint16_t valueSize) {
  HV_GUARD_BEGIN
  auto nbuf = heap(std::size_t(nameSize) + 1);
  auto vbuf = heap(std::size_t(valueSize) + 1);
  // The function returns nothing, so a lack of memory shows up as two empty outputs, even if just
  // one of the buffers was missing.
  if (!nbuf || !vbuf) {
    if (nameOut && nameSize) nameOut[0] = 0;
    if (valueOut && valueSize) valueOut[0] = 0;
    return;
  }
  // The added byte keeps either buffer from having no bytes. At a size of 65,535 the sum no longer
  // fits in 16 bits, and clampSize announces 65,535 instead of 0.
  StatToText(facility, name, type, value, nbuf.get(), clampSize(std::size_t(nameSize) + 1), vbuf.get(),
             clampSize(std::size_t(valueSize) + 1));
  toNative(nbuf.get(), std::strlen(nbuf.get()), nameOut, nameSize);
  toNative(vbuf.get(), std::strlen(vbuf.get()), valueOut, valueSize);
  HV_GUARD_END
}

HVNRT_C void hvStatTraverse(const char* facility, const char* name, QSTATROUTINE routine, void* ctx) {
  HV_GUARD_BEGIN
  char tfac[kInBuf], tname[kInBuf];
  toPlatform(facility, tfac, sizeof tfac);
  toPlatform(name, tname, sizeof tname);
  // A null facility or name stays null, so the platform can tell it from an empty one. The routine
  // is called by the platform directly and its arguments are not translated here.
  StatTraverse(facility ? tfac : nullptr, name ? tname : nullptr, routine, ctx);
  HV_GUARD_END
}

HVNRT_C void hvAddInSetStatusText(const char* text) {
  HV_GUARD_BEGIN
  char ttext[kInBuf];
  toPlatform(text, ttext, sizeof ttext);
  // A null text arrives as an empty string, as it does in the status line wrappers that follow.
  AddInSetStatusText(ttext);
  HV_GUARD_END
}

HVNRT_C void hvAddInSetStatusLine(QHANDLE line, const char* text) {
  HV_GUARD_BEGIN
  char ttext[kInBuf];
  toPlatform(text, ttext, sizeof ttext);
  AddInSetStatusLine(line, ttext);
  HV_GUARD_END
}

HVNRT_C QHANDLE hvAddInCreateStatusLine(const char* taskName) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  toPlatform(taskName, tname, sizeof tname);
  return AddInCreateStatusLine(tname);
  HV_GUARD_END
}

HVNRT_C void hvAddInLogMessageText(const char* text, QSTATUS status) {
  HV_GUARD_BEGIN
  std::size_t len = text ? std::strlen(text) : 0;
  std::size_t size = 2 * len + 1;
  auto buf = heap(size);
  // With no memory the message is dropped, and the caller is not told.
  if (!buf) return;
  toPlatform(text, len, buf.get(), size);
  // The platform writes this argument as it stands; it is data, never a format.
  AddInLogMessageText(buf.get(), status);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvAddInLogMsg(std::uint16_t code, const char* text) {
  HV_GUARD_BEGIN
  char ttext[kInBuf];
  toPlatform(text, ttext, sizeof ttext);
  return AddInLogMsg(code, 0, ttext);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvCompoundTextCreate(QNOTEHANDLE hNote, const char* itemName, QHANDLE* ctx) {
  HV_GUARD_BEGIN
  char tname[kInBuf];
  toPlatform(itemName, tname, sizeof tname);
  return CompoundTextCreate(hNote, tname, ctx);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvCompoundTextDefineStyle(QHANDLE ctx, const char* styleName, const QCOMPOUNDSTYLE* style,
                                          std::uint32_t* styleId) {
  HV_GUARD_BEGIN
  char tname[72];
  // The style name gets a buffer of 72 bytes, far smaller than the one used for item names.
  toPlatform(styleName, tname, sizeof tname);
  return CompoundTextDefineStyle(ctx, tname, style, styleId);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvCompoundTextAddTextExt(QHANDLE ctx, std::uint32_t styleId, std::uint32_t fontId,
                                         const char* text, std::uint32_t len, const char* lineDelimiter,
                                         std::uint32_t flags, void* table) {
  HV_GUARD_BEGIN
  char tdelim[kInBuf];
  toPlatform(lineDelimiter, tdelim, sizeof tdelim);
  const char* delim = lineDelimiter ? tdelim : nullptr;
  // With the lowest flag bit set, len is ignored: the text is measured up to its NUL and
  // translated into a buffer of kServerBuf bytes. Otherwise exactly len bytes are taken, up to
  // 65,534, and no terminator is needed.
  if (flags & 1) {
    char ttext[kServerBuf];
    std::uint16_t tlen = toPlatform(text, ttext, sizeof ttext);
    return CompoundTextAddTextExt(ctx, styleId, fontId, ttext, tlen, delim, flags, table);
  }
  std::size_t n = text ? std::min<std::size_t>(len, 0xFFFE) : 0;
  // At the upper limit this comes to 131,069 bytes, more than a 16-bit size can express, so
  // toPlatform announces 65,535 of them.
  std::size_t size = 2 * n + 1;
  auto buf = heap(size);
  if (!buf) return QERR_MEMORY;
  std::uint16_t tlen = toPlatform(text, n, buf.get(), size);
  return CompoundTextAddTextExt(ctx, styleId, fontId, buf.get(), tlen, delim, flags, table);
  HV_GUARD_END
}

// Just the first byte of lineDelimiter counts: a delimiter of two characters is cut to one, an
// empty one stays empty and null stays null. The unnamed argument is not passed on.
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
  char tserver[kServerBuf], tcommand[kInBuf];
  toPlatform(server, tserver, sizeof tserver);
  toPlatform(command, tcommand, sizeof tcommand);
  // The reply comes back as a memory handle just as the platform made it; its text is not
  // translated here.
  return QSFRemoteConsole(server ? tserver : nullptr, tcommand, hReply);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFGetServerLatency(const char* server, std::uint32_t timeoutMs,
                                      std::uint32_t* clientToServer, std::uint32_t* serverToClient,
                                      std::uint16_t* version) {
  HV_GUARD_BEGIN
  char tserver[kServerBuf];
  toPlatform(server, tserver, sizeof tserver);
  return QSFGetServerLatency(server ? tserver : nullptr, timeoutMs, clientToServer, serverToClient, version);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvQSFGetServerStats(const char* server, const char* facility, const char* name,
                                    QMEMHANDLE* hText, std::uint32_t* len) {
  HV_GUARD_BEGIN
  char tserver[kServerBuf];
  toPlatform(server, tserver, sizeof tserver);
  // Room for every character to grow in translation.
  std::size_t flen = facility ? std::strlen(facility) : 0, nlen = name ? std::strlen(name) : 0;
  // Even a null or empty text gets a buffer of 1 byte, so a null pointer below can only mean a
  // lack of memory.
  auto tfac = heap(2 * flen + 1), tname = heap(2 * nlen + 1);
  if (!tfac || !tname) return QERR_MEMORY;
  toPlatform(facility, flen, tfac.get(), 2 * flen + 1);
  toPlatform(name, nlen, tname.get(), 2 * nlen + 1);
  // The original pointers decide what is passed, since the buffers exist for null arguments too.
  return QSFGetServerStats(server ? tserver : nullptr, facility ? tfac.get() : nullptr,
                           name ? tname.get() : nullptr, hText, len);
  HV_GUARD_END
}

HVNRT_C QSTATUS hvNSPingServer(const char* server, std::uint32_t* loadIndex, std::uint32_t* tasks) {
  HV_GUARD_BEGIN
  char tserver[kServerBuf];
  toPlatform(server, tserver, sizeof tserver);
  // A null server is passed as null and not as an empty name, as in the other calls of this group.
  return NSPingServer(server ? tserver : nullptr, loadIndex, tasks);
  HV_GUARD_END
}
