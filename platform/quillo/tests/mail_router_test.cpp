// One router pass on one server: local delivery into the Inbox, groups, failures and their reports, delivery
// and trace reports, internet addresses (outbound queue, echo), holding for a server that does not answer.
#include <quillo/qnames.h>

#include <fstream>
#include <iterator>

#include "mail_fixture.h"

namespace {

using mailtest::Doc;
using mailtest::kAlpha;
using mailtest::kBeta;
using quillo::admin::ItemValue;

// Runs the router synchronously, one pass() at a time, over messages that the test has put into a
// mailbox of Alpha. The people and groups come from populate(), which fills the template before
// the test's copy is made, while settings() goes into the settings file of that copy. After a
// pass, a test checks the returned counters, then the mailboxes and mail files, and in places the
// routing log and statistics. A report is itself a new message in mail.box, so it reaches the
// sender's mail file in the pass after the one that produced it.
constexpr const char* kAnn = "CN=Ann Archer/O=Test";
constexpr const char* kBob = "CN=Bob Baker/O=Test";
constexpr const char* kDan = "CN=Dan Drake/O=Test";  // mail server Beta

class RouterTest : public mailtest::MailTest {
 protected:
  // Each person stands for one routing outcome: Ann and Bob have mail files here, Dan's mail
  // server is Beta, which does not run in these tests, and Eve belongs to Alpha but has no mail
  // file. Giving Eve a file or moving Dan to Alpha would defeat the failure and hold tests.
  void populate() override {
    person(kAnn, "ann@test.example", kAlpha, "ann");
    person(kBob, "bob@test.example", kAlpha, "bob");
    person(kDan, "dan@test.example", kBeta, "dan", false);
    person("CN=Eve Ember/O=Test", "", kAlpha, "eve", false);
    // nested and circular: each member gets the message once
    ASSERT_EQ(quillo::admin::AddGroup(names_, "Team", {"Ann Archer", "Sub"}), 0);
    // Ann is listed here by her full name and in Team by her short one, so duplicates are dropped
    // correctly when names are compared after resolving to a person, not as typed.
    ASSERT_EQ(quillo::admin::AddGroup(names_, "Sub", {kAnn, "Bob Baker", "Team"}), 0);
  }
  std::vector<std::pair<std::string, std::string>> settings() override {
    return {{"EchoDomains", "echo.example"}};
  }

  // Builds a message from Bob, so that reports about it come back to bob.qsf. The default report
  // value, Basic, yields a report on failure but none on delivery. Items in more are added after
  // the standard ones.
  QNOTEID memo(const std::vector<std::string>& recipients, const std::string& report = "Basic",
               quillo::admin::Items more = {}) {
    quillo::admin::Items items{{"From", T(kBob)},
                               {"Subject", T("Hello")},
                               {"DeliveryReport", T(report)},
                               {"Body", ItemValue::richText("Line one")}};
    // An empty list leaves the item out altogether instead of writing an empty one.
    if (!recipients.empty()) items.push_back({"Recipients", L(recipients)});
    for (auto& m : more) items.push_back(std::move(m));
    return deposit(items);
  }

  // A message from Bob with attachments (stored name, bytes), saved into the mailbox through the C calls.
  void depositAttached(const std::vector<std::string>& recipients,
                       const std::vector<std::pair<std::string, std::string>>& files) {
    QDBHANDLE box = 0;
    ASSERT_EQ(QSFDbOpen("mail.box", &box), 0);
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(box, &n), 0);
    QSFItemSetText(n, "From", kBob, 0xFFFF);
    for (const auto& r : recipients) QSFItemAppendTextList(n, "Recipients", r.c_str(), 0xFFFF, 1);
    for (size_t i = 0; i < files.size(); ++i) {
      // The file on disk is named by index and the stored name is passed separately, so two
      // attachments with the same stored name do not overwrite each other's source file.
      std::string file = rootPath() + "/attached" + std::to_string(i);
      std::ofstream(file, std::ios::binary) << files[i].second;
      ASSERT_EQ(QSFNoteAttachFile(n, "$FILE", 0xFFFF, file.c_str(), files[i].first.c_str(), 0), 0);
    }
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
    QSFDbClose(box);
  }

  // Reads the note ids filed in the $Inbox folder of a mail file, which is separate from the
  // documents docs() finds: a message could be in the database and yet missing from the folder. A
  // file that cannot be opened gives an empty list.
  std::vector<QNOTEID> inbox(const std::string& file) {
    std::vector<QNOTEID> ids;
    QDBHANDLE db = 0;
    if (QSFDbOpen(file.c_str(), &db)) return ids;
    QNOTEID folder = 0;
    QHANDLE coll = 0;
    QMEMHANDLE buf = 0;
    uint32_t pos = 0, count = 0;
    QBOOL more = 0;
    EXPECT_EQ(QIFFindDesignNote(db, "$Inbox", QNOTE_CLASS_VIEW, &folder), 0);
    EXPECT_EQ(qcCollectionOpen(db, folder, 0, &coll), 0);
    EXPECT_EQ(qcCollectionRead(coll, &pos, 0, QCOLL_NOTEID, &buf, &count, &more), 0);
    auto p = static_cast<const uint8_t*>(qcMemLock(buf));
    // Entries are 6 bytes apart with the note id first, so entry 1 starts at byte 6 and entry 2 at
    // byte 12. The id is copied out with memcpy because such an offset need not be aligned for a
    // QNOTEID.
    for (uint32_t i = 0; p && i < count; ++i) {
      QNOTEID id;
      std::memcpy(&id, p + 6 * i, sizeof id);
      ids.push_back(id);
    }
    qcMemUnlock(buf);
    qcMemFree(buf);
    qcCollectionClose(coll);
    QSFDbClose(db);
    return ids;
  }
};

TEST_F(RouterTest, DeliversIntoTheMailFileAndItsInbox) {
  memo({kAnn});
  auto r = pass();
  EXPECT_EQ(r.messages, 1u);
  EXPECT_EQ(r.delivered, 1u);
  EXPECT_EQ(r.waiting, 0u);
  EXPECT_TRUE(docs("mail.box").empty()) << "a handled message leaves the mailbox";
  auto got = docs("ann.qsf");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["Subject"], "Hello");
  EXPECT_EQ(got[0]["Recipients"], kAnn);
  EXPECT_EQ(got[0]["Body"], "Line one");
  EXPECT_TRUE(got[0].has("DeliveredDate"));
  EXPECT_FALSE(got[0].has("RoutingState"));
  EXPECT_EQ(got[0]["RouteServers"], kAlpha);
  EXPECT_NE(got[0]["RouteTimes"].find('-'), std::string::npos) << got[0]["RouteTimes"];
  // Comparing whole vectors demands exactly one folder entry, and that it points at the delivered
  // document.
  EXPECT_EQ(inbox(data_ + "/ann.qsf"), std::vector<QNOTEID>{got[0].id});
  EXPECT_TRUE(docs("bob.qsf").empty()) << "no report was asked for";
  EXPECT_TRUE(logged(std::string("delivered to ") + kAnn));
  EXPECT_EQ(stat("Delivered"), 1u);
  EXPECT_EQ(stat("Waiting"), 0u);
}

TEST_F(RouterTest, AttachmentsTravelIntoEveryMailFile) {
  // The content is 10 bytes, 6 for the first line and 4 for the second, which is the size expected
  // in both mail files.
  depositAttached({kAnn, kBob}, {{"figures.csv", "q1,q2\n1,2\n"}});
  EXPECT_EQ(pass().delivered, 2u);
  QNOTEHANDLE n = 0;
  for (const char* mailFile : {"ann.qsf", "bob.qsf"}) {
    SCOPED_TRACE(mailFile);
    auto got = docs(mailFile);
    ASSERT_EQ(got.size(), 1u);
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen(mailFile, &db), 0);
    ASSERT_EQ(QSFNoteOpen(db, got[0].id, 0, &n), 0);
    char name[QMAXPATH] = {};
    uint32_t size = 0;
    EXPECT_EQ(qcMailAttachmentInfo(n, 0, nullptr, name, &size), 1);
    EXPECT_STREQ(name, "figures.csv");
    EXPECT_EQ(size, 10u);
    std::string out = rootPath() + "/out.csv";
    ASSERT_EQ(qcNoteExtractFile(n, "figures.csv", out.c_str()), 0);
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "q1,q2\n1,2\n");
    QSFnoteClose(n);
    QSFDbClose(db);
  }
}

TEST_F(RouterTest, AttachmentsSharingANameKeepTheirOwnBytes) {
  const std::vector<std::string> contents{"first version\n", "second version, longer\n"};
  depositAttached({kAnn}, {{"report.txt", contents[0]}, {"report.txt", contents[1]}});
  EXPECT_EQ(pass().delivered, 1u);

  auto got = docs("ann.qsf");
  ASSERT_EQ(got.size(), 1u);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("ann.qsf", &db), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteOpen(db, got[0].id, 0, &n), 0);
  std::vector<std::string> delivered;
  QBLOCKID item{};
  // The walk ends when the call returns 0. Each attachment is extracted by its item block, since
  // the shared name could not tell the two apart, and the results must come in the order they were
  // attached.
  for (uint16_t i = 0; qcMailAttachmentInfo(n, i, &item, nullptr, nullptr); ++i) {
    std::string out = rootPath() + "/out" + std::to_string(i);
    ASSERT_EQ(qcNoteExtractAttachment(n, item, out.c_str()), 0);
    std::ifstream in(out);
    delivered.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(delivered, contents);
  QSFnoteClose(n);
  QSFDbClose(db);
}

TEST_F(RouterTest, GroupsExpandToEachMemberOnce) {
  // Ann is reached three times: through Team, through Sub inside it, and directly. The counter
  // counts recipients, so one message gives 2, for Ann and Bob.
  memo({"Team", "Ann Archer"});
  auto r = pass();
  EXPECT_EQ(r.delivered, 2u);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(docs("ann.qsf").size(), 1u);
  EXPECT_EQ(docs("bob.qsf").size(), 1u);
  EXPECT_TRUE(docs("mail.box").empty());
}

TEST_F(RouterTest, FailuresAreReportedToTheSender) {
  struct Case {
    std::string recipient, report, reason;
    // Whether a report is expected; N suppresses it even though the delivery fails.
    bool reported;
  } cases[] = {
      {"Nobody Known", "Basic", "No matching Person or Group found for Nobody Known", true},
      {"Eve Ember", "C", "Mail file eve.qsf does not exist", true},
      {kAlpha, "T", std::string("No matching Person or Group found for ") + kAlpha, true},
      {"Nobody Else", "N", "No matching Person or Group found for Nobody Else", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient);
    // Every case has to leave mail.box empty, because the next one expects to find a single report
    // there.
    memo({c.recipient}, c.report);
    auto r = pass();
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.delivered, 0u);
    auto box = docs("mail.box");
    if (!c.reported) {
      EXPECT_TRUE(box.empty());
      continue;
    }
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0]["Form"], "NonDelivery Report");
    EXPECT_EQ(box[0]["Subject"], "DELIVERY FAILURE: Hello");
    EXPECT_EQ(box[0]["FailureReason"], c.reason);
    EXPECT_EQ(box[0]["IntendedRecipient"], c.recipient);
    EXPECT_EQ(box[0]["Recipients"], kBob);
    EXPECT_EQ(box[0]["From"], kAlpha);
    // the report itself is routed like any message, and asks for nothing back
    auto before = docs("bob.qsf").size();
    r = pass();
    EXPECT_EQ(r.delivered, 1u);
    EXPECT_EQ(docs("bob.qsf").size(), before + 1);
    EXPECT_TRUE(docs("mail.box").empty());
  }
  EXPECT_TRUE(logged("Router: No matching Person or Group found for Nobody Known"));
  EXPECT_TRUE(logged("to Eve Ember: Mail file eve.qsf does not exist"));
}

TEST_F(RouterTest, DeliveryAndTraceReports) {
  memo({kAnn}, "C");
  memo({"Ann Archer"}, "T");
  pass();
  // docs() returns note id order, so the report on the first message is expected first.
  auto box = docs("mail.box");
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box[0]["Form"], "Delivery Report");
  EXPECT_EQ(box[0]["Subject"], "Delivery report: Hello");
  EXPECT_EQ(box[0]["IntendedRecipient"], kAnn);
  EXPECT_EQ(box[0]["Recipients"], kBob);
  EXPECT_EQ(box[1]["Form"], "Trace Report");
  EXPECT_EQ(box[1]["Subject"], "Hello");
  EXPECT_EQ(box[1]["MailServer"], kAlpha);
  EXPECT_EQ(box[1]["From"], kAlpha);
  // rfind with position 0 matches at the start of the text alone, so this is a prefix test. The
  // next check cuts off the last 17 characters, the exact length of the expected ending.
  EXPECT_EQ(box[1]["Body"].rfind(std::string("Routed by ") + kAlpha + " at ", 0), 0u) << box[1]["Body"];
  EXPECT_EQ(box[1]["Body"].substr(box[1]["Body"].size() - 17), "; next: delivered");
  pass();
  EXPECT_EQ(docs("bob.qsf").size(), 2u);
  EXPECT_TRUE(docs("mail.box").empty()) << "reports do not beget reports";
}

TEST_F(RouterTest, InternetAddressesGoToTheirPersonTheQueueOrTheEcho) {
  std::string body = "Ping " + std::string(300, 'x');
  // One message with three outcomes, each counted as delivered: Ann's mail file, the outbound
  // queue smtp.box, and an echo. The capitals in ANN and Echo.Example show that addresses match
  // without regard to case, while the echo's From keeps the spelling used.
  deposit({{"From", T(kBob)},
           {"Subject", T("Probe")},
           {"Body", ItemValue::richText(body)},
           {"Recipients", L({"ANN@test.example", "someone@far.example", "probe@Echo.Example"})}});
  auto r = pass();
  EXPECT_EQ(r.delivered, 3u);
  EXPECT_EQ(docs("ann.qsf").size(), 1u);
  auto queued = docs("smtp.box");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["Recipients"], "someone@far.example");
  auto box = docs("mail.box");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["Form"], "Memo");
  EXPECT_EQ(box[0]["From"], "probe@Echo.Example");
  EXPECT_EQ(box[0]["Subject"], "Re: Probe");
  EXPECT_EQ(box[0]["Recipients"], kBob);
  // The body has 305 characters and the echo quotes the first 200: the 5 of the opening word and
  // its space, then 195 of the x's.
  EXPECT_EQ(box[0]["Body"], "Echo of: " + body.substr(0, 200));
  EXPECT_FALSE(box[0].has("MailServer"));
}

TEST_F(RouterTest, HeldForAServerThatIsNotRunningThenFailed) {
  // Ann is delivered in the first pass while Dan's copy is held. The waiting message keeps its
  // note id and its recipients shrink to Dan, which is what stops the retry from delivering to Ann
  // again.
  QNOTEID id = memo({kDan, kAnn});
  auto r = pass();
  EXPECT_EQ(r.held, 1u);
  EXPECT_EQ(r.delivered, 1u);
  auto box = docs("mail.box");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].id, id);
  EXPECT_EQ(box[0]["RoutingState"], "Held");
  EXPECT_EQ(box[0]["Recipients"], kDan) << "only the recipients still waiting";
  r = pass();
  EXPECT_EQ(r.held, 1u);
  EXPECT_EQ(docs("ann.qsf").size(), 1u) << "a retry does not deliver twice";
  size_t heldLines = 0;
  for (const auto& l : routingLog()) heldLines += l.find("held for") != std::string::npos;
  EXPECT_EQ(heldLines, 1u) << "the hold is logged once, not each pass";

  TIMEDATE later;
  qcTimeNow(&later);
  // The pass takes this time as its clock, so the hold runs past the 24 hours named in the failure
  // reason without any waiting.
  qcTimeShift(&later, 0, 0, 25, 0, 0, 0);
  r = pass(&later);
  EXPECT_EQ(r.dead, 1u);
  EXPECT_EQ(stat("Dead"), 1u);
  box = docs("mail.box");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["Form"], "NonDelivery Report");
  EXPECT_EQ(box[0]["IntendedRecipient"], kDan);
  EXPECT_NE(box[0]["FailureReason"].find(std::string("to ") + kBeta + " within 24 hours"), std::string::npos)
      << box[0]["FailureReason"];
}

TEST_F(RouterTest, RecipientsFromSendToAndCopyToWhenNoneAreListed) {
  // The trailing comma must not produce an empty recipient, and the space before Bob's name must
  // not stop it from matching; either would upset the count of 2.
  deposit({{"From", T(kBob)}, {"SendTo", T("Ann Archer, ")}, {"CopyTo", T(" Bob Baker")}});
  EXPECT_EQ(pass().delivered, 2u);
  EXPECT_EQ(docs("ann.qsf").size(), 1u);
  EXPECT_EQ(docs("bob.qsf").size(), 1u);
  deposit({{"From", T(kBob)}, {"Subject", T("nobody")}});
  EXPECT_EQ(pass().messages, 1u);
  EXPECT_TRUE(docs("mail.box").empty()) << "a message without recipients is dropped";
  EXPECT_TRUE(logged("has no recipients"));
}

TEST_F(RouterTest, AMessageThatPassedTooManyServersFails) {
  // Presets a route of 25 servers, as if the message had already travelled that far. Ann could
  // otherwise be delivered to, so the failure comes from the route alone.
  memo({kAnn}, "Basic", {{"RouteServers", L(std::vector<std::string>(25, kBeta))}});
  auto r = pass();
  EXPECT_EQ(r.failed, 1u);
  EXPECT_TRUE(docs("ann.qsf").empty());
  auto box = docs("mail.box");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["FailureReason"].rfind("Routing loop", 0), 0u) << box[0]["FailureReason"];
}

// Keeps RouterTest's people and groups but replaces its settings outright, which is why the echo
// domain is repeated here.
class RelayTest : public RouterTest {
 protected:
  std::vector<std::pair<std::string, std::string>> settings() override {
    return {{"SMTPRelay", "Beta/Test"}, {"MailBoxes", "2"}, {"EchoDomains", "echo.example"}};
  }
};

TEST_F(RelayTest, InternetMailWaitsForTheRelayAndEveryMailboxIsRouted) {
  // The message goes into the second mailbox and mail.box gets none, so a count of 1 shows that
  // the pass reads mail2.box too.
  ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/mail2.box", "", "mailbox"), 0);
  deposit({{"From", T(kBob)}, {"Recipients", L({"probe@echo.example", "bob@test.example"})}}, "mail2.box");
  auto r = pass();
  EXPECT_EQ(r.messages, 1u);
  // Held counts the recipient waiting for Beta, the relay, which is not running; waiting counts
  // the message that stays in mail2.box because of it. Bob's address is found in the address book,
  // so he is served without the relay.
  EXPECT_EQ(r.held, 1u);
  EXPECT_EQ(r.waiting, 1u);
  EXPECT_EQ(stat("Waiting"), 1u);
  EXPECT_EQ(docs("bob.qsf").size(), 1u) << "a known internet address is delivered here";
  auto box = docs("mail2.box");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["Recipients"], "probe@echo.example") << "only the relay answers echoes";
  EXPECT_FALSE(std::filesystem::exists(data_ + "/smtp.box"));
}

}  // namespace
