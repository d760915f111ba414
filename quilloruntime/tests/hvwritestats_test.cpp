// Sample documents in a statistics database made from the suite's design: item names over many time stamps
// and servers, value texts in a decimal-comma locale, the item cap, failed saves, items and reopens, records
// spread over items, and the unit conversion factor.
#include "hvnrt/hvwritestats.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/env.h"
#include "os/proc.h"
#include "statdef_fixture.h"

namespace {

using Texts = std::vector<std::string>;
using statdeftest::StoredDoc;

// Gives each test a statistics database, opened in stats_ and passed to the writers. Results are
// read back by path through userStats or reporterStats, so the tests check what was stored and not
// what the writers remember.
class SampleDocs : public statdeftest::StatDefTest {
 protected:
  void SetUp() override {
    statdeftest::StatDefTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function; without this check the
    // open would run on a root that was not set up.
    if (HasFatalFailure()) return;
    stats_ = open(statdeftest::kStatsPath);
  }

  // Minutes past ten on a fixed day: a distinct time stamp per minute (and per test, through the day).
  TIMEDATE stamp(int minute) {
    OQDatetime t;
    t.SetDate(3, 1 + dayOffset_, 2024);
    t.SetTime(10, minute, 0, 0);
    return t.GetTimeDate();
  }

  int entry(double value, TIMEDATE when, const std::string& server, const std::string& name,
            const std::string& sub, std::string& error) {
    return WriteStatEntryToDb(session_, value, when, stats_, server, name, sub, error);
  }
  int entry(double value, TIMEDATE when, const std::string& server = "CN=Alpha/O=Acme") {
    std::string error;
    const int written = entry(value, when, server, "Mail.Delivered", "", error);
    EXPECT_TRUE(error.empty()) << error;
    return written;
  }

  std::vector<StoredDoc> userStats() { return documents(statdeftest::kStatsPath, "User Statistics"); }
  std::vector<StoredDoc> reporterStats() { return documents(statdeftest::kStatsPath, "Reporter Statistics"); }

  // The writers remember their document across the tests of this process; every test starts on its own day.
  static inline int nextDay_ = 0;
  // GoogleTest builds a new fixture object for each test, so this initializer moves the day on
  // once per test. Without it, stamp(0) would be the same time in two tests and could hit the
  // document remembered from the earlier one.
  int dayOffset_ = nextDay_++;
  OQDatabase stats_;
};

// The counter is written in base 36 without padding. 12960 is 10*36*36, hence "a00", the first
// item name of a new document; 46655 is 36*36*36-1, hence "zzz"; 46660 is 46656+4, hence "1004".
TEST(SampleItemNames, BaseThirtySix) {
  const struct {
    std::uint32_t counter;
    const char* name;
  } cases[] = {{12960, "a00"},  {12995, "a0z"},  {12996, "a10"}, {46655, "zzz"},
               {46656, "1000"}, {46660, "1004"}, {0, "0"},       {35, "z"}};
  for (const auto& c : cases) EXPECT_EQ(hvStatItemName(c.counter), c.name) << c.counter;
}

TEST_F(SampleDocs, ValuesOfOneStampAndServerShareADocument) {
  // Value i lands in item 12960+i, so the last one, 39 = 1*36+3, is in "a13" and "a14" does not
  // exist.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(entry(i, stamp(0)), 1) << i;
  std::vector<StoredDoc> docs = userStats();
  ASSERT_EQ(docs.size(), 1u);
  const StoredDoc& doc = docs[0];
  EXPECT_EQ(doc.texts("Server.Name"), Texts{"CN=Alpha/O=Acme"});
  EXPECT_EQ(doc.at("STATS.Time.Current").type, QTYPE_TIME_RANGE);
  EXPECT_EQ(doc.texts("a00"), (Texts{"Mail.Delivered", "0"}));
  EXPECT_EQ(doc.texts("a0z"), (Texts{"Mail.Delivered", "35"}));
  EXPECT_EQ(doc.texts("a10"), (Texts{"Mail.Delivered", "36"}));
  EXPECT_EQ(doc.texts("a13"), (Texts{"Mail.Delivered", "39"}));
  EXPECT_EQ(doc.items.count("a14"), 0u);

  // Many stamps in turn: one document each; going back to an earlier stamp starts yet another.
  for (int minute = 1; minute <= 5; ++minute)
    for (int i = 0; i < 3; ++i) ASSERT_EQ(entry(minute * 10 + i, stamp(minute)), 1);
  // Only the latest document is remembered, so this value cannot rejoin the first one of stamp(0)
  // and makes a seventh: one, then five, then this.
  ASSERT_EQ(entry(99, stamp(0)), 1);
  docs = userStats();
  ASSERT_EQ(docs.size(), 7u);
  for (int minute = 1; minute <= 5; ++minute) {
    const StoredDoc& d = docs[static_cast<std::size_t>(minute)];
    EXPECT_EQ(d.texts("a02"), (Texts{"Mail.Delivered", std::to_string(minute * 10 + 2)}));
    EXPECT_EQ(d.items.count("a03"), 0u);
  }
  EXPECT_EQ(docs[6].texts("a00"), (Texts{"Mail.Delivered", "99"}));
}

// The first two values share docs[0], while Beta and the return to Alpha each start a document.
// The two long names make docs[3] and docs[4], five in all.
TEST_F(SampleDocs, ServersShareADocumentWithoutRegardToCase) {
  ASSERT_EQ(entry(1, stamp(0), "CN=Alpha/O=Acme"), 1);
  ASSERT_EQ(entry(2, stamp(0), "cn=alpha/o=acme"), 1);
  ASSERT_EQ(entry(3, stamp(0), "CN=Beta/O=Acme"), 1);
  ASSERT_EQ(entry(4, stamp(0), "CN=Alpha/O=Acme"), 1);
  const std::string longName(300, 'x');
  ASSERT_EQ(entry(5, stamp(0), longName), 1);
  ASSERT_EQ(entry(6, stamp(0), longName), 1);
  const std::vector<StoredDoc> docs = userStats();
  ASSERT_EQ(docs.size(), 5u);
  EXPECT_EQ(docs[0].texts("a01"), (Texts{"Mail.Delivered", "2"}));
  EXPECT_EQ(docs[1].texts("Server.Name"), Texts{"CN=Beta/O=Acme"});
  EXPECT_EQ(docs[2].texts("a00"), (Texts{"Mail.Delivered", "4"}));
  // A name beyond 256 bytes never equals the remembered one, which was cut.
  EXPECT_EQ(docs[3].texts("Server.Name"), Texts{longName});
  EXPECT_EQ(docs[4].items.count("a01"), 0u);
}

// A locale whose numbers use a decimal comma, built into the test's root.
bool useCommaLocale(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string source = dir + "/comma.src";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before localedef reads it. U+002C is the comma, U+002E the full stop.
  std::ofstream(source) << "comment_char %\nescape_char /\nLC_NUMERIC\ndecimal_point \"<U002C>\"\n"
                           "thousands_sep \"<U002E>\"\ngrouping 3;3\nEND LC_NUMERIC\n";
  int code = 0;
  os::proc::StartOptions wait;
  wait.mode = os::proc::StartOptions::Mode::Wait;
  // Categories left undefined only draw warnings (and exit code 1).
  os::proc::start({"localedef", "-c", "-i", source, "-f", "ANSI_X3.4-1968", dir + "/xx_XX"}, wait, nullptr,
                  &code);
  // The C library searches LOCPATH for locales, so it has to be set before setlocale is called.
  os::env::set("LOCPATH", dir);
  return std::setlocale(LC_NUMERIC, "xx_XX") != nullptr;
}

TEST_F(SampleDocs, LabelsAndValuesWithADecimalPointInAnyLocale) {
  ASSERT_TRUE(useCommaLocale(rootPath() + "/locale")) << "localedef could not build a decimal-comma locale";
  // Proves that the comma locale is really in force; otherwise the checks below could pass without
  // testing anything.
  char formatted[16];
  std::snprintf(formatted, sizeof formatted, "%.1f", 2.5);
  ASSERT_STREQ(formatted, "2,5");

  std::string error;
  // A non-empty sub is appended to the name after a dot. Values are written with up to 16
  // significant digits: 1/3 gives sixteen threes, and 123456789012345678 is rounded to
  // 1.234567890123457e+17.
  const struct {
    double value;
    const char* sub;
    const char* label;
    const char* text;
  } cases[] = {{1.0 / 3, "", "Mail.Delivered", "0.3333333333333333"},
               {2.5, "Total", "Mail.Delivered.Total", "2.5"},
               {1e20, "Peak", "Mail.Delivered.Peak", "1e+20"},
               {-0.000012345, "", "Mail.Delivered", "-1.2345e-05"},
               {123456789012345678.0, "", "Mail.Delivered", "1.234567890123457e+17"}};
  for (const auto& c : cases)
    ASSERT_EQ(entry(c.value, stamp(0), "CN=Alpha/O=Acme", "Mail.Delivered", c.sub, error), 1);
  EXPECT_TRUE(error.empty());
  // The process's locale is as it was.
  EXPECT_STREQ(std::localeconv()->decimal_point, ",");
  // setlocale acts on the whole process, so the comma must be undone before later tests format
  // numbers.
  std::setlocale(LC_NUMERIC, "C");

  const std::vector<StoredDoc> docs = userStats();
  ASSERT_EQ(docs.size(), 1u);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(docs[0].texts(hvStatItemName(12960 + static_cast<std::uint32_t>(i))),
              (Texts{cases[i].label, cases[i].text}));
}

TEST_F(SampleDocs, AFullDocumentRefusesFurtherValues) {
  ASSERT_EQ(entry(1, stamp(0)), 1);
  // 46660 is the last counter that still gets an item. Counting from 12960, reaching it by real
  // writes would take 33,701 values, so the test moves the counter there directly.
  hvStatEntrySetItemCounter(46660);
  ASSERT_EQ(entry(2, stamp(0)), 1);
  std::string error;
  // A full document is not reported as an error: the value is dropped with an empty error text, so
  // a caller can tell only by the result 0.
  EXPECT_EQ(entry(3, stamp(0), "CN=Alpha/O=Acme", "Mail.Delivered", "", error), 0);
  EXPECT_EQ(error, "");
  ASSERT_EQ(entry(4, stamp(1)), 1);
  const std::vector<StoredDoc> docs = userStats();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].texts("1004"), (Texts{"Mail.Delivered", "2"}));
  EXPECT_EQ(docs[0].order.size(), 5u);  // Form, the two header items, a00 and 1004
  EXPECT_EQ(docs[1].texts("a00"), (Texts{"Mail.Delivered", "4"}));
}

TEST_F(SampleDocs, AFailedSaveLosesOnlyItsOwnValue) {
  ASSERT_EQ(entry(1, stamp(0)), 1);
  stats_.Close();
  OQDatabase readOnly = open(statdeftest::kStatsPath, 0x0004);
  const std::string refused = "Error(518): Unable to update note.";
  std::string error;
  // Into the remembered document, then into a new one: neither is stored.
  EXPECT_EQ(
      WriteStatEntryToDb(session_, 2, stamp(0), readOnly, "CN=Alpha/O=Acme", "Mail.Delivered", "", error), 0);
  EXPECT_EQ(error, refused);
  // Cleared so that the second check cannot pass on the text of the first failure.
  error.clear();
  EXPECT_EQ(
      WriteStatEntryToDb(session_, 3, stamp(1), readOnly, "CN=Alpha/O=Acme", "Mail.Delivered", "", error), 0);
  EXPECT_EQ(error, refused);
  readOnly.Close();

  // The unsaved new document was forgotten: later values of its stamp are stored.
  stats_ = open(statdeftest::kStatsPath);
  // Had the failed document stayed remembered, this value would have no stored document to join.
  // Instead it becomes "a00" of a new one.
  ASSERT_EQ(entry(4, stamp(1)), 1);
  ASSERT_EQ(entry(5, stamp(1)), 1);
  const std::vector<StoredDoc> docs = userStats();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].texts("a00"), (Texts{"Mail.Delivered", "1"}));
  EXPECT_EQ(docs[0].items.count("a01"), 0u);
  EXPECT_EQ(docs[1].texts("Server.Name"), Texts{"CN=Alpha/O=Acme"});
  EXPECT_EQ(docs[1].texts("a00"), (Texts{"Mail.Delivered", "4"}));
  EXPECT_EQ(docs[1].texts("a01"), (Texts{"Mail.Delivered", "5"}));
}

TEST_F(SampleDocs, AVanishedDocumentLosesOneValue) {
  ASSERT_EQ(entry(1, stamp(0)), 1);
  ASSERT_EQ(entry(2, stamp(1)), 1);
  std::vector<StoredDoc> docs = userStats();
  ASSERT_EQ(docs.size(), 2u);
  std::string error;
  // The remembered document deleted by somebody else: this value is reported lost, the next one is stored.
  ASSERT_EQ(stats_.DeleteDocument(docs[1].id), 0u);
  // The writer also prints the error to standard output, which is captured to compare it with the
  // returned text.
  testing::internal::CaptureStdout();
  EXPECT_EQ(entry(4, stamp(1), "CN=Alpha/O=Acme", "Mail.Delivered", "", error), 0);
  EXPECT_EQ(error.rfind("Error(", 0), 0u);
  EXPECT_NE(error.find("): Unable to open note."), std::string::npos) << error;
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Error = " + error), std::string::npos);
  // The failed open made the writer forget the document, so the same stamp and server get a new
  // one, numbered from "a00" again.
  ASSERT_EQ(entry(5, stamp(1)), 1);
  docs = userStats();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1].texts("a00"), (Texts{"Mail.Delivered", "5"}));
}

StatRecord record(STATRECORD_TYPE type, const std::string& name = "Mail.Size") {
  StatRecord r;
  r.SetType(type);
  r.SetName(name);
  r.SetValue(7.5);
  r.SetDataType(STATDATA_NUMBER);
  r.SetDataUnit(STATUNIT_ONES);
  return r;
}

TEST_F(SampleDocs, RecordsOfEachKind) {
  std::string error;
  StatRecord single = record(STATRECORD_VALUE);
  ASSERT_EQ(WriteStatRecordToDb(single, session_, stamp(0), stats_, "CN=Alpha/O=Acme", error), 1);
  StatRecord values = record(STATRECORD_ENTRIES);
  values.SetIs24Hour(true);
  values.SetStatType("07");
  values.SetDataType(STATDATA_TIME);
  values.SetDataUnit(STATUNIT_MINUTES);
  for (const char* n : {"ten bytes1", "ten bytes2", "ten bytes3"})
    ASSERT_TRUE(values.PushBackEntry(StatRecordEntry{n, 2.5}));
  ASSERT_EQ(WriteStatRecordToDb(values, session_, stamp(0), stats_, "CN=Alpha/O=Acme", error), 1);
  // Writing takes the entries out of the record, so a record that is needed again has to be copied
  // first.
  EXPECT_EQ(values.NumEntries(), 0u);
  StatRecord lists = record(STATRECORD_LISTS);
  lists.SetDataType(STATDATA_PERCENT);
  lists.SetDataUnit(STATUNIT_RANGE_0_100);
  ASSERT_TRUE(lists.PushBackEntry(StatRecordListEntry{{"a", "b"}, {1, 2.5}, 3}));
  ASSERT_EQ(WriteStatRecordToDb(lists, session_, stamp(0), stats_, "CN=Alpha/O=Acme", error), 1);
  EXPECT_TRUE(error.empty());

  const std::vector<StoredDoc> docs = reporterStats();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].texts("Server.Name"), Texts{"CN=Alpha/O=Acme"});
  EXPECT_EQ(docs[0].texts("STATS.Time.Local"), Texts{"3/" + std::to_string(1 + dayOffset_) + "/2024 10:0:0"});
  // The first text is a header of fields closed by "#": record kind, data type, unit, count, 24
  // for a 24-hour record or else 1, and the stat type. The count is the number of entries plus
  // one: 1, 4 and 2 here.
  EXPECT_EQ(docs[0].texts("a00"), (Texts{"1#N#o#1#1#00#", "Mail.Size", "7.5"}));
  EXPECT_EQ(docs[0].texts("a01"), (Texts{"2#T#M#4#24#07#", "Mail.Size", "7.5", "ten bytes1", "2.5",
                                         "ten bytes2", "2.5", "ten bytes3", "2.5"}));
  // A list entry becomes three texts: its names joined by ":", its values joined by ":", and its
  // last number.
  EXPECT_EQ(docs[0].texts("a02"), (Texts{"3#P#h#2#1#00#", "Mail.Size", "7.5", "a:b", "1:2.5", "3"}));
}

TEST_F(SampleDocs, LargeRecordsSpreadOverItems) {
  // 1,000 entries of 30 bytes each: 409 fit the 12,288-byte budget of an item.
  StatRecord big = record(STATRECORD_ENTRIES);
  for (int i = 0; i < 1000; ++i)
    big.PushBackEntry(StatRecordEntry{"entry-" + std::to_string(1000 + i), double(i)});
  // An entry that alone exceeds the budget still gets an item of its own.
  StatRecord huge = record(STATRECORD_LISTS, "Huge");
  huge.PushBackEntry(StatRecordListEntry{{std::string(13000, 'h')}, {1}, 2});
  huge.PushBackEntry(StatRecordListEntry{{"small"}, {1}, 2});
  std::string error;
  ASSERT_EQ(WriteStatRecordToDb(big, session_, stamp(0), stats_, "CN=Alpha/O=Acme", error), 1);
  ASSERT_EQ(WriteStatRecordToDb(huge, session_, stamp(0), stats_, "CN=Alpha/O=Acme", error), 1);
  const std::vector<StoredDoc> docs = reporterStats();
  ASSERT_EQ(docs.size(), 1u);
  // 409 entries take 12,270 bytes and a 410th would make 12,300. Two full items hold 818 entries,
  // which leaves 182 for the third.
  const std::size_t counts[] = {409, 409, 182};
  int next = 1000;
  for (std::size_t item = 0; item < 3; ++item) {
    const Texts t = docs[0].texts(hvStatItemName(12960 + static_cast<std::uint32_t>(item)));
    // Each item repeats the header, name and value, followed by two texts per entry: 3 + 2*409 =
    // 821. The header counts just its own item's entries plus one: 410, 410 and 183.
    ASSERT_EQ(t.size(), 3 + 2 * counts[item]) << item;
    EXPECT_EQ(t[0], "2#N#o#" + std::to_string(counts[item] + 1) + "#1#00#");
    EXPECT_EQ(t[1], "Mail.Size");
    // t[3] names the item's first entry; next runs 1000, 1409, 1818, so a lost or repeated entry
    // between items would show here.
    EXPECT_EQ(t[3], "entry-" + std::to_string(next));
    next += static_cast<int>(counts[item]);
  }
  EXPECT_EQ(docs[0].texts("a03").size(), 6u);
  EXPECT_EQ(docs[0].texts("a03")[0], "3#N#o#2#1#00#");
  EXPECT_EQ(docs[0].texts("a04"), (Texts{"3#N#o#2#1#00#", "Huge", "7.5", "small", "1", "2"}));
}

TEST_F(SampleDocs, RecordsThatCannotBeWritten) {
  // The unit does not belong to the type, so no header can be made. The record is refused with an
  // empty error text, and no document is saved.
  StatRecord noHeader = record(STATRECORD_ENTRIES);
  noHeader.SetDataType(STATDATA_TIME);
  noHeader.SetDataUnit(STATUNIT_BYTES);
  std::string error;
  EXPECT_EQ(WriteStatRecordToDb(noHeader, session_, stamp(0), stats_, "CN=Alpha/O=Acme", error), 0);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(reporterStats().empty());

  // The refused record's new document was not remembered: the stamp starts afresh.
  StatRecord fine = record(STATRECORD_VALUE);
  error.clear();
  ASSERT_EQ(WriteStatRecordToDb(fine, session_, stamp(0), stats_, "CN=Alpha/O=Acme", error), 1);
  const std::vector<StoredDoc> docs = reporterStats();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].texts("a00")[1], "Mail.Size");
}

TEST(StatRecordEntries, OnlyTheRecordsKindTakesEntries) {
  StatRecord r = record(STATRECORD_LISTS);
  // A list record takes only list entries. The refused push adds nothing, and a pop of the wrong
  // kind leaves its output argument as it was.
  EXPECT_FALSE(r.PushBackEntry(StatRecordEntry{"value", 1}));
  EXPECT_EQ(r.NumEntries(), 0u);
  StatRecordEntry e{"kept", 4};
  EXPECT_FALSE(r.PopFrontEntry(e));
  EXPECT_EQ(e.name, "kept");
  ASSERT_TRUE(r.PushBackEntry(StatRecordListEntry{{"x"}, {1}, 2}));
  ASSERT_TRUE(r.PushBackEntry(StatRecordListEntry{{"y"}, {3}, 4}));
  // The copy has entries of its own: popping from r leaves it with two.
  StatRecord copy(r);
  StatRecordListEntry l;
  ASSERT_TRUE(r.PopFrontEntry(l));
  EXPECT_EQ(l.names, Texts{"x"});
  EXPECT_EQ(r.NumEntries(), 1u);
  EXPECT_EQ(copy.NumEntries(), 2u);
  EXPECT_EQ(record(STATRECORD_VALUE).NumEntries(), 0u);
  EXPECT_EQ(StatRecord().GetStatType(), "00");
}

// Multiplying by the factor turns an amount in the from unit into the to unit: millions to
// hundreds is 1,000,000/100 = 10,000. The result is 0 when the type or a unit is unknown, or a
// unit does not belong to the type.
TEST(StatUnits, ConversionFactor) {
  const struct {
    STATDATA_TYPE type;
    STATUNIT_TYPE from, to;
    int ok;
    double factor;
  } cases[] = {
      {STATDATA_TIME, STATUNIT_MINUTES, STATUNIT_SECONDS, 1, 60},
      {STATDATA_TIME, STATUNIT_DAYS, STATUNIT_HOURS, 1, 24},
      {STATDATA_BYTES, STATUNIT_BYTES, STATUNIT_KILOBYTES, 1, 1.0 / 1024},
      {STATDATA_BYTES, STATUNIT_GIGABYTES, STATUNIT_MEGABYTES, 1, 1024},
      {STATDATA_PERCENT, STATUNIT_RANGE_0_1, STATUNIT_RANGE_0_100, 1, 100},
      {STATDATA_NUMBER, STATUNIT_ONES, STATUNIT_THOUSANDS, 1, 0.001},
      {STATDATA_NUMBER, STATUNIT_MILLIONS, STATUNIT_HUNDREDS, 1, 10000},
      {STATDATA_NUMBER, STATUNIT_SECONDS, STATUNIT_ONES, 0, 0},
      {STATDATA_UNKNOWN, STATUNIT_ONES, STATUNIT_ONES, 0, 0},
      {STATDATA_TIME, STATUNIT_SECONDS, STATUNIT_UNKNOWN, 0, 0},
  };
  for (const auto& c : cases) {
    double factor = -1;
    EXPECT_EQ(ConversionFactor(c.type, c.from, c.to, factor), c.ok) << c.type << " " << c.from << " " << c.to;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(factor, c.factor) << c.from << " " << c.to;
    }
  }
}

}  // namespace
