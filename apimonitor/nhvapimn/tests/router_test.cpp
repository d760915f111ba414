// Two real servers whose routers load the extension: a memo from a person on Alpha to one on Beta is
// reported by Alpha's router (its size, sender and recipient, and its save into Beta's mailbox) and by Beta's
// (size, and the routing time since it reached Alpha, by the first routing server).
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <fstream>

#include "apimn_fixture.h"
#include "os/env.h"
#include "testing/servers.h"

namespace {
using apimntest::Consumer;
using apimntest::of;
using apimntest::Record;

constexpr const char* kBeta = "CN=Beta/O=Test";
constexpr const char* kBob = "CN=Bob Baker/O=Test";  // on Alpha
constexpr const char* kDan = "CN=Dan Drake/O=Test";  // on Beta

class RouterTest : public hvtest::ServersTest {
 protected:
  hvtest::Server& server(const char* name) {
    hvtest::Server& s = addServer(
        name, {{"EXTMGR_ADDINS", "nhvapimn"}, {"RouterInterval", "50"}, {"TaskIdleYield", "5"}}, {"router"});
    const std::string names = s.dataDir() + "/names.qsf";
    EXPECT_EQ(quillo::admin::AddPerson(names, kBob, "", "", apimntest::kAlpha, "bob", ""), 0);
    EXPECT_EQ(quillo::admin::AddPerson(names, kDan, "", "", kBeta, "dan", ""), 0);
    return s;
  }
  std::vector<Record> mail(Consumer& c) {
    auto all = c.take();
    std::erase_if(all, [](const Record& r) { return r.rec.hookId < 306 || r.rec.hookId > 309; });
    return all;
  }
};

TEST_F(RouterTest, AMemoRoutedBetweenTwoServersIsReportedByBothRouters) {
  hvtest::Server& alphaServer = server(apimntest::kAlpha);
  hvtest::Server& betaServer = server(kBeta);
  const std::string alpha = alphaServer.dataDir(), beta = betaServer.dataDir();
  ASSERT_EQ(quillo::admin::CreateMailFile(beta + "/dan.qsf", kDan), 0);
  apimntest::writeSettings(rootPath(), 0, "");
  os::env::set("QUILLO_NO_EXTENSIONS", "1");
  ASSERT_EQ(qcRuntimeInit(alphaServer.ini().c_str()), 0);
  os::env::unset("QUILLO_NO_EXTENSIONS");
  ::unsetenv("QUILLO_NO_EXTENSIONS");
  Consumer consumer;
  ASSERT_TRUE(consumer.ok());
  for (int id : {306, 307, 308, 309}) consumer.want(id, CHookCont::After);
  ASSERT_TRUE(betaServer.start());
  ASSERT_TRUE(alphaServer.start());

  // The memo as its sender's client deposits it in Alpha's mailbox, with an attachment.
  std::string file = rootPath() + "/plan.pdf";
  std::ofstream(file) << std::string(1234, 'p');
  QDBHANDLE box = 0;
  ASSERT_EQ(QSFDbOpen((alpha + "/mail.box").c_str(), &box), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(box, &n), 0);
  QSFItemSetText(n, "Form", "Memo", 0xFFFF);
  QSFItemSetText(n, "From", kBob, 0xFFFF);
  QSFItemSetText(n, "Subject", "Plans", 0xFFFF);
  QSFItemSetText(n, "Body", "See the plan.", 0xFFFF);
  QSFItemCreateTextList(n, "Recipients", kDan, 0xFFFF);
  ASSERT_EQ(QSFNoteAttachFile(n, "$FILE", 0xFFFF, file.c_str(), "plan.pdf", 0), 0);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QSFnoteClose(n);
  QSFDbClose(box);

  std::vector<Record> all;
  ASSERT_TRUE(hvtest::waitFor(
      [&] {
        for (auto& r : mail(consumer)) all.push_back(std::move(r));
        return of(all, 306, 1).size() == 2 && of(all, 308, 1).size() == 1 && of(all, 309, 1).size() == 1;
      },
      20000));
  for (const auto& r : all) EXPECT_EQ(r.rec.module, "qrouter");
  // Sizes and sender at each router; the attachment by its type.
  for (const Record* r : of(all, 306, 1)) {
    EXPECT_EQ(r->rec.mailSender, "Bob Baker/Test");
    EXPECT_EQ(r->rec.attachmentBytes, 1234u);
    EXPECT_EQ(r->rec.attachmentCount, 1u);
    EXPECT_GT(r->rec.messageBytes, 1234u);
    EXPECT_EQ(r->rec.attachTypes.at("pdf").count, 1u);
  }
  auto recipients = of(all, 307, 1);
  ASSERT_EQ(recipients.size(), 2u);
  for (const Record* r : recipients) EXPECT_EQ(r->rec.mailRecipient, "Dan Drake/Test");
  // Alpha's save into Beta's mailbox.
  const CSpoolRec& deposit = of(all, 309, 1)[0]->rec;
  EXPECT_EQ(deposit.depositSender, "Bob Baker/Test");
  EXPECT_EQ(deposit.depositServer, "Beta/Test");
  EXPECT_EQ(deposit.depositAttachmentBytes, 1234u);
  EXPECT_EQ(deposit.depositAttachmentCount, 1u);
  EXPECT_EQ(deposit.depositMessageBytes, of(all, 306, 1)[0]->rec.messageBytes);
  // Beta's open: routed first by Alpha, for as long as it waited there.
  const CSpoolRec& route = of(all, 308, 1)[0]->rec;
  EXPECT_EQ(route.routeServer, "Alpha/Test");
  EXPECT_EQ(route.routeRecipient, "Dan Drake/Test");
  EXPECT_LE(route.routeTime, 20u);
  // Delivered to the mail file, and reported by each router once.
  ASSERT_TRUE(hvtest::waitFor([&] {
    QDBHANDLE h = 0;
    if (QSFDbOpen((beta + "/dan.qsf").c_str(), &h)) return false;
    std::vector<QNOTEID> ids;
    QSFSearch(
        h, 0, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr,
        [](void* ctx, const QSEARCHMATCH* m, const void*) -> QSTATUS {
          static_cast<std::vector<QNOTEID>*>(ctx)->push_back(m->noteId);
          return 0;
        },
        &ids, nullptr);
    QSFDbClose(h);
    return ids.size() == 1;
  }));
  for (auto& r : mail(consumer)) all.push_back(std::move(r));
  EXPECT_EQ(of(all, 306, 1).size(), 2u);
  EXPECT_EQ(of(all, 308, 1).size(), 1u);
  EXPECT_EQ(of(all, 309, 1).size(), 1u);
}
}  // namespace
