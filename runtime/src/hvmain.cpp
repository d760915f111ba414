// Start-up, termination and the partition of the process.
#include "hvrt/hvmain.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/reg.h"
#include "os/text.h"
#include "rt_common.h"

using hvrt_detail::kSettingsRoot;

namespace {
constexpr const char* kEnvPlatform = "QUILLOPARTITION";
constexpr const char* kEnvSuite = "HVQUILLOPARTITION";
constexpr const char* kIniName = "quillo.ini";
constexpr const char* kNumberOfPartitions = "Number of Partitions";
constexpr const char* kDefaultPartition = "Default Partition";

// Holds -1 until hvGetPartition finds a number. A number once stored hides later changes of both
// environment variables until hvResetPartition puts -1 back.
std::atomic<int> g_envPartition{-1};
// Empty until hvMainInit has run; getHVMainErrorMessage hands out this very buffer.
char g_mainMessage[2048] = "";

const char* const kMessage0 = "Initialization Error: No Error Occured.";
const char* const kMessage1 =
    "Initialization Error: Unable to find the Quillo.ini.\nIf not partitioned:\n\t1) Make sure the "
    "Quillo.ini is "
    "in the path\n\t2) Run the command line utility from the directory that contains \n\tthe "
    "quillo.ini\n\t3) "
    "Set the HVQUILLOPARTITION environmental variable to 0 before \n\trunning the command line utility\nIf "
    "partitioned:\n\t1) Run the command line utility from the data directory\n\t2) If r5 set the "
    "HVQUILLOPARTITION environmental variable to the \n\tvalue for the desired partition before running the "
    "command line \n\tutility\n\t3) If Quillo 4.x set the QUILLOPARTITION environmental variable to \n\tthe "
    "value for the desired partition before running the command line \n\tutility\n";
// A format, unlike kMessage1: its %s takes the path of the ini file, and the one in kMessage3
// takes the data directory.
const char* const kMessage2 =
    "Initialization Error: Unable to find Directory setting in:\n%s.\nThis quillo.ini does not appear to be "
    "valid.\n\t1) Try removing it from the path statement\n\t2) Run the command line utility from the "
    "directory "
    "where the \n\tcorrect quillo.ini resides\n";
const char* const kMessage3 =
    "Initialization Error: Unable to find Quillo Partition information in the \nHalvern settings for the "
    "partition using this data directory:\n%s.\n\nVerify that Halvern is installed on the Kessra server that "
    "is "
    "using \nthe specified data directory.\n";
const char* const kMessage4 =
    "Initialization Error: An unknown fatal error occured.\n\t\t\t\t\t\t\t\t\tTerminating process.";

// A new handler that returned would be called again by operator new, so it has to throw to end the
// attempt.
void throwBadAlloc() {
  throw HV_BAD_ALLOC();
}

// Values are read into a 100-byte buffer: a longer one does not fit and reads as empty (0).
std::optional<int> readPartitionVariable(const char* name) {
  // An unset variable gives nullopt rather than 0, which lets hvGetPartition tell "not set" from
  // partition 0 and go on to its second variable.
  std::optional<std::string> value = os::env::get(name);
  if (!value) return std::nullopt;
  if (value->size() > 99) return 0;
  return hvrt_detail::toInt(*value);
}

bool fileExists(const std::string& path) {
  return os::fs::exists(path);
}

// Returns 1 on success and 0 otherwise. out is written only on success, so a caller's preset value
// survives a missing key or value.
int readRootNumber(const char* name, std::uint32_t access, std::uint32_t& out) {
  os::reg::Key root;
  if (os::reg::Key::open(os::reg::Root::LocalMachine, kSettingsRoot, access, root) != os::err::kOk) return 0;
  std::uint32_t value = 0, type = 0, size = sizeof value;
  if (root.query(name, &type, &value, &size) != os::err::kOk) return 0;
  out = value;
  return 1;
}

int writeRootNumber(const char* name, std::uint32_t value) {
  os::reg::Key root;
  if (os::reg::Key::create(os::reg::Root::LocalMachine, kSettingsRoot, os::reg::AllAccess, root) !=
      os::err::kOk)
    return 0;
  return root.setNumber(name, value) == os::err::kOk ? 1 : 0;
}
}  // namespace

HVRT_C int hvMainInit(void) {
  // Takes the locale from the environment; without this call the C locale stays in force.
  std::setlocale(LC_ALL, "");
  std::set_new_handler(throwBadAlloc);
  int code = 4;
  // Both buffers have the 512 bytes that SetPartitionInformation assumes for its outputs.
  char dataDir[512] = "";
  char iniFile[512] = "";
  try {
    code = SetPartitionInformation(dataDir, iniFile);
    switch (code) {
      case 0:
        os::text::copyTo(g_mainMessage, kMessage0);
        break;
      case 1:
        os::text::copyTo(g_mainMessage, kMessage1);
        break;
      case 2:
        std::snprintf(g_mainMessage, sizeof g_mainMessage, kMessage2, iniFile);
        break;
      case 3:
        std::snprintf(g_mainMessage, sizeof g_mainMessage, kMessage3, dataDir);
        break;
      default:
        // Any code outside 0 to 3 becomes 4, so the return value and the stored message agree.
        code = 4;
        os::text::copyTo(g_mainMessage, kMessage4);
    }
  } catch (...) {
    // An exception may arrive after code was assigned, so the code is set again together with its
    // message.
    code = 4;
    os::text::copyTo(g_mainMessage, kMessage4);
  }
  return code;
}

// The caller gets a pointer to static storage: it must not free it, and a later hvMainInit
// overwrites the text.
HVRT_C const char* getHVMainErrorMessage(void) {
  return g_mainMessage;
}

HVRT_C int hvMainTerm(void) {
  return 0;
}

// Returns the partition from the environment, or -1 when neither variable is set.
HVRT_C int hvGetPartition(void) {
  HV_GUARD_BEGIN
  int known = g_envPartition.load();
  if (known != -1) return known;
  // QUILLOPARTITION wins when both variables are set; HVQUILLOPARTITION is read only in its
  // absence.
  std::optional<int> value = readPartitionVariable(kEnvPlatform);
  if (!value) value = readPartitionVariable(kEnvSuite);
  // The absence is not stored, so a variable set later, as SetPartitionInformation does, is found
  // by the next call.
  if (!value) return -1;
  int expected = -1;
  // Two threads that read at once reach the same number; the first one stored wins.
  g_envPartition.compare_exchange_strong(expected, *value);
  // Loaded again instead of returning value, so that a thread which lost the exchange reports the
  // stored number.
  return g_envPartition.load();
  HV_GUARD_END
}

// Drops the number kept here and also the one GetPartition passed to rememberPartition; clearing
// just one would leave the old partition in use elsewhere.
HVRT_C void hvResetPartition(void) {
  g_envPartition.store(-1);
  hvrt_detail::forgetPartition();
}

// Changes the environment only. If hvGetPartition has already stored a number, it keeps returning
// that one until hvResetPartition is called.
HVRT_C int hvSetPartition(int partition) {
  HV_GUARD_BEGIN
  return os::env::set(kEnvSuite, std::to_string(partition)) == os::err::kOk ? 1 : 0;
  HV_GUARD_END
}

HVRT_C int hvSetPartitionExt(int partition) {
  HV_GUARD_BEGIN
  int result = hvSetPartition(partition);
  // Partition 0 is written to HVQUILLOPARTITION alone; other numbers also go to QUILLOPARTITION
  // when hvShouldCreateEnv answers 1.
  if (partition == 0) return result;
  if (hvShouldCreateEnv() == 1)
    return os::env::set(kEnvPlatform, std::to_string(partition)) == os::err::kOk ? 1 : 0;
  return 0;
  HV_GUARD_END
}

// Any failure to open the key counts as its absence and gives 1.
HVRT_C int hvShouldCreateEnv(void) {
  HV_GUARD_BEGIN
  os::reg::Key key;
  return os::reg::Key::open(os::reg::Root::LocalMachine, "Software\\Ormala\\Kessra", os::reg::Read, key) ==
                 os::err::kOk
             ? 0
             : 1;
  HV_GUARD_END
}

// Looks at the configured name, then the current directory, then each PATH entry in order. The
// result comes from strdup, so the caller must release it with free; nullptr means that nothing
// was found.
HVRT_C char* hvGetIniFile(void) {
  HV_GUARD_BEGIN
  std::optional<std::string> configured = os::env::get("Quillo_SubprocessConfigFileName");
  // A configured name is returned without checking that the file exists, so a wrong one shows up
  // only when the file is opened.
  if (configured && !configured->empty()) return strdup(configured->c_str());
  std::string cwd = os::fs::currentDirectory();
  if (cwd.size() > 511) cwd.resize(511);
  std::string candidate = cwd + "/" + kIniName;
  if (!cwd.empty() && fileExists(candidate)) return strdup(candidate.c_str());
  std::optional<std::string> path = os::env::get("PATH");
  if (!path) return nullptr;
  std::size_t start = 0;
  // For "/a:/b" start goes 0, 3, 6: the entries are "/a" and "/b", and 6 is past the size of 5,
  // which ends the loop.
  while (start <= path->size()) {
    std::size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::string entry = path->substr(start, end - start);
    // Empty entries, as in "/a::/b", are skipped; entry.back() below needs at least one character.
    if (!entry.empty()) {
      if (entry.back() != '/') entry += '/';
      entry += kIniName;
      if (fileExists(entry)) return strdup(entry.c_str());
    }
    start = end + 1;
  }
  return nullptr;
  HV_GUARD_END
}

// Finds the "directory" setting and copies its value to out, which holds size bytes. Returns 1 for
// a value that is not empty, otherwise 0. "directory = /data/x" gives the name "directory" and the
// value "/data/x".
HVRT_C int hvGetQuilloDatDir(const char* iniFile, char* out, int size) {
  HV_GUARD_BEGIN
  if (!iniFile || !out || size <= 0) return 0;
  std::FILE* file = std::fopen(iniFile, "r");
  if (!file) return 0;
  int found = 0;
  char line[2047];
  while (std::fgets(line, sizeof line, file)) {
    // The name runs from the first character that is not '=' up to the next '='.
    char* p = line;
    while (*p == '=') ++p;
    if (*p == '\0') break;
    char* name = p;
    while (*p && *p != '=') ++p;
    // Without a '=' rest points at the terminator, so the value is empty.
    char* rest = *p ? p + 1 : p;
    *p = '\0';
    // Only blanks after the name are cut; a line that starts with a blank does not match.
    std::size_t nameLen = std::strlen(name);
    while (nameLen > 0 && name[nameLen - 1] == ' ') name[--nameLen] = '\0';
    if (!os::text::asciiEqual(name, "directory")) continue;
    // The value: the next run without line ends and tabs, then its leading blanks removed.
    while (*rest == '\n' || *rest == '\r' || *rest == '\t') ++rest;
    char* end = rest;
    while (*end && *end != '\n' && *end != '\r' && *end != '\t') ++end;
    *end = '\0';
    while (*rest == ' ') ++rest;
    os::text::copyTo(out, static_cast<std::size_t>(size), rest);
    found = out[0] != '\0' ? 1 : 0;
    // The first matching line decides, even if its value is empty.
    break;
  }
  std::fclose(file);
  return found;
  HV_GUARD_END
}

// Searches the partition keys for one whose data directory equals dataDir and returns its number.
// It returns 0 when the keys run out without a match and -1 for a null argument or a failed open
// or enumeration. dataDir is changed in place: it loses a trailing slash.
HVRT_C int hvGetPartitionForDataDir(char* dataDir) {
  HV_GUARD_BEGIN
  if (!dataDir) return -1;
  removeSlash(dataDir);
  os::reg::Key root;
  if (os::reg::Key::open(os::reg::Root::LocalMachine, kSettingsRoot, os::reg::Read, root) != os::err::kOk)
    return -1;
  for (std::uint32_t index = 0;; ++index) {
    char name[512];
    // Set anew on each turn, because enumKey replaces the capacity with the length of the name it
    // found.
    std::uint32_t nameSize = sizeof name;
    os::Result r = root.enumKey(index, name, &nameSize);
    if (r == os::err::kNoMoreItems) return 0;
    if (r != os::err::kOk) return -1;
    std::string_view sub(name, nameSize);
    // The prefix is 10 characters long, so "partition 3" leaves "3" for the conversion below.
    // Other subkeys are passed over.
    if (sub.size() < 10 || !os::text::asciiEqual(sub.substr(0, 10), "partition ")) continue;
    os::reg::Key setup;
    if (root.openSub(std::string(sub) + "\\Setup\\Setup", os::reg::Read, setup) != os::err::kOk) continue;
    char value[512];
    std::uint32_t type = 0, valueSize = sizeof value;
    if (setup.query("Quillo Data Directory", &type, value, &valueSize) != os::err::kOk) continue;
    if (type != os::reg::Text && type != os::reg::ExpandText) continue;
    // The stored text may come without a terminator. A value that fills all 512 bytes gets it at
    // index 511, losing its last character.
    value[valueSize < sizeof value ? valueSize : sizeof value - 1] = '\0';
    // Both sides lose one trailing slash, so "/data/" and "/data" compare equal.
    removeSlash(value);
    if (os::text::iequal(value, dataDir)) return hvrt_detail::toInt(sub.substr(10));
  }
  HV_GUARD_END
}

// Finds the partition through the ini file and its data directory and puts it into the
// environment. Returns 0 on success, 1 without an ini file, 2 without a directory setting and 3
// when the partition lookup fails; hvMainInit picks its message by these numbers. iniFileOut is
// filled only for 2 and dataDirOut only for 3, each with room for 512 bytes.
HVRT_C int SetPartitionInformation(char* dataDirOut, char* iniFileOut) {
  HV_GUARD_BEGIN
  if (hvGetPartition() != -1) return 0;
  char* ini = hvGetIniFile();
  if (!ini) return 1;
  // Copied so that the strdup memory can be released before the early returns below.
  std::string iniPath(ini);
  std::free(ini);
  char dataDir[2048] = "";
  if (!hvGetQuilloDatDir(iniPath.c_str(), dataDir, sizeof dataDir)) {
    os::text::copyTo(iniFileOut, 512, iniPath);
    return 2;
  }
  int partition = hvGetPartitionForDataDir(dataDir);
  // 0 passes: a data directory without a partition key means partition 0, not an error.
  if (partition < 0) {
    os::text::copyTo(dataDirOut, 512, dataDir);
    return 3;
  }
  hvSetPartitionExt(partition);
  return 0;
  HV_GUARD_END
}

HVRT_C int GetPartition(void) {
  HV_GUARD_BEGIN
  int partition = 0;
  char dataDir[512] = "";
  char iniFile[512] = "";
  // The lookup runs only when the environment has no number; if it fails, the process counts as
  // partition 0. After a successful lookup, hvGetPartition reads what has just been set.
  if (hvGetPartition() == -1 && SetPartitionInformation(dataDir, iniFile) != 0)
    partition = 0;
  else
    partition = hvGetPartition();
  hvrt_detail::rememberPartition(partition);
  return partition;
  HV_GUARD_END
}

// Returns 1 when the partition count is readable and not 0. *defaultPartition is written only
// then, and a null pointer is accepted.
HVRT_C int IsPartitioned(int* defaultPartition) {
  HV_GUARD_BEGIN
  std::uint32_t count = 0;
  if (!readRootNumber(kNumberOfPartitions, os::reg::AllAccess, count) || count == 0) return 0;
  std::uint32_t def = 0;
  // A missing or zero default becomes 1.
  if (!readRootNumber(kDefaultPartition, os::reg::AllAccess, def) || def == 0) def = 1;
  if (defaultPartition) *defaultPartition = static_cast<int>(def);
  return 1;
  HV_GUARD_END
}

// out needs 12 bytes: the longest int, "-2147483648", has 11 characters plus the terminator.
HVRT_C int IsPartitionedString(char* out) {
  HV_GUARD_BEGIN
  int def = 0;
  if (!IsPartitioned(&def)) return 0;
  if (out) std::snprintf(out, 12, "%d", def);
  return 1;
  HV_GUARD_END
}

// 0 means either no partitions or a count that could not be read.
HVRT_C std::uint32_t GetNumberOfPartitions(void) {
  HV_GUARD_BEGIN
  std::uint32_t count = 0;
  readRootNumber(kNumberOfPartitions, os::reg::Read, count);
  return count;
  HV_GUARD_END
}

HVRT_C int SetNumberOfPartitions(std::uint32_t count) {
  HV_GUARD_BEGIN
  return writeRootNumber(kNumberOfPartitions, count);
  HV_GUARD_END
}

HVRT_C int SetDefaultPartition(std::uint32_t partition) {
  HV_GUARD_BEGIN
  int written = writeRootNumber(kDefaultPartition, partition);
  int own = GetPartition();
  // Success is reported only to a process whose own partition is 0; the write has been attempted
  // before that is known.
  return written && own == 0 ? 1 : 0;
  HV_GUARD_END
}

// Removes one slash at most: "/data//" becomes "/data/", and "/" becomes empty. The result is 0 in
// every case.
HVRT_C int removeSlash(char* text) {
  if (!text) return 0;
  std::size_t n = std::strlen(text);
  if (n > 0 && text[n - 1] == '/') text[n - 1] = '\0';
  return 0;
}
