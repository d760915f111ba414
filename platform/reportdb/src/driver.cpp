// The ODBC entry points the driver manager calls: handles, the connection to a data source, direct execution
// and the diagnostic records of each handle.
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server.h"

namespace {
using reportdb::detail::Failure;

// Implements the driver's side of ODBC on three heap structures whose addresses are the handles. A
// connection points to its environment and a statement to its connection, while the connection
// owns the Session that runs SQL. SQLConnect creates that session, SQLExecDirect hands it the
// text, and a failure goes into the record list of the handle concerned. SQLGetDiagRec and
// SQLGetDiagField read the list later and choose the SQLSTATE form from the environment's version
// at that moment.
struct Diag {
  std::vector<Failure> records;
};
struct Env {
  Diag diag;
  SQLINTEGER version = SQL_OV_ODBC3;
};
// The session pointer doubles as the connected flag: it is null before SQLConnect and again after
// SQLDisconnect. The env pointer doesn't own its target, so the environment has to outlive the
// connection.
struct Dbc {
  Diag diag;
  Env* env = nullptr;
  std::unique_ptr<reportdb::detail::Session> session;
  std::string dataSource;
};
struct Stmt {
  Diag diag;
  Dbc* dbc = nullptr;
  // Stays at -1, ODBC's value for an unknown row count, until a statement on this handle succeeds.
  long long rows = -1;
};

// Handles arrive as untyped pointers, so the cast relies on the caller naming the right type. Null
// for a null handle or an unknown type, which callers answer with SQL_INVALID_HANDLE.
Diag* diagOf(SQLSMALLINT type, SQLHANDLE h) {
  if (!h) return nullptr;
  switch (type) {
    case SQL_HANDLE_ENV:
      return &static_cast<Env*>(h)->diag;
    case SQL_HANDLE_DBC:
      return &static_cast<Dbc*>(h)->diag;
    case SQL_HANDLE_STMT:
      return &static_cast<Stmt*>(h)->diag;
    default:
      return nullptr;
  }
}
// Climbs from the handle to its environment without checking for null; callers run diagOf first,
// which rejects a null handle.
SQLINTEGER versionOf(SQLSMALLINT type, SQLHANDLE h) {
  switch (type) {
    case SQL_HANDLE_ENV:
      return static_cast<Env*>(h)->version;
    case SQL_HANDLE_DBC:
      return static_cast<Dbc*>(h)->env->version;
    case SQL_HANDLE_STMT:
      return static_cast<Stmt*>(h)->dbc->env->version;
    default:
      return SQL_OV_ODBC3;
  }
}
// Records are kept in the ODBC 3 form and appended, so the oldest one is record 1.
SQLRETURN fail(Diag& d, Failure f) {
  d.records.push_back(std::move(f));
  return SQL_ERROR;
}
std::string text(const SQLCHAR* s, SQLSMALLINT len) {
  if (!s) return {};
  const char* c = reinterpret_cast<const char*>(s);
  // SQL_NTS means the text ends at its null byte; another negative length counts as empty.
  return len == SQL_NTS ? std::string(c) : std::string(c, static_cast<std::size_t>(len < 0 ? 0 : len));
}
// A text into a caller's buffer: SQL_SUCCESS_WITH_INFO when it was cut.
SQLRETURN copyOut(const std::string& s, SQLPOINTER out, SQLINTEGER size, SQLSMALLINT* len) {
  // The full length is reported even when the text is cut, so a caller can come back with a larger
  // buffer.
  if (len) *len = static_cast<SQLSMALLINT>(s.size());
  if (!out || size <= 0) return out ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  // One byte is kept for the terminator: "localhost" (9 characters) into 6 bytes gives "local"
  // plus the null, a length of 9 and SQL_SUCCESS_WITH_INFO.
  const std::size_t n = std::min(s.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(out, s.data(), n);
  static_cast<char*>(out)[n] = 0;
  return n < s.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}
}  // namespace

extern "C" {
#define EXPORT __attribute__((visibility("default")))

EXPORT SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  // The output is set to the null handle before the type is looked at, so a refused allocation
  // doesn't leave an old handle there.
  if (!output) return SQL_ERROR;
  *output = SQL_NULL_HANDLE;
  switch (type) {
    case SQL_HANDLE_ENV:
      *output = new Env;
      return SQL_SUCCESS;
    case SQL_HANDLE_DBC: {
      if (!input) return SQL_INVALID_HANDLE;
      auto* d = new Dbc;
      d->env = static_cast<Env*>(input);
      *output = d;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
      auto* dbc = static_cast<Dbc*>(input);
      if (!dbc) return SQL_INVALID_HANDLE;
      // A statement needs a session to run in. The 08003 record goes on the connection, since no
      // statement handle exists yet to carry it.
      if (!dbc->session)
        return fail(dbc->diag, {"08003", 0, "[Halvern][Report Database]Connection not open"});
      auto* s = new Stmt;
      s->dbc = dbc;
      *output = s;
      return SQL_SUCCESS;
    }
    default:
      return SQL_ERROR;
  }
}

EXPORT SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE h) {
  if (!h) return SQL_INVALID_HANDLE;
  switch (type) {
    case SQL_HANDLE_ENV:
      delete static_cast<Env*>(h);
      return SQL_SUCCESS;
    case SQL_HANDLE_DBC:
      delete static_cast<Dbc*>(h);
      return SQL_SUCCESS;
    case SQL_HANDLE_STMT:
      delete static_cast<Stmt*>(h);
      return SQL_SUCCESS;
    default:
      return SQL_ERROR;
  }
}

EXPORT SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT h, SQLUSMALLINT option) {
  if (!h) return SQL_INVALID_HANDLE;
  // Only SQL_DROP has work to do. The other options close cursors or release bindings, and this
  // driver keeps neither.
  if (option == SQL_DROP) delete static_cast<Stmt*>(h);
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
  if (!h) return SQL_INVALID_HANDLE;
  // ODBC passes this integer attribute in the pointer argument itself, so the value is converted
  // and not dereferenced.
  if (attr == SQL_ATTR_ODBC_VERSION)
    static_cast<Env*>(h)->version = static_cast<SQLINTEGER>(reinterpret_cast<SQLLEN>(value));
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER,
                                       SQLINTEGER*) {
  if (!h) return SQL_INVALID_HANDLE;
  if (attr == SQL_ATTR_ODBC_VERSION && value)
    *static_cast<SQLINTEGER*>(value) = static_cast<Env*>(h)->version;
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC h, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
  return h ? SQL_SUCCESS : SQL_INVALID_HANDLE;
}

EXPORT SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER size,
                                           SQLINTEGER* len) {
  if (!h) return SQL_INVALID_HANDLE;
  auto* d = static_cast<Dbc*>(h);
  if (attr == SQL_ATTR_CURRENT_CATALOG) {
    // copyOut writes a 16-bit length while this call's length is 32 bits wide; going through n
    // fills the whole of the caller's integer.
    SQLSMALLINT n = 0;
    const SQLRETURN r = copyOut(d->session ? d->session->database() : "", value, size, &n);
    if (len) *len = n;
    return r;
  }
  if (attr == SQL_ATTR_AUTOCOMMIT && value) *static_cast<SQLUINTEGER*>(value) = SQL_AUTOCOMMIT_ON;
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT h, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
  return h ? SQL_SUCCESS : SQL_INVALID_HANDLE;
}

EXPORT SQLRETURN SQL_API SQLConnect(SQLHDBC h, SQLCHAR* dsn, SQLSMALLINT dsnLen, SQLCHAR*, SQLSMALLINT,
                                    SQLCHAR*, SQLSMALLINT) {
  if (!h) return SQL_INVALID_HANDLE;
  auto* d = static_cast<Dbc*>(h);
  // A second connect without SQLDisconnect between is refused, which keeps the open session and
  // its current database.
  if (d->session) return fail(d->diag, {"08002", 0, "[Halvern][Report Database]Connection name in use"});
  // The stand-in keeps no logins: every user of the machine reaches its databases.
  d->dataSource = text(dsn, dsnLen);
  // A new session begins in "master" whichever data source was named, so the caller chooses a
  // database with USE. The data source name is kept only for SQLGetInfo to report.
  d->session = std::make_unique<reportdb::detail::Session>();
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLDriverConnect(SQLHDBC h, SQLHWND, SQLCHAR* in, SQLSMALLINT inLen, SQLCHAR* out,
                                          SQLSMALLINT outSize, SQLSMALLINT* outLen, SQLUSMALLINT) {
  const std::string s = text(in, inLen);
  std::string dsn = "halvern";
  // The value runs from behind "DSN=" to the next semicolon or the end. In "DSN=halvern;UID=x" the
  // key is at 0 and the semicolon at 11, so 11 - 0 - 4 = 7 characters are taken: "halvern".
  // Without the key the default name stands.
  if (const std::size_t at = s.find("DSN="); at != std::string::npos)
    dsn =
        s.substr(at + 4, s.find(';', at) == std::string::npos ? std::string::npos : s.find(';', at) - at - 4);
  // SQLConnect does the null handle and already-connected checks for this path too.
  const SQLRETURN r = SQLConnect(h, reinterpret_cast<SQLCHAR*>(dsn.data()), SQL_NTS, nullptr, 0, nullptr, 0);
  if (r == SQL_SUCCESS) copyOut(s, out, outSize, outLen);
  return r;
}

EXPORT SQLRETURN SQL_API SQLDisconnect(SQLHDBC h) {
  if (!h) return SQL_INVALID_HANDLE;
  // Destroying the session closes its SQLite connection. The handle itself remains and can be
  // connected again.
  static_cast<Dbc*>(h)->session.reset();
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLExecDirect(SQLHSTMT h, SQLCHAR* statement, SQLINTEGER len) {
  if (!h) return SQL_INVALID_HANDLE;
  auto* s = static_cast<Stmt*>(h);
  // Old records go first, so record 1 after this call describes this statement and not an earlier
  // one.
  s->diag.records.clear();
  const char* c = reinterpret_cast<const char*>(statement);
  // A null pointer or a negative length other than SQL_NTS becomes an empty statement, which the
  // session refuses with a 102 syntax failure.
  const std::string sql = !c               ? std::string()
                          : len == SQL_NTS ? std::string(c)
                                           : std::string(c, len < 0 ? 0 : len);
  Failure f;
  if (!s->dbc->session->execute(sql, f)) return fail(s->diag, std::move(f));
  // Reached on success only; after a failure the handle still holds the count of its last
  // successful statement.
  s->rows = s->dbc->session->changes();
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT h, SQLLEN* rows) {
  if (!h) return SQL_INVALID_HANDLE;
  if (rows) *rows = static_cast<SQLLEN>(static_cast<Stmt*>(h)->rows);
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT h, SQLSMALLINT* count) {
  if (!h) return SQL_INVALID_HANDLE;
  // The session runs SQL without a row callback, so there is no result set to describe, even after
  // a SELECT.
  if (count) *count = 0;
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT h) {
  return h ? SQL_SUCCESS : SQL_INVALID_HANDLE;
}

EXPORT SQLRETURN SQL_API SQLEndTran(SQLSMALLINT, SQLHANDLE h, SQLSMALLINT) {
  return h ? SQL_SUCCESS : SQL_INVALID_HANDLE;
}

EXPORT SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT record, SQLCHAR* state,
                                       SQLINTEGER* native, SQLCHAR* message, SQLSMALLINT size,
                                       SQLSMALLINT* len) {
  Diag* d = diagOf(type, h);
  if (!d) return SQL_INVALID_HANDLE;
  if (record < 1) return SQL_ERROR;
  // Records count from 1. SQL_NO_DATA past the last one is what ends a caller's loop over the
  // records.
  if (static_cast<std::size_t>(record) > d->records.size()) return SQL_NO_DATA;
  const Failure& f = d->records[static_cast<std::size_t>(record - 1)];
  // The state is translated on reading: a stored 42S02 is returned as S0002 to an ODBC 2
  // environment and unchanged to another.
  const std::string st = versionOf(type, h) == SQL_OV_ODBC2 ? reportdb::detail::odbc2State(f.state) : f.state;
  // Five characters of SQLSTATE and the terminator make the 6 bytes the caller has to provide.
  if (state) copyOut(st, state, 6, nullptr);
  if (native) *native = f.native;
  return copyOut(f.message, message, size, len);
}

EXPORT SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT record, SQLSMALLINT field,
                                         SQLPOINTER info, SQLSMALLINT size, SQLSMALLINT* len) {
  Diag* d = diagOf(type, h);
  if (!d) return SQL_INVALID_HANDLE;
  // The number of records belongs to the handle and not to one record, so it is answered before
  // the record number is checked.
  if (field == SQL_DIAG_NUMBER) {
    if (info) *static_cast<SQLINTEGER*>(info) = static_cast<SQLINTEGER>(d->records.size());
    return SQL_SUCCESS;
  }
  if (record < 1 || static_cast<std::size_t>(record) > d->records.size()) return SQL_NO_DATA;
  const Failure& f = d->records[static_cast<std::size_t>(record - 1)];
  switch (field) {
    case SQL_DIAG_SQLSTATE:
      return copyOut(versionOf(type, h) == SQL_OV_ODBC2 ? reportdb::detail::odbc2State(f.state) : f.state,
                     info, size, len);
    case SQL_DIAG_NATIVE:
      if (info) *static_cast<SQLINTEGER*>(info) = f.native;
      return SQL_SUCCESS;
    case SQL_DIAG_MESSAGE_TEXT:
      return copyOut(f.message, info, size, len);
    default:
      return SQL_NO_DATA;
  }
}

EXPORT SQLRETURN SQL_API SQLGetInfo(SQLHDBC h, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT size,
                                    SQLSMALLINT* len) {
  if (!h) return SQL_INVALID_HANDLE;
  auto* d = static_cast<Dbc*>(h);
  // Integer answers have a fixed width and ignore the buffer size. The width must match the
  // information type, because the caller reads back exactly that many bytes: two here, four
  // through u32.
  auto u16 = [&](SQLUSMALLINT v) {
    if (value) *static_cast<SQLUSMALLINT*>(value) = v;
    if (len) *len = sizeof v;
    return SQL_SUCCESS;
  };
  auto u32 = [&](SQLUINTEGER v) {
    if (value) *static_cast<SQLUINTEGER*>(value) = v;
    if (len) *len = sizeof v;
    return SQL_SUCCESS;
  };
  switch (type) {
    case SQL_DRIVER_ODBC_VER:
      return copyOut("03.00", value, size, len);
    case SQL_DRIVER_NAME:
      return copyOut("libreportdb.so", value, size, len);
    case SQL_DRIVER_VER:
      return copyOut("01.00.0000", value, size, len);
    case SQL_DBMS_NAME:
      return copyOut("Halvern Report Database", value, size, len);
    case SQL_DBMS_VER:
      return copyOut("08.00.0000", value, size, len);
    case SQL_DATA_SOURCE_NAME:
      return copyOut(d->dataSource, value, size, len);
    case SQL_SERVER_NAME:
      return copyOut("localhost", value, size, len);
    case SQL_DATABASE_NAME:
      // The name is as spelled in the USE statement, not lower-cased like the file's; it is empty
      // while disconnected.
      return copyOut(d->session ? d->session->database() : "", value, size, len);
    case SQL_CURSOR_COMMIT_BEHAVIOR:
    case SQL_CURSOR_ROLLBACK_BEHAVIOR:
      return u16(SQL_CB_PRESERVE);
    case SQL_TXN_CAPABLE:
      return u16(SQL_TC_NONE);
    case SQL_GETDATA_EXTENSIONS:
      return u32(0);
    case SQL_MAX_CONCURRENT_ACTIVITIES:
      return u16(1);
    default:
      // An unknown type leaves an HYC00 record on the connection, read as S1C00 by an ODBC 2
      // environment.
      return fail(d->diag, {"HYC00", 0, "[Halvern][Report Database]Optional feature not implemented"});
  }
}
}  // extern "C"
