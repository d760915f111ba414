/*
 * Tests the helper library around the platform: time windows and conversions, id texts, formulas,
 * log lines, name forms, version numbers and address book lookups. Pure helpers are tested without
 * a fixture, while the others run on fixtures that fill extraSettings_ before calling the base
 * SetUp. The directory fixtures then create their databases, once the base SetUp has succeeded.
 * Several tests pass text in one encoding and expect it in another, since the helpers use
 * single-byte text where the platform stores UTF-8.
 */
#include "hvnrt/hvlib.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "hvnrt/hvquillo.h"
#include "hvnrt/utils.h"
#include "testing/nativeroot.h"

namespace {
// Builds a time of day with day number 0. The ticks are hundredths of a second, 6000 to the
// minute, so 23:30 is 1410 * 6000 = 8460000.
TIMEDATE at(int hour, int minute) {
  TIMEDATE t{};
  qcTimeFromParts(0, static_cast<uint32_t>((hour * 60 + minute) * 6000), &t);
  return t;
}

// A start later than the end means a window across midnight: 22:00 to 02:00 holds 23:30 and 01:00
// but not noon. Both ends belong to the window, so 08:00 and 17:00 match while 07:59 and 17:01 do
// not.
TEST(CompareTimesTest, WindowsWithinADayAndAcrossMidnight) {
  const struct {
    TIMEDATE start, end, moment;
    int expected;
  } cases[] = {
      {at(22, 0), at(2, 0), at(23, 30), 1}, {at(22, 0), at(2, 0), at(1, 0), 1},
      {at(22, 0), at(2, 0), at(12, 0), 0},  {at(8, 0), at(17, 0), at(8, 0), 1},
      {at(8, 0), at(17, 0), at(17, 0), 1},  {at(8, 0), at(17, 0), at(7, 59), 0},
      {at(8, 0), at(17, 0), at(17, 1), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CompareTimes(c.start, c.end, c.moment), c.expected)
        << c.start.lo << " " << c.end.lo << " " << c.moment.lo;
}

TEST(UnidTest, TextFormsBothWays) {
  // Exactly the longest form: four numbers of ten digits, three colons and the terminator make 44.
  char text[44];
  ConvertUNIDToText(QUNID{{1, 2, 3, 4}}, text);
  EXPECT_STREQ(text, "1:2:3:4");
  ConvertUNIDToText(QUNID{{4294967295u, 0, 17, 99}}, text);
  QUNID back{};
  ConvertTextToUNID(text, &back);
  EXPECT_EQ(back.w[0], 4294967295u);
  EXPECT_EQ(back.w[3], 99u);
  // Filled with nines to show that a text with too few numbers clears the whole id and does not
  // leave old or half-read words. The OR below is 0 only if all four words are 0.
  QUNID partial{{9, 9, 9, 9}};
  ConvertTextToUNID("1:2:3", &partial);
  EXPECT_EQ(partial.w[0] | partial.w[1] | partial.w[2] | partial.w[3], 0u);
}

TEST(TextHelpers, StarsBecomeQuotesAndNumbersCopyUnchanged) {
  // A writable array, because the stars are replaced in place. Each star becomes one quote, so the
  // length stays the same and two stars give an empty quoted string.
  char text[] = "Form = *Person* & **";
  ReplaceStarsWithQuotes(text);
  EXPECT_STREQ(text, "Form = \"Person\" & \"\"");
  double in = -1.25e-7, out = 0;
  ConvertDoubleToIEEE(&in, &out);
  // Compares the bytes, which is stricter than comparing the values: the conversion must not alter
  // a single bit.
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
  ConvertIEEEToDouble(&in, &out);
  EXPECT_EQ(out, in);
  EXPECT_EQ(SetQuilloExeDir(), 1);
}

class General : public nrttest::QuilloTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp to be part of the settings the platform starts with. The
    // version test below expects this number.
    extraSettings_ = {{"ServerBuild", "200"}};
    nrttest::QuilloTest::SetUp();
  }
};

TEST_F(General, TimeStringFromMinutesIsTodayAtThatTime) {
  TIMEDATE now{};
  qcTimeNow(&now);
  char today[81];
  uint16_t len = 0;
  ASSERT_EQ(hvConvertTIMEDATEToText(nullptr, nullptr, &now, today, sizeof today, &len), 0);
  // Keeps the date and the blank after it. Taking it from the platform's own text of the current
  // time avoids assuming a date format.
  std::string date(today, std::string(today).find(' ') + 1);
  char out[81];
  EXPECT_EQ(CreateTimeStringFromMinutes(90, out), out);
  EXPECT_EQ(std::string(out), date + "01:30:00 AM");
}

TEST_F(General, TimeValuesAndTexts) {
  std::int64_t t = 1000000000;  // 2001-09-09 01:46:40 UTC
  TIMEDATE td{};
  ConvertTimeTToQuilloTime(&t, &td);
  // 1000000000 seconds are 11574 whole days and 6400 seconds, which gives the 640000 hundredths
  // below. Day 719163 is 1970-01-01, counted with 0001-01-01 as day 1.
  EXPECT_EQ(qcTimeDayNumber(&td), 719163u + 11574u);
  EXPECT_EQ(qcTimeTicksPart(&td), 640000u);
  TIMEDATE parsed{};
  EXPECT_EQ(ConvertStringToQuilloTime("1/1/1999", &parsed), 0);
  EXPECT_NE(ConvertStringToQuilloTime("not a time", &parsed), 0);
}

TEST_F(General, IdleTimeNeedsBothEndsAndMeasuresToTheEnd) {
  // An unlikely value, to show that a call with a missing end leaves the output untouched.
  std::int32_t seconds = -7;
  EXPECT_EQ(IdleTime("12:00 AM", "", &seconds), 0);
  EXPECT_EQ(seconds, -7);
  // The window spans the whole day so that the test can run at any hour. The result depends on the
  // clock, so only its range is checked.
  EXPECT_EQ(IdleTime("12:00:00 AM", "11:59:59 PM", &seconds), 1);
  EXPECT_GE(seconds, 0);
  EXPECT_LE(seconds, 86400);
  EXPECT_EQ(IdleTime("bogus", "11:59:59 PM", &seconds), 0);
}

TEST_F(General, ServerNameVersionAndDataDirectory) {
  char name[256];
  EXPECT_EQ(GetServerName(name), 0);
  EXPECT_STREQ(name, "Alpha/Acme");
  // With flag 1 the number comes from the running platform's settings. With flag 0 and no
  // database, or one that does not exist, the result is 0.
  EXPECT_EQ(hvlibGetQuilloVersion(1, nullptr), 200);
  EXPECT_EQ(hvlibGetQuilloVersion(0, nullptr), 0);
  EXPECT_EQ(hvlibGetQuilloVersion(0, "absent.qsf"), 0);
  char dir[256];
  EXPECT_EQ(hvlibGetQuilloDataDir(dir), 1);
  EXPECT_EQ(std::string(dir), data_);
}

TEST_F(General, DatabaseTitleIsTranslated) {
  ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/titled.qsf", "Caf\xc3\xa9 Log", ""), 0);
  char title[128];
  EXPECT_EQ(GetDatabaseTitle("titled.qsf", title), 0);
  // The title was created in UTF-8, with two bytes for the accented letter, and comes back with
  // the single byte E9.
  EXPECT_STREQ(title, "Caf\xe9 Log");
  EXPECT_EQ(GetDatabaseTitle("absent.qsf", title), QERR_NOEXIST);
}

TEST_F(General, RunFormulaChangesTheNoteAndReportsCompileErrors) {
  QDBHANDLE db = createAndOpen("run.qsf");
  QNOTEHANDLE note = 0;
  ASSERT_EQ(QSFNoteCreate(db, &note), 0);
  ASSERT_EQ(hvQSFItemSetText(note, "Status", "New", 0xFFFF), 0);
  // The formula is given in single-byte text, so F6 must arrive in the item as the UTF-8 pair C3
  // B6.
  EXPECT_EQ(RunFormula("FIELD Status := \"D\xf6ne\"", note), 0);
  EXPECT_EQ(platformText(note, "Status"), "D\xc3\xb6ne");
  // Every failing path frees what it made (the leak check of the sanitizer watches).
  EXPECT_NE(RunFormula("FIELD := (", note), 0);
  // The formula that did not compile leaves the value of the earlier run in place.
  EXPECT_EQ(platformText(note, "Status"), "D\xc3\xb6ne");
  QSFnoteClose(note);
  QSFDbClose(db);
}

TEST_F(General, MonitorLinesInTheServerLog) {
  LogQsfMessage(9, "first", "second", 0x4103);
  // The percent signs must reach the log as they are. Text used as a format string would try to
  // read arguments that were not passed.
  LogQsfMessage(2, "literal %s %d 100%", nullptr, 0);
  LogQsfMessage(6, "Restart", "d\xe9j\xe0", 0);
  LogQsfMessage(42, nullptr, "x", 0);
  auto log = serverLog();
  ASSERT_EQ(log.size(), 4u);
  // The status is logged without its upper flag bits: 0x4103 becomes 0x103, which is 259.
  EXPECT_NE(log[0].find(" Halvern Monitor error message: 259  first"), std::string::npos) << log[0];
  EXPECT_TRUE(log[1].ends_with(" literal %s %d 100%")) << log[1];
  EXPECT_TRUE(log[2].ends_with(" Halvern Monitor : Restart command executed: d\xc3\xa9j\xc3\xa0")) << log[2];
  EXPECT_TRUE(log[3].ends_with(" Halvern Monitor :  x")) << log[3];
}

TEST_F(General, AbbreviationGetsTheSuffixOnce) {
  const struct {
    const char* name;
    const char* suffix;
    const char* expected;
  } cases[] = {
      {"Bob", "Acme", "Bob/Acme"},
      {"CN=J\xc3\xbcrgen/O=Acme", "Acme", "J\xc3\xbcrgen/Acme"},
      {"CN=Ann/O=ACME", "acme", "Ann/ACME"},
  };
  // The last case shows that an organisation already present is recognised whatever its case and
  // keeps the spelling of the name: Ann/ACME, not Ann/ACME/acme.
  for (const auto& c : cases) {
    OQString out;
    AbbreviateNameWithSuffix(out, OQString(c.name), OQString(c.suffix));
    EXPECT_EQ(out.str(), c.expected) << c.name;
  }
  OQString out;
  // An empty name is an error that is thrown as a status; it does not yield a bare suffix.
  EXPECT_THROW(AbbreviateNameWithSuffix(out, OQString(""), OQString("Acme")), OQSTATUS);
}

// The build number is read once per process: each case runs in a process of its own.
class Version : public nrttest::QuilloRoot {
 protected:
  // The threadsafe style runs the test program again for the child, so the child does not inherit
  // a build number that this process has already read.
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    extraSettings_ = {{"ServerBuild", "200"}};
    nrttest::QuilloRoot::SetUp();
  }
};

TEST_F(Version, ReadOnceAndRemembered) {
  // The child reports through its exit code, 0 only if every step held. After the setting changes
  // to 300, hvlibGetQuilloVersion reads the new value while HVGetQuilloVersion keeps its first
  // answer of 200.
  EXPECT_EXIT(
      {
        bool ok = qcRuntimeInit(ini_.c_str()) == 0;
        ok = ok && HVGetQuilloVersion() == 200;
        hvOSSetEnvironmentVariable("ServerBuild", "300");
        ok = ok && hvlibGetQuilloVersion(1, nullptr) == 300 && HVGetQuilloVersion() == 200;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {
class AddressBooks : public nrttest::QuilloSessionTest {
 protected:
  void SetUp() override {
    // The books are listed without a file extension, and the second has a letter outside ASCII.
    // The paths expected below carry the extension and the same UTF-8 bytes.
    extraSettings_ = {{"NAMES", "names,caf\xc3\xa9"}};
    nrttest::QuilloSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(QSFDbCreate("names.qsf", 0xFF01, 0), 0);
    ASSERT_EQ(QSFDbCreate("caf\xc3\xa9.qsf", 0xFF01, 0), 0);
  }
};

TEST_F(AddressBooks, OneUnopenedDatabasePerBookInThePlatformsOrder) {
  OQDbList list;
  EXPECT_EQ(hvGetAddressBooks(session_, list, OQString("")), 0u);
  ASSERT_EQ(list.GetCount(), 2u);
  OQString path;
  list[0].GetFilepath(path);
  EXPECT_EQ(path.str(), "names.qsf");
  list[1].GetFilepath(path);
  EXPECT_EQ(path.str(), "caf\xc3\xa9.qsf");
  // The list only names the books: a caller must open a database before using it.
  EXPECT_FALSE(list[0].IsOpen());
  EXPECT_FALSE(list[1].IsOpen());
  // The objects are usable databases of the list, which frees them.
  EXPECT_EQ(list[1].Open(), 0u);
  EXPECT_THROW(list[2], std::out_of_range);
}

TEST_F(AddressBooks, FailingListAppendsNothingAndGivesTheErrorNumber) {
  OQDbList list;
  // An entry that is already there shows both that a failed call adds nothing and that it does not
  // clear the list.
  list.push_back(new OQDatabase());
  // Only the low 14 bits of the status are returned, so the expected constant is masked in the
  // same way.
  EXPECT_EQ(hvGetAddressBooks(session_, list, OQString("Other/Acme")), QERR_NO_PATH_TO_SERVER & 0x3FFFu);
  EXPECT_EQ(list.GetCount(), 1u);
}
}  // namespace

namespace {
// An empty book first (no views, so it is skipped), then a real one with three servers in two clusters.
class Directory : public nrttest::QuilloSessionTest {
 protected:
  void SetUp() override {
    extraSettings_ = {{"NAMES", "empty,names"}};
    nrttest::QuilloSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(QSFDbCreate("empty.qsf", 0xFF01, 0), 0);
    std::string names = data_ + "/names.qsf";
    ASSERT_EQ(quillo::admin::CreateDatabase(names, "Names", "names"), 0);
    using quillo::admin::ItemValue;
    ASSERT_EQ(quillo::admin::AddServer(names, "CN=Alpha/O=Acme", {{"ClusterName", ItemValue::text("East")}}),
              0);
    ASSERT_EQ(quillo::admin::AddServer(names, "CN=Beta/O=Acme", {{"ClusterName", ItemValue::text("East")}}),
              0);
    ASSERT_EQ(quillo::admin::AddServer(names, "CN=Gamma/O=Acme", {{"ClusterName", ItemValue::text("West")}}),
              0);
  }
};

TEST_F(Directory, FullServerNameFromTheSecondBook) {
  std::string full = "unchanged";
  EXPECT_EQ(hvLookupFullServerName(session_, "Beta/Acme", full), 1);
  EXPECT_EQ(full, "CN=Beta/O=Acme");
  // Reset so that the failed lookup below can be seen to leave the caller's string alone.
  full = "unchanged";
  EXPECT_EQ(hvLookupFullServerName(session_, "Nobody/Acme", full), 0);
  EXPECT_EQ(full, "unchanged");
}

TEST_F(Directory, ClusterWalkerCollectsOnlyTheLastClusterAsked) {
  hvProcessNABViewCluster walker;
  std::vector<std::string> names;
  EXPECT_TRUE(walker.processView(session_, "East"));
  walker.getServerNames(names);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0].find("Alpha"), std::string::npos);
  EXPECT_NE(names[1].find("Beta"), std::string::npos);
  EXPECT_TRUE(walker.processView(session_, "West"));
  // The same vector is passed again on purpose. One name, not three, proves that neither the
  // walker nor the vector keeps the servers of East.
  walker.getServerNames(names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0].find("Gamma"), std::string::npos);
  hvProcessNABViewCluster copy(walker);
  copy.getServerNames(names);
  EXPECT_EQ(names.size(), 1u);
  // True means that the view was processed, not that the cluster exists. A caller has to look at
  // the names to tell, and here the earlier ones are gone.
  EXPECT_TRUE(walker.processView(session_, "Nowhere"));
  walker.getServerNames(names);
  EXPECT_TRUE(names.empty());
}
}  // namespace
