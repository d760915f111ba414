// The object interface over the C layer: strings and statuses, date-times, sessions, databases, notes, items.
#include <gtest/gtest.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/fold.h"
#include "testing/quillo.h"
#include "testing/timezone.h"

namespace {

// Checks the object classes that sit on the C layer, from plain values up to notes in a database.
// Strings, folding, status texts, text lists and date-times come first and need no session. The
// OQStore tests then work on an open database, and many follow one path: create a document, give
// it items, save it, bind it again by its note id, open it and compare. C calls are used where a
// test needs data the objects only read. Calls return 0 on success; a process-wide switch turns
// returned errors, but not warnings, into exceptions, and the fixture turns it off again.
TEST(OQString, FindCharAndCompare) {
  OQString s("mail/jsmith.qsf");
  DWORD pos = 99;
  EXPECT_EQ(s.FindChar('/', &pos), 0u);
  EXPECT_EQ(pos, 4u);
  // The search starts at index 5, just past the slash at 4. Not finding a character is a warning,
  // not an error.
  EXPECT_EQ(s.FindChar('/', &pos, 5), OQ_WARN_CHAR_NOT_FOUND);
  // The cast picks the constructor that writes a number as decimal text.
  EXPECT_EQ(OQString(DWORD(801)).str(), "801");
  OQString joined("a");
  joined += OQString("b");
  EXPECT_TRUE(joined == OQString("ab"));
  // Option 0 folds case and option 1 compares the text as it is: there "N" sorts before "n", which
  // gives -1.
  struct Case {
    const char* a;
    const char* b;
    DWORD options;
    int expected;
  } cases[] = {
      {"Names.QSF", "names.qsf", 0, 0},
      {"Names.QSF", "names.qsf", 1, -1},
      {"\xC3\x84rger", "\xC3\xA4RGER", 0, 0},  // Latin-1 letters fold too
      {"\xC2\xB5s", "\xCE\xBCS", 0, 0},        // micro sign and mu, as the store folds them
      {"Bu\xC5\xBF", "BUS", 0, 0},             // long s
      {"abc", "abd", 0, -1},
      {"abcd", "abc", 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OQStringCompare(c.a, c.b, c.options), c.expected) << c.a << " " << c.b;
}

// Item names are matched as their folded forms compare, also where one ends early, differs in ASCII before a
// letter beyond it, or folds to another length.
TEST(OQString, FoldedNamesMatchAsTheyCompare) {
  // Byte lengths can't decide equality early: "Bu" with a long s takes four bytes, yet it equals
  // the three bytes of "BUS".
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"$Conflict", "$CONFLICT", true},
      {"Message1", "MessageSuccess1", false},
      {"MessageSuccess1", "MessageSuccess2", false},
      {"", "", true},
      {"a", "", false},
      {"Bu\xC5\xBF", "BUS", true},  // a letter beyond ASCII that folds to another length
      {"BUS", "Bu\xC5\xBF", true},
      {"BUSY", "Bu\xC5\xBF", false},
      {"\xC3\x84rger", "\xC3\xA4RGER", true},
      {"x\xC3\x84", "y\xC3\xA4", false},
      {"ab\xC3\x84", "AB", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillo::equalFolded(c.a, c.b), c.equal) << c.a << " " << c.b;
    // Both functions must agree on every pair, or a name could match in one place and sort as a
    // different one in another.
    EXPECT_EQ(quillo::compareFolded(c.a, c.b) == 0, c.equal) << c.a << " " << c.b;
  }
}

// Every letter the store folds compares equal to its folded form: names compare here as they do as keys.
TEST(OQString, FoldsAsTheStoreDoes) {
  // Encodes one or two bytes, which is enough below 0x800. For 0xC4 the lead byte is 0xC0 | 3 =
  // 0xC3 and the next is 0x80 | 4 = 0x84.
  auto utf8 = [](std::uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  };
  // Starts after the control characters and stops where UTF-8 would need a third byte, which the
  // helper can't write.
  for (std::uint32_t cp = 0x20; cp < 0x800; ++cp) {
    const std::string text = utf8(cp), folded = quillo::fold(text);
    EXPECT_EQ(OQStringCompare(text.c_str(), folded.c_str(), 0), 0) << std::hex << cp;
  }
}

TEST(OQString, StatusTexts) {
  // 0x4103 is 259 with one higher bit set, and both give the same text, so that bit doesn't count
  // in the lookup. A status without a text of its own is shown as its hex value.
  struct Case {
    OQSTATUS status;
    const char* text;
  } cases[] = {
      {259, "File does not exist"},
      {0x4103, "File does not exist"},
      {OQ_WARN_NO_MATCH, "No documents matched the search"},
      {OQ_ERR_ITEM_NOT_FOUND, "Item not found"},
      {0xE0000299u, "Error 0xE0000299"},
  };
  for (const auto& c : cases) {
    char buf[128];
    ASSERT_EQ(OQGetErrorMessageText(c.status, buf, sizeof buf, 0), 0u);
    EXPECT_STREQ(buf, c.text);
  }
  // Five bytes hold four letters and the terminator, so the text is cut but still ends properly.
  char tiny[5];
  OQGetErrorMessageText(OQ_ERR_ITEM_NOT_FOUND, tiny, sizeof tiny, 0);
  EXPECT_STREQ(tiny, "Item");
}

TEST(OQText, EntriesAndFind) {
  // Inserting at 0 moves the others up: the name is at 0, Replication at 1 and Router at 2.
  OQText t("Replication");
  t.Append("Router");
  t.Insert(0, "CN=Jane Smith/O=Acme");
  EXPECT_EQ(t.GetCount(), 3u);
  DWORD at = 99;
  EXPECT_EQ(t.FindEntry("replication", &at), 0u);
  EXPECT_EQ(at, 1u);
  EXPECT_EQ(t.FindEntry("Jane Smith/Acme", &at), 0u);  // another form of the same name
  EXPECT_EQ(at, 0u);
  // Entries match as a whole, so the first word of a name finds nothing.
  EXPECT_EQ(t.FindEntry("Jane", &at), OQ_WARN_ENTRY_NOT_FOUND);
  OQString all;
  t.GetText(all, ",");
  EXPECT_EQ(all.str(), "CN=Jane Smith/O=Acme,Replication,Router");
  EXPECT_EQ(t.Remove(5), OQ_ERR_RANGE);
}

class OQTime : public ::testing::Test {
 protected:
  // Pins the zone to daylight saving from the second Sunday of March to the first Sunday of
  // November, so hours and DST answers don't depend on the machine's setting.
  hvtest::ScopedTimeZone zone_{"EST5EDT,M3.2.0,M11.1.0"};
};

TEST_F(OQTime, UnsetTextAndFields) {
  OQDatetime unset;
  EXPECT_FALSE(unset.IsSet());
  // Fields that aren't set read as -1, while the text of an unset value is empty and not an error.
  EXPECT_EQ(unset.GetYear(), -1);
  EXPECT_EQ(unset.GetHour(), -1);
  OQString s;
  EXPECT_EQ(unset.GetText(s), 0u);
  EXPECT_TRUE(s.IsEmpty());

  // The text is read month first, so this is 4 July, which lies within daylight saving.
  OQDatetime t(OQString("7/4/2024 1:02:03 PM"));
  ASSERT_TRUE(t.IsSet());
  EXPECT_EQ(t.GetYear(), 2024);
  EXPECT_EQ(t.GetMonth(), 7);
  EXPECT_EQ(t.GetDay(), 4);
  EXPECT_EQ(t.GetHour(), 13);
  EXPECT_EQ(t.GetMinute(), 2);
  EXPECT_EQ(t.GetSecond(), 3);
  EXPECT_EQ(t.GetWeekday(), 5);  // Thursday
  EXPECT_TRUE(t.IsDSTInEffect());
  t.GetText(s);
  EXPECT_EQ(s.str(), "07/04/2024 01:02:03 PM");

  OQDatetime bad(OQString("not a time"));
  EXPECT_FALSE(bad.IsSet());
  // The date alone would parse, but the rest makes the whole text fail and the value stays unset.
  EXPECT_EQ(bad.SetText("12/12/2001 junk"), OQSTATUS(QERR_TIME_EXTRA));
  EXPECT_FALSE(bad.IsSet());
}

TEST_F(OQTime, BuildingAndAdjusting) {
  // A time of day built the way the suite does: wall-clock 8:30, no hour added for DST.
  OQDatetime tod;
  ASSERT_EQ(tod.SetTime(8, 30, 0, 0), 0u);
  // Passing -1 three times leaves out the date: the year then reads -1 while the hour and minute
  // stay 8 and 30.
  ASSERT_EQ(tod.SetDate(-1, -1, -1), 0u);
  ASSERT_EQ(tod.SetTimeZone(0), 0u);
  EXPECT_FALSE(tod.IsDSTInEffect());
  EXPECT_EQ(tod.GetYear(), -1);
  EXPECT_EQ(tod.GetHour(), 8);
  EXPECT_EQ(tod.GetMinute(), 30);

  OQDatetime d;
  ASSERT_EQ(d.SetDate(1, 31, 2023), 0u);
  EXPECT_EQ(d.GetHour(), -1);  // date only
  ASSERT_EQ(d.SetTime(22, 0, 0, 0), 0u);
  EXPECT_EQ(d.GetDay(), 31);
  EXPECT_EQ(d.GetHour(), 22);
  // The second argument counts months: 31 January plus one would be 31 February, and 2023 is not a
  // leap year, so the day becomes 28.
  ASSERT_EQ(d.AdjustDate(0, 1), 0u);  // clamped to the end of February
  EXPECT_EQ(d.GetMonth(), 2);
  EXPECT_EQ(d.GetDay(), 28);
  EXPECT_EQ(d.GetHour(), 22);
  OQDatetime later = d;
  ASSERT_EQ(later.AdjustTime(3, 0, 0, 0), 0u);
  EXPECT_EQ(later.GetDay(), 1);  // 1 March, 01:00
  EXPECT_EQ(later.GetHour(), 1);
  // The result is in seconds, the object's own time minus the argument's: 3 hours are 10800.
  EXPECT_DOUBLE_EQ(later.TimeDifference(d), 3 * 3600.0);
  EXPECT_TRUE(d < later);
  EXPECT_TRUE(later > d);
  EXPECT_FALSE(d == later);
  // Setting a date that doesn't exist is refused; it is not clamped as AdjustDate does.
  EXPECT_EQ(d.SetDate(2, 30, 2023), OQSTATUS(QERR_TIME_VALUE));
  EXPECT_EQ(d.SetTime(24, 0, 0, 0), OQSTATUS(QERR_TIME_VALUE));
}

class OQStore : public hvtest::GroupwareRootTest {
 protected:
  // SessionBasics reads both settings back, and the 24-hour clock also decides how item texts show
  // a time, as in 13:05:03.
  OQStore() {
    options_.start = hvtest::GroupwareOptions::Start::Session;
    options_.settings = {{"IntlClock24", "1"}, {"ServerBuild", "165"}};
  }
  void SetUp() override {
    GroupwareRootTest::SetUp();
    if (HasFatalFailure()) return;
    // The folder is made first because the database is created inside it.
    std::filesystem::create_directories(data_ + "/mail");
    ASSERT_EQ(QSFDbCreate("mail/test.qsf", 0xFF01, 0), 0);
    // Bound with a backslash on purpose: the path reads back with a forward slash.
    ASSERT_EQ(session_.GetDatabase(db_, "mail\\test.qsf"), 0u);
    ASSERT_EQ(db_.Open(), 0u);
  }
  void TearDown() override {
    // Comes first because a test may end with the switch on, and it would then hold for the calls
    // below and for later tests.
    OQSetThrowAllErrorsGlobal(0);
    db_.Close();
    GroupwareRootTest::TearDown();
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. The id is read
  // after Save, which is what stores the note.
  QNOTEID saveMemo(const char* subject, double size) {
    OQDocument doc;
    EXPECT_EQ(db_.CreateDocument(doc, "Memo"), 0u);
    EXPECT_EQ(doc.CreateItem("Subject", OQText(subject), QITEM_SUMMARY, 0), 0u);
    EXPECT_EQ(doc.CreateItem("Size", OQNumbers(size), QITEM_SUMMARY, 0), 0u);
    EXPECT_EQ(doc.Save(0x100), 0u);
    return doc.GetNoteID();
  }
  OQDatabase db_;
};

TEST_F(OQStore, SessionBasics) {
  OQQuilloSession other;
  // The version passed must be one the library accepts: 801 is used elsewhere here, and 800 is
  // refused.
  EXPECT_EQ(other.Initialize(800), OQ_ERR_BAD_ARG);
  EXPECT_FALSE(other.IsInitialized());
  OQString v;
  ASSERT_EQ(session_.GetEnvironmentString("ServerName", v), 0u);
  EXPECT_EQ(v.str(), "Alpha/Acme");
  ASSERT_EQ(session_.SetEnvironmentString("$hvServerName", "Alpha"), 0u);
  ASSERT_EQ(session_.GetEnvironmentString("$hvServerName", v), 0u);
  EXPECT_EQ(v.str(), "Alpha");
  ASSERT_EQ(session_.GetEnvironmentString("Unset", v), 0u);
  // A setting that doesn't exist gives an empty string and status 0, so the status alone can't
  // tell whether it was set.
  EXPECT_TRUE(v.IsEmpty());
  OQInternational intl;
  ASSERT_EQ(session_.GetInternational(intl), 0u);
  EXPECT_TRUE(intl.IsTime24Hour());
  OQString sep;
  intl.GetDecimalSeparator(sep);
  EXPECT_EQ(sep.str(), ".");
  OQDatetime now;
  ASSERT_EQ(session_.GetCurrentDatetime(now), 0u);
  EXPECT_TRUE(now.IsSet());
  OQString path;
  db_.GetFilepath(path);
  EXPECT_EQ(path.str(), "mail/test.qsf");
  WORD build = 0;
  ASSERT_EQ(session_.GetQuilloVersion("", build), 0u);
  EXPECT_EQ(build, 165);
  BOOL available = 1;
  // An unreachable server is a normal answer here, status 0 with available set to 0, whereas
  // asking for its version is an error.
  ASSERT_EQ(session_.IsServerAvailable("Nowhere/Acme", available), 0u);
  EXPECT_EQ(available, 0);
  EXPECT_EQ(session_.GetQuilloVersion("Nowhere/Acme", build), OQSTATUS(QERR_NO_PATH_TO_SERVER));
}

TEST_F(OQStore, ThreadSessionOnItsOwnObject) {
  {
    OQQuilloSession thread;  // what a session thread opens while the process session runs
    ASSERT_EQ(thread.InitThread(), 0u);
    EXPECT_TRUE(thread.IsInitialized());
    OQDatabase db;
    ASSERT_EQ(thread.GetDatabase(db, "mail/test.qsf"), 0u);
    ASSERT_EQ(db.Open(), 0u);
    // The database opened under the thread session is closed before that session ends.
    db.Close();
    ASSERT_EQ(thread.TermThread(), 0u);
    EXPECT_FALSE(thread.IsInitialized());
  }
  // The thread object's end left the runtime of the process session running.
  OQDatabase again;
  ASSERT_EQ(session_.GetDatabase(again, "mail/test.qsf"), 0u);
  EXPECT_EQ(again.Open(), 0u);
  again.Close();
  session_.Term();
  OQQuilloSession late;
  EXPECT_EQ(late.InitThread(), OQ_ERR_NOT_OPEN);  // no process session, no runtime
  // The test ended the fixture's session itself, so it opens it again before TearDown runs.
  ASSERT_EQ(session_.Initialize(801, 0, nullptr, 1, ini_.c_str()), 0u);
}

TEST_F(OQStore, DatabaseInformation) {
  ASSERT_EQ(db_.SetTitle("Test mail"), 0u);
  ASSERT_EQ(db_.SetInheritsFromTemplateName("StdMail"), 0u);
  OQString s;
  ASSERT_EQ(db_.GetTitle(s), 0u);
  EXPECT_EQ(s.str(), "Test mail");
  ASSERT_EQ(db_.GetInheritsFromTemplateName(s), 0u);
  EXPECT_EQ(s.str(), "StdMail");
  TIMEDATE rid{};
  ASSERT_EQ(db_.GetReplicaID(rid), 0u);
  EXPECT_NE(rid.hi & 0x00FFFFFFu, 0u);
  // Both start at 1, so the zeros below must have been written by the calls.
  BOOL never = 1, disabled = 1;
  ASSERT_EQ(db_.GetNeverReplicate(never), 0u);
  ASSERT_EQ(db_.GetDisableReplication(disabled), 0u);
  EXPECT_EQ(never, 0);
  EXPECT_EQ(disabled, 0);
  // A copy of an open object has its own handle; closing one leaves the other working.
  OQDatabase copy = db_;
  ASSERT_TRUE(copy.IsOpen());
  EXPECT_NE(copy.GetHandle(), db_.GetHandle());
  db_.Close();
  ASSERT_EQ(copy.GetTitle(s), 0u);
  EXPECT_EQ(s.str(), "Test mail");
  EXPECT_EQ(db_.GetTitle(s), OQ_ERR_NOT_OPEN);
}

TEST_F(OQStore, ItemsOfEveryTypeRoundTrip) {
  OQDocument doc;
  ASSERT_EQ(db_.CreateDocument(doc, "Memo"), 0u);
  OQText names("Alpha");
  names.Append("Beta");
  OQNumbers nums(1.5);
  nums.Append(150);
  OQDatetime when(OQString("12/15/2026 13:05:03"));
  ASSERT_TRUE(when.IsSet());
  OQDatetimes times(when);
  ASSERT_EQ(doc.CreateItem("Names", names, QITEM_SUMMARY, 0x20000), 0u);
  ASSERT_EQ(doc.CreateItem("Nums", nums, 8, 0), 0u);
  ASSERT_EQ(doc.CreateItem("When", times, 0, 0), 0u);
  ASSERT_EQ(doc.CreateItem("Empty", OQDatetimes(), 0, 0), 0u);
  ASSERT_EQ(doc.CreateItem("Names", OQText("Gamma"), 0, 0x10000), 0u);  // a second item of that name
  // Layouts the object interface only reads: rich text, user data, an attachment descriptor.
  auto rec = [](std::vector<uint8_t>& v, uint16_t kind, std::vector<uint8_t> payload) {
    // The header takes 8 bytes: kind, two zero bytes, then the payload length, of which only the
    // low 16 bits are written. For "Hello" the payload is 8 + 5 = 13 bytes and the record 21, with
    // no padding.
    const uint32_t len = uint32_t(payload.size());
    v.insert(v.end(), {uint8_t(kind), uint8_t(kind >> 8), 0, 0, uint8_t(len), uint8_t(len >> 8), 0, 0});
    v.insert(v.end(), payload.begin(), payload.end());
  };
  // Puts eight zero bytes before the text, so the letters start at offset 8 of the payload.
  auto run = [](const std::string& t) {
    std::vector<uint8_t> p(8 + t.size(), 0);  // sized once: GCC 12 misjudges an insert after 8 bytes
    std::copy(t.begin(), t.end(), p.begin() + 8);
    return p;
  };
  // Runs that follow each other join into one line, and the second record of kind 1 becomes the
  // line break: "Hello there", then "Bye".
  std::vector<uint8_t> rich;
  rec(rich, 1, {0, 0});
  rec(rich, 2, run("Hello"));
  rec(rich, 2, run(" there"));
  rec(rich, 1, {0, 0});
  rec(rich, 2, run("Bye"));
  ASSERT_EQ(
      QSFItemAppend(doc.GetHandle(), 0, "Body", 0xFFFF, QTYPE_COMPOSITE, rich.data(), uint32_t(rich.size())),
      0);
  const uint8_t blob[] = {0xAB, 0x01};
  ASSERT_EQ(QSFItemAppend(doc.GetHandle(), 0, "Blob", 0xFFFF, QTYPE_USERDATA, blob, sizeof blob), 0);
  const uint8_t file[] = {7, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 5, 0, 'a', '.', 't', 'x', 't'};
  ASSERT_EQ(QSFItemAppend(doc.GetHandle(), 0, "$FILE", 0xFFFF, QTYPE_OBJECT, file, sizeof file), 0);
  ASSERT_EQ(doc.Save(0), 0u);
  const QNOTEID id = doc.GetNoteID();
  ASSERT_NE(id, 0u);
  // Closing the document makes the checks below read the stored note and not the object that built
  // it.
  doc.Close();

  OQDocument again;
  ASSERT_EQ(db_.GetDocument(id, again), 0u);
  // GetDocument binds without opening. The note class is known at that point, but items can't be
  // reached until Open.
  EXPECT_FALSE(again.IsOpen());
  EXPECT_EQ(again.GetNoteClass(), QNOTE_CLASS_DOCUMENT);
  // A temporary can't bind to the reference parameter; dereferencing the pointer gives an object
  // that lives until the statement ends.
  EXPECT_EQ(again.GetItem("Names", *std::make_unique<OQItem>()), OQ_ERR_NOT_OPEN);
  ASSERT_EQ(again.Open(), 0u);
  OQString s;
  ASSERT_EQ(again.GetForm(s), 0u);
  EXPECT_EQ(s.str(), "Memo");
  // A single text is still stored as a list, as Form shows, and an empty range keeps its type with
  // a count of 0. For "Names" the first of the two items is the one found.
  struct Case {
    const char* name;
    WORD type;
    const char* text;
    DWORD count;
  } cases[] = {
      {"Names", QTYPE_TEXT_LIST, "Alpha;Beta", 2},
      {"Nums", QTYPE_NUMBER_RANGE, "1.5;150", 2},
      {"When", QTYPE_TIME_RANGE, "12/15/2026 13:05:03", 1},
      {"Empty", QTYPE_TIME_RANGE, "", 0},
      {"Form", QTYPE_TEXT_LIST, "Memo", 1},
      {"Body", QTYPE_COMPOSITE, "Hello there\r\nBye", 1},
      {"Blob", QTYPE_USERDATA, "AB01", 1},
      {"$FILE", QTYPE_OBJECT, "a.txt", 1},
  };
  for (const auto& c : cases) {
    OQItem it;
    ASSERT_EQ(again.GetItem(c.name, it), 0u) << c.name;
    EXPECT_EQ(it.GetType(), c.type) << c.name;
    EXPECT_EQ(it.GetValueCount(), c.count) << c.name;
    ASSERT_EQ(it.GetText(s), 0u);
    EXPECT_EQ(s.str(), c.text) << c.name;
    // The raw value starts with the type word.
    uint8_t raw[2];
    DWORD got = 0;
    ASSERT_EQ(it.Read(0, 2, raw, &got), 0u);
    EXPECT_EQ(got, 2u);
    // The type word is stored low byte first.
    EXPECT_EQ(raw[0] | (raw[1] << 8), c.type) << c.name;
  }
  OQItem nitem;
  ASSERT_EQ(again.GetItem("nums", nitem), 0u);  // names fold
  EXPECT_EQ(nitem.GetFlags(), 8);
  double n = 0;
  ASSERT_EQ(again.GetItemNumber("Nums", n), 0u);
  EXPECT_DOUBLE_EQ(n, 1.5);
  // Nums has values at index 0 and 1, so 2 is the first index out of range.
  EXPECT_EQ(nitem.GetNumber(n, 2), OQ_ERR_RANGE);
  OQDatetime back;
  ASSERT_EQ(again.GetItemDatetime("When", back), 0u);
  EXPECT_TRUE(back == when);
  OQItemArray all;
  ASSERT_EQ(again.GetItems(0xFFFFFFFFu, all), 0u);
  // Form, Names twice, Nums, When, Empty, Body, Blob and $FILE make nine, so the repeated name
  // counts twice.
  EXPECT_EQ(all.GetCount(), 9u);
  EXPECT_EQ(again.GetItem("Missing", nitem), OQ_ERR_ITEM_NOT_FOUND);
  // Asking a text item for a number fails with a type error; nothing is converted.
  EXPECT_EQ(again.GetItemNumber("Names", n), OQ_ERR_ITEM_TYPE);
}

TEST_F(OQStore, BoundValuesWriteThrough) {
  OQDocument doc;
  ASSERT_EQ(db_.CreateDocument(doc), 0u);
  OQItem item;
  ASSERT_EQ(doc.CreateItem("Tasks", item, 8, 0x10000), 0u);
  // A text built from an item stays tied to it: SetValue and Append below change the note
  // directly, with no call that puts the value back.
  OQText tasks(item);
  ASSERT_EQ(tasks.SetValue("Router", 1), 0u);
  ASSERT_EQ(tasks.Append("Replication"), 0u);
  ASSERT_EQ(doc.Save(0x100), 0u);
  const QNOTEID id = doc.GetNoteID();
  doc.Close();
  OQDocument again;
  ASSERT_EQ(db_.GetDocument(id, again), 0u);
  ASSERT_EQ(again.Open(), 0u);
  OQString s;
  ASSERT_EQ(again.GetItemText("Tasks", s), 0u);
  EXPECT_EQ(s.str(), "Router;Replication");
  OQItem t;
  ASSERT_EQ(again.GetItem("Tasks", t), 0u);
  OQText read;
  ASSERT_EQ(t.GetValue(read), 0u);
  EXPECT_EQ(read.FindEntry("replication"), 0u);
  ASSERT_EQ(t.Remove(), 0u);
  // The item is gone from the open note at once, without a save.
  EXPECT_FALSE(again.HasItem("Tasks"));
}

TEST_F(OQStore, DocumentsSearchAndDeletions) {
  OQDatetime start;
  start.SetNow();
  // Steps back five seconds so that both saves below fall after the start even if clock stamps are
  // coarse.
  start.AdjustTime(0, 0, -5, 0);
  const QNOTEID a = saveMemo("first", 1);
  const QNOTEID b = saveMemo("second", 2);
  OQNoteArray docs;
  ASSERT_EQ(db_.GetDocuments(docs), 0u);
  ASSERT_EQ(docs.GetCount(), 2u);
  EXPECT_EQ(docs[0].GetNoteID(), a);
  EXPECT_EQ(docs[1].GetNoteID(), b);

  OQNoteArray found;
  ASSERT_EQ(db_.Search("Subject = \"second\"", found), 0u);
  ASSERT_EQ(found.GetCount(), 1u);
  EXPECT_EQ(found[0].GetNoteID(), b);
  ASSERT_EQ(found[0].Open(), 0u);
  double size = 0;
  ASSERT_EQ(found[0].GetItemNumber("Size", size), 0u);
  EXPECT_EQ(size, 2);
  // A search without a match also empties the array, so the note from the search before doesn't
  // linger in it.
  EXPECT_EQ(db_.Search("Subject = \"none\"", found), OQ_WARN_NO_MATCH);
  EXPECT_EQ(found.GetCount(), 0u);
  EXPECT_EQ(db_.Search("Subject = ", found), OQSTATUS(QERR_FORMULA_SYNTAX));

  ASSERT_EQ(db_.DeleteDocument(a), 0u);
  // The query moves the time it is given, so it gets a copy; start is needed unchanged for the
  // deletions below.
  OQDatetime since = start;
  OQNoteArray changed;
  ASSERT_EQ(db_.GetModifiedNotes(since, QNOTE_CLASS_DOCUMENT, changed), 0u);
  // The deleted memo still counts, as a stub, next to the one that is left.
  ASSERT_EQ(changed.GetCount(), 2u);
  bool sawStub = false;
  for (DWORD i = 0; i < changed.GetCount(); ++i) {
    if (changed[i].IsDeleted()) {
      sawStub = true;
      // This list returns a stub's id with the stub bit set, while GetDeletedNoteIDs below returns
      // the plain id.
      EXPECT_EQ(changed[i].GetNoteID(), a | QNOTEID_STUB);
    }
  }
  EXPECT_TRUE(sawStub);
  EXPECT_TRUE(start < since);  // moved to the end of the query
  std::vector<QNOTEID> deleted;
  ASSERT_EQ(db_.GetDeletedNoteIDs(start, deleted), 0u);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0], a);
  ASSERT_EQ(db_.GetDocuments(docs), 0u);
  EXPECT_EQ(docs.GetCount(), 1u);
}

TEST_F(OQStore, FormulaEvaluatesOnANote) {
  OQDocument doc;
  ASSERT_EQ(db_.CreateDocument(doc, "Memo"), 0u);
  ASSERT_EQ(doc.CreateItem("Subject", OQText("Hello"), QITEM_SUMMARY, 0), 0u);
  OQFormula f(OQString("Subject + \" world\""));
  OQItem r;
  // The note has to be open but not saved: the formula sees the item just created in memory.
  ASSERT_EQ(f.Evaluate(&doc, r), 0u);
  ASSERT_TRUE(r.IsValid());
  OQString s;
  r.GetText(s);
  EXPECT_EQ(s.str(), "Hello world");
  OQFormula n(OQString("1 + 2"));
  // A formula that uses no items can run without a note.
  ASSERT_EQ(n.Evaluate(nullptr, r), 0u);
  double v = 0;
  ASSERT_EQ(r.GetNumber(v), 0u);
  EXPECT_EQ(v, 3);
  ASSERT_EQ(f.GetText(s), 0u);
  EXPECT_EQ(s.str(), "Subject + \" world\"");
  OQFormula empty;
  EXPECT_EQ(empty.Evaluate(nullptr, r), OQ_ERR_BAD_ARG);
  // A document that was never opened is an error, unlike the null pointer that stands for no note.
  OQDocument closed;
  EXPECT_EQ(f.Evaluate(&closed, r), OQ_ERR_NOT_OPEN);
}

TEST_F(OQStore, DatabasesOfTheDataDirectory) {
  ASSERT_EQ(QSFDbCreate("names.qsf", 0xFF01, 0), 0);
  ASSERT_EQ(QSFDbCreate("mail/b.qsf", 0xFF01, 0), 0);
  ASSERT_EQ(QSFDbCreate("tmpl.qtf", 0xFF01, 0), 0);
  // The kinds are bits: 1 lists databases, 2 adds templates and 4 goes into folders below. So 5
  // finds the files in mail as well, and 3 finds the template but stays at the top. Paths are
  // relative to the data directory even when a folder is given.
  struct Case {
    WORD kinds;
    const char* dir;
    std::vector<std::string> expected;
  } cases[] = {
      {5, "", {"mail/b.qsf", "mail/test.qsf", "names.qsf"}},
      {1, "", {"names.qsf"}},
      {3, "", {"names.qsf", "tmpl.qtf"}},
      {5, "mail", {"mail/b.qsf", "mail/test.qsf"}},
  };
  for (const auto& c : cases) {
    OQDatabaseArray dbs;
    ASSERT_EQ(session_.GetDatabases(dbs, "", c.dir, c.kinds), 0u);
    std::vector<std::string> got;
    for (DWORD i = 0; i < dbs.GetCount(); ++i) {
      OQString p;
      dbs[i].GetFilepath(p);
      got.push_back(p.str());
    }
    EXPECT_EQ(got, c.expected) << c.kinds << " " << c.dir;
  }
  OQDatabaseArray dbs;
  ASSERT_EQ(session_.GetDatabases(dbs, "", "", 1), 0u);
  ASSERT_EQ(dbs.GetCount(), 1u);
  EXPECT_EQ(dbs[0].Open(), 0u);
  // A folder that leads out of the data directory is refused as a bad argument.
  EXPECT_EQ(session_.GetDatabases(dbs, "", "../..", 1), OQ_ERR_BAD_ARG);
}

TEST_F(OQStore, NoteTypesCarryTheDesignKind) {
  // The design is applied by path, so the fixture's own handle is closed first and opened again
  // afterwards.
  db_.Close();
  ASSERT_EQ(quillo::admin::ApplyDesign("mail/test.qsf", R"({"format": 1,
      "forms": [{"name": "Memo", "items": []}], "views": [{"name": "All", "selection": "SELECT @All"}],
      "agents": [{"name": "Tidy", "formula": "FIELD Done := 1"}]})"),
            0);
  ASSERT_EQ(db_.Open(), 0u);
  const QNOTEID memo = saveMemo("one", 1);
  QNOTEID form = 0, view = 0, agent = 0, subform = 0;
  QDBHANDLE h = db_.GetHandle();
  ASSERT_EQ(QIFFindDesignNote(h, "Memo", QNOTE_CLASS_FORM, &form), 0);
  ASSERT_EQ(QIFFindDesignNote(h, "All", QNOTE_CLASS_VIEW, &view), 0);
  ASSERT_EQ(QIFFindDesignNote(h, "Tidy", QNOTE_CLASS_FILTER, &agent), 0);
  // A design note written through the C calls names its kind in the header.
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(h, &n), 0);
  uint16_t cls = QNOTE_CLASS_FORM, kind = 2;
  ASSERT_EQ(qcNoteHeaderSet(n, QHDR_CLASS, &cls), 0);
  ASSERT_EQ(qcNoteHeaderSet(n, QHDR_SUBTYPE, &kind), 0);
  ASSERT_EQ(QSFItemSetText(n, "$TITLE", "Address", 0xFFFF), 0);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  // The note id is read after the update that stores the note.
  qcNoteHeaderGet(n, QHDR_ID, &subform);
  QSFnoteClose(n);
  ASSERT_EQ(QSFNoteOpen(h, subform, 0, &n), 0);
  // Cleared so that the 2 checked below can only come from the stored header.
  kind = 0;
  ASSERT_EQ(qcNoteHeaderGet(n, QHDR_SUBTYPE, &kind), 0);
  EXPECT_EQ(kind, 2);
  QSFnoteClose(n);

  // The low half is the note class and the high half the kind: a form with kind 2 gives 2 *
  // 0x10000 + 4 = 0x20004. Both form notes share class 4 and differ only above it.
  const std::map<QNOTEID, DWORD> expected{
      {memo, 0x1}, {form, 0x10004}, {view, 0xE0008}, {agent, 0x80200}, {subform, 0x20004}};
  // Notes bound from a list, bound by id and opened all tell the same type.
  OQNoteArray all;
  ASSERT_EQ(db_.GetAllNotes(all), 0u);
  std::map<QNOTEID, DWORD> listed;
  for (DWORD i = 0; i < all.GetCount(); ++i) listed[all[i].GetNoteID()] = all[i].GetNoteType();
  for (const auto& [id, type] : expected) {
    // An id missing from the list reads as 0 here, which no expected type equals, so it fails too.
    EXPECT_EQ(listed[id], type) << id;
    OQNote bound;
    ASSERT_EQ(db_.GetNote(id, bound), 0u);
    EXPECT_EQ(bound.GetNoteType(), type) << id;
    ASSERT_EQ(bound.Open(), 0u);
    EXPECT_EQ(bound.GetNoteType(), type) << id;
  }
}

TEST_F(OQStore, DocumentsByUniversalIdAndTheirHeaders) {
  const QNOTEID id = saveMemo("one", 1);
  OQDocument doc;
  ASSERT_EQ(db_.GetDocument(id, doc), 0u);
  QOID oid{};
  ASSERT_EQ(doc.GetOriginatorID(oid), 0u);
  EXPECT_EQ(oid.sequence, 1u);
  QUNID unid{};
  ASSERT_EQ(doc.GetUNID(unid), 0u);
  EXPECT_EQ(std::memcmp(&unid, &oid.unid, sizeof unid), 0);
  OQDatetime created, modified;
  ASSERT_EQ(doc.GetCreated(created), 0u);
  ASSERT_EQ(doc.GetLastModified(modified), 0u);
  EXPECT_TRUE(created.IsSet());
  // Written as "not earlier" because both times may be the same for a note saved once.
  EXPECT_FALSE(modified < created);

  OQDocument byUnid;
  ASSERT_EQ(db_.GetDocument(unid, byUnid), 0u);
  EXPECT_EQ(byUnid.GetNoteID(), id);
  QUNID other = unid;
  // One changed bit makes a universal id that no note in this database has.
  other.w[0] ^= 1u;
  EXPECT_EQ(db_.GetDocument(other, byUnid), OQSTATUS(QERR_NO_UNID));

  // A second save raises the sequence; deleting through the object leaves a stub.
  ASSERT_EQ(doc.Open(), 0u);
  ASSERT_EQ(doc.ReplaceItemValue("Subject", OQText("two")), 0u);
  ASSERT_EQ(doc.Save(0), 0u);
  doc.GetOriginatorID(oid);
  EXPECT_EQ(oid.sequence, 2u);
  ASSERT_EQ(db_.DeleteDocument(doc), 0u);
  // Deleting through the object also closes it, so it can't be used to reach items afterwards.
  EXPECT_FALSE(doc.IsOpen());
  OQNote stub;
  // The plain id still binds after the deletion and leads to the stub.
  ASSERT_EQ(db_.GetNote(id, stub), 0u);
  EXPECT_TRUE(stub.IsDeleted());
}

TEST_F(OQStore, TextsBeyondTheirLengthFieldAreRefused) {
  OQDocument doc;
  ASSERT_EQ(db_.CreateDocument(doc, "Memo"), 0u);
  // 0x10000 is one more than a 16-bit length can hold; 0xFFFF, used below, is the longest text
  // that fits.
  OQText tooLong(OQString(std::string(0x10000, 'x')));
  EXPECT_EQ(doc.CreateItem("Subject", tooLong, QITEM_SUMMARY, 0), OQSTATUS(QERR_TOO_LARGE));
  EXPECT_FALSE(doc.HasItem("Subject"));
  OQText longest(OQString(std::string(0xFFFF, 'y')));
  ASSERT_EQ(doc.CreateItem("Subject", longest, QITEM_SUMMARY, 0), 0u);
  OQItem item;
  ASSERT_EQ(doc.GetItem("Subject", item), 0u);
  // The refused value must leave the old one in place, which the length read after the save
  // confirms.
  EXPECT_EQ(item.SetValue(tooLong), OQSTATUS(QERR_TOO_LARGE));
  ASSERT_EQ(doc.Save(0x100), 0u);
  OQString kept;
  ASSERT_EQ(doc.GetItemText("Subject", kept), 0u);
  EXPECT_EQ(kept.GetLength(), 0xFFFFu);
}

TEST_F(OQStore, ErrorsAreReturnedOrThrown) {
  OQNote note;
  EXPECT_EQ(db_.GetNote(0x7FF0, note), OQSTATUS(QERR_NOTE_INVALID));
  OQDatabase missing;
  // Binding doesn't look for the file, so a missing database shows up only at Open.
  ASSERT_EQ(session_.GetDatabase(missing, "nothere.qsf"), 0u);
  EXPECT_EQ(missing.Open(), OQSTATUS(QERR_NOEXIST));
  OQDatabase unbound;
  EXPECT_EQ(unbound.Open(), OQ_ERR_NOT_BOUND);

  OQSetThrowAllErrorsGlobal(1);
  try {
    missing.Open();
    FAIL() << "no throw";
  } catch (OQSTATUS st) {
    EXPECT_EQ(st, OQSTATUS(QERR_NOEXIST));
    // The low 16 bits of an object status carry the C layer's error code, so the two can be
    // compared after a cast.
    EXPECT_EQ(uint16_t(st), QERR_NOEXIST);
  }
  EXPECT_THROW(db_.GetNote(0x7FF0, note), OQSTATUS);
  // Warnings are never thrown.
  OQNoteArray none;
  EXPECT_EQ(db_.Search("Subject = \"x\"", none), OQ_WARN_NO_MATCH);
  EXPECT_EQ(OQString("abc").FindChar('z'), OQ_WARN_CHAR_NOT_FOUND);
}

}  // namespace
