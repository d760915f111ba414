// The request and reply fields: readers over tables of byte strings, writers, and the error texts.
#include "fields.h"

#include <gtest/gtest.h>

#include <memory>

#include "hvrt/hvstrings.h"
#include "records/cmdmsg.h"

namespace {
using namespace hvinfo;

std::string bytes(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}
// One-character strings rather than chars, so that + joins them to a literal; a char added to a
// literal would move the pointer instead.
const std::string FS(1, kFieldSep), GS(1, kListSep), RS(1, kItemSep);

TEST(Fields, ReadersStopAtTheirSeparators) {
  const struct {
    std::string data;
    // Picks the reader. ReadRawField stops at the first separator of the three, while ReadListItem
    // lets kItemSep through as part of the value, so "a" RS "b" FS gives "a" to one and "a" RS "b"
    // to the other.
    bool listItem;
    std::string value;
    // The separator that ended the value, or 0 when the data ran out first.
    char sep;
    // How far the position moves, the separator included: 4 for "abc" and its FS, but also 4 for
    // "tail", which has none.
    std::size_t consumed;
  } cases[] = {
      {"abc" + FS + "rest", false, "abc", kFieldSep, 4},
      {"a" + RS + "b" + FS, false, "a", kItemSep, 2},
      {"a" + RS + "b" + FS, true, "a" + RS + "b", kFieldSep, 4},
      {"a" + GS + "b", true, "a", kListSep, 2},
      {FS, false, "", kFieldSep, 1},
      {"", false, "", 0, 0},
      {"tail", false, "tail", 0, 4},
      {std::string("a\0b", 3) + FS, false, std::string("a\0b", 3), kFieldSep, 4},  // NUL is a byte
  };
  for (const auto& c : cases) {
    const char* pos = c.data.data();
    // Old text in the output shows that even an empty field overwrites it.
    std::string out = "old";
    char sep = c.listItem ? ReadListItem(out, pos, c.data.data() + c.data.size())
                          : ReadRawField(out, pos, c.data.data() + c.data.size());
    EXPECT_EQ(out, c.value) << c.data;
    EXPECT_EQ(sep, c.sep) << c.data;
    EXPECT_EQ(static_cast<std::size_t>(pos - c.data.data()), c.consumed) << c.data;
  }
}

TEST(Fields, NumbersConvertAsTheCLibraryDoesAndKeepTheirWidth) {
  const struct {
    std::string text;
    int asInt;
    // The narrow types keep the low bits of the number: 300 - 256 = 44 and -7 + 256 = 249 as a
    // byte, 70000 - 65536 = 4464 as a short.
    unsigned asByte;
    short asShort;
  } cases[] = {
      {"12", 12, 12, 12}, {"300", 300, 44, 300}, {" -7x", -7, 249, -7},       {"abc", 0, 0, 0},
      {"", 0, 0, 0},      {"+5", 5, 5, 5},       {"70000", 70000, 112, 4464},
  };
  for (const auto& c : cases) {
    const std::string data = c.text + FS;
    const char* end = data.data() + data.size();
    const char* p = data.data();
    // Starts at a value no case expects, so a text without digits must really store its 0.
    int i = -1;
    EXPECT_EQ(ReadField(i, p, end), kFieldSep);
    EXPECT_EQ(i, c.asInt) << c.text;
    p = data.data();
    std::uint8_t b = 1;
    ReadField(b, p, end);
    EXPECT_EQ(b, c.asByte) << c.text;
    p = data.data();
    std::int16_t s = 1;
    ReadField(s, p, end);
    EXPECT_EQ(s, c.asShort) << c.text;
  }
  const std::string d = "1.25" + FS;
  const char* p = d.data();
  double v = 0;
  ReadField(v, p, d.data() + d.size());
  EXPECT_DOUBLE_EQ(v, 1.25);
}

TEST(Fields, BufferFieldsAreCutAndTerminated) {
  const std::string data = "abcdefgh" + FS;
  const char* p = data.data();
  // Room for four characters and the terminator; the position must still pass the whole field, or
  // the next read would start at "efgh".
  char buf[5] = "zzzz";
  EXPECT_EQ(ReadField(buf, sizeof buf, p, data.data() + data.size()), kFieldSep);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(p, data.data() + data.size());
}

TEST(Fields, ListsDropEmptyItemsAndReturnTheirLastSeparator) {
  const struct {
    std::string data;
    // The separator that divides items. With kListSep an RS stays inside its item; with kItemSep
    // the GS ends the list, is returned, and "c" is left unread.
    char listSep;
    std::vector<std::string> items;
    char sep;
  } cases[] = {
      {"x" + GS + GS + "y" + FS, kListSep, {"x", "y"}, kFieldSep},
      {"a" + RS + "b" + GS + "c" + FS, kListSep, {"a" + RS + "b", "c"}, kFieldSep},
      {"a" + RS + "b" + GS + "c", kItemSep, {"a", "b"}, kListSep},
      {"only", kListSep, {"only"}, 0},
      {FS, kListSep, {}, kFieldSep},
  };
  for (const auto& c : cases) {
    const char* p = c.data.data();
    std::vector<std::string> out = {"old"};
    EXPECT_EQ(ReadFieldList(out, p, c.data.data() + c.data.size(), c.listSep), c.sep) << c.data;
    EXPECT_EQ(out, c.items) << c.data;
  }
}

TEST(Fields, WritersFormatAndSeparate) {
  std::string out;
  AppendField(out, 1.5, kFieldSep);
  EXPECT_EQ(out, "1.500000" + FS);
  out.clear();
  // A separator of 0 adds nothing after the value.
  AppendField(out, 1.5, 0);
  EXPECT_EQ(out, "1.500000");
  out.clear();
  AppendField(out, std::uint8_t{200}, kListSep);
  AppendField(out, std::int16_t{-3}, kListSep);
  AppendField(out, 4000000000u, kItemSep);
  AppendField(out, -9L, 0);
  // A null pointer is written like an empty string: just the separator.
  AppendField(out, static_cast<const char*>(nullptr), kFieldSep);
  AppendField(out, std::string(), kFieldSep);
  EXPECT_EQ(out, bytes({"200", GS, "-3", GS, "4000000000", RS, "-9", FS, FS}));
  // The output still holds the fields written above, so this also shows that JoinFields replaces
  // its target where AppendField extends it.
  JoinFields({"one"}, out, kFieldSep);
  EXPECT_EQ(out, "one");
  JoinFields({}, out, kFieldSep);
  EXPECT_EQ(out, "");
  JoinFields({"a", "b", "c"}, out, kItemSep);
  EXPECT_EQ(out, "a" + RS + "b" + RS + "c");
}

TEST(Fields, ErrorTextsListTheNewestFirst) {
  std::list<std::string> errors;
  std::string text;
  BuildErrorText(text, errors);
  EXPECT_EQ(text, "Unknown Error");
  AddQuilloError(0x103, "first", errors);
  AddQuilloError(0x104, "second", errors);
  BuildErrorText(text, errors);
  // Building the text uses the list up, so the same errors are not reported twice.
  EXPECT_TRUE(errors.empty());
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(text.rfind("Quillo exception caught in second: ", 0), 0u) << text;
  EXPECT_EQ(text.find("Quillo exception caught in first: ", nl), nl + 1) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_STREQ(BadParamError().text(), "Error reading parameter.");
}

TEST(CommandMessages, AnNtLogMessageReleasesTheLanguageCatalogueWhenItGoes) {
  auto record = std::make_unique<COMMAND_INFO>();
  std::string text;
  for (std::int32_t kind : {int(NTLOG_COMMAND), int(MAIL_COMMAND)}) {
    // Looking up a text builds the catalogue, so each round has one to release.
    ASSERT_NE(GetStringPtr(374), nullptr);
    auto message = CreateCommandMessage(kind, record.get());
    ASSERT_NE(message, nullptr) << kind;
    text.clear();
    message->Write(text);
    message.reset();
    // Returns 0 when the catalogue is already gone, as after the NTLOG message, and 1 when this
    // call had to free it. The call also leaves nothing behind for the next round.
    EXPECT_EQ(FreeStringPtrs(), kind == NTLOG_COMMAND ? 0 : 1) << "kind " << kind;
  }
  // The next look-up builds it again with the same texts.
  EXPECT_STREQ(GetStringPtr(44), "Halvern Monitor shutdown.");
}

}  // namespace
