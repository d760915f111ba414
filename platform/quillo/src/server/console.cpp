// console: the server's console commands. Command words may be shortened to any unambiguous prefix.
#include <quillo/nquillo.h>

#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "admin/statefile.h"
#include "base/wildcard.h"
#include "os/text.h"
#include "runtime/runtime.h"
#include "server/server.h"

namespace quillo::server {

namespace {

// The one word of `choices` that `given` is a prefix of; "" when none or several.
std::string pick(const std::string& given, std::initializer_list<const char*> choices) {
  std::string g = os::text::asciiLower(given), found;
  // An empty word would pass the prefix test below for whatever choice it met, so it is turned
  // away first.
  if (g.empty()) return {};
  for (const char* c : choices) {
    std::string w = c;
    // A word given whole wins at once, without waiting to see whether it also begins a later
    // choice.
    if (w == g) return w;
    if (w.rfind(g, 0) == 0) {
      // A second fit makes the word ambiguous: among the verbs "re" begins both "replicate" and
      // "restart" and gives "", while "rep" gives "replicate".
      if (!found.empty()) return {};
      found = w;
    }
  }
  return found;
}

// The text after the first n words of the line (blanks between words kept).
std::string restAfter(const std::string& line, size_t n) {
  size_t i = 0;
  // Each turn passes the blanks before a word and then the word: for "load replica  a b" and n = 1
  // the result is "replica  a b", with both inner blanks.
  for (size_t k = 0; k < n; ++k) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Between double quotes a blank does not end the word; the quotes themselves stay in the text,
    // so a caller that wants them gone strips them.
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '"') quoted = !quoted;
      ++i;
    }
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // With fewer than n words `i` stops at line.size(), where substr gives "" and does not throw.
  return line.substr(i);
}

// Text as wide as the column or wider still gets one blank, so that it never runs into the next
// column.
std::string pad(const std::string& s, size_t n) {
  return s.size() >= n ? s + " " : s + std::string(n - s.size(), ' ');
}

// Splits at the first dot, so "A.B.C" gives "A" and "B.C". Both parts must be non-empty; on false
// the two outputs are left as they were.
bool splitStatName(const std::string& full, std::string& facility, std::string& name) {
  auto dot = full.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= full.size()) return false;
  facility = full.substr(0, dot);
  name = full.substr(dot + 1);
  return true;
}

const char* kHelp =
    "load <task> [arguments]\n"
    "tell <task> quit | <text>\n"
    "show tasks | statistics [pattern] | server | users | config <variable>\n"
    "set config <variable>=<value>\n"
    "set statistic <Facility.Name> number|text|time <value>\n"
    "drop statistic <Facility.Name>\n"
    "set busy on|off, set restricted on|off, set loadindex <n>\n"
    "replicate <server> [<database>]\n"
    "route [<server>]\n"
    "restart server\n"
    "exit, quit\n"
    "help";

}  // namespace

// A mistyped command is answered with status 0 and a usage text; a nonzero status comes from a
// blank line, from a show with nothing to list, or from a step that failed.
Reply Server::console(const std::string& command, const std::string& identity) {
  (void)identity;
  std::vector<std::string> w = os::text::words(command);
  // A blank line is no error: the client form of qserver takes this status for success and prints
  // nothing.
  if (w.empty()) return {QSTS_REMOTE | QERR_CONSOLE_NO_REPLY, ""};
  // When no verb fits, or several do, `verb` is "" and control falls through to "Unknown command"
  // at the end.
  std::string verb = pick(
      w[0], {"load", "tell", "show", "set", "drop", "replicate", "route", "restart", "exit", "quit", "help"});
  if (verb == "load") {
    if (w.size() < 2) return {0, "Usage: load <task> [arguments]"};
    // The arguments are cut from the typed line, not joined from `w`, so their blanks and quotes
    // reach the task unchanged.
    return loadTask(restAfter(command, 1));
  }
  if (verb == "tell") {
    if (w.size() < 3) return {0, "Usage: tell <task> quit | <text>"};
    const std::string& task = w[1];
    std::string text = restAfter(command, 2);
    // Only "quit" standing alone, or a prefix of it, becomes QUIT; "tell replica quit now" goes
    // out as the ordinary text "TELL quit now".
    if (w.size() == 3 && pick(w[2], {"quit"}) == "quit") {
      int n = tellTasks(task, "QUIT");
      if (n == 0) return {0, "Task " + task + " is not running"};
      return {0, "Told " + std::to_string(n) + " task(s) " + task + " to quit"};
    }
    int n = tellTasks(task, "TELL " + text);
    if (n == 0) return {0, "Task " + task + " is not running"};
    return {0, "Told " + std::to_string(n) + " task(s) " + task};
  }
  if (verb == "show") return show(w);
  if (verb == "set") return set(w, command);
  if (verb == "drop") {
    std::string fac, nm;
    if (w.size() != 3 || pick(w[1], {"statistic"}) != "statistic" || !splitStatName(w[2], fac, nm))
      return {0, "Usage: drop statistic <Facility.Name>"};
    StatDelete(fac.c_str(), nm.c_str());
    return {0, "Statistic " + w[2] + " dropped"};
  }
  if (verb == "replicate") {
    if (w.size() < 2) return {0, "Usage: replicate <server> [<database>]"};
    // The task is loaded before it is told, so that the message has someone to reach; a failed
    // load is returned as it is.
    if (Reply r = loadUnlessRunning("replica"); r.status) return r;
    // restAfter with 0 only drops leading blanks; the verb as typed is then replaced by the full
    // word, so "rep A b" is told as "TELL replicate A b" and the task need not know the short
    // forms.
    tellTasks("replica", "TELL " + restAfter(command, 0).replace(0, w[0].size(), "replicate"));
    return {0, "Replication with " + w[1] + " requested"};
  }
  if (verb == "route") {
    if (Reply r = loadUnlessRunning("router"); r.status) return r;
    tellTasks("router", "TELL route");
    return {0, "Routing requested"};
  }
  if (verb == "restart") {
    if (w.size() != 2 || pick(w[1], {"server"}) != "server") return {0, "Usage: restart server"};
    // Set before stopping_, so that the wish to restart already stands when the stop begins.
    restart_ = true;
    stopping_ = true;
    return {0, "Server restart in progress"};
  }
  if (verb == "exit" || verb == "quit") {
    // The command only raises the flag and returns, so its reply can still go out; the port's
    // accept loop looks at the flag at least about every 100 ms.
    stopping_ = true;
    return {0, "Server shutdown in progress"};
  }
  if (verb == "help") return {0, kHelp};
  return {0, "Unknown command: " + w[0]};
}

namespace {
// show, set and withoutSecrets all go by this list: a name added here is masked in all three.
const char* const kSecretSettings[] = {"ServerDomainKey"};
bool isSecretSetting(std::string_view name) {
  for (const char* s : kSecretSettings)
    if (os::text::iequal(name, s)) return true;
  return false;
}
}  // namespace

// Gives a copy in which the value after a secret's name and "=" reads "(set)": "set config
// ServerDomainKey = a b" becomes "set config ServerDomainKey = (set)". The name without "=" after
// it is left alone.
std::string Server::withoutSecrets(const std::string& text) {
  std::string out = text;
  for (const char* secret : kSecretSettings) {
    const std::string name = secret;
    for (size_t at = os::text::ifind(out, name); at != std::string::npos;) {
      size_t eq = at + name.size();
      while (eq < out.size() && out[eq] == ' ') ++eq;
      if (eq < out.size() && out[eq] == '=') {
        // The value is taken to the end of its line, blanks included, so that no part of one with
        // several words stays behind.
        size_t end = out.find('\n', eq);
        if (end == std::string::npos) end = out.size();
        size_t value = eq + 1;
        while (value < end && out[value] == ' ') ++value;
        if (end > value) out.replace(value, end - value, "(set)");
      }
      // The search goes on behind the name, so `at` grows with every turn and the loop ends. The
      // find runs on a view that starts at `next`, and its result is therefore shifted back by
      // `next`.
      const size_t next = at + name.size();
      const size_t found =
          next < out.size() ? os::text::ifind(std::string_view(out).substr(next), name) : std::string::npos;
      at = found == std::string::npos ? std::string::npos : next + found;
    }
  }
  return out;
}

Reply Server::show(const std::vector<std::string>& w) {
  // A missing, unknown or ambiguous word gives "" and so the usage text: "show s" could be
  // statistics or server.
  std::string what = w.size() > 1 ? pick(w[1], {"tasks", "statistics", "server", "users", "config"}) : "";
  if (what == "tasks") return {0, showTasks()};
  if (what == "statistics") {
    std::string pattern = w.size() > 2 ? w[2] : "*";
    std::string all = statsText("", ""), out;
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      // On a last line without a newline `nl` is npos; the count is then far too large and substr
      // cuts it at the end of the text.
      std::string line = all.substr(start, nl - start);
      start = nl == std::string::npos ? all.size() : nl + 1;
      // The pattern is held against the name alone, not the value; a line without " = " is matched
      // whole.
      std::string key = line.substr(0, line.find(" = "));
      if (wildcardMatch(pattern, key)) out += (out.empty() ? "" : "\n") + line;
    }
    return {out.empty() ? static_cast<QSTATUS>(QSTS_REMOTE | QERR_CONSOLE_NO_REPLY) : QSTATUS{0}, out};
  }
  if (what == "server") return {0, showServer()};
  if (what == "users") {
    std::string out;
    for (const auto& u : trans_.users()) out += (out.empty() ? "" : "\n") + u;
    return {out.empty() ? static_cast<QSTATUS>(QSTS_REMOTE | QERR_CONSOLE_NO_REPLY) : QSTATUS{0}, out};
  }
  if (what == "config") {
    if (w.size() < 3) return {0, "Usage: show config <variable>"};
    // A variable that is not set is shown like an empty one, as "name=".
    std::string value = rt::setting(w[2]).value_or("");
    if (isSecretSetting(w[2]) && !value.empty()) value = "(set)";  // a secret is never shown
    return {0, w[2] + "=" + value};
  }
  return {0, "Usage: show tasks | statistics [pattern] | server | users | config <variable>"};
}

std::string Server::showTasks() {
  std::string out = pad("Task", 30) + "Description";
  std::vector<admin::StatusRow> lines = admin::liveStatusLines();
  // The server's own line first, then the others in creation order.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& l : lines) {
      // Both the pid and the task name must match, so other rows of this process stay among the
      // others.
      bool own = l.pid == static_cast<uint32_t>(::getpid()) && l.task == "Database Server";
      // The first pass takes the own row and the second the rest, so each row is printed once.
      if ((pass == 0) == own) out += "\n" + pad(l.task, 30) + l.text;
    }
  return out;
}

std::string Server::showServer() {
  char started[64] = {};
  std::time_t t = static_cast<std::time_t>(started_);
  std::tm lt{};
  localtime_r(&t, &lt);
  std::strftime(started, sizeof started, "%m/%d/%Y %I:%M:%S %p", &lt);
  return "Server name: " + name_ + "\nServer build: " + std::to_string(build_) +
         "\nData directory: " + dataDir_ + "\nPort: " + std::to_string(port_) + "\nStarted: " + started +
         "\nTasks: " + std::to_string(taskCount()) + "\nBusy: " + (busy_ ? "yes" : "no") +
         "\nRestricted: " + (restricted_ ? "yes" : "no");
}

// `w` serves to recognise the words; values are cut from `line`, where their blanks are still as
// typed.
Reply Server::set(const std::vector<std::string>& w, const std::string& line) {
  std::string what =
      w.size() > 1 ? pick(w[1], {"config", "statistic", "busy", "restricted", "loadindex"}) : "";
  if (what == "config") {
    std::string rest = restAfter(line, 2);
    // The first "=" divides, so a value may hold more of them: "set config X = a=b" gives the
    // variable "X" and the value "a=b" after the trimming below.
    auto eq = rest.find('=');
    if (eq == std::string::npos || eq == 0) return {0, "Usage: set config <variable>=<value>"};
    std::string var = rest.substr(0, eq), value = rest.substr(eq + 1);
    while (!var.empty() && var.back() == ' ') var.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Checked before anything is written, so a refused name or value is answered with the usage
    // and a failed write with its own message.
    if (!rt::SettingsFile::writable(var, &value)) return {0, "Usage: set config <variable>=<value>"};
    if (!rt::setSetting(var, &value)) return {0, "Cannot write the settings file: " + var};
    return {0, var + "=" + (isSecretSetting(var) && !value.empty() ? std::string("(set)") : value)};
  }
  if (what == "statistic") {
    std::string fac, nm;
    // "t" begins both text and time and is refused; "n", "te" and "ti" are enough.
    std::string type = w.size() > 3 ? pick(w[3], {"number", "text", "time"}) : "";
    if (w.size() < 5 || !splitStatName(w[2], fac, nm) || type.empty())
      return {0, "Usage: set statistic <Facility.Name> number|text|time <value>"};
    std::string value = restAfter(line, 4);
    // One enclosing pair of quotes is taken off; the length test keeps a lone quote from counting
    // as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    QSTATUS st = 0;
    if (type == "number") {
      char* end = nullptr;
      double d = std::strtod(value.c_str(), &end);
      // The end test refuses trailing characters, as in "12x". The empty value, typed as "", needs
      // its own test: strtod leaves `end` on the terminator there and gives 0.
      if (value.empty() || *end != '\0') return {0, "Not a number: " + value};
      st = StatUpdate(fac.c_str(), nm.c_str(), STAT_CREATE, STAT_TYPE_DOUBLE, &d);
    } else if (type == "text") {
      // A longer text is cut to 1024 bytes, not refused.
      if (value.size() > 1024) value.resize(1024);
      st = StatUpdate(fac.c_str(), nm.c_str(), STAT_CREATE, STAT_TYPE_TEXT, value.c_str());
    } else {
      TIMEDATE td;
      if (pick(value, {"now"}) == "now") {
        qcTimeNow(&td);
      } else {
        // The conversion gets a copy, so `value` is still whole for the error message.
        std::string buf = value;
        char* p = buf.data();
        if (ConvertTextToTIMEDATE(nullptr, nullptr, &p, static_cast<uint16_t>(buf.size()), &td))
          return {0, "Not a time: " + value};
      }
      st = StatUpdate(fac.c_str(), nm.c_str(), STAT_CREATE, STAT_TYPE_TIME, &td);
    }
    if (st) return {st, ""};
    return {0, "Statistic " + w[2] + " set"};
  }
  if (what == "busy" || what == "restricted") {
    // "o" fits both words and gives the usage; "of" is enough for off.
    std::string v = w.size() > 2 ? pick(w[2], {"on", "off"}) : "";
    if (v.empty()) return {0, "Usage: set " + what + " on|off"};
    (what == "busy" ? busy_ : restricted_) = v == "on";
    return {0, std::string(what == "busy" ? "Server busy: " : "Server restricted: ") + v};
  }
  if (what == "loadindex") {
    char* end = nullptr;
    long n = w.size() > 2 ? std::strtol(w[2].c_str(), &end, 10) : -1;
    // The word count is tested first because without a third word `end` is still null. A number
    // too large for long comes back from strtol as the largest long and fails the upper bound.
    if (w.size() < 3 || *end != '\0' || n < 0 || n > 100) return {0, "Usage: set loadindex <0-100>"};
    loadIndex_ = static_cast<uint32_t>(n);
    return {0, "Server load index: " + std::to_string(n)};
  }
  return {0, "Usage: set config|statistic|busy|restricted|loadindex ..."};
}

}  // namespace quillo::server
