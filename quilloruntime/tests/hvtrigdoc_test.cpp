// Trigger documents of a monitoring database built from the suite's design: every kind read for editing and
// saved back item for item, the working defaults and bracket variables of a read for evaluation, the server
// selection, and new documents.
#include "hvnrt/hvtrigdoc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hvnrt/hvtrigstate.h"
#include "os/text.h"
#include "stop_request.h"
#include "testing/monitordocs.h"
#include "triggers/trigdoc.h"

namespace {

using namespace std::string_literals;
using doctest::Doc;
using doctest::timeOf;
using List = std::vector<std::string>;

constexpr const char* kDb = "hvserver.qsf";
constexpr const char* kTitle = "Core Server MA";
// Stored in QuilloPrefix, this sentence is read as 1, while the text "0" is read as 0. Saving a
// record that holds 1 has to write the same sentence again, because the round trip compares the
// items.
constexpr const char* kAddIn = "This application is a Quillo server add-in task.";

// The items every trigger form holds, as the console saves them.
Doc commonItems(const char* description) {
  // The s suffix makes each literal a std::string of its full length; a plain literal would end at
  // its first \0 and lose the lines after it. In an item \0 separates lines, and a read turns it
  // into a newline. The C++ type picks the item's type: a string is a text, a double a number, a
  // List a text list.
  return {{"UniqueID", "3MZ2K8Q1A9FX01/02/2024 09:15:00 AM"s},
          {"Description", std::string(description)},
          {"Explanation", "first line\0second line\0third line"s},
          {"comments", "\0after an empty line"s},
          {"Flag", "Yes"s},
          {"Categories", "Mail"s},
          {"MonitorFrequency", 2.0},
          {"DaysOfWeek", List{"Mon", "Wed"}},
          {"BeginTime", timeOf("01/02/2024 08:00:00 AM")},
          {"EndTime", timeOf("01/02/2024 06:00:00 PM")},
          {"ServerList", List{"Alpha/Acme", "Beta/Acme"}},
          {"ExcludeList", ""s},
          {"GenerateStatistic", "Generate trigger statistic"s},
          {"StatisticID", "MBX"s},
          {"Version", List{"Kessra 5", "Kessra 6"}},
          {"MaxFires", 3.0},
          {"SelectedIDs1", List{"ID1", "ID2"}},
          {"SelectedIDs2", List{"ID3"}},
          {"SelectedIDs3", List{""}},
          {"Message1", "fired\0on two lines"s},
          {"Message2", ""s},
          {"Message3", "third"s},
          {"MessageSuccess1", "cleared"s},
          {"MessageSuccess2", ""s},
          {"MessageSuccess3", ""s},
          {"MessageFailure1", "still true"s},
          {"MessageFailure2", ""s},
          {"MessageFailure3", ""s},
          {"NextExecution1", "Immediately"s},
          {"NextExecution2", "Next monitoring cycle"s}};
}

// Builds the three place items under the names the condition's form uses. Empty prefix and suffix
// give Directory, SubDirectorySearch and dbname; "AV" and "2", for the second condition of a
// compound trigger, give AVDirectory2, AVSubDirectorySearch2 and AVdbname2.
Doc location(const char* prefix, const char* suffix, const char* dbname) {
  auto n = [&](const char* base) { return std::string(prefix) + base + suffix; };
  return {{n("Directory"), "mail"s},
          {n("SubDirectorySearch"), "Search all sub-directories"s},
          {n("dbname"), std::string(dbname)}};
}

// One trigger kind with a condition to store. The form is written to the document, and kind is the
// number a read has to derive from that form. The condition holds only the kind's own items, since
// the common ones are put in front by the tests.
struct KindCase {
  const char* name;
  const char* form;
  TRIGGER_KIND kind;
  Doc condition;
  std::vector<std::string> optional;  // items a sparse document leaves out: numbers of -1 and times
};

// Appends b after a and keeps both orders. A name present on both sides ends up twice, so a test
// that gives a common item another value first erases the one from commonItems.
Doc operator+(Doc a, const Doc& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Built on the first call, from inside a running test, and then shared. The order is part of the
// contract: kKindNames repeats it, and tests pick entries by position, 0 for Application, 3 for
// Statistic and 4 for User. A new kind belongs at the end of both tables, or those positions must
// be changed too.
const std::vector<KindCase>& kinds() {
  static const std::vector<KindCase> all = {
      {"Application",
       "Application Trigger",
       APPLICATION_TRIGGER,
       {{"AppName", "router"s},
        {"QuilloPrefix", std::string(kAddIn)},
        {"AppState", ">"s},
        {"Instances", 2.0}},
       {"Instances"}},
      {"Database",
       "Database Trigger",
       DATABASE_TRIGGER,
       {{"dbname", "log.qsf"s},
        {"FormName", "Events"s},
        {"Scope", "Documents Between Specified Times"s},
        {"DocBeginTime", timeOf("01/01/2024 12:00:00 AM")},
        {"DocEndTime", timeOf("01/31/2024 11:00:00 PM")},
        {"fieldname", "EventList"s},
        {"condition", "contains"s},
        {"FieldValue", "disk full\0quota exceeded"s},
        {"Between", "1"s},
        {"And", "9"s},
        {"occurrences", 2.0},
        {"ValueUnits", "KB"s},
        {"BetweenUnits", "Units do not apply"s},
        {"AndUnits", "%"s}},
       {"occurrences", "DocBeginTime", "DocEndTime"}},
      {"File",
       "File Trigger",
       FILE_TRIGGER,
       {{"Directory", "logs"s},
        {"SubDirectorySearch", "Search all sub-directories"s},
        {"FileName", "*.log"s},
        {"WatchType", "Size"s},
        {"condition", ">"s},
        {"FieldValue", "100"s},
        {"from", "1"s},
        {"to", "5"s},
        {"ChangeFieldValue", "Update date/time or bytes field after triggering"s},
        {"ValueUnits", "MB"s},
        {"BetweenUnits", "Bytes"s},
        {"AndUnits", "GB"s}},
       {}},
      {"Statistic",
       "Statistic Trigger",
       STATISTIC_TRIGGER,
       {{"StatName", "Server.Users"s},
        {"condition", "range"s},
        {"StatValue", "10"s},
        {"from", "5"s},
        {"to", "50"s},
        {"ValueUnits", "Units do not apply"s},
        {"BetweenUnits", ""s},
        {"AndUnits", ""s},
        {"Percent", "80"s},
        {"ComStats", "Mem.Free"s}},
       {}},
      {"User",
       "User Trigger",
       USER_TRIGGER,
       {{"AppName", "/opt/check.sh --quick"s}, {"AppReturnState", 0.0}},
       {"AppReturnState"}},
      {"WhiteSpace",
       "White Space Trigger",
       WHITESPACE_TRIGGER,
       location("", "", "mail*.box") +
           Doc{{"condition", ">"s}, {"FieldValue", 25.0}, {"from", 1.0}, {"to", 3.0}},
       {"FieldValue", "from", "to"}},
      {"DocCount",
       "Document Count Trigger",
       DOCCOUNT_TRIGGER,
       location("", "", "names.qsf") +
           Doc{{"condition", "<>"s}, {"FieldValue", 100.0}, {"from", 0.0}, {"to", 0.0}},
       {"FieldValue"}},
      {"DocTimeout",
       "Document Timeout Trigger",
       DOCTIMEOUT_TRIGGER,
       location("", "", "help.qsf") + Doc{{"condition", ">"s},
                                          {"DocValue", 4.0},
                                          {"from", 1.0},
                                          {"to", 8.0},
                                          {"ValueUnits", "Hours"s},
                                          {"BetweenUnits", "Days"s},
                                          {"AndUnits", "Minutes"s},
                                          {"fieldname", "Status"s},
                                          {"FieldCondition", "Exists"s},
                                          {"FieldValue", "Open"s}},
       {"DocValue", "from", "to"}},
      {"DbActivity",
       "Database Activity Trigger",
       DBACTIVITY_TRIGGER,
       location("", "", "*.qsf") + Doc{{"ActivityScope", "Week"s},
                                       {"ActivityType", "Writes"s},
                                       {"condition", "<"s},
                                       {"Value", 10.0},
                                       {"from", 0.0},
                                       {"to", 5.0}},
       {"Value", "from", "to"}},
      {"AclHistory",
       "ACL History Trigger",
       ACLHISTORY_TRIGGER,
       location("", "", "names.qsf") +
           Doc{{"Scope", "Changes made by users/servers in list"s}, {"Users", "Alice/Acme;Bob/Acme"s}},
       {}},
      {"Compound",
       "Compound Trigger",
       COMPOUND_TRIGGER,
       Doc{{"conditionType1", "Database"s},
           {"conditionType2", "Availability"s},
           {"Ddbname1", "log.qsf"s},
           {"DFormName1", ""s},
           {"DScope1", "New Documents"s},
           {"Dfieldname1", "EventList"s},
           {"Dcondition1", "contains"s},
           {"DFieldValue1", "Router"s},
           {"DBetween1", ""s},
           {"DAnd1", ""s},
           {"Doccurrences1", 1.0},
           {"DValueUnits1", ""s},
           {"DBetweenUnits1", ""s},
           {"DAndUnits1", ""s},
           {"AVType2", "TCP Application"s},
           {"AVPort2", "HTTP (SSL)"s},
           {"AVTimeout2", 15.0},
           {"AVSMTPServer2", ""s},
           {"AVMailFile2", ""s},
           {"AVAddress2", ""s}} +
           location("AV", "2", ""),
       {"Doccurrences1"}},
      {"Availability",
       "Availability Trigger",
       AVAILABILITY_TRIGGER,
       Doc{{"Type", "TCP Application"s}, {"Port", "SMTP"s}} + location("", "", "") +
           Doc{{"Timeout", 20.0},
               {"SMTPServer", "mx.acme.test"s},
               {"MailFile", "mail/probe.qsf"s},
               {"Address", "probe@acme.test"s}},
       {}},
      {"RepIntegrity",
       "Replication Integrity Trigger",
       REPINTEGRITY_TRIGGER,
       location("", "", "names.qsf") +
           Doc{{"ReplicaServer", "Beta/Acme"s},
               {"SelectiveRep", "Take selective replication formulas into account"s},
               {"ReplicaThreshold", 7.0},
               {"CheckedDoc", List{"Documents", "Agent"}}},
       {}},
      {"RepReadiness",
       "Replication Readiness Trigger",
       REPREADINESS_TRIGGER,
       location("", "", "names.qsf") +
           Doc{{"ReplicaServer", "Beta/Acme"s},
               {"ReplTime", 30.0},
               {"ReplConditions", List{"Replica server does not respond", "ACL conflicts"}}},
       {"ReplTime"}},
  };
  return all;
}

// Gives each test an open monitoring database and keeps the trigger records it allocates until the
// end of the test. Tests write a document, read it with the evaluating flag at 1 or 0, and often
// save the record and look at the stored items again.
class TriggerDocs : public doctest::DocTest {
 protected:
  void SetUp() override {
    doctest::DocTest::SetUp();
    // A fatal failure in the base only returns from the base's own SetUp, so without this check
    // the database would be opened on a setup that did not finish.
    if (HasFatalFailure()) return;
    openDb("hvmon", kDb, kTitle);
  }

  // Reads the document into a zeroed record, the way the console does.
  trigger_info* read(QNOTEID id, std::int32_t evaluating) {
    // The record comes from calloc, so a field the reader leaves alone is 0 or null, and a later
    // check can tell it from a stored value.
    auto* r = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
    char title[129] = "";
    EXPECT_EQ(ReadTriggerFields(r, db_, id, evaluating, title), 0);
    EXPECT_STREQ(title, kTitle);
    // The checks above do not end the function, so the record is kept and released even when the
    // read failed.
    records_.push_back(r);
    return r;
  }
  void TearDown() override {
    // The records go before the base's own teardown runs. Texts hanging from a record, such as
    // serverList or SelectedIDs, are released with it, so a test must not free those of a record
    // listed here.
    for (trigger_info* r : records_) FreeTriggerInfo(r, 1, 1, 1);
    doctest::DocTest::TearDown();
  }

  // For tests that care only about the condition. A test that changes a common item builds its
  // document itself and calls write.
  QNOTEID writeTrigger(const char* form, const Doc& items) {
    return write(form, commonItems("Trigger") + items);
  }

  // Holds the records made by read and those a test allocates and pushes itself. Records and parts
  // declared on the stack are not listed, and a test that fills one frees its texts by hand.
  std::vector<trigger_info*> records_;
};

// By index into kinds(), whose times need the platform running.
class TriggerRoundTrip : public TriggerDocs,
                         public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

// The parameters are made at registration, before the platform runs, so they cannot come from
// kinds(). This table supplies the count and the names in its place; it must match kinds() in
// order and length, and each round trip asserts the name at its index.
constexpr const char* kKindNames[] = {
    "Application", "Database",   "File",       "Statistic", "User",         "WhiteSpace",   "DocCount",
    "DocTimeout",  "DbActivity", "AclHistory", "Compound",  "Availability", "RepIntegrity", "RepReadiness"};

// A document read for editing and saved unchanged keeps every item, byte for byte; a sparse document keeps
// its missing numbers and times missing.
TEST_P(TriggerRoundTrip, EditingReadSavesTheSameItems) {
  const auto& [index, sparse] = GetParam();
  const KindCase& c = kinds()[index];
  ASSERT_STREQ(c.name, kKindNames[index]);
  Doc doc = commonItems("Round trip") + c.condition;
  if (sparse) {
    // Besides the kind's own optional items, five common ones are left out. A full Application
    // document loses Instances and these five, and the record must remember each as missing, or
    // the save would add an item the first picture does not have.
    std::set<std::string> drop(c.optional.begin(), c.optional.end());
    drop.insert({"MonitorFrequency", "MaxFires", "BeginTime", "EndTime", "Version"});
    std::erase_if(doc, [&](const auto& item) { return drop.count(item.first) > 0; });
  }
  QNOTEID id = write(c.form, doc);
  ASSERT_NE(id, 0u);
  // Taken before the read, so that it shows the document as written and also catches a change made
  // by reading.
  doctest::Picture before = picture(id);

  trigger_info* r = read(id, 0);
  EXPECT_EQ(r->basic.kind, c.kind);
  EXPECT_EQ(r->noteId, id);
  // A copy is needed because the save receives the record itself and may write its UNID; comparing
  // the record with itself afterwards would prove nothing.
  QUNID unid = r->UNID;
  char title[129] = "";
  ASSERT_EQ(SaveTriggerFields("", kDb, r, title), 0);
  EXPECT_STREQ(title, kTitle);
  // The same note id together with the same UNID shows that the save updated the document and did
  // not create a second one.
  EXPECT_EQ(r->noteId, id);
  EXPECT_EQ(std::memcmp(&unid, &r->UNID, sizeof unid), 0);

  expectSameItems(before, picture(id));
  expectDeclared(id, c.form);
}

// Fourteen kinds, each full and sparse, make 28 tests. The name joins both parameters, so index 0
// gives ApplicationFull and ApplicationSparse, and a failure tells the kind and the form of the
// document at once.
INSTANTIATE_TEST_SUITE_P(Kinds, TriggerRoundTrip,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kKindNames)),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(kKindNames[std::get<0>(info.param)]) +
                                  (std::get<1>(info.param) ? "Sparse" : "Full");
                         });

TEST_F(TriggerDocs, EditingReadHoldsTheStoredValues) {
  QNOTEID id = writeTrigger("Application Trigger", kinds()[0].condition);
  trigger_info* r = read(id, 0);
  EXPECT_EQ(r->basic.enabled, 1);
  EXPECT_STREQ(r->basic.Description, "Trigger");
  EXPECT_STREQ(r->basic.Explanation, "first line\nsecond line\nthird line");
  EXPECT_STREQ(r->basic.comments, "\nafter an empty line");
  EXPECT_EQ(r->monitor.MonitorFrequency, 2);
  // A text list becomes one string with "; " between its entries, here from the entries Mon and
  // Wed.
  EXPECT_STREQ(r->monitor.DaysOfWeek, "Mon; Wed");
  ASSERT_NE(r->monitor.serverList, nullptr);
  EXPECT_STREQ(r->monitor.serverList, "Alpha/Acme; Beta/Acme");
  EXPECT_EQ(r->monitor.excludeLength, 0);
  // A read for editing does not judge the server list or the versions, so the answer stays 1
  // whatever they hold.
  EXPECT_EQ(r->monitor.appliesToServer, 1);
  EXPECT_EQ(r->monitor.GenerateStatistic, 1);
  EXPECT_STREQ(r->monitor.StatisticID, "MBX");
  EXPECT_EQ(r->monitor.versionMask, HV_VERSION_R5 | HV_VERSION_R6);
  EXPECT_EQ(r->monitor.statisticName, nullptr);
  EXPECT_EQ(r->action.MaxFires, 3);
  EXPECT_STREQ(r->action.SelectedIDs[0], "ID1; ID2");
  // The third list is stored with a single empty entry, which counts as no commands and leaves a
  // null pointer. An empty message does the same below, so code using these texts has to test for
  // null first.
  EXPECT_EQ(r->action.SelectedIDs[2], nullptr);
  EXPECT_STREQ(r->action.Message[0], "fired\non two lines");
  EXPECT_EQ(r->action.Message[1], nullptr);
  // "Immediately" is read as 1 and "Next monitoring cycle" as 0.
  EXPECT_EQ(r->action.NextExecution1, 1);
  EXPECT_EQ(r->action.NextExecution2, 0);
  EXPECT_EQ(r->compoundFlag, 0);
  const auto& app = r->condition.application;
  EXPECT_STREQ(app.AppName, "router");
  EXPECT_EQ(app.QuilloPrefix, 1);
  // The form's ">" is read as 2, the same number that the word "Running" gives in the defaults
  // test.
  EXPECT_EQ(app.AppState, 2);
  EXPECT_EQ(app.Instances, 2);
  EXPECT_STREQ(r->UniqueID, "3MZ2K8Q1A9FX01/02/2024 09:15:00 AM");
}

// An action text is read whole up to its 5,999 characters, whatever its item holds: a text at the limit and
// past it (cut there), a list longer than a short text's room, and a text beyond ASCII; also beside an item
// named beyond ASCII, whose name only the note folds.
TEST_F(TriggerDocs, ActionTextsAreReadWholeUpToTheirLimit) {
  // The literal is split because a hex escape takes every hex digit that follows it. Written in
  // one piece, \x9F would swallow the e after it and \xBC the b.
  const std::string accented =
      "Gr\xC3\xB6\xC3\x9F"
      "e \xC3\xBC"
      "berschritten";
  std::string accented510;
  // Each character is two platform bytes, so 510 of them make 1,020 bytes, and a reader that sizes
  // its buffer by characters would fall short.
  for (int i = 0; i < 510; ++i) accented510 += "\xC3\xA9";
  // The lengths 507, 508 and 600 lie below, at and beyond what a first short read takes, and 5,999
  // is the full limit. Expected texts beyond ASCII are converted to the native set, since that is
  // what the record holds.
  const struct {
    const char* name;
    const char* item;
    doctest::Value stored;
    std::string read;
  } cases[] = {
      {"at the limit", "MessageSuccess2", std::string(5999, 'a'), std::string(5999, 'a')},
      {"short", "MessageSuccess2", std::string(507, 'c'), std::string(507, 'c')},
      {"filling a short read", "MessageSuccess2", std::string(508, 'c'), std::string(508, 'c')},
      {"past a short read", "MessageSuccess2", std::string(600, 'c'), std::string(600, 'c')},
      {"beyond ASCII past a short read", "MessageSuccess2", accented510,
       os::text::platformToNative(accented510)},
      {"beyond ASCII", "MessageSuccess2", accented, os::text::platformToNative(accented)},
      {"a list", "SelectedIDs2", List{"a", "b", "c", "d"}, "a; b; c; d"},
      {"a long list", "SelectedIDs2", List(1000, "xyz"),
       [] {
         std::string all;
         for (int i = 0; i < 1000; ++i) all += (i ? "; " : "") + std::string("xyz");
         return all.substr(0, 5999);
       }()},
  };
  for (const auto& c : cases) {
    Doc doc = commonItems("Action texts");
    // The common item of that name goes first; otherwise the document would carry it twice and the
    // read might take the wrong one.
    std::erase_if(doc, [&](const auto& i) { return i.first == c.item; });
    doc.push_back({c.item, c.stored});
    trigger_info* r = read(write("Application Trigger", doc + kinds()[0].condition), 0);
    // Both items belong to the second level, which is index 1 in the record's arrays. The
    // string_view makes the comparison one of characters and not of pointers.
    const auto readOf = [&](const trigger_info* x) {
      return std::string_view(c.item) == "SelectedIDs2" ? x->action.SelectedIDs[1]
                                                        : x->action.MessageSuccess[1];
    };
    ASSERT_NE(readOf(r), nullptr) << c.name;
    EXPECT_EQ(std::string(readOf(r)), c.read) << c.name;

    // The second half changes the open note only and closes it without saving. The item is deleted
    // and written again so that it stands behind the accented name.
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(db_, r->noteId, 0, &n), 0);
    // The item read comes after the one named beyond ASCII.
    ASSERT_EQ(QSFItemSetText(n, accented.c_str(), "another item", 0xFFFF), 0);
    ASSERT_EQ(QSFItemDelete(n, c.item, static_cast<std::uint16_t>(std::strlen(c.item))), 0);
    // The variant tells how to write the item again: a text goes in with its explicit length, a
    // list is created with its first entry and then grows by one entry at a time, which keeps the
    // order.
    if (const auto* t = std::get_if<std::string>(&c.stored)) {
      ASSERT_EQ(QSFItemSetText(n, c.item, t->data(), static_cast<std::uint16_t>(t->size())), 0);
    } else {
      const List& entries = std::get<List>(c.stored);
      ASSERT_EQ(QSFItemCreateTextList(n, c.item, entries[0].c_str(), 0xFFFF), 0);
      for (std::size_t i = 1; i < entries.size(); ++i)
        ASSERT_EQ(QSFItemAppendTextList(n, c.item, entries[i].c_str(), 0xFFFF, 1), 0);
    }
    auto* beside = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
    // Listed before it is filled, so that TearDown releases its texts even if the assertion below
    // ends the test.
    records_.push_back(beside);
    // Reads straight from the open note, since the item named beyond ASCII exists only there and a
    // read by note id would not see it.
    ReadActionTriggerFields(n, &beside->action, 0);
    QSFnoteClose(n);
    ASSERT_NE(readOf(beside), nullptr) << c.name << " beside a name beyond ASCII";
    EXPECT_EQ(std::string(readOf(beside)), c.read) << c.name << " beside a name beyond ASCII";
  }
}

// A text read first into a small buffer comes out as read into its whole field: whole when it fits, cut to
// the field when it does not.
TEST_F(TriggerDocs, ServerListsAreReadWholeUpToTheirField) {
  // One note in memory serves all cases: it is never saved, and each case writes both items over
  // those of the case before.
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(db_, &n), 0);
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  // One stored text goes into two fields of different size. With 256 characters the server list is
  // whole and the exclusion text is cut to 255; with 4,500 the server list is cut as well, to
  // 3,999. The lengths 252, 255 and 256 probe the edge of the smaller field.
  const struct {
    std::string stored, servers;
    std::size_t excludeLength;  // the exclusion text's length, read into a field of 255
  } cases[] = {
      {"", "", 0},
      {std::string(250, 's'), std::string(250, 's'), 250},
      {std::string(252, 's'), std::string(252, 's'), 252},
      {std::string(255, 's'), std::string(255, 's'), 255},
      {std::string(256, 's'), std::string(256, 's'), 255},
      {std::string(1000, 's'), std::string(1000, 's'), 255},
      {std::string(4500, 's'), std::string(3999, 's'), 255},
      {accented, os::text::platformToNative(accented), 255},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(QSFItemSetText(n, "ServerList", c.stored.data(), static_cast<std::uint16_t>(c.stored.size())),
              0);
    ASSERT_EQ(QSFItemSetText(n, "ExcludeList", c.stored.data(), static_cast<std::uint16_t>(c.stored.size())),
              0);
    MON_INFO monitor{};
    ReadMonitorTriggerFields(n, &monitor, 0);
    // Even an empty list gives an allocated, empty text here, unlike the action texts, where an
    // empty item leaves null.
    ASSERT_NE(monitor.serverList, nullptr);
    EXPECT_EQ(std::string(monitor.serverList), c.servers) << c.stored.size();
    // The length counts native bytes, so the expected 255 is lowered should the accented text come
    // out shorter than that after conversion.
    EXPECT_EQ(monitor.excludeLength, std::min(c.excludeLength, os::text::platformToNative(c.stored).size()))
        << c.stored.size();
    // This MON_INFO is a local that TearDown does not know, so its list is freed in each round.
    std::free(monitor.serverList);
  }
  QSFnoteClose(n);
}

// Says which levels above the first have commands and what MaxFires item is stored, with the value
// expected from each of the two reads. Level one has a command in all cases.
struct MaxFiresCase {
  const char* name;
  bool level2, level3;
  double stored;  // 0: no MaxFires item
  int evaluating, editing;
};

class MaxFiresRule : public TriggerDocs, public ::testing::WithParamInterface<MaxFiresCase> {};

// When evaluating, a level without commands limits the count: with a stored 5, no level two gives
// 1 and no level three gives 2, and 5 survives only with all three. A missing number becomes the
// count of levels, 3 or 1. When editing, the stored number is kept and a missing one reads 32767,
// so a save can leave it out again.
TEST_P(MaxFiresRule, FollowsTheLevelsThatHaveCommands) {
  const MaxFiresCase& c = GetParam();
  Doc doc = commonItems("MaxFires");
  // rfind with start 0 tests for a prefix, so all three SelectedIDs items go in one pass and are
  // then written anew for the case.
  std::erase_if(doc,
                [](const auto& i) { return i.first == "MaxFires" || i.first.rfind("SelectedIDs", 0) == 0; });
  doc.push_back({"SelectedIDs1", List{"A"}});
  // A list with one empty entry stands for a level without commands; the item itself is still
  // there.
  doc.push_back({"SelectedIDs2", c.level2 ? List{"B"} : List{""}});
  doc.push_back({"SelectedIDs3", c.level3 ? List{"C"} : List{""}});
  if (c.stored != 0) doc.push_back({"MaxFires", c.stored});
  QNOTEID id = write("User Trigger", doc + kinds()[4].condition);
  EXPECT_EQ(read(id, 1)->action.MaxFires, c.evaluating);
  EXPECT_EQ(read(id, 0)->action.MaxFires, c.editing);
}

// A stored -99 gives the same results as no item at all, 3 when evaluating and 32767 when editing,
// so it must not reach a caller as a number.
INSTANTIATE_TEST_SUITE_P(Cases, MaxFiresRule,
                         ::testing::Values(MaxFiresCase{"MissingWithThreeLevels", true, true, 0, 3, 32767},
                                           MaxFiresCase{"StoredWithThreeLevels", true, true, 5, 5, 5},
                                           MaxFiresCase{"MinusNinetyNineIsMissing", true, true, -99, 3,
                                                        32767},
                                           MaxFiresCase{"NoLevelTwo", false, true, 5, 1, 5},
                                           MaxFiresCase{"NoLevelThree", true, false, 5, 2, 5},
                                           MaxFiresCase{"OnlyLevelOne", false, false, 0, 1, 32767}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TriggerDocs, NumbersAndFlagsOfTheBasicAndMonitoringParts) {
  struct Case {
    std::string flag;
    double frequency;  // 0: none
    int enabled, evaluating, editing;
  };
  // Flag is compared without case, but only the whole word "yes" enables, so "Y" does not.
  // Evaluating turns a missing or negative frequency into 0. Editing keeps -3 as stored and marks
  // a missing one with -1, so that the document can be saved unchanged.
  for (const Case& c :
       {Case{"yes", 0, 1, 0, -1}, Case{"YES", -3, 1, 0, -3}, Case{"Y", 4, 0, 4, 4}, Case{"No", 1, 0, 1, 1}}) {
    Doc doc = commonItems("Flags");
    std::erase_if(doc, [](const auto& i) { return i.first == "Flag" || i.first == "MonitorFrequency"; });
    doc.push_back({"Flag", c.flag});
    if (c.frequency != 0) doc.push_back({"MonitorFrequency", c.frequency});
    QNOTEID id = write("User Trigger", doc + kinds()[4].condition);
    trigger_info* e = read(id, 1);
    trigger_info* d = read(id, 0);
    EXPECT_EQ(e->basic.enabled, c.enabled) << c.flag;
    EXPECT_EQ(e->monitor.MonitorFrequency, c.evaluating) << c.flag;
    EXPECT_EQ(d->monitor.MonitorFrequency, c.editing) << c.flag;
  }
}

TEST_F(TriggerDocs, FormNamesAreComparedWithoutCaseAndAnUnknownOneLeavesTheKind) {
  QNOTEID lower = write("User Trigger", commonItems("x") + kinds()[4].condition);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteOpen(db_, lower, 0, &n), 0);
  BASIC_INFO basic{};
  QSFItemSetText(n, "Form", "user trigger", 0xFFFF);
  // Starts from another kind, so that USER_TRIGGER afterwards can only come from the reader. The
  // second read then begins with USER_TRIGGER and has to leave it, because no kind has the form
  // "Sound".
  basic.kind = FILE_TRIGGER;
  ReadBasicTriggerFields(n, &basic, 0);
  EXPECT_EQ(basic.kind, USER_TRIGGER);
  QSFItemSetText(n, "Form", "Sound", 0xFFFF);
  ReadBasicTriggerFields(n, &basic, 0);
  EXPECT_EQ(basic.kind, USER_TRIGGER);
  QSFnoteClose(n);
  EXPECT_EQ(TriggerKindOfForm("REPLICATION READINESS TRIGGER"), REPREADINESS_TRIGGER);
  EXPECT_STREQ(TriggerFormName(ACLHISTORY_TRIGGER), "ACL History Trigger");
  // A number without a form gives null, so the result needs a check before it is used as a text.
  EXPECT_EQ(TriggerFormName(14), nullptr);
}

TEST_F(TriggerDocs, VersionListGivesTheMask) {
  // present separates a document without the item from one whose list says nothing useful; both
  // can end in mask 0.
  struct Case {
    const char* name;
    bool present;
    List entries;
    unsigned mask;
  };
  // Entries add their bits: "R4 Only" and "Kessra 5" give 3, "Kessra 6" gives 4. An empty first
  // entry means all versions even with "R4 Only" behind it, and so does the entry for 5.0 and up.
  // Unlike form names, these entries are compared with case, so "kessra 6" adds nothing.
  const Case cases[] = {
      {"none", false, {}, 0},
      {"Kessra 6", true, {"Kessra 6"}, 4},
      {"R4 and Kessra 5", true, {"R4 Only", "Kessra 5"}, 3},
      {"first empty", true, {"", "R4 Only"}, 0xFFFF},
      {"All", true, {"All"}, 0xFFFF},
      {"5.0 and up", true, {"Kessra 5", "Evaluate only on Kessra 5.0 servers and up"}, 0xFFFF},
      {"unknown", true, {"Kessra 7"}, 0},
      {"exact comparison", true, {"kessra 6"}, 0}};
  for (const Case& c : cases) {
    Doc doc = commonItems(c.name);
    std::erase_if(doc, [](const auto& i) { return i.first == "Version"; });
    if (c.present) doc.push_back({"Version", c.entries});
    QNOTEID id = write("User Trigger", doc + kinds()[4].condition);
    EXPECT_EQ(read(id, 0)->monitor.versionMask, c.mask) << c.name;
  }
}

TEST(TriggerVersions, ReleaseOfTheServerNeedsItsBit) {
  struct Case {
    std::uint16_t mask, build;
    bool applies;
  };
  // The builds sit on both sides of each border. With mask 0, builds 148, 150 and 160 apply, but
  // 147 and 161 do not. Mask 1 accepts 147, mask 2 accepts 161 and 172 but not 173, and mask 4
  // accepts 180 but not 165. Build 150 passes with mask 4 as well, and 0xFFFF accepts even 100 and
  // 200.
  const Case cases[] = {{4, 165, false}, {4, 150, true},  {4, 180, true},      {0, 150, true},
                        {0, 148, true},  {0, 160, true},  {0, 147, false},     {0, 161, false},
                        {0, 190, false}, {1, 147, true},  {1, 172, false},     {2, 161, true},
                        {2, 172, true},  {2, 173, false}, {0xFFFF, 100, true}, {0xFFFF, 200, true}};
  for (const Case& c : cases)
    EXPECT_EQ(hvtrig::versionApplies(c.mask, c.build), c.applies) << c.mask << " on build " << c.build;
}

TEST_F(TriggerDocs, ServerSelectionWhenEvaluating) {
  // This server is Alpha/Acme (build 190: release 6 and later).
  struct Case {
    const char* name;
    List servers;
    const char* exclude;
    List versions;
    int applies;
  };
  // The exclusion text turns the list round: a listed server is left out and an unlisted one
  // taken. An empty list applies everywhere, with or without that text. Names are compared in one
  // form, so CN=Alpha/O=Acme matches Alpha/Acme. List and version must both agree: being listed
  // does not help when only release 5 is chosen.
  const Case cases[] = {
      {"listed", {"Alpha/Acme"}, "", {"All"}, 1},
      {"listed and excluded", {"Alpha/Acme"}, HV_EXCLUDE_LIST_TEXT, {"All"}, 0},
      {"not listed", {"Beta/Acme"}, "", {"All"}, 0},
      {"others excluded", {"Beta/Acme", "Gamma/Acme"}, HV_EXCLUDE_LIST_TEXT, {"All"}, 1},
      {"no list", {""}, HV_EXCLUDE_LIST_TEXT, {"All"}, 1},
      {"listed among others", {"Beta/Acme", "CN=Alpha/O=Acme"}, "", {"All"}, 1},
      {"release 6", {""}, "", {"Kessra 6"}, 1},
      {"release 5 only", {"Alpha/Acme"}, "", {"Kessra 5"}, 0},
  };
  for (const Case& c : cases) {
    Doc doc = commonItems(c.name);
    std::erase_if(doc, [](const auto& i) {
      return i.first == "ServerList" || i.first == "ExcludeList" || i.first == "Version";
    });
    doc.push_back({"ServerList", c.servers});
    doc.push_back({"ExcludeList", std::string(c.exclude)});
    doc.push_back({"Version", c.versions});
    QNOTEID id = write("User Trigger", doc + kinds()[4].condition);
    trigger_info* e = read(id, 1);
    EXPECT_EQ(e->monitor.appliesToServer, c.applies) << c.name;
    // Evaluating keeps only the answer and leaves no list in the record, so code that needs the
    // names has to read for editing.
    EXPECT_EQ(e->monitor.serverList, nullptr) << c.name;
    trigger_info* d = read(id, 0);
    // The same document read for editing applies in each case and keeps the length of the
    // exclusion text, which a save needs to write it back.
    EXPECT_EQ(d->monitor.appliesToServer, 1) << c.name;
    EXPECT_EQ(d->monitor.excludeLength, std::strlen(c.exclude)) << c.name;
  }
}

TEST_F(TriggerDocs, ConditionDefaultsWhenEvaluating) {
  // One sparse document and a check that runs on both reads of it. The flag tells the check which
  // read it sees, since evaluating fills in working defaults where editing keeps -1 for a missing
  // number.
  struct Case {
    const char* form;
    Doc items;
    std::function<void(const TRIGGER_CONDITION&, bool evaluating)> check;
  };
  const Case cases[] = {
      {"Application Trigger",
       {{"AppName", "router.exe"s}, {"QuilloPrefix", std::string(kAddIn)}, {"AppState", "Running"s}},
       [](const TRIGGER_CONDITION& c, bool e) {
         // Both reads drop ".exe", but only evaluating puts the n of an add-in task in front:
         // router.exe becomes nrouter. Saving an evaluated record would therefore store a changed
         // name.
         EXPECT_STREQ(c.application.AppName, e ? "nrouter" : "router");
         EXPECT_EQ(c.application.Instances, e ? 1 : -1);
         EXPECT_EQ(c.application.AppState, 2);
       }},
      {"Application Trigger",
       {{"AppName", "sched.exe"s}, {"QuilloPrefix", "0"s}, {"AppState", "Not Running"s}},
       [](const TRIGGER_CONDITION& c, bool) {
         // Without the add-in sentence the name gets no n in either read.
         EXPECT_STREQ(c.application.AppName, "sched");
         EXPECT_EQ(c.application.QuilloPrefix, 0);
         EXPECT_EQ(c.application.AppState, 0);
       }},
      {"Database Trigger",
       {{"dbname", "[NOT.A.VARIABLE]"s},
        {"FieldValue", "\0\0two lines\0below"s},
        {"Scope", "All Documents"s}},
       [](const TRIGGER_CONDITION& c, bool e) {
         EXPECT_STREQ(c.database.dbname, "[NOT.A.VARIABLE]");  // dbname takes no variables
         // Leading separators are dropped and the inner one becomes a newline. The common comments
         // item keeps its leading one, so this rule belongs to FieldValue here.
         EXPECT_STREQ(c.database.FieldValue, "two lines\nbelow");
         EXPECT_EQ(c.database.occurrences, e ? 0 : -1);
         EXPECT_EQ(c.database.Scope, 0);
         // A missing comparison is -1 in both reads and is not given a default, so evaluating code
         // has to expect it.
         EXPECT_EQ(c.database.condition, -1);
       }},
      {"User Trigger",
       {{"AppName", "check.sh"s}},
       [](const TRIGGER_CONDITION& c, bool e) { EXPECT_EQ(c.user.AppReturnState, e ? 1 : -1); }},
      {"White Space Trigger",
       {{"condition", ">"s}},
       [](const TRIGGER_CONDITION& c, bool e) {
         // A missing limit becomes 20 for evaluation, whereas the document count below falls back
         // to 0.
         EXPECT_EQ(c.whiteSpace.FieldValue, e ? 20 : -1);
         EXPECT_EQ(c.whiteSpace.from, e ? 0 : -1);
         EXPECT_EQ(c.whiteSpace.condition, 2);
       }},
      {"Document Count Trigger",
       {{"condition", "range"s}},
       [](const TRIGGER_CONDITION& c, bool e) {
         EXPECT_EQ(c.docCount.FieldValue, e ? 0 : -1);
         EXPECT_EQ(c.docCount.condition, 4);
       }},
      {"Document Timeout Trigger",
       {{"FieldCondition", "Bogus"s}},
       [](const TRIGGER_CONDITION& c, bool e) {
         EXPECT_EQ(c.docTimeout.DocValue, e ? 0 : -1);
         // A field condition that is not known gives 5 in both reads, not -1.
         EXPECT_EQ(c.docTimeout.FieldCondition, 5);
       }},
      {"Database Activity Trigger",
       {{"ActivityScope", "Month"s}, {"ActivityType", "Reads"s}},
       [](const TRIGGER_CONDITION& c, bool e) {
         EXPECT_EQ(c.dbActivity.Value, e ? 0 : -1);
         EXPECT_EQ(c.dbActivity.ActivityScope, 2);
         EXPECT_EQ(c.dbActivity.ActivityType, 1);
       }},
      {"Availability Trigger",
       {{"Type", "TCP Application"s},
        {"Port", "smtp"s},
        {"SMTPServer", "mx"s},
        {"MailFile", "probe.qsf"s},
        {"Address", "probe@acme.test"s}},
       [](const TRIGGER_CONDITION& c, bool) {
         // The timeout default of 30 applies when editing too, so saving such a record can no
         // longer tell that the item was missing.
         EXPECT_EQ(c.availability.Timeout, 30);
         EXPECT_EQ(c.availability.Port, 25);
         // The port name is matched without case, smtp giving 25. With the same mail items, FTP
         // gives port 21 and mailCheck 0, so the three mail items alone are not enough to turn the
         // check on.
         EXPECT_EQ(c.availability.mailCheck, 1);
       }},
      {"Availability Trigger",
       {{"Type", "TCP Application"s},
        {"Port", "FTP"s},
        {"SMTPServer", "mx"s},
        {"MailFile", "probe.qsf"s},
        {"Address", "probe@acme.test"s}},
       [](const TRIGGER_CONDITION& c, bool) {
         EXPECT_EQ(c.availability.Port, 21);
         EXPECT_EQ(c.availability.mailCheck, 0);
       }},
      {"Availability Trigger",
       {{"Type", "Quillo Database"s}, {"Port", "SMTP"s}, {"SMTPServer", "mx"s}},
       [](const TRIGGER_CONDITION& c, bool) {
         EXPECT_EQ(c.availability.Type, 1);
         EXPECT_EQ(c.availability.mailCheck, 0);
       }},
      {"Replication Integrity Trigger",
       {{"ReplicaThreshold", 7.9}, {"CheckedDoc", List{"Agent", "Documents"}}},
       [](const TRIGGER_CONDITION& c, bool) {
         // The stored 7.9 is cut to 7, not rounded. Without a SelectiveRep item the option counts
         // as set.
         EXPECT_EQ(c.repIntegrity.ReplicaThreshold, 7);
         EXPECT_EQ(c.repIntegrity.CheckedDoc, 9u);
         EXPECT_EQ(c.repIntegrity.SelectiveRep, 1);
       }},
      {"Replication Integrity Trigger",
       {{"CheckedDoc", List{"Everything"}}},
       [](const TRIGGER_CONDITION& c, bool) {
         EXPECT_EQ(c.repIntegrity.ReplicaThreshold, 10);
         // A list without a known entry selects everything: 31 has all five low bits set, against
         // 9 for Documents and Agent together.
         EXPECT_EQ(c.repIntegrity.CheckedDoc, 31u);
       }},
      {"Replication Readiness Trigger",
       {{"ReplConditions", List{"ACL conflicts", "  replica server does not respond"}},
        {"ReplicaServer", "CN=Beta/O=Acme"s}},
       [](const TRIGGER_CONDITION& c, bool e) {
         // 122896 is 65536 + 32768 + 16384 + 8192 + 16, so two entries set five bits and one entry
         // can stand for several. Leading blanks and case do not matter here, unlike in the
         // version list.
         EXPECT_EQ(c.repReadiness.ReplConditions, 122896u);
         EXPECT_EQ(c.repReadiness.ReplTime, e ? 0 : -1);
         EXPECT_STREQ(c.repReadiness.ReplicaServer, "Beta/Acme");
       }},
      {"ACL History Trigger",
       {{"Users", "CN=Alice/O=Acme, CN=Bob/O=Acme"s}, {"Scope", "Any changes"s}},
       [](const TRIGGER_CONDITION& c, bool) {
         // The names come out in their short form and joined by a semicolon without a blank,
         // although the item separates them with a comma and a blank.
         EXPECT_STREQ(c.aclHistory.Users, "Alice/Acme;Bob/Acme");
         EXPECT_EQ(c.aclHistory.Scope, 0);
       }},
  };
  for (const Case& c : cases) {
    QNOTEID id = writeTrigger(c.form, c.items);
    // The checks do not name their document, so the trace adds the form to each failure.
    SCOPED_TRACE(c.form);
    c.check(read(id, 1)->condition, true);
    c.check(read(id, 0)->condition, false);
  }
}

TEST_F(TriggerDocs, BracketVariablesAreResolvedOnlyWhenEvaluating) {
  // The first value is used as it stands, while the second is a server name and is also shortened
  // to Beta/Acme after the variable has been replaced.
  setVariable("MAILDIR", "mail2");
  setVariable("REPLICA", "CN=Beta/O=Acme");
  QNOTEID id =
      writeTrigger("Replication Readiness Trigger",
                   {{"Directory", "[MAILDIR]"s}, {"dbname", "[NODB]"s}, {"ReplicaServer", "[REPLICA]"s}});
  const auto& e = read(id, 1)->condition.repReadiness;
  EXPECT_STREQ(e.Directory, "mail2");
  EXPECT_STREQ(e.dbname, "");  // no such setting
  EXPECT_STREQ(e.ReplicaServer, "Beta/Acme");
  // Editing keeps the bracket text, so that a save writes the variable's name back and not the
  // value it had at the time.
  const auto& d = read(id, 0)->condition.repReadiness;
  EXPECT_STREQ(d.Directory, "[MAILDIR]");
  EXPECT_STREQ(d.dbname, "[NODB]");
  EXPECT_STREQ(d.ReplicaServer, "[REPLICA]");
}

TEST_F(TriggerDocs, FileDateStampStartsFromNowAndIsKeptInItsVariable) {
  QNOTEID id = writeTrigger("File Trigger", {{"WatchType", "Date/Time"s}, {"FieldValue", "[STAMP]"s}});
  // Shows that the variable starts without a value, so that the stamp found in it later was put
  // there by the read.
  ASSERT_EQ(variable("STAMP"), "");
  const auto& e = read(id, 1)->condition.file;
  // The record keeps the variable's name without brackets next to the value, because FieldValue no
  // longer shows where it came from.
  EXPECT_STREQ(e.fieldValueVariable, "STAMP");
  ASSERT_NE(e.FieldValue[0], 0);
  TIMEDATE t;
  // The converter takes the address of a text pointer, so it gets a local one; the cast is needed
  // because the record is reached through a const reference.
  char* p = const_cast<char*>(e.FieldValue);
  EXPECT_EQ(ConvertTextToTIMEDATE(nullptr, nullptr, &p, static_cast<uint16_t>(std::strlen(p)), &t), 0)
      << e.FieldValue;
  // The variable and the record hold the same text, so the next evaluation finds this stamp and
  // compares with it instead of starting from now again.
  EXPECT_EQ(variable("STAMP"), e.FieldValue);
  EXPECT_STREQ(read(id, 0)->condition.file.FieldValue, "[STAMP]");

  // A stored stamp is kept; a value that is no date is replaced by now.
  setVariable("STAMP", "01/02/2020 10:00:00 AM");
  EXPECT_STREQ(read(id, 1)->condition.file.FieldValue, "01/02/2020 10:00:00 AM");
  setVariable("STAMP", "yesterday");
  // Copied into a string for the comparison with the variable. "yesterday" cannot be converted to
  // a date, so the read replaces it in the record and in the variable alike.
  std::string replaced = read(id, 1)->condition.file.FieldValue;
  EXPECT_NE(replaced, "yesterday");
  EXPECT_EQ(variable("STAMP"), replaced);

  // A size watch keeps an empty value, and still writes its variable.
  QNOTEID size = writeTrigger("File Trigger", {{"WatchType", "Size"s}, {"FieldValue", "[SIZE]"s}});
  EXPECT_STREQ(read(size, 1)->condition.file.FieldValue, "");
  // Starts as "x", so that the empty text below proves the call found the variable and wrote its
  // value.
  char buf[16] = "x";
  EXPECT_EQ(GetParamStringEx("SIZE", buf, "User", HV_COMPONENT_MONITOR), 0);
  EXPECT_STREQ(buf, "");  // created, empty
}

TEST_F(TriggerDocs, UnitsAreWrittenOnlyWhenKnown) {
  QNOTEID id = writeTrigger(
      "Statistic Trigger",
      {{"ValueUnits", "mb"s}, {"BetweenUnits", "furlongs"s}, {"AndUnits", "Units do not apply"s}});
  trigger_info* r = read(id, 0);
  // The field has room for six characters, so the long keyword is held as "Units ". The save has
  // to know this cut form and write the keyword out whole, as the last check shows. "mb" is known
  // without regard to case and keeps its spelling; "furlongs" is written as an empty text.
  EXPECT_STREQ(r->condition.statistic.AndUnits, "Units ");
  ASSERT_EQ(SaveTriggerFields("", kDb, r, nullptr), 0);
  EXPECT_EQ(stored(id, "ValueUnits"), "mb");
  EXPECT_EQ(stored(id, "BetweenUnits"), "");
  EXPECT_EQ(stored(id, "AndUnits"), "Units do not apply");
}

TEST_F(TriggerDocs, KeywordListsAreWrittenInTheirOwnOrder) {
  QNOTEID id = writeTrigger("Replication Integrity Trigger", {{"CheckedDoc", List{"Agent", "Documents"}}});
  trigger_info* r = read(id, 0);
  ASSERT_EQ(SaveTriggerFields("", kDb, r, nullptr), 0);
  // The record holds only bits, so the order of the stored list is lost: 9 is written as Documents
  // and then Agent, though the document had them the other way round.
  EXPECT_EQ(entries(id, "CheckedDoc"), (List{"Documents", "Agent"}));
  // All five bits together are written as the single entry "All Above". With no bit set, as below,
  // "Documents" is written, so reading the item back does not give 0 again.
  r->condition.repIntegrity.CheckedDoc = 31;
  ASSERT_EQ(SaveTriggerFields("", kDb, r, nullptr), 0);
  EXPECT_EQ(entries(id, "CheckedDoc"), (List{"All Above"}));
  r->condition.repIntegrity.CheckedDoc = 0;
  ASSERT_EQ(SaveTriggerFields("", kDb, r, nullptr), 0);
  EXPECT_EQ(entries(id, "CheckedDoc"), (List{"Documents"}));

  QNOTEID ready =
      writeTrigger("Replication Readiness Trigger",
                   {{"ReplConditions", List{"ACL conflicts", "Replica server does not respond"}}});
  trigger_info* rr = read(ready, 0);
  ASSERT_EQ(SaveTriggerFields("", kDb, rr, nullptr), 0);
  EXPECT_EQ(entries(ready, "ReplConditions"), (List{"Replica server does not respond", "ACL conflicts"}));
  // Two bits set by hand give two entries, written in the table's order and not in the order of an
  // earlier list.
  rr->condition.repReadiness.ReplConditions = 1024 | 8192;
  ASSERT_EQ(SaveTriggerFields("", kDb, rr, nullptr), 0);
  EXPECT_EQ(entries(ready, "ReplConditions"),
            (List{"Replication of database is temporarily disabled", "ACL conflicts"}));
}

TEST_F(TriggerDocs, CompoundConditionsUseTheirKindsPrefixAndPlace) {
  // An item name is the kind's prefix, the base name and the place: S, StatName and 1. The second
  // place has a Ddbname2 item but no conditionType2, so nothing is read for it: the type alone
  // decides.
  QNOTEID id = writeTrigger(
      "Compound Trigger",
      {{"conditionType1", "statistic"s}, {"SStatName1", "Mem.Free"s}, {"Ddbname2", "other.qsf"s}});
  trigger_info* r = read(id, 1);
  EXPECT_EQ(r->compoundFlag, 1);  // the record owns both conditions
  const auto& c = r->condition.compound;
  EXPECT_EQ(c.conditionType1, STATISTIC_TRIGGER);
  EXPECT_EQ(c.conditionType2, -1);
  ASSERT_NE(c.condition1, nullptr);
  EXPECT_EQ(c.condition2, nullptr);
  EXPECT_STREQ(c.condition1->statistic.StatName, "Mem.Free");

  // A compound condition cannot contain another one. Such a type gives -1 and a null condition,
  // yet the second place is still read, so a caller has to check each pointer by itself.
  QNOTEID second = writeTrigger(
      "Compound Trigger",
      {{"conditionType1", "Compound"s}, {"conditionType2", "Database"s}, {"Ddbname2", "x.qsf"s}});
  const auto& c2 = read(second, 0)->condition.compound;
  EXPECT_EQ(c2.conditionType1, -1);
  EXPECT_EQ(c2.condition1, nullptr);
  ASSERT_NE(c2.condition2, nullptr);
  EXPECT_STREQ(c2.condition2->database.dbname, "x.qsf");
}

TEST_F(TriggerDocs, ANewTriggerIsCreatedWithItsIds) {
  // The zeroed noteId makes the save create a document instead of opening one.
  trigger_info* r = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
  records_.push_back(r);
  r->basic.kind = DOCCOUNT_TRIGGER;
  r->basic.enabled = 1;
  std::strcpy(r->basic.Description, "Too many documents");
  std::strcpy(r->basic.Explanation, "one\ntwo\nthree");
  // -1 here and in from and to, like 32767 for MaxFires, means that there is no value: the checks
  // below find no MonitorFrequency, from or MaxFires item in the saved document.
  r->monitor.MonitorFrequency = -1;
  qcTimeSetSpecial(&r->monitor.BeginTime, 0);
  qcTimeSetSpecial(&r->monitor.EndTime, 0);
  r->monitor.versionMask = HV_VERSION_ALL;
  r->action.MaxFires = 32767;
  // Allocated with malloc because the record owns this text and TearDown releases it with the
  // record. Eight bytes hold "A;B" and its terminator.
  r->action.SelectedIDs[0] = static_cast<char*>(std::malloc(8));
  std::strcpy(r->action.SelectedIDs[0], "A;B");
  auto& c = r->condition.docCount;
  std::strcpy(c.dbname, "names.qsf");
  c.condition = 2;
  c.FieldValue = 500;
  c.from = c.to = -1;
  char title[129] = "";
  ASSERT_EQ(SaveTriggerFields("", kDb, r, title), 0);
  EXPECT_STREQ(title, kTitle);
  ASSERT_NE(r->noteId, 0u);
  EXPECT_GT(std::strlen(r->UniqueID), 0u);
  // The record began with a zero UNID, so a difference from zero shows that the save filled it in.
  QUNID zero{};
  EXPECT_NE(std::memcmp(&r->UNID, &zero, sizeof zero), 0);
  expectDeclared(r->noteId, "Document Count Trigger");
  // The newlines of the record are stored as \0, the reverse of what a read does; the s suffix
  // keeps the expected text whole.
  EXPECT_EQ(stored(r->noteId, "Explanation"), "one\0two\0three"s);
  // A semicolon without a blank also separates entries, although a read joins them with "; ".
  EXPECT_EQ(entries(r->noteId, "SelectedIDs1"), (List{"A", "B"}));
  EXPECT_EQ(entries(r->noteId, "Version"), (List{"All"}));
  EXPECT_FALSE(has(r->noteId, "MaxFires"));
  EXPECT_FALSE(has(r->noteId, "MonitorFrequency"));
  EXPECT_FALSE(has(r->noteId, "from"));

  trigger_info* back = read(r->noteId, 0);
  EXPECT_STREQ(back->UniqueID, r->UniqueID);
  EXPECT_EQ(std::memcmp(&back->UNID, &r->UNID, sizeof zero), 0);
  EXPECT_EQ(back->basic.kind, DOCCOUNT_TRIGGER);
  EXPECT_STREQ(back->basic.Explanation, "one\ntwo\nthree");
  EXPECT_EQ(back->condition.docCount.FieldValue, 500);
  EXPECT_EQ(back->condition.docCount.condition, 2);
  EXPECT_EQ(back->action.MaxFires, 32767);
  EXPECT_EQ(back->monitor.versionMask, HV_VERSION_ALL);

  // Saved again, the same document is updated.
  back->basic.enabled = 0;
  ASSERT_EQ(SaveTriggerFields("", kDb, back, nullptr), 0);
  EXPECT_EQ(back->noteId, r->noteId);
  EXPECT_EQ(stored(r->noteId, "Flag"), "No");
}

TEST_F(TriggerDocs, AVersionMaskWithoutReleasesIsWrittenAsNoList) {
  QNOTEID id = writeTrigger("User Trigger", {});
  trigger_info* r = read(id, 0);
  // The document starts with two versions from the common items, so the save has to remove an
  // existing list and not merely skip writing one. Reading it again gives 0, which keeps this mask
  // stable.
  r->monitor.versionMask = 0;
  ASSERT_EQ(SaveTriggerFields("", kDb, r, nullptr), 0);
  EXPECT_FALSE(has(id, "Version"));
  EXPECT_EQ(read(id, 0)->monitor.versionMask, 0);
  // The record is saved a second time, now with R4 and 6 but not 5, to show that each bit writes
  // its own entry and that a removed list comes back.
  r->monitor.versionMask = HV_VERSION_R4 | HV_VERSION_R6;
  ASSERT_EQ(SaveTriggerFields("", kDb, r, nullptr), 0);
  EXPECT_EQ(entries(id, "Version"), (List{"R4 Only", "Kessra 6"}));
}

TEST_F(TriggerDocs, FailuresOfOpeningAreReturned) {
  trigger_info r{};
  char title[129] = "x";
  // No document has this id, so the open fails. The read returns the status before it touches the
  // record, and noteId is still 0.
  EXPECT_NE(ReadTriggerFields(&r, db_, 0x7FFF0, 0, title), 0);
  EXPECT_EQ(r.noteId, 0u);  // untouched
  trigger_info s{};
  EXPECT_NE(SaveTriggerFields("", "no/such.qsf", &s, title), 0);
}

TEST_F(TriggerDocs, ItemNamesOfConditions) {
  // These prefixes start the item names inside a compound document, as in Ddbname1. They can be
  // longer than one letter, RC for example, and a number that is no kind gives null.
  EXPECT_STREQ(TriggerItemPrefix(DATABASE_TRIGGER), "D");
  EXPECT_STREQ(TriggerItemPrefix(REPINTEGRITY_TRIGGER), "RC");
  EXPECT_EQ(TriggerItemPrefix(20), nullptr);
}

// Exit code 0 when no condition reader changed a byte of the record under a stop request.
int readAllUnderStop(QDBHANDLE db, QNOTEID id) {
  // The codes 2 and 3 mean that the stop could not be requested or the note not opened, which
  // keeps a broken setup apart from a reader that wrote something.
  if (!stoptest::requestStop()) return 2;
  QNOTEHANDLE n = 0;
  if (QSFNoteOpen(db, id, 0, &n)) return 3;
  trigger_info r;
  // A fill of 0x33 reveals a write of zeros too, which a cleared record would hide. Its pointers
  // are no valid addresses, so the record must not be given to FreeTriggerInfo.
  std::memset(&r, 0x33, sizeof r);
  trigger_info before = r;
  for (int kind = 0; kind < HV_TRIGGER_KINDS; ++kind) {
    // The kind is set in both records, because it selects the reader and must not count as a
    // difference.
    r.basic.kind = before.basic.kind = static_cast<TRIGGER_KIND>(kind);
    ReadTriggerTypeFields(n, &r, 1);
    if (std::memcmp(&r, &before, sizeof r) != 0) return 1;
  }
  QSFnoteClose(n);
  return 0;
}

TEST_F(TriggerDocs, ReadersChangeNothingWhenTheTaskMustStop) {
  QNOTEID id = writeTrigger("Statistic Trigger", kinds()[3].condition);
  // This style starts the test program again for the child, which runs this test from its
  // beginning and so has its own platform session and document.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The stop is requested inside the child only, and std::exit hands the function's result to the
  // parent as the exit code, where anything but 0 fails the test.
  EXPECT_EXIT(std::exit(readAllUnderStop(db_, id)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
