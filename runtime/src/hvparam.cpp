// The settings store: key paths per component and partition, typed readers and writers.
#include "hvrt/hvparam.h"

#include <atomic>
#include <cstring>
#include <string>

#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvunit.h"
#include "os/reg.h"
#include "os/text.h"
#include "rt_common.h"

using hvrt_detail::kSettingsRoot;
using os::reg::Key;
using os::reg::Root;

namespace {
// The position in this table is the component number callers pass, so entries must keep their
// order: 0 is Monitor, 4 is Brevant, 6 is Old Unix. The upper bound in componentPath is written
// out as 6 and has to move with the table.
const char* const kComponents[] = {"Monitor", "Performance Manager", "Tracer", "Analyzer", "Brevant", "Setup",
                                   "Old Unix"};
constexpr std::size_t kMaxKeyPath = 256;
// Size of the local read buffers and also the size a caller's text buffer must have, since the
// char* readers are given no length.
constexpr std::uint32_t kTextBuffer = 256;

// Component used by the short forms without a component argument; SetSolution changes it.
std::atomic<int> g_defaultComponent{0};
std::atomic<bool> g_solutionChosen{false};
// The partition number counts as current only while g_pathPartitionKnown is true;
// rememberPartition and forgetPartition maintain the pair.
std::atomic<int> g_pathPartition{0};
std::atomic<bool> g_pathPartitionKnown{false};

// Keeps a path within kMaxKeyPath by cutting the part that crosses the limit: with 250 characters
// present, a part of 10 adds its first 6, and later parts add nothing. No error is reported for a
// cut.
void appendCut(std::string& path, std::string_view part) {
  if (path.size() >= kMaxKeyPath) return;
  path.append(part.substr(0, kMaxKeyPath - path.size()));
}

// False for a component index outside the table.
bool componentPath(int component, const char* section, std::string& path) {
  // Rejecting the index here, before the table is read, lets the callers report failure without
  // touching any key.
  if (component < 0 || component > 6) return false;
  // GetPartition is asked only while no partition is recorded. The stored number is used
  // afterwards whatever the flag says, and it starts at 0.
  if (!g_pathPartitionKnown.load()) GetPartition();
  int partition = g_pathPartition.load();
  path.clear();
  appendCut(path, kSettingsRoot);
  appendCut(path, "\\");
  // Partition 0 has no level of its own. Component 0 with section "Network" gives
  // root\Monitor\Network in partition 0 and root\Partition 2\Monitor\Network in partition 2.
  if (partition != 0) {
    appendCut(path, "Partition " + std::to_string(partition));
    appendCut(path, "\\");
  }
  appendCut(path, kComponents[component]);
  appendCut(path, "\\");
  appendCut(path, section ? section : "");
  return true;
}

// Global settings sit directly under the root, with neither a partition nor a component level, so
// they are shared by all partitions.
std::string globalPath(const char* section) {
  std::string path;
  appendCut(path, kSettingsRoot);
  appendCut(path, "\\");
  appendCut(path, section ? section : "");
  return path;
}

// Returns 1 only when a non-empty text was delivered. A missing key, a missing value, another type
// and an empty text all give 0, so callers cannot tell them apart.
int readText(const std::string& path, const char* name, char* out, std::uint32_t access) {
  Key key;
  if (Key::open(Root::LocalMachine, path, access, key) != os::err::kOk) return 0;
  char buf[kTextBuffer];
  std::uint32_t type = 0, size = sizeof buf;
  if (key.query(name ? name : "", &type, buf, &size) != os::err::kOk) return 0;
  // Texts only: a number read as text would hand the caller its raw bytes.
  if (type != os::reg::Text && type != os::reg::ExpandText) return 0;
  // The stored text may lack a terminator, so the search is bounded by the bytes read. A
  // completely filled buffer is limited to 255 characters, which leaves room for the terminator in
  // the caller's 256 bytes.
  std::size_t n = strnlen(buf, size < kTextBuffer ? size : kTextBuffer - 1);
  if (!out) return 0;
  os::text::copyTo(out, kTextBuffer, std::string_view(buf, n));
  return out[0] != '\0' ? 1 : 0;
}

int readNumber(const std::string& path, const char* name, int* value, std::uint32_t access) {
  Key key;
  if (Key::open(Root::LocalMachine, path, access, key) != os::err::kOk) return 0;
  unsigned char buf[4] = {0, 0, 0, 0};
  std::uint32_t type = 0, size = sizeof buf;
  if (key.query(name ? name : "", &type, buf, &size) != os::err::kOk) return 0;
  // A null value pointer is allowed: the call then only tells whether the value could be read.
  if (value) std::memcpy(value, buf, size < 4 ? size : 4);
  return 1;
}

// A null text is written as an empty one, which readText later reports as 0, just like a missing
// value.
int writeText(const std::string& path, const char* name, const char* text) {
  Key key;
  if (Key::create(Root::LocalMachine, path, os::reg::AllAccess, key) != os::err::kOk) return 0;
  return key.setText(name ? name : "", text ? text : "") == os::err::kOk ? 1 : 0;
}

int writeNumber(const std::string& path, const char* name, int value) {
  Key key;
  if (Key::create(Root::LocalMachine, path, os::reg::AllAccess, key) != os::err::kOk) return 0;
  // The cast keeps the bit pattern of a negative number: -1 is handed over as 4294967295.
  return key.setNumber(name ? name : "", static_cast<std::uint32_t>(value)) == os::err::kOk ? 1 : 0;
}

// Writes text in whatever type the value already has, so the value must exist beforehand. Gives -1
// when the key does not open and -2 when the value cannot be queried.
short rewriteTyped(const std::string& path, const char* name, const char* text) {
  std::uint32_t type = 0;
  {
    // Only the type is needed from this query. The key lives in its own block so that it is gone
    // before the writer creates another for the same path.
    Key key;
    if (Key::open(Root::LocalMachine, path, os::reg::QueryValue, key) != os::err::kOk) return -1;
    char buf[kTextBuffer];
    std::uint32_t size = sizeof buf;
    if (key.query(name ? name : "", &type, buf, &size) != os::err::kOk) return -2;
  }
  // The number is parsed as decimal up to the first other character: "12abc" becomes 12, while
  // "abc" or a null text becomes 0.
  if (type == os::reg::Number)
    writeNumber(path, name, static_cast<int>(std::strtol(text ? text : "", nullptr, 10)));
  else
    writeText(path, name, text);
  return 0;
}
}  // namespace

namespace hvrt_detail {
void rememberPartition(int partition) {
  // The number is stored before the flag, so a thread that sees the flag set also sees the number
  // belonging to it.
  g_pathPartition.store(partition);
  g_pathPartitionKnown.store(true);
}

void forgetPartition() {
  // Clearing the flag alone is enough: the next componentPath calls GetPartition again, and the
  // old number stays until it is replaced.
  g_pathPartitionKnown.store(false);
}
}  // namespace hvrt_detail

HVRT_C int GetParamStringEx(const char* name, char* out, const char* section, int component) {
  HV_GUARD_BEGIN
  std::string path;
  if (!componentPath(component, section, path)) return 0;
  return readText(path, name, out, os::reg::Read);
  HV_GUARD_END
}

HVRT_C int GetParamIntEx(const char* name, int* value, const char* section, int component) {
  HV_GUARD_BEGIN
  std::string path;
  if (!componentPath(component, section, path)) return 0;
  return readNumber(path, name, value, os::reg::Read);
  HV_GUARD_END
}

HVRT_C int SetParamStringEx(const char* name, const char* text, const char* section, int component) {
  HV_GUARD_BEGIN
  std::string path;
  if (!componentPath(component, section, path)) return 0;
  return writeText(path, name, text);
  HV_GUARD_END
}

HVRT_C int SetParamIntEx(const char* name, int value, const char* section, int component) {
  HV_GUARD_BEGIN
  std::string path;
  if (!componentPath(component, section, path)) return 0;
  return writeNumber(path, name, value);
  HV_GUARD_END
}

HVRT_C short SetParamUnknownTypeEx(const char* name, const char* text, const char* section, int component) {
  HV_GUARD_BEGIN
  std::string path;
  // A bad component shares the code -1 with a key that does not open.
  if (!componentPath(component, section, path)) return -1;
  return rewriteTyped(path, name, text);
  HV_GUARD_END
}

// Reads a value of whatever type is stored and reports that type. The caller's buffer must suit
// the stored value, up to kTextBuffer bytes, because no size is passed in.
HVRT_C int GetParam(const char* name, void* out, const char* section, int component, int* type) {
  HV_GUARD_BEGIN
  std::string path;
  if (!componentPath(component, section, path)) return 0;
  Key key;
  if (Key::open(Root::LocalMachine, path, os::reg::AllAccess, key) != os::err::kOk) return 0;
  char buf[kTextBuffer];
  std::uint32_t t = 0, size = sizeof buf;
  if (key.query(name ? name : "", &t, buf, &size) != os::err::kOk) return 0;
  // The type is set before the check of out, so a caller can pass a null out to learn the type,
  // although the result is then 0.
  if (type) *type = static_cast<int>(t);
  if (!out) return 0;
  if (t == os::reg::Text || t == os::reg::ExpandText) {
    char* text = static_cast<char*>(out);
    os::text::copyTo(text, kTextBuffer,
                     std::string_view(buf, strnlen(buf, size < kTextBuffer ? size : kTextBuffer - 1)));
    return text[0] != '\0' ? 1 : 0;
  }
  // Values other than text are copied as raw bytes, exactly as many as the query reported.
  std::memcpy(out, buf, size);
  return 1;
  HV_GUARD_END
}

// The default component is loaded on each call, so a later SetSolution also affects the short
// forms.
HVRT_C int GetParamString(const char* name, char* out, const char* section) {
  return GetParamStringEx(name, out, section, g_defaultComponent.load());
}
HVRT_C int GetParamInt(const char* name, int* value, const char* section) {
  return GetParamIntEx(name, value, section, g_defaultComponent.load());
}
HVRT_C int SetParamString(const char* name, const char* text, const char* section) {
  return SetParamStringEx(name, text, section, g_defaultComponent.load());
}
HVRT_C int SetParamInt(const char* name, int value, const char* section) {
  return SetParamIntEx(name, value, section, g_defaultComponent.load());
}
HVRT_C short SetParamUnknownType(const char* name, const char* text, const char* section) {
  return SetParamUnknownTypeEx(name, text, section, g_defaultComponent.load());
}

HVRT_C void SetSolution(int component, int force) {
  bool expected = false;
  // The first call wins and later ones need force: after (2, 0), a call with (4, 0) leaves 2,
  // while (4, 1) sets 4. The exchange runs first, so a forced first call also counts as the
  // choice. The component is not checked here; a bad one makes the short forms fail in
  // componentPath.
  if (g_solutionChosen.compare_exchange_strong(expected, true) || force) g_defaultComponent.store(component);
}

HVRT_API std::string GetProfileStr(int component, const char* section, const char* name,
                                   const char* defaultText) {
  HV_GUARD_BEGIN
  char buf[kTextBuffer] = "";
  // An empty stored text also leads to the default, because the reader returns 0 for it.
  if (GetParamStringEx(name, buf, section, component)) return std::string(buf);
  return std::string(defaultText ? defaultText : "");
  HV_GUARD_END
}

HVRT_API std::optional<std::string> GetParamText(const char* name, const char* section, int component) {
  HV_GUARD_BEGIN
  std::string path;
  // A negative component selects the default one here, whereas the other readers and writers fail
  // on it.
  if (!componentPath(component < 0 ? g_defaultComponent.load() : component, section, path))
    return std::nullopt;
  Key key;
  if (Key::open(Root::LocalMachine, path, os::reg::Read, key) != os::err::kOk) return std::nullopt;
  os::reg::Value value;
  if (key.get(name ? name : "", value) != os::err::kOk) return std::nullopt;
  if (value.type != os::reg::Text && value.type != os::reg::ExpandText) return std::nullopt;
  std::string text = value.text();
  // Empty text counts as no setting, in line with readText.
  if (text.empty()) return std::nullopt;
  return text;
  HV_GUARD_END
}

HVRT_C int GetGlobalParamString(const char* name, char* out, const char* section) {
  HV_GUARD_BEGIN
  return readText(globalPath(section), name, out, os::reg::Read);
  HV_GUARD_END
}

HVRT_C int GetGlobalParamInt(const char* name, int* value, const char* section) {
  HV_GUARD_BEGIN
  return readNumber(globalPath(section), name, value, os::reg::AllAccess);
  HV_GUARD_END
}

HVRT_C int SetGlobalParamString(const char* name, const char* text, const char* section) {
  HV_GUARD_BEGIN
  return writeText(globalPath(section), name, text);
  HV_GUARD_END
}

HVRT_C int SetGlobalParamInt(const char* name, int value, const char* section) {
  HV_GUARD_BEGIN
  return writeNumber(globalPath(section), name, value);
  HV_GUARD_END
}

HVRT_C short SetGlobalParamUnknownType(const char* name, const char* text, const char* section) {
  HV_GUARD_BEGIN
  return rewriteTyped(globalPath(section), name, text);
  HV_GUARD_END
}
