// sql: SQLite statements as the platform uses them: one borrowed from a connection's cache (the store's
// databases), one owned and finalized with its owner (files without a cache, such as the state file); the
// status of a SQLite result code; the folded "QCASE" collation.
#pragma once
#include <quillo/qstatus.h>
#include <quillo/qtypes.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::sql {

QSTATUS statusOf(int sqliteRc);

// Registers the folded collation "QCASE" on a connection.
void addFoldedCollation(sqlite3* db);

// Binding and reading of a prepared statement; null when it did not prepare.
class Query {
 public:
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  sqlite3_stmt* get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  Query& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Query& bind(int i, std::string_view t) {
    sqlite3_bind_text(s_, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Query& blob(int i, const void* p, size_t n) {
    sqlite3_bind_blob(s_, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  int step() { return sqlite3_step(s_); }
  int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
  std::string text(int c) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
  }
  std::vector<uint8_t> bytes(int c) const {
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, c));
    int n = sqlite3_column_bytes(s_, c);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }
  // An 8-byte time column; "no time" when the column holds anything else.
  TIMEDATE td(int c) const;

 protected:
  explicit Query(sqlite3_stmt* s) : s_(s) {}
  ~Query() = default;
  sqlite3_stmt* s_;
};

// A statement borrowed from a connection's cache; reset and its bindings cleared on destruction.
class Stmt : public Query {
 public:
  explicit Stmt(sqlite3_stmt* s) : Query(s) {}
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
};

// A statement of its own on `db`, finalized on destruction; null when `sql` does not prepare.
class Statement : public Query {
 public:
  Statement(sqlite3* db, const char* sql) : Query(nullptr) {
    if (db && sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s_);
      s_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(s_); }
};

}  // namespace quillo::sql
