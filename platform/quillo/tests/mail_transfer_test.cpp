// Mail between two running servers: a pass on Alpha hands a message to Beta's mailbox (open, update into the
// next mailbox, delete, as the hooks see them), and both routers as server tasks carry a traced memo from
// Alpha to a mail file on Beta, the sender getting a trace report from each.
#include <quillo/qextmgr.h>
#include <quillo/qnames.h>
#include <quillo/qnet.h>

#include <algorithm>

#include "mail_fixture.h"
#include "os/proc.h"
#include "testing/servers.h"

namespace {

using hvtest::binDir;
using hvtest::waitFor;
using mailtest::Doc;
using mailtest::kAlpha;
using mailtest::kBeta;

constexpr const char* kBob = "CN=Bob Baker/O=Test";  // on Alpha
constexpr const char* kDan = "CN=Dan Drake/O=Test";  // on Beta

struct Seen {
  uint16_t event;
  std::string path;
};
std::vector<Seen> seen;

std::string pathOf(QDBHANDLE db) {
  char canonical[QMAXPATH_OUT] = {};
  return QSFDbPathGet(db, canonical, nullptr) ? std::string() : std::string(canonical);
}

QSTATUS watch(QEXTRECORD* r) {
  QDBHANDLE db = 0;
  if (r->eventId == QEVT_NOTEUPDATE)
    qcNoteHeaderGet(static_cast<QNOTEHANDLE>(r->args[0]), QHDR_DB, &db);
  else
    db = static_cast<QDBHANDLE>(r->args[0]);
  std::string p = pathOf(db);
  if (p.find("mail.box") != std::string::npos && (r->kind == 0 || r->status == 0))
    seen.push_back({r->eventId, p});
  return QERR_EM_CONTINUE;
}

class TransferTest : public mailtest::MailTest {
 protected:
  void populate() override {
    person(kBob, "bob@test.example", kAlpha, "bob");
    person(kDan, "dan@test.example", kBeta, "dan", false);
  }

  void TearDown() override {
    for (auto& p : procs_) hvtest::stopServer(p);
    procs_.clear();
    MailTest::TearDown();
  }

  // Beta's server directory, its address book knowing both people.
  std::string makeBeta(const hvtest::Settings& extra) {
    std::string ini = hvtest::makeServer(rootPath(), kBeta, extra);
    betaData_ = std::filesystem::path(ini).parent_path().string() + "/data";
    std::string book = betaData_ + "/names.qsf";
    EXPECT_EQ(quillo::admin::AddPerson(book, kDan, "", "", kBeta, "dan", ""), 0);
    EXPECT_EQ(quillo::admin::AddPerson(book, kBob, "", "", kAlpha, "bob", ""), 0);
    EXPECT_EQ(quillo::admin::CreateMailFile(betaData_ + "/dan.qsf", kDan), 0);
    return ini;
  }

  void start(const std::string& name, const std::string& ini) {
    procs_.emplace_back();
    hvtest::startServerProcess(rootPath(), name, ini, procs_.back());
    ASSERT_FALSE(HasFailure());
  }

  std::vector<Doc> betaDocs(const std::string& db) { return docs(betaData_ + "/" + db); }

  std::string betaData_;
  std::vector<os::proc::Process> procs_;
};

TEST_F(TransferTest, APassHandsTheMessageToTheNextServersMailbox) {
  start(kBeta, makeBeta({}));
  uint16_t rid = 0;
  ASSERT_EQ(qcExtMgrRecursionId(&rid), 0);
  QHANDLE regs[3] = {};
  ASSERT_EQ(qcExtMgrRegister(QEVT_NOTEOPEN, QEXT_AFTER, watch, rid, &regs[0]), 0);
  ASSERT_EQ(qcExtMgrRegister(QEVT_NOTEUPDATE, QEXT_AFTER, watch, rid, &regs[1]), 0);
  ASSERT_EQ(qcExtMgrRegister(QEVT_NOTEDELETE, QEXT_BEFORE, watch, rid, &regs[2]), 0);
  deposit({{"From", T(kBob)}, {"Subject", T("Over")}, {"Recipients", L({kDan, kBob})}});
  seen.clear();
  auto r = pass();
  for (QHANDLE h : regs) qcExtMgrDeregister(h);

  EXPECT_EQ(r.transferred, 1u);
  EXPECT_EQ(r.delivered, 1u);
  EXPECT_TRUE(docs("mail.box").empty());
  auto there = betaDocs("mail.box");
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0]["Subject"], "Over");
  EXPECT_EQ(there[0]["Recipients"], kDan) << "only the recipients that go that way";
  EXPECT_EQ(there[0]["RouteServers"], kAlpha);
  EXPECT_FALSE(there[0].has("RoutingState"));
  EXPECT_TRUE(logged(std::string("Router: Transferred 1 message(s) to ") + kBeta));
  EXPECT_EQ(stat("Transferred"), 1u);

  // open in the mailbox, update into the next server's mailbox, delete from the mailbox
  std::vector<std::pair<uint16_t, bool>> order;  // event, remote
  for (const auto& s : seen) order.push_back({s.event, s.path.find("!!") != std::string::npos});
  std::vector<std::pair<uint16_t, bool>> want{
      {QEVT_NOTEOPEN, false}, {QEVT_NOTEUPDATE, true}, {QEVT_NOTEDELETE, false}};
  EXPECT_EQ(order, want);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].path, std::string(kBeta) + "!!mail.box");
}

TEST_F(TransferTest, RouterTasksCarryATracedMemoToAnotherServer) {
  std::string alphaSettings = "TaskPath=" + binDir() + "\nServerTasks=router\nRouterInterval=600000\n" +
                              "ServerShutdownWait=3\nNetTimeout=3000\n";
  std::ofstream(ini_, std::ios::app) << alphaSettings;
  start(kBeta, makeBeta({{"ServerTasks", "router"}, {"RouterInterval", "20"}}));
  start(kAlpha, ini_);
  // the router's first pass, at its start, has run once Mail.Waiting is published; later passes on Alpha
  // come only when the console asks
  ASSERT_TRUE(waitFor([&] {
    uint32_t v = 1;
    StatTraverse("Mail", "Waiting", statValue, &v);
    return v == 0;
  }));

  ASSERT_EQ(quillo::admin::CreateMailFile(data_ + "/hvmail.qsf", kBob), 0);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("hvmail.qsf", &db), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  QSFItemSetText(n, "Form", "Memo", 0xFFFF);
  QSFItemSetText(n, "From", kBob, 0xFFFF);
  QSFItemSetText(n, "Subject", "Traced", 0xFFFF);
  QSFItemSetText(n, "DeliveryReport", "T", 0xFFFF);
  QSFItemCreateTextList(n, "Recipients", kDan, 0xFFFF);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  ASSERT_EQ(qcMailRouteLocal(n), 0);
  QSFnoteClose(n);
  QSFDbClose(db);

  QSTATUS st = 1;
  EXPECT_EQ(hvtest::console(kAlpha, "route", &st), "Routing requested");
  ASSERT_EQ(st, 0);

  ASSERT_TRUE(waitFor([&] { return betaDocs("dan.qsf").size() == 1; }, 9000));
  auto got = betaDocs("dan.qsf")[0];
  EXPECT_EQ(got["Subject"], "Traced");
  EXPECT_EQ(got["RouteServers"], std::string(kAlpha) + "; " + kBeta);
  // Beta's trace report comes back to Alpha's mailbox and waits there for the next asked-for pass
  ASSERT_TRUE(waitFor([&] { return docs("mail.box").size() + docs("bob.qsf").size() == 2; }, 9000));
  EXPECT_EQ(hvtest::console(kAlpha, "route", &st), "Routing requested");
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(waitFor([&] { return docs("bob.qsf").size() == 2; }, 9000));
  std::vector<std::string> servers;
  for (const auto& d : docs("bob.qsf")) {
    EXPECT_EQ(d["Form"], "Trace Report");
    EXPECT_EQ(d["Subject"], "Traced");
    servers.push_back(d["MailServer"]);
  }
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::string>{kAlpha, kBeta}));
}

}  // namespace
