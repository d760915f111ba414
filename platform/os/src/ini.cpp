/*
 * Reads and edits INI text line by line. Each call loads the file afresh, splits it into lines and
 * has findSection mark the range of lines that the lookup or edit then walks; no parsed state is
 * kept between calls. Edits run as a callback inside fs::updateFile, which gets the old text and
 * hands back the whole new text, or nullopt when there is nothing to delete. Lines that an edit
 * does not concern, comments included, are carried over in their order.
 */
#include "os/ini.h"

#include <cerrno>
#include <cstring>

#include "os/fs.h"
#include "os/root.h"
#include "os/text.h"

namespace os::ini {
namespace {
// The name of a "[section]" line, or nullopt for any other line.
std::optional<std::string_view> sectionOf(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.size() < 2 || t.front() != '[') return std::nullopt;
  auto close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // Text after the first ']' is ignored, so "[ Video ] ; main" names "Video". "[]" gives an empty
  // name but is still a header, so it ends the section before it.
  return text::trim(t.substr(1, close - 1));
}

// Splits at the first '=', so "path=a=b" gives the key "path" and the value "a=b". Both views
// point into the caller's line and must not outlive it; when the result is false they are left
// unset.
bool keyOf(std::string_view line, std::string_view& key, std::string_view& value) {
  std::string_view t = text::trim(line);
  if (t.empty() || t.front() == ';') return false;
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = text::trim(t.substr(0, eq));
  value = text::trim(t.substr(eq + 1));
  // The quotes go after trimming, so blanks inside them survive. The size test keeps a lone quote
  // from counting as both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return true;
}

std::vector<std::string> readLines(std::string_view file) {
  auto text = fs::readFile(file);
  // A file that cannot be read looks like one without sections, so readers report "not found"
  // rather than an error.
  if (!text) return {};
  return text::lines(*text);
}

// Index range [begin, end) of the first matching section's body; begin is the header line.
bool findSection(const std::vector<std::string>& lines, std::string_view section, std::size_t& begin,
                 std::size_t& end) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto s = sectionOf(lines[i]);
    // The first section of that name wins; a later one with the same name is neither read nor
    // edited. For the lines "[a]", "x=1", "[b]", section "a" gives begin 0 and end 2.
    if (!s || !text::asciiEqual(*s, section)) continue;
    begin = i;
    end = i + 1;
    while (end < lines.size() && !sectionOf(lines[end])) ++end;
    return true;
  }
  return false;
}
}  // namespace

std::optional<std::string> getString(std::string_view file, std::string_view section, std::string_view key) {
  auto lines = readLines(file);
  std::size_t b = 0, e = 0;
  if (!findSection(lines, section, b, e)) return std::nullopt;
  for (std::size_t i = b + 1; i < e; ++i) {
    std::string_view k, v;
    // With duplicate keys the first one counts here, while getSection returns them all in file
    // order.
    if (keyOf(lines[i], k, v) && text::asciiEqual(k, key)) return std::string(v);
  }
  return std::nullopt;
}

// Returns the length without the NUL. Longer text is cut: "hello" with size 4 stores "hel" and
// returns 3.
std::uint32_t getString(std::string_view file, std::string_view section, std::string_view key,
                        const char* defaultText, char* out, std::uint32_t size) {
  if (!out || size == 0) return 0;
  auto v = getString(file, section, key);
  std::string_view src = v ? std::string_view(*v) : std::string_view(defaultText ? defaultText : "");
  // Size 0 has been turned away above, so size - 1 cannot wrap around.
  std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
  std::memcpy(out, src.data(), n);
  out[n] = '\0';
  return static_cast<std::uint32_t>(n);
}

std::vector<std::pair<std::string, std::string>> getSection(std::string_view file, std::string_view section) {
  std::vector<std::pair<std::string, std::string>> out;
  auto lines = readLines(file);
  std::size_t b = 0, e = 0;
  if (!findSection(lines, section, b, e)) return out;
  for (std::size_t i = b + 1; i < e; ++i) {
    std::string_view k, v;
    if (keyOf(lines[i], k, v)) out.emplace_back(std::string(k), std::string(v));
  }
  return out;
}

std::vector<std::string> sectionNames(std::string_view file) {
  std::vector<std::string> out;
  for (const auto& l : readLines(file))
    if (auto s = sectionOf(l)) out.emplace_back(*s);
  return out;
}

namespace {
bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// A section, key or value that would add lines or sections of its own to the file, or a key that would read
// back as another key, a comment or a section, is refused.
bool writable(std::string_view section, const char* key, const char* value) {
  std::string_view s = text::trim(section);
  if (s.empty() || hasLineBreak(section) || s.find_first_of("[]") != std::string_view::npos) return false;
  if (key) {
    std::string_view k = text::trim(key);
    if (k.empty() || hasLineBreak(key) || k.find('=') != std::string_view::npos || k.front() == ';' ||
        k.front() == '[')
      return false;
  }
  // A null value is a request to delete the key, as a null key is for the section, so neither is
  // refused.
  return !value || !hasLineBreak(value);
}
}  // namespace

Result writeString(std::string_view fileIn, std::string_view section, const char* key, const char* value) {
  if (!writable(section, key, value)) {
    err::setLast(err::kInvalidParameter);
    return err::kInvalidParameter;
  }
  return fs::updateFile(fileIn, [&](const std::string& text) -> std::optional<std::string> {
    std::vector<std::string> lines = text::lines(text);
    std::size_t b = 0, e = 0;
    bool have = findSection(lines, section, b, e);
    if (!key) {
      if (!have) return std::nullopt;
      // Takes the header and its whole body, comments and blank lines included, up to the next
      // header.
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(b),
                  lines.begin() + static_cast<std::ptrdiff_t>(e));
    } else if (!value) {
      bool changed = false;
      if (have) {
        // Runs backwards so that an erase does not shift the lines still to be visited, and
        // removes every duplicate of the key. With b = 0 and e = 3 it visits 2, then 1, and leaves
        // the header alone.
        for (std::size_t i = e; i-- > b + 1;) {
          std::string_view k, v;
          if (keyOf(lines[i], k, v) && text::asciiEqual(k, key)) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            changed = true;
          }
        }
      }
      if (!changed) return std::nullopt;
    } else {
      std::string entry = std::string(key) + "=" + value;
      if (!have) {
        lines.push_back("[" + std::string(section) + "]");
        lines.push_back(entry);
      } else {
        // A new key goes below the last key line, ahead of blank lines or comments that close the
        // section. With the header at 4, keys at 5 and 6 and a blank line at 7, it is inserted at
        // 7; without keys it goes right below the header.
        std::size_t lastKey = b;
        bool replaced = false;
        for (std::size_t i = b + 1; i < e && !replaced; ++i) {
          std::string_view k, v;
          if (!keyOf(lines[i], k, v)) continue;
          lastKey = i;
          if (text::asciiEqual(k, key)) {
            lines[i] = entry;
            replaced = true;
          }
        }
        if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastKey + 1), entry);
      }
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  });
}
}  // namespace os::ini
