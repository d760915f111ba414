/*
 * Checks how a page request is made ready before the modem sees it: punctuation stripped from
 * numbers, settings read from the registry hive, open fields filled in, then the session and page
 * checks. Most tests are tables whose cases change one field of a good request and compare the
 * outcome, with the case's name or input in the failure message. FillRequestDefaults has to run
 * before either check, and the tests keep that order. The last test also goes through the message
 * queues, which are shared by the whole process, so each of its cases empties the queue it used.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "pagetest.h"
#include "testing/hive.h"

namespace pg = hvsvpage;
using pagetest::openRequest;

namespace {
// Base of the tests that need settings, a log file or the message queues.
class Checks : public pagetest::PagingTest {
 protected:
  void SetUp() override {
    PagingTest::SetUp();
    // One ring per process: the first test sets it up.
    const std::int32_t r = initMSGQLIST();
    // 4000 is what later tests get, when the ring is already there, so it counts as success.
    ASSERT_TRUE(r == 0 || r == 4000) << r;
  }
};
// Where the cases write their values; it has to be the key that LoadPagingSettings reads, or each
// case would just see defaults.
constexpr char kPagingKey[] = "Software\\Tarnwell\\Halvern\\Brevant\\Paging Server";
}  // namespace

// Brackets, dashes and dots go; blanks, commas and asterisks stay, since they can mean something
// in a dial string. "(555) 123-45.67" becomes "555 1234567".
TEST(StripDashes, RemovesNumberPunctuationOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"(555) 123-45.67", "555 1234567"}, {"---", "---"}, {"", ""}, {"9,,*", "9,,*"}, {"1-2", "12"}};
  for (const Case& c : cases) {
    // The function edits the text in place, so each case needs a copy it may write to.
    char text[64];
    std::strcpy(text, c.in);
    StripDashesFromNumber(text);
    EXPECT_STREQ(text, c.out) << c.in;
  }
  // A null pointer must be accepted; the test passes by getting past this call.
  StripDashesFromNumber(nullptr);
}

TEST_F(Checks, SettingsTakeTheirDefaultsForBadValues) {
  // Shared by the first case and the one with bad values: a value that is refused must leave the
  // same result as one that was never set.
  const auto expectDefaults = [](const pg::Settings& s) {
    EXPECT_EQ(s.timer, 30);
    EXPECT_EQ(s.commPort, "COM1");
    EXPECT_EQ(s.initString, "ATZ");
    EXPECT_EQ(s.resetCommand, "ATZ\r");
    EXPECT_EQ(s.termination, "ATH");
    EXPECT_EQ(s.dialType, "tone");
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(s.portSpeed, 1200);
    EXPECT_EQ(s.dialAttempts, 2);
    EXPECT_EQ(s.maxPageLength, 250);
  };
  struct Case {
    const char* name;
    std::function<void()> write;
    std::function<void(const pg::Settings&)> check;
  } cases[] = {
      {"nothing set", [] {}, expectDefaults},
      {"good values",
       [] {
         // The numbers are hexadecimal: 0a is 10, 2580 is 9600, 14 is 20 and 64 is 100.
         hvtest::importHive(
             std::string("[") + kPagingKey +
             "]\n\"Timer\"=dword:0000000a\n\"Comm Port\"=\"COM12\"\n\"Init String\"=\"AT&C1\"\n"
             "\"Termination String\"=\"ATH0\"\n\"Dial Type\"=\"PUL\"\n\"Password\"=\"pw\"\n"
             "\"Port Speed\"=dword:00002580\n\"Dial Attempts\"=dword:00000014\n"
             "\"Max Page Length\"=dword:00000064\n");
       },
       [](const pg::Settings& s) {
         EXPECT_EQ(s.timer, 10);
         EXPECT_EQ(s.commPort, "COM12");
         // Init and termination strings come back in lower case, unlike the defaults, which are in
         // capitals.
         EXPECT_EQ(s.initString, "at&c1");
         EXPECT_EQ(s.termination, "ath0");
         // The beginning of "pulse" is enough, and it is kept as a beginning.
         EXPECT_EQ(s.dialType, "pul");
         EXPECT_EQ(s.password, "pw");
         EXPECT_EQ(s.portSpeed, 9600);
         // 20 was stored; the upper limit is 15.
         EXPECT_EQ(s.dialAttempts, 15);
         EXPECT_EQ(s.maxPageLength, 100);
       }},
      {"bad values",
       [] {
         // Each value misses its check by a different rule: a timer of 0, a port that is not a COM
         // name, strings that are not modem commands, a speed of 110 (6e) below 300, a page length
         // of 1 below 2. One dial attempt is raised to 2, which equals the default.
         hvtest::importHive(
             std::string("[") + kPagingKey +
             "]\n\"Timer\"=dword:00000000\n\"Comm Port\"=\"LPT1234\"\n\"Init String\"=\"rm -rf\"\n"
             "\"Termination String\"=\"hang\"\n\"Dial Type\"=\"rotary\"\n\"Password\"=\"<None>\"\n"
             "\"Port Speed\"=dword:0000006e\n\"Dial Attempts\"=dword:00000001\n"
             "\"Max Page Length\"=dword:00000001\n\"Reset Modem String\"=\"ATZ\\x1b\"\n");
       },
       expectDefaults},
      {"empty strings and a long reset",
       [] {
         hvtest::importHive(std::string("[") + kPagingKey +
                            "]\n\"Init String\"=\"\"\n\"Termination String\"=\"\"\n" +
                            "\"Reset Modem String\"=\"AT" + std::string(200, 'Z') + "\"\n");
       },
       [](const pg::Settings& s) {
         // An empty string that exists is a setting in its own right and must replace the default,
         // which a missing one would not.
         EXPECT_EQ(s.initString, "");
         EXPECT_EQ(s.termination, "");
         // "AT" and 127 of the 200 letters make the 129 characters that are kept, followed by the
         // CR.
         EXPECT_EQ(s.resetCommand, "AT" + std::string(127, 'Z') + "\r");
         EXPECT_NE(gwtest::slurp(s.logPath).find("Reset Modem String cut to 129 characters"),
                   std::string::npos);
       }},
  };
  // The cases run in this order on one hive. The case with bad values writes each name that the
  // good one set, so no good value is left over to spoil its check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    c.check(pg::LoadPagingSettings());
  }
}

TEST_F(Checks, OpenFieldsTakeTheSettings) {
  settings.pagingNumber = "555-1234";
  settings.pagerId = "77-1";
  settings.password = "secret";
  settings.portSpeed = 2400;
  settings.dialAttempts = 4;
  settings.maxPageLength = 250;
  // "~" marks a field as open, to be filled from the settings. The message is longer than the page
  // length, so that the cut shows.
  PageRequest r = openRequest("~", "~", std::string(300, 'm'));
  int attempts = 0;
  pg::FillRequestDefaults(r, settings, attempts);
  EXPECT_STREQ(r.commPort, "COM7");
  // Dashes are stripped from the values of the settings too, not just from what a client sends.
  EXPECT_STREQ(r.pagingNumber, "5551234");
  EXPECT_STREQ(r.pagerId, "771");
  EXPECT_STREQ(r.password, "secret");
  // Filling in leaves "*" as a placeholder here; the session check below turns it into the real
  // command.
  EXPECT_STREQ(r.termination, "*");
  EXPECT_EQ(r.portSpeed, 2400);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(std::strlen(r.message), 250u);
  // The check also rewrites the request: after it, the dial type is a modem command and no longer
  // a word.
  ASSERT_EQ(pg::CheckSessionRequest(r, settings), 0);
  EXPECT_STREQ(r.termination, "ATH");
  EXPECT_STREQ(r.dialType, "ATDT");
}

// Covers fields that the request does fill in. Out of range, the dial attempts are not clamped to
// the nearest limit as they are when settings are loaded: 20 gives 2 here, not 15. A password sent
// by the client is dropped, and text after "~" in the termination field is taken as the value.
TEST_F(Checks, GivenFieldsAreReadAndBounded) {
  struct Case {
    const char* name;
    std::function<void(PageRequest&)> set;
    std::function<void(const PageRequest&, int attempts)> check;
  } cases[] = {
      {"speed text", [](PageRequest& r) { os::text::copyTo(r.portSpeedText, "9600 baud"); },
       [](const PageRequest& r, int) { EXPECT_EQ(r.portSpeed, 9600); }},
      {"attempts 5", [](PageRequest& r) { os::text::copyTo(r.dialAttempts, "5"); },
       [](const PageRequest&, int a) { EXPECT_EQ(a, 5); }},
      {"attempts 1", [](PageRequest& r) { os::text::copyTo(r.dialAttempts, "1"); },
       [](const PageRequest&, int a) { EXPECT_EQ(a, 2); }},
      {"attempts 20", [](PageRequest& r) { os::text::copyTo(r.dialAttempts, "20"); },
       [](const PageRequest&, int a) { EXPECT_EQ(a, 2); }},
      {"termination after ~", [](PageRequest& r) { os::text::copyTo(r.termination, "~ATH1"); },
       [](const PageRequest& r, int) { EXPECT_STREQ(r.termination, "ATH1"); }},
      {"termination not open", [](PageRequest& r) { os::text::copyTo(r.termination, ""); },
       [](const PageRequest& r, int) { EXPECT_STREQ(r.termination, "*"); }},
      {"page length 100", [](PageRequest& r) { r.maxPageLength = 100; },
       [](const PageRequest& r, int) { EXPECT_EQ(std::strlen(r.message), 100u); }},
      {"page length above the setting", [](PageRequest& r) { r.maxPageLength = -1; },
       [](const PageRequest& r, int) { EXPECT_EQ(std::strlen(r.message), 250u); }},
      {"password from the sender", [](PageRequest& r) { os::text::copyTo(r.password, "mine"); },
       [](const PageRequest& r, int) { EXPECT_STREQ(r.password, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 300 characters, more than each length the cases expect, so the limit in force can be read
    // from what is left.
    PageRequest r = openRequest("5551234", "1", std::string(300, 'm'));
    c.set(r);
    int attempts = 0;
    pg::FillRequestDefaults(r, settings, attempts);
    c.check(r, attempts);
  }
}

TEST_F(Checks, SessionAndPageChecks) {
  // Values that differ from the built-in defaults, so a case shows where its replacement came
  // from: an init string that is too short gives ATZ, one that is not a command gives the setting
  // at&f1.
  settings.commPort = "COM3";
  settings.initString = "at&f1";
  settings.termination = "ath";
  struct Case {
    const char* name;
    std::function<void(PageRequest&)> set;
    // The codes expected from CheckSessionRequest and CheckPageRequest. They differ for the empty
    // message: a call can be opened without one, but a page can't be sent.
    int session, page;
    std::function<void(const PageRequest&)> check;
    // Text the log must contain, or null when the case says nothing about the log.
    const char* logLine;
  } cases[] = {
      {"comm port not a COM name", [](PageRequest& r) { os::text::copyTo(r.commPort, "/dev/sda"); }, 0, 0,
       [](const PageRequest& r) { EXPECT_STREQ(r.commPort, "COM3"); },
       "ERROR : Invalid communications port name passed: /dev/sda"},
      {"comm port COM5", [](PageRequest& r) { os::text::copyTo(r.commPort, "COM5"); }, 0, 0,
       [](const PageRequest& r) { EXPECT_STREQ(r.commPort, "COM5"); }, nullptr},
      {"number of 32", [](PageRequest& r) { os::text::copyTo(r.pagingNumber, std::string(32, '9')); }, 0, 0,
       [](const PageRequest&) {}, nullptr},
      {"number of 33", [](PageRequest& r) { os::text::copyTo(r.pagingNumber, std::string(33, '9')); }, 223,
       223, [](const PageRequest&) {}, "ERROR : Too many digits in dial number for paging central"},
      {"number with a command", [](PageRequest& r) { os::text::copyTo(r.pagingNumber, "555;ATH"); }, 223, 223,
       [](const PageRequest&) {}, "ERROR : Invalid characters in dial number"},
      {"number with pauses", [](PageRequest& r) { os::text::copyTo(r.pagingNumber, "9W,555 1234#*P"); }, 0, 0,
       [](const PageRequest&) {}, nullptr},
      {"init too short", [](PageRequest& r) { os::text::copyTo(r.initString, "AT"); }, 0, 0,
       [](const PageRequest& r) { EXPECT_STREQ(r.initString, "ATZ"); }, "WARNING : Default init string used"},
      {"init not a command", [](PageRequest& r) { os::text::copyTo(r.initString, "+++ath"); }, 0, 0,
       [](const PageRequest& r) { EXPECT_STREQ(r.initString, "at&f1"); },
       "WARNING : Default init string used"},
      {"init lower-cased", [](PageRequest& r) { os::text::copyTo(r.initString, "AT&C1"); }, 0, 0,
       [](const PageRequest& r) { EXPECT_STREQ(r.initString, "at&c1"); }, nullptr},
      {"init empty", [](PageRequest& r) { os::text::copyTo(r.initString, ""); }, 0, 0,
       [](const PageRequest& r) { EXPECT_STREQ(r.initString, ""); }, nullptr},
      {"dial PULSE", [](PageRequest& r) { os::text::copyTo(r.dialType, "PULSE"); }, 0, 0,
       [](const PageRequest& r) { EXPECT_STREQ(r.dialType, "ATDP"); }, nullptr},
      {"dial atdp", [](PageRequest& r) { os::text::copyTo(r.dialType, "atdp"); }, 0, 0,
       [](const PageRequest& r) { EXPECT_STREQ(r.dialType, "atdp"); }, nullptr},
      {"dial empty", [](PageRequest& r) { os::text::copyTo(r.dialType, ""); }, 0, 0,
       [](const PageRequest& r) { EXPECT_STREQ(r.dialType, "ATDT"); }, nullptr},
      {"dial other", [](PageRequest& r) { os::text::copyTo(r.dialType, "rotary"); }, 0, 0,
       [](const PageRequest& r) { EXPECT_STREQ(r.dialType, "ATDT"); }, "WARNING : Default dial prefix used"},
      {"speed 110", [](PageRequest& r) { os::text::copyTo(r.portSpeedText, "110"); }, 0, 0,
       [](const PageRequest& r) { EXPECT_EQ(r.portSpeed, 1200); }, "WARNING : Default port speed used"},
      {"termination given", [](PageRequest& r) { os::text::copyTo(r.termination, "~ATH0"); }, 0, 0,
       [](const PageRequest& r) { EXPECT_STREQ(r.termination, "ath0"); }, nullptr},
      {"termination with a control", [](PageRequest& r) { os::text::copyTo(r.termination, "~ATH\r+++"); }, 0,
       0, [](const PageRequest& r) { EXPECT_STREQ(r.termination, "ath"); },
       "WARNING : Default init string used"},
      {"empty message", [](PageRequest& r) { os::text::copyTo(r.message, ""); }, 0, 212,
       [](const PageRequest&) {}, "ERROR : Message text too short in message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through both checks with a fresh request, because a check may change the
    // request it is given.
    for (const bool page : {false, true}) {
      // Starts with no log, so a line that is found was written by this run.
      std::remove(settings.logPath.c_str());
      PageRequest r = openRequest("5551234", "1", "hello");
      c.set(r);
      int attempts = 0;
      pg::FillRequestDefaults(r, settings, attempts);
      // A request with a single pager ID has nothing to add to a queue, so the page check gets by
      // without one.
      MSGQ* none = nullptr;
      const int rc = page ? pg::CheckPageRequest(r, none, settings) : pg::CheckSessionRequest(r, settings);
      EXPECT_EQ(rc, page ? c.page : c.session) << (page ? "page" : "session");
      // The fields are compared only when the check accepted the request; a refused one is not
      // used further.
      if (rc == 0) c.check(r);
      // The line belongs to the check that refuses, or to both when neither does.
      if (c.logLine && !(rc == 0 && c.page != c.session)) {
        EXPECT_NE(log().find(c.logLine), std::string::npos) << log();
      }
    }
  }
}

// The request that is checked keeps the first ID, and the rest come back as pages in the queue. A
// comma at the end adds no page, the second of two commas becomes part of the next ID, and an ID
// of 31 characters is left out while its neighbours are kept.
TEST_F(Checks, PagerIdListsBecomeOnePagePerId) {
  struct Case {
    const char* list;
    std::vector<std::string> ids;
    int rc;
  } cases[] = {
      {"11,22,33", {"11", "22", "33"}, 0},
      {"11,22,", {"11", "22"}, 0},
      {"11,,22", {"11", ",22"}, 0},
      {"single", {"single"}, 0},
      {"11,0123456789012345678901234567890,33", {"11", "33"}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // A number of its own for each case, 55510, 55511 and so on, keeps the cases from sharing a
    // queue.
    PageRequest r = openRequest("5551" + std::to_string(n++), c.list, "hello");
    os::text::copyTo(r.dialType, "pulse");
    ASSERT_EQ(insertMSGQ(&r), 0);
    MSGQ* q = nullptr;
    ASSERT_EQ(GetNextMSGQ(&q), 1);
    PageRequest head{};
    // The head is taken out before the check, so whatever the queue holds afterwards was put there
    // by the check.
    ASSERT_EQ(PopMSGQ(q, &head), 0);
    int attempts = 0;
    pg::FillRequestDefaults(head, settings, attempts);
    ASSERT_EQ(pg::CheckPageRequest(head, q, settings), c.rc);
    std::vector<std::string> got = {head.pagerId};
    PageRequest copy{};
    // Runs until the queue gives nothing more, which also leaves it empty for the next case.
    while (PopMSGQ(q, &copy) == 0) {
      got.emplace_back(copy.pagerId);
      // The copies carry the values as the client sent them: the dial type is still a word and the
      // password still open. Each copy can then be filled in when its own turn comes.
      EXPECT_STREQ(copy.dialType, "pulse");
      EXPECT_STREQ(copy.message, "hello");
      EXPECT_STREQ(copy.password, "~");
    }
    EXPECT_EQ(got, c.ids);
  }
  // An ID of 250 characters leaves no room in the block: the page is not sent.
  PageRequest r = openRequest("5559", std::string(250, '1'), "hello");
  int attempts = 0;
  pg::FillRequestDefaults(r, settings, attempts);
  MSGQ* none = nullptr;
  EXPECT_EQ(pg::CheckPageRequest(r, none, settings), 223);
  EXPECT_NE(log().find("ERROR : Pager ID too long, page not sent"), std::string::npos);
}
