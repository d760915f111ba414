// Two real servers whose routers carry memos between them and out to the internet: Alpha's processes load
// the API monitor's extension and Alpha runs the statistics task with one statistic of every mail type.
// Memos from Beta's person reach Alpha after a wait at Beta (delivery times), memos from Alpha go to a
// person on each server and to internet addresses of two domains with attachments of several types, and one
// comes from outside to three recipients. The samples add up to what was routed; thresholds, quiet periods
// and the keys of each table show in what is published. Every process runs a hundred times fast on one
// time line. Under ctest each case is its own process with its own servers, so the one case shows all.
#include <gtest/gtest.h>
#include <hvnrt/hvBPMStatDef.h>
#include <hvnrt/hvmemo.h>
#include <hvnrt/hvpmstat.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/clock.h"
#include "os/env.h"
#include "statg_fixture.h"
#include "testing/hive.h"
#include "testing/servers.h"
#include "testing/statistics.h"

namespace {
namespace qa = quillo::admin;
constexpr const char* kAnn = "CN=Ann Archer/O=Test";  // on Alpha
constexpr const char* kBob = "CN=Bob Baker/O=Test";   // on Beta
const std::string kHalvern = "Software\\Tarnwell\\Halvern\\";

const bool kFastClock = hvtest::startFastClock("100");

class MailServer : public hvtest::ServerPairTest {
 protected:
  // Network waits follow the time factor: two real seconds for a call; five for the tasks to stop.
  MailServer()
      : ServerPairTest({{"ServerTasks", "router"},
                        {"RouterInterval", "50"},
                        {"TaskIdleYield", "5"},
                        {"NetTimeout", "200000"},
                        {"ServerShutdownWait", "500"}}) {}

  void SetUp() override {
    ASSERT_TRUE(kFastClock);
    ServerPairTest::SetUp();
    if (HasFatalFailure()) return;
    // Only Alpha's processes load the extension, so that every record the task reads is Alpha's.
    std::ofstream(alpha().ini(), std::ios::app) << "EXTMGR_ADDINS=nhvapimn\n";
    os::env::unset("QUILLO_NO_EXTENSIONS");
    logs_ = rootPath() + "/logs";
    hvtest::writeStatisticsSettings(rootPath(), alpha().dataDir());
    const std::string gen = kHalvern + "Performance Manager\\Stat Generator";
    ASSERT_TRUE(hvtest::writeHiveNumber(gen, "CheckForNewStats", 60));
    ASSERT_TRUE(hvtest::writeHiveText(gen, "LogLevel", "3"));

    for (hvtest::Server* s : {&alpha(), &beta()}) {
      const std::string names = s->dataDir() + "/names.qsf";
      ASSERT_EQ(qa::AddPerson(names, kAnn, "", "", kAlpha, "mail/ann", ""), 0);
      ASSERT_EQ(qa::AddPerson(names, kBob, "", "", kBeta, "mail/bob", ""), 0);
      std::filesystem::create_directories(s->dataDir() + "/mail");
    }
    ASSERT_EQ(qa::CreateMailFile(alpha().dataDir() + "/mail/ann.qsf", kAnn), 0u);
    ASSERT_EQ(qa::CreateMailFile(beta().dataDir() + "/mail/bob.qsf", kBob), 0u);
    const std::string data = alpha().dataDir();
    std::filesystem::create_directories(data + "/halvern");
    ASSERT_EQ(qa::CreateDatabase(data + "/hvmail.qsf", "HV Temp Mail",
                                 hvtest::sourceFile("setup/designs/hvmail.json")),
              0u);
    ASSERT_EQ(qa::CreateDatabase(data + "/halvern/hvstats.qsf", "HV Statistics",
                                 hvtest::sourceFile("setup/designs/hvstats.json")),
              0u);
    ASSERT_EQ(qa::CreateDatabase(data + "/halvern/hvpmstat.qsf", "HV Statistic Definitions",
                                 statgtest::definitionsDesign()),
              0u);
  }
  void TearDown() override {
    store_.reset();
    if (session_) session_->Term();
    session_.reset();
    ServerPairTest::TearDown();
  }

  CHvpmstat& store() {
    if (!session_) {
      session_ = std::make_unique<OQQuilloSession>();
      EXPECT_EQ(session_->Initialize(801, 0, nullptr, 1, alpha().ini().c_str()), 0u);
      store_ = std::make_unique<CHvpmstat>(*session_);
    }
    return *store_;
  }
  void define(const std::string& name, HVBPM_STAT_TYPE type, const std::vector<std::string>& misc = {},
              int count = 0, int size = 0, int threshold = 0) {
    hvBPMStatDef d = statgtest::definition(name, type);
    d.setMiscQuals(misc);
    d.setCntThreshold(count);
    d.setSizeThreshold(size);
    d.setThreshold(threshold);
    if (type == HVBPM_MAIL_DELIVERY) d.setMailDeliveryRpt(1);
    std::vector<std::string> errors;
    ASSERT_EQ(store().addStatDef(d, errors, 0), 0) << (errors.empty() ? name : errors.front());
  }

  std::string taskLog() const {
    std::ifstream in(logs_ + "/hvstatg.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A memo of Bob's in Beta's mailbox, written there while Beta is down, as his client would deposit it.
  void depositAtBeta(const std::string& subject) {
    QDBHANDLE box = 0;
    ASSERT_EQ(QSFDbOpen((beta().dataDir() + "/mail.box").c_str(), &box), 0);
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(box, &n), 0);
    QSFItemSetText(n, "Form", "Memo", 0xFFFF);
    QSFItemSetText(n, "From", kBob, 0xFFFF);
    QSFItemSetText(n, "Subject", subject.c_str(), 0xFFFF);
    QSFItemSetText(n, "Body", "From Beta.", 0xFFFF);
    QSFItemSetText(n, "DeliveryReport", "N", 0xFFFF);
    QSFItemCreateTextList(n, "Recipients", kAnn, 0xFFFF);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
    QSFDbClose(box);
  }
  std::string attachment(const std::string& name, std::size_t bytes) {
    const std::string path = rootPath() + "/files/" + name;
    std::filesystem::create_directories(rootPath() + "/files");
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    return path;
  }
  // A memo through the suite's mail database and Alpha's router, without reports.
  void send(const std::string& from, const char* to, const std::string& attach) {
    char sender[256];
    std::snprintf(sender, sizeof sender, "%s", from.c_str());
    char subject[] = "Statistics";
    char error[256] = "";
    ASSERT_EQ(SendMemo(sender, to, "", subject, "the body", attach.c_str(), "", kAlpha, "hvmail.qsf",
                       "Alpha/Test", 0, error, 0),
              0)
        << error;
  }

  // A published value of "hvStats"; nullopt while there is none.
  static std::optional<double> value(const std::string& name) { return hvtest::statNumber("hvStats", name); }
  // Every sample of a statistic written so far, in the order written.
  std::vector<double> samples(const std::string& name) {
    std::vector<double> out;
    for (const auto& doc : hvtest::sampleDocs(alpha().dataDir() + "/halvern/hvstats.qsf"))
      for (const auto& [n, v] : doc)
        if (n == name) out.push_back(std::stod(v));
    return out;
  }
  double total(const std::string& name) {
    double sum = 0;
    for (double v : samples(name)) sum += v;
    return sum;
  }
  double largest(const std::string& name) {
    const auto all = samples(name);
    return all.empty() ? -1 : *std::max_element(all.begin(), all.end());
  }
  bool totals(const std::map<std::string, double>& wanted, std::string& differs) {
    for (const auto& [name, v] : wanted)
      if (total(name) != v) {
        differs = name + " is " + std::to_string(total(name)) + ", not " + std::to_string(v);
        return false;
      }
    return true;
  }

  std::unique_ptr<OQQuilloSession> session_;
  std::unique_ptr<CHvpmstat> store_;
  std::string logs_;
};

TEST_F(MailServer, EveryMailStatisticCountsWhatTheRoutersCarry) {
  define("Mail.Size", HVBPM_MAIL_SIZE_SUMMARY);
  define("Mail.Users", HVBPM_MAIL_SIZE_USER_REPORT);
  define("Mail.Servers", HVBPM_MAIL_SIZE_SERVER_REPORT);
  define("Mail.Volume", HVBPM_MAIL_SERVER_VOLUME, {}, 0, 100000);
  define("Mail.Types", HVBPM_MAIL_ATTACH_TYPE, {"doc", "zip"});
  define("Mail.AllTypes", HVBPM_MAIL_ATTACH_TYPE, {"*"}, 0, 1000);
  define("Mail.Delivery", HVBPM_MAIL_DELIVERY);  // any second over no minute
  define("Mail.Share", HVBPM_MAIL_ATTACH_PERCENT);
  define("Mail.Domains", HVBPM_MAIL_DOMAIN, {"*"});
  store_.reset();
  session_->Term();
  session_.reset();

  // Two memos of Bob's wait at Beta, which is down, before its router carries them to Alpha.
  depositAtBeta("first");
  depositAtBeta("second");
  TIMEDATE deposited{};
  qcTimeNow(&deposited);
  ASSERT_TRUE(alpha().start());
  EXPECT_NE(alpha().console("load HVSTATG").find("loaded"), std::string::npos);
  ASSERT_TRUE(hvtest::waitFor([&] { return taskLog().find("Initialization Complete") != std::string::npos; }))
      << taskLog();
  // The routers stamp their ranges on the platform's clock.
  ASSERT_TRUE(hvtest::waitFor([&] {
    TIMEDATE now{};
    qcTimeNow(&now);
    return qcTimeDiff(&now, &deposited) >= 2;
  }));
  ASSERT_TRUE(beta().start());
  ASSERT_TRUE(hvtest::waitFor([&] { return total("Mail.Delivery.Beta/Test.CountOver") == 2; }, 60000))
      << taskLog();

  // From Ann to a person on each server and to two internet domains, with five attachments; from outside to
  // three recipients.
  std::string files;
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::size_t>>{{"Report.PDF", 1000},
                                                                                    {"minutes.pdf", 500},
                                                                                    {"pic.bmp", 300},
                                                                                    {"notes.doc", 200},
                                                                                    {"data.zip", 400}})
    files += (files.empty() ? "" : ",") + attachment(name, bytes);
  send(kAnn, "Ann Archer/Test, Bob Baker/Test, carol@test.example, zed@Far.Example", files);
  send("news@Far.Example", "Ann Archer/Test, dan@test.example, eve@test.example", "");
  // The single records' values are out for one period.
  EXPECT_TRUE(hvtest::waitFor([] { return value("Mail.AllTypes.pdf.Size") == 1500; })) << taskLog();
  EXPECT_EQ(value("Mail.AllTypes.bmp.Count"), 1);
  EXPECT_FALSE(value("Mail.AllTypes.bmp.Size")) << "300 bytes are not above the size threshold";
  EXPECT_FALSE(value("Mail.Volume.Beta/Test.Volume")) << "below 100,000 bytes";

  // What the samples add up to once every record is in.
  const std::map<std::string, double> wanted = {
      {"Mail.Size.Sent.Count", 4},  // Bob's two, Ann's and the one from outside
      {"Mail.Size.Recv.Count", 9},  // one per recipient
      {"Mail.Users.Sent.Bob Baker/Test.Count", 2},
      {"Mail.Users.Sent.Ann Archer/Test.Count", 1},
      {"Mail.Users.Sent.news@Far.Example.Count", 1},
      {"Mail.Users.Received.Ann Archer/Test.Count", 4},
      {"Mail.Users.Received.carol@test.example.Count", 1},
      {"Mail.Servers.Outgoing.Beta/Test.Count", 1},
      {"Mail.Volume.Beta/Test.Count", 1},
      {"Mail.Types.doc.Size", 200},
      {"Mail.Types.doc.Count", 1},
      {"Mail.Types.zip.Size", 400},
      {"Mail.AllTypes.pdf.Size", 1500},
      {"Mail.AllTypes.pdf.Count", 2},
      {"Mail.AllTypes.bmp.Size", 300},
      {"Mail.Delivery.CountOver", 2},
      {"Mail.Domains.Outgoing.test.example.Count", 3},
      {"Mail.Domains.Outgoing.far.example.Count", 1},
      {"Mail.Domains.Incoming.far.example.Count", 1},  // once for the message, not once per recipient
      {"Mail.Domains.Incoming.test.example.Count", 0},
  };
  std::string differs;
  EXPECT_TRUE(hvtest::waitFor([&] { return totals(wanted, differs); }, 60000)) << differs << "\n"
                                                                               << taskLog();
  EXPECT_GE(largest("Mail.Volume.Beta/Test.Volume"), 2400);
  EXPECT_GE(largest("Mail.Size.Sent.Max"), 2400);
  EXPECT_GE(largest("Mail.Delivery.Beta/Test.Min"), 2) << "the memos waited at Beta";
  EXPECT_EQ(largest("Mail.Share.Beta/Test"), 100);
  EXPECT_TRUE(samples("Mail.Types.bmp.Count").empty()) << "a type the qualifiers refuse is not kept";
  EXPECT_TRUE(samples("Mail.Types.pdf.Count").empty());

  // A quiet period: the counted keys lose their statistics, the totals that are always out show 0.
  EXPECT_TRUE(hvtest::waitFor([] {
    for (const char* name :
         {"Mail.Size.Sent.Max", "Mail.Users.Sent.Bob Baker/Test.Count", "Mail.Volume.Beta/Test.Count",
          "Mail.AllTypes.pdf.Count", "Mail.Domains.Outgoing.test.example.Count", "Mail.Share.Beta/Test",
          "Mail.Delivery.Beta/Test.CountOver"})
      if (value(name)) return false;
    return value("Mail.Share") == 0 && value("Mail.Delivery.CountOver") == 0 &&
           value("Mail.Delivery.Beta/Test.Max") == 0;
  })) << taskLog();

  EXPECT_NE(alpha().console("tell HVSTATG quit").find("Told"), std::string::npos);
  EXPECT_TRUE(hvtest::waitFor([&] { return taskLog().find("shutdown complete.") != std::string::npos; }));
  EXPECT_FALSE(value("Mail.Share")) << "a stopped task leaves no statistics behind";
  EXPECT_FALSE(value("Mail.Delivery.Avg"));
}
}  // namespace
