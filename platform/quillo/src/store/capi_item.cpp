// capi_item: the C calls on the items of an in-memory note.
#include <quillo/nquillo.h>

#include <cmath>
#include <cstring>

#include "os/text.h"
#include "store/db.h"
#include "store/values.h"

using namespace quillo;
using namespace quillo::store;

namespace {

// A length of 0xFFFF marks a NUL-terminated name. With another length the name ends at the first
// NUL or after len bytes, whichever comes first, so "Form" with length 10 gives "Form" and "FormX"
// with length 4 gives "Form" as well.
std::string nameOf(const char* name, uint16_t len) {
  if (!name) return {};
  return len == 0xFFFF ? std::string(name) : std::string(name, strnlen(name, len));
}

// The separator goes in before each entry but the first, so one entry comes back unchanged and an
// empty vector gives an empty string.
std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += sep;
    s += v[i];
  }
  return s;
}

// Replaces every item of that name by one item (summary flag), keeping the place of the first.
QSTATUS setItem(QNOTEHANDLE h, const char* name, uint16_t type, std::vector<uint8_t> value) {
  if (!name || !*name) return QERR_BAD_ARG;
  // Both argument checks come before the note is looked up or touched, so a refused value leaves
  // the old items in place.
  if (value.size() > QITEM_MAX_VALUE) return QERR_TOO_LARGE;
  QSTATUS st;
  auto n = findNote(h, st);
  if (!n) return st;
  // The position must be taken before the removal. Since findItem gives the first match, nothing
  // ahead of it is removed and the index still fits afterwards: with X, A, Y, A the index is 1,
  // the removal leaves X, Y, and the new A goes back between them.
  int at = n->findItem(name);
  n->removeItems(name);
  Item it{name, type, QITEM_SUMMARY, std::move(value)};
  // A negative index means the name is new to the note, and the item then goes to the end.
  if (at < 0 || static_cast<size_t>(at) > n->items.size())
    n->items.push_back(std::move(it));
  else
    n->items.insert(n->items.begin() + at, std::move(it));
  n->changed();
  return 0;
}

// The pointer goes into n.items and holds only until that vector changes. A null name counts as an
// absent item, which spares the getters a check of their own.
const Item* firstItem(const Note& n, const char* name) {
  if (!name) return nullptr;
  int i = n.findItem(name);
  return i < 0 ? nullptr : &n.items[static_cast<size_t>(i)];
}

std::optional<std::vector<std::string>> textsOf(const Item& it) {
  if (auto t = decodeTexts(it.type, it.value)) return t;
  return std::nullopt;
}

// Looks for the name from index `from` onwards, which lets QSFItemInfo start at 0 and
// QSFItemInfoNext resume behind an earlier hit. Each output pointer may be null and is then
// skipped.
QSTATUS infoFrom(Note& n, size_t from, const std::string& name, QBLOCKID* item, uint16_t* type,
                 QBLOCKID* value, uint32_t* valueLen) {
  int i = n.findItem(name, from);
  if (i < 0) return QERR_ITEM_NOT_FOUND;
  // the raw values are laid out for a caller of the blocks only: a look for the item's presence or type
  // copies nothing
  if (item || value) n.buildPool();
  const Item& it = n.items[static_cast<size_t>(i)];
  // The offset of an item's block is its index in n.items, not a byte position; QSFItemInfoNext
  // and qcNoteExtractAttachment read it back that way. A value's block carries a byte offset into
  // the pool instead.
  if (item) *item = QBLOCKID{n.pool, static_cast<uint32_t>(i)};
  if (type) *type = it.type;
  if (value) *value = QBLOCKID{n.pool, n.poolOffsets[static_cast<size_t>(i)]};
  // The length reported is that of the value as laid out in the pool, two bytes more than it.value
  // holds: 8 stored bytes are reported as 10. QSFItemScan passes its lengths by the same rule.
  if (valueLen) *valueLen = static_cast<uint32_t>(it.value.size() + 2);
  return 0;
}

}  // namespace

extern "C" {

// Returns 1 when the first item of that name yields a number. A null out turns the call into a
// test, and on failure *out keeps what it had.
QUILLO_API QBOOL QSFItemGetNumber(QNOTEHANDLE hNote, const char* name, double* out) {
  QSTATUS st;
  Note* n = noteFor(hNote, st);
  if (!n) return 0;
  const Item* it = firstItem(*n, name);
  if (!it) return 0;
  const std::optional<double> v = firstNumber(it->type, it->value);
  if (!v) return 0;
  if (out) *out = *v;
  return 1;
}

QUILLO_API QSTATUS QSFItemSetNumber(QNOTEHANDLE hNote, const char* name, const double* value) {
  if (!value) return QERR_BAD_ARG;
  return setItem(hNote, name, QTYPE_NUMBER, encodeNumbers({*value}));
}

// Fractions are cut towards zero and values out of range are clamped: 2.9 gives 2, -2.9 gives -2
// and 3e9 gives 2147483647. A missing number, a NaN or an infinity gives the default.
QUILLO_API int32_t QSFItemGetLong(QNOTEHANDLE hNote, const char* name, int32_t defaultValue) {
  double d;
  // The order of the two tests matters: d has no value until QSFItemGetNumber has returned 1.
  if (!QSFItemGetNumber(hNote, name, &d) || !std::isfinite(d)) return defaultValue;
  d = std::trunc(d);
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(d);
}

QUILLO_API QBOOL QSFItemGetTime(QNOTEHANDLE hNote, const char* name, TIMEDATE* out) {
  QSTATUS st;
  Note* n = noteFor(hNote, st);
  if (!n) return 0;
  const Item* it = firstItem(*n, name);
  if (!it) return 0;
  std::vector<TIMEDATE> s;
  std::vector<std::pair<TIMEDATE, TIMEDATE>> r;
  if (!decodeTimes(it->type, it->value, s, r)) return 0;
  // A single time wins over a range; with ranges alone, the start of the first one is the answer.
  // An item that decodes to neither counts as having no time.
  if (!s.empty()) {
    if (out) *out = s[0];
  } else if (!r.empty()) {
    if (out) *out = r[0].first;
  } else {
    return 0;
  }
  return 1;
}

QUILLO_API QSTATUS QSFItemSetTime(QNOTEHANDLE hNote, const char* name, const TIMEDATE* value) {
  if (!value) return QERR_BAD_ARG;
  std::vector<uint8_t> v;
  putTime(v, *value);
  return setItem(hNote, name, QTYPE_TIME, std::move(v));
}

QUILLO_API QSTATUS QSFItemSetText(QNOTEHANDLE hNote, const char* name, const char* text, uint16_t len) {
  // A null text is accepted with length 0 alone, and then stores an empty text; with 0xFFFF it is
  // refused too.
  if (!text && len) return QERR_BAD_ARG;
  // An explicit length is copied in full, NULs included, unlike a name in nameOf, so the caller
  // must have len readable bytes.
  std::string t = !text ? std::string() : (len == 0xFFFF ? std::string(text) : std::string(text, len));
  return setItem(hNote, name, QTYPE_TEXT, encodeText(t));
}

QUILLO_API uint16_t QSFItemGetText(QNOTEHANDLE hNote, const char* name, char* out, uint16_t size) {
  // Set first so that each early return below leaves an empty string in the caller's buffer.
  if (out && size) out[0] = 0;
  QSTATUS st;
  Note* n = noteFor(hNote, st);
  if (!n) return 0;
  const Item* it = firstItem(*n, name);
  if (!it) return 0;
  // A text or a text list is joined in place: no entries to render and join first.
  if (TextEntries texts; texts.read(it->type, it->value)) {
    if (!out || size == 0) return 0;
    size_t len = 0;
    // One byte is held back for the terminator. With the entries "ab" and "cd" and a size of 6,
    // "ab" and "; " bring len to 4, one more byte fits, and the caller gets "ab; c" with a result
    // of 5.
    for (size_t i = 0; i < texts.size() && len + 1 < size; ++i) {
      if (i) len += os::text::copyTo(out + len, size - len, std::string_view("; "));
      if (len + 1 < size) len += os::text::copyTo(out + len, size - len, texts.next());
    }
    // Needed for the cases in which the loop copied nothing: a size of 1, or a list without
    // entries.
    out[len] = 0;
    return static_cast<uint16_t>(len);
  }
  return static_cast<uint16_t>(os::text::copyTo(out, size, joined(renderValues(*it), "; ")));
}

// Replaces the items of that name by a list of one entry. A null entry with length 0 makes one
// empty entry, not an empty list.
QUILLO_API QSTATUS QSFItemCreateTextList(QNOTEHANDLE hNote, const char* name, const char* entry,
                                         uint16_t len) {
  if (!entry && len) return QERR_BAD_ARG;
  std::string e = !entry ? std::string() : (len == 0xFFFF ? std::string(entry) : std::string(entry, len));
  return setItem(hNote, name, QTYPE_TEXT_LIST, encodeTextList({e}));
}

QUILLO_API QSTATUS QSFItemAppendTextList(QNOTEHANDLE hNote, const char* name, const char* entry, uint16_t len,
                                         QBOOL allowDuplicates) {
  if (!name || !*name || (!entry && len)) return QERR_BAD_ARG;
  QSTATUS st;
  auto n = findNote(hNote, st);
  if (!n) return st;
  std::string e = !entry ? std::string() : (len == 0xFFFF ? std::string(entry) : std::string(entry, len));
  int i = n->findItem(name);
  // A missing item is no error: the first append creates the list.
  if (i < 0) return setItem(hNote, name, QTYPE_TEXT_LIST, encodeTextList({e}));
  Item& it = n->items[static_cast<size_t>(i)];
  auto list = textsOf(it);
  if (!list) return QERR_ITEM_TYPE;
  // The comparison is exact, byte for byte. An entry already present is reported as success and
  // leaves the note unchanged.
  if (!allowDuplicates)
    for (const auto& x : *list)
      if (x == e) return 0;
  // Keeps the entry count within the 16 bits that QSFItemGetTextListEntries returns.
  if (list->size() >= 0xFFFF) return QERR_TOO_LARGE;
  list->push_back(e);
  auto v = encodeTextList(*list);
  if (v.size() > QITEM_MAX_VALUE) return QERR_TOO_LARGE;
  // Reached after the size checks, so a refused append leaves the item as it was. A plain text
  // item becomes a list here, its text being the first entry; its flags and place stay.
  it.type = QTYPE_TEXT_LIST;
  it.value = std::move(v);
  n->changed();
  return 0;
}

// A result of 0 covers a bad handle, a missing item, an item that is no text and a list without
// entries alike.
QUILLO_API uint16_t QSFItemGetTextListEntries(QNOTEHANDLE hNote, const char* name) {
  QSTATUS st;
  Note* n = noteFor(hNote, st);
  if (!n) return 0;
  const Item* it = firstItem(*n, name);
  if (!it) return 0;
  TextEntries texts;
  return texts.read(it->type, it->value) ? static_cast<uint16_t>(texts.size()) : 0;
}

QUILLO_API uint16_t QSFItemGetTextListEntry(QNOTEHANDLE hNote, const char* name, uint16_t index, char* out,
                                            uint16_t size) {
  if (out && size) out[0] = 0;
  QSTATUS st;
  Note* n = noteFor(hNote, st);
  if (!n) return 0;
  const Item* it = firstItem(*n, name);
  if (!it) return 0;
  TextEntries texts;
  if (!texts.read(it->type, it->value) || index >= texts.size()) return 0;
  // The reader hands out entries in order, so those before the zero-based index are read and
  // dropped.
  for (uint16_t i = 0; i < index; ++i) texts.next();
  return static_cast<uint16_t>(os::text::copyTo(out, size, texts.next()));
}

// Unlike QSFItemGetText, this gathers the values of all items of that name, in note order. Items
// holding "a", "b" and then "c" give "a,b,c" with a comma as separator; a zero separator stands
// for "; ".
QUILLO_API uint16_t QSFItemConvertToText(QNOTEHANDLE hNote, const char* name, char* out, uint16_t size,
                                         char separator) {
  if (out && size) out[0] = 0;
  QSTATUS st;
  Note* n = noteFor(hNote, st);
  if (!n || !name) return 0;
  std::string sep = separator ? std::string(1, separator) : std::string("; ");
  std::vector<std::string> all;
  bool any = false;
  for (const auto& it : n->items) {
    if (!equalFolded(it.name, name)) continue;
    any = true;
    auto v = renderValues(it);
    all.insert(all.end(), v.begin(), v.end());
  }
  if (!any) return 0;
  return static_cast<uint16_t>(os::text::copyTo(out, size, joined(all, sep)));
}

QUILLO_API QSTATUS QSFItemInfo(QNOTEHANDLE hNote, const char* name, uint16_t nameLen, QBLOCKID* item,
                               uint16_t* type, QBLOCKID* value, uint32_t* valueLen) {
  if (!name) return QERR_BAD_ARG;
  QSTATUS st;
  Note* n = noteFor(hNote, st);
  if (!n) return st;
  return infoFrom(*n, 0, nameOf(name, nameLen), item, type, value, valueLen);
}

QUILLO_API QSTATUS QSFItemInfoNext(QNOTEHANDLE hNote, QBLOCKID prevItem, const char* name, uint16_t nameLen,
                                   QBLOCKID* item, uint16_t* type, QBLOCKID* value, uint32_t* valueLen) {
  if (!name) return QERR_BAD_ARG;
  QSTATUS st;
  Note* n = noteFor(hNote, st);
  if (!n) return st;
  // An offset means something only in the pool it was given for, so a block from another note or
  // an earlier pool is refused. The search then resumes one index on: offset 3 starts at item 4.
  if (prevItem.pool != n->pool) return QERR_BAD_ARG;
  return infoFrom(*n, prevItem.offset + 1u, nameOf(name, nameLen), item, type, value, valueLen);
}

QUILLO_API QSTATUS QSFItemDelete(QNOTEHANDLE hNote, const char* name, uint16_t nameLen) {
  if (!name) return QERR_BAD_ARG;
  QSTATUS st;
  auto n = findNote(hNote, st);
  if (!n) return st;
  return n->removeItems(nameOf(name, nameLen)) ? 0 : QERR_ITEM_NOT_FOUND;
}

// Adds an item without looking for others of the same name, so a note can hold several; setItem
// replaces them instead. The flags are the caller's.
QUILLO_API QSTATUS QSFItemAppend(QNOTEHANDLE hNote, uint16_t flags, const char* name, uint16_t nameLen,
                                 uint16_t type, const void* value, uint32_t valueLen) {
  if (!name || (!value && valueLen)) return QERR_BAD_ARG;
  if (valueLen > QITEM_MAX_VALUE) return QERR_TOO_LARGE;
  QSTATUS st;
  auto n = findNote(hNote, st);
  if (!n) return st;
  std::string nm = nameOf(name, nameLen);
  if (nm.empty()) return QERR_BAD_ARG;
  Item it;
  it.name = nm;
  it.type = type;
  it.flags = flags;
  if (valueLen) {
    auto p = static_cast<const uint8_t*>(value);
    it.value.assign(p, p + valueLen);
  }
  // The bytes are checked against the declared type before the note is touched, since the decoders
  // will later read them by that type.
  if (!wellFormed(type, it.value)) return QERR_BAD_ARG;
  n->items.push_back(std::move(it));
  n->changed();
  return 0;
}

QUILLO_API QSTATUS QSFItemScan(QNOTEHANDLE hNote, QITEMSCANROUTINE routine, void* ctx) {
  if (!routine) return QERR_BAD_ARG;
  QSTATUS st;
  auto n = findNote(hNote, st);
  if (!n) return st;
  // Must come before the look-up of the block and the copy of the offsets, as both depend on what
  // it lays out.
  n->buildPool();
  auto block = rt::find<rt::MemBlock>(n->pool);
  if (!block) return QERR_INTERNAL;
  // a copy: the routine may change the note
  std::vector<Item> items = n->items;
  // The callback's value pointers go into this local copy, so they are good only until the scan
  // returns; a routine that wants to keep a value must copy it.
  std::vector<uint8_t> pool = block->bytes;
  std::vector<uint32_t> offs = n->poolOffsets;
  for (size_t i = 0; i < items.size(); ++i) {
    QSTATUS r = routine(0, items[i].flags, items[i].name.data(), static_cast<uint16_t>(items[i].name.size()),
                        pool.data() + offs[i], static_cast<uint32_t>(items[i].value.size() + 2), ctx);
    // A non-zero result from the routine ends the scan and becomes the result of the call.
    if (r) return r;
  }
  return 0;
}
}
