// The hive's text format: "HALVERN-HIVE 1", then one [path] section per key with "name"=data lines.
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "reg_internal.h"

namespace os::reg::detail {
namespace {
// parse compares a whole line with this text and header() writes it, so changing it makes existing
// files fail wherever a header is required.
constexpr const char* kHeader = "HALVERN-HIVE 1";
constexpr char kHex[] = "0123456789abcdef";

// Accepts both letter cases, although the writers here emit lower case through kHex. Callers must
// test for -1 before they combine two digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-encodes the bytes that would break a section line: control bytes, ']' and '%' itself, so
// "a]b" becomes "a%5db". Backslashes pass unchanged because they separate the components of the
// path. parseSectionPath undoes the encoding.
void appendSectionName(std::string& out, std::string_view s) {
  // The unsigned type matters: as a negative char, a byte from 0x80 up would pass the test for
  // control bytes and give a negative index into kHex.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == '%' || c == ']') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Writes the form that readQuoted reverses. A raw newline must not get out, because parse splits
// the text at '\n' before it looks at quotes. Byte 0x01 comes out as \x01, while bytes from 0x80
// up are copied as they are.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The bytes 1 and 255 give "01,ff". Empty data gives nothing, which readHexBytes turns back into
// empty data.
void appendHex(std::string& out, const std::vector<std::uint8_t>& d) {
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i) out += ',';
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
}

// A text stored with exactly one terminating NUL and none inside.
bool canonicalText(const std::vector<std::uint8_t>& d) {
  if (d.empty() || d.back() != 0) return false;
  // The closing NUL is left out of the search. A lone NUL therefore searches zero bytes and counts
  // as the empty text.
  return std::memchr(d.data(), 0, d.size() - 1) == nullptr;
}

// Non-empty NUL-terminated items, then a final NUL; the empty list is one NUL.
bool canonicalList(const std::vector<std::uint8_t>& d) {
  if (d.empty() || d.back() != 0) return false;
  if (d.size() == 1) return true;
  // The items "a" and "b" are stored as a, NUL, b, NUL, NUL. The shortest non-empty list is one
  // character and two NULs, hence the minimum of 3.
  if (d.size() < 3 || d[d.size() - 2] != 0) return false;
  // The scan stops before the final NUL, the one NUL that may follow another. A NUL at the start
  // or after another NUL would be an empty item, which looks the same as the end of the list.
  for (std::size_t i = 0; i + 1 < d.size(); ++i)
    if (d[i] == 0 && (i == 0 || d[i - 1] == 0)) return false;
  return true;
}

// A readable form is used only for data that parseData rebuilds byte for byte from it. Anything
// else breaks out of the switch to the hex(type) form, which can carry any type and any bytes. A
// Number of 3 bytes or a Text without its closing NUL thus survives a save and a load.
void appendData(std::string& out, const Value& v) {
  auto asText = [&](std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(v.data.data()), n);
  };
  switch (v.type) {
    case Text:
      if (canonicalText(v.data)) return appendQuoted(out, asText(v.data.size() - 1));
      break;
    case ExpandText:
      if (canonicalText(v.data)) {
        out += "expand:";
        return appendQuoted(out, asText(v.data.size() - 1));
      }
      break;
    case MultiText:
      if (canonicalList(v.data)) {
        out += "multi:";
        bool first = true;
        for (const auto& item : v.list()) {
          if (!first) out += ',';
          first = false;
          appendQuoted(out, item);
        }
        return;
      }
      break;
    case Number:
      if (v.data.size() == 4) {
        char buf[16];
        // Zero padding is needed because parseData insists on exactly eight digits. The result is
        // 14 characters plus the NUL, which fits the buffer.
        std::snprintf(buf, sizeof buf, "dword:%08x", v.number());
        out += buf;
        return;
      }
      break;
    case Binary:
      out += "hex:";
      return appendHex(out, v.data);
    default:
      break;
  }
  out += "hex(" + std::to_string(v.type) + "):";
  appendHex(out, v.data);
}

// Reads a quoted text at s[i] (which is '"'); i ends after the closing quote.
bool readQuoted(std::string_view s, std::size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out.clear();
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      // Exactly two digits belong to the escape, so \x411 reads as "A" followed by a plain "1".
      case 'x': {
        if (i + 2 > s.size()) return false;
        int h = hexDigit(s[i]), l = hexDigit(s[i + 1]);
        if (h < 0 || l < 0) return false;
        out += static_cast<char>(h * 16 + l);
        i += 2;
        break;
      }
      // An unknown escape is refused rather than copied, so a damaged line is reported instead of
      // changing its meaning.
      default:
        return false;
    }
  }
  return false;
}

bool readHexBytes(std::string_view s, std::vector<std::uint8_t>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // Nothing but blanks is valid and means zero bytes.
  if (i == s.size()) return true;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // A pair must follow the start and each comma, so "01 , ff" is accepted but "01," fails here.
    if (i + 2 > s.size()) return false;
    int h = hexDigit(s[i]), l = hexDigit(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<std::uint8_t>(h * 16 + l));
    i += 2;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

bool rest(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i == s.size();
}

// Chooses the form by its prefix and fills v with the type and raw bytes. On failure v may be half
// filled, so the caller must drop it, as parse does.
bool parseData(std::string_view s, Value& v) {
  std::string t;
  std::size_t i = 0;
  // Reads t by reference, so it must run after readQuoted has filled t. It adds the terminating
  // NUL that the quoted form leaves out.
  auto textValue = [&](std::uint32_t type) {
    v.type = type;
    v.data.assign(t.begin(), t.end());
    v.data.push_back(0);
  };
  if (!s.empty() && s[0] == '"') {
    if (!readQuoted(s, i, t) || !rest(s, i)) return false;
    textValue(Text);
    return true;
  }
  if (startsWith(s, "expand:")) {
    i = 7;
    if (!readQuoted(s, i, t) || !rest(s, i)) return false;
    textValue(ExpandText);
    return true;
  }
  if (startsWith(s, "multi:")) {
    i = 6;
    v.type = MultiText;
    v.data.clear();
    if (!rest(s, i)) {
      for (;;) {
        // An empty item or one with a NUL inside would end or split the stored list early, so
        // neither is accepted.
        if (!readQuoted(s, i, t) || t.empty() || t.find('\0') != std::string::npos) return false;
        v.data.insert(v.data.end(), t.begin(), t.end());
        v.data.push_back(0);
        // Blanks may follow the last item, but a comma must come directly after a closing quote.
        // When rest() is false, i is still inside s, so s[i] can be read.
        if (rest(s, i)) break;
        if (s[i] != ',') return false;
        ++i;
      }
    }
    // Closes the list. With no items this is the only byte, the empty list that canonicalList
    // accepts.
    v.data.push_back(0);
    return true;
  }
  if (startsWith(s, "dword:")) {
    std::string_view h = s.substr(6);
    h = text::trimTrailing(h);
    if (h.size() != 8) return false;
    std::uint32_t n = 0;
    for (char c : h) {
      int d = hexDigit(c);
      if (d < 0) return false;
      n = n * 16 + static_cast<std::uint32_t>(d);
    }
    v.type = Number;
    // The bytes are stored lowest first whatever the host's byte order: dword:00000102 becomes 02
    // 01 00 00.
    v.data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    return true;
  }
  if (startsWith(s, "hex:")) {
    v.type = Binary;
    return readHexBytes(s.substr(4), v.data);
  }
  if (startsWith(s, "hex(")) {
    auto close = s.find("):");
    // The digits start at index 4, so this allows one to ten of them. Ten are enough for
    // 4294967295 and too few to overflow the 64-bit sum, which leaves the range check to the test
    // after the loop.
    if (close == std::string_view::npos || close == 4 || close > 14) return false;
    std::uint64_t n = 0;
    for (std::size_t k = 4; k < close; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      n = n * 10 + static_cast<std::uint64_t>(s[k] - '0');
    }
    if (n > 0xFFFFFFFFull) return false;
    v.type = static_cast<std::uint32_t>(n);
    return readHexBytes(s.substr(close + 2), v.data);
  }
  return false;
}

// Decodes first and splits afterwards, so an encoded backslash (%5c) separates components just
// like a plain one.
bool parseSectionPath(std::string_view s, std::vector<std::string>& comps) {
  std::string decoded;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int h = hexDigit(s[i + 1]), l = hexDigit(s[i + 2]);
      if (h < 0 || l < 0) return false;
      decoded += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      decoded += s[i];
    }
  }
  comps.clear();
  std::string_view d(decoded);
  while (!d.empty() && d.front() == '\\') d.remove_prefix(1);
  while (!d.empty() && d.back() == '\\') d.remove_suffix(1);
  // A path that is empty or only backslashes names the root, reported as no components.
  if (d.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t bs = d.find('\\', start);
    std::string_view c = d.substr(start, bs == std::string_view::npos ? std::string_view::npos : bs - start);
    // Outer backslashes are gone by now, so an empty component means a doubled backslash inside
    // the path. The limit of 255 counts decoded bytes.
    if (c.empty() || c.size() > 255) return false;
    comps.emplace_back(c);
    if (bs == std::string_view::npos) break;
    start = bs + 1;
  }
  return true;
}
}  // namespace

std::string header() {
  return std::string(kHeader) + "\n";
}

// Builds a new tree in one pass and hands it to `out` only at the end, so a failure leaves the
// caller's tree as it was. errorLine counts from 1 and is set only on failure.
Result parse(std::string_view text, bool requireHeader, NodePtr& out, std::size_t& errorLine) {
  auto root = std::make_shared<Node>();
  Node* cur = nullptr;
  std::unordered_map<std::string, std::size_t> index;  // folded value name → position in cur->values
  std::size_t lineNo = 0;
  bool sawHeader = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trimLeading(line);
    // Blank lines and ';' comments may come before the header.
    if (!sawHeader && !line.empty() && line[0] != ';') {
      if (line == kHeader) {
        sawHeader = true;
        continue;
      }
      if (requireHeader) {
        errorLine = lineNo;
        return err::kHiveCorrupt;
      }
      // With no header required, this line falls through and is read as content. The header is
      // accepted only as the first significant line; further down it fails as a malformed value.
      sawHeader = true;
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      std::string_view body = line.substr(1);
      body = text::trimTrailing(body);
      std::vector<std::string> comps;
      if (body.empty() || body.back() != ']' || !parseSectionPath(body.substr(0, body.size() - 1), comps)) {
        errorLine = lineNo;
        return err::kHiveCorrupt;
      }
      cur = root.get();
      for (const auto& c : comps) {
        // Missing keys along the path are created on the way. Lookup ignores ASCII case, and the
        // spelling that came first stays as the key's name.
        auto& slot = cur->subs[text::asciiLower(c)];
        if (!slot) {
          slot = std::make_shared<Node>();
          slot->name = c;
        }
        cur = slot.get();
      }
      // The same section may appear more than once, so the index is rebuilt from the values the
      // key already holds. Without that, a repeated name would be added twice.
      index.clear();
      for (std::size_t k = 0; k < cur->values.size(); ++k) index[text::asciiLower(cur->values[k].first)] = k;
      continue;
    }
    std::string name;
    std::size_t i = 0;
    // '@' stands for the value with the empty name, so `name` stays empty.
    if (line[0] == '@') {
      i = 1;
    } else if (!readQuoted(line, i, name)) {
      errorLine = lineNo;
      return err::kHiveCorrupt;
    }
    Value v;
    // cur is null until the first section, so a value line before any section is an error.
    if (!cur || i >= line.size() || line[i] != '=' || !parseData(line.substr(i + 1), v)) {
      errorLine = lineNo;
      return err::kHiveCorrupt;
    }
    // For a repeated name the later data wins, while the position and spelling of the first one
    // stay.
    auto [it, added] = index.emplace(text::asciiLower(name), cur->values.size());
    if (added)
      cur->values.emplace_back(std::move(name), std::move(v));
    else
      cur->values[it->second].second = std::move(v);
  }
  out = std::move(root);
  return err::kOk;
}

void serialize(const Node& node, const std::string& prefix, std::string& out) {
  // The root section only appears when the root itself holds values.
  if (!prefix.empty() || !node.values.empty()) {
    // A key without values still gets its section, otherwise an empty key would vanish on the next
    // load.
    out += "\n[";
    appendSectionName(out, prefix);
    out += "]\n";
    for (const auto& [name, v] : node.values) {
      if (name.empty())
        out += '@';
      else
        appendQuoted(out, name);
      out += '=';
      appendData(out, v);
      out += '\n';
    }
  }
  // Subkeys follow in the order of their folded names, but the path is built from sub->name, which
  // keeps the original spelling.
  for (const auto& [key, sub] : node.subs)
    serialize(*sub, prefix.empty() ? sub->name : prefix + "\\" + sub->name, out);
}
}  // namespace os::reg::detail
