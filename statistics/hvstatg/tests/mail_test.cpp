// The mail collectors over decoded records: the running means, the folding and the percentages as tables;
// what each collector publishes and deletes with its thresholds and in quiet periods, per key; the samples
// it writes, and what a write that fails in the middle of a key's values leaves for the next one.
#include <gtest/gtest.h>
#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/hvapiref.h>
#include <hvnrt/hvwritestats.h>
#include <hvnrt/qualifiers.h>
#include <quillo/nquillo.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hvstatg/mailatttype.h"
#include "hvstatg/maildelivery.h"
#include "hvstatg/maildomain.h"
#include "hvstatg/mailperatt.h"
#include "hvstatg/mailsize.h"
#include "hvstatg/mailvolume.h"
#include "testing/statistics.h"
#include "unit_fixture.h"

namespace {

// Account collects sizes in slot 0; Fold merges them into slots 1 and 2, the shares for the
// database and for publishing, and empties slot 0. Means are weighted by their counts: 1000 and
// 3000 give 2000 over 2, then 4000 gives (2000 * 2 + 4000) / 3, which is 8000 / 3.
TEST(MailArithmetic, SizesKeepARunningMeanThatFoldsWeightedByItsCount) {
  const struct {
    std::vector<std::vector<double>> updates;  // the sizes of each update
    double largest, mean;
    std::uint64_t count;
  } cases[] = {
      {{{1000, 3000}}, 3000, 2000, 2},   {{{1000, 3000}, {4000}}, 4000, 8000.0 / 3, 3},
      {{{500}, {}, {700}}, 700, 600, 2}, {{{}}, 0, 0, 0},
      {{{10, 20, 30, 40}}, 40, 25, 4},
  };
  // Some updates are empty: with {500}, {}, {700} the middle Fold must leave the mean at 500, so
  // that the last one brings it to 600. With no size at all the mean is 0, not the result of a
  // division by zero.
  for (const auto& c : cases) {
    MailSizeStats s;
    for (const auto& sizes : c.updates) {
      for (double size : sizes) s.Account(size);
      s.Fold();
    }
    for (int slot : {1, 2}) {
      EXPECT_EQ(s.largest[slot], c.largest) << c.largest;
      EXPECT_NEAR(s.mean[slot], c.mean, 1e-9) << c.largest;
      EXPECT_EQ(s.count[slot], c.count) << c.largest;
    }
    // Slot 0 starts again from nothing, or the next Fold would add the same sizes a second time.
    EXPECT_EQ(s.count[0], 0u);
  }
}

// Times come in seconds and the threshold in minutes, so 10 stands for 600 seconds: 601 is over
// it. kNoThreshold leaves the over count at 0 whatever the times are.
TEST(MailArithmetic, DeliveryTimesAgainstTheThresholdInMinutesAndTheirMeans) {
  constexpr std::uint32_t kNone = CCollectorMailDel::kNoThreshold;
  const struct {
    std::uint32_t threshold;
    std::vector<std::vector<std::uint32_t>> updates;
    std::uint64_t over;
    double avg;
    std::uint32_t max, min;
  } cases[] = {
      {10, {{600}, {601}}, 1, 600.5, 601, 600},  // equal to the threshold is not over it
      {0, {{0, 1}}, 1, 0.5, 1, 0},
      {kNone, {{100, 200}, {600}}, 0, 300, 600, 100},
      {kNone, {{100, 200, 600}}, 0, 300, 600, 100},
      {kNone, {{600}, {100, 200}}, 0, 300, 600, 100},
      // 80,000,000 minutes are 4,800,000,000 seconds, more than 32 bits hold.
      {80000000, {{600000000}}, 0, 600000000, 600000000, 600000000},
  };
  // The three rows with 100, 200 and 600 split the same times differently and must agree. Folding
  // 150 over two with 600 over one gives (300 + 600) / 3 = 300, and a minimum of 600 from the
  // first fold has to give way to 100 from the second.
  for (const auto& c : cases) {
    MailDelCounters d;
    for (const auto& times : c.updates) {
      for (std::uint32_t t : times) d.Count(t, c.threshold, true);
      d.Fold(c.threshold, true);
    }
    EXPECT_EQ(d.over[2], c.over) << c.threshold;
    EXPECT_NEAR(d.avg[2], c.avg, 1e-9) << c.threshold;
    EXPECT_EQ(d.max[2], c.max) << c.threshold;
    EXPECT_EQ(d.min[2], c.min) << c.threshold;
  }
}

// The share is cut to a whole number: 1 of 3 gives 33. No messages give 0 instead of a division by
// zero, and 45,000,000 * 100 is 4,500,000,000, more than 32 bits hold.
TEST(MailArithmetic, TheAttachmentShareIsAWholePercentage) {
  const struct {
    std::uint64_t messages, with;
    double percent;
  } cases[] = {{4, 1, 25}, {3, 1, 33}, {0, 0, 0}, {2, 2, 100}, {2, 0, 0}, {50000000, 45000000, 90}};
  for (const auto& c : cases)
    EXPECT_EQ(MailPerAttCounters::Percent(c.messages, c.with), c.percent) << c.messages;
}

// A second at sign stays in the domain, so a@b@C yields b@c. A name with nothing behind the sign
// has no domain, while one with nothing in front of it does.
TEST(MailArithmetic, ADomainIsWhatFollowsTheFirstAtSignInLowerCase) {
  const struct {
    const char* name;
    bool has;
    const char* domain;
  } cases[] = {{"Carol@Far.EXAMPLE", true, "far.example"},
               {"dave", false, ""},
               {"eve@", false, ""},
               {"a@b@C", true, "b@c"},
               {"@x", true, "x"}};
  for (const auto& c : cases) {
    std::string domain;
    EXPECT_EQ(CCollMailDomain::DomainOf(c.name, domain), c.has) << c.name;
    if (c.has) {
      EXPECT_EQ(domain, c.domain) << c.name;
    }
  }
}

// Qualifier lists of a definition: user names and free texts ("" for the user list's match-all).
struct Quals {
  std::vector<std::string> users{""};
  std::vector<std::string> misc{"*"};
  bool none = false;  // a container without any list
};

// The values go to SetThresholds in this order. The size summary, for instance, publishes only
// above its limit, so 0 holds back a quiet period and -1 lets its zeros through.
struct Limits {
  int count = 0, size = 0, threshold = 0;
};

// Public helpers: the cases of a table build their collectors through them.
class MailUnit : public statstest::StatsUnitTest {
 public:
  void SetUp() override {
    statstest::StatsUnitTest::SetUp();
    // A time of today that no test before used (the sample writer remembers its document process-wide),
    // early enough that a few cycles a minute apart stay in the day.
    qcTimeNow(&base_);
    // At 6000 units a minute a day has 8,640,000. The remainder is at most 6,999,999, which leaves
    // room for 273 cycles before the day would change.
    base_.lo %= 7000000;
  }
  // The statistics go first, while what their collectors were created with, such as the session,
  // is still there.
  void TearDown() override {
    stats_.clear();
    statstest::StatsUnitTest::TearDown();
  }

  // Turns API reference numbers into hook ids. A number that Lookup does not know is left out
  // without a failure, so the array can be shorter than the list.
  static CHookIDArray hooks(std::initializer_list<std::uint16_t> refs) {
    CHookIDArray ids;
    for (std::uint16_t r : refs) {
      CHookID id;
      if (CAPIRef2HookID().Lookup(r, id)) ids.Add(id);
    }
    return ids;
  }
  // The statistic's collector, its thresholds set and started as the application does it.
  template <class Collector>
  Collector* start(std::unique_ptr<CStatistic> statistic, const Quals& q = {}, Limits l = {},
                   bool startIt = true) {
    // The container's constructor gets addresses, so the lists are copied into locals and q stays
    // untouched. Users go in the third place and free texts in the fifth.
    std::vector<std::string> users = q.users, misc = q.misc;
    auto* container = q.none ? new CQualifierContainer(&hvstatg_detail::moduleLog())
                             : new CQualifierContainer(nullptr, nullptr, &users, nullptr, &misc,
                                                       &hvstatg_detail::moduleLog());
    // Taken before the move below, which leaves the unique_ptr empty; stats_ then keeps the
    // statistic alive for the whole test.
    CStatistic* s = statistic.get();
    stats_.push_back(std::move(statistic));
    // The number before the interval is the publish flag, which the test with publishing off sets
    // to 0. 300 is the interval in seconds by which a wake-up moves the due time.
    auto* c = dynamic_cast<Collector*>(s->CreateCollector(session_, container, s->GetName(), 1, 1, 300));
    EXPECT_NE(c, nullptr);
    // The thresholds must be in place before Start, because Start publishes at once and they
    // decide what that first publication writes or deletes.
    c->SetThresholds(l.count, l.size, l.threshold);
    if (startIt) c->Start();
    return c;
  }
  // Serves statistics built from hook ids, a name and sub-statistics. CStatMailDel takes one
  // argument more, so its tests build it themselves and call start.
  template <class Stat, class Collector>
  Collector* statistic(std::initializer_list<std::uint16_t> refs, const std::string& name,
                       const Quals& q = {}, Limits l = {}) {
    return start<Collector>(std::make_unique<Stat>(hooks(refs), name, std::vector<std::string>{}), q, l);
  }

  // One record stands for one message, whatever its number of recipients. Each attachment type
  // maps to its bytes and its number of attachments: {200, 2} is two attachments of 200 bytes
  // together.
  static CSpoolRec sent(const std::string& sender, std::uint32_t bytes, const attachTypeMap& types = {}) {
    CSpoolRec r = statstest::record(mailrec::kSent, true, "qrouter", "mail.box");
    r.mailSender = sender;
    r.messageBytes = bytes;
    r.attachTypes = types;
    return r;
  }
  // One record per recipient, each with the full size, so a message to three people needs three of
  // these.
  static CSpoolRec received(const std::string& recipient, std::uint32_t bytes) {
    CSpoolRec r = statstest::record(mailrec::kReceived, true, "qrouter", "mail.box");
    r.mailRecipient = recipient;
    r.messageBytes = bytes;
    return r;
  }
  static CSpoolRec delivered(const std::string& server, std::uint32_t seconds) {
    CSpoolRec r = statstest::record(mailrec::kDelivery, true, "qrouter", "mail.box");
    r.routeServer = server;
    r.routeTime = seconds;
    return r;
  }
  // The collectors key on depositServer; the mailbox text stays the same for every server and does
  // not change the results. Zero attachment bytes mean a message without attachments.
  static CSpoolRec transferred(const std::string& server, std::uint32_t bytes,
                               std::uint32_t attachmentBytes = 0) {
    CSpoolRec r = statstest::record(mailrec::kTransfer, true, "qrouter", "Beta/Test!!mail.box");
    r.depositServer = server;
    r.depositMessageBytes = bytes;
    r.depositAttachmentBytes = attachmentBytes;
    return r;
  }
  // A record as the hook-id table hands it on.
  static void feed(CCollector* c, CSpoolRec r) {
    // Records refused here do not reach ProcessSpoolEntry, so the hook and qualifier checks in
    // IsInterested take part in every test that feeds records.
    if (c->IsInterested(&r)) c->ProcessSpoolEntry(&r);
  }
  // Update has to come first: it folds what was counted since the last one, and Publish sees only
  // folded values.
  static void cycle(CCollector* c) {
    c->Update();
    c->Publish();
  }
  // A published value; nullopt while there is none.
  static std::optional<double> value(const std::string& name) { return hvtest::statNumber("hvStats", name); }
  // One database cycle into the statistics database, stamped a minute after the one before.
  int writeDb(CCollector* c, bool readOnly = false) {
    OQDatabase db;
    EXPECT_EQ(session_.GetDatabase(db, "halvern/hvstats.qsf", ""), 0u);
    EXPECT_EQ(db.Open(readOnly ? 0x0004 : 0), 0u);
    // The counter moves on even when the write fails or the store is read-only, so no two cycles
    // share a stamp. The tests expect 0 when every value was written and 1 when one was refused.
    return c->WakeupDb(stamp(++cycles_), db);
  }
  // Every sample written so far: statistic name to its values in the order written.
  static std::map<std::string, std::vector<double>> samples() {
    // A name that was not written is absent from the map; looking it up with [] gives an empty
    // list, which fails a comparison instead of throwing.
    std::map<std::string, std::vector<double>> out;
    for (const auto& doc : hvtest::sampleDocs("halvern/hvstats.qsf"))
      for (const auto& [name, v] : doc) out[name].push_back(std::stod(v));
    return out;
  }
  // The sample document of the next write holds one value more and then is full.
  void fillNextDocumentAfter(std::uint32_t values) {
    OQDatabase db;
    ASSERT_EQ(session_.GetDatabase(db, "halvern/hvstats.qsf", ""), 0u);
    ASSERT_EQ(db.Open(), 0u);
    std::string error;
    // Stamped as the next cycle will be, so that its writes go into the same document.
    ASSERT_EQ(WriteStatEntryToDb(session_, 0, hvstatg_detail::nextSampleStamp(stamp(cycles_ + 1)), db,
                                 Controls.GetServerName(), "Filler", "", error),
              1)
        << error;
    // Set after the filler's write, which goes into the same document and could otherwise move the
    // counter. With values = 1 it stands at 46660: one more value is taken, and the following one
    // makes the write fail.
    hvStatEntrySetItemCounter(46661 - values);
  }

  // The stamp of a database cycle, a minute after the one before.
  TIMEDATE stamp(int cycle) const {
    TIMEDATE t = base_;
    t.lo += 6000 * static_cast<std::uint32_t>(cycle);
    return t;
  }

  // Owns the statistics. Tests hold plain pointers to the collectors, which must not be used once
  // TearDown has cleared this.
  std::vector<std::unique_ptr<CStatistic>> stats_;
  // Database cycles so far in this test. writeDb and fillNextDocumentAfter both derive their
  // stamps from it and have to agree on the next one.
  int cycles_ = 0;
  TIMEDATE base_{};
};

TEST_F(MailUnit, TheSizeSummaryPublishesSentAndReceivedAboveItsSizeThresholdAndDeletesThemOtherwise) {
  setNumber("hvStats.Size.Sent.Max", 7);  // left by an earlier run
  auto* c = statistic<CStatMailSize, CCollectorMailSize>({100, 101}, "Size", {}, {0, 1000, 0});
  EXPECT_FALSE(value("Size.Sent.Max")) << "the start's publication deletes what an earlier run left";

  // One message of 1,000 bytes to three recipients, one of 3,000 bytes to one.
  feed(c, sent("Ann Archer/Test", 1000));
  // The received side becomes 1000 three times and 3000 once: 6000 over 4 gives the mean of 1500,
  // against 4000 over 2 on the sent side.
  for (const char* r : {"Bob Baker/Test", "carol@far.example", "Dan Drake/Test"}) feed(c, received(r, 1000));
  feed(c, sent("Bob Baker/Test", 3000));
  feed(c, received("Ann Archer/Test", 3000));
  c->Publish();
  EXPECT_FALSE(value("Size.Sent.Count")) << "records after the last update wait for the next one";
  cycle(c);
  EXPECT_EQ(value("Size.Sent.Max"), 3000);
  EXPECT_EQ(value("Size.Sent.Avg"), 2000);
  EXPECT_EQ(value("Size.Sent.Count"), 2);
  EXPECT_EQ(value("Size.Recv.Max"), 3000);
  EXPECT_EQ(value("Size.Recv.Avg"), 1500);
  EXPECT_EQ(value("Size.Recv.Count"), 4) << "one per recipient, each with the whole message";

  // A period whose largest message equals the threshold, and a quiet one, publish nothing.
  feed(c, sent("Ann Archer/Test", 1000));
  cycle(c);
  // The largest size decides for all three values of a direction. 1000 is not above 1000, so the
  // mean and the count of that one message disappear as well.
  for (const char* name : {"Size.Sent.Max", "Size.Sent.Avg", "Size.Sent.Count", "Size.Recv.Count"})
    EXPECT_FALSE(value(name)) << name;

  // Other hooks, and names no user qualifier takes, count nothing.
  CSpoolRec other = transferred("Beta/Test", 5000);
  EXPECT_EQ(c->IsInterested(&other), 0);
  auto* picky = statistic<CStatMailSize, CCollectorMailSize>({100, 101}, "Picky", {{"Bob*"}});
  feed(picky, sent("Ann Archer/Test", 1000));
  feed(picky, sent("Bob Baker/Test", 2000));
  // A container without lists matches no name, unlike the default lists, which match all.
  auto* none = statistic<CStatMailSize, CCollectorMailSize>({100, 101}, "None", {.none = true});
  feed(none, sent("Bob Baker/Test", 2000));
  cycle(picky);
  cycle(none);
  EXPECT_EQ(value("Picky.Sent.Max"), 2000);
  EXPECT_EQ(value("Picky.Sent.Count"), 1);
  // Slot 1 waits for the database and is not cleared by Publish, so a 0 here shows that the record
  // was not counted at all, rather than counted and withheld.
  EXPECT_EQ(none->Sent().count[1], 0u);

  // A negative threshold publishes every period, zeros included.
  auto* all = statistic<CStatMailSize, CCollectorMailSize>({100, 101}, "All", {}, {0, -1, 0});
  // Start's own publication has already written this: nothing was received, and 0 is above -1.
  EXPECT_EQ(value("All.Recv.Count"), 0);
  EXPECT_EQ(all->Sent().count[2], 0u);

  // Stop deletes the six statistics.
  picky->Stop();
  EXPECT_FALSE(value("Picky.Sent.Max"));
}

TEST_F(MailUnit, WithPublishingOffTheSummaryDeletesButPublishesNothingAndStillWritesItsSamples) {
  // Built by hand because start passes 1 as the publish flag. stats_ takes the ownership.
  auto* stat = new CStatMailSize(hooks({100, 101}), "Quiet", {});
  stats_.emplace_back(stat);
  std::vector<std::string> users{""}, misc{"*"};
  auto* c = static_cast<CCollectorMailSize*>(stat->CreateCollector(
      session_,
      new CQualifierContainer(nullptr, nullptr, &users, nullptr, &misc, &hvstatg_detail::moduleLog()),
      "Quiet", 1, 0, 300));
  c->Start();
  // Set after Start, whose publication would have deleted it.
  setNumber("hvStats.Quiet.Sent.Max", 9);
  feed(c, sent("Ann Archer/Test", 1200));
  c->Update();
  c->Publish();
  EXPECT_FALSE(value("Quiet.Sent.Count"));
  EXPECT_EQ(published("Quiet.Sent.Max"), "9") << "a value above its threshold is not published, nor deleted";
  feed(c, sent("Ann Archer/Test", 100));  // not above the threshold of 100
  c->SetThresholds(0, 100, 0);
  cycle(c);
  EXPECT_FALSE(value("Quiet.Sent.Max")) << "deleted whatever the publish flag";
  ASSERT_EQ(writeDb(c), 0);
  auto s = samples();
  // Both periods are in this one sample, since publishing leaves the database share alone: the
  // larger of 1200 and 100, and a count of 2. Neither the publish flag nor the threshold holds a
  // sample back.
  EXPECT_EQ(s["Quiet.Sent.Max"], std::vector<double>{1200});
  EXPECT_EQ(s["Quiet.Sent.Count"], std::vector<double>{2});
  EXPECT_EQ(s["Quiet.Recv.Count"], std::vector<double>{0});
}

TEST_F(MailUnit, TheWakeUpPublishesOncePerCallAndMovesTheDueTimeOneInterval) {
  auto* c = statistic<CStatMailSize, CCollectorMailSize>({100, 101}, "Timed", {}, {0, -1, 0});
  const std::int64_t due = c->GetDueTime();
  feed(c, sent("Ann Archer/Test", 10));
  c->Update();
  std::int64_t now = due;
  c->Wakeup(&now);
  EXPECT_EQ(c->GetDueTime(), due) << "not yet: the due time itself is not later";
  // The 0 comes from the start's publication, which the size limit of -1 lets through; the folded
  // message is still waiting.
  EXPECT_EQ(value("Timed.Sent.Count"), 0);
  // This is more than 33 intervals late, yet one call publishes once and adds a single 300. The
  // next call with the same time is therefore still due and brings the sum to 600.
  now = due + 10000;
  c->Wakeup(&now);
  EXPECT_EQ(value("Timed.Sent.Count"), 1);
  EXPECT_EQ(c->GetDueTime(), due + 300);
  feed(c, sent("Ann Archer/Test", 10));
  feed(c, sent("Ann Archer/Test", 10));
  c->Update();
  c->Wakeup(&now);
  EXPECT_EQ(value("Timed.Sent.Count"), 2);
  EXPECT_EQ(c->GetDueTime(), due + 600);
}

TEST_F(MailUnit, TheUserReportKeepsEverySenderAndRecipientApartUntilItStops) {
  auto* c = statistic<CStatMailSizeUserRpt, CCollectorMailSizeUserRpt>({100, 101}, "Users");
  feed(c, sent("Ann Archer/Test", 1000));
  feed(c, received("Bob Baker/Test", 1000));
  feed(c, received("carol@far.example", 1000));
  feed(c, sent("Bob Baker/Test", 2000));
  feed(c, received("Ann Archer/Test", 2000));
  cycle(c);
  // The direction is part of the key: two senders and three recipients make five, though two names
  // occur on both sides.
  EXPECT_EQ(c->KeyCount(), 5u);
  EXPECT_EQ(value("Users.Sent.Ann Archer/Test.Max"), 1000);
  EXPECT_EQ(value("Users.Received.Ann Archer/Test.Count"), 1) << "a user who sends and receives has two keys";
  EXPECT_EQ(value("Users.Sent.Bob Baker/Test.Avg"), 2000);
  EXPECT_EQ(value("Users.Received.carol@far.example.Count"), 1);
  ASSERT_EQ(writeDb(c), 0);

  // A quiet key loses its statistics but stays, and is written as zeros.
  feed(c, sent("Ann Archer/Test", 500));
  cycle(c);
  EXPECT_EQ(value("Users.Sent.Ann Archer/Test.Max"), 500);
  EXPECT_FALSE(value("Users.Sent.Bob Baker/Test.Max"));
  EXPECT_EQ(c->KeyCount(), 5u);
  ASSERT_EQ(writeDb(c), 0);
  // The second write stores 0 for the sender who was quiet, so each known key gets a value in
  // every cycle.
  auto s = samples();
  EXPECT_EQ(s["Users.Sent.Bob Baker/Test.Max"], (std::vector<double>{2000, 0}));
  EXPECT_EQ(s["Users.Sent.Ann Archer/Test.Count"], (std::vector<double>{1, 1}));
  EXPECT_EQ(s.size(), 15u) << "three values for each of the five keys";

  c->Stop();
  EXPECT_EQ(c->KeyCount(), 0u);
  EXPECT_FALSE(value("Users.Sent.Ann Archer/Test.Max"));
}

TEST_F(MailUnit, TheServerReportCountsTransfersPerDestinationTheUserQualifiersChoose) {
  // The user qualifiers are matched here against the server the message goes to.
  auto* c = statistic<CStatMailSizeRpt, CCollectorMailSizeRpt>({103}, "Servers", {{"Beta*"}});
  feed(c, transferred("Beta/Test", 4000));
  feed(c, transferred("Beta/Test", 2000));
  feed(c, transferred("Gamma/Test", 9000));
  // The name would pass the qualifier, so the refusal comes from the hook alone.
  CSpoolRec recipient = received("Beta/Test", 1);
  EXPECT_EQ(c->IsInterested(&recipient), 0) << "not one of its hooks";
  cycle(c);
  EXPECT_EQ(value("Servers.Outgoing.Beta/Test.Max"), 4000);
  EXPECT_EQ(value("Servers.Outgoing.Beta/Test.Avg"), 3000);
  EXPECT_EQ(value("Servers.Outgoing.Beta/Test.Count"), 2);
  // A refused server gets no entry, not even one of zeros.
  EXPECT_EQ(c->Stream("Outgoing.Gamma/Test"), nullptr);
}

TEST_F(MailUnit, TheVolumeJudgesBytesAndMessagesApartAndHolds64BitTotals) {
  // Publishing takes more than 1 message or more than 1000 bytes, each for its own value. Beta
  // reaches 2 and exactly 1000, Gamma 1 and 1001, so each server passes just one of the two tests.
  auto* c = statistic<CStatMailVol, CCollectorMailVol>({103}, "Vol", {}, {1, 1000, 0});
  feed(c, transferred("Beta/Test", 500));
  feed(c, transferred("Beta/Test", 500));
  feed(c, transferred("Gamma/Test", 1001));
  cycle(c);
  EXPECT_FALSE(value("Vol.Beta/Test.Volume")) << "1,000 bytes are not above 1,000";
  EXPECT_EQ(value("Vol.Beta/Test.Count"), 2);
  EXPECT_EQ(value("Vol.Gamma/Test.Volume"), 1001);
  EXPECT_FALSE(value("Vol.Gamma/Test.Count")) << "one message is not above one";

  // Each size fits 32 bits, whose limit is 4,294,967,295, but the sum of 6,000,000,000 does not.
  feed(c, transferred("Beta/Test", 3000000000u));
  feed(c, transferred("Beta/Test", 3000000000u));
  cycle(c);
  EXPECT_EQ(value("Vol.Beta/Test.Volume"), 6e9);
  EXPECT_FALSE(value("Vol.Gamma/Test.Volume")) << "a quiet server loses its statistics";
  ASSERT_EQ(writeDb(c), 0);
  auto s = samples();
  // The sample adds up both periods, 1000 + 6,000,000,000, including the 1000 bytes that the
  // threshold kept from being published.
  EXPECT_EQ(s["Vol.Beta/Test.Volume"], std::vector<double>{6000001000});
  EXPECT_EQ(s["Vol.Gamma/Test.Count"], std::vector<double>{1});

  CSpoolRec nobody = transferred("Beta/Test", 1);
  auto* picky = statistic<CStatMailVol, CCollectorMailVol>({103}, "Picky", {{"Gamma*"}});
  EXPECT_EQ(picky->IsInterested(&nobody), 0);
  c->Stop();
  EXPECT_EQ(c->KeyCount(), 0u);
  EXPECT_FALSE(value("Vol.Beta/Test.Count"));
}

TEST_F(MailUnit, AttachmentTypesCountWhatTheQualifiersChooseWhateverComesFirst) {
  auto* all = statistic<CStatMailAttType, CCollectorMailAttType>({100}, "Types", {}, {0, 1000, 0});
  // Types are joined without regard to case: PDF and pdf give 2 attachments and 1000 + 500 bytes.
  feed(all, sent("Ann Archer/Test", 2000, {{"PDF", {1000, 1}}, {"pdf", {500, 1}}, {"", {7, 1}}}));
  CSpoolRec plain = sent("Ann Archer/Test", 10);
  EXPECT_EQ(all->IsInterested(&plain), 0);
  cycle(all);
  EXPECT_EQ(value("Types.pdf.Count"), 2);
  EXPECT_EQ(value("Types.pdf.Size"), 1500);
  EXPECT_EQ(value("Types..Count"), 1) << "a name without a point has the empty type";
  EXPECT_FALSE(value("Types..Size")) << "7 bytes are below the size threshold";

  // Types the qualifiers refuse are skipped: those after them still count.
  auto* some = statistic<CStatMailAttType, CCollectorMailAttType>({100}, "Some", {{""}, {"doc", "zip"}});
  // From the two messages doc gets 200 + 50 bytes and 2 + 1 attachments. The refused bmp must only
  // be passed over; stopping there would lose doc and zip.
  feed(some, sent("Ann Archer/Test", 900, {{"bmp", {100, 1}}, {"doc", {200, 2}}, {"zip", {300, 1}}}));
  feed(some, sent("Ann Archer/Test", 900, {{"doc", {50, 1}}, {"xls", {60, 1}}}));
  cycle(some);
  EXPECT_EQ(value("Some.doc.Count"), 3);
  EXPECT_EQ(value("Some.doc.Size"), 250);
  EXPECT_EQ(value("Some.zip.Count"), 1);
  EXPECT_EQ(some->Find("bmp"), nullptr);
  EXPECT_EQ(some->Find("xls"), nullptr);

  // The size against its threshold, the count on its own; a quiet type keeps its entry.
  feed(all, sent("Ann Archer/Test", 2000, {{"pdf", {1000, 1}}, {"zip", {1001, 1}}}));
  cycle(all);
  EXPECT_FALSE(value("Types.pdf.Size"));
  EXPECT_EQ(value("Types.pdf.Count"), 1);
  EXPECT_EQ(value("Types.zip.Size"), 1001);
  cycle(all);
  EXPECT_FALSE(value("Types.pdf.Count"));
  EXPECT_EQ(all->KeyCount(), 3u);
  all->Stop();
  EXPECT_EQ(all->KeyCount(), 0u);
}

TEST_F(MailUnit, DeliveryPublishesWhatItsFlagAndThresholdAsk) {
  const struct {
    int report;
    std::uint32_t threshold;
    bool over, times;
  } cases[] = {{1, CCollectorMailDel::kNoThreshold, false, true}, {0, 10, true, false}, {1, 10, true, true}};
  int n = 0;
  for (const auto& k : cases) {
    // Each case has its own name, so values left by one cannot satisfy the next.
    const std::string name = "Del" + std::to_string(++n);
    // No record is fed: starting already publishes the zeros of what the flag and the threshold
    // turn on.
    start<CCollectorMailDel>(
        std::make_unique<CStatMailDel>(hooks({102}), name, std::vector<std::string>{}, k.report), {},
        {0, 0, static_cast<int>(k.threshold)});
    // The count needs a threshold and the three times need the report flag; neither depends on the
    // other.
    EXPECT_EQ(value(name + ".CountOver").has_value(), k.over) << name;
    for (const char* v : {".Avg", ".Max", ".Min"})
      EXPECT_EQ(value(name + v).has_value(), k.times) << name << v;
  }
}

TEST_F(MailUnit, DeliveryTimesPerOriginatingServerAndForAll) {
  auto* c = start<CCollectorMailDel>(
      std::make_unique<CStatMailDel>(hooks({102}), "Delivery", std::vector<std::string>{}, 1), {}, {0, 0, 4});
  feed(c, delivered("Hub1/Acme", 100));
  feed(c, delivered("Hub1/Acme", 200));
  // An update between the records sends them through two folds: 150 over two and 600 over one give
  // 300 for this server, the same as one fold would.
  c->Update();
  feed(c, delivered("Hub1/Acme", 600));
  feed(c, delivered("Hub2/Acme", 60));
  feed(c, delivered("HUB1/ACME", 1));
  cycle(c);
  for (const char* prefix : {"Delivery.", "Delivery.Hub1/Acme."}) {
    const std::string p = prefix;
    EXPECT_EQ(value(p + "Max"), 600) << p;
    EXPECT_EQ(value(p + "CountOver"), 1) << p << "600 s are over 4 minutes";
  }
  EXPECT_EQ(value("Delivery.Hub1/Acme.Avg"), 300);
  EXPECT_EQ(value("Delivery.Hub1/Acme.Min"), 100);
  // All five deliveries count: (100 + 200 + 600 + 60 + 1) / 5 = 192.2. A missing value turns into
  // -1 and fails the comparison.
  EXPECT_NEAR(value("Delivery.Avg").value_or(-1), 192.2, 1e-9);
  EXPECT_EQ(value("Delivery.Min"), 1);
  EXPECT_EQ(value("Delivery.Hub2/Acme.Max"), 60);
  EXPECT_FALSE(value("Delivery.Hub2/Acme.CountOver")) << "a server's count of none is deleted";
  ASSERT_NE(c->Server("HUB1/ACME"), nullptr) << "server names that differ in case are two servers";
  EXPECT_EQ(c->Server("HUB1/ACME")->max[1], 1u);
  EXPECT_EQ(c->Server("Hub1/Acme")->max[1], 600u);

  // A quiet period: zeros for the totals and the servers' times, no server count.
  cycle(c);
  EXPECT_EQ(value("Delivery.CountOver"), 0);
  EXPECT_EQ(value("Delivery.Avg"), 0);
  EXPECT_EQ(value("Delivery.Hub1/Acme.Max"), 0);
  EXPECT_FALSE(value("Delivery.Hub1/Acme.CountOver"));
  c->Stop();
  for (const char* gone : {"Delivery.Avg", "Delivery.Min", "Delivery.CountOver", "Delivery.Hub1/Acme.Max"})
    EXPECT_FALSE(value(gone)) << gone;
}

TEST_F(MailUnit, TheAttachmentShareOfAllServersIsPublishedAlwaysThatOfOneAboveTheThreshold) {
  auto* c = statistic<CStatMailPerAtt, CCollectorMailPerAtt>({103}, "Share", {}, {0, 0, 50});
  // Beta has 1 of 2 with attachments, Gamma 51 of 100. Together 52 of 102 are 50.98 percent,
  // published as 50 although that is not above the threshold.
  feed(c, transferred("Beta/Test", 100, 40));
  feed(c, transferred("Beta/Test", 100, 0));
  for (int i = 0; i < 100; ++i) feed(c, transferred("Gamma/Test", 100, i < 51 ? 10 : 0));
  cycle(c);
  EXPECT_FALSE(value("Share.Beta/Test")) << "50 is not above 50";
  EXPECT_EQ(value("Share.Gamma/Test"), 51);
  EXPECT_EQ(value("Share"), 50) << "52 of 102, truncated";
  EXPECT_EQ(c->GetValue(), 50);
  ASSERT_EQ(writeDb(c), 0);

  // Attachments of no bytes are none; a quiet period publishes 0 for all and deletes the servers'.
  auto* quarter = statistic<CStatMailPerAtt, CCollectorMailPerAtt>({103}, "Quarter");
  feed(quarter, transferred("Beta/Test", 100, 5));
  for (int i = 0; i < 3; ++i) feed(quarter, transferred("Beta/Test", 100, 0));
  cycle(quarter);
  EXPECT_EQ(value("Quarter.Beta/Test"), 25);
  cycle(c);
  EXPECT_EQ(value("Share"), 0);
  EXPECT_FALSE(value("Share.Gamma/Test"));
  // The one database write came before the quiet cycle, so each name has a single value. Beta's 50
  // is there although the threshold kept it from being published.
  auto s = samples();
  EXPECT_EQ(s["Share"], std::vector<double>{50}) << "the totals' sample carries the statistic's name alone";
  EXPECT_EQ(s["Share.Beta/Test"], std::vector<double>{50});
  c->Stop();
  EXPECT_FALSE(value("Share"));
}

TEST_F(MailUnit, DomainsCountOutgoingPerRecipientAndIncomingOncePerMessage) {
  // Reference 100 brings the sent records, whose sender's domain counts as incoming; 101 brings
  // one record per recipient, whose domain counts as outgoing. The free texts select domains, and
  // a count needs more than 5 messages to be published.
  auto* c = statistic<CStatMailDomain, CCollMailDomain>({101, 100}, "Dom", {{""}, {"*.example"}}, {5, 0, 0});
  // A message from outside to three recipients of one domain: once in, three times out.
  feed(c, sent("news@Far.Example", 2000));
  for (const char* r : {"a@Test.EXAMPLE", "b@test.example", "c@test.example"}) feed(c, received(r, 2000));
  // Names without a domain, and a domain the qualifiers refuse, count nothing.
  feed(c, received("dave", 10));
  CSpoolRec bare = received("eve@", 10);
  // The record passes the first check; that it has no domain is found out only in processing,
  // which then counts nothing.
  EXPECT_EQ(c->IsInterested(&bare), 1);
  feed(c, bare);
  feed(c, received("x@other.org", 10));
  for (int i = 0; i < 6; ++i) feed(c, received("q@six.example", 1));
  for (int i = 0; i < 5; ++i) feed(c, received("q@five.example", 1));
  cycle(c);
  EXPECT_EQ(value("Dom.Incoming.far.example.Count"), std::nullopt) << "one message is not above five";
  EXPECT_EQ(value("Dom.Incoming.far.example.Size"), 2000);
  EXPECT_EQ(value("Dom.Outgoing.test.example.Size"), 6000);
  EXPECT_EQ(value("Dom.Outgoing.six.example.Count"), 6);
  EXPECT_FALSE(value("Dom.Outgoing.five.example.Count"));
  EXPECT_EQ(c->Find("other.org"), nullptr);
  const auto* far = c->Find("far.example");
  ASSERT_NE(far, nullptr);
  // The count limit kept this message from being published, yet it is still held for the database.
  EXPECT_EQ(far->value[CCollMailDomain::kIncomingCount].db, 1u);
  EXPECT_EQ(far->value[CCollMailDomain::kOutgoingCount].db, 0u);
  EXPECT_EQ(c->Find("test.example")->value[CCollMailDomain::kIncomingCount].db, 0u);
  EXPECT_EQ(c->Find("test.example")->value[CCollMailDomain::kOutgoingCount].db, 3u);

  // Without sent-mail records only the outgoing side counts; a quiet domain keeps its entry.
  auto* out = statistic<CStatMailDomain, CCollMailDomain>({101}, "Out");
  for (const char* r : {"a@x.example", "b@x.example"}) feed(out, received(r, 100));
  cycle(out);
  EXPECT_EQ(value("Out.Outgoing.x.example.Count"), 2);
  EXPECT_FALSE(value("Out.Incoming.x.example.Count"));
  cycle(out);
  EXPECT_FALSE(value("Out.Outgoing.x.example.Count"));
  EXPECT_EQ(out->KeyCount(), 1u);
  out->Stop();
  EXPECT_EQ(out->KeyCount(), 0u);
}

// A database cycle that fails part way through a key's values: what was written before the failure is not
// written again, what was not goes with the next cycle, and nothing is lost.
TEST_F(MailUnit, AWriteFailingInTheMiddleOfAKeyWritesNothingTwice) {
  // The totals are what all samples of a name must add up to after the last cycle. make is handed
  // the fixture because the lambdas capture nothing.
  struct Case {
    const char* name;
    std::uint32_t written;  // values that still fit the document
    std::function<CCollector*(MailUnit&)> make;
    std::map<std::string, double> totals;
  };
  // The limits place the failure inside a key: after 1 of Vol's 2 values per server, after 3 with
  // 2 per type, after 2 of the domain's 4, after 6 with 4 for the totals and 4 for the server.
  // Share has one value per key and breaks off between keys.
  const std::vector<Case> cases = {
      {"Vol",
       1,
       [](MailUnit& t) {
         auto* c = t.statistic<CStatMailVol, CCollectorMailVol>({103}, "Vol");
         feed(c, transferred("Beta/Test", 700));
         feed(c, transferred("Gamma/Test", 300));
         return c;
       },
       {{"Vol.Beta/Test.Volume", 700},
        {"Vol.Beta/Test.Count", 1},
        {"Vol.Gamma/Test.Volume", 300},
        {"Vol.Gamma/Test.Count", 1}}},
      {"Types",
       3,
       [](MailUnit& t) {
         auto* c = t.statistic<CStatMailAttType, CCollectorMailAttType>({100}, "Types");
         feed(c, sent("Ann Archer/Test", 10, {{"doc", {40, 2}}, {"pdf", {90, 1}}}));
         return c;
       },
       {{"Types.doc.Size", 40}, {"Types.doc.Count", 2}, {"Types.pdf.Size", 90}, {"Types.pdf.Count", 1}}},
      {"Dom",
       2,
       [](MailUnit& t) {
         // Sender and recipient have the same domain, so one key carries all four values.
         auto* c = t.statistic<CStatMailDomain, CCollMailDomain>({101, 100}, "Dom");
         feed(c, sent("x@a.example", 50));
         feed(c, received("y@a.example", 50));
         return c;
       },
       {{"Dom.Outgoing.a.example.Size", 50},
        {"Dom.Outgoing.a.example.Count", 1},
        {"Dom.Incoming.a.example.Size", 50},
        {"Dom.Incoming.a.example.Count", 1}}},
      {"Del",
       6,
       [](MailUnit& t) {
         // Both times, 100 and 300 seconds, are over the threshold of 1 minute, so the count is 2
         // for the totals and for the single server.
         auto* c = t.start<CCollectorMailDel>(
             std::make_unique<CStatMailDel>(hooks({102}), "Del", std::vector<std::string>{}, 1), {},
             {0, 0, 1});
         feed(c, delivered("Hub/Acme", 100));
         feed(c, delivered("Hub/Acme", 300));
         return c;
       },
       {{"Del.CountOver", 2},
        {"Del.Avg", 200},
        {"Del.Max", 300},
        {"Del.Min", 100},
        {"Del.Hub/Acme.CountOver", 2},
        {"Del.Hub/Acme.Avg", 200},
        {"Del.Hub/Acme.Max", 300},
        {"Del.Hub/Acme.Min", 100}}},
      {"Share",
       1,
       [](MailUnit& t) {
         auto* c = t.statistic<CStatMailPerAtt, CCollectorMailPerAtt>({103}, "Share");
         // One of two messages has attachments: 50 in total, 100 for Beta and 0 for Gamma, whose
         // zero has to be written too.
         feed(c, transferred("Beta/Test", 10, 5));
         feed(c, transferred("Gamma/Test", 10, 0));
         return c;
       },
       {{"Share", 50}, {"Share.Beta/Test", 100}, {"Share.Gamma/Test", 0}}},
  };
  for (const Case& k : cases) {
    CCollector* c = k.make(*this);
    // Update is enough here, because the database write takes its own share and does not depend on
    // Publish.
    c->Update();
    // Has to come directly before the write, since it prepares the document for the very next
    // stamp.
    fillNextDocumentAfter(k.written);
    EXPECT_EQ(writeDb(c), 1) << k.name;
    // A store opened read-only refuses the first value and changes nothing.
    EXPECT_EQ(writeDb(c, true), 1) << k.name;
    EXPECT_EQ(writeDb(c), 0) << k.name;
    const auto s = samples();
    for (const auto& [name, total] : k.totals) {
      const auto found = s.find(name);
      // A missing name counts as lost even when its total is 0, which the sum alone would not
      // show.
      ASSERT_NE(found, s.end()) << name;
      double sum = 0;
      int nonzero = 0;
      for (double v : found->second) {
        sum += v;
        if (v != 0) ++nonzero;
      }
      // A lost value makes the sum too small and a repeated one too large: Del.Max written twice
      // would give 600.
      EXPECT_EQ(sum, total) << name;
      EXPECT_LE(nonzero, 1) << name << " written twice";
    }
  }
}

// The size statistics go on after a failed write and clear what they could not write.
TEST_F(MailUnit, TheSizeSummaryWritesItsOtherValuesAfterAFailedOne) {
  auto* c = statistic<CStatMailSize, CCollectorMailSize>({100, 101}, "Size");
  feed(c, sent("Ann Archer/Test", 800));
  c->Update();
  // The document takes Sent.Max and refuses what follows, Sent.Count among it.
  fillNextDocumentAfter(1);
  EXPECT_EQ(writeDb(c), 1);
  EXPECT_EQ(c->Sent().count[1], 0u) << "cleared all the same";
  EXPECT_EQ(writeDb(c), 0);
  auto s = samples();
  // The second write finds cleared values, so the maximum gets 800 and then 0, while the count has
  // just the 0: its 1 from the failed cycle does not come back, unlike in the keyed collectors
  // above.
  EXPECT_EQ(s["Size.Sent.Max"], (std::vector<double>{800, 0}));
  EXPECT_EQ(s["Size.Sent.Count"], std::vector<double>{0});
}
}  // namespace
