// The reporting database server's stand-in, as the suite's programs reach it: through unixODBC's driver
// manager, which loads this library as the driver of a data source. Registration writes odbcinst.ini and
// odbc.ini into the machine root; the driver manager reads them where ODBCSYSINI and ODBCINI point.
//
//   reportdb::registerDataSource("halvern");     // <root>/odbcinst.ini, <root>/odbc.ini
//   reportdb::pointDriverManagerAtRoot();        // ODBCSYSINI=<root>, ODBCINI=<root>/odbc.ini (if unset)
//   ... SQLConnect(dbc, "halvern", ...) ...      // databases become <root>/sql/<name>.db
//
// Statements: CREATE DATABASE, DROP DATABASE and USE are the server's own; every other statement runs in the
// current database after its dialect is rewritten (bracketed names, N'' literals, the dbo. owner, the
// CLUSTERED/NONCLUSTERED and ON [PRIMARY]/TEXTIMAGE_ON placements, getdate()). Failures carry the server's
// native error and SQLSTATE (ODBC 3 states; ODBC 2 states for an environment of version 2):
//   1801 42000/37000 the database exists; 911 42000/37000 no such database; 2714 42S01/S0001 the object
//   exists; 208 42S02/S0002 no such object; 207 42S22/S0022 no such column; 102 42000/37000 syntax;
//   2627 and 515 23000 key and NULL violations; 0 HY000/S1000 anything else.
#pragma once
#include <string>
#include <string_view>

#define REPORTDB_API __attribute__((visibility("default")))

namespace reportdb {
// The driver library's path: libreportdb.so in the installation's library directory. The driver itself is
// never linked (its exports are the ODBC calls of the driver manager); these helpers are reportdb_setup.
REPORTDB_API std::string driverPath();
// Registers the driver "Halvern Report Database" and a system data source of that name: 0, or the code of
// the failed write.
REPORTDB_API unsigned registerDataSource(std::string_view dataSource);
// Sets ODBCSYSINI and ODBCINI to the machine root's files where they are not set already.
REPORTDB_API void pointDriverManagerAtRoot();
// <root>/sql/<lower-cased name>.db
REPORTDB_API std::string databaseFile(std::string_view database);
}  // namespace reportdb
