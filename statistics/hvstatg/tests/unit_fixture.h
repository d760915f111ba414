// A machine root with a session on one server's settings file (the server itself not running), the
// statistics and statistic-definition databases made from the suite's designs, and Controls initialised on
// that session. Collectors publish into the data directory's server statistics, which every process of the
// data directory reads, and write samples into halvern/hvstats.qsf.
#pragma once
#include <gtest/gtest.h>
#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/hvquillo.h>
#include <quillo/qadmin.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "hvstatg/collector.h"
#include "hvstatg/collectorlist.h"
#include "hvstatg/hvStatsApp.h"
#include "testing/quillo.h"

namespace statstest {

class StatsUnitTest : public hvtest::GroupwareRootTest {
 protected:
  StatsUnitTest() { options_.start = hvtest::GroupwareOptions::Start::Session; }
  void SetUp() override {
    hvtest::GroupwareRootTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(data_ + "/halvern");
    ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/halvern/hvstats.qsf", "HV Statistics",
                                            hvtest::sourceFile("setup/designs/hvstats.json")),
              0u);
    ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/halvern/hvpmstat.qsf", "HV Statistic Definitions",
                                            hvtest::sourceFile("setup/designs/hvpmstat.json")),
              0u);
    hvstatg_detail::resetSampleStamp();
    ASSERT_EQ(Controls.Init(session_), CONTROL_OK);
  }
  void TearDown() override {
    hvstatg_detail::setWalkSeams({});
    hvtest::GroupwareRootTest::TearDown();
  }

  // The value text of a server statistic of "hvStats"; "" when it is not there.
  static std::string published(const std::string& name) {
    std::string value;
    HVCLog log;
    EXPECT_EQ(CCollector::QueryServerStat("hvStats." + name, value, log), 1);
    return value;
  }
  static void setNumber(const std::string& facilityAndName, double v) {
    const std::size_t dot = facilityAndName.find('.');
    ASSERT_EQ(hvStatUpdate(facilityAndName.substr(0, dot).c_str(), facilityAndName.substr(dot + 1).c_str(), 1,
                           3, &v),
              0u);
  }
  static void setText(const std::string& facilityAndName, const std::string& text) {
    const std::size_t dot = facilityAndName.find('.');
    ASSERT_EQ(hvStatUpdate(facilityAndName.substr(0, dot).c_str(), facilityAndName.substr(dot + 1).c_str(), 1,
                           1, text.c_str()),
              0u);
  }
};

// An after-call (or before-call) record of a hooked call, as the decoder leaves it.
inline CSpoolRec record(std::uint32_t hookId, bool after, const std::string& module = "qserver",
                        const std::string& path = "apimn/work.qsf",
                        const std::string& user = "Pat Admin/Test", std::uint32_t thread = 7) {
  CSpoolRec r;
  r.hookId = hookId;
  r.afterCall = after ? 1 : 0;
  r.module = module;
  r.db.path = path;
  r.db.user = user;
  r.threadId = thread;
  r.hasBeginTime = after;
  return r;
}
}  // namespace statstest
