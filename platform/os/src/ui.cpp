// Message boxes, list choices and window front ends for a machine that may have no display: a person at a
// terminal is asked, a script answers through root/ui/answers, and everything else takes the caller's safe
// default. Every box leaves a line in root/ui/messages.log so that what a program asked stays visible.
#include "os/ui.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "os/clock.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/proc.h"
#include "os/root.h"
#include "os/text.h"

namespace os::ui {
namespace {
// Guards the two test streams, which are either both set or both null.
std::mutex g_termMutex;
std::FILE* g_testIn = nullptr;
std::FILE* g_testOut = nullptr;

// Converts to false when there is nobody to ask, which sends callers to the scripted answers.
struct Terminal {
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  explicit operator bool() const { return in && out; }
};

// Test streams win over everything, even batch mode. Otherwise both stdin and stderr must be
// terminals; prompts go to stderr, so redirected standard output does not get in the way.
Terminal terminal() {
  std::lock_guard lock(g_termMutex);
  if (g_testIn && g_testOut) return {g_testIn, g_testOut};
  auto mode = env::get("HALVERN_UI");
  if (mode && *mode == "batch") return {};
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return {};
  return {stdin, stderr};
}

// One line per entry: line breaks inside a text are written as \n.
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Doubling the backslash keeps a literal \n in the text distinct from an escaped line break.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string timestamp() {
  clock::WallTime now = clock::now();
  std::time_t t = static_cast<std::time_t>(now.seconds);
  std::tm local{};
  // Stays empty if the local time cannot be worked out; the formatted text is 19 characters for a
  // four-digit year.
  char buf[32] = "";
  if (localtime_r(&t, &local)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// The line also goes to stderr, so it is still seen when the log cannot be opened.
void logLine(std::string_view body) {
  std::string line = "[" + timestamp() + "] " + proc::currentProgramName() + ": " + std::string(body) + "\n";
  int fd = -1;
  if (fs::openAppend(root::dir("ui") + "/messages.log", fd) == err::kOk) {
    // One write per line keeps lines of several processes whole (O_APPEND).
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
  }
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

const char* answerName(Answer a) {
  switch (a) {
    case Answer::Ok:
      return "Ok";
    case Answer::Cancel:
      return "Cancel";
    case Answer::Yes:
      return "Yes";
    case Answer::No:
      return "No";
  }
  return "?";
}

// Keeps a well-formed answer from being taken by a box without that button, such as "yes" for
// OkCancel.
bool offers(Buttons b, Answer a) {
  switch (b) {
    case Buttons::Ok:
      return a == Answer::Ok;
    case Buttons::OkCancel:
      return a == Answer::Ok || a == Answer::Cancel;
    case Buttons::YesNo:
      return a == Answer::Yes || a == Answer::No;
    case Buttons::YesNoCancel:
      return a == Answer::Yes || a == Answer::No || a == Answer::Cancel;
  }
  return false;
}

// Case and surrounding blanks do not matter: " Y " gives Yes. Unknown words give nullopt, and the
// caller asks again or keeps its default.
std::optional<Answer> parseAnswer(std::string_view text) {
  std::string t = os::text::asciiLower(os::text::trim(text));
  if (t == "ok" || t == "o") return Answer::Ok;
  if (t == "cancel" || t == "c") return Answer::Cancel;
  if (t == "yes" || t == "y") return Answer::Yes;
  if (t == "no" || t == "n") return Answer::No;
  return std::nullopt;
}

const char* choices(Buttons b) {
  switch (b) {
    case Buttons::Ok:
      return "[ok]";
    case Buttons::OkCancel:
      return "[ok/cancel]";
    case Buttons::YesNo:
      return "[y/n]";
    case Buttons::YesNoCancel:
      return "[y/n/c]";
  }
  return "";
}

// Tells an empty line from the end of input: pressing Enter gives "", while nullopt means nothing
// was left to read. A last line without a newline still counts.
std::optional<std::string> readLine(std::FILE* in) {
  std::string line;
  int c;
  while ((c = std::fgetc(in)) != EOF) {
    if (c == '\n') return line;
    line += static_cast<char>(c);
  }
  if (line.empty()) return std::nullopt;
  return line;
}

// The value of the first line of the answers file whose key is key.
std::optional<std::string> scripted(std::string_view key) {
  auto content = fs::readFile(root::dir("ui") + "/answers");
  if (!content) return std::nullopt;
  std::string_view rest = *content;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline leaves rest empty, which ends the loop after that line is
    // examined.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t tab = line.find('\t');
    // Only the first tab splits, so a value may itself contain tabs; lines without a tab are
    // skipped.
    if (tab != std::string_view::npos && line.substr(0, tab) == key) return std::string(line.substr(tab + 1));
  }
  return std::nullopt;
}
}  // namespace

// Asks until the reply fits one of the buttons. Scripted answers are looked up by caption, and
// only without a terminal; one that does not fit leaves the default standing. The answer is logged
// whichever way it came about.
Answer messageBox(std::string_view text, std::string_view caption, Buttons buttons, Icon,
                  Answer whenNonInteractive) {
  Answer answer = whenNonInteractive;
  if (Terminal term = terminal()) {
    for (;;) {
      std::fprintf(term.out, "%.*s: %.*s %s ", static_cast<int>(caption.size()), caption.data(),
                   static_cast<int>(text.size()), text.data(), choices(buttons));
      std::fflush(term.out);
      auto line = readLine(term.in);
      if (!line) break;  // end of input: the caller's default
      // With a single button any line confirms, even an empty one.
      if (buttons == Buttons::Ok) {
        answer = Answer::Ok;
        break;
      }
      auto a = parseAnswer(*line);
      if (a && offers(buttons, *a)) {
        answer = *a;
        break;
      }
    }
  } else if (auto s = scripted(caption)) {
    auto a = parseAnswer(*s);
    if (a && offers(buttons, *a)) answer = *a;
  }
  logLine(oneLine(caption) + ": " + oneLine(text) + " -> " + answerName(answer));
  return answer;
}

std::optional<std::string> chooseOne(std::string_view title, std::string_view prompt,
                                     std::vector<std::string> items) {
  // Sorting makes the numbers shown, and the default at the end, independent of the order the
  // caller passed.
  std::sort(items.begin(), items.end());
  if (items.empty()) return std::nullopt;
  if (Terminal term = terminal()) {
    for (;;) {
      std::fprintf(term.out, "%.*s\n", static_cast<int>(title.size()), title.data());
      for (std::size_t i = 0; i < items.size(); ++i)
        std::fprintf(term.out, "%3zu. %s\n", i + 1, items[i].c_str());
      std::fprintf(term.out, "%.*s [1-%zu, empty cancels] ", static_cast<int>(prompt.size()), prompt.data(),
                   items.size());
      std::fflush(term.out);
      auto line = readLine(term.in);
      if (!line) return std::nullopt;
      std::string_view t = os::text::trim(*line);
      if (t.empty()) return std::nullopt;
      std::size_t n = 0;
      // At most nine digits keeps an accepted number below 1000000000, so n cannot overflow. For
      // "12" n goes 1, then 12, and picks items[11]. Anything else clears digits, whatever n
      // holds, and the list is shown again.
      bool digits = t.size() <= 9;
      for (char c : t) {
        if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      if (digits && n >= 1 && n <= items.size()) return items[n - 1];
    }
  }
  // The scripted value must equal an item exactly, including case; otherwise the first item is
  // taken.
  if (auto s = scripted(title)) {
    auto it = std::find(items.begin(), items.end(), *s);
    if (it != items.end()) return *it;
  }
  return items.front();  // the dialog preselects the first item; confirmed with OK
}

// Writes the status file at once, so it exists before the first setter call. A program called "a/b
// c" gets a_b_c.status.
StatusSink::StatusSink(std::string_view program) {
  // The name becomes a file name: nothing in it may leave the ui directory.
  std::string name;
  for (char c : program) {
    bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    name += plain ? c : '_';
  }
  // An empty name or one made only of dots gets a prefix: ".." becomes "_..".
  if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "_" + name;
  path_ = root::dir("ui") + "/" + name + ".status";
  write();
}

void StatusSink::setStatus(std::string_view text, bool alertIcon) {
  status_ = text;
  alert_ = alertIcon;
  write();
}

void StatusSink::setDetail(std::string_view text) {
  detail_ = text;
  write();
}

void StatusSink::setTrayTip(std::string_view text) {
  tray_ = text;
  write();
}

void StatusSink::showWindow(bool show) {
  shown_ = show;
  write();
}

// Any setter called after this writes the file again.
void StatusSink::remove() {
  fs::deleteFile(path_);
}

// Every change rewrites the whole file from the fields. oneLine keeps each value on its own line,
// so a text with line breaks cannot pose as another key.
void StatusSink::write() {
  std::string content = "status=" + oneLine(status_) + "\nalert=" + (alert_ ? "1" : "0") +
                        "\ndetail=" + oneLine(detail_) + "\ntray=" + oneLine(tray_) +
                        "\nwindow=" + (shown_ ? "shown" : "hidden") + "\n";
  fs::writeFileAtomic(path_, content);
}

// Runs nothing: the request is logged and false tells the caller it was not carried out.
bool ddeExecute(std::string_view service, std::string_view topic, std::string_view command, std::uint32_t) {
  logLine("DDE " + oneLine(service) + "|" + oneLine(topic) + ": " + oneLine(command) +
          " -> no program manager");
  return false;
}

// Takes both streams or neither; passing a null for either one returns to the real terminal.
void setTerminalForTesting(std::FILE* in, std::FILE* out) {
  std::lock_guard lock(g_termMutex);
  g_testIn = in && out ? in : nullptr;
  g_testOut = in && out ? out : nullptr;
}
}  // namespace os::ui
