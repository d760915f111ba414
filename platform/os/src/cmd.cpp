// The command interpreter. Lines carry alert texts and document values inside quotes, so nothing but blanks,
// tabs and double quotes is special: there is no shell behind it.
#include <cerrno>
#include <string>
#include <vector>

#include "os/fs.h"
#include "os/path.h"
#include "os/proc.h"
#include "os/text.h"

namespace os::proc {
namespace {
// A switch of "start" ("/MIN", "/WAIT", ...): a slash and a word. An absolute program path also begins with
// a slash but holds another one, so "start /MIN /opt/bin/prog" runs the program.
bool isStartSwitch(std::string_view word) {
  return word.size() > 1 && word[0] == '/' && word.find('/', 1) == std::string_view::npos;
}

bool hasWildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

// Files named by a source that may carry * and ? in its last component.
bool expandSource(const std::string& src, std::vector<std::string>& out) {
  if (!hasWildcard(path::baseName(src))) {
    fs::Stat st{};
    if (fs::stat(src, st) != 0 || !st.isFile) return false;
    out.push_back(src);
    return true;
  }
  std::string dir = path::dirName(src);
  if (dir.empty()) dir = ".";
  std::vector<fs::Entry> entries;
  if (fs::find(dir, path::baseName(src), entries) != 0) return false;
  for (auto& e : entries)
    if (e.st.isFile) out.push_back(path::join(dir, e.name));
  return !out.empty();
}

int builtinCopy(const std::vector<std::string>& words) {
  if (words.size() != 3) return 1;
  const std::string src = path::toNative(words[1]);
  const std::string dst = path::toNative(words[2]);
  std::vector<std::string> files;
  if (!expandSource(src, files)) return 1;
  fs::Stat dst_st{};
  const bool intoDir = fs::stat(dst, dst_st) == 0 && dst_st.isDir;
  if (!intoDir && files.size() != 1) return 1;
  for (auto& f : files) {
    const std::string target = intoDir ? path::join(dst, path::baseName(f)) : dst;
    if (fs::copyFile(f, target, false) != 0) return 1;
  }
  return 0;
}

int builtinDel(const std::vector<std::string>& words) {
  if (words.size() != 2) return 1;
  std::vector<std::string> files;
  if (!expandSource(path::toNative(words[1]), files)) return 1;
  int rc = 0;
  for (auto& f : files)
    if (fs::deleteFile(f) != 0) rc = 1;
  return rc;
}
}  // namespace

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool inWord = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      cur.push_back('"');
      inWord = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;  // "" is an empty argument
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) out.push_back(std::move(cur));
      cur.clear();
      inWord = false;
    } else {
      cur.push_back(c);
      inWord = true;
    }
  }
  if (inWord) out.push_back(std::move(cur));
  return out;
}

int runCommand(std::string_view line, const env::Block* environment) {
  return runCommandWords(splitCommandLine(line), environment);
}

int runCommandWords(const std::vector<std::string>& words, const env::Block* environment) {
  if (words.empty()) return 1;
  StartOptions opts;
  opts.environment = environment;
  if (text::asciiEqual(words[0], "start")) {
    bool wait = false;
    std::size_t i = 1;
    for (; i < words.size() && isStartSwitch(words[i]); ++i)
      if (text::asciiEqual(words[i], "/WAIT")) wait = true;
    std::vector<std::string> argv(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    if (argv.empty()) return 1;
    opts.newConsole = true;
    if (wait) {
      opts.mode = StartOptions::Mode::Wait;
      int code = 0;
      return start(argv, opts, nullptr, &code) == 0 ? code : 1;
    }
    opts.mode = StartOptions::Mode::Detached;
    return start(argv, opts, nullptr) == 0 ? 0 : 1;
  }
  if (text::asciiEqual(words[0], "copy")) return builtinCopy(words);
  if (text::asciiEqual(words[0], "del")) return builtinDel(words);
  opts.mode = StartOptions::Mode::Wait;
  int code = 0;
  Result r = start(words, opts, nullptr, &code);
  if (r == err::kNotFound) return 127;
  if (r != 0) return 126;
  return code;
}

std::string windowSubsystemPrefix(const std::optional<std::string>& setting) {
  if (!setting) return "start /MIN ";
  if (text::asciiEqual(*setting, "NONE")) return "";
  return *setting + " ";
}
}  // namespace os::proc
