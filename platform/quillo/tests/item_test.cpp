// Items: every type of value survives a save and a reopen; readers render and convert as callers expect.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "store_fixture.h"

namespace {

class ItemTest : public qtest::StoreTest {};

// Low byte first whatever the machine: le16(10) gives 0A 00. Used for the counts that open the
// list values.
std::vector<uint8_t> le16(uint16_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

// Saves and closes a new note and opens it again (0 when that fails).
QNOTEHANDLE savedAndReopened(QDBHANDLE db, QNOTEHANDLE written) {
  // Takes over the written handle: it is closed whether or not the save worked, so the caller must
  // not use it afterwards.
  QNOTEID id = 0;
  // The id is asked for after a successful update, and a failure of either call leaves saved
  // false.
  const bool saved = QSFNoteUpdate(written, 0) == 0 && qcNoteHeaderGet(written, QHDR_ID, &id) == 0;
  QSFnoteClose(written);
  QNOTEHANDLE n = 0;
  // The && binds tighter than the ?:, so a failed save skips the open and gives 0 just as a failed
  // open does.
  return saved && QSFNoteOpen(db, id, 0, &n) == 0 ? n : 0;
}

// Appends the bytes of x as they lie in memory, so the argument's type decides the size: uint16_t
// adds two bytes, uint32_t four, a double eight. Callers spell the type out for that reason; a
// plain 2 would add an int.
template <class T>
void append(std::vector<uint8_t>& v, const T& x) {
  auto p = reinterpret_cast<const uint8_t*>(&x);
  v.insert(v.end(), p, p + sizeof x);
}

TEST_F(ItemTest, EveryTypeRoundTripsThroughTheStore) {
  QDBHANDLE db = createAndOpen("items.qsf");
  TIMEDATE t1{3600 * 100, 739000}, t2{7200 * 100, 739001};
  double d = 2.5;
  // A count of 2 and two doubles, 18 bytes in all. The 1.0 stands first, which is what
  // QSFItemGetLong returns below.
  std::vector<uint8_t> numList = le16(2);
  append(numList, 1.0);
  append(numList, -3.25);
  // Two 16-bit counts of 1 are followed by three times: t1 alone, then the pair t1 and t2.
  std::vector<uint8_t> timeList = le16(1);
  auto r = le16(1);
  timeList.insert(timeList.end(), r.begin(), r.end());
  append(timeList, t1);
  append(timeList, t1);
  append(timeList, t2);
  // The count, then all the lengths, then the characters run together without separators: 2, 3, 4,
  // "onetwo" and a NUL. The second entry is thus "two" with a NUL as its fourth byte.
  std::vector<uint8_t> textList = le16(2);
  for (uint16_t n : {3, 4}) append(textList, n);
  // The explicit 7 keeps the NUL and leaves off the x; without it the string would end before the
  // NUL.
  for (char c : std::string("onetwo\0x", 7)) textList.push_back(static_cast<uint8_t>(c));
  std::vector<uint8_t> rich;  // paragraph + run "Hello"
  for (uint16_t x : {1, 0}) append(rich, x);
  append(rich, uint32_t{2});
  append(rich, uint16_t{0});
  for (uint16_t x : {2, 0}) append(rich, x);
  // Counts what follows the eight-byte head: two 32-bit words and the five letters. Another text
  // in place of "Hello" needs another number here.
  append(rich, uint32_t{8 + 5});
  append(rich, uint32_t{0x0A000001});
  append(rich, uint32_t{0});
  for (char c : std::string("Hello")) rich.push_back(static_cast<uint8_t>(c));
  std::vector<uint8_t> user = {0x00, 0xAB, 0xFF};
  // 10 is the length of "text/plain"; the four bytes after it are the body, the part that is
  // rendered.
  std::vector<uint8_t> mime = le16(10);
  for (char c : std::string("text/plainbody")) mime.push_back(static_cast<uint8_t>(c));
  // The resize keeps the two count bytes and fills one 40-byte entry with sevens.
  std::vector<uint8_t> links = le16(1);
  links.resize(2 + 40, 7);
  std::vector<uint8_t> number(8), time(8);
  std::memcpy(number.data(), &d, 8);
  std::memcpy(time.data(), &t1, 8);
  std::vector<uint8_t> text = {'a', 0, 'b'};

  struct Case {
    const char* name;
    uint16_t type;
    std::vector<uint8_t> value;
    // nullptr skips the check of the rendered text; the stored bytes are compared in any case.
    const char* rendered;
  };
  // The table copies the vectors, so they have to be complete by now.
  std::vector<Case> cases = {
      {"Num", QTYPE_NUMBER, number, "2.5"},     {"Nums", QTYPE_NUMBER_RANGE, numList, "1; -3.25"},
      {"Txt", QTYPE_TEXT, text, nullptr},       {"Txts", QTYPE_TEXT_LIST, textList, nullptr},
      {"Rich", QTYPE_COMPOSITE, rich, "Hello"}, {"User", QTYPE_USERDATA, user, "00ABFF"},
      {"Mime", QTYPE_MIME_PART, mime, "body"},  {"Links", QTYPE_NOTELINK_LIST, links, "(link)"},
      {"Tm", QTYPE_TIME, time, nullptr},        {"Tms", QTYPE_TIME_RANGE, timeList, nullptr},
  };
  QNOTEHANDLE n;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  for (const auto& c : cases)
    ASSERT_EQ(QSFItemAppend(n, QITEM_SUMMARY, c.name, 0xFFFF, c.type, c.value.data(),
                            static_cast<uint32_t>(c.value.size())),
              0)
        << c.name;
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QNOTEID id;
  qcNoteHeaderGet(n, QHDR_ID, &id);
  QSFnoteClose(n);
  // Note and database are both closed before the reopen, so the values checked below do not come
  // from handles still open.
  qcDbClose(db);

  ASSERT_EQ(QSFDbOpen("items.qsf", &db), 0);
  ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
  for (const auto& c : cases) {
    QBLOCKID item, value;
    uint16_t type = 0;
    uint32_t len = 0;
    ASSERT_EQ(QSFItemInfo(n, c.name, 0xFFFF, &item, &type, &value, &len), 0) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    // The stored length includes the 16-bit type word in front of the value: a number of 8 bytes
    // reports 10.
    ASSERT_EQ(len, c.value.size() + 2) << c.name;
    // The lock gives the start of the pool, and the block's offset leads to the value. p may be
    // used until the unlock below, so the bytes are copied and compared before it.
    auto p = static_cast<const uint8_t*>(qcMemLock(value.pool)) + value.offset;
    uint16_t word;
    // Copied rather than read through a cast pointer, since the value need not be aligned for a
    // 16-bit read.
    std::memcpy(&word, p, 2);
    EXPECT_EQ(word, c.type);
    EXPECT_EQ(std::vector<uint8_t>(p + 2, p + len), c.value) << c.name;
    qcMemUnlock(value.pool);
    if (c.rendered) {
      char buf[256];
      QSFItemConvertToText(n, c.name, buf, sizeof buf, 0);
      EXPECT_STREQ(buf, c.rendered) << c.name;
    }
  }
  char buf[64];
  EXPECT_EQ(QSFItemGetText(n, "Txt", buf, sizeof buf), 3);  // NUL bytes kept
  EXPECT_EQ(std::memcmp(buf, "a\0b", 3), 0);
  EXPECT_EQ(QSFItemGetTextListEntries(n, "txts"), 2);
  // Entries count from 0, so 1 is the second, and its length of 4 includes the NUL.
  EXPECT_EQ(QSFItemGetTextListEntry(n, "TXTS", 1, buf, sizeof buf), 4);
  EXPECT_EQ(std::memcmp(buf, "two\0", 4), 0);
  TIMEDATE got;
  // A time list read as a single time gives its first entry, t1.
  ASSERT_TRUE(QSFItemGetTime(n, "Tms", &got));
  EXPECT_EQ(got.lo, t1.lo);
  EXPECT_EQ(QSFItemGetLong(n, "Nums", 99), 1);
  // A text is not converted to a number, so the caller's default comes back.
  EXPECT_EQ(QSFItemGetLong(n, "Txt", 99), 99);
  QSFnoteClose(n);
  qcDbClose(db);
}

TEST_F(ItemTest, SettersListsAndMissingItems) {
  QDBHANDLE db = createAndOpen("set.qsf");
  QNOTEHANDLE n;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  double v = -7.9;
  ASSERT_EQ(QSFItemSetNumber(n, "Count", &v), 0);
  // The fraction is cut off towards zero; rounding down would give -8.
  EXPECT_EQ(QSFItemGetLong(n, "count", 0), -7);
  ASSERT_EQ(QSFItemSetText(n, "Form", "Memo", 0xFFFF), 0);
  ASSERT_EQ(QSFItemSetText(n, "FORM", "Task", 4), 0);  // replaces, names folded
  EXPECT_EQ(text(n, "form"), "Task");
  // The last argument decides about duplicates: with 0 an entry already in the list is left out
  // and the call still succeeds, with 1 it is added again. Hence two entries "Open" after three
  // calls.
  ASSERT_EQ(QSFItemAppendTextList(n, "Form", "Open", 4, 0), 0);  // a text becomes a list
  ASSERT_EQ(QSFItemAppendTextList(n, "Form", "Open", 4, 0), 0);  // no duplicate
  ASSERT_EQ(QSFItemAppendTextList(n, "Form", "Open", 4, 1), 0);
  EXPECT_EQ(text(n, "Form"), "Task; Open; Open");
  // A given separator replaces the usual "; " whole, blank included.
  char sep[64];
  QSFItemConvertToText(n, "Form", sep, sizeof sep, ',');
  EXPECT_STREQ(sep, "Task,Open,Open");
  // Room for four characters and the terminator, so the joined list is cut to "Task" and the
  // result is the length after cutting.
  char small[5];
  EXPECT_EQ(QSFItemGetText(n, "Form", small, sizeof small), 4);
  EXPECT_STREQ(small, "Task");
  EXPECT_EQ(QSFItemDelete(n, "Nothing", 0xFFFF), QERR_ITEM_NOT_FOUND);
  EXPECT_EQ(QSFItemInfo(n, "Nothing", 0xFFFF, nullptr, nullptr, nullptr, nullptr), QERR_ITEM_NOT_FOUND);
  EXPECT_EQ(QSFItemGetText(n, "Nothing", small, sizeof small), 0);
  // The buffer still held "Task", so this shows that a missing item empties it.
  EXPECT_STREQ(small, "");

  // a malformed list layout is refused instead of being stored
  std::vector<uint8_t> bad = {5, 0, 1, 0};
  // The count promises five entries, whose lengths alone would take ten bytes, but two bytes
  // follow it.
  EXPECT_EQ(QSFItemAppend(n, 0, "Bad", 0xFFFF, QTYPE_TEXT_LIST, bad.data(), 4), QERR_BAD_ARG);
  // an oversized item gets a status, never a crash
  std::vector<uint8_t> big(QITEM_MAX_VALUE + 1, 'x');
  // One byte more than the largest value allowed.
  EXPECT_EQ(QSFItemAppend(n, 0, "Big", 0xFFFF, QTYPE_TEXT, big.data(), static_cast<uint32_t>(big.size())),
            QERR_TOO_LARGE);
  // Unlike QSFItemSetText, the append leaves the existing Form in place and adds a second item of
  // that name.
  ASSERT_EQ(QSFItemAppend(n, 0, "Form", 0xFFFF, QTYPE_TEXT, "Second", 6), 0);
  QBLOCKID first, next;
  ASSERT_EQ(QSFItemInfo(n, "Form", 0xFFFF, &first, nullptr, nullptr, nullptr), 0);
  uint32_t len = 0;
  // The search goes on behind the block passed in. The length found, 8, is the type word and the
  // six letters of "Second", which tells this item from the list before it.
  ASSERT_EQ(QSFItemInfoNext(n, first, "Form", 0xFFFF, &next, nullptr, nullptr, &len), 0);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(QSFItemInfoNext(n, next, "Form", 0xFFFF, &next, nullptr, nullptr, nullptr), QERR_ITEM_NOT_FOUND);
  QSFnoteClose(n);
  // The handle is closed by now: the setter reports it by status, while the reader, which returns
  // a length, gives 0.
  EXPECT_EQ(QSFItemSetText(n, "Form", "x", 1), QERR_BAD_HANDLE);
  EXPECT_EQ(QSFItemGetText(n, "Form", small, sizeof small), 0);
  qcDbClose(db);
}

struct Scanned {
  std::vector<std::string> names;
};

QSTATUS scan(uint16_t, uint16_t, const char* name, uint16_t len, const void* value, uint32_t vlen,
             void* ctx) {
  // The value handed to the callback begins with its type word, and vlen counts that word too.
  uint16_t type;
  std::memcpy(&type, value, 2);
  // The name is taken by its length, without relying on a terminator.
  static_cast<Scanned*>(ctx)->names.push_back(std::string(name, len) + ":" + std::to_string(type) + ":" +
                                              std::to_string(vlen));
  // Stops the scan at the second item. 42 is an arbitrary non-zero status that QSFItemScan must
  // hand back unchanged.
  return static_cast<Scanned*>(ctx)->names.size() == 2 ? 42 : 0;
}

TEST_F(ItemTest, ScanVisitsItemsInOrderAndStopsOnNonZero) {
  QDBHANDLE db = createAndOpen("scan.qsf");
  QNOTEHANDLE n;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  QSFItemSetText(n, "A", "xy", 2);
  double d = 1;
  QSFItemSetNumber(n, "B", &d);
  QSFItemSetText(n, "C", "z", 1);
  Scanned s;
  EXPECT_EQ(QSFItemScan(n, scan, &s), 42);
  // The lengths are 2 + 2 for "xy" and 2 + 8 for the double. "C" is missing because the scan ended
  // at "B".
  EXPECT_EQ(s.names, (std::vector<std::string>{"A:1280:4", "B:768:10"}));
  QSFnoteClose(n);
  qcDbClose(db);
}

}  // namespace

// An opened note answers look-ups from an index of its names: the first item of each folded name, names
// beyond ASCII folded too, and every change of the items seen by the look-ups that follow.
TEST_F(ItemTest, LookupsOfAnOpenedNoteFindTheFirstItemOfEachFoldedName) {
  QDBHANDLE db = createAndOpen("lookups.qsf");
  QNOTEHANDLE w = 0;
  ASSERT_EQ(QSFNoteCreate(db, &w), 0);
  // enough names that the table's probes meet
  for (int i = 0; i < 40; ++i) {
    const std::string v = "v" + std::to_string(i);
    ASSERT_EQ(QSFItemSetText(w, ("Field" + std::to_string(i)).c_str(), v.c_str(), 0xFFFF), 0);
  }
  ASSERT_EQ(QSFItemSetText(w, "Subject", "first", 0xFFFF), 0);
  // Appended and not set, so that the note really holds two items whose names fold alike.
  ASSERT_EQ(QSFItemAppend(w, QITEM_SUMMARY, "SUBJECT", 0xFFFF, QTYPE_TEXT, "second", 6), 0);
  ASSERT_EQ(QSFItemSetText(w, "\xC3\x84rger", "umlaut", 0xFFFF), 0);  // Ärger
  const QNOTEHANDLE n = savedAndReopened(db, w);
  ASSERT_NE(n, 0u);
  // The absent names lie close to present ones: one number too high, the bare prefix, the empty
  // name, and "Arger", which shows that folding changes case but does not drop the umlaut.
  struct Case {
    const char* name;
    const char* value;  // "" when absent
  } cases[] = {{"subject", "first"},
               {"SUBJECT", "first"},
               {"field0", "v0"},
               {"FIELD39", "v39"},
               {"Field17", "v17"},
               {"Field40", ""},
               {"Field", ""},
               {"", ""},
               {"\xC3\xA4RGER", "umlaut"},  // äRGER
               {"Arger", ""}};
  for (const auto& c : cases) EXPECT_EQ(text(n, c.name), c.value) << c.name;
  QBLOCKID first{}, next{};
  ASSERT_EQ(QSFItemInfo(n, "subject", 0xFFFF, &first, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(QSFItemInfoNext(n, first, "Subject", 0xFFFF, &next, nullptr, nullptr, nullptr), 0);
  // The second item lies behind the first, so the look-up by name did return the earlier one.
  EXPECT_GT(next.offset, first.offset);

  // changes: the look-ups see the items as they now are
  ASSERT_EQ(QSFItemDelete(n, "Field17", 0xFFFF), 0);
  EXPECT_EQ(text(n, "field17"), "");
  // A neighbour of the deleted name must still be found: taking out one entry may not hide others.
  EXPECT_EQ(text(n, "field18"), "v18");
  // Setting replaces both Subject items, which is why no next one is found below.
  ASSERT_EQ(QSFItemSetText(n, "SUBJECT", "replaced", 0xFFFF), 0);
  EXPECT_EQ(text(n, "subject"), "replaced");
  EXPECT_EQ(QSFItemInfoNext(n, first, "subject", 0xFFFF, &next, nullptr, nullptr, nullptr),
            QERR_ITEM_NOT_FOUND);
  ASSERT_EQ(QSFItemAppend(n, QITEM_SUMMARY, "Later", 0xFFFF, QTYPE_TEXT, "added", 5), 0);
  EXPECT_EQ(text(n, "LATER"), "added");
  ASSERT_EQ(QSFItemSetText(n, "Field3", "changed", 0xFFFF), 0);
  EXPECT_EQ(text(n, "field3"), "changed");
  QSFnoteClose(n);
  qcDbClose(db);
}

// Names are folded and compared eight bytes at a time: every length, with the case changed at every place,
// is the same name; a byte changed at any place, or one more or one less, is another; both for the index of
// an opened note and for a note being written (no index).
TEST_F(ItemTest, NamesOfEveryLengthFoldAndDifferAtEveryPlace) {
  QDBHANDLE db = createAndOpen("lengths.qsf");
  QNOTEHANDLE w = 0;
  ASSERT_EQ(QSFNoteCreate(db, &w), 0);
  auto nameOf = [](std::size_t len) {
    std::string s;
    // The character depends on its position alone, so each name is a prefix of the longer ones: K,
    // Kb, KbM, KbMd. The even places run from K to W and the odd ones from a to m, so all are
    // letters and flipping bit 0x20 changes just the case.
    for (std::size_t i = 0; i < len; ++i) s += static_cast<char>((i % 2 ? 'a' : 'K') + i % 13);
    return s;
  };
  // Three full blocks of eight and two bytes more, so lengths below, at and above a block's edge
  // are met.
  constexpr std::size_t kLongest = 26;
  for (std::size_t len = 1; len <= kLongest; ++len)
    ASSERT_EQ(QSFItemSetText(w, nameOf(len).c_str(), std::to_string(len).c_str(), 0xFFFF), 0);
  auto check = [&](QNOTEHANDLE n, const char* where) {
    for (std::size_t len = 1; len <= kLongest; ++len) {
      const std::string name = nameOf(len), value = std::to_string(len);
      for (std::size_t at = 0; at < len; ++at) {
        std::string other = name;
        other[at] = static_cast<char>(other[at] ^ 0x20);  // the other case of a letter
        EXPECT_EQ(text(n, other.c_str()), value) << where << " " << other;
        // No generated name contains an underscore, so the changed name cannot be another stored
        // one.
        other[at] = '_';
        EXPECT_EQ(text(n, other.c_str()), "") << where << " " << other;
      }
      // A name one longer does exist for most lengths, but x is outside both letter ranges and so
      // cannot be its last letter.
      EXPECT_EQ(text(n, (name + "x").c_str()), "") << where << " " << name;
      // one less is the name of the item before it only where that one is that prefix
      EXPECT_EQ(text(n, name.substr(0, len - 1).c_str()), len > 1 ? std::to_string(len - 1) : "") << where;
    }
  };
  // Has to come before the reopen, which closes w.
  check(w, "written");
  const QNOTEHANDLE n = savedAndReopened(db, w);
  ASSERT_NE(n, 0u);
  check(n, "opened");
  QSFnoteClose(n);
  qcDbClose(db);
}

// A text list read as one text is its entries joined by "; " and cut to the buffer like any text, at every
// size; an empty list and an empty number list read as nothing.
TEST_F(ItemTest, TextListsJoinIntoBuffersOfEverySize) {
  QDBHANDLE db = createAndOpen("joined.qsf");
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  ASSERT_EQ(QSFItemCreateTextList(n, "List", "one", 0xFFFF), 0);
  ASSERT_EQ(QSFItemAppendTextList(n, "List", "", 0, 1), 0);
  ASSERT_EQ(QSFItemAppendTextList(n, "List", "three", 0xFFFF, 1), 0);
  const std::string whole = "one; ; three";
  // Size 1 has room for the terminator alone, 13 is the first to hold all twelve characters, and
  // 14 leaves a byte over. At size 6 the text is "one; ", cut without regard to entries.
  for (uint16_t size = 1; size <= whole.size() + 2; ++size) {
    std::vector<char> buf(size, '#');
    const uint16_t got = QSFItemGetText(n, "list", buf.data(), size);
    const std::string want = whole.substr(0, size - 1u);
    EXPECT_EQ(got, want.size()) << size;
    EXPECT_EQ(std::string(buf.data()), want) << size;
  }
  char buf[16];
  EXPECT_EQ(QSFItemGetTextListEntries(n, "List"), 3);
  EXPECT_EQ(QSFItemGetTextListEntry(n, "List", 2, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "three");
  // An empty entry and an index past the end both give 0; the number of entries tells them apart.
  EXPECT_EQ(QSFItemGetTextListEntry(n, "List", 1, buf, sizeof buf), 0);
  EXPECT_EQ(QSFItemGetTextListEntry(n, "List", 3, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  const std::vector<uint8_t> emptyTexts = le16(0), emptyNumbers = le16(0);
  ASSERT_EQ(QSFItemAppend(n, 0, "NoTexts", 0xFFFF, QTYPE_TEXT_LIST, emptyTexts.data(), 2), 0);
  ASSERT_EQ(QSFItemAppend(n, 0, "NoNumbers", 0xFFFF, QTYPE_NUMBER_RANGE, emptyNumbers.data(), 2), 0);
  EXPECT_EQ(QSFItemGetText(n, "NoTexts", buf, sizeof buf), 0);
  EXPECT_EQ(QSFItemGetTextListEntries(n, "NoTexts"), 0);
  double d = 5;
  // With no number to give, the call returns false and leaves the caller's 5 as it was.
  EXPECT_FALSE(QSFItemGetNumber(n, "NoNumbers", &d));
  EXPECT_EQ(d, 5);
  EXPECT_EQ(QSFItemGetLong(n, "NoNumbers", -4), -4);
  QSFnoteClose(n);
  qcDbClose(db);
}
