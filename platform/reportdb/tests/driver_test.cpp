// The stand-in behind unixODBC's real driver manager: a data source in the machine root, the server's own
// statements, the dialect of its scripts, and its failures with SQLSTATEs of both ODBC versions.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "reportdb/reportdb.h"
#include "testing/fixture.h"

namespace {
// Drives the library from outside, through the driver manager, and checks return codes,
// diagnostics and the resulting files. The fixture registers a data source in a machine root,
// connect opens the handles, and exec runs one statement on a handle of its own and returns its
// first diagnostic as an Outcome. Stored rows are read through a second SQLite connection, because
// the driver returns no result sets.
struct Outcome {
  SQLRETURN rc;
  std::string state;
  int native;
  std::string message;
};

class Driver : public hvtest::RootTest {
 protected:
  // The variables must point into the root before the first connect, as they tell the driver
  // manager where to find the files that registration writes.
  void SetUp() override {
    RootTest::SetUp();
    os::env::set("ODBCSYSINI", rootPath());
    os::env::set("ODBCINI", rootPath() + "/odbc.ini");
    ASSERT_EQ(reportdb::registerDataSource("halvern"), 0u);
  }
  void TearDown() override {
    // Releases the handles even when a failed ASSERT has ended the test early.
    disconnect();
    os::env::unset("ODBCSYSINI");
    os::env::unset("ODBCINI");
    RootTest::TearDown();
  }
  // The version has to be set before the connection handle is allocated, as the driver manager
  // requires. The user and password are empty because the driver ignores both.
  SQLRETURN connect(SQLINTEGER version, const char* dsn = "halvern") {
    EXPECT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)));
    EXPECT_TRUE(SQL_SUCCEEDED(SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION,
                                            reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(version)), 0)));
    EXPECT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_)));
    const SQLRETURN r = SQLConnect(dbc_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(dsn)), SQL_NTS,
                                   reinterpret_cast<SQLCHAR*>(const_cast<char*>("")), SQL_NTS,
                                   reinterpret_cast<SQLCHAR*>(const_cast<char*>("")), SQL_NTS);
    connected_ = SQL_SUCCEEDED(r);
    return r;
  }
  // Works from the inside out: session, connection, environment. Clearing the pointers and the
  // flag makes a second call harmless, which happens when a test disconnects and TearDown does so
  // again.
  void disconnect() {
    if (connected_) SQLDisconnect(dbc_);
    connected_ = false;
    if (dbc_) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
    dbc_ = nullptr;
    env_ = nullptr;
  }
  // Reads record 1 only. Where there is none, as after a success, the state stays empty and the
  // native code 0.
  static Outcome diag(SQLSMALLINT type, SQLHANDLE h, SQLRETURN rc) {
    Outcome o{rc, "", 0, ""};
    SQLCHAR state[6] = "", text[512] = "";
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, text, sizeof text, &len))) {
      o.state = reinterpret_cast<char*>(state);
      o.native = native;
      o.message = reinterpret_cast<char*>(text);
    }
    return o;
  }
  Outcome exec(const std::string& sql) {
    SQLHSTMT stmt = nullptr;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt)));
    const SQLRETURN r =
        SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    // The diagnostics belong to the statement handle, so they are read before it is freed.
    Outcome o = diag(SQL_HANDLE_STMT, stmt, r);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return o;
  }
  // One column of the rows of a query, read from the database file itself.
  static std::vector<std::string> column(const std::string& database, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    // Opened read-only, so a missing database fails the check and is not created by it.
    EXPECT_EQ(sqlite3_open_v2(reportdb::databaseFile(database).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // A failed prepare leaves st null and EXPECT_EQ doesn't stop the function, hence the test
    // before stepping.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  bool connected_ = false;
};

TEST_F(Driver, ScriptsOfTheServersDialectMakeTablesAndRows) {
  ASSERT_EQ(connect(SQL_OV_ODBC3), SQL_SUCCESS);
  EXPECT_EQ(exec("CREATE DATABASE [Reports]").rc, SQL_SUCCESS);
  // The file name is lower-cased although the statement says Reports.
  EXPECT_TRUE(std::filesystem::exists(rootPath() + "/sql/reports.db"));
  EXPECT_EQ(exec("USE [Reports]").rc, SQL_SUCCESS);
  // One statement covers the owner prefix, bracketed types, an N'' default, getdate() and three
  // filegroup placements.
  const Outcome made = exec(
      "CREATE TABLE [dbo].[T] ([ID] [int] NOT NULL, [Name] [nvarchar] (255) NOT NULL DEFAULT (N'std'), "
      "[Notes] [ntext] NULL, [At] [datetime] NOT NULL DEFAULT (getdate()), "
      "CONSTRAINT [PK_T] PRIMARY KEY NONCLUSTERED ([ID]) ON [PRIMARY]) ON [PRIMARY] TEXTIMAGE_ON [PRIMARY]");
  EXPECT_EQ(made.rc, SQL_SUCCESS) << made.message;
  // Name and At are left out, so the two defaults have to fill them. The doubled quote must
  // survive unquoting and requoting to be stored as it's.
  EXPECT_EQ(exec("INSERT INTO [dbo].[T] ([ID], [Notes]) VALUES (1, N'it''s')").rc, SQL_SUCCESS);
  EXPECT_EQ(column("reports", "SELECT Name || '|' || Notes FROM T"), std::vector<std::string>{"std|it's"});
  EXPECT_EQ(column("reports", "SELECT count(*) FROM T WHERE At IS NOT NULL"), std::vector<std::string>{"1"});
  // the key holds
  const Outcome dup = exec("INSERT INTO [T] ([ID]) VALUES (1)");
  EXPECT_EQ(dup.rc, SQL_ERROR);
  EXPECT_EQ(dup.state, "23000");
  EXPECT_EQ(dup.native, 2627);
}

TEST_F(Driver, FailuresAsTheServerReportsThemInBothVersions) {
  // Each case has to fail without changing anything, because the list runs twice on the same
  // database. The cases count on Reports and its table T being there and on T having the single
  // column ID, which is NOT NULL.
  struct Case {
    const char* sql;
    const char* state3;
    const char* state2;
    int native;
  } cases[] = {
      {"CREATE DATABASE [Reports]", "42000", "37000", 1801},
      {"USE [Nowhere]", "42000", "37000", 911},
      {"CREATE TABLE [dbo].[T] ([ID] [int] NOT NULL) ON [PRIMARY]", "42S01", "S0001", 2714},
      {"INSERT INTO [dbo].[Missing] ([ID]) VALUES (1)", "42S02", "S0002", 208},
      {"INSERT INTO [T] ([Nope]) VALUES (1)", "42S22", "S0022", 207},
      {"CREATE TABLEX [U] ([ID] int)", "42000", "37000", 102},
      {"INSERT INTO [T] ([ID]) VALUES (N'open", "42000", "37000", 105},
      {"INSERT INTO [T] ([ID]) VALUES (NULL)", "23000", "23000", 515},
  };
  // The ODBC 3 round comes first and creates the database. The second round finds the file still
  // there, but its new session starts in "master" and needs its own USE.
  for (SQLINTEGER version : {SQL_OV_ODBC3, SQL_OV_ODBC2}) {
    ASSERT_EQ(connect(version), SQL_SUCCESS);
    if (version == SQL_OV_ODBC3) {
      ASSERT_EQ(exec("CREATE DATABASE [Reports]").rc, SQL_SUCCESS);
      ASSERT_EQ(exec("USE [Reports]").rc, SQL_SUCCESS);
      ASSERT_EQ(exec("CREATE TABLE [T] ([ID] [int] NOT NULL)").rc, SQL_SUCCESS);
    } else {
      ASSERT_EQ(exec("USE [Reports]").rc, SQL_SUCCESS);
    }
    for (const auto& c : cases) {
      const Outcome o = exec(c.sql);
      EXPECT_EQ(o.rc, SQL_ERROR) << c.sql;
      EXPECT_EQ(o.state, version == SQL_OV_ODBC2 ? c.state2 : c.state3) << c.sql;
      EXPECT_EQ(o.native, c.native) << c.sql;
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the prefix.
      EXPECT_EQ(o.message.rfind("[Halvern][Report Database]", 0), 0u) << o.message;
    }
    disconnect();
  }
}

TEST_F(Driver, UnknownDataSourceIsTheDriverManagersFailure) {
  // The driver manager keeps what it read of the data sources for the life of the process: after a look-up
  // that found none, the other cases' sources, each in a machine root of its own, would not be found. The
  // look-up runs in a process of its own and reports what the test checks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test binary again for the child, so the fixture's set-up happens
  // there as well. The child prints its outcome to stderr for the pattern to match: -1 is
  // SQL_ERROR, and IM002 is the driver manager's state for a data source it can't find. _Exit then
  // ends the child without any tear-down.
  EXPECT_EXIT(
      {
        const SQLRETURN r = connect(SQL_OV_ODBC2, "nosuchsource");
        const Outcome o = diag(SQL_HANDLE_DBC, dbc_, r);
        std::fprintf(stderr, "%d %s %s", static_cast<int>(r), o.state.c_str(), o.message.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^-1 IM002 .*Driver Manager");
}

TEST_F(Driver, DroppedDatabaseLeavesTheStore) {
  ASSERT_EQ(connect(SQL_OV_ODBC3), SQL_SUCCESS);
  // The name appears bare here and in brackets below; both forms have to reach the same file.
  ASSERT_EQ(exec("CREATE DATABASE Scratch").rc, SQL_SUCCESS);
  ASSERT_EQ(exec("USE Scratch").rc, SQL_SUCCESS);
  // The session is still in Scratch at this point, so the drop has to move it to "master" first.
  EXPECT_EQ(exec("DROP DATABASE [Scratch]").rc, SQL_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(reportdb::databaseFile("Scratch")));
  EXPECT_EQ(exec("DROP DATABASE [Scratch]").native, 3701);
  // Creating the name again shows that the drop left nothing to block it.
  EXPECT_EQ(exec("CREATE DATABASE [Scratch]").rc, SQL_SUCCESS);
}
}  // namespace
