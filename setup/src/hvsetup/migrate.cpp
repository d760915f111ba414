// An earlier release found in the hive, its settings carried over into the present layout and its trees
// removed. Every step that meets a key or value it cannot use passes over it.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hvsetup/hvsetup.h"
#include "os/reg.h"
#include "os/text.h"
#include "setupbase.h"

namespace {
using os::reg::Key;
// Moves the registry data of an earlier release to the present layout. SynchronizeRegistry stores
// the partition first, because the key paths are built from it, and then lets the code of
// CheckPriorVersion steer the rest: 500 ends the run, 460 and 461 lose their search path entries
// and old trees, and only 461 has its settings copied. The path step and the copy read the old
// keys, so both must come before the removal. CheckPriorVersion and UpdatePath called on their own
// use the partition last stored, or 0.
constexpr os::reg::Root kLm = os::reg::Root::LocalMachine;
constexpr std::uint32_t kValueMax = 255;

constexpr const char* kOld = "SOFTWARE\\Tarnwell\\Halvern Monitor";
constexpr const char* kOld46 = "SOFTWARE\\Tarnwell\\Halvern Monitor\\4.6";
constexpr const char* kExtensionAgents =
    "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents";
// Looked for as the data of a value under ExtensionAgents, whose value name is not known
// beforehand.
constexpr const char* kSnmpAgentValue = "SOFTWARE\\Tarnwell\\Halvern Monitor\\4.6\\SNMP Pathname";
constexpr const char* kEnvironment = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

int g_partition = 0;  // of the last SynchronizeRegistry in this process
bool partitioned() {
  return g_partition != 0;
}
std::string partitionPart() {
  return "Partition " + std::to_string(g_partition) + "\\";
}
// Partition 2 gives "SOFTWARE\Tarnwell\Halvern\Partition 2\Setup\Setup"; partition 0 leaves that
// middle part out.
std::string presentSetupKey() {
  return std::string("SOFTWARE\\Tarnwell\\Halvern\\") + (partitioned() ? partitionPart() : "") +
         "Setup\\Setup";
}
// Ends in a backslash with or without a partition, so callers append the section name directly.
std::string old46Base() {
  return std::string(kOld46) + (partitioned() ? "\\" + partitionPart() : "\\");
}
std::string old46SetupKey() {
  return old46Base() + "Setup";
}
std::string presentMonitor(std::string_view section) {
  return std::string("SOFTWARE\\Tarnwell\\Halvern\\") + (partitioned() ? partitionPart() : "") + "Monitor\\" +
         std::string(section);
}

bool opens(const std::string& path) {
  Key k;
  return Key::open(kLm, path, os::reg::Read, k) == 0;
}
bool readValue(const std::string& path, std::string_view name, os::reg::Value& out) {
  Key k;
  return Key::open(kLm, path, os::reg::QueryValue, k) == 0 && k.get(name, out) == 0;
}
// A number comes back as decimal text, so callers need not care which of the two types was stored.
bool readText(const std::string& path, std::string_view name, std::string& out) {
  os::reg::Value v;
  if (!readValue(path, name, v)) return false;
  out = v.type == os::reg::Number ? std::to_string(v.number()) : v.text();
  return true;
}
// Creates the key if it is absent. A failure is not reported, and the migration goes on without
// the value.
void writeValue(const std::string& path, std::string_view name, const os::reg::Value& v) {
  Key k;
  if (Key::create(kLm, path, os::reg::AllAccess, k) == 0)
    k.set(name, v.type, v.data.data(), static_cast<std::uint32_t>(v.data.size()));
}
// Every value of `from`, name, type and data unchanged, until the first that cannot be read.
void copySection(const std::string& from, const std::string& to) {
  Key src;
  if (Key::open(kLm, from, os::reg::Read, src) != 0) return;
  Key dst;
  if (Key::create(kLm, to, os::reg::AllAccess, dst) != 0) return;
  for (std::uint32_t i = 0;; ++i) {
    char name[kValueMax + 1];
    std::uint8_t data[kValueMax];
    // The call overwrites the sizes with the lengths it read, so they are set back to the full
    // buffers on each pass.
    std::uint32_t nameSize = sizeof name, dataSize = sizeof data, type = 0;
    if (src.enumValue(i, name, &nameSize, &type, data, &dataSize) != 0) break;
    dst.set(name, type, data, dataSize);
  }
}
// Empties the key through its own handle and closes that before deleting the key itself. A key
// that does not open is left as it is.
void deleteTree(const std::string& path) {
  Key k;
  if (Key::open(kLm, path, os::reg::AllAccess, k) != 0) return;
  k.deleteTree("");
  k.close();
  os::reg::deleteKey(kLm, path);
}
// The first text value of `path` whose data is `data` (case aside).
void removeValueByData(const std::string& path, std::string_view data) {
  Key k;
  if (Key::open(kLm, path, os::reg::AllAccess, k) != 0) return;
  for (const auto& [name, value] : k.values()) {
    if (value.type == os::reg::Text && os::text::iequal(value.text(), data)) {
      k.deleteValue(name);
      // Ends the walk right after the deletion, so the loop does not go on over a changed key.
      return;
    }
  }
}

// Hundredths of a decimal text ("4.61" → 4 and 61), read from its digits so that no rounding moves them.
bool isRelease461(const std::string& text) {
  // "4.61" and "4.615" both give 4 and 61, while "4.6" gives 4 and 60 because an absent digit
  // counts as 0.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  long whole = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    whole = whole * 10 + (text[i] - '0');
  int hundredths = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (int d = 0; d < 2; ++d, ++i)
      hundredths = hundredths * 10 +
                   (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : 0);
  }
  return whole == 4 && hundredths == 61;
}

// One value to carry over: it keeps its name but may change its section, as "Log Level" does from
// Lookout to HVAZL.
struct Single {
  const char* oldSection;
  const char* value;
  const char* section;
};
// Lookout, HVConsole and HVHub merge into HVAZL, so two rows with the same target section must not
// share a value name, or the later one would overwrite the earlier.
constexpr Single kSingles[] = {
    {"USER", "Latest Rip Date", "USER"},
    {"Mail", "Copy To", "Mail"},
    {"Mail", "Mail Server", "Mail"},
    {"Mail", "Save Mail", "Mail"},
    {"Mail", "Send From", "Mail"},
    {"Mail", "Send To", "Mail"},
    {"HVAgent", "Begin Idle Time", "HVAgent"},
    {"HVAgent", "Debug", "HVAgent"},
    {"HVAgent", "Display Trigger Processing", "HVAgent"},
    {"HVAgent", "End Idle Time", "HVAgent"},
    {"HVAgent", "Max Programs Per Cycle", "HVAgent"},
    {"HVAgent", "Min Database Size to Compact", "HVAgent"},
    {"HVAgent", "Monitoring Frequency", "HVAgent"},
    {"HVAgent", "Refresh Cache Time", "HVAgent"},
    {"HVAgent", "Run Silent", "HVAgent"},
    {"HVAgent", "Server Init Time", "HVAgent"},
    {"HVAgent", "Start Time Adjustment", "HVAgent"},
    {"Lookout", "Log Level", "HVAZL"},
    {"HVConsole", "Enabled", "HVAZL"},
    {"HVConsole", "Quillo Port", "HVAZL"},
    {"HVHub", "Hub Server", "HVAZL"},
    {"HVHub", "Debug", "HVAZL"},
};
constexpr const char* kWholeSections[] = {"Availability Stats", "Crash Detection", "Paging", "Recycle",
                                          "SNMP"};
constexpr const char* kOldSubdirs[] = {"common", "common\\hvsnmp", "monitor", "hvsnmp", "paging"};

void copy461() {
  for (const char* s : kWholeSections) copySection(old46Base() + s, presentMonitor(s));
  // This section lies outside the partitions on both sides, so its paths are built without one.
  copySection(std::string(kOld46) + "\\Paging Server", "SOFTWARE\\Tarnwell\\Halvern\\Brevant\\Paging Server");
  for (const auto& s : kSingles) {
    os::reg::Value v;
    if (readValue(old46Base() + s.oldSection, s.value, v) && v.data.size() <= kValueMax)
      writeValue(presentMonitor(s.section), s.value, v);
  }
}

// Does nothing for codes other than 460 and 461. With partitions, the branches of the others stay,
// and the whole old tree goes only when nothing is left below 4.6.
void removeOldTrees(int code) {
  if (code != 460 && code != 461) return;
  if (partitioned()) {
    deleteTree(std::string(kOld46) + "\\Partition " + std::to_string(g_partition));
    deleteTree("SOFTWARE\\Tarnwell\\Halvern Brevant");
    deleteTree("SOFTWARE\\Tarnwell\\Halvern Tracer");
    removeValueByData(kExtensionAgents, kSnmpAgentValue);
    // These keys belong to no partition; left in place, they would keep the count of subkeys below
    // from reaching 0.
    for (const char* sub : {"Logs", "Paging Server", "SNMP Pathname"})
      deleteTree(std::string(kOld46) + "\\" + sub);
    Key k;
    os::reg::KeyInfo info{};
    // A 4.6 key that does not open counts as gone. If it opens but its info cannot be read, the
    // old tree is kept.
    if (Key::open(kLm, kOld46, os::reg::Read, k) != 0 || (k.info(info) == 0 && info.subKeys == 0)) {
      k.close();
      deleteTree(kOld);
    }
    return;
  }
  for (const char* tree : {"SOFTWARE\\Tarnwell\\Halvern Brevant", kOld, "SOFTWARE\\Tarnwell\\Halvern Tracer",
                           "SOFTWARE\\Tarnwell\\Halvern Analyzer"})
    deleteTree(tree);
  removeValueByData(kExtensionAgents, kSnmpAgentValue);
}

std::string slashesAsBackslashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}
// Whether a search path element is `dir` or lies below it.
bool atOrBelow(const std::string& element, const std::string& dir) {
  // For the directory "c:\hm\common", "c:/hm/common/bin" matches, but "c:\hm\common2" does not,
  // because the character after the prefix has to be a backslash.
  const std::string e = slashesAsBackslashes(element);
  return e == dir || (e.size() > dir.size() && e.compare(0, dir.size(), dir) == 0 && e[dir.size()] == '\\');
}
}  // namespace

// Later tests overwrite earlier ones, so traces of an old release win over a present installation:
// with both a current version and a 4.61 entry the result is 461, and a 4.1.3 key outranks
// everything. 0 means that nothing was found.
HVSETUP_C int CheckPriorVersion(void) {
  return hvsetup::guarded(0, [] {
    int code = 0;
    os::reg::Value v;
    if (readValue(presentSetupKey(), "Current Version", v)) code = 500;
    std::string last;
    if (readText(old46SetupKey(), "Last Update", last)) code = isRelease461(last) ? 461 : 460;
    for (const char* release : {"4.53", "4.52", "4.51", "4.5"})
      if (opens(std::string(kOld) + "\\" + release)) code = 450;
    if (opens(std::string(kOld) + "\\4.1.3")) code = 413;
    os::err::setLast(0);
    return code;
  });
}

HVSETUP_C int UpdatePath(int versionCode) {
  return hvsetup::guarded(0, [&] {
    if (versionCode != 460 && versionCode != 461) return 0;
    std::string oldDir, newDir;
    if (!readText(old46SetupKey(), "Program Directory", oldDir) ||
        !readText(presentSetupKey(), "Program Directory", newDir))
      return 0;
    // Same directory before and after: its path entries are still needed.
    if (os::text::iequal(oldDir, newDir)) return 1;
    os::reg::Value path;
    if (!readValue(kEnvironment, "Path", path)) return 0;
    // Lowered as a whole so that elements compare without regard to case; the path is also written
    // back in lower case.
    std::string text = os::text::asciiLower(path.text());
    const std::string old = slashesAsBackslashes(os::text::asciiLower(oldDir));
    for (const char* sub : kOldSubdirs) {
      const std::string dir = old + "\\" + sub;
      for (std::size_t start = 0; start <= text.size();) {
        // The last element has no separator and ends at the text's size; start then becomes size +
        // 1, which ends the loop.
        std::size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        if (atOrBelow(text.substr(start, end - start), dir)) {
          // The element goes with the separator before it; a first element leaves the one after it.
          text.erase(start == 0 ? 0 : start - 1, end - (start == 0 ? 0 : start - 1));
          break;
        }
        start = end + 1;
      }
    }
    // Removing the first element of "a;" leaves ";", which becomes empty here.
    if (!text.empty() && text.back() == ';') text.pop_back();
    Key env;
    if (Key::open(kLm, kEnvironment, os::reg::SetValue, env) != 0) return 0;
    // Keeps the value's type, because variables such as %SystemRoot% in the path are expanded only
    // in an expandable text.
    return env.setText("Path", text,
                       path.type == os::reg::ExpandText ? os::reg::ExpandText : os::reg::Text) == 0
               ? 1
               : 0;
  });
}

HVSETUP_C int SynchronizeRegistry(int partition) {
  return hvsetup::guarded(1, [&] {
    g_partition = partition;
    const int code = CheckPriorVersion();
    // The present layout is in place and no older release was found, so there is nothing to
    // migrate; 0 tells this apart from a completed run.
    if (code == 500) return 0;
    UpdatePath(code);
    if (code == 461) copy461();
    removeOldTrees(code);
    os::err::setLast(0);
    return 1;
  });
}
