// Rich text of the object interface: paragraphs, cursors, font styles, the stored records and items.
#include <gtest/gtest.h>
#include <quillo/ocppq801.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/quillo.h"

namespace {

// Builds rich text in memory and in stored items, changes it through cursors and font styles, and
// checks both the joined text and the encoded records. of() and text() convert between strings and
// rich text, records() splits an encoded value into kind and payload, and u32() and u16() read
// fields of a payload. The tests on the OQRichTextStore fixture work on an item of a note in
// alerts.qsf, where changes reach the item at once but the note only with Save(). A stored item
// value has two bytes ahead of its records, which must be skipped before records() is called.
std::string text(const OQRichText& rt, const char* sep = "|") {
  OQString s;
  EXPECT_EQ(rt.GetText(s, sep), 0u);
  return s.str();
}

OQRichText of(const char* value) {
  OQRichText rt;
  EXPECT_EQ(rt.SetValue(value), 0u);
  return rt;
}

// A record without its eight-byte header; the payload is a copy, so it outlives the buffer it was
// cut from.
struct Record {
  uint16_t kind;
  std::vector<uint8_t> payload;
};

// Header layout: kind in bytes 0 and 1, low byte first, two bytes passed over, then a four-byte
// length that counts the payload alone. A record with a 2-byte payload thus takes 10 bytes and the
// next header starts at offset 10.
std::vector<Record> records(const std::vector<uint8_t>& v) {
  std::vector<Record> out;
  // The body moves off past header and payload, so there is no step here; fewer than eight bytes
  // at the end stop the walk.
  for (size_t off = 0; off + 8 <= v.size();) {
    uint16_t kind = uint16_t(v[off] | (v[off + 1] << 8));
    uint32_t len = 0;
    // Copied out because the length may stand at an address that is not aligned for uint32_t.
    std::memcpy(&len, v.data() + off + 4, 4);
    off += 8;
    // off is already behind the header; the loop condition keeps it at or below v.size(), so the
    // subtraction cannot wrap.
    EXPECT_LE(len, v.size() - off);
    out.push_back({kind, std::vector<uint8_t>(v.begin() + long(off), v.begin() + long(off + len))});
    off += len;
  }
  return out;
}

// The caller makes sure that at + 4 bytes exist.
uint32_t u32(const std::vector<uint8_t>& p, size_t at) {
  uint32_t x = 0;
  std::memcpy(&x, p.data() + at, 4);
  return x;
}
uint16_t u16(const std::vector<uint8_t>& p, size_t at) {
  return uint16_t(p[at] | (p[at + 1] << 8));
}

TEST(OQRichText, ParagraphsFromTextAppendAndInsert) {
  // Empty text has no paragraph at all, not one empty paragraph.
  EXPECT_EQ(text(of("")), "");
  EXPECT_EQ(of("").GetParagraphCount(), 0u);
  OQRichText two = of("first\r\nsecond\n");  // a closing line feed adds no empty paragraph
  EXPECT_EQ(two.GetParagraphCount(), 2u);
  // A null separator selects the default, which joins with a carriage return and line feed.
  EXPECT_EQ(text(two, nullptr), "first\r\nsecond");

  struct Case {
    const char* start;
    const char* added;
    const char* expected;
  } appends[] = {
      {"", "a", "a"},        {"a", "b", "ab"},   // the first line continues the last paragraph
      {"a", "b\nc", "ab|c"}, {"a", "\n", "a|"},  // a line feed opens a new, empty paragraph
      {"a\nb", "", "a|b"},
  };
  // "b\nc" appended to "a" shows both rules: "b" joins "a", then the line feed opens a paragraph
  // for "c", giving "ab|c".
  for (const auto& c : appends) {
    OQRichText rt = of(c.start);
    ASSERT_EQ(rt.Append(c.added), 0u);
    EXPECT_EQ(text(rt), c.expected) << c.start << " + " << c.added;
  }

  // Newest first: an entry with its line feed goes in before the first paragraph.
  struct InsertCase {
    const char* added;
    int moves;  // GotoNext calls from the first paragraph; -1 behind the last one
    const char* expected;
  } inserts[] = {
      {"new\n", 0, "new|old 1|old 2"},  {"pre ", 0, "pre old 1|old 2"},      {"x\ny", 1, "old 1|x|yold 2"},
      {"end\n", -1, "old 1|old 2|end"}, {"e1\ne2", -1, "old 1|old 2|e1|e2"},
  };
  // With "x\ny" and one move the cursor stands at "old 2": "x" is closed by its line feed and
  // becomes a paragraph, while "y" is not and joins the front of "old 2".
  for (const auto& c : inserts) {
    OQRichText rt = of("old 1\nold 2");
    OQRTCursor at;
    ASSERT_EQ(rt.GetCursor(at), 0u);
    if (c.moves < 0) {
      // Behind the last paragraph there is nothing to join, so "e1\ne2" makes two paragraphs of
      // its own and "end\n" makes one.
      ASSERT_EQ(at.GotoEnd(7), 0u);
    }
    for (int i = 0; i < c.moves; ++i) ASSERT_EQ(at.GotoNext(7), 0u);
    ASSERT_EQ(rt.Insert(at, c.added), 0u);
    EXPECT_EQ(text(rt), c.expected) << c.added;
  }
}

TEST(OQRichText, CursorsBelongToTheirText) {
  OQRichText rt = of("a\nb");
  OQRTCursor c;
  EXPECT_FALSE(c.IsValid());
  // A cursor that was never bound to a text reports "not open", unlike the bad argument below for
  // a wrong element type.
  EXPECT_EQ(c.GotoFirst(7), OQ_ERR_NOT_OPEN);
  ASSERT_EQ(rt.GetCursor(c), 0u);
  EXPECT_TRUE(c.IsValid());
  EXPECT_EQ(c.GotoFirst(1), OQ_ERR_BAD_ARG);  // only paragraphs are elements
  // With two paragraphs the first move reaches "b" and the second the place behind it, which is
  // still a valid position.
  EXPECT_EQ(c.GotoNext(7), 0u);
  EXPECT_EQ(c.GotoNext(7), 0u);
  EXPECT_EQ(c.GotoNext(7), OQ_WARN_NO_MORE_ENTRIES);  // behind the last paragraph already
  OQRTCursor copy;
  ASSERT_EQ(c.Copy(copy), 0u);
  ASSERT_EQ(copy.GotoFirst(7), 0u);
  // The line feed makes "0" a paragraph of its own; without it the text would become "0a|b".
  ASSERT_EQ(rt.Insert(copy, "0\n"), 0u);
  EXPECT_EQ(text(rt), "0|a|b");

  OQRichText other = of("z");
  // A cursor is accepted only by the object that handed it out, even where the position would
  // exist in the other text.
  EXPECT_EQ(other.Insert(copy, "no"), OQ_ERR_BAD_ARG);
  OQRichText deep(rt);  // a copy has paragraphs of its own
  EXPECT_EQ(deep.Insert(copy, "no"), OQ_ERR_BAD_ARG);
  ASSERT_EQ(deep.SetValue("changed"), 0u);
  EXPECT_EQ(text(rt), "0|a|b");

  // Behind "0", "a" and "b", so that the one paragraph left by SetValue() ends well before the
  // cursor.
  ASSERT_EQ(c.GotoEnd(7), 0u);  // paragraph 3
  ASSERT_EQ(rt.SetValue("one"), 0u);
  EXPECT_FALSE(c.IsValid());  // the text shrank under it
  EXPECT_EQ(rt.Insert(c, "x"), OQ_ERR_BAD_ARG);
  {
    OQRichText gone = of("tmp");
    // Binds the cursor to a text that is destroyed at the closing brace; from then on it must
    // answer like an unbound one.
    gone.GetCursor(c);
  }
  EXPECT_FALSE(c.IsValid());
  EXPECT_EQ(c.GotoEnd(7), OQ_ERR_NOT_OPEN);
}

TEST(OQRichText, FontStylesGoIntoTheRuns) {
  OQFontStyle st;
  // The id packs the size in the top byte (0x0A is 10), then the colour, then the attributes; the
  // low byte stays 1 in all the values here.
  EXPECT_EQ(st.GetFontId(), 0x0A000001u);
  st.SetColor(OQColor(9));
  st.SetBold(1);
  st.SetSize(12);
  // Size 12 is 0x0C, colour 9 is 0x09 and bold is attribute bit 1.
  EXPECT_EQ(st.GetFontId(), 0x0C090101u);
  EXPECT_EQ(st.GetColor(), 9);
  EXPECT_TRUE(st.IsBold());
  st.SetItalic(1);
  st.SetBold(0);
  // Italic is attribute bit 2, and clearing bold leaves it alone.
  EXPECT_EQ(st.GetFontId(), 0x0C090201u);
  st.SetSize(1000);
  // The size has one byte, so 1000 is held at the maximum and not cut to its low byte, 232.
  EXPECT_EQ(st.GetSize(), 255);
  st.SetDefaults();
  EXPECT_EQ(st.GetFontId(), 0x0A000001u);

  OQRichText rt = of("entry 2\nentry 1");
  OQFontStyle red;
  red.SetColor(OQColor(2));
  // The text continues "entry 1", but its own style keeps it a separate run in that paragraph.
  ASSERT_EQ(rt.Append(" more", &red), 0u);
  OQRTCursor from, to;
  ASSERT_EQ(rt.GetCursor(from), 0u);
  ASSERT_EQ(from.Copy(to), 0u);
  // The range ends before the paragraph this cursor stands at, so only "entry 2" turns green and
  // "entry 1" keeps the default font.
  ASSERT_EQ(to.GotoNext(7), 0u);
  OQFontStyle green;
  green.SetColor(OQColor(9));
  green.SetBold(1);
  ASSERT_EQ(rt.SetFontStyle(to, from, green), 0u);  // either order names the same paragraphs

  auto rec = records(rt.Encode());
  // Kind 1 opens a paragraph and kind 2 is a run. A run carries its colour and attributes twice,
  // inside the font id and again in fields of their own, and the two must agree.
  struct Want {
    uint16_t kind;
    uint32_t font;
    uint16_t colour, attributes;
    const char* text;
  } want[] = {
      {1, 0, 0, 0, nullptr},           {2, 0x0A090101u, 9, 1, "entry 2"},
      {1, 0, 0, 0, nullptr},           {2, 0x0A000001u, 0, 0, "entry 1"},
      {2, 0x0A020001u, 2, 0, " more"},
  };
  // Has to stop the test on a mismatch, as the loop uses the same index for both lists.
  ASSERT_EQ(rec.size(), std::size(want));
  for (size_t i = 0; i < rec.size(); ++i) {
    EXPECT_EQ(rec[i].kind, want[i].kind) << i;
    if (want[i].kind == 1) {
      // A paragraph's payload is just its two-byte style id, so the run fields are not looked at.
      ASSERT_EQ(rec[i].payload.size(), 2u);
      continue;
    }
    // Covers the reads at offsets 0, 4 and 6 and the start of the text at 8.
    ASSERT_GE(rec[i].payload.size(), 8u);
    EXPECT_EQ(u32(rec[i].payload, 0), want[i].font) << i;
    EXPECT_EQ(u16(rec[i].payload, 4), want[i].colour) << i;
    EXPECT_EQ(u16(rec[i].payload, 6), want[i].attributes) << i;
    EXPECT_EQ(std::string(rec[i].payload.begin() + 8, rec[i].payload.end()), want[i].text) << i;
  }
}

TEST(OQRichText, DecodesStoredValuesAndRefusesDamagedOnes) {
  // A run before any paragraph opens one; a style definition before the first paragraph is kept.
  std::vector<uint8_t> v;
  // Appends a record to v, header first: rec(1, {1, 0}) adds 1 0 0 0, then 2 0 0 0 for the length,
  // then 1 0.
  auto rec = [&v](uint16_t kind, std::vector<uint8_t> payload) {
    v.insert(v.end(), {uint8_t(kind), uint8_t(kind >> 8), 0, 0});
    uint32_t n = uint32_t(payload.size());
    v.insert(v.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    v.insert(v.end(), payload.begin(), payload.end());
  };
  rec(3, {1, 0, 0, 0});  // style 1, no name
  // The first four bytes are font id 0x0A000001, low byte first; colour and attributes are zero
  // and the text starts at byte 8.
  rec(2, {1, 0, 0, 0x0A, 0, 0, 0, 0, 'h', 'i'});
  rec(1, {1, 0});
  rec(2, {1, 0, 0, 0x0A, 0, 0, 0, 0, 'y', 'o'});
  OQRichText rt;
  ASSERT_EQ(rt.Decode(QTYPE_COMPOSITE, v.data(), v.size()), 0u);
  EXPECT_EQ(text(rt), "hi|yo");
  auto back = records(rt.Encode());
  // Four records went in; the kinds now read 3, 1, 2, 1, 2.
  ASSERT_EQ(back.size(), 5u);  // the implicit paragraph is written out
  EXPECT_EQ(back[0].kind, 3);
  EXPECT_EQ(back[0].payload, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(back[1].kind, 1);
  EXPECT_EQ(back[3].kind, 1);
  EXPECT_EQ(u16(back[3].payload, 0), 1);  // the paragraph keeps its style id

  // The value has 58 bytes. A cut at 57 shortens the last payload, 5 ends inside the first header,
  // and 14 ends two bytes into the second header, since the first record takes 12.
  for (size_t cut : {v.size() - 1, size_t(5), size_t(14)}) {
    OQRichText damaged = of("kept");
    EXPECT_EQ(damaged.Decode(QTYPE_COMPOSITE, v.data(), cut), OQ_ERR_ITEM_TYPE) << cut;
    // A refused value must leave the old text whole, so nothing may be replaced until all records
    // have been read.
    EXPECT_EQ(text(damaged), "kept");
  }
  const char plain[] = "line 1\r\nline 2";
  // The size leaves out the terminating zero, which would otherwise become part of the text.
  ASSERT_EQ(rt.Decode(QTYPE_TEXT, reinterpret_cast<const uint8_t*>(plain), sizeof plain - 1), 0u);
  EXPECT_EQ(text(rt), "line 1|line 2");
  const double number = 1;
  EXPECT_EQ(rt.Decode(QTYPE_NUMBER, reinterpret_cast<const uint8_t*>(&number), 8), OQ_ERR_ITEM_TYPE);
}

class OQRichTextStore : public hvtest::GroupwareRootTest {
 protected:
  // Set in the constructor because the options have to be in place before SetUp() runs.
  OQRichTextStore() { options_.start = hvtest::GroupwareOptions::Start::Session; }
  void SetUp() override {
    GroupwareRootTest::SetUp();
    // A failed assertion in the base SetUp() only returns from that function, so it must be asked
    // for before the session is used.
    if (HasFatalFailure()) return;
    ASSERT_EQ(QSFDbCreate("alerts.qsf", 0xFF01, 0), 0);
    ASSERT_EQ(session_.GetDatabase(db_, "alerts.qsf"), 0u);
    ASSERT_EQ(db_.Open(), 0u);
  }
  void TearDown() override {
    // The setting is global and would carry over into later tests.
    OQSetThrowAllErrorsGlobal(0);
    db_.Close();
    GroupwareRootTest::TearDown();
  }
  OQDatabase db_;
};

// Colours the first paragraph as the alert history does.
void colourFirst(OQRichText& rt, WORD colour) {
  OQRTCursor from, to;
  ASSERT_EQ(rt.GetCursor(from), 0u);
  ASSERT_EQ(from.GotoFirst(7), 0u);
  ASSERT_EQ(from.Copy(to), 0u);
  // When the text has a single paragraph this stands behind it, which still gives a range of
  // exactly that paragraph.
  ASSERT_EQ(to.GotoNext(7), 0u);
  OQFontStyle style;
  style.SetDefaults();
  style.SetColor(OQColor(colour));
  ASSERT_EQ(rt.SetFontStyle(from, to, style), 0u);
}

TEST_F(OQRichTextStore, HistoryNewestFirstWritesThroughToTheNote) {
  // Most calls below leave their status unchecked; an error is thrown instead and fails the test.
  OQSetThrowAllErrorsGlobal(1);
  OQDocument doc;
  db_.CreateDocument(doc, "input");
  OQItem item;
  doc.CreateItem("History", item, 8, 0x10000);  // an empty item, rich text from the first write
  OQRichText history(item);
  // The rich text is tied to the item, so later changes need no separate call to store them in it.
  history.SetValue("12/15/2026 01:05:03 PM disk full");
  colourFirst(history, 9);
  doc.Save(0);
  const QNOTEID id = doc.GetNoteID();
  doc.Close();

  OQDocument again;
  db_.GetDocument(id, again);
  again.Open();
  OQItem stored;
  again.GetItem("History", stored);
  EXPECT_EQ(stored.GetType(), QTYPE_COMPOSITE);
  OQRichText update(stored);
  OQRTCursor first;
  update.GetCursor(first);
  first.GotoFirst(7);
  // The closing line feed keeps the new entry apart from the older one, so the colouring that
  // follows reaches only the new entry.
  update.Insert(first, "12/15/2026 01:06:00 PM disk fine\n");
  colourFirst(update, 12);
  again.Save(0);
  again.Close();

  // Read back through the C layer, as plain text and as records.
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteOpen(db_.GetHandle(), id, 0, &n), 0);
  char buf[256];
  uint16_t len = QSFItemConvertToText(n, "History", buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, len), "12/15/2026 01:06:00 PM disk fine\r\n12/15/2026 01:05:03 PM disk full");
  QBLOCKID itemId, value;
  uint16_t type = 0;
  uint32_t valueLen = 0;
  ASSERT_EQ(QSFItemInfo(n, "History", 0xFFFF, &itemId, &type, &value, &valueLen), 0);
  EXPECT_EQ(type, QTYPE_COMPOSITE);
  auto* p = static_cast<const uint8_t*>(qcMemLock(value.pool)) + value.offset;
  // Skips the two bytes ahead of the first record. The length counts them, so the end is p +
  // valueLen, and the bytes are copied before the value is unlocked.
  std::vector<uint8_t> bytes(p + 2, p + valueLen);
  qcMemUnlock(value.pool);
  QSFnoteClose(n);
  std::vector<uint16_t> colours;
  // Paragraph payloads are too short for a colour at offset 4, so only runs are read.
  for (const auto& r : records(bytes))
    if (r.kind == 2) colours.push_back(u16(r.payload, 4));
  EXPECT_EQ(colours, (std::vector<uint16_t>{12, 9}));
}

TEST_F(OQRichTextStore, ReadsAndExtendsCompoundText) {
  OQDocument doc;
  ASSERT_EQ(db_.CreateDocument(doc, "Memo"), 0u);
  QHANDLE ctx = 0;
  ASSERT_EQ(CompoundTextCreate(doc.GetHandle(), "Body", &ctx), 0);
  QCOMPOUNDSTYLE style;
  qcCompoundStyleInit(&style);
  uint32_t styleId = 0;
  ASSERT_EQ(CompoundTextDefineStyle(ctx, "", &style, &styleId), 0);
  const char body[] = "Dear admin,\r\nthe router stopped.";
  // The line delimiter splits the body into two paragraphs, both in the style defined above.
  ASSERT_EQ(CompoundTextAddTextExt(ctx, styleId, 0x0A000001, body, sizeof body - 1, "\r\n", 0, nullptr), 0);
  ASSERT_EQ(qcCompoundTextFinish(ctx), 0);

  OQItem item;
  ASSERT_EQ(doc.GetItem("Body", item), 0u);
  OQRichText rt(item);
  EXPECT_EQ(rt.GetParagraphCount(), 2u);
  // The leading line feed opens a third paragraph; without it the text would continue "the router
  // stopped."
  ASSERT_EQ(rt.Append("\n-- Halvern"), 0u);
  ASSERT_EQ(doc.Save(0), 0u);
  OQString plain;
  ASSERT_EQ(doc.GetItemText("Body", plain), 0u);
  EXPECT_EQ(plain.str(), "Dear admin,\r\nthe router stopped.\r\n-- Halvern");
  // The style definition survives the rewrite.
  ASSERT_EQ(doc.GetItem("Body", item), 0u);
  std::vector<uint8_t> raw(item.GetValueSize());
  ASSERT_EQ(item.Read(0, DWORD(raw.size()), raw.data()), 0u);
  auto rec = records(std::vector<uint8_t>(raw.begin() + 2, raw.end()));
  // Guards the access to the first record.
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec[0].kind, 3);
}

}  // namespace
