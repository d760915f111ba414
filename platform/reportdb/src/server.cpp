// Statements of the server's dialect run against SQLite files, one per database, failing as the server fails.
#include "server.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "os/root.h"
#include "os/text.h"
#include "reportdb/reportdb.h"

namespace reportdb::detail {
namespace {
// Runs one statement at a time against SQLite and words SQLite's errors as the server's.
// Session::execute tokenizes the text, carries out USE, CREATE DATABASE and DROP DATABASE itself
// on the database files, and sends other statements through rewrite to the current connection. A
// session holds one SQLite handle and the matching database name, which use replaces together.
// Failures carry ODBC 3 states; odbc2State translates them for the driver.
constexpr const char* kPrefix = "[Halvern][Report Database]";

// Name and Word are kept apart so that a bracketed or double-quoted identifier is never taken for
// a keyword: [ON] is a Name, ON a Word.
struct Token {
  enum Kind { Word, Name, Text, Number, Punct } kind;
  std::string text;  // a name or literal without its quotes
};

bool isWord(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$';
}

// False with `error` set for an unclosed literal, name or comment.
bool tokenize(std::string_view s, std::vector<Token>& out, Failure& error) {
  auto unclosed = [&](std::size_t at) {
    // The message quotes at most 32 characters, starting at the opening mark itself.
    error = {"42000", 105,
             std::string(kPrefix) + "Unclosed quotation mark after the character string '" +
                 std::string(s.substr(at, 32)) + "'."};
    return false;
  };
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const std::size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return unclosed(i);
      i = end + 2;
    } else if (c == '[' || c == '"') {
      const char close = c == '[' ? ']' : '"';
      std::string name;
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) return unclosed(i);
        if (s[j] == close) {
          // A doubled closing mark stands for one such character inside the name: [a]]b] gives
          // a]b.
          if (j + 1 < s.size() && s[j + 1] == close) {
            name += close;
            ++j;
            continue;
          }
          break;
        }
        name += s[j];
      }
      out.push_back({Token::Name, name});
      i = j + 1;
    } else if (c == '\'' || ((c == 'N' || c == 'n') && i + 1 < s.size() && s[i + 1] == '\'')) {
      // Skips the quote, or the N and the quote. The national prefix is lost here, and the branch
      // has to come before the word branch, which would otherwise take the N as a word of its own.
      std::size_t j = i + (c == '\'' ? 1 : 2);
      std::string text;
      for (;; ++j) {
        if (j >= s.size()) return unclosed(i);
        if (s[j] == '\'') {
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            text += '\'';
            ++j;
            continue;
          }
          break;
        }
        text += s[j];
      }
      out.push_back({Token::Text, text});
      i = j + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      // Letters are taken along with digits and dots, so 0x1F and 1e5 each stay one token. This
      // branch precedes the word branch because isWord accepts digits as well.
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      out.push_back({Token::Number, std::string(s.substr(i, j - i))});
      i = j;
    } else if (isWord(c)) {
      std::size_t j = i;
      while (j < s.size() && isWord(s[j])) ++j;
      out.push_back({Token::Word, std::string(s.substr(i, j - i))});
      i = j;
    } else {
      out.push_back({Token::Punct, std::string(1, c)});
      ++i;
    }
  }
  return true;
}

bool is(const Token& t, const char* word) {
  return t.kind == Token::Word && os::text::asciiEqual(t.text, word);
}
// Accepts both spellings of the filegroup, [PRIMARY] and PRIMARY, unlike is, which matches bare
// words only.
bool isPrimary(const Token& t) {
  return (t.kind == Token::Name || t.kind == Token::Word) && os::text::asciiEqual(t.text, "PRIMARY");
}
// The reverse of the tokenizer's unquoting: an embedded quote is doubled, so it's comes out as
// 'it''s'.
std::string quoted(const std::string& s, char q) {
  std::string out(1, q);
  for (char c : s) {
    out += c;
    if (c == q) out += q;
  }
  return out + q;
}

Failure failure(const char* state, int native, const std::string& text) {
  return {state, native, kPrefix + text};
}
// The name inside a message of the store: the text after `marker`, up to a blank, quote or the end.
std::string after(const std::string& msg, const char* marker) {
  const std::size_t at = msg.find(marker);
  if (at == std::string::npos) return {};
  std::size_t b = at + std::strlen(marker), e = b;
  while (e < msg.size() && msg[e] != ' ' && msg[e] != '"' && msg[e] != ':') ++e;
  std::string name = msg.substr(b, e - b);
  // Drops the table in front of a column: "UNIQUE constraint failed: T.ID" with the marker
  // "failed: " gives T.ID and then ID.
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  return name;
}
// What the server says where the store refused a statement.
Failure fromStore(sqlite3* db, int rc) {
  // SQLite has no separate codes for a missing table, a missing column or bad syntax, so these
  // cases are told apart by message text. A change in SQLite's wording would send them to the
  // general HY000 failure at the end.
  const std::string msg = sqlite3_errmsg(db);
  if (msg.find("already exists") != std::string::npos) {
    std::string name = after(msg, "table ");
    if (name.empty()) name = after(msg, "index ");
    return failure("42S01", 2714, "There is already an object named '" + name + "' in the database.");
  }
  if (msg.find("no such table") != std::string::npos)
    return failure("42S02", 208, "Invalid object name '" + after(msg, "no such table: ") + "'.");
  if (msg.find("has no column named") != std::string::npos ||
      msg.find("no such column") != std::string::npos) {
    std::string col = after(msg, "has no column named ");
    if (col.empty()) col = after(msg, "no such column: ");
    return failure("42S22", 207, "Invalid column name '" + col + "'.");
  }
  if (msg.find("syntax error") != std::string::npos || msg.find("incomplete input") != std::string::npos) {
    const std::string near = after(msg, "near \"");
    return failure("42000", 102, "Incorrect syntax near '" + near + "'.");
  }
  // The low byte of an extended code is the primary one: SQLITE_CONSTRAINT_NOTNULL is 1299, and
  // 1299 & 0xFF is 19, SQLITE_CONSTRAINT.
  if ((rc & 0xFF) == SQLITE_CONSTRAINT) {
    if (msg.find("NOT NULL") != std::string::npos)
      return failure("23000", 515,
                     "Cannot insert the value NULL into column '" + after(msg, "failed: ") +
                         "'; column does not allow nulls. INSERT fails.");
    return failure(
        "23000", 2627,
        "Violation of PRIMARY KEY constraint. Cannot insert duplicate key (" + after(msg, "failed: ") + ").");
  }
  return failure("HY000", 0, msg);
}

bool exists(const std::string& path) {
  std::error_code ec;
  // With the error_code overload a path that can't be examined counts as absent and nothing is
  // thrown.
  return std::filesystem::exists(path, ec);
}
}  // namespace

// Builds the text anew from tokens, so comments and the original spacing are gone. For example,
// CREATE TABLE [dbo].[T] ([ID] [int] NOT NULL) ON [PRIMARY] becomes CREATE TABLE "T" ("ID" "int"
// NOT NULL).
std::string rewrite(std::string_view statement, Failure& error) {
  std::vector<Token> t;
  if (!tokenize(statement, t, error)) return {};
  std::string out;
  auto emit = [&](const std::string& piece) {
    if (!out.empty() && piece != "," && piece != ")" && piece != "." && out.back() != '(' &&
        out.back() != '.')
      out += ' ';
    out += piece;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Token& k = t[i];
    // the owner: [dbo].[Table] is the table
    if ((k.kind == Token::Name || k.kind == Token::Word) && os::text::asciiEqual(k.text, "dbo") &&
        i + 1 < t.size() && t[i + 1].text == "." && t[i + 1].kind == Token::Punct) {
      // Steps over the dot; the loop's own increment moves on to the table name.
      ++i;
      continue;
    }
    // placement on a filegroup means nothing to the store
    if ((is(k, "ON") || is(k, "TEXTIMAGE_ON")) && i + 1 < t.size() && isPrimary(t[i + 1]) &&
        !(i + 2 < t.size() && is(t[i + 2], "KEY"))) {
      // Skips PRIMARY together with the ON before it. The test for KEY leaves an ON that stands
      // before PRIMARY KEY in place.
      ++i;
      continue;
    }
    if (is(k, "CLUSTERED") || is(k, "NONCLUSTERED")) continue;
    if (is(k, "getdate") && i + 2 < t.size() && t[i + 1].text == "(" && t[i + 2].text == ")") {
      // Only the call itself is replaced, so the parentheses in DEFAULT (getdate()) remain, and
      // SQLite requires them around an expression used as a default.
      emit("datetime('now')");
      i += 2;
      continue;
    }
    switch (k.kind) {
      case Token::Name:
        emit(quoted(k.text, '"'));
        break;
      case Token::Text:
        emit(quoted(k.text, '\''));
        break;
      default:
        emit(k.text);
    }
  }
  return out;
}

std::string odbc2State(std::string_view s) {
  static constexpr std::pair<const char*, const char*> kMap[] = {
      {"42000", "37000"}, {"42S01", "S0001"}, {"42S02", "S0002"}, {"42S22", "S0022"}, {"HY000", "S1000"},
      {"HY001", "S1001"}, {"HY009", "S1009"}, {"HY010", "S1010"}, {"HY090", "S1090"}, {"HYC00", "S1C00"},
  };
  for (const auto& [three, two] : kMap)
    if (s == three) return two;
  // States missing from the table, such as 23000 and 08003, pass through unchanged.
  return std::string(s);
}

// Opens an empty in-memory database, matching the initial name "master".
Session::Session() {
  sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
}

Session::~Session() {
  sqlite3_close(db_);
}

// The new connection is opened before the old one is closed, so a failed USE leaves the session in
// its current database. Leaving "master" discards whatever was created there, as an in-memory
// database ends with its connection.
bool Session::use(const std::string& name, Failure& out) {
  const std::string file = databaseFile(name);
  sqlite3* db = nullptr;
  if (os::text::asciiEqual(name, "master")) {
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  } else if (!exists(file) ||
             sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it must be closed. When the file
    // was absent the handle is null, and closing that does nothing.
    sqlite3_close(db);
    out = failure("42000", 911,
                  "Database '" + name + "' does not exist. Make sure that the name is entered correctly.");
    return false;
  }
  sqlite3_close(db_);
  db_ = db;
  name_ = name;
  return true;
}

bool Session::execute(std::string_view statement, Failure& out) {
  // USE and the DATABASE statements return without setting a count, so they report zero rows.
  changes_ = 0;
  std::vector<Token> t;
  if (!tokenize(statement, t, out)) return false;
  if (t.empty()) {
    out = failure("42000", 102, "Incorrect syntax near ''.");
    return false;
  }
  auto nameAt = [&](std::size_t i) -> const Token* {
    return i < t.size() && (t[i].kind == Token::Name || t[i].kind == Token::Word) ? &t[i] : nullptr;
  };
  // the server's own statements
  if (is(t[0], "USE")) {
    const Token* n = nameAt(1);
    // The name has to be the last token; anything behind it, even a semicolon, makes the statement
    // a syntax failure.
    if (!n || t.size() > 2) {
      out = failure("42000", 102, "Incorrect syntax near 'USE'.");
      return false;
    }
    return use(n->text, out);
  }
  if ((is(t[0], "CREATE") || is(t[0], "DROP")) && t.size() > 1 && is(t[1], "DATABASE")) {
    const Token* n = nameAt(2);
    if (!n || t.size() > 3) {
      out = failure("42000", 102, "Incorrect syntax near '" + t[1].text + "'.");
      return false;
    }
    const std::string file = databaseFile(n->text);
    if (is(t[0], "CREATE")) {
      if (exists(file)) {
        out = failure("42000", 1801,
                      "Database '" + n->text + "' already exists. Choose a different database name.");
        return false;
      }
      sqlite3* db = nullptr;
      // the file exists once something is written to it
      int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
      // Setting user_version forces SQLite to write the file. Without a write, the existence check
      // in a following USE would not find the database. The session stays in its current database.
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA user_version = 1", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      if (rc != SQLITE_OK) {
        out = failure("HY000", 1802, "CREATE DATABASE failed for '" + n->text + "'.");
        return false;
      }
      os::root::adoptGroup(file);
      return true;
    }
    if (!exists(file)) {
      out = failure("42000", 3701, "Cannot drop the database '" + n->text + "', because it does not exist.");
      return false;
    }
    // A session standing in the database moves to "master" first. Otherwise it would go on using a
    // connection to a removed file and report the dropped name as current.
    if (os::text::asciiEqual(name_, n->text)) use("master", out);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return true;
  }
  const std::string sql = rewrite(statement, out);
  if (sql.empty()) return false;
  char* ignored = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &ignored);
  sqlite3_free(ignored);
  if (rc != SQLITE_OK) {
    // The error is read from the connection before anything else runs on it, since a further
    // SQLite call could replace it.
    out = fromStore(db_, sqlite3_extended_errcode(db_));
    return false;
  }
  changes_ = sqlite3_changes(db_);
  return true;
}
}  // namespace reportdb::detail
