/*
 * Checks how CSpoolRec turns one text record into typed members and how CSpoolRecWriter builds
 * such text. A record is a header, with a status only on after-call records, then the fields of
 * its event, joined by 0x1E; lists inside a field use 0x1F, and attachment entries put 0x1A
 * between type and size. DecodeSpoolRec picks the members to fill by the event id and leaves
 * hookId at 0 for a record it cannot read, so hookId is looked at first. Many tests reuse one
 * CSpoolRec, so that leftovers of an earlier record would show.
 */
#include "hvAPICtr/CSpoolRec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apictr_fixture.h"
#include "hvAPICtr/CSpoolRecWriter.h"
#include "hvAPICtr/records.h"
#include "os/clock.h"

namespace {
using apictrtest::ApiCtrTest;

// A record from its fields, joined by the field separator.
std::string rec(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (std::string_view f : fields) {
    // The separator goes between fields only, and an empty field still counts, as a separator with
    // nothing after it.
    if (!first) out.push_back('\x1E');
    first = false;
    out.append(f);
  }
  return out;
}
// Headers: before-call and after-call, time 1700000000.123, module qserver, thread 42.
std::string before(const char* id) {
  return rec({id, "0", "1700000000123", "qserver", "42"});
}
// An after-call header has six fields, with the status between the call flag and the time;
// before() writes five.
std::string after(const char* id, const char* status = "0") {
  return rec({id, "1", status, "1700000000123", "qserver", "42"});
}
// Unlike rec, puts a separator ahead of each field, since the head already ends in one. C++ takes
// no braced list as an operand of +, so the tests name the list type in full.
std::string operator+(const std::string& head, std::initializer_list<std::string_view> fields) {
  std::string out = head;
  for (std::string_view f : fields) {
    out.push_back('\x1E');
    out.append(f);
  }
  return out;
}
// A database group: handle, path, server and user. At namespace scope the list's backing array
// lives as long as the program.
const std::initializer_list<std::string_view> kDb = {"17", "mail/jd.box", "Hub/Acme", "Jo Doe/Acme"};

void expectDb(const CSpoolDb& d, std::uint32_t handle, const char* path, const char* server,
              const char* user) {
  EXPECT_EQ(d.handle, handle);
  EXPECT_EQ(d.path, path);
  EXPECT_EQ(d.server, server);
  EXPECT_EQ(d.user, user);
}
void expectJdDb(const CSpoolDb& d) {
  expectDb(d, 17, "mail/jd.box", "Hub/Acme", "Jo Doe/Acme");
}

class SpoolRecTest : public ApiCtrTest {};

TEST_F(SpoolRecTest, HeaderOfBeforeAndAfterRecords) {
  CSpoolRec r;
  r.DecodeSpoolRec(before("35").c_str(), true);
  EXPECT_EQ(r.hookId, 35u);
  EXPECT_EQ(r.afterCall, 0u);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.callTime.seconds, 1700000000);
  EXPECT_EQ(r.callTime.millis, 123);
  EXPECT_EQ(r.module, "qserver");
  EXPECT_EQ(r.threadId, 42u);
  // The same object now takes an after-call record. Its status sits ahead of the time, and
  // 17000000000 seconds do not fit in 32 bits.
  r.DecodeSpoolRec(rec({"4", "1", "263", "17000000000005", "qrouter", "7", "x.qsf"}).c_str(), true);
  EXPECT_EQ(r.hookId, 4u);
  EXPECT_EQ(r.afterCall, 1u);
  EXPECT_EQ(r.status, 263u);
  EXPECT_EQ(r.callTime.seconds, 17000000000);
  EXPECT_EQ(r.callTime.millis, 5);
  EXPECT_EQ(r.targetPath, "x.qsf");
}

TEST_F(SpoolRecTest, EveryEventDecodesItsFields) {
  // One record and the members it must fill. Several texts repeat the member's own number, such as
  // 17 for value17, so a swapped pair shows up.
  struct Case {
    std::string text;
    std::function<void(const CSpoolRec&)> check;
  };
  const std::vector<Case> cases = {
      {after("1") + kDb + std::initializer_list<std::string_view>{"1699999999999"},
       [](const CSpoolRec& r) {
         // The begin time is an optional last field of this event: 1699999999999 splits into
         // 1699999999 seconds and 999 ms. The next case leaves it out, and hasBeginTime must go
         // back to false.
         expectJdDb(r.db);
         EXPECT_TRUE(r.hasBeginTime);
         EXPECT_EQ(r.beginTime.seconds, 1699999999);
         EXPECT_EQ(r.beginTime.millis, 999);
       }},
      {after("2") + kDb, [](const CSpoolRec& r) { EXPECT_FALSE(r.hasBeginTime); EXPECT_EQ(r.hookId, 2u); }},
      {before("3") + std::initializer_list<std::string_view>{"a/b.qsf", "12", "34"},
       [](const CSpoolRec& r) {
         EXPECT_EQ(r.targetPath, "a/b.qsf");
         EXPECT_EQ(r.targetValue3, 12u);
         EXPECT_EQ(r.value0, 34u);
       }},
      {before("5") + kDb + std::initializer_list<std::string_view>{"2310", "4"},
       [](const CSpoolRec& r) {
         // The before-call form ends after these two numbers. The note group comes only after the
         // call, so noteHandle is 0.
         expectJdDb(r.db);
         EXPECT_EQ(r.value17, 2310u);
         EXPECT_EQ(r.value0, 4u);
         EXPECT_EQ(r.note.noteHandle, 0u);
       }},
      {after("5") + kDb +
           std::initializer_list<std::string_view>{"2310", "4", "99", "17", "mail/jd.box", "Hub/Acme", "NULL", "8",
                                                   "Inbox", "1699999999000"},
       [](const CSpoolRec& r) {
         // After a good open the note group follows: handle, a database group of its own, class
         // and title. The user "NULL" reads as an empty string.
         EXPECT_EQ(r.note.noteHandle, 99u);
         expectDb(r.note.database, 17, "mail/jd.box", "Hub/Acme", "");
         EXPECT_EQ(r.note.noteClass, 8u);
         EXPECT_EQ(r.note.title, "Inbox");
         EXPECT_TRUE(r.hasBeginTime);
       }},
      {after("5", "1") + kDb + std::initializer_list<std::string_view>{"2310", "4", "1699999999000"},
       [](const CSpoolRec& r) {  // a failed open carries no note group
         EXPECT_EQ(r.status, 1u);
         EXPECT_EQ(r.note.noteHandle, 0u);
         EXPECT_TRUE(r.hasBeginTime);
         EXPECT_EQ(r.beginTime.seconds, 1699999999);
       }},
      {before("6") + std::initializer_list<std::string_view>{"99", "17", "v.qsf", "", "Jo", "8", "All"},
       [](const CSpoolRec& r) {
         // The only database is the one inside the note group, and the Get functions still find
         // its path and user.
         EXPECT_EQ(r.note.title, "All");
         EXPECT_EQ(r.GetDbPath(), "v.qsf");
         EXPECT_EQ(r.GetFCurUser(), "Jo");
       }},
      {after("7") + kDb +
           std::initializer_list<std::string_view>{"5", "17", "p", "s", "u", "1", "", "1699999999000"},
       [](const CSpoolRec& r) { EXPECT_EQ(r.note.noteHandle, 5u); EXPECT_TRUE(r.hasBeginTime); }},
      {before("8") + std::initializer_list<std::string_view>{"17", "names.qsf", "", "Jo", "2310", "0"},
       [](const CSpoolRec& r) {
         expectDb(r.db, 17, "names.qsf", "", "Jo");
         EXPECT_EQ(r.value17, 2310u);
         EXPECT_EQ(r.value0, 0u);
       }},
      {before("10") + kDb + std::initializer_list<std::string_view>{"16"}, [](const CSpoolRec& r) { EXPECT_EQ(r.value0, 16u); }},
      {before("11") + kDb + std::initializer_list<std::string_view>{"t5"}, [](const CSpoolRec& r) { EXPECT_EQ(r.text5, "t5"); }},
      {after("12") + kDb + std::initializer_list<std::string_view>{"3", "query", "1", "2", "3", "4"},
       [](const CSpoolRec& r) {
         EXPECT_EQ(r.text6, "query");
         EXPECT_EQ(r.ftIndexStats, (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
       }},
      {after("13") + kDb + std::initializer_list<std::string_view>{"find", "7", "8", "9", "10"},
       [](const CSpoolRec& r) {
         // Fields fill members by the event's own layout, not by number: 7 goes to value0, 8 to
         // value4, 9 to idTableCount and 10 to value5.
         EXPECT_EQ(r.text7, "find");
         EXPECT_EQ(r.value0, 7u);
         EXPECT_EQ(r.value4, 8u);
         EXPECT_EQ(r.idTableCount, 9u);
         EXPECT_EQ(r.value5, 10u);
       }},
      {after("14") + std::initializer_list<std::string_view>{"100", "3", "1", "55", "6"},
       [](const CSpoolRec& r) {
         EXPECT_EQ(r.itemTable.length, 100u);
         EXPECT_EQ(r.itemTable.items, 3u);
         EXPECT_EQ(r.collectionPos, 55u);
         EXPECT_EQ(r.value5, 6u);
       }},
      {before("15") + std::initializer_list<std::string_view>{"t7", "2"}, [](const CSpoolRec& r) { EXPECT_EQ(r.text7, "t7"); }},
      {before("18") + std::initializer_list<std::string_view>{"9", "0", "2", "3", "4", "1"},
       [](const CSpoolRec& r) {
         EXPECT_EQ(r.collectionPos, 9u);
         EXPECT_EQ(r.value2, 2u);
         EXPECT_EQ(r.value4, 4u);
         EXPECT_EQ(r.value1, 1u);
       }},
      {after("22") + kDb + std::initializer_list<std::string_view>{"9", "10", "12", "11"},
       [](const CSpoolRec& r) {
         // value12 is written ahead of value11, which is why the texts run 9, 10, 12, 11.
         EXPECT_EQ(r.value9, 9u);
         EXPECT_EQ(r.value12, 12u);
         EXPECT_EQ(r.value11, 11u);
       }},
      {after("23") + std::initializer_list<std::string_view>{"db.qsf", "Other/Acme", "1", "Jo", "1699999999000"},
       [](const CSpoolRec& r) {
         EXPECT_EQ(r.GetDbPath(), "db.qsf");
         EXPECT_EQ(r.GetDbServer(), "Other/Acme");
         EXPECT_EQ(r.GetFCurUser(), "Jo");
         EXPECT_TRUE(r.hasBeginTime);
       }},
      {before("24") + kDb + std::initializer_list<std::string_view>{"12"}, [](const CSpoolRec& r) { EXPECT_EQ(r.idTableCount, 12u); }},
      {after("26") + kDb + std::initializer_list<std::string_view>{"1", "t0", "t1"},
       [](const CSpoolRec& r) { EXPECT_EQ(r.text0, "t0"); EXPECT_EQ(r.text1, "t1"); }},
      {after("29") + kDb + std::initializer_list<std::string_view>{"4", "f", "s", "6", "t", "t2", "16"},
       [](const CSpoolRec& r) {
         EXPECT_EQ(r.oid.first, "f");
         EXPECT_EQ(r.oid.second, "s");
         EXPECT_EQ(r.oid.number, 6u);
         EXPECT_EQ(r.oid.third, "t");
         EXPECT_EQ(r.text2, "t2");
         EXPECT_EQ(r.value16, 16u);
       }},
      {before("30") + kDb + std::initializer_list<std::string_view>{"file", "note"},
       [](const CSpoolRec& r) { EXPECT_EQ(r.unid.file, "file"); EXPECT_EQ(r.unid.note, "note"); }},
      {after("31") + kDb + std::initializer_list<std::string_view>{"11", "15", "9", "10", "13"},
       [](const CSpoolRec& r) { EXPECT_EQ(r.value15, 15u); EXPECT_EQ(r.value13, 13u); }},
      {after("32") + kDb + std::initializer_list<std::string_view>{"1", "17"}, [](const CSpoolRec& r) { EXPECT_EQ(r.value17, 17u); }},
      {after("33") + kDb + std::initializer_list<std::string_view>{"a", "b", "c", "d"},
       [](const CSpoolRec& r) { EXPECT_EQ(r.dbInfo, (std::array<std::string, 4>{"a", "b", "c", "d"})); }},
      {before("34") + kDb + std::initializer_list<std::string_view>{"e", "f", "g", "h"},
       [](const CSpoolRec& r) { EXPECT_EQ(r.dbInfo[3], "h"); }},
      {after("36") + kDb + std::initializer_list<std::string_view>{"t3", "t4"}, [](const CSpoolRec& r) { EXPECT_EQ(r.text4, "t4"); }},
      {before("37") + kDb + std::initializer_list<std::string_view>{"11", "14", "9"}, [](const CSpoolRec& r) { EXPECT_EQ(r.value14, 14u); }},
      {before("39") + kDb + std::initializer_list<std::string_view>{"11", "9"}, [](const CSpoolRec& r) { EXPECT_EQ(r.value9, 9u); }},
      {after("40") + kDb + std::initializer_list<std::string_view>{"01.02.2020", "3", "90", "02.02.2020"},
       [](const CSpoolRec& r) {
         // Four fields make up the replica group. In the next case all are empty, and an empty
         // number reads as 0 without the record being rejected.
         EXPECT_EQ(r.replica.id, "01.02.2020");
         EXPECT_EQ(r.replica.flags, 3u);
         EXPECT_EQ(r.replica.cutoffInterval, 90u);
         EXPECT_EQ(r.replica.cutoff, "02.02.2020");
       }},
      {after("40") + kDb + std::initializer_list<std::string_view>{"", "", "", ""},
       [](const CSpoolRec& r) { EXPECT_EQ(r.replica.id, ""); EXPECT_EQ(r.replica.flags, 0u); }},
      {before("41") + kDb + std::initializer_list<std::string_view>{"x", "1", "2", "y"}, [](const CSpoolRec& r) { EXPECT_EQ(r.replica.cutoff, "y"); }},
      {after("42") + kDb + std::initializer_list<std::string_view>{"1", "2"}, [](const CSpoolRec& r) { EXPECT_EQ(r.targetValue2, 2u); }},
      {before("45") + kDb + std::initializer_list<std::string_view>{"11", "14", "9"}, [](const CSpoolRec& r) { EXPECT_EQ(r.value11, 11u); }},
      {before("47"), [](const CSpoolRec& r) { EXPECT_EQ(r.hookId, 47u); EXPECT_EQ(r.db.path, ""); }},
      {after("47") + kDb +
           std::initializer_list<std::string_view>{"5", "17", "p", "s", "u", "1", "", "3", "1699999999000"},
       [](const CSpoolRec& r) {
         // The before-call form of this event is a bare header, as the case above shows.
         // Afterwards come the database, seven note fields, a number and the begin time.
         expectJdDb(r.db);
         EXPECT_EQ(r.note.noteHandle, 5u);
         EXPECT_EQ(r.value0, 3u);
         EXPECT_TRUE(r.hasBeginTime);
       }},
      {after("50") + kDb +
           std::initializer_list<std::string_view>{"18", "copy.qsf", "", "Jo", "7", "1", "3", "u1", "u2", "77", "88"},
       [](const CSpoolRec& r) {
         expectDb(r.db2, 18, "copy.qsf", "", "Jo");
         EXPECT_EQ(r.idTableCount, 3u);
         EXPECT_EQ(r.unid.note, "u2");
         EXPECT_EQ(r.value8, 88u);
       }},
      {after("52") + kDb + std::initializer_list<std::string_view>{"44"}, [](const CSpoolRec& r) { EXPECT_EQ(r.targetValue4, 44u); }},
      {before("56") + kDb + std::initializer_list<std::string_view>{"56"}, [](const CSpoolRec& r) { EXPECT_EQ(r.itemDefTable, 56u); }},
      {after("63") + std::initializer_list<std::string_view>{"db.qsf", "", "32", "12.03.2024", "2460383", "4320000", "17",
                                                            "db.qsf", "", "Jo", "t3", "t4", "1699999999000"},
       [](const CSpoolRec& r) {
         // The time argument travels as two numbers. The expected TIMEDATE is built from the same
         // pair, so the check does not depend on how its halves are packed.
         EXPECT_EQ(r.targetPath, "db.qsf");
         EXPECT_EQ(r.value0, 32u);
         EXPECT_EQ(r.text2, "12.03.2024");
         TIMEDATE expected;
         qcTimeFromParts(2460383, 4320000, &expected);
         EXPECT_EQ(r.argTime.lo, expected.lo);
         EXPECT_EQ(r.argTime.hi, expected.hi);
         expectDb(r.db, 17, "db.qsf", "", "Jo");
         EXPECT_EQ(r.text4, "t4");
         EXPECT_TRUE(r.hasBeginTime);
       }},
      {before("73") + std::initializer_list<std::string_view>{"6"}, [](const CSpoolRec& r) { EXPECT_EQ(r.value6, 6u); }},
      {after("302") + std::initializer_list<std::string_view>{"x.qsf", "Jo", "1699999999000"},
       [](const CSpoolRec& r) {
         // Just path and user are written, without handle or server. In the next case the user is
         // "NULL", which reads as empty, and a text follows the begin time.
         EXPECT_EQ(r.GetDbPath(), "x.qsf");
         EXPECT_EQ(r.GetFCurUser(), "Jo");
         EXPECT_TRUE(r.hasBeginTime);
       }},
      {after("305") + std::initializer_list<std::string_view>{"x.qsf", "NULL", "1699999999000", "extra"},
       [](const CSpoolRec& r) { EXPECT_EQ(r.extraText, "extra"); EXPECT_EQ(r.GetFCurUser(), ""); }},
      {after("306") + std::initializer_list<std::string_view>{"Jo Doe/Acme", "22", "3", "100", "a\x1A" "10\x1F" "a\x1A" "5\x1F" "b\x1A" "7"},
       [](const CSpoolRec& r) {
         // Entries of one type are added up: a with 10 and a with 5 give total 15 and count 2, and
         // b with 7 stands alone. That agrees with the 3 attachments and 22 bytes ahead of them.
         EXPECT_EQ(r.mailSender, "Jo Doe/Acme");
         EXPECT_EQ(r.attachmentBytes, 22u);
         EXPECT_EQ(r.attachmentCount, 3u);
         EXPECT_EQ(r.messageBytes, 100u);
         ASSERT_EQ(r.attachTypes.size(), 2u);
         EXPECT_EQ(r.attachTypes.at("a").total, 15u);
         EXPECT_EQ(r.attachTypes.at("a").count, 2u);
         EXPECT_EQ(r.attachTypes.at("b").total, 7u);
         EXPECT_EQ(r.attachTypes.at("b").count, 1u);
       }},
      {after("306") + std::initializer_list<std::string_view>{"Al", "0", "0", "5", "junk\x1F" "\x1A" "x"},
       [](const CSpoolRec& r) {  // starts from an empty map; an entry without a size is skipped
         // "junk" has no 0x1A and is skipped. The second entry has an empty type and the size "x",
         // which reads as 0 yet still counts once.
         ASSERT_EQ(r.attachTypes.size(), 1u);
         EXPECT_EQ(r.attachTypes.at("").count, 1u);
         EXPECT_EQ(r.attachTypes.at("").total, 0u);
       }},
      {after("307") + std::initializer_list<std::string_view>{"Al", "1", "2", "3"},
       [](const CSpoolRec& r) { EXPECT_EQ(r.mailRecipient, "Al"); EXPECT_EQ(r.messageBytes, 3u); }},
      {after("308") + std::initializer_list<std::string_view>{"Hub/Acme", "Al", "42"},
       [](const CSpoolRec& r) {
         EXPECT_EQ(r.routeServer, "Hub/Acme");
         EXPECT_EQ(r.routeRecipient, "Al");
         EXPECT_EQ(r.routeTime, 42u);
       }},
      {after("309") + std::initializer_list<std::string_view>{"Jo", "Spoke/Acme", "1", "2", "3"},
       [](const CSpoolRec& r) {
         EXPECT_EQ(r.depositServer, "Spoke/Acme");
         EXPECT_EQ(r.depositAttachmentCount, 2u);
         EXPECT_EQ(r.depositMessageBytes, 3u);
       }},
      {after("310") + std::initializer_list<std::string_view>{"17", "own.qsf", "32", "Al", "1699999999000"},
       [](const CSpoolRec& r) {
         expectDb(r.db, 17, "own.qsf", "", "Al");
         EXPECT_EQ(r.value0, 32u);
         EXPECT_TRUE(r.hasBeginTime);
       }},
      {after("311") + std::initializer_list<std::string_view>{"e2", "1", "2", "e0", "e1", "3", "4", "5"},
       [](const CSpoolRec& r) {
         EXPECT_EQ(r.extText2, "e2");
         EXPECT_EQ(r.extText1, "e1");
         EXPECT_EQ(r.extValue4, 5u);
       }},
      {after("312") + std::initializer_list<std::string_view>{"e2", "1", "2", "e0", "x\x1F\x1Fy", "4\x1Fz\x1F" "6", "9", ""},
       [](const CSpoolRec& r) {
         // Lists split at each 0x1F, so two in a row give an empty item, and in the number list
         // "z" reads as 0 and keeps its place. No field holds a 3: extValue2 is the number of
         // entries, and extValue4 is 0 for the empty last list.
         EXPECT_EQ(r.extList1, (std::vector<std::string>{"x", "", "y"}));
         EXPECT_EQ(r.extNumbers, (std::vector<std::uint32_t>{4, 0, 6}));
         EXPECT_EQ(r.extValue2, 3u);
         EXPECT_EQ(r.extValue3, 9u);
         EXPECT_TRUE(r.extList0.empty());
         EXPECT_EQ(r.extValue4, 0u);
       }},
      {after("314") + std::initializer_list<std::string_view>{"e2", "1", "2", "e0", "", "", "9", "e3"},
       [](const CSpoolRec& r) {
         // An empty field is an empty list, not a list with one empty item. The last field is a
         // plain text here, where event 312 has a list.
         EXPECT_TRUE(r.extList1.empty());
         EXPECT_EQ(r.extText3, "e3");
         EXPECT_EQ(r.extValue4, 1u);
       }},
      {after("315") + std::initializer_list<std::string_view>{"e1", "65535"}, [](const CSpoolRec& r) { EXPECT_EQ(r.extShort, 65535); }},
  };
  CSpoolRec r;  // one object for all, as a reader keeps it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    r.DecodeSpoolRec(c.text.c_str(), true);
    // Checked first, and fatally: a rejected record has id 0, and its members would say nothing
    // about the case.
    ASSERT_EQ(std::to_string(r.hookId), c.text.substr(0, c.text.find('\x1E')));
    c.check(r);
  }
}

// Numbers and times as the C conversions read them: an optional sign, then the leading digits, wrapping at
// the member's width; a time's last three characters are its milliseconds.
TEST_F(SpoolRecTest, NumbersAndTimesAreReadAsTheCConversionsReadThem) {
  // Values wrap at 32 bits: 4294967297 is 2^32 + 1 and gives 1, -5 gives 4294967296 - 5, and
  // twenty nines give their remainder, 1661992959. A conversion that stops at the largest value
  // would fail here. Reading ends at the first character that is no digit, so "17x" is 17 and
  // "x17" is 0.
  const struct {
    const char* field;
    std::uint32_t number;
  } numbers[] = {{"0", 0},          {"42", 42},          {"4294967295", 4294967295u},
                 {"4294967297", 1}, {"-5", 4294967291u}, {"+9", 9},
                 {"17x", 17},       {"x17", 0},          {"", 0},
                 {"-", 0},          {"0042", 42},        {"99999999999999999999", 1661992959}};
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.field);
    CSpoolRec r;
    // Event 18: six numbers, the first into collectionPos, the last into value1.
    r.DecodeSpoolRec(
        before("18") + std::initializer_list<std::string_view>{n.field, "1", "2", "3", "4", n.field}, true);
    ASSERT_EQ(r.hookId, 18u);
    EXPECT_EQ(r.collectionPos, n.number);
    EXPECT_EQ(r.value1, n.number);
    // The second field must still be 1: an empty or odd first field may not shift those after it.
    EXPECT_EQ(r.value0, 1u);
  }
  // The split goes by position: "12a456" gives its seconds from "12a" and its milliseconds from
  // "456", and in "17000000001x3" the tail "1x3" gives 1. A minus sign touches only the seconds.
  // The last row needs 64-bit seconds.
  const struct {
    const char* field;
    std::int64_t seconds;
    std::int32_t millis;
  } times[] = {{"1700000000123", 1700000000, 123},
               {"123", 0, 123},
               {"0000000000000000001999", 1, 999},  // more digits than one number takes
               {"12a456", 12, 456},
               {"-1700000000123", -1700000000, 123},
               {"17000000001x3", 1700000000, 1},
               {"9999999999999999999", 9999999999999999, 999}};
  for (const auto& t : times) {
    SCOPED_TRACE(t.field);
    CSpoolRec r;
    // The same text serves as call time and as begin time, so both are held to one set of rules.
    r.DecodeSpoolRec(rec({"2", "1", "0", t.field, "qserver", "42"}) + kDb +
                         std::initializer_list<std::string_view>{t.field},
                     true);
    ASSERT_EQ(r.hookId, 2u);
    EXPECT_EQ(r.callTime.seconds, t.seconds);
    EXPECT_EQ(r.callTime.millis, t.millis);
    ASSERT_TRUE(r.hasBeginTime);
    EXPECT_EQ(r.beginTime.seconds, t.seconds);
    EXPECT_EQ(r.beginTime.millis, t.millis);
  }
}

TEST_F(SpoolRecTest, RecordsThatCannotBeReadComeOutWithHookIdZero) {
  const std::string bad[] = {
      before("5") + std::initializer_list<std::string_view>{"17", "p"},  // cut short
      rec({"5", "0"}),                                                   // header cut short
      rec({"321", "0", "1700000000123", "qserver", "42"}),               // id out of range
      rec({"0", "0", "1700000000123", "qserver", "42"}),
      rec({"abc", "0", "1700000000123", "qserver", "42"}),
      "",
  };
  CSpoolRec r;
  for (const std::string& text : bad) {
    // Puts a valid id in the object, so the 0 below must come from the rejection and not from a
    // fresh object.
    r.DecodeSpoolRec(before("4").c_str(), true);  // any earlier good record
    r.DecodeSpoolRec(text.c_str(), true);
    EXPECT_EQ(r.hookId, 0u) << text;
  }
}

TEST_F(SpoolRecTest, RejectedRecordsAreLoggedOnceASecondWithTheirCount) {
  os::clock::Fake clock({1700000000, 0});
  CSpoolRec r;
  // The clock stands still, so the first rejection is written at once and the other 99 are only
  // counted.
  for (int i = 0; i < 100; ++i) r.DecodeSpoolRec(rec({"5", "0"}).c_str(), true);
  EXPECT_EQ(count(logText("hvexcept.log"), "SpoolRec rejected"), 1u);
  clock.advance(1000);
  // A second later the next rejection is written again: the 99 held back and this one make the 100
  // in the line. The reason given is that of the latest record, whose id is 400.
  r.DecodeSpoolRec(rec({"400", "0", "1700000000123", "m", "1"}).c_str(), true);
  std::string log = logText("hvexcept.log");
  EXPECT_EQ(count(log, "SpoolRec rejected"), 2u);
  EXPECT_NE(
      log.find("SpoolRec rejected 100 record(s) since the last report (last: event id outside 1 to 320)"),
      std::string::npos)
      << log;
  EXPECT_EQ(count(log, "Exception caught"), 0u);
}

TEST_F(SpoolRecTest, ShortTimeFieldTakesTheCurrentTime) {
  os::clock::Fake clock({1700000555, 250});
  CSpoolRec r;
  // The milliseconds alone take three characters, so "12" is no time. The clock's seconds are
  // taken, with 0 ms in place of its 250.
  r.DecodeSpoolRec(rec({"35", "0", "12", "m", "1"}).c_str(), true);
  EXPECT_EQ(r.hookId, 35u);
  EXPECT_EQ(r.callTime.seconds, 1700000555);
  EXPECT_EQ(r.callTime.millis, 0);
  // "123" is just long enough: no seconds and 123 ms. It is not logged, so the count below stays
  // 1.
  r.DecodeSpoolRec(rec({"35", "0", "123", "m", "1"}).c_str(), true);
  EXPECT_EQ(r.callTime.seconds, 0);
  EXPECT_EQ(r.callTime.millis, 123);
  EXPECT_EQ(count(logText("hvexcept.log"), "SpoolRec atoi,msec(12), sec(), current time 1700000555 is set"),
            1u);
}

TEST_F(SpoolRecTest, NoRecordIsQualifiedAgainstAnEarlierRecordsDatabase) {
  CSpoolRec r;
  r.DecodeSpoolRec(
      (after("5") + kDb +
       std::initializer_list<std::string_view>{"1", "0", "9", "17", "note.qsf", "Hub", "Al", "8", "V"})
          .c_str(),
      true);
  // Both groups name a database in this record, and db wins over the note's note.qsf.
  EXPECT_EQ(r.GetDbPath(), "mail/jd.box");
  // A target path alone serves as the path. Server and user must come out empty, not as Hub/Acme
  // and Jo Doe/Acme from the record before.
  r.DecodeSpoolRec((before("4") + std::initializer_list<std::string_view>{"target.qsf"}).c_str(), true);
  EXPECT_EQ(r.GetDbPath(), "target.qsf");
  EXPECT_EQ(r.GetDbServer(), "");
  EXPECT_EQ(r.GetFCurUser(), "");
  r.DecodeSpoolRec(before("35").c_str(), true);
  EXPECT_EQ(r.GetDbPath(), "");
  r.DecodeSpoolRec(
      (before("5") + std::initializer_list<std::string_view>{"0", "NULL", "NULL", "NULL", "1", "0"}).c_str(),
      true);
  EXPECT_EQ(r.GetDbPath(), "NULL");  // the writer had no handle
  EXPECT_EQ(r.GetDbServer(), "NULL");
  // Of the three, only the user's "NULL" is turned into an empty string.
  EXPECT_EQ(r.GetFCurUser(), "");
  EXPECT_EQ(r.note.title, "");
}

TEST_F(SpoolRecTest, HeaderFirstAndFieldsLater) {
  CSpoolRec r;
  // With false only the header is decoded and the text is kept, so a reader can look at the event
  // id first. The call without arguments then fills in the fields.
  r.DecodeSpoolRec((before("8") + kDb + std::initializer_list<std::string_view>{"2310", "1"}).c_str(), false);
  EXPECT_EQ(r.hookId, 8u);
  EXPECT_EQ(r.db.path, "");
  r.DecodeSpoolRec();
  expectJdDb(r.db);
  EXPECT_EQ(r.value17, 2310u);
  r.DecodeSpoolRec();  // the working text is gone: nothing changes
  EXPECT_EQ(r.value17, 2310u);
}

TEST_F(SpoolRecTest, ModuleNameAndDescription) {
  // The name is the part after the last slash or backslash, in lower case. One without a known
  // description, like mytool, serves as its own.
  struct Case {
    const char* module;
    const char* name;
    const char* desc;
  } cases[] = {
      {"C:\\Quillo\\QServer", "qserver", "Database server"},
      {"/opt/quillo/bin/qrouter", "qrouter", "Mail Router"},
      {"qlquillo", "qlquillo", "Quillo Client"},
      {"nhvStatG", "nhvstatg", "HV Brevant Performance Manager"},
      {"MyTool", "mytool", "mytool"},
  };
  CSpoolRec r;
  for (const Case& c : cases) {
    r.DecodeSpoolRec(rec({"35", "0", "1700000000123", c.module, "1"}).c_str(), true);
    EXPECT_EQ(r.GetModuleName(), c.name);
    EXPECT_EQ(r.GetModuleDesc(), c.desc);
  }
}

TEST_F(SpoolRecTest, CopiesOwnTheirMembers) {
  // The temporary text is gone after this statement, so the constructor has to take all it needs
  // from it here.
  CSpoolRec r(const_cast<char*>((after("306") + std::initializer_list<std::string_view>{"Jo", "1", "1", "1",
                                                                                        "pdf\x1A"
                                                                                        "3"})
                                    .c_str()),
              true);
  CSpoolRec copy(r);
  CSpoolRec assigned;
  assigned = r;
  // Empties r's map after the copies were made; if they shared it, they would lose their entry
  // too.
  r.DecodeSpoolRec((after("306") + std::initializer_list<std::string_view>{"Al", "0", "0", "0", ""}).c_str(),
                   true);
  EXPECT_TRUE(r.attachTypes.empty());
  for (const CSpoolRec* c : {&copy, &assigned}) {
    EXPECT_EQ(c->mailSender, "Jo");
    ASSERT_EQ(c->attachTypes.size(), 1u);
    // incrementMailIterator moves the iterator it is given: with one entry, one step from begin
    // reaches end. The cast makes begin() return an iterator that is not const.
    auto it = const_cast<CSpoolRec*>(c)->attachTypes.begin();
    EXPECT_EQ(it->first, "pdf");
    CSpoolRec::incrementMailIterator(it);
    EXPECT_EQ(it, const_cast<CSpoolRec*>(c)->attachTypes.end());
  }
}

TEST_F(SpoolRecTest, WrittenOutsideTextCannotSplitOrAddFields) {
  std::string text;
  CSpoolRecWriter w(text);
  // The 0x4000 bit of the status is left out, so 7 is written. The milliseconds are padded to
  // three digits, 1700000000 and 5 giving 1700000000005; without the padding a reader would cut
  // the time in the wrong place.
  w.Header(306, 1, 0x4000 | 7, 1700000000, 5, "q\x1Erouter", 9);
  // Separators in outside text are replaced, 0x1E by !, 0x1F by ^ and 0x1A by _, so the number of
  // fields stays what the event needs.
  w.Text(
      "Jo\x1E"
      "Doe\x1F/Acme\x1A");
  w.Number(22);
  w.Number(2);
  w.Number(100);
  // Opens the one field that all entries share. The flag marks the first entry; a later one gets a
  // 0x1F ahead of it.
  w.Field();
  w.AttachEntry(
      "p\x1F"
      "df",
      12, true);
  w.AttachEntry("doc", 10, false);
  EXPECT_EQ(text, rec({"306", "1", "7", "1700000000005", "q!router", "9", "Jo!Doe^/Acme_", "22", "2", "100",
                       "p^df\x1A"
                       "12\x1F"
                       "doc\x1A"
                       "10"}));
  // A header from the module and thread fields written once is the same header.
  std::string tail, again;
  CSpoolRecWriter::HeaderTail(tail, "q\x1Erouter", 9);
  CSpoolRecWriter w1(again);
  w1.Header(306, 1, 0x4000 | 7, 1700000000, 5, tail);
  EXPECT_EQ(again, rec({"306", "1", "7", "1700000000005", "q!router", "9"}));
  CSpoolRec r;
  r.DecodeSpoolRec(text, true);
  EXPECT_EQ(r.hookId, 306u);
  EXPECT_EQ(r.status, 7u);
  // The replacement is one-way: a reader gets the ! back, not the separator that stood there.
  EXPECT_EQ(r.module, "q!router");
  EXPECT_EQ(r.mailSender, "Jo!Doe^/Acme_");
  EXPECT_EQ(r.messageBytes, 100u);
  EXPECT_EQ(r.attachTypes.at("p^df").total, 12u);
  EXPECT_EQ(r.attachTypes.at("doc").total, 10u);

  // Starts a new record in the string that still holds the 306 one. The id read back is 312, so no
  // old text may be left in front.
  CSpoolRecWriter w2(text);
  w2.Header(312, 0, 0, 1700000000, 0, "qserver", 1);
  w2.Text("e2");
  w2.Number(1);
  w2.Number(2);
  w2.Text("e0");
  // A 0x1F inside an item is replaced, so the list keeps three items, the empty one included.
  w2.List({"x\x1Fy", "", "z"});
  w2.List(std::vector<std::string>{"4", "5"});
  w2.Number(9);
  // An empty list still has to take up its field, and reads back as no entries.
  w2.List(std::vector<std::string>{});
  r.DecodeSpoolRec(text, true);
  EXPECT_EQ(r.hookId, 312u);
  EXPECT_EQ(r.callTime.millis, 0);
  EXPECT_EQ(r.extList1, (std::vector<std::string>{"x^y", "", "z"}));
  EXPECT_EQ(r.extNumbers, (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(r.extValue4, 0u);
}
}  // namespace

namespace {
// Each row of records.h read back on every side: a record with all its fields keeps its id, one without its
// last required field is rejected, so the counts the hooks are checked against are the decoder's.
TEST_F(SpoolRecTest, EveryRowDecodesExactlyItsFields) {
  namespace records = apictr::records;
  // One form in which a row's record is written. status is null for the before form, whose header
  // has no such field.
  struct Side {
    const char* name;
    bool after;
    const char* status;
  };
  const Side sides[] = {{"before", false, nullptr}, {"after", true, "0"}, {"failed", true, "263"}};
  for (const records::Row& row : records::kRows) {
    for (const Side& side : sides) {
      SCOPED_TRACE(std::string(row.name) + " " + side.name);
      const std::string id = std::to_string(records::number(row.id));
      const std::string head = side.after ? after(id.c_str(), side.status) : before(id.c_str());
      const bool ok = std::string_view(side.status ? side.status : "0") == "0";
      // least and most differ where the row allows a begin time at the end. needed is what the
      // decoder insists on, and may be lower than least.
      const auto [least, most] = records::writtenFields(row, side.after, ok);
      const std::size_t needed = records::neededFields(row, side.after, ok);
      // "1000" can be read as a number, a text or a time. It is longer than the three characters
      // of the milliseconds, so as a time it is 1 second and not the clock's.
      auto withFields = [&](std::size_t n) {
        std::string text = head;
        for (std::size_t i = 0; i < n; ++i)
          text +=
              "\x1E"
              "1000";
        return text;
      };
      CSpoolRec r;
      r.DecodeSpoolRec(withFields(most), true);
      EXPECT_EQ(r.hookId, records::number(row.id));
      if (most > least) {
        EXPECT_TRUE(r.hasBeginTime);
      }
      EXPECT_LE(needed, least);
      // A row that needs no fields cannot be cut short, and needed - 1 would wrap round to a huge
      // size_t.
      if (needed == 0) continue;
      // One field too few must be rejected. r held a good id just before, so a 0 can only come
      // from this record.
      r.DecodeSpoolRec(withFields(needed - 1), true);
      EXPECT_EQ(r.hookId, 0u);
    }
  }
}
}  // namespace
