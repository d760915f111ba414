// INI files: lookups over any file content, and writes whose value then reads back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "os/fs.h"
#include "os/ini.h"
#include "os/testing.h"

namespace {
std::string g_file;

// A plain name or value from the input: letters and digits only, so that trimming and quotes do not apply.
std::string plain(const std::string& s, std::size_t from, std::size_t n) {
  std::string out;
  for (std::size_t i = from; i < s.size() && out.size() < n; ++i)
    out += static_cast<char>('a' + static_cast<unsigned char>(s[i]) % 26);
  return out.empty() ? "k" : out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static os::testing::TempRoot root;  // HALVERN_ROOT, removed at exit
  g_file = root.path() + "/fuzz.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (os::fs::writeFileAtomic(g_file, text) != 0) std::abort();
  auto sections = os::ini::sectionNames(g_file);
  for (const auto& s : sections) {
    for (const auto& [k, v] : os::ini::getSection(g_file, s)) {
      auto got = os::ini::getString(g_file, s, k);
      if (!got) std::abort();  // a key the section lists is found by name
      char small[8];
      os::ini::getString(g_file, s, k, "d", small, sizeof small);
    }
  }
  // Any section, key and value: written, refused, or (plain ones) read back as written.
  std::string section = sections.empty() ? text.substr(0, 16) : sections.front();
  std::string key = text.substr(0, 8), value = text.substr(size / 2, 12);
  os::ini::writeString(g_file, section, key.c_str(), value.c_str());
  std::string pk = plain(text, 1, 6), pv = plain(text, 3, 10);
  std::string ps = sections.empty() ? "Plain" : sections.front();
  if (ps.find_first_of("[]\r\n") == std::string::npos && !ps.empty() && ps.front() != ' ' &&
      ps.back() != ' ') {
    if (os::ini::writeString(g_file, ps, pk.c_str(), pv.c_str()) == 0 &&
        os::ini::getString(g_file, ps, pk) != pv)
      std::abort();  // a written value that does not read back
  }
  os::ini::writeString(g_file, section, key.c_str(), nullptr);
  os::ini::writeString(g_file, section, nullptr, nullptr);
  return 0;
}
