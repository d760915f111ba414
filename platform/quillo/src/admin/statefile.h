// statefile: the state file of a data directory (<data>/.qserver/state.db), shared by every process that
// works on that data directory: statistics, status lines, tasks. Created on first use.
#pragma once
#include <sqlite3.h>

#include <string>

namespace quillo::admin {

// One connection to the state file of the current data directory; opened per use so that a forked child
// never shares its parent's connection.
class StateFile {
 public:
  StateFile();
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
};

std::string stateDirectory();

}  // namespace quillo::admin
