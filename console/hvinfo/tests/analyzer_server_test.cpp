// The analyzer's definitions through the console: one real server with hvinfo and analyzer.qsf, a console of
// the message protocol creating a statistic, a chart over it and a report over the chart, listing, changing,
// renaming through the statistic store, deleting, and what it is refused.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hvnrt/hvpmrename.h"
#include "hvrt/hvparam.h"
#include "os/env.h"
#include "os/testing.h"
#include "task_fixture.h"
#include "testing/msgclient.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
namespace qa = quillo::admin;

constexpr char kFS = 0x1C, kGS = 0x1D, kRS = 0x1E;
const char* const kServer = "CN=Alpha/O=Acme";
const char* const kAnn = "CN=Ann Archer/O=Acme";  // manager
const char* const kBob = "CN=Bob Baker/O=Acme";   // reader

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}
std::string join(const std::vector<std::string>& fields, char sep) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? std::string(1, sep) : "") + fields[i];
  return out;
}

std::string statistic(const std::string& id, const std::string& name, const std::string& title) {
  return join({"0", id, name, std::string("Alpha/Acme") + kRS + "Beta/Acme", "0", "1", title}, kGS);
}
std::vector<std::string> chartFields(const std::string& id, const std::string& name,
                                     const std::string& stat) {
  return {"1",       id,     name,  "title " + name,
          "summary", "2",    "0.5", "10",
          "0",       "0",    "4",   "",
          "",        "left", stat,  "right",
          "",        "x",    "2",   "0",
          "1439",    "0",    "0",   "0",
          "0",       "0",    "0",   "0",
          "0",       "0",    "0",   "0"};
}
std::string report(const std::string& id, const std::string& name, const std::string& chart) {
  return join({"2",
               id,
               name,
               "title",
               "2",
               "1,15",
               "summary",
               chart,
               std::string("ann@acme.example"),
               "qdb",
               "bdb",
               "loc",
               "0",
               "0",
               "1",
               "",
               "",
               "0",
               "1439",
               std::string("1") + kRS + "5"},
              kGS);
}

// Every case has a root, a server and an analyzer.qsf of its own: a case lists every definition of the file.
class AnalyzerConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<os::testing::TempRoot>();
    const std::string root = root_->path();
    logs_ = root + "/logs";
    port_ = hvtest::freeTcpPort();
    consoletest::ConsoleSettings(logs_, port_, 2);
    server_ = std::make_unique<hvtest::Server>(
        root, kServer,
        hvtest::makeServer(
            root, kServer,
            {{"TaskIdleYield", "1"}, {"NetTimeout", "400000"}, {"ServerShutdownWait", "1000"}}));
    data_ = server_->dataDir();
    ASSERT_EQ(SetParamStringEx("Data Directory", data_.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Server Name", "Alpha/Acme", "Quillo", HV_COMPONENT_BREVANT), 1);
    std::filesystem::create_directories(data_ + "/halvern");
    for (const char* who : {kAnn, kBob})
      ASSERT_EQ(
          qa::AddPerson(data_ + "/names.qsf", who, "x", "p@acme.example", kServer, "mail/p.qsf", "secret"),
          0u);
    consoletest::ConsoleDatabases(data_, {{kAnn, 6}, {kBob, 2}});
    analyzer_ = data_ + "/halvern/analyzer.qsf";
    ASSERT_EQ(qa::CreateDatabase(analyzer_, "HV Analyzer", hvtest::designFile("analyzer")), 0u);
    os::env::set("HALVERN_TIME_FACTOR", "5");
    const bool started = server_->start();
    os::env::unset("HALVERN_TIME_FACTOR");
    ASSERT_TRUE(started);
    ASSERT_EQ(session_.Initialize(801, 0, nullptr, 1, server_->ini().c_str()), 0u);
    sessionOpen_ = true;
    ASSERT_TRUE(consoletest::LoadHvinfo(*server_, port_));
    client_ = std::make_unique<hvtest::MsgClient>("127.0.0.1", port_, 20);
    ASSERT_TRUE(client_->connect());
  }
  void TearDown() override {
    if (client_) client_->close();
    if (sessionOpen_) session_.Term();
    if (server_) server_->stop(20000);
    server_.reset();
    root_.reset();
  }

  std::optional<hvtest::MsgReply> ask(std::uint8_t command, const std::string& fields,
                                      const char* user = kAnn, std::uint8_t format = 5) {
    return consoletest::Ask(*client_, 9, command, fields, user, format);
  }
  // The tagged records of a reply, each split into its fields.
  static std::vector<std::vector<std::string>> records(const std::string& body) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& r : split(body, kFS)) out.push_back(split(r, kGS));
    return out;
  }
  std::vector<std::vector<std::string>> definitions() {
    auto r = ask(2, "");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
    return records(r->body);
  }
  static std::vector<std::string> created(const std::optional<hvtest::MsgReply>& r, const char* kind) {
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
    for (auto& rec : records(r->body))
      if (rec.size() > 1 && rec[0] == kind) return rec;
    ADD_FAILURE() << "no record of kind " << kind << " in " << r->body;
    return {};
  }
  std::size_t documents() const {
    std::size_t n = 0;
    hvtest::forEachDoc(analyzer_, [&](QNOTEHANDLE) { ++n; });
    return n;
  }
  std::string taskLog() const { return consoletest::fileText(logs_ + "/nhvinfo.log"); }

  std::unique_ptr<os::testing::TempRoot> root_;
  std::unique_ptr<hvtest::Server> server_;
  OQQuilloSession session_;
  bool sessionOpen_ = false;
  std::string data_, logs_, analyzer_;
  std::uint16_t port_ = 0;
  std::unique_ptr<hvtest::MsgClient> client_;
};

TEST_F(AnalyzerConsole, CreatesListsChangesRenamesAndDeletes) {
  const auto s = created(ask(0, statistic("0", "Mail.Dead", "Dead mail")), "0");
  ASSERT_EQ(s.size(), 7u);
  const std::string sid = s[1];
  EXPECT_NE(sid, "0");
  EXPECT_EQ(s[2], "Mail.Dead");
  EXPECT_EQ(s[3], std::string("Alpha/Acme") + kRS + "Beta/Acme");

  const auto c = created(ask(0, join(chartFields("0", "Mail chart", sid), kGS)), "1");
  ASSERT_EQ(c.size(), 32u);
  const std::string cid = c[1];
  EXPECT_EQ(c[2], "Mail chart");
  EXPECT_EQ(c[14], sid);  // the left statistics by note id
  EXPECT_EQ(c[20], "1439");

  const auto r = created(ask(0, report("0", "Monthly", cid)), "2");
  ASSERT_EQ(r.size(), 20u);
  const std::string rid = r[1];
  EXPECT_EQ(r[5], "1,15");
  EXPECT_EQ(r[7], cid);
  EXPECT_EQ(r[19], std::string("1") + kRS + "5");

  auto all = definitions();
  std::vector<std::string> kinds;
  for (auto& rec : all) kinds.push_back(rec[0]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"0", "1", "2"}));

  // A chart saved under another name keeps the one it was created with.
  const auto renamed = created(ask(0, join(chartFields(cid, "Other name", sid), kGS)), "1");
  ASSERT_EQ(renamed.size(), 32u);
  EXPECT_EQ(renamed[1], cid);
  EXPECT_EQ(renamed[2], "Mail chart");
  EXPECT_EQ(renamed[3], "title Other name");

  // The statistic store renames the statistic in the analyzer's documents; the next listing shows it.
  ASSERT_EQ(UpdateAnalyzerStatName("Mail.Dead", "Mail.Gone", session_), 0u);
  all = definitions();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0][1], sid);
  EXPECT_EQ(all[0][2], "Mail.Gone");

  auto d = ask(1, rid);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->header.getErrorCode(), 0u) << d->body;
  EXPECT_EQ(d->body, "");
  for (auto& rec : definitions()) EXPECT_NE(rec[0], "2");

  // A record names a document of its own kind only: a chart saved over the statistic changes nothing.
  auto wrong = ask(0, join(chartFields(sid, "Over the statistic", "0"), kGS));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->header.getErrorCode(), 0x80001u);
  EXPECT_NE(wrong->body.find("Invalid Chart rec'd"), std::string::npos) << wrong->body;
  all = definitions();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0][2], "Mail.Gone");
  EXPECT_EQ(all[0].size(), 7u);
}

// Another writer changes and deletes definitions of every kind between two listings: the next listing shows
// each change, and a chart or report no longer names what was deleted, though nothing else about the
// referring definition changed in the same window as the deletion.
TEST_F(AnalyzerConsole, ListingsFollowAnotherWriter) {
  const std::string s1 = created(ask(0, statistic("0", "Disk.Free", "Free disk")), "0").at(1);
  const std::string s2 = created(ask(0, statistic("0", "Disk.Used", "Used disk")), "0").at(1);
  const std::string c1 = created(ask(0, join(chartFields("0", "Disk chart", s1 + kRS + s2), kGS)), "1").at(1);
  const std::string c2 = created(ask(0, join(chartFields("0", "Spare chart", s1), kGS)), "1").at(1);
  const std::string r1 = created(ask(0, report("0", "Disks", c1 + kRS + c2)), "2").at(1);
  auto find = [](const std::vector<std::vector<std::string>>& all,
                 const std::string& id) -> const std::vector<std::string>* {
    for (const auto& rec : all)
      if (rec.size() > 1 && rec[1] == id) return &rec;
    return nullptr;
  };
  auto all = definitions();
  ASSERT_TRUE(find(all, c1) && find(all, r1));
  EXPECT_EQ(find(all, c1)->at(14), s1 + kRS + s2);
  EXPECT_EQ(find(all, r1)->at(7), c1 + kRS + c2);
  definitions();  // a listing that found nothing changed, so the one after it starts from kept views

  OQDatabase db;
  ASSERT_EQ(session_.GetDatabase(db, OQString(analyzer_)), 0u);
  ASSERT_EQ(db.Open(), 0u);
  auto rewrite = [&](const std::string& id, const char* item, const char* value) {
    OQDocument d;
    ASSERT_EQ(db.GetDocument(static_cast<QNOTEID>(std::stoul(id)), d), 0u);
    ASSERT_EQ(d.Open(), 0u);
    d.ReplaceItemValue(item, OQText(OQString(value)));
    ASSERT_EQ(d.Save(0), 0u);
    d.Close();
  };
  auto remove = [&](const std::string& id) {
    ASSERT_EQ(db.DeleteDocument(static_cast<QNOTEID>(std::stoul(id))), 0u);
  };
  // Each deletion alone in its window, the referring definition changed in the next one only.
  const struct {
    std::string gone, referrer;
    const char* titleItem;
    std::size_t refsField;
    std::string refs;  // what the referrer names afterwards
  } deletions[] = {{s2, c1, "ChartTitle", 14, s1}, {c2, r1, "ReportTitle", 7, c1}};
  for (const auto& d : deletions) {
    remove(d.gone);
    EXPECT_FALSE(find(definitions(), d.gone));
    rewrite(d.referrer, d.titleItem, "changed");
    all = definitions();
    ASSERT_TRUE(find(all, d.referrer)) << d.titleItem;
    EXPECT_EQ(find(all, d.referrer)->at(3), "changed");
    EXPECT_EQ(find(all, d.referrer)->at(d.refsField), d.refs) << d.titleItem;
  }
  rewrite(s1, "StatisticServerNames", "Gamma/Acme");  // the title is the key its charts name it by
  all = definitions();
  db.Close();
  ASSERT_TRUE(find(all, s1));
  EXPECT_EQ(find(all, s1)->at(3), "Gamma/Acme");
}

TEST_F(AnalyzerConsole, RefusesWhatItMustNot) {
  QNOTEID view = 0;
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen(analyzer_.c_str(), &db), 0);
  ASSERT_EQ(QIFFindView(db, "(apiSchedule)", &view), 0);
  qcDbClose(db);
  const std::size_t before = documents();
  const std::string cutStatistic = std::string("0") + kGS + "0" + kGS + "cut";
  const std::string badDate = [] {
    auto f = chartFields("0", "Dated", "0");
    f[10] = "0";
    f[11] = "not a date";
    return join(f, kGS);
  }();
  const struct {
    std::uint8_t command;
    std::string fields;
    std::uint32_t code;
    const char* text;  // in the reply
    std::uint8_t format = 5;
    const char* user = kAnn;
  } cases[] = {
      {1, std::to_string(view), 0x80001, "not a statistic, chart or report"},
      {0, std::string("7") + kGS + "x", 0x80001, "Invalid Type value"},
      {0, cutStatistic, 0x80001, "Analyzer Msg Handler - SetDef: Analyzer Msg Handler - invalid parameter"},
      {0, badDate, 0x80002, "Quillo exception caught in Analyzer Msg Handler - SetDef"},
      {9, "x", 0x80001, "Analyzer Msg Handler - Unknown Command: Analyzer Msg Handler - invalid parameter"},
      {9, "", 0x20002, "unknown command"},
      {0, statistic("0", "n", "t"), 0x21000, "5", 6},
      {0, statistic("0", "n", "t"), 0x20003, "", 5, kBob},
  };
  for (const auto& c : cases) {
    auto r = ask(c.command, c.fields, c.user, c.format);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.getErrorCode(), c.code) << c.fields;
    EXPECT_NE(r->body.find(c.text), std::string::npos) << r->body;
  }
  EXPECT_EQ(documents(), before);  // nothing stored, nothing deleted
  EXPECT_NE(taskLog().find("Error reading parameter."), std::string::npos);
  ASSERT_EQ(QSFDbOpen(analyzer_.c_str(), &db), 0);
  QNOTEID still = 0;
  EXPECT_EQ(QIFFindView(db, "(apiSchedule)", &still), 0);
  qcDbClose(db);

  // The version, with and without a format that is too new; a reader may list.
  auto v = client_->request(9, 0x7f);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->body, "5");
  v = client_->request(9, 0xff, std::string("\x06\x00", 2));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->body, "5");
  auto listed = ask(2, "", kBob);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->header.getErrorCode(), 0u) << listed->body;
}

}  // namespace
