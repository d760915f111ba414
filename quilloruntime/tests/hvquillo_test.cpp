/*
 * Checks wrappers that let a caller with single-byte native text use a platform that stores text
 * in another set, where a letter such as \xe9 takes two bytes (\xc3\xa9). The usual check writes
 * through a wrapper and reads with the platform's own call, which shows the stored form, then
 * reads back through the wrapper. Because text grows on the way in and shrinks on the way out,
 * many tests aim at buffer sizes, cuts and NUL handling. The fixtures build on a common base that
 * provides the data directory; some add an open note, an address book or extra settings before the
 * calls run.
 */
#include "hvnrt/hvquillo.h"

#include <gtest/gtest.h>

#include <quillo/qadmin.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/nativeroot.h"

namespace {
using nrttest::kNativeName;
using nrttest::kPlatformName;

// Gives each test a fresh note in the database w.qsf. The note exists only in memory until a test
// updates it, so a search finds it only after QSFNoteUpdate.
class Wrappers : public nrttest::QuilloTest {
 protected:
  void SetUp() override {
    nrttest::QuilloTest::SetUp();
    db_ = createAndOpen("w.qsf");
    ASSERT_EQ(QSFNoteCreate(db_, &note_), 0);
  }
  // Closes in the reverse order of SetUp: the note, its database, then the base. The handle tests
  // let this run after a SetUp that stopped halfway.
  void TearDown() override {
    if (note_) QSFnoteClose(note_);
    if (db_) QSFDbClose(db_);
    nrttest::QuilloTest::TearDown();
  }
  // Zero stands for "not opened" in both handles; TearDown relies on it.
  QDBHANDLE db_ = 0;
  QNOTEHANDLE note_ = 0;
};

TEST_F(Wrappers, ItemNameAndTextAreTranslatedBothWays) {
  // 0xFFFF as a length means that the text runs to its NUL; any other value is an explicit byte
  // count.
  ASSERT_EQ(hvQSFItemSetText(note_, kNativeName, kNativeName, 0xFFFF), 0);
  // The platform holds both in its own set, under the translated name.
  EXPECT_EQ(platformText(note_, kPlatformName), kPlatformName);
  char out[64];
  uint16_t len = hvQSFItemGetText(note_, kNativeName, out, sizeof out);
  EXPECT_EQ(len, std::strlen(kNativeName));
  EXPECT_STREQ(out, kNativeName);
}

TEST_F(Wrappers, SetTextCapsItsTranslationBufferAt60000Bytes) {
  // 40,000 ASCII bytes fit whole; 40,000 two-byte characters are cut at the cap, never inside a character.
  std::string ascii(40000, 'a');
  // One byte stays one byte here, so the 40,000 bytes stay below the cap after translation too.
  ASSERT_EQ(hvQSFItemSetText(note_, "A", ascii.c_str(), 0xFFFF), 0);
  EXPECT_EQ(platformText(note_, "A").size(), 40000u);
  std::string wide(40000, '\xe9');
  // The explicit count of 40,000 fits 16 bits and differs from 0xFFFF, so it is taken as a length.
  ASSERT_EQ(hvQSFItemSetText(note_, "W", wide.c_str(), static_cast<uint16_t>(wide.size())), 0);
  std::string stored = platformText(note_, "W");
  // 59,998 bytes are 29,999 whole characters of two bytes. A cut that went by bytes alone could
  // end on a lone \xc3, which the check of the last pair would show.
  EXPECT_EQ(stored.size(), 59998u);
  EXPECT_EQ(stored.substr(0, 2), "\xc3\xa9");
  EXPECT_EQ(stored.substr(stored.size() - 2), "\xc3\xa9");
}

TEST_F(Wrappers, GetTextTurnsInnerNulsIntoLineFeedsAndClearsForAbsentItems) {
  // The length must be given as 5: measured to the first NUL, the text would end after "ab".
  ASSERT_EQ(hvQSFItemSetText(note_, "Body", "ab\0cd", 5), 0);
  char out[16];
  EXPECT_EQ(hvQSFItemGetText(note_, "Body", out, sizeof out), 5);
  EXPECT_STREQ(out, "ab\ncd");
  // Filling the buffer first tells an output that was cleared from one that was not touched.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(hvQSFItemGetText(note_, "Missing", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  // The caller's size bounds the text.
  ASSERT_EQ(hvQSFItemSetText(note_, "Long", "abcdef", 0xFFFF), 0);
  // A size of 4 leaves room for three characters and the NUL; the returned length does not count
  // the NUL.
  EXPECT_EQ(hvQSFItemGetText(note_, "Long", out, 4), 3);
  EXPECT_STREQ(out, "abc");
}

// ASCII values are read straight into the caller's buffer, others translated: both give the same cut, the
// same lines and an output cleared after the text.
TEST_F(Wrappers, GetTextCutsAndClearsAlikeForAsciiAndTranslatedValues) {
  using namespace std::string_literals;
  // One value, the size of the caller's buffer, and the text expected in it. The strings carry
  // their own lengths, so values with NULs inside can be listed; the s suffix keeps the literal
  // from ending at the first NUL.
  struct Case {
    std::string value;  // native
    std::uint16_t size;
    std::string want;
  } cases[] = {
      {"abcdef", 4, "abc"},
      {"ab\0cd"s, 16, "ab\ncd"},
      {"\0ab"s, 16, "\0ab"s},  // a first line that is empty keeps the NULs
      {"caf\xe9", 16, "caf\xe9"},
      {"caf\xe9", 4, "caf"},            // the ASCII part fills the buffer before the letter beyond it
      {"\xe9\xe9\xe9", 3, "\xe9\xe9"},  // translated, then cut
      {"", 8, ""},
  };
  // The same item is set again for each case, so a value must replace the one before it, including
  // the last, empty one.
  for (const auto& c : cases) {
    ASSERT_EQ(hvQSFItemSetText(note_, "V", c.value.data(), static_cast<std::uint16_t>(c.value.size())), 0);
    std::vector<char> out(c.size, 'x');
    const std::uint16_t len = hvQSFItemGetText(note_, "V", out.data(), c.size);
    // Built from the returned length, so that both the length and any NULs inside the text are
    // compared. For "\xe9\xe9\xe9" with size 3 the length is 2: six bytes in the platform's set,
    // three native ones, cut to leave room for the NUL.
    EXPECT_EQ(std::string(out.data(), len), c.want) << c.value;
    // Each byte after the text must be zero, not just the terminator: "caf\xe9" in 16 bytes leaves
    // 12 zeros.
    for (std::size_t i = len; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << c.value << " at " << i;
  }
  // List entries and renderings cut the same way.
  ASSERT_EQ(hvQSFItemCreateTextList(note_, "L", "b\xe9", 0xFFFF), 0);
  ASSERT_EQ(hvQSFItemAppendTextList(note_, "L", "cd", 0xFFFF, 1), 0);
  char out[8];
  EXPECT_EQ(hvQSFItemGetTextListEntry(note_, "L", 0, out, 2), 1);
  EXPECT_STREQ(out, "b");
  EXPECT_EQ(hvQSFItemGetTextListEntry(note_, "L", 1, out, sizeof out), 2);
  EXPECT_STREQ(out, "cd");
  // The rendering joins the entries with the given separator and is then cut as one text:
  // "b\xe9,cd" has five native bytes, of which a buffer of 2 holds the first.
  EXPECT_EQ(hvQSFItemConvertToText(note_, "L", out, 2, ','), 1);
  EXPECT_STREQ(out, "b");
  EXPECT_EQ(hvQSFItemConvertToText(note_, "L", out, sizeof out, ','), 5);
  EXPECT_STREQ(out, "b\xe9,cd");
}

TEST_F(Wrappers, TextListsEntriesAndConversionTranslate) {
  ASSERT_EQ(hvQSFItemCreateTextList(note_, "L", kNativeName, 0xFFFF), 0);
  ASSERT_EQ(hvQSFItemAppendTextList(note_, "L", "b\xe9", 0xFFFF, 1), 0);
  EXPECT_EQ(hvQSFItemGetTextListEntries(note_, "L"), 2);
  char out[64];
  EXPECT_EQ(hvQSFItemGetTextListEntry(note_, "L", 1, out, sizeof out), 2);
  EXPECT_STREQ(out, "b\xe9");
  uint16_t len = hvQSFItemConvertToText(note_, "L", out, sizeof out, ',');
  EXPECT_STREQ(out, (std::string(kNativeName) + ",b\xe9").c_str());
  // The length is that of the native text, not of the longer form the platform holds.
  EXPECT_EQ(len, std::strlen(out));
  // An entry longer than the caller's buffer is cut to it.
  EXPECT_EQ(hvQSFItemGetTextListEntry(note_, "L", 0, out, 3), 2);
  EXPECT_STREQ(out, "Gr");
}

TEST_F(Wrappers, AppendPassesNumbersUnchangedAndTranslatesTexts) {
  double value = 42.5;
  // The item name is translated whatever the type, but the eight bytes of the number must go
  // through as they are; translating them as text would change the value.
  ASSERT_EQ(hvQSFItemAppend(note_, 0, "N\xe9", 0xFFFF, QTYPE_NUMBER, &value, sizeof value), 0);
  double got = 0;
  EXPECT_TRUE(QSFItemGetNumber(note_, "N\xc3\xa9", &got));
  EXPECT_EQ(got, 42.5);
  EXPECT_TRUE(hvQSFItemGetNumber(note_, "N\xe9", &got));
  // Here the name has an explicit length of 1, and the value its native length, which the wrapper
  // has to replace by the translated one.
  ASSERT_EQ(hvQSFItemAppend(note_, 0, "T", 1, QTYPE_TEXT, kNativeName, std::strlen(kNativeName)), 0);
  EXPECT_EQ(platformText(note_, "T"), kPlatformName);
  EXPECT_EQ(hvQSFItemIsPresent(note_, "T", 0xFFFF), 1);
  EXPECT_EQ(hvQSFItemIsPresent(note_, "N\xe9", 0xFFFF), 1);
  EXPECT_EQ(hvQSFItemIsPresent(note_, "Nope", 0xFFFF), 0);
  EXPECT_EQ(hvQSFItemDelete(note_, "N\xe9", 0), 0);
  EXPECT_EQ(hvQSFItemIsPresent(note_, "N\xe9", 0xFFFF), 0);
}

// The first size limits how much of the item is taken, the second is the room in the caller's
// buffer.
TEST_F(Wrappers, NativeTextFromQuilloIsBoundedByBothSizes) {
  ASSERT_EQ(hvQSFItemSetText(note_, "S", "0123456789", 0xFFFF), 0);
  char out[6];
  // The result is 10 although only five characters and a NUL fit, so a caller must not use it as
  // the length of what is in the buffer.
  EXPECT_EQ(GetNativeTextFromQuillo(note_, "S", 100, out, sizeof out, ';'), 10u);
  EXPECT_STREQ(out, "01234");
  char big[64];
  EXPECT_EQ(GetNativeTextFromQuillo(note_, "S", 4, big, sizeof big, ';'), 4u);
  EXPECT_STREQ(big, "0123");
  // With no room at all the result is 0, unlike the short buffer above, which still reports the
  // full length.
  EXPECT_EQ(GetNativeTextFromQuillo(note_, "S", 100, big, 0, ';'), 0u);
}

TEST_F(Wrappers, FormulaWithNativeTextIsCompiledWhole) {
  // A formula whose characters grow in translation must reach the platform uncut.
  ASSERT_EQ(hvQSFItemSetText(note_, "Form", "Caf\xe9", 0xFFFF), 0);
  // The search reads stored documents, so the note has to be saved first.
  ASSERT_EQ(QSFNoteUpdate(note_, 0), 0);
  const char* formula = "SELECT Form = \"Caf\xe9\"";
  QMEMHANDLE h = 0;
  uint16_t flen = 0, line = 0, col = 0, off = 0, len = 0;
  QSTATUS err = 0;
  // The formula has 20 native bytes and 21 in translation. Passing the native length on with the
  // translated text would drop the closing quotation mark.
  ASSERT_EQ(hvQSFFormulaCompile(nullptr, 0, formula, static_cast<uint16_t>(std::strlen(formula)), &h, &flen,
                                &err, &line, &col, &off, &len),
            0);
  int hits = 0;
  // Counts matches through the context pointer; returning 0 lets the search go on. It captures
  // nothing, so it converts to the plain function pointer the call takes.
  auto count = [](void* ctx, const QSEARCHMATCH*, const void*) -> QSTATUS {
    ++*static_cast<int*>(ctx);
    return 0;
  };
  EXPECT_EQ(hvQSFSearch(db_, h, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, count, &hits, nullptr), 0);
  EXPECT_EQ(hits, 1);
  // The compiled formula belongs to the caller, who frees it after the search.
  qcMemFree(h);
}

TEST_F(Wrappers, DatabaseInformationAndPaths) {
  char info[QDBINFO_SIZE] = {};
  ASSERT_EQ(hvQSFDbInfoGet(db_, info), 0);
  // Changes the title in the caller's buffer only; the database has it after the Set call below.
  hvQSFDbInfoModify(info, QDBINFO_TITLE, kNativeName);
  ASSERT_EQ(hvQSFDbInfoSet(db_, info), 0);
  char raw[QDBINFO_SIZE + 1] = {}, field[64];
  // Read with the platform's own calls to see the stored form; the wrapper's parse below must turn
  // the same title back into native text.
  ASSERT_EQ(QSFDbInfoGet(db_, raw), 0);
  QSFDbInfoParse(raw, QDBINFO_TITLE, field, sizeof field);
  EXPECT_STREQ(field, kPlatformName);
  char title[64];
  EXPECT_EQ(hvQSFDbInfoParse(info, QDBINFO_TITLE, title, sizeof title), std::strlen(kNativeName));
  EXPECT_STREQ(title, kNativeName);

  char canonical[QMAXPATH_OUT], expanded[QMAXPATH_OUT];
  ASSERT_EQ(hvQSFDbPathGet(db_, canonical, expanded), 0);
  EXPECT_STREQ(canonical, "w.qsf");
  EXPECT_EQ(std::string(expanded), data_ + "/w.qsf");
  // The canonical path may be left out with a null pointer; the array only serves as room for the
  // expanded one.
  EXPECT_EQ(hvQSFDbPathGet(db_, nullptr, canonical), 0);
}

TEST_F(Wrappers, StatusesPassUnchanged) {
  QDBHANDLE h = 0;
  EXPECT_EQ(hvQSFDbOpen("absent.qsf", &h), QERR_NOEXIST);
  // SetUp has already created this file, which makes the status certain.
  EXPECT_EQ(hvQSFDbCreate("w.qsf", 0xFF01, 0), QERR_EXISTS);
  EXPECT_EQ(hvQSFItemSetText(0x7FFFFFF, "A", "x", 1), QERR_BAD_HANDLE);
  char out[64];
  EXPECT_EQ(hvDNAbbreviate(0, nullptr, "", out, sizeof out, nullptr), QERR_BAD_NAME);
  // A name with a native character is translated in and out.
  uint16_t len = 0;
  ASSERT_EQ(hvDNAbbreviate(0, nullptr, "CN=J\xfcrgen/O=Acme", out, sizeof out, &len), 0);
  EXPECT_STREQ(out, "J\xfcrgen/Acme");
  // The length is counted in native bytes: "J\xfcrgen/Acme" has 11, its translated form 12.
  EXPECT_EQ(len, std::strlen(out));
  ASSERT_EQ(hvDNCanonicalize(0, nullptr, "J\xfcrgen/Acme", out, sizeof out, &len), 0);
  EXPECT_STREQ(out, "CN=J\xfcrgen/O=Acme");
}

TEST_F(Wrappers, EnvironmentStringsAndTheUserName) {
  // Exactly the 256 bytes the wrapper holds itself to: the call below that claims 4000 would
  // overrun this array if the claimed size were used for clearing.
  char out[256];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(hvOSGetEnvironmentString("NotSetAnywhere", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  // Both the variable's name and its value are translated, which the platform's own call confirms
  // further down.
  hvOSSetEnvironmentVariable("Pl\xe4tz", kNativeName);
  EXPECT_EQ(hvOSGetEnvironmentString("Pl\xe4tz", out, sizeof out), 1);
  EXPECT_STREQ(out, kNativeName);
  char raw[64];
  EXPECT_EQ(OSGetEnvironmentString("Pl\xc3\xa4tz", raw, sizeof raw), 1);
  EXPECT_STREQ(raw, kPlatformName);
  // Sizes above 256 are held to 256.
  EXPECT_EQ(hvOSGetEnvironmentString("Pl\xe4tz", out, 4000), 1);

  char dir[QMAXPATH];
  EXPECT_EQ(hvOSGetDataDirectory(dir), data_.size());
  EXPECT_EQ(std::string(dir), data_);
  char user[256];
  ASSERT_EQ(hvSECKFMGetUserName(user), 0);
  EXPECT_STREQ(user, "CN=Alpha/O=Acme");
  uint32_t extra = 0;
  ASSERT_EQ(hvSECKFMUserInfo(SECKFM_USERINFO_NAME, user, &extra), 0);
  EXPECT_STREQ(user, "CN=Alpha/O=Acme");
}

TEST_F(Wrappers, NetworkPathsRoundTrip) {
  char path[QMAXPATH];
  ASSERT_EQ(hvOSPathNetConstruct(nullptr, "Alpha/Acme", "d\xe9j\xe0.qsf", path), 0);
  char port[QMAXPATH_OUT], server[QMAXPATH_OUT], file[QMAXPATH_OUT];
  ASSERT_EQ(hvOSPathNetParse(path, port, server, file), 0);
  EXPECT_STREQ(file, "d\xe9j\xe0.qsf");
  EXPECT_NE(std::string(server).find("Alpha"), std::string::npos);
  // The old text shows that a path without a server empties the output instead of leaving it
  // alone.
  std::strcpy(server, "stale");
  ASSERT_EQ(hvOSPathNetParse("local.qsf", nullptr, server, nullptr), 0);
  EXPECT_STREQ(server, "");
}

TEST_F(Wrappers, LoadStringThroughLocalAndHeapBuffers) {
  char expected[256];
  uint16_t raw = OSLoadString(0, QERR_NOEXIST, expected, sizeof expected);
  ASSERT_GT(raw, 0);
  char big[4096];
  // The three sizes lead to the same text: 4096 and 128 bytes give the whole message and its
  // length, 5 bytes give four characters and a NUL.
  EXPECT_EQ(hvOSLoadString(0, QERR_NOEXIST, big, sizeof big), raw);
  EXPECT_STREQ(big, expected);
  char small[128];
  EXPECT_EQ(hvOSLoadString(0, QERR_NOEXIST, small, sizeof small), raw);
  char tiny[5];
  EXPECT_EQ(hvOSLoadString(0, QERR_NOEXIST, tiny, sizeof tiny), 4);
  EXPECT_EQ(std::string(tiny), std::string(expected, 4));
}

TEST_F(Wrappers, TranslateClearsTheWholeOutput) {
  char out[16];
  std::memset(out, 'x', sizeof out);
  // One native byte becomes two, so the result is the length of the output, and the other 14 bytes
  // must be zero.
  EXPECT_EQ(hvOSTranslate(OS_TRANSLATE_NATIVE_TO_QUILLO, "\xfc", 1, out, sizeof out), 2);
  EXPECT_EQ(std::string(out, 2), "\xc3\xbc");
  for (size_t i = 2; i < sizeof out; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST_F(Wrappers, TimeTextsRoundTrip) {
  TIMEDATE now{}, back{};
  qcTimeNow(&now);
  char text[80];
  uint16_t len = 0;
  ASSERT_EQ(hvConvertTIMEDATEToText(nullptr, nullptr, &now, text, sizeof text, &len), 0);
  EXPECT_EQ(len, std::strlen(text));
  char* p = text;
  ASSERT_EQ(hvConvertTextToTIMEDATE(nullptr, nullptr, &p, len, &back), 0);
  // The caller's pointer still stands at the start of the text after the call, not behind the part
  // that was read.
  EXPECT_EQ(p, text);
  // The text need not carry the full precision of the time, so a difference of one is accepted.
  EXPECT_LE(std::abs(qcTimeDiff(&now, &back)), 1);
}

// Used as a format, these texts would make %s and %d read arguments that were not passed, and %n
// write through one.
TEST_F(Wrappers, ServerLogTextIsDataNotAFormat) {
  hvAddInLogMessageText("100% d\xe9j\xe0 %s %d", 0);
  hvAddInLogMsg(0, "second %n line");
  auto log = serverLog();
  ASSERT_EQ(log.size(), 2u);
  // Only the end is compared, because the log puts something of its own before the text.
  EXPECT_TRUE(log[0].ends_with(" 100% d\xc3\xa9j\xc3\xa0 %s %d")) << log[0];
  EXPECT_TRUE(log[1].ends_with(" second %n line")) << log[1];
}

TEST_F(Wrappers, StatisticsNamesAndTextValuesAreTranslated) {
  // The name is written in two literals because a hex escape takes in every hex digit after it:
  // the "f" of "fung" would become part of \xfc.
  ASSERT_EQ(hvStatUpdate("Halvern",
                         "Pr\xfc"
                         "fung",
                         STAT_CREATE, STAT_TYPE_TEXT, kNativeName),
            0);
  struct Seen {
    std::string name, value;
  } seen;
  // Receives the platform's set: the traversal translates the name it searches for, not what it
  // hands to this function. The value is read as a string only for the text type, since other
  // types do not point to one.
  auto visit = [](void* ctx, const char*, const char* name, uint16_t type, const void* value) -> QSTATUS {
    auto* s = static_cast<Seen*>(ctx);
    s->name = name;
    if (type == STAT_TYPE_TEXT) s->value = static_cast<const char*>(value);
    return 0;
  };
  hvStatTraverse("Halvern",
                 "Pr\xfc"
                 "fung",
                 visit, &seen);
  EXPECT_EQ(seen.name,
            "Pr\xc3\xbc"
            "fung");
  EXPECT_EQ(seen.value, kPlatformName);
  hvStatDelete("Halvern",
               "Pr\xfc"
               "fung");
  // Emptied so that an empty name afterwards proves that the deleted statistic was no longer
  // visited.
  seen = {};
  hvStatTraverse("Halvern",
                 "Pr\xfc"
                 "fung",
                 visit, &seen);
  EXPECT_EQ(seen.name, "");
}

TEST_F(Wrappers, AccessListEntryNameIsTranslated) {
  QHANDLE acl = 0;
  ASSERT_EQ(DbReadACL(db_, &acl), 0);
  uint8_t privileges[ACL_PRIVILEGES_SIZE] = {};
  // The entry goes into the list in memory, which is also what is enumerated below; the database's
  // own list is not written.
  ASSERT_EQ(hvACLAddEntry(acl, "CN=J\xfcrgen/O=Acme", ACL_LEVEL_AUTHOR, privileges, 0), 0);
  std::vector<std::pair<std::string, uint16_t>> entries;
  auto collect = [](void* ctx, const char* name, uint16_t level, const uint8_t*, uint16_t) -> QSTATUS {
    static_cast<std::vector<std::pair<std::string, uint16_t>>*>(ctx)->emplace_back(name, level);
    return 0;
  };
  ASSERT_EQ(qcAclEnumEntries(acl, collect, &entries), 0);
  bool found = false;
  // The name alone is not enough: found becomes true only if the matching entry also has the
  // author level.
  for (const auto& [name, level] : entries)
    if (name.find("J\xc3\xbcrgen") != std::string::npos) found = level == ACL_LEVEL_AUTHOR;
  EXPECT_TRUE(found);
  qcMemFree(acl);
}

TEST_F(Wrappers, OtherServerCallsPassTheirStatuses) {
  // No server of that name runs: each wrapper gives what the platform gives.
  uint32_t a = 0, b = 0;
  uint16_t version = 0;
  QMEMHANDLE h = 0;
  // The wrapper gets the native name and the platform call the translated one, so equal statuses
  // mean that both asked for the same server.
  EXPECT_EQ(hvNSPingServer("Nob\xf6"
                           "dy/Acme",
                           &a, &b),
            NSPingServer("Nob\xc3\xb6"
                         "dy/Acme",
                         &a, &b));
  // Makes sure that the comparison above was between two failures, not two successes.
  EXPECT_NE(hvNSPingServer("Nob\xf6"
                           "dy/Acme",
                           &a, &b),
            0);
  EXPECT_EQ(hvQSFGetServerLatency("Nobody/Acme", 10, &a, &b, &version),
            QSFGetServerLatency("Nobody/Acme", 10, &a, &b, &version));
  EXPECT_EQ(hvQSFRemoteConsole("Nobody/Acme", "show tasks", &h),
            QSFRemoteConsole("Nobody/Acme", "show tasks", &h));
  EXPECT_EQ(hvQSFGetServerStats("Nobody/Acme", nullptr, nullptr, &h, &a),
            QSFGetServerStats("Nobody/Acme", nullptr, nullptr, &h, &a));
}

// Puts an address book with two persons into the data directory. The administration calls do no
// translation, so the names are given in the platform's set.
class NamesBook : public nrttest::QuilloTest {
 protected:
  void SetUp() override {
    nrttest::QuilloTest::SetUp();
    // A failed ASSERT in the base's SetUp returns from that function only, so this one has to look
    // for itself.
    if (HasFatalFailure()) return;
    std::string names = data_ + "/names.qsf";
    ASSERT_EQ(quillo::admin::CreateDatabase(names, "Names", "names"), 0);
    ASSERT_EQ(quillo::admin::AddPerson(names, "CN=J\xc3\xbcrgen Bauer/O=Acme", "jbauer", "", "", "", "pw"),
              0);
    ASSERT_EQ(quillo::admin::AddPerson(names, "CN=Bob Kay/O=Acme", "bkay", "", "", "", "pw"), 0);
  }
};

TEST_F(NamesBook, LookupTranslatesEveryListWithItsFullLength) {
  // Two names and two items: a list cut at its first NUL would lose the second of each.
  const char names[] = "J\xfcrgen Bauer\0Bob Kay";
  const char items[] = "FullName\0ShortName";
  QMEMHANDLE h = 0;
  ASSERT_EQ(hvNAMELookup(nullptr, 0, 1, "$Users", 2, names, 2, items, &h), 0);
  const void* buffer = qcMemLock(h);
  std::vector<std::string> shortNames;
  uint16_t matches = 0;
  for (const void* e = qcLookupNextName(buffer, nullptr, &matches); e;
       e = qcLookupNextName(buffer, e, &matches)) {
    const void* match = qcLookupNextMatch(e, nullptr);
    char text[64] = "";
    // Items are numbered in the order of the items block: 1 is ShortName, 0 is FullName.
    if (match && hvNAMEGetTextItem(match, 1, 0, text, sizeof text) == 0) shortNames.push_back(text);
    char full[64] = "";
    // The size is 1 only while the first person is handled, so the full name is compared for that
    // one alone.
    if (match && hvNAMEGetTextItem(match, 0, 0, full, sizeof full) == 0 && shortNames.size() == 1) {
      EXPECT_STREQ(full, "CN=J\xfcrgen Bauer/O=Acme");
    }
  }
  // The entries and matches point into the locked buffer, so it is released only after the loop.
  qcMemUnlock(h);
  qcMemFree(h);
  EXPECT_EQ(shortNames, (std::vector<std::string>{"jbauer", "bkay"}));
}

TEST_F(NamesBook, LookupTakesANamesBlockThatOutgrowsTheTranslationBufferWhole) {
  // 1,500 native bytes that double in translation, then two more names: the block is longer than 2,048
  // bytes in the platform's set, and the names behind the long one must still be looked up.
  std::string block(1500, '\xe9');
  block.push_back('\0');
  block.append("Bob Kay").push_back('\0');
  block.append("Nobody").push_back('\0');
  const char items[] = "ShortName";
  QMEMHANDLE h = 0;
  // In translation the block has 3,000 + 1 + 8 + 7 = 3,016 bytes.
  ASSERT_EQ(hvNAMELookup(nullptr, 0, 1, "$Users", 3, block.data(), 1, items, &h), 0);
  const void* buffer = qcMemLock(h);
  std::vector<uint16_t> matchCounts;
  std::string found;
  uint16_t matches = 0;
  for (const void* e = qcLookupNextName(buffer, nullptr, &matches); e;
       e = qcLookupNextName(buffer, e, &matches)) {
    matchCounts.push_back(matches);
    char text[64] = "";
    if (const void* match = qcLookupNextMatch(e, nullptr);
        match && hvNAMEGetTextItem(match, 0, 0, text, sizeof text) == 0)
      found = text;
  }
  qcMemUnlock(h);
  qcMemFree(h);
  // A name without a match still has an entry, with a count of 0. The order 0, 1, 0 shows that all
  // three names arrived, each in its place.
  EXPECT_EQ(matchCounts, (std::vector<uint16_t>{0, 1, 0}));
  EXPECT_EQ(found, "bkay");
}

class LongLookup : public nrttest::QuilloTest {};

TEST_F(LongLookup, BlocksThatCannotBeHandedOverWholeAreRefused) {
  struct Case {
    const char* what;
    std::size_t bytes;  // of one name of two-byte characters in translation
  };
  // 40,000 bytes fit a 16-bit length but become 80,000 in translation, above 65,535; 70,000 are
  // too many before any translation.
  for (Case c : {Case{"translation beyond the platform's lengths", 40000},
                 Case{"input beyond the platform's lengths", 70000}}) {
    SCOPED_TRACE(c.what);
    std::string block(c.bytes, '\xe9');
    block.push_back('\0');
    QMEMHANDLE h = 0;
    EXPECT_EQ(hvNAMELookup(nullptr, 0, 1, "$Users", 1, block.data(), 1, "FullName", &h), QERR_TOO_LARGE);
    // The handle stays zero on refusal, so there is nothing for the caller to free.
    EXPECT_EQ(h, 0u);
  }
}

class FirstNab : public nrttest::QuilloTest {};

TEST_F(FirstNab, NoAddressBookGivesTheDefaultName) {
  // The old text shows that the default name is really written; the result is 1 in this case too.
  char out[64] = "stale";
  EXPECT_EQ(hvGetFirstNab(out, sizeof out), 1);
  EXPECT_STREQ(out, "names.qsf");
}

class TwoNabs : public nrttest::QuilloTest {
 protected:
  void SetUp() override {
    // Must be set before the base's SetUp, which takes the settings in. The list is in the
    // platform's set and its names lack the extension that the result carries.
    extraSettings_ = {{"NAMES", "first\xc3\xa9,second"}};
    nrttest::QuilloTest::SetUp();
    ASSERT_EQ(QSFDbCreate("first\xc3\xa9.qsf", 0xFF01, 0), 0);
    ASSERT_EQ(QSFDbCreate("second.qsf", 0xFF01, 0), 0);
  }
};

TEST_F(TwoNabs, FirstNameTranslatedAndShortenedToTheBuffer) {
  char out[64];
  EXPECT_EQ(hvGetFirstNab(out, sizeof out), 1);
  EXPECT_STREQ(out, "first\xe9.qsf");
  // Smaller than the list: at most size - 2 bytes and a NUL.
  char small[6];
  EXPECT_EQ(hvGetFirstNab(small, sizeof small), 1);
  EXPECT_STREQ(small, "firs");
  char one[1] = {'x'};
  // With one byte there is no room for a character, only for the NUL, and the call still reports
  // 1.
  EXPECT_EQ(hvGetFirstNab(one, sizeof one), 1);
  EXPECT_EQ(one[0], 0);
}

}  // namespace
