// The reporting database on the SQL server behind the data source "halvern": the database, its tables and the
// starting rows, one statement after the other; the first that fails ends the run with its step's code.
#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hvsetup/hvsetup.h"
#include "os/text.h"
#include "setupbase.h"

namespace {
// Builds the reporting database over a single ODBC connection. CreateDatabase calls create, which
// sets up the environment, the ODBC version and the connection in that order and then hands the
// steps one by one to execute. The shared connection matters, since the USE step selects the
// database for all statements after it. The first failure ends the run, its code is returned, and
// the caller's buffer receives a fixed message or the driver's diagnostics. Steps already done are
// not undone, so a new run on a server that has the database stops at the first step.
constexpr const char* kDataSource = "halvern";

struct Step {
  // Returned when the statement fails. It identifies the step and does not give its place: 24 runs
  // between 20 and 21, because the insert of 21 needs the table that 24 creates.
  int code;
  const char* sql;
};
// In order: the database, the switch to it, the nine tables, the report definitions, the three rows.
constexpr Step kSteps[] = {
    {10, "CREATE DATABASE [Halvern]"},
    {11, "USE [Halvern]"},
    {12,
     "CREATE TABLE [dbo].[ReportSchedule] ([UniqueID] [int] NOT NULL, [Name] [nvarchar] (255) NOT NULL, "
     "[Schedule] [smallint] NOT NULL, [GenerationDay] [int] NOT NULL, [GenerationWeek] [int] NOT NULL, "
     "[GenerationMonth] [int] NOT NULL, [DataRange] [smallint] NOT NULL, [StartDate] [datetime] NOT NULL, "
     "[EndDate] [datetime] NOT NULL, [StartTime] [datetime] NOT NULL, [EndTime] [datetime] NOT NULL, "
     "[Template] [nvarchar] (255) NOT NULL DEFAULT (N'standard'), "
     "CONSTRAINT [PK_ReportSchedule] PRIMARY KEY NONCLUSTERED ([UniqueID]) ON [PRIMARY]) ON [PRIMARY]"},
    {13,
     "CREATE TABLE [dbo].[ReportStatisticMap] ([ReportID] [int] NOT NULL, [StatisticID] [int] NOT NULL, "
     "CONSTRAINT [PK_ReportStatisticMap] PRIMARY KEY NONCLUSTERED ([ReportID], [StatisticID]) ON [PRIMARY]) "
     "ON [PRIMARY]"},
    {14,
     "CREATE TABLE [dbo].[ScheduleOutput] ([ScheduleID] [int] NOT NULL, [Destination] [smallint] NOT NULL, "
     "[Format] [smallint] NOT NULL, [Additional] [nvarchar] (255) NOT NULL) ON [PRIMARY]"},
    {15,
     "CREATE TABLE [dbo].[ScheduleServerMap] ([ScheduleID] [int] NOT NULL, [ServerNameKey] [int] NOT NULL, "
     "CONSTRAINT [PK_ScheduleServerMap] PRIMARY KEY NONCLUSTERED ([ScheduleID], [ServerNameKey]) ON "
     "[PRIMARY]) ON [PRIMARY]"},
    {16,
     "CREATE TABLE [dbo].[ServerNameMap] ([ServerName] [nvarchar] (255) NOT NULL, [ServerNameKey] [int] NOT "
     "NULL, [Country] [ntext] NULL, [State] [ntext] NULL, [City] [ntext] NULL, "
     "CONSTRAINT [PK_ServerNameMap] PRIMARY KEY CLUSTERED ([ServerNameKey]) ON [PRIMARY]) "
     "ON [PRIMARY] TEXTIMAGE_ON [PRIMARY]"},
    {17,
     "CREATE TABLE [dbo].[StatisticNameMap] ([StatisticName] [nvarchar] (255) NOT NULL, [StatisticNameKey] "
     "[int] NOT NULL, [DataType] [char] (1) NOT NULL, [Scale] [char] (1) NOT NULL, [Type] [smallint] NOT "
     "NULL, [CollectionInterval] [smallint] NOT NULL DEFAULT (1), [StatisticType] [smallint] NOT NULL "
     "DEFAULT (0), CONSTRAINT [PK_StatisticNameMap] PRIMARY KEY CLUSTERED ([StatisticNameKey]) ON [PRIMARY]) "
     "ON [PRIMARY]"},
    {18,
     "CREATE TABLE [dbo].[StatisticOptions] ([StatisticNameKey] [int] NOT NULL, [DisplayName] [nvarchar] "
     "(255) NULL, [DecimalPlaces] [smallint] NOT NULL DEFAULT (0), [TopN] [smallint] NOT NULL DEFAULT (1), "
     "[UpperThreshold] [float] NULL, [LowerThreshold] [float] NULL, [Description] [nvarchar] (255) NOT NULL "
     "DEFAULT (N''), [UpperMessage] [nvarchar] (255) NOT NULL DEFAULT (N''), [LowerMessage] [nvarchar] (255) "
     "NOT NULL DEFAULT (N''), [SummeryOption] [smallint] NOT NULL DEFAULT (1), "
     "CONSTRAINT [PK_StatisticOptions] PRIMARY KEY CLUSTERED ([StatisticNameKey]) ON [PRIMARY]) ON "
     "[PRIMARY]"},
    {19,
     "CREATE TABLE [dbo].[StatisticRecords] ([StatisticNameKey] [int] NOT NULL, [ServerNameKey] [int] NOT "
     "NULL, [StatisticDate] [datetime] NOT NULL, [ParentStatisticNameKey] [int] NOT NULL, [StatisticValue] "
     "[float] NOT NULL, [Sequence] [tinyint] NOT NULL DEFAULT (0), CONSTRAINT [PK_StatisticRecords1] PRIMARY "
     "KEY NONCLUSTERED ([StatisticNameKey], [ServerNameKey], [StatisticDate], [ParentStatisticNameKey], "
     "[Sequence]) ON [PRIMARY]) ON [PRIMARY]"},
    {20,
     "CREATE TABLE [dbo].[Templates] ([Name] [nvarchar] (255) NOT NULL, [Description] [nvarchar] (255) NULL, "
     "[Template] [image] NOT NULL, [ModifiedBy] [nvarchar] (50) NOT NULL DEFAULT (N'Halvern'), "
     "[ModifiedDate] [datetime] NOT NULL DEFAULT (getdate()), [RevisionNo] [int] NOT NULL DEFAULT (1), "
     "[CreationDate] [datetime] NOT NULL DEFAULT (getdate()), CONSTRAINT [PK_Templates] PRIMARY KEY "
     "CLUSTERED ([Name]) ON [PRIMARY]) ON [PRIMARY] TEXTIMAGE_ON [PRIMARY]"},
    // the starting row's table: without it the first insert could never succeed on a new database
    {24,
     "CREATE TABLE [dbo].[ReportDefinition] ([UniqueID] [int] NOT NULL, [Name] [nvarchar] (255) NOT NULL, "
     "[Template] [nvarchar] (255) NOT NULL DEFAULT (N'standard'), [Title] [nvarchar] (255) NULL, "
     "[Highlight] [smallint] NOT NULL DEFAULT (0), CONSTRAINT [PK_ReportDefinition] PRIMARY KEY CLUSTERED "
     "([UniqueID]) ON [PRIMARY]) ON [PRIMARY]"},
    {21,
     "INSERT INTO [dbo].[ReportDefinition] ([UniqueID], [Name], [Template], [Title], [Highlight]) VALUES (1, "
     "N'Generic Report', N'standard', N'Generic Report', 0)"},
    {22,
     "INSERT INTO [dbo].[ReportSchedule] ([UniqueID], [Name], [Schedule], [GenerationDay], [GenerationWeek], "
     "[GenerationMonth], [DataRange], [StartDate], [EndDate], [StartTime], [EndTime], [Template]) VALUES (1, "
     "N'Sample Schedule', 0, 0, 0, 0, 4, '2001-12-04 00:00:00', '2001-12-04 00:00:00', "
     "'1899-12-30 00:00:00', '1899-12-30 23:59:59', N'standard')"},
    {23,
     "INSERT INTO [dbo].[ScheduleOutput] ([ScheduleID], [Destination], [Format], [Additional]) VALUES (1, 1, "
     "1, "
     "N'')"},
};

// The diagnostic records of a handle appended to the error text, each while the whole stays shorter than the
// buffer; the leading number of the last SQLSTATE read.
int appendDiagnostics(SQLSMALLINT type, SQLHANDLE h, char* errorText, int errorSize) {
  // Stays 0 if no record can be read, which execute then treats as an ordinary failure of the
  // step.
  int value = 0;
  for (SQLSMALLINT rec = 1;; ++rec) {
    // An SQLSTATE has five characters, and the sixth byte holds the null.
    SQLCHAR state[6] = "";
    SQLINTEGER native = 0;
    SQLCHAR message[512] = "";
    SQLSMALLINT len = 0;
    const SQLRETURN r = SQLGetDiagRec(type, h, rec, state, &native, message, sizeof message, &len);
    // A message too long for its buffer is cut and reported as SQL_SUCCESS_WITH_INFO, so that
    // status has to be accepted as well.
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) break;
    // Large enough for a whole line: 42 fixed characters, 5 for the record number, 5 for the
    // state, 11 for the native error and 511 of message make 574.
    char line[700];
    std::snprintf(line, sizeof line, "Diag: %d, SQLSTATE: %s NativeError: %d ErrMsg: %s\n", rec,
                  reinterpret_cast<const char*>(state), static_cast<int>(native),
                  reinterpret_cast<const char*>(message));
    const char* s = reinterpret_cast<const char*>(state);
    // "37000" gives 37000 and "08001" gives 8001, while a state that starts with a letter, such as
    // "S0001", gives 0.
    value = std::isdigit(static_cast<unsigned char>(s[0])) ? std::atoi(s) : 0;
    // a record that does not fit ends the reading; the code still counts it
    if (!errorText || errorSize <= 0) break;
    const std::size_t used = std::strlen(errorText);
    // Keeps a byte for the null: with 90 characters used and a size of 100, a line of 9 still fits
    // and one of 10 does not.
    if (used + std::strlen(line) >= static_cast<std::size_t>(errorSize)) break;
    std::memcpy(errorText + used, line, std::strlen(line) + 1);
  }
  return value;
}

// Replaces the whole text, where appendDiagnostics adds to it; meant for failures that have no
// diagnostics read.
void message(char* errorText, int errorSize, const char* text) {
  if (errorText && errorSize > 0) os::text::copyTo(errorText, static_cast<std::size_t>(errorSize), text);
}

// One statement: 0 done, else the step's code (30 for the database that a server refuses with 37000).
int execute(SQLHDBC dbc, const Step& step, char* errorText, int errorSize) {
  // Each step gets a statement handle of its own, so no state of one statement reaches the next.
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
    // There is no statement handle to ask, so the records are read from the connection.
    appendDiagnostics(SQL_HANDLE_DBC, dbc, errorText, errorSize);
    return step.code;
  }
  const SQLRETURN r = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(step.sql)), SQL_NTS);
  int code = 0;
  if (!SQL_SUCCEEDED(r)) {
    const int value = appendDiagnostics(SQL_HANDLE_STMT, stmt, errorText, errorSize);
    // 37000 is a state of ODBC 2, reported in that form because create asks for that version; ODBC
    // 3 uses 42000 for the same class, and the comparison would no longer match. For other steps
    // the value changes nothing.
    code = step.code == 10 && value == 37000 ? 30 : step.code;
  }
  // Comes after the diagnostics, which are lost with the handle.
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return code;
}

// Returns 0 when all steps are done, 1 to 4 for a failure before the first step, and otherwise the
// code from execute.
int create(const char* user, const char* password, char* errorText, int errorSize) {
  // appendDiagnostics measures the text already there, so the buffer has to start as an empty
  // string.
  if (errorText && errorSize > 0) *errorText = 0;
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    message(errorText, errorSize, "Error allocating handle to the environment");
    return 2;
  }
  int code = 0;
  SQLHDBC dbc = SQL_NULL_HDBC;
  // ODBC requires the version to be set before a connection handle can be allocated from the
  // environment.
  if (!SQL_SUCCEEDED(
          SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0))) {
    message(errorText, errorSize, "Could not set ODBC version");
    code = 1;
  } else if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    message(errorText, errorSize, "Could not allocate database handle");
    code = 4;
  } else {
    // Both or neither: a user without a password connects as nobody in particular.
    const bool both = user && password;
    // SQL_NTS makes the driver look for a closing null, so empty strings stand in for null
    // pointers.
    const SQLRETURN r =
        SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kDataSource)), SQL_NTS,
                   reinterpret_cast<SQLCHAR*>(const_cast<char*>(both ? user : "")), SQL_NTS,
                   reinterpret_cast<SQLCHAR*>(const_cast<char*>(both ? password : "")), SQL_NTS);
    if (!SQL_SUCCEEDED(r)) {
      // Must run before the connection handle is freed, as the records belong to it.
      appendDiagnostics(SQL_HANDLE_DBC, dbc, errorText, errorSize);
      code = 3;
    } else {
      // The code of the last step run stays in the variable, so a complete pass ends with 0.
      for (const Step& step : kSteps)
        if ((code = execute(dbc, step, errorText, errorSize)) != 0) break;
      // A connection handle can be freed only once it is disconnected, and this branch is the one
      // where the connection was made.
      SQLDisconnect(dbc);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
  // Freed last, after the connection handle allocated from it.
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return code;
}
}  // namespace

HVSETUP_C int CreateDatabase(const char* user, const char* password, char* errorText, int errorSize) {
  return hvsetup::guarded(2, [&] {
    const int code = create(user, password, errorText, errorSize);
    // The last error is cleared even when a step failed; the returned code and the error text
    // carry the failure.
    os::err::setLast(0);
    return code;
  });
}
