// statefile: opening and creating the shared state file of a data directory.
#include "admin/statefile.h"

#include <sys/stat.h>

#include <filesystem>

#include "runtime/runtime.h"
#include "store/db.h"

namespace quillo::admin {
namespace {

int qcase(void*, int la, const void* a, int lb, const void* b) {
  return store::compareFolded(std::string_view(static_cast<const char*>(a), static_cast<size_t>(la)),
                              std::string_view(static_cast<const char*>(b), static_cast<size_t>(lb)));
}

const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS stat (facility TEXT NOT NULL COLLATE QCASE, name TEXT NOT NULL COLLATE QCASE,
  type INTEGER NOT NULL, value BLOB NOT NULL, updated INTEGER NOT NULL, PRIMARY KEY (facility, name));
CREATE TABLE IF NOT EXISTS statusline (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, task TEXT NOT NULL,
  text TEXT NOT NULL, isdefault INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS task (pid INTEGER PRIMARY KEY, name TEXT NOT NULL, program TEXT NOT NULL,
  started INTEGER NOT NULL);
)";

}  // namespace

std::string stateDirectory() {
  return rt::dataDirectory() + "/.qserver";
}

StateFile::StateFile() {
  std::string dir = stateDirectory();
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0770);
  std::string path = dir + "/state.db";
  bool existed = std::filesystem::exists(path, ec);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return;
  }
  if (!existed) ::chmod(path.c_str(), 0660);
  sqlite3_busy_timeout(db_, 10000);
  sqlite3_create_collation(db_, "QCASE", SQLITE_UTF8, nullptr, qcase);
  if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

StateFile::~StateFile() {
  if (db_) sqlite3_close_v2(db_);
}

}  // namespace quillo::admin
