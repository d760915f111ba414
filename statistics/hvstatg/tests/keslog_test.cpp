// The web request log: the scanner keeps the successful requests of authenticated users as (user, path),
// the web request statistics count the entries their qualifiers accept, and report nothing until an interval
// has begun after the first good scan; a missing log database is warned about once.
#include <gtest/gtest.h>
#include <hvnrt/qualifiers.h>
#include <quillo/qadmin.h>

#include <fstream>
#include <string>
#include <vector>

#include "hvstatg/keslog.h"
#include "unit_fixture.h"

namespace {
namespace qa = quillo::admin;

class KesLogTest : public statstest::StatsUnitTest {
 protected:
  void TearDown() override {
    Controls.Shutdown();
    statstest::StatsUnitTest::TearDown();
  }
  std::string logDb() const { return data_ + "/keslog.qsf"; }
  void request(double status, const std::string& user, const std::string& line,
               const char* form = "LogEntry") {
    qa::Items items = {{"StatusCode", qa::ItemValue::number(status)}, {"Request", qa::ItemValue::text(line)}};
    if (!user.empty()) items.push_back({"AuthenticatedUser", qa::ItemValue::text(user)});
    ASSERT_EQ(qa::WriteDocument(logDb(), form, items), 0u);
  }
  CCollKesLog* webStatistic(const std::string& name, std::vector<std::string> users,
                            std::vector<std::string> paths) {
    auto* s = new CStatKesLog(CHookIDArray(), name, {});
    stats_.emplace_back(s);
    auto* q =
        new CQualifierContainer(nullptr, nullptr, &users, nullptr, &paths, &hvstatg_detail::moduleLog());
    auto* c = static_cast<CCollKesLog*>(s->CreateCollector(session_, q, name, 1, 1, 60));
    Controls.GetCollList()->AddBack(c);
    Controls.StartCollector(c);
    return c;
  }
  std::vector<std::unique_ptr<CStatistic>> stats_;
};

TEST(KesLogRequest, TheMethodAndTheProtocolAreCutOff) {
  const std::pair<const char*, const char*> rows[] = {
      {"GET /mail/inbox HTTP/1.1", "/mail/inbox"}, {"/plain", "/plain"}, {"POST /form?a=b c", "/form?a=b c"},
      {"GET /a HTTP/1.0 HTTP/1.1", "/a HTTP/1.0"}, {"GET ", ""},
  };
  for (const auto& [line, path] : rows) EXPECT_EQ(KesLogScan::RequestPath(line), path) << line;
}

TEST_F(KesLogTest, RequestsAreCountedByUserAndPathAndOnlyFromAFullInterval) {
  CCollKesLog* all = webStatistic("Web.All", {}, {});
  CCollKesLog* pat = webStatistic("Web.Pat", {"Pat Admin/Test"}, {"/mail/*"});
  ASSERT_EQ(qa::CreateDatabase(logDb(), "Web Request Log", "keslog"), 0u);
  request(200, "Pat Admin/Test", "GET /mail/inbox HTTP/1.1");
  request(200, "Kim Kay/Test", "GET /mail/inbox HTTP/1.1");
  request(200, "Pat Admin/Test", "GET /docs/a HTTP/1.1");
  request(404, "Pat Admin/Test", "GET /mail/gone HTTP/1.1");
  request(200, "", "GET /mail/anonymous HTTP/1.1");
  request(200, "Pat Admin/Test", "GET /mail/other HTTP/1.1", "Other");

  EXPECT_FALSE(Controls.isKesLogScanValid());
  Controls.Update();
  EXPECT_TRUE(Controls.isKesLogScanValid()) << "the first good scan";
  EXPECT_EQ(Controls.GetKesLogScan()->EntryCount(), 0u) << "cleared at the end of the cycle";
  EXPECT_EQ(all->GetPublishTotal(), 3);
  EXPECT_EQ(pat->GetPublishTotal(), 1);
  // The interval in which the scanner became valid only arms the statistics.
  EXPECT_EQ(all->Publish(), 0);
  EXPECT_EQ(published("Web.All"), "");
  EXPECT_TRUE(all->PublishArmed());
  request(200, "Pat Admin/Test", "GET /mail/next HTTP/1.1");
  Controls.Update();
  EXPECT_EQ(all->Publish(), 0);
  EXPECT_EQ(published("Web.All"), "1");
  // Published for the first time only now: this publication arms it and its count is dropped.
  EXPECT_EQ(pat->GetPublishTotal(), 2);
  EXPECT_EQ(pat->Publish(), 0);
  EXPECT_EQ(published("Web.Pat"), "");
  request(200, "Pat Admin/Test", "GET /mail/third HTTP/1.1");
  Controls.Update();
  pat->Publish();
  EXPECT_EQ(published("Web.Pat"), "1");
  all->Publish();
  EXPECT_EQ(published("Web.All"), "1");
  Controls.Update();
  all->Publish();
  EXPECT_EQ(published("Web.All"), "0") << "each interval counts its own requests";
}

TEST_F(KesLogTest, AMissingLogIsWarnedOnceAndScansSucceed) {
  const std::string file = data_ + "/keslog-test.log";
  HVCLog log;
  log.SetLogFile(file);
  log.SetLogLevel(3u);
  KesLogScan scan;
  OQDatetime start;
  start.SetNow();
  EXPECT_TRUE(scan.Init(session_, "keslog.qsf", start, log));
  EXPECT_TRUE(scan.Scan());
  EXPECT_TRUE(scan.Scan());
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string warning = "Warning: keslog.qsf does not exist.";
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << "once";
  // Once the database is there, the scans read what is new since the previous one.
  ASSERT_EQ(qa::CreateDatabase(logDb(), "Web Request Log", "keslog"), 0u);
  request(200, "Pat Admin/Test", "GET /a HTTP/1.1");
  EXPECT_TRUE(scan.Scan());
  EXPECT_EQ(scan.EntryCount(), 1u);
  EXPECT_TRUE(scan.Scan());
  EXPECT_EQ(scan.EntryCount(), 1u) << "nothing read twice";
  std::vector<KesLogEntry*> entries;
  scan.GetEntries(entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->user, "Pat Admin/Test");
  EXPECT_EQ(entries[0]->path, "/a");
}

}  // namespace
