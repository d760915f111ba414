// A real server for the statistics: Alpha runs with the API monitor's extension loaded into its processes
// and holds the statistics database made from the suite's design. This test process works as Alpha without
// the extension, as the statistics task would: it consumes the partition's record ring through the
// library's PmHookControl and PmSpool and hands every record to Controls. Beta's settings file (Beta is not
// started) is that of clients from elsewhere, whose calls on Alpha's databases Alpha serves.
#pragma once
#include <gtest/gtest.h>
#include <hvAPICtr/CSpool.h>
#include <hvAPICtr/CSpoolRec.h>
#include <hvAPICtr/hvAPICtr.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hvstatg/collector.h"
#include "hvstatg/hvStatsApp.h"
#include "os/env.h"
#include "testing/hive.h"
#include "testing/servers.h"
#include "testing/statistics.h"

namespace statstest {
inline constexpr const char* kAlpha = "CN=Alpha/O=Test";
inline constexpr const char* kBeta = "CN=Beta/O=Test";
inline constexpr const char* kWorkDesign = R"({
  "format": 1,
  "forms": [ { "name": "Memo", "items": [ { "name": "Subject", "type": "text" } ] } ],
  "views": [ { "name": "BySubject", "selection": "SELECT @All",
               "columns": [ { "title": "Subject", "item": "Subject", "sort": "ascending" } ] },
             { "name": "ByDate", "selection": "SELECT @All",
               "columns": [ { "title": "Subject", "item": "Subject", "sort": "ascending" } ] } ]
})";

inline std::string settingsKey(const std::string& component, const std::string& section) {
  return "Software\\Tarnwell\\Halvern\\" + component + "\\" + section;
}

// The statistics database and the statistic-definition database of a data directory (below halvern/),
// from the suite's designs.
inline void createStatsDatabases(const std::string& data) {
  std::filesystem::create_directories(data + "/halvern");
  ASSERT_EQ(quillo::admin::CreateDatabase(data + "/halvern/hvstats.qsf", "HV Statistics",
                                          hvtest::sourceFile("setup/designs/hvstats.json")),
            0u);
  ASSERT_EQ(quillo::admin::CreateDatabase(data + "/halvern/hvpmstat.qsf", "HV Statistic Definitions",
                                          hvtest::sourceFile("setup/designs/hvpmstat.json")),
            0u);
}
// Every record the ring holds for the consumer, decoded and handed to Controls; the records read.
inline std::vector<CSpoolRec> pumpRecords(void* consumer) {
  std::vector<CSpoolRec> read;
  std::string text;
  while (PmSpool.getAPIdata(consumer, &text) == spoolAdded) {
    CSpoolRec rec;
    rec.DecodeSpoolRec(std::string_view(text), true);
    if (rec.hookId != 0) Controls.ProcessSpoolEntry(static_cast<int>(rec.hookId), &rec);
    read.push_back(rec);
  }
  return read;
}

class StatsServerTest : public hvtest::ServersTest {
 protected:
  void SetUp() override {
    ServersTest::SetUp();
    // The sample stamp never goes back for the life of the process: a case that wrote samples stamped later
    // would put this case's samples under its stamp.
    hvstatg_detail::resetSampleStamp();
    hvtest::writeStatisticsSettings(rootPath());
    prepare();
    alpha_ = &addServer(kAlpha, {{"EXTMGR_ADDINS", "nhvapimn"}});
    beta_ = &addServer(kBeta);
    std::filesystem::create_directories(alpha_->dataDir() + "/apimn");
    std::filesystem::create_directories(alpha_->dataDir() + "/halvern");
    ASSERT_EQ(quillo::admin::CreateDatabase(alpha_->dataDir() + "/apimn/work.qsf", "Work", kWorkDesign), 0u);
    ASSERT_EQ(quillo::admin::CreateDatabase(alpha_->dataDir() + "/apimn/other.qsf", "Other", kWorkDesign),
              0u);
    createStatsDatabases(alpha_->dataDir());
    ASSERT_TRUE(alpha_->start());
    os::env::set("QUILLO_NO_EXTENSIONS", "1");
    ASSERT_EQ(session_.Initialize(801, 0, nullptr, 1, alpha_->ini().c_str()), 0u);
    os::env::unset("QUILLO_NO_EXTENSIONS");
    session_open_ = true;
    ASSERT_EQ(InitAPICtr(&PmHookControl, &PmSpool, 0), 0);
    consumer_ = PmSpool.getConsumerID();
    ASSERT_NE(consumer_, nullptr);
    ASSERT_EQ(Controls.Init(session_), CONTROL_OK);
  }
  void TearDown() override {
    if (consumer_) PmSpool.freeConsumerID(consumer_);
    TermAPICtr(&PmHookControl, &PmSpool);
    if (session_open_) session_.Term();
    ServersTest::TearDown();
  }
  // Settings that Init or the collectors read, before anything starts.
  virtual void prepare() {}

  // Every record the ring holds for this consumer, decoded and handed to Controls; the records read.
  std::vector<CSpoolRec> pump() { return pumpRecords(consumer_); }
  // The platform's client on Alpha's settings file (its calls are recorded under its own name).
  int runOnAlpha(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"=" + alpha_->ini()};
    all.insert(all.end(), args.begin(), args.end());
    return hvtest::runProgram(rootPath(), "qlquillo", all);
  }
  // A client from elsewhere opening Alpha's work database: steps and view names of viewclientprog.
  int viewClient(const std::string& steps, const std::vector<std::string>& views) {
    std::vector<std::string> all = {beta_->ini(), std::string(kAlpha) + "!!apimn/work.qsf", steps};
    all.insert(all.end(), views.begin(), views.end());
    return hvtest::runProgram(rootPath(), "hvstatg_viewclientprog", all);
  }

  hvtest::Server* alpha_ = nullptr;
  hvtest::Server* beta_ = nullptr;
  OQQuilloSession session_;
  bool session_open_ = false;
  void* consumer_ = nullptr;
};
}  // namespace statstest
