// oq_richtext: OQRichText, its cursors and font styles over the rich-text records of an item value.
// Records: u16 kind, u16 reserved, u32 payload length, payload; kind 1 paragraph (u16 style id), kind 2 run
// (u32 font id, u16 colour, u16 attributes, UTF-8 text). Other kinds are carried along untouched.
#include <algorithm>
#include <cstring>

#include "oq/oq.h"
#include "os/text.h"

using quillo::oq::result;

namespace {
// Keeps rich text as paragraphs made of pieces, and turns it into stored records with Encode and
// back with Decode. The text holds its Body by shared pointer while cursors hold it weakly beside
// a paragraph index, so a cursor notices when its text is gone. Edits split their input into
// lines, change the Body in place and end in written(), which puts the new value into the bound
// item if there is one. A font id packs size, colour and attributes, and run() derives the
// separate record fields from it.
constexpr WORD kParagraph = 7;
// The top byte is the size as SetSize packs it, here 0x0A for 10 points; the colour and attribute
// bits are clear.
constexpr DWORD kDefaultFont = 0x0A000001;
constexpr uint16_t kRecParagraph = 1;
constexpr uint16_t kRecRun = 2;

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x & 0xFF));
  v.push_back(uint8_t(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}
// Reads byte by byte, lowest first, so neither the host's byte order nor the alignment of p
// matters.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The pieces between line feeds, every CR dropped; "" is one empty piece, and a closing line feed leaves an
// empty last one.
std::vector<std::string> splitLines(std::string text) {
  std::erase(text, '\r');
  return os::text::split(text, '\n');
}
}  // namespace

// Shared by a text and its cursors. Assigning and decoding replace the contents but keep this
// object, because owns() compares its address.
struct OQRTCursor::Body {
  struct Piece {
    uint16_t kind = kRecRun;
    DWORD font = kDefaultFont;
    // Held apart from font because a decoded record brings its own values, which need not agree
    // with the font id.
    WORD colour = 0, attributes = 0;
    std::string text;          // runs
    std::vector<uint8_t> raw;  // payload of other records
  };
  struct Paragraph {
    WORD style = 0;
    std::vector<Piece> pieces;
    std::string text() const {
      std::string t;
      for (const Piece& p : pieces)
        if (p.kind == kRecRun) t += p.text;
      return t;
    }
  };
  std::vector<Piece> prefix;  // records before the first paragraph (style definitions)
  std::vector<Paragraph> paragraphs;
};

namespace {
using Body = OQRTCursor::Body;

// Takes colour from bits 16 to 19 and attributes from bits 8 to 15. The default font made bold is
// 0x0A000101, which gives colour 0 and attributes 1.
Body::Piece run(DWORD font, std::string text) {
  Body::Piece p;
  p.font = font;
  p.colour = WORD((font >> 16) & 0x0F);
  p.attributes = WORD((font >> 8) & 0xFF);
  p.text = std::move(text);
  return p;
}

// Adds a run at the front or back of a paragraph, joined with its neighbour when that has the same font.
void addRun(Body::Paragraph& para, bool front, DWORD font, const std::string& text) {
  // No empty run is added, so a blank line becomes a paragraph without pieces.
  if (text.empty()) return;
  Body::Piece r = run(font, text);
  auto same = [&](const Body::Piece& p) {
    return p.kind == kRecRun && p.font == r.font && p.colour == r.colour && p.attributes == r.attributes;
  };
  if (front) {
    if (!para.pieces.empty() && same(para.pieces.front()))
      para.pieces.front().text.insert(0, text);
    else
      para.pieces.insert(para.pieces.begin(), std::move(r));
  } else {
    if (!para.pieces.empty() && same(para.pieces.back()))
      para.pieces.back().text += text;
    else
      para.pieces.push_back(std::move(r));
  }
}

Body::Paragraph paragraphOf(DWORD font, const std::string& text) {
  Body::Paragraph p;
  addRun(p, false, font, text);
  return p;
}

DWORD fontOf(const OQFontStyle* style) {
  return style ? style->GetFontId() : kDefaultFont;
}
}  // namespace

// ---- OQColor, OQFontStyle

OQColor::OQColor(WORD index) : index_(index) {}
OQColor::~OQColor() = default;

OQFontStyle::OQFontStyle() : font_(kDefaultFont) {}
OQFontStyle::~OQFontStyle() = default;
void OQFontStyle::SetDefaults() {
  font_ = kDefaultFont;
}
void OQFontStyle::SetColor(const OQColor& c) {
  // Clears the whole colour byte but fills four bits of it, so index 18 is stored as 2.
  font_ = (font_ & ~0x00FF0000u) | (DWORD(c.GetIndex() & 0x0F) << 16);
}
void OQFontStyle::SetBold(BOOL on) {
  font_ = on ? (font_ | 0x100u) : (font_ & ~0x100u);
}
void OQFontStyle::SetItalic(BOOL on) {
  font_ = on ? (font_ | 0x200u) : (font_ & ~0x200u);
}
void OQFontStyle::SetSize(WORD points) {
  // Sizes above 255 are held at 255, the most the top byte can take.
  font_ = (font_ & 0x00FFFFFFu) | (DWORD(std::min<WORD>(points, 255)) << 24);
}

// ---- OQRTCursor

OQRTCursor::OQRTCursor() = default;
OQRTCursor::~OQRTCursor() = default;

OQSTATUS OQRTCursor::GotoFirst(WORD elementType) {
  if (elementType != kParagraph) return result(OQ_ERR_BAD_ARG);
  if (body_.expired()) return result(OQ_ERR_NOT_OPEN);
  paragraph_ = 0;
  return 0;
}

OQSTATUS OQRTCursor::GotoEnd(WORD elementType) {
  if (elementType != kParagraph) return result(OQ_ERR_BAD_ARG);
  auto b = body_.lock();
  if (!b) return result(OQ_ERR_NOT_OPEN);
  // One past the last paragraph: a valid place for Insert and the open end of a SetFontStyle
  // range.
  paragraph_ = DWORD(b->paragraphs.size());
  return 0;
}

OQSTATUS OQRTCursor::GotoNext(WORD elementType) {
  if (elementType != kParagraph) return result(OQ_ERR_BAD_ARG);
  auto b = body_.lock();
  if (!b) return result(OQ_ERR_NOT_OPEN);
  // The step from the last paragraph to the end position still succeeds. With two paragraphs the
  // index goes 0, 1, 2, and the third call returns the warning.
  if (paragraph_ >= b->paragraphs.size()) return OQ_WARN_NO_MORE_ENTRIES;
  ++paragraph_;
  return 0;
}

OQSTATUS OQRTCursor::Copy(OQRTCursor& out) const {
  out.body_ = body_;
  out.paragraph_ = paragraph_;
  return 0;
}

// An edit that shortens the text can leave the index beyond the end, so it is checked against the
// present count.
BOOL OQRTCursor::IsValid() const {
  auto b = body_.lock();
  return b && paragraph_ <= b->paragraphs.size();
}

// ---- OQRichText

OQRichText::OQRichText() : body_(std::make_shared<Body>()) {}
// The item is kept by address and must outlive this text, since edits write to it.
OQRichText::OQRichText(OQItem& bound) : body_(std::make_shared<Body>()), bound_(&bound) {
  bound.GetValue(*this);
}
// The copy gets a Body of its own, so cursors of the other text are not accepted here. It stays
// bound to the same item, and its edits go there as well.
OQRichText::OQRichText(const OQRichText& other)
    : OQItemValue(other), body_(std::make_shared<Body>(*other.body_)), bound_(other.bound_) {}
OQRichText& OQRichText::operator=(const OQRichText& other) {
  if (this != &other) {
    *body_ = *other.body_;  // cursors of this text stay with it
    bound_ = other.bound_;
  }
  return *this;
}
OQRichText::~OQRichText() = default;

OQSTATUS OQRichText::written() {
  return bound_ ? bound_->SetValue(*this) : 0;
}

// A cursor without a text locks to null, which cannot equal body_, as each constructor creates
// one.
bool OQRichText::owns(const OQRTCursor& c) const {
  return c.body_.lock() == body_ && c.paragraph_ <= body_->paragraphs.size();
}

DWORD OQRichText::GetParagraphCount() const {
  return DWORD(body_->paragraphs.size());
}

OQSTATUS OQRichText::SetValue(const OQString& text) {
  // The prefix records stay in place.
  body_->paragraphs.clear();
  // Empty text leaves no paragraphs, whereas a lone line feed leaves one empty paragraph.
  if (!text.IsEmpty()) {
    std::vector<std::string> lines = splitLines(text.str());
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();  // a closing line feed ends the last line
    for (const std::string& l : lines) body_->paragraphs.push_back(paragraphOf(kDefaultFont, l));
  }
  return written();
}

// The first line continues the last paragraph and each further line opens a new one: "x", line
// feed, "y" appended after "a" gives "ax" and "y". A closing line feed leaves an empty paragraph
// for the next call to continue.
OQSTATUS OQRichText::Append(const OQString& text, const OQFontStyle* style) {
  if (text.IsEmpty()) return 0;
  const DWORD font = fontOf(style);
  std::vector<std::string> lines = splitLines(text.str());
  auto& paras = body_->paragraphs;
  if (paras.empty()) paras.emplace_back();
  addRun(paras.back(), false, font, lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) paras.push_back(paragraphOf(font, lines[i]));
  return written();
}

// Before an existing paragraph the last line runs into its front: "a", line feed, "b" inserted
// before "c" gives "a" and "bc". At the end position the lines become paragraphs of their own. The
// cursor keeps its index and so stands at the start of the inserted text.
OQSTATUS OQRichText::Insert(const OQRTCursor& at, const OQString& text, const OQFontStyle* style) {
  if (!owns(at)) return result(OQ_ERR_BAD_ARG);
  if (text.IsEmpty()) return 0;
  const DWORD font = fontOf(style);
  std::vector<std::string> lines = splitLines(text.str());
  auto& paras = body_->paragraphs;
  const size_t pos = at.paragraph_;
  std::vector<Body::Paragraph> added;
  if (pos == paras.size()) {
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    for (const std::string& l : lines) added.push_back(paragraphOf(font, l));
  } else {
    for (size_t i = 0; i + 1 < lines.size(); ++i) added.push_back(paragraphOf(font, lines[i]));
    // Must come before the insert below, which shifts this paragraph away from pos.
    addRun(paras[pos], true, font, lines.back());
  }
  paras.insert(paras.begin() + long(pos), added.begin(), added.end());
  return written();
}

OQSTATUS OQRichText::GetCursor(OQRTCursor& out) {
  out.body_ = body_;
  out.paragraph_ = 0;
  return 0;
}

// Covers the paragraphs from the earlier cursor up to but not including the later one, whichever
// is passed first. Two equal cursors change no run.
OQSTATUS OQRichText::SetFontStyle(const OQRTCursor& from, const OQRTCursor& to, const OQFontStyle& style) {
  if (!owns(from) || !owns(to)) return result(OQ_ERR_BAD_ARG);
  const size_t a = std::min(from.paragraph_, to.paragraph_), b = std::max(from.paragraph_, to.paragraph_);
  // Runs are rebuilt through run() so that colour and attributes follow the new font id.
  // Neighbours that end up alike are not joined.
  const DWORD font = style.GetFontId();
  for (size_t i = a; i < b; ++i)
    for (Body::Piece& p : body_->paragraphs[i].pieces)
      if (p.kind == kRecRun) p = run(font, std::move(p.text));
  return written();
}

OQSTATUS OQRichText::GetText(OQString& out, const char* paragraphSeparator) const {
  const char* sep = paragraphSeparator ? paragraphSeparator : "\r\n";
  std::string t;
  for (size_t i = 0; i < body_->paragraphs.size(); ++i) {
    // Separators stand between paragraphs, with none after the last.
    if (i) t += sep;
    t += body_->paragraphs[i].text();
  }
  out = OQString(t);
  return 0;
}

// Writes the prefix, then each paragraph record followed by its pieces, the order from which
// Decode rebuilds the nesting. A paragraph holding one run "Hi" takes 10 bytes for the paragraph
// record and 18 for the run.
std::vector<uint8_t> OQRichText::Encode() const {
  std::vector<uint8_t> v;
  auto record = [&v](uint16_t kind, const std::vector<uint8_t>& payload) {
    put16(v, kind);
    put16(v, 0);
    put32(v, uint32_t(payload.size()));
    v.insert(v.end(), payload.begin(), payload.end());
  };
  auto piece = [&](const Body::Piece& p) {
    if (p.kind != kRecRun) return record(p.kind, p.raw);
    std::vector<uint8_t> payload;
    put32(payload, p.font);
    put16(payload, p.colour);
    put16(payload, p.attributes);
    payload.insert(payload.end(), p.text.begin(), p.text.end());
    record(kRecRun, payload);
  };
  for (const Body::Piece& p : body_->prefix) piece(p);
  for (const Body::Paragraph& para : body_->paragraphs) {
    std::vector<uint8_t> payload;
    put16(payload, para.style);
    record(kRecParagraph, payload);
    for (const Body::Piece& p : para.pieces) piece(p);
  }
  return v;
}

// Builds into a local Body, so bad input leaves the present content alone. Errors are returned
// directly and not through result(), so the throw-all switch does not turn them into exceptions.
OQSTATUS OQRichText::Decode(WORD type, const uint8_t* data, size_t size) {
  Body b;
  if (type == QTYPE_TEXT || type == QTYPE_TEXT_LIST) {
    // Plain text reads as one paragraph per line (per line of each entry of a list).
    std::vector<std::string> entries;
    if (type == QTYPE_TEXT) {
      if (size) entries.emplace_back(reinterpret_cast<const char*>(data), size);
    } else {
      if (size < 2) return OQ_ERR_ITEM_TYPE;
      const size_t count = get16(data);
      if (size < 2 + count * 2) return OQ_ERR_ITEM_TYPE;
      // The lengths stand together after the count, and the texts follow. Two entries of 3 and 2
      // bytes have their texts at offsets 6 and 9 and end at 11.
      size_t off = 2 + count * 2;
      for (size_t i = 0; i < count; ++i) {
        const size_t len = get16(data + 2 + i * 2);
        if (len > size - off) return OQ_ERR_ITEM_TYPE;
        entries.emplace_back(reinterpret_cast<const char*>(data + off), len);
        off += len;
      }
    }
    for (const std::string& e : entries)
      for (const std::string& l : splitLines(e)) b.paragraphs.push_back(paragraphOf(kDefaultFont, l));
  } else if (type == QTYPE_COMPOSITE) {
    for (size_t off = 0; off < size;) {
      if (size - off < 8) return OQ_ERR_ITEM_TYPE;
      const uint16_t kind = get16(data + off);
      const uint32_t len = get32(data + off + 4);
      off += 8;
      // The checks keep off within size, so this subtraction cannot wrap, whatever length the
      // record claims.
      if (len > size - off) return OQ_ERR_ITEM_TYPE;
      const uint8_t* p = data + off;
      off += len;
      if (kind == kRecParagraph) {
        Body::Paragraph para;
        // A payload too short for a style id counts as style 0.
        para.style = len >= 2 ? get16(p) : 0;
        b.paragraphs.push_back(std::move(para));
        continue;
      }
      Body::Piece piece;
      piece.kind = kind;
      if (kind == kRecRun) {
        // The fixed fields take 8 bytes; a payload of exactly 8 is a run with empty text.
        if (len < 8) return OQ_ERR_ITEM_TYPE;
        piece.font = get32(p);
        piece.colour = get16(p + 4);
        piece.attributes = get16(p + 6);
        piece.text.assign(reinterpret_cast<const char*>(p + 8), len - 8);
        if (b.paragraphs.empty()) b.paragraphs.emplace_back();  // a run before any paragraph opens one
      } else {
        // Kept byte for byte for Encode; before the first paragraph it goes to the prefix.
        piece.raw.assign(p, p + len);
      }
      (b.paragraphs.empty() ? b.prefix : b.paragraphs.back().pieces).push_back(std::move(piece));
    }
  } else {
    return OQ_ERR_ITEM_TYPE;
  }
  *body_ = std::move(b);
  return 0;
}
