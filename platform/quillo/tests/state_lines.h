// The status lines in the state file of a data directory, read as the server reads them: pid, task, text and
// whether the line is its process's default.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace qtest {

using StatusLine = std::tuple<int64_t, std::string, std::string, int>;

inline std::vector<StatusLine> statusLines(const std::string& dataDir) {
  std::vector<StatusLine> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dataDir + "/.qserver/state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT pid, task, text, isdefault FROM statusline ORDER BY id", -1, &s, nullptr);
    while (s && sqlite3_step(s) == SQLITE_ROW)
      out.emplace_back(sqlite3_column_int64(s, 0), reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                       reinterpret_cast<const char*>(sqlite3_column_text(s, 2)), sqlite3_column_int(s, 3));
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(db);
  return out;
}

}  // namespace qtest
