// The reporting database made through unixODBC's driver manager on the server stand-in behind the data
// source "halvern": every table and starting row on a fresh server, the refusal when the database exists,
// no data source, and the error-text buffer's limits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hvsetup/hvsetup.h"
#include "os/env.h"
#include "reportdb/reportdb.h"
#include "testing/fixture.h"

namespace {
class Reporting : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    os::env::set("ODBCSYSINI", rootPath());
    os::env::set("ODBCINI", rootPath() + "/odbc.ini");
  }
  void TearDown() override {
    os::env::unset("ODBCSYSINI");
    os::env::unset("ODBCINI");
    RootTest::TearDown();
  }
  // The rows of a query on the database file, columns joined by '|'.
  static std::vector<std::string> rows(const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(sqlite3_open_v2(reportdb::databaseFile("Halvern").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

TEST_F(Reporting, FreshServerGetsEveryTableAndStartingRow) {
  ASSERT_EQ(reportdb::registerDataSource("halvern"), 0u);
  char error[1024] = "stale";
  ASSERT_EQ(CreateDatabase("sa", "secret", error, sizeof error), 0) << error;
  EXPECT_STREQ(error, "");
  EXPECT_EQ(
      rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
      (std::vector<std::string>{"ReportDefinition", "ReportSchedule", "ReportStatisticMap", "ScheduleOutput",
                                "ScheduleServerMap", "ServerNameMap", "StatisticNameMap", "StatisticOptions",
                                "StatisticRecords", "Templates"}));
  EXPECT_EQ(rows("SELECT * FROM ReportDefinition"),
            std::vector<std::string>{"1|Generic Report|standard|Generic Report|0"});
  EXPECT_EQ(rows("SELECT * FROM ReportSchedule"),
            std::vector<std::string>{"1|Sample Schedule|0|0|0|0|4|2001-12-04 00:00:00|2001-12-04 00:00:00|"
                                     "1899-12-30 00:00:00|1899-12-30 23:59:59|standard"});
  EXPECT_EQ(rows("SELECT * FROM ScheduleOutput"), std::vector<std::string>{"1|1|1|"});
  // the columns' defaults and keys hold in the new tables
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('StatisticRecords') WHERE pk > 0 ORDER BY pk"),
            (std::vector<std::string>{"StatisticNameKey", "ServerNameKey", "StatisticDate",
                                      "ParentStatisticNameKey", "Sequence"}));
  EXPECT_EQ(rows("SELECT dflt_value FROM pragma_table_info('StatisticOptions') WHERE name IN ('TopN', "
                 "'Description', 'SummeryOption') ORDER BY cid"),
            (std::vector<std::string>{"1", "''", "1"}));
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('ServerNameMap') WHERE \"notnull\" = 0 ORDER BY cid"),
            (std::vector<std::string>{"Country", "State", "City"}));

  // a second run meets the database: the server's 37000 gives 30, with its record, and nothing else runs
  ASSERT_EQ(CreateDatabase(nullptr, nullptr, error, sizeof error), 30);
  EXPECT_EQ(std::string(error).rfind("Diag: 1, SQLSTATE: 37000 NativeError: 1801 ErrMsg: ", 0), 0u) << error;
  EXPECT_EQ(std::string(error).back(), '\n');
  EXPECT_EQ(rows("SELECT count(*) FROM ReportDefinition"), std::vector<std::string>{"1"});
  EXPECT_EQ(std::string(error).find("secret"), std::string::npos);

  // a buffer too small for the first record stays empty; the code is kept
  char small[16] = "stale";
  EXPECT_EQ(CreateDatabase("sa", nullptr, small, sizeof small), 30);
  EXPECT_STREQ(small, "");
}

TEST_F(Reporting, FailureWithALetterStateEndsTheRunAsWell) {
  ASSERT_EQ(reportdb::registerDataSource("halvern"), 0u);
  // the server cannot store any database: its general failure (S1000) stops the run at the first step
  std::ofstream(rootPath() + "/sql") << "not a directory";
  char error[1024];
  EXPECT_EQ(CreateDatabase(nullptr, nullptr, error, sizeof error), 10);
  EXPECT_EQ(std::string(error).rfind("Diag: 1, SQLSTATE: S1000 NativeError: 1802 ErrMsg: ", 0), 0u) << error;
  EXPECT_EQ(std::count(error, error + std::strlen(error), '\n'), 1);
}

TEST_F(Reporting, WithoutTheDataSourceTheConnectionFails) {
  // The driver manager keeps the data sources it has read for the life of the process, so a case of this
  // program that registered one before would still find it: the attempt runs in a process of its own, which
  // starts this case afresh (its own machine root, nothing registered) and reports what the test checks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char error[1024] = "stale";
        const int code = CreateDatabase("sa", "secret", error, sizeof error);
        std::fputs(error, stderr);
        // Nothing made and no password in the text, or a code the check below cannot mistake.
        const bool clean = std::string(error).find("secret") == std::string::npos &&
                           !std::filesystem::exists(reportdb::databaseFile("Halvern"));
        std::_Exit(clean ? code : 100);
      },
      ::testing::ExitedWithCode(3),
      "^Diag: 1, SQLSTATE: IM002 NativeError: 0 ErrMsg: .*Data source name not found");
}
}  // namespace
