// The mail router's hooks in the test's process, entered as qrouter: each message opened in a mailbox is
// reported once with its size, attachments, sender, recipients and routing time, until the router removes
// it; other databases give nothing.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>

#include <fstream>

#include "hooks_fixture.h"
#include "hvapimnmail.h"

namespace {
using apimntest::of;
using apimntest::Record;

constexpr const char* kBob = "CN=Bob Baker/O=Test";
constexpr const char* kDan = "CN=Dan Drake/O=Test";

std::string timeText(const TIMEDATE& t) {
  char buf[80] = {};
  std::uint16_t len = 0;
  ConvertTIMEDATEToText(nullptr, nullptr, &t, buf, sizeof buf, &len);
  return buf;
}

// Takes the time by value, so t0_ itself stays put and the legs' offsets count from one instant.
TIMEDATE later(TIMEDATE t, int seconds) {
  qcTimeShift(&t, seconds, 0, 0, 0, 0, 0);
  return t;
}

class MailHooksTest : public apimntest::HooksTest {
 protected:
  // Runs once the runtime is up but before the extension enters, so creating these databases
  // passes no hook. Bob and Dan are in the directory and Carol is not, which the recipient names
  // expected below depend on.
  void prepare() override {
    ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/names.qsf", "Names", "names"), 0);
    ASSERT_EQ(quillo::admin::AddPerson(data_ + "/names.qsf", kBob, "", "bob@test.example", apimntest::kAlpha,
                                       "bob", ""),
              0);
    ASSERT_EQ(quillo::admin::AddPerson(data_ + "/names.qsf", kDan, "", "", apimntest::kAlpha, "dan", ""), 0);
    ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/mail.box", "Mailbox", "mailbox"), 0);
    qcTimeNow(&t0_);
  }
  // enter() sets this name before Register(), because the registrations depend on it.
  const char* moduleName() override { return "qrouter"; }

  // The attachments add up to 1234 + 10 = 1244 bytes. One name has two dots and the other none, so
  // the type must be the part after the last dot, or empty. The first test relies on the order of
  // the recipients.
  struct Message {
    bool from = true, body = true;
    std::vector<std::string> recipients{kDan, "carol@else.example", kBob};
    std::vector<std::pair<std::string, std::size_t>> attachments{{"report.final.pdf", 1234}, {"notes", 10}};
  };

  // A message waiting in a database as the router finds it: routed once by Alpha already.
  QNOTEID deposit(const Message& m, const std::string& db = "mail.box") {
    QDBHANDLE h = 0;
    EXPECT_EQ(QSFDbOpen(db.c_str(), &h), 0);
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteCreate(h, &n), 0);
    QSFItemSetText(n, "Form", "Memo", 0xFFFF);
    if (m.from) QSFItemSetText(n, "From", kBob, 0xFFFF);
    if (m.body) QSFItemSetText(n, "Body", "Hello there", 0xFFFF);
    for (std::size_t i = 0; i < m.recipients.size(); ++i) {
      if (i == 0)
        QSFItemCreateTextList(n, "Recipients", m.recipients[i].c_str(), 0xFFFF);
      else
        QSFItemAppendTextList(n, "Recipients", m.recipients[i].c_str(), 0xFFFF, 1);
    }
    QSFItemCreateTextList(n, "RouteServers", apimntest::kAlpha, 0xFFFF);
    // Two legs of 120 and 30 seconds, and one whose end comes before its start.
    std::vector<std::pair<TIMEDATE, TIMEDATE>> legs{
        {t0_, later(t0_, 120)}, {later(t0_, 200), later(t0_, 230)}, {later(t0_, 300), later(t0_, 250)}};
    // The list value is built by hand: four header bytes with the number of ranges in byte 2, then
    // a start and an end of 8 bytes for each leg. Three legs make 4 + 3 * 16 = 52 bytes.
    std::vector<std::uint8_t> v(4);
    v[2] = static_cast<std::uint8_t>(legs.size());
    for (const auto& [a, b] : legs)
      for (const TIMEDATE* t : {&a, &b})
        v.insert(v.end(), reinterpret_cast<const std::uint8_t*>(t),
                 reinterpret_cast<const std::uint8_t*>(t) + 8);
    EXPECT_EQ(QSFItemAppend(n, 0, "RouteTimes", 0xFFFF, QTYPE_TIME_RANGE, v.data(),
                            static_cast<std::uint32_t>(v.size())),
              0);
    for (const auto& [name, size] : m.attachments) {
      std::string file = rootPath() + "/" + name;
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before it is attached.
      std::ofstream(file) << std::string(size, 'a');
      EXPECT_EQ(QSFNoteAttachFile(n, "$FILE", 0xFFFF, file.c_str(), name.c_str(), 0), 0);
    }
    EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    QNOTEID id = 0;
    qcNoteHeaderGet(n, QHDR_ID, &id);
    QSFnoteClose(n);
    QSFDbClose(h);
    return id;
  }

  // The router's open of a message, and the value bytes of its "Body" as the platform counts them.
  std::uint32_t open(QNOTEID id, const std::string& db = "mail.box") {
    QDBHANDLE h = 0;
    EXPECT_EQ(QSFDbOpen(db.c_str(), &h), 0);
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(h, id, 0, &n), 0);
    QBLOCKID item{}, value{};
    std::uint16_t type = 0;
    std::uint32_t body = 0;
    QSFItemInfo(n, "Body", 4, &item, &type, &value, &body);
    QSFnoteClose(n);
    QSFDbClose(h);
    return body;
  }

  // The router's delete as the hooks see it before the call (the message stays, so that it can come again).
  void removed(QNOTEID id) {
    QDBHANDLE h = 0;
    ASSERT_EQ(QSFDbOpen("mail.box", &h), 0);
    // The slots follow the arguments of QSFNoteDelete, which itself is not called. The vector has
    // to outlive the record, which merely points at it; the 0 after the event marks the moment
    // before the call.
    std::vector<std::uint64_t> args{h, id, 0};
    QEXTRECORD r{QEVT_NOTEDELETE, 0, 0, 0, args.data()};
    hvapimn::mailSizeDelete(&r);
    hvapimn::routeTimeDelete(&r);
    QSFDbClose(h);
  }

  std::vector<Record> mail() {
    std::vector<Record> out;
    for (auto& r : take())
      if (r.rec.hookId >= 306 && r.rec.hookId <= 309) out.push_back(std::move(r));
    return out;
  }

  TIMEDATE t0_{};
};

TEST_F(MailHooksTest, AMessageIsReportedOnceWhileItWaitsInTheMailbox) {
  consumer().want(306, CHookCont::After);
  consumer().want(307, CHookCont::After);
  QNOTEID id = deposit({});
  // Drops whatever the deposit may have left, so that the counts below are those of the open.
  take();
  const std::uint32_t body = open(id);
  auto all = mail();
  auto sizes = of(all, 306, 1), recipients = of(all, 307, 1), routes = of(all, 308, 1);
  ASSERT_EQ(sizes.size(), 1u);
  const CSpoolRec& s = sizes[0]->rec;
  EXPECT_EQ(s.mailSender, "Bob Baker/Test");
  EXPECT_EQ(s.attachmentBytes, 1244u);
  EXPECT_EQ(s.attachmentCount, 2u);
  EXPECT_EQ(s.messageBytes, 1244u + body);
  ASSERT_EQ(s.attachTypes.size(), 2u);
  EXPECT_EQ(s.attachTypes.at("pdf").total, 1234u);
  EXPECT_EQ(s.attachTypes.at("").total, 10u);
  // In the record text a type is followed by 0x1A and its bytes, with 0x1F between types; the
  // empty type of "notes" puts nothing before its 0x1A. The literals are split because a hex
  // escape would otherwise swallow the digits after it.
  EXPECT_NE(sizes[0]->text.find(std::string("pdf\x1A") + "1234\x1F\x1A"
                                                         "10"),
            std::string::npos);
  std::vector<std::string> to, routed;
  for (const Record* r : recipients) {
    to.push_back(r->rec.mailRecipient);
    EXPECT_EQ(r->rec.messageBytes, s.messageBytes);
  }
  // An internet address the directory does not know stays whole.
  EXPECT_EQ(to, (std::vector<std::string>{"Dan Drake/Test", "carol@else.example", "Bob Baker/Test"}));
  for (const Record* r : routes) {
    routed.push_back(r->rec.routeRecipient);
    EXPECT_EQ(r->rec.routeServer, "Alpha/Test");
    // 120 + 30 seconds; the third leg, from 300 back to 250, adds nothing instead of taking 50
    // away.
    EXPECT_EQ(r->rec.routeTime, 150u);
    EXPECT_EQ(r->rec.module, "qrouter");
  }
  EXPECT_EQ(routed, to);

  open(id);
  EXPECT_TRUE(mail().empty()) << "reported already";
  // The mailbox still holds the message and just the hooks' lists are cleared, so the same note ID
  // can be opened and reported anew.
  removed(id);
  EXPECT_EQ(process().sizeList.Size(), 0u);
  EXPECT_EQ(process().routeList.Size(), 0u);
  open(id);
  all = mail();
  EXPECT_EQ(of(all, 306, 1).size(), 1u);
  EXPECT_EQ(of(all, 307, 1).size(), 3u);
  EXPECT_EQ(of(all, 308, 1).size(), 3u);
}

// The message is the same complete one as in the mailbox test, so the database is what keeps it
// out. The empty lists show that its ID is not even remembered.
TEST_F(MailHooksTest, OnlyMailboxesAreWatched) {
  consumer().want(306, CHookCont::After);
  consumer().want(307, CHookCont::After);
  QNOTEID id = deposit({}, "Work.qsf");
  open(id, "Work.qsf");
  EXPECT_TRUE(mail().empty());
  EXPECT_EQ(process().sizeList.Size(), 0u);
  EXPECT_EQ(process().routeList.Size(), 0u);
}

TEST_F(MailHooksTest, AMessageWithoutSenderOrBodyStillHasItsRoutingTime) {
  consumer().want(306, CHookCont::After);
  consumer().want(307, CHookCont::After);
  Message noFrom;
  noFrom.from = false;
  Message noBody;
  noBody.body = false;
  for (const Message& m : {noFrom, noBody}) {
    QNOTEID id = deposit(m);
    open(id);
    auto all = mail();
    // One missing item, sender or body, costs both the size record and the recipient records. The
    // routing hook does without them and still gives one record for each of the three recipients.
    EXPECT_TRUE(of(all, 306, 1).empty());
    EXPECT_TRUE(of(all, 307, 1).empty());
    EXPECT_EQ(of(all, 308, 1).size(), 3u);
    bool listed = false;
    process().sizeList.Contains(id, listed);
    // The ID is listed although no size record came out: being in the list does not mean that the
    // message was reported.
    EXPECT_TRUE(listed);
  }
  EXPECT_TRUE(apimnLogged("Unable to get text for item From."));
  EXPECT_TRUE(apimnLogged("Unable to get text for item Body."));
}

TEST_F(MailHooksTest, RouteTimesAddTheLegsThatEndAfterTheyStart) {
  const std::string a = timeText(t0_), b = timeText(later(t0_, 120)), c = timeText(later(t0_, 200)),
                    d = timeText(later(t0_, 230));
  // A leg is "start-end", and ";" separates legs, with or without a blank after it. A part with no
  // dash, an unreadable time or an end before its start counts as 0 and leaves the others
  // standing, so 120 seconds plus "no dash here" is still 120.
  struct Case {
    std::string text;
    int seconds;
  } cases[] = {
      {a + "-" + b + "; " + c + "-" + d, 150}, {b + "-" + a, 0},  // ends before it starts
      {a + "-" + b + ";no dash here", 120},    {a + "-not a time", 0}, {"", 0},
  };
  for (const auto& k : cases) EXPECT_EQ(hvapimn::SumRouteTimes(k.text.c_str()), k.seconds) << k.text;
}

// Canonical and abbreviated names give the same result. Of the two unknown "@" addresses, the one
// with a slashed name in front loses its domain and the plain one stays whole; both return status
// 0.
TEST_F(MailHooksTest, MailNamesResolveThroughTheDirectory) {
  struct Case {
    const char* name;
    QSTATUS status;
    const char* resolved;
  } cases[] = {
      {kDan, 0, "Dan Drake/Test"},
      {"Dan Drake/Test", 0, "Dan Drake/Test"},
      {"carol@else.example", 0, "carol@else.example"},
      {"Nobody Known/Test@else.example", 0, "Nobody Known/Test"},
  };
  for (const auto& c : cases) {
    char out[257] = "stale";
    EXPECT_EQ(hvapimn::ResolveMailName(c.name, out), c.status) << c.name;
    EXPECT_STREQ(out, c.resolved) << c.name;
  }
}
}  // namespace
