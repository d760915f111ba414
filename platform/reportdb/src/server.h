// The server side of the stand-in: one session's current database and the execution of one statement, with
// the failure the server reports for it.
#pragma once
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

namespace reportdb::detail {

// One diagnostic record as the server reports it; the SQLSTATE in its ODBC 3 form.
struct Failure {
  std::string state;
  int native = 0;
  std::string message;
};

// The dialect rewritten for the store: "" with `error` set when the text cannot be read (an unclosed
// literal or name). Exposed for the tests.
std::string rewrite(std::string_view statement, Failure& error);

// The ODBC 2 SQLSTATE of an ODBC 3 one (unchanged when both are the same).
std::string odbc2State(std::string_view state3);

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // True on success; otherwise `out` holds the server's failure.
  bool execute(std::string_view statement, Failure& out);
  const std::string& database() const { return name_; }
  long long changes() const { return changes_; }

 private:
  bool use(const std::string& name, Failure& out);
  sqlite3* db_ = nullptr;  // the current database ("master" is an empty one in memory)
  std::string name_ = "master";
  long long changes_ = 0;
};
}  // namespace reportdb::detail
