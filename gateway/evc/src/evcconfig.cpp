// The event-console client's configuration file and the attribute reader of its filters.
#include "gateway/evcconfig.h"

#include <algorithm>

#include "os/fs.h"

namespace evc {
namespace {
constexpr std::string_view kSendFilter = "Filter:";
constexpr std::string_view kCacheFilter = "FilterCache:";
constexpr std::string_view kEnd = "END\n\x01";

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// Names lose the blanks and line breaks before them: the event text puts a line feed before every name.
std::string_view skipLeading(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (blank(s[i]) || s[i] == '\n' || s[i] == '\r')) ++i;
  return s.substr(i);
}

void syntaxError(std::FILE* report, int number) {
  if (report) std::fprintf(report, "syntax error in configuration file, line %d ignored\n", number);
}

// "name=value;name=value" (the last ';' may be missing). False for a name without its value.
bool readFilter(std::string_view text, Filter& out) {
  for (;;) {
    text = skipLeading(text);
    if (text.empty()) return true;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    const std::size_t semi = text.find(';', eq + 1);
    const std::size_t end = semi == std::string_view::npos ? text.size() : semi;
    out.push_back({std::string(text.substr(0, eq)), std::string(text.substr(eq + 1, end - eq - 1))});
    if (semi == std::string_view::npos) return true;
    text.remove_prefix(semi + 1);
  }
}

// The end of the token that starts at `i`: the next '=' or ';' outside quotes, or the end of the text.
std::size_t tokenEnd(std::string_view text, std::size_t i) {
  if (i < text.size() && text[i] == '\'') {
    ++i;
    for (;;) {
      const std::size_t close = text.find('\'', i);
      if (close == std::string_view::npos) return text.size();
      i = close + 1;
      if (i < text.size() && text[i] == '\'') {
        ++i;  // a quote right after a closing one quotes again
        continue;
      }
      break;
    }
  }
  // Two searches for one byte each: the event texts are read at every put, and find_first_of would compare
  // each byte with a list.
  return std::min(std::min(text.find('=', i), text.find(';', i)), text.size());
}
}  // namespace

bool readAttributes(std::string_view text, std::vector<Attribute>& out) {
  out.clear();
  const std::size_t semi = text.find(';');
  if (semi == std::string_view::npos) return false;
  out.push_back({"Class", text.substr(0, semi)});
  std::size_t i = semi + 1;
  std::string_view name;
  bool haveName = false;
  while (i < text.size() && text.substr(i) != kEnd) {
    const std::size_t end = tokenEnd(text, i);
    const std::string_view token = text.substr(i, end - i);
    if (!haveName) {
      name = skipLeading(token);
    } else {
      out.push_back({name, token});
    }
    haveName = !haveName;
    if (end >= text.size()) break;
    i = end + 1;
  }
  return true;
}

bool filterMatches(const Filter& filter, const std::vector<Attribute>& attributes) {
  for (const Pair& p : filter) {
    const Attribute* first = nullptr;
    for (const Attribute& a : attributes)
      if (a.name == p.name) {
        first = &a;
        break;
      }
    if (!first || first->value != p.value) return false;
  }
  return true;
}

void Configuration::clear() {
  keys_.clear();
  send_.clear();
  cache_.clear();
}

int Configuration::read(const char* path, std::FILE* report) {
  clear();
  const bool named = path != nullptr;
  const std::string file = named ? path : kDefaultConfigFile;
  os::fs::Stat st;
  const os::Result s = os::fs::stat(file, st);
  if (s != os::err::kOk) {
    if (!named && s == os::err::kNotFound) return kRead;
    std::fprintf(stderr, "stat failed: %s\n", os::err::text(s).c_str());
    return kCannotExamine;
  }
  const std::optional<std::string> text = st.isDir ? std::nullopt : os::fs::readFile(file);
  if (!text) {
    if (report) std::fprintf(report, "%s: Can not fopen\n", file.c_str());
    return kCannotOpen;
  }
  readText(*text, report);
  return kRead;
}

void Configuration::readText(std::string_view text, std::FILE* report) {
  clear();
  int number = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kLineMax) line = line.substr(0, kLineMax);
    addLine(line, number, report);
  }
}

void Configuration::addLine(std::string_view line, int number, std::FILE* report) {
  if (line.empty() || line.front() == '#') return;
  const bool send = line.starts_with(kSendFilter), cache = line.starts_with(kCacheFilter);
  if (send || cache) {
    Filter f;
    if (!readFilter(line.substr(send ? kSendFilter.size() : kCacheFilter.size()), f)) {
      syntaxError(report, number);
      return;
    }
    if (!f.empty()) (send ? send_ : cache_).push_back(std::move(f));
    return;
  }
  // The key is everything before the first '=', blanks included; the value the run after the blanks that
  // follow it, up to the next blank.
  const std::size_t eq = line.find('=');
  std::size_t v = eq == std::string_view::npos ? line.size() : eq + 1;
  while (v < line.size() && blank(line[v])) ++v;
  std::size_t e = v;
  while (e < line.size() && !blank(line[e])) ++e;
  if (eq == std::string_view::npos || eq == 0 || e == v) {
    syntaxError(report, number);
    return;
  }
  keys_.push_back({std::string(line.substr(0, eq)), std::string(line.substr(v, e - v))});
}

const std::string* Configuration::find(std::string_view key) const {
  for (const Pair& p : keys_)
    if (p.name == key) return &p.value;
  return nullptr;
}

std::vector<std::string> Configuration::list(std::string_view key) const {
  std::vector<std::string> out;
  const std::string* v = find(key);
  if (!v) return out;
  std::string_view rest = *v;
  while (out.size() < kMaxServers) {
    const std::size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::uint64_t Configuration::number(std::string_view key, std::uint64_t fallback) const {
  const std::string* v = find(key);
  if (!v || v->empty() || (*v)[0] < '0' || (*v)[0] > '9') return fallback;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') break;
    n = n > 0xFFFFFFFFull ? n : n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool Configuration::yes(std::string_view key) const {
  const std::string* v = find(key);
  return v && (*v == "yes" || *v == "YES");
}

bool Configuration::filterIn() const {
  const std::string* v = find("FilterMode");
  return v && (*v == "IN" || *v == "in");
}

bool Configuration::discards(const std::vector<Filter>& list, std::string_view text) const {
  const bool in = filterIn();
  // Nothing can match an empty list: the text need not be read, only whether it has attributes at all.
  if (list.empty()) return in && text.find(';') != std::string_view::npos;
  // One reading buffer: the client is used by one thread, and a put reads every event.
  static thread_local std::vector<Attribute> attributes;
  if (!readAttributes(text, attributes)) return false;
  bool matched = false;
  for (const Filter& f : list)
    if (filterMatches(f, attributes)) {
      matched = true;
      break;
    }
  return in ? !matched : matched;
}

Configuration& configuration() {
  static Configuration c;
  return c;
}

}  // namespace evc
