// richtext: rich-text values built from plain text: composite conversion and compound-text contexts.
#include <quillo/nquillo.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "store/db.h"

using namespace quillo;
using namespace quillo::store;

namespace {

// Turns plain text into composite bytes: a run of records, each with an 8-byte header (kind, a
// zero u16, payload length) before its payload. ConvertItemToComposite does this in one call for a
// text value held in a memory block. A CompoundCtx gathers records over several calls instead: it
// is created for a note and item name, takes styles and text in call order, and is ended by finish
// or discard. The note's items are touched only by finish.
void record(std::vector<uint8_t>& out, uint16_t kind, const std::vector<uint8_t>& payload) {
  putU16(out, kind);
  putU16(out, 0);
  putU32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

// Paragraphs of `text` split at `delim`, each one paragraph record and one run in `fontId`.
void paragraphs(std::vector<uint8_t>& out, std::string_view text, std::string_view delim, uint16_t style,
                uint32_t fontId, bool stripTabs) {
  size_t b = 0;
  while (true) {
    // An empty delimiter makes the whole text one paragraph. A delimiter at the very end yields a
    // last empty one: "a\nb\n" split at "\n" gives "a", "b" and "".
    size_t e = delim.empty() ? std::string_view::npos : text.find(delim, b);
    std::string piece(text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    // Line-break characters left in a piece are dropped, whatever the delimiter: split at "\r\n",
    // the text "a\nb" becomes the single paragraph "ab".
    std::erase(piece, '\r');
    std::erase(piece, '\n');
    if (stripTabs) std::erase(piece, '\t');
    std::vector<uint8_t> p;
    putU16(p, style);
    record(out, 1, p);
    std::vector<uint8_t> run;
    putU32(run, fontId);
    // The run header repeats two parts of the font id: 0x00030A01 gives 3 and 0x0A. Together with
    // the id it takes 8 bytes, which richPlain in values.cpp skips.
    putU16(run, static_cast<uint16_t>((fontId >> 16) & 0x0F));
    putU16(run, static_cast<uint16_t>((fontId >> 8) & 0xFF));
    run.insert(run.end(), piece.begin(), piece.end());
    record(out, 2, run);
    if (e == std::string_view::npos) break;
    b = e + delim.size();
  }
}

class CompoundCtx : public rt::Object {
 public:
  // Kept as a handle and looked up again at finish, which fails if the note can no longer be
  // found.
  QNOTEHANDLE note = 0;
  std::string item;
  // Counts up from 1, so the first defined style never gets id 0.
  uint32_t nextStyle = 1;
  std::vector<uint8_t> bytes;
};

}  // namespace

extern "C" {

QUILLO_API QSTATUS ConvertItemToComposite(QBLOCKID textValue, uint32_t valueLen, uint32_t fontId,
                                          const char* lineDelimiter, uint16_t flags, QMEMHANDLE* hComposite,
                                          uint32_t* compositeLen, void*, uint32_t, uint32_t) {
  if (!hComposite) return QERR_BAD_ARG;
  *hComposite = 0;
  auto pool = rt::find<rt::MemBlock>(textValue.pool);
  if (!pool) return QERR_BAD_HANDLE;
  // The offset is tested first so that the subtraction cannot wrap: in a block of 16 bytes, offset
  // 10 allows a valueLen of 2 to 6. The lower bound covers the u16 type in front of the text.
  if (valueLen < 2 || textValue.offset > pool->bytes.size() ||
      valueLen > pool->bytes.size() - textValue.offset)
    return QERR_BAD_ARG;
  const uint8_t* p = pool->bytes.data() + textValue.offset;
  if (getU16(p) != QTYPE_TEXT) return QERR_ITEM_TYPE;
  std::string_view text(reinterpret_cast<const char*>(p + 2), valueLen - 2);
  std::vector<uint8_t> out;
  paragraphs(out, text, lineDelimiter ? lineDelimiter : "\n", 0, fontId, flags & 1);
  // The length has to be read before the bytes are moved into the block.
  if (compositeLen) *compositeLen = static_cast<uint32_t>(out.size());
  *hComposite = rt::newBlock(std::move(out));
  return 0;
}

QUILLO_API QSTATUS CompoundTextCreate(QNOTEHANDLE hNote, const char* itemName, QHANDLE* ctx) {
  if (!itemName || !*itemName || !ctx) return QERR_BAD_ARG;
  QSTATUS st;
  if (!findNote(hNote, st)) return st;
  auto c = std::make_shared<CompoundCtx>();
  c->note = hNote;
  c->item = itemName;
  *ctx = rt::addObject(std::move(c));
  return 0;
}

QUILLO_API void qcCompoundStyleInit(QCOMPOUNDSTYLE* style) {
  if (style) *style = QCOMPOUNDSTYLE{0, 0, 0, 0};
}

QUILLO_API QSTATUS CompoundTextDefineStyle(QHANDLE ctx, const char* styleName, const QCOMPOUNDSTYLE* style,
                                           uint32_t* styleId) {
  auto c = rt::find<CompoundCtx>(ctx);
  if (!c) return QERR_BAD_HANDLE;
  if (!style || !styleId) return QERR_BAD_ARG;
  std::string name = styleName ? styleName : "";
  if (name.size() > 0xFFFF) return QERR_TOO_LARGE;
  uint32_t id = c->nextStyle++;
  std::vector<uint8_t> p;
  putU16(p, static_cast<uint16_t>(id));
  putU16(p, static_cast<uint16_t>(name.size()));
  p.insert(p.end(), name.begin(), name.end());
  record(c->bytes, 3, p);
  *styleId = id;
  return 0;
}

QUILLO_API QSTATUS CompoundTextAddTextExt(QHANDLE ctx, uint32_t styleId, uint32_t fontId, const char* text,
                                          uint32_t len, const char* lineDelimiter, uint32_t flags, void*) {
  auto c = rt::find<CompoundCtx>(ctx);
  if (!c) return QERR_BAD_HANDLE;
  if (!text) return QERR_BAD_ARG;
  std::string body;
  // With flag 1 `text` is the path of a file whose whole content is added, and `len` is not used.
  if (flags & 1) {
    std::ifstream in(text, std::ios::binary);
    if (!in) return QERR_NOEXIST;
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    body.assign(text, len == 0xFFFFFFFFu ? std::strlen(text) : len);
  }
  std::vector<uint8_t> out;
  paragraphs(out, body, lineDelimiter ? lineDelimiter : "\r\n", static_cast<uint16_t>(styleId), fontId,
             false);
  // Checked before anything is appended, so a refused call leaves the context as it was.
  if (c->bytes.size() + out.size() > QITEM_MAX_VALUE) return QERR_TOO_LARGE;
  c->bytes.insert(c->bytes.end(), out.begin(), out.end());
  return 0;
}

QUILLO_API QSTATUS qcCompoundTextFinish(QHANDLE ctx) {
  auto c = rt::find<CompoundCtx>(ctx);
  if (!c) return QERR_BAD_HANDLE;
  // The handle is spent from here on, also when a later step fails; `c` is still read below.
  rt::removeObject(ctx);
  QSTATUS st;
  auto n = findNote(c->note, st);
  if (!n) return st;
  int at = -1;
  // No break: among several composite items of this name the last one is extended.
  for (size_t i = 0; i < n->items.size(); ++i)
    if (n->items[i].type == QTYPE_COMPOSITE && equalFolded(n->items[i].name, c->item))
      at = static_cast<int>(i);
  if (at >= 0) {
    auto& v = n->items[static_cast<size_t>(at)].value;
    if (v.size() + c->bytes.size() > QITEM_MAX_VALUE) return QERR_TOO_LARGE;
    v.insert(v.end(), c->bytes.begin(), c->bytes.end());
  } else {
    n->items.push_back(Item{c->item, QTYPE_COMPOSITE, QITEM_SUMMARY, std::move(c->bytes)});
  }
  n->changed();
  return 0;
}

QUILLO_API void qcCompoundTextDiscard(QHANDLE ctx) {
  if (rt::find<CompoundCtx>(ctx)) rt::removeObject(ctx);
}
}
