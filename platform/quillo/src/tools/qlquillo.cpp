// qlquillo [=<settings file>] <command> [arguments] | -s <script file>: the scriptable client. Each command
// prints one result; the first failure ends the program with exit code 1.
#include <quillo/nquillo.h>
#include <quillo/qhandles.h>
#include <quillo/qnet.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/text.h"

namespace {

// Turns the command line, or each line of a script, into a list of words and carries the lists out
// one after another inside a single runtime session. main collects the lists before it starts the
// runtime, then hands each to execute, which calls run and prints the text it returns. Errors
// travel as a thrown Failure from wherever they arise up to execute, which writes them to stderr
// and returns false, so that main stops there. The handles are locals of run and the helpers, so
// they are gone before main ends the runtime.
struct Failure {
  std::string text;
};

// Every nonzero status becomes a Failure; what names the argument at fault, so a message reads
// "docs.qsf: " and then the status text.
void check(QSTATUS st, const std::string& what) {
  if (st) throw Failure{what + ": " + quillo::statusText(st)};
}

quillo::DbSessionHandle openDb(const std::string& path) {
  quillo::DbSessionHandle db;
  check(QSFDbOpen(path.c_str(), db.put()), path);
  return db;
}

// The text a memory block holds: up to its NUL, or len bytes.
std::string textOf(const quillo::MemHandle& h, size_t len = std::string::npos) {
  // The lock lasts until the function returns, so the text is copied out while the pointer is
  // still valid.
  const quillo::MemLock lock(h.get());
  const char* p = lock.as<char>();
  return p ? (len == std::string::npos ? std::string(p) : std::string(p, len)) : std::string();
}

// n counts the command word too: "open <db>" needs 2.
void need(const std::vector<std::string>& w, size_t n, const char* usage) {
  if (w.size() < n) throw Failure{std::string("usage: ") + usage};
}

// Joins the words from index from onwards with single spaces, so a formula or console command need
// not be one quoted argument: the words x, =, 1 give "x = 1". With no words left the result is
// empty.
std::string rest(const std::vector<std::string>& w, size_t from) {
  std::string s;
  for (size_t i = from; i < w.size(); ++i) s += (i > from ? " " : "") + w[i];
  return s;
}

// Base 0 lets the prefix choose the base: 0x10 is 16, 010 is 8 and 10 is 10. errno is cleared
// first because strtoul sets it on overflow but never resets it. Trailing characters, zero and
// values over 32 bits are refused.
QNOTEID parseNoteId(const std::string& s) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end || errno || v == 0 || v > 0xFFFFFFFFul) throw Failure{"not a note id: " + s};
  return static_cast<QNOTEID>(v);
}

// Builds the name from its given length, so it does not depend on a closing NUL.
QSTATUS scanItem(uint16_t, uint16_t, const char* name, uint16_t nameLen, const void*, uint32_t, void* ctx) {
  static_cast<std::vector<std::string>*>(ctx)->emplace_back(name, nameLen);
  return 0;
}

// Keeps the ids of matches flagged as selected and passes over the others.
QSTATUS collect(void* ctx, const QSEARCHMATCH* m, const void*) {
  if (m->flags & QMATCH_SELECTED) static_cast<std::vector<QNOTEID>*>(ctx)->push_back(m->noteId);
  return 0;
}

// w must hold at least one word, since w[0] is read unchecked; main keeps this by dropping blank
// script lines and refusing an empty command line. The result carries no final newline, as execute
// adds one.
std::string run(const std::vector<std::string>& w) {
  const std::string& c = w[0];
  if (c == "open") {
    need(w, 2, "open <db>");
    auto db = openDb(w[1]);
    char info[QDBINFO_SIZE] = {};
    check(QSFDbInfoGet(db.get(), info), w[1]);
    char title[QDBINFO_SIZE] = {};
    QSFDbInfoParse(info, QDBINFO_TITLE, title, sizeof title);
    return w[1] + ": " + title;
  }
  if (c == "read") {
    need(w, 3, "read <db> <noteid>");
    auto db = openDb(w[1]);
    quillo::NoteHandle n;
    QNOTEID id = parseNoteId(w[2]);
    check(QSFNoteOpen(db.get(), id, 0, n.put()), w[1] + " " + w[2]);
    std::vector<std::string> names;
    check(QSFItemScan(n.get(), scanItem, &names), w[2]);
    std::string out = "Note " + std::to_string(id) + ":";
    // 60000 bytes still fit the 16-bit size parameter, so the cast below loses nothing.
    std::vector<char> buf(60000);
    for (const auto& name : names) {
      uint16_t len =
          QSFItemConvertToText(n.get(), name.c_str(), buf.data(), static_cast<uint16_t>(buf.size()), ';');
      // A reported length that reaches the buffer size is cut to 59999, which keeps the read
      // inside the buffer.
      out += " " + name + "=" + std::string(buf.data(), len < buf.size() ? len : buf.size() - 1) + ";";
    }
    return out;
  }
  if (c == "search") {
    need(w, 3, "search <db> <formula>");
    auto db = openDb(w[1]);
    std::string formula = rest(w, 2);
    quillo::MemHandle f;
    uint16_t flen = 0, line = 0, col = 0, off = 0, len = 0;
    QSTATUS err = 0;
    QSTATUS st = QSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<uint16_t>(formula.size()),
                                   f.put(), &flen, &err, &line, &col, &off, &len);
    // Compiling gives two results: the status of the call and the error found in the formula. The
    // first takes precedence, and either one ends the command before the search.
    check(st ? st : err, formula);
    std::vector<QNOTEID> ids;
    check(QSFSearch(db.get(), f.get(), nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, collect, &ids, nullptr),
          w[1]);
    std::string out = std::to_string(ids.size()) + " document(s)";
    // Two hits print as "2 document(s): 10 14", no hits as "0 document(s)" alone.
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : ": ") + std::to_string(ids[i]);
    return out;
  }
  if (c == "write") {
    need(w, 4, "write <db> <form> <item>=<value>...");
    auto db = openDb(w[1]);
    quillo::NoteHandle n;
    check(QSFNoteCreate(db.get(), n.put()), w[1]);
    check(QSFItemSetText(n.get(), "Form", w[2].c_str(), static_cast<uint16_t>(w[2].size())), "Form");
    for (size_t i = 3; i < w.size(); ++i) {
      // The first = splits the word, so a=b=c sets item a to "b=c". An empty value is allowed, an
      // empty name is not.
      size_t eq = w[i].find('=');
      if (eq == 0 || eq == std::string::npos) throw Failure{"not <item>=<value>: " + w[i]};
      std::string name = w[i].substr(0, eq), value = w[i].substr(eq + 1);
      // Keeps the length within 16 bits, so the cast in the next call cannot cut it.
      if (value.size() > 0xFFFE) throw Failure{"value too long: " + name};
      check(QSFItemSetText(n.get(), name.c_str(), value.c_str(), static_cast<uint16_t>(value.size())), name);
    }
    // Comes after all the items: a bad pair throws earlier, before the note is updated.
    check(QSFNoteUpdate(n.get(), 0), w[1]);
    QNOTEID id = 0;
    check(qcNoteHeaderGet(n.get(), QHDR_ID, &id), w[1]);
    return "Note " + std::to_string(id) + " created";
  }
  if (c == "console") {
    need(w, 3, "console <server> <command>");
    quillo::MemHandle r;
    QSTATUS st = QSFRemoteConsole(w[1].c_str(), rest(w, 2).c_str(), r.put());
    // A server that gives no reply counts as success with empty output. The mask reduces the
    // status to its error code before the comparison, and this must come before check, which would
    // throw.
    if ((st & QERR_MASK) == QERR_CONSOLE_NO_REPLY) return "";
    check(st, w[1]);
    std::string t = textOf(r);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  if (c == "ping") {
    need(w, 2, "ping <server>");
    uint32_t load = 0, tasks = 0;
    check(NSPingServer(w[1].c_str(), &load, &tasks), w[1]);
    return w[1] + ": load index " + std::to_string(load) + ", tasks " + std::to_string(tasks);
  }
  if (c == "stats") {
    need(w, 2, "stats <server> [pattern]");
    std::string facility, name;
    if (w.size() > 2) {
      // The first dot splits the pattern: Server.Users.Peak gives facility Server and name
      // Users.Peak. Without a dot the whole word is the facility, and an empty part is passed on
      // as null.
      size_t dot = w[2].find('.');
      facility = w[2].substr(0, dot);
      if (dot != std::string::npos) name = w[2].substr(dot + 1);
    }
    quillo::MemHandle t;
    uint32_t len = 0;
    check(QSFGetServerStats(w[1].c_str(), facility.empty() ? nullptr : facility.c_str(),
                            name.empty() ? nullptr : name.c_str(), t.put(), &len),
          w[1]);
    // Read by the returned length rather than up to a NUL; the loop below then trims NULs and
    // newlines from the end.
    std::string s = textOf(t, len);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
    return s;
  }
  if (c == "latency") {
    need(w, 2, "latency <server>");
    uint32_t up = 0, down = 0;
    uint16_t build = 0;
    check(QSFGetServerLatency(w[1].c_str(), 0, &up, &down, &build), w[1]);
    return w[1] + ": " + std::to_string(up) + " ms to, " + std::to_string(down) + " ms from, build " +
           std::to_string(build);
  }
  if (c == "replicate") {
    need(w, 3, "replicate <server> <db>");
    // The names travel as quoted console words; a quote inside would split them into other words.
    if (w[1].find('"') != std::string::npos || w[2].find('"') != std::string::npos)
      throw Failure{"a name must not contain a double quote"};
    quillo::MemHandle r;
    // The partner goes into the command text, not into the server argument: Beta/Acme and docs.qsf
    // give replicate "Beta/Acme" "docs.qsf".
    check(QSFRemoteConsole(nullptr, ("replicate \"" + w[1] + "\" \"" + w[2] + "\"").c_str(), r.put()), w[1]);
    std::string t = textOf(r);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  if (c == "sleep") {
    need(w, 2, "sleep <ms>");
    char* end = nullptr;
    long ms = std::strtol(w[1].c_str(), &end, 10);
    // The upper limit is 24 hours. strtol returns the largest or smallest long on overflow, and
    // both fall outside this range, so errno need not be looked at.
    if (w[1].empty() || *end || ms < 0 || ms > 86400000) throw Failure{"not a time in ms: " + w[1]};
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return "Slept " + w[1] + " ms";
  }
  throw Failure{"unknown command: " + c};
}

bool execute(const std::vector<std::string>& w) {
  try {
    std::string r = run(w);
    std::printf("%s\n", r.c_str());
    // Flushed after each command, so that a reader on a pipe sees every result as it comes, even
    // when the next command sleeps.
    std::fflush(stdout);
    return true;
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "qlquillo: %s: %s\n", w[0].c_str(), f.text.c_str());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string ini;
  // A lone = is not a settings argument; it stays in place as the command word.
  if (!args.empty() && args[0].size() > 1 && args[0][0] == '=') {
    ini = args[0].substr(1);
    args.erase(args.begin());
  }
  if (args.empty() || (args[0] == "-s" && args.size() != 2)) {
    std::fprintf(stderr, "usage: qlquillo [=<settings file>] <command> [arguments] | -s <script file>\n");
    return 1;
  }
  std::vector<std::vector<std::string>> commands;
  if (args[0] == "-s") {
    std::ifstream in(args[1]);
    if (!in) {
      std::fprintf(stderr, "qlquillo: cannot read %s\n", args[1].c_str());
      return 1;
    }
    std::string line;
    // The whole script is read before any command runs, so changing the file during a run has no
    // effect. Blank lines and lines whose first word starts with # are dropped.
    while (std::getline(in, line)) {
      // Lets scripts with CRLF line ends work, as getline leaves the CR in place.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto w = os::text::words(line);
      if (!w.empty() && w[0][0] != '#') commands.push_back(std::move(w));
    }
  } else {
    commands.push_back(args);
  }
  if (QSTATUS st = qcRuntimeInit(ini.empty() ? nullptr : ini.c_str())) {
    std::fprintf(stderr, "qlquillo: %s\n", quillo::statusText(st).c_str());
    return 1;
  }
  int rc = 0;
  for (const auto& w : commands)
    if (!execute(w)) {
      rc = 1;
      // Leaves the loop instead of returning, so that qcRuntimeTerm still runs after a failed
      // command.
      break;
    }
  qcRuntimeTerm();
  return rc;
}
