// The removal operations: performance data, services, program starts, files, registry, settings file, Path.
#include "ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <unordered_map>

#include "os/clock.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/ini.h"
#include "os/path.h"
#include "os/proc.h"
#include "os/reg.h"
#include "os/root.h"
#include "os/svc.h"
#include "os/text.h"
#include "os/ui.h"

namespace {
using os::reg::Key;
using os::reg::Root;

// Carries out the single steps of a removal on processes, services, program groups, files, the
// registry, settings files and the system Path. The functions keep no state between calls; each
// looks up what it needs and reports the outcome by its return value, if it has one. Process
// checks go from the counter catalogue to a performance block and then to the environment of the
// processes found. Service removal chains query, stop and delete. A tree removal loads the shared
// file counts before its walk and saves the lowered ones after it.
constexpr const char* kPerflibKey = "software\\microsoft\\windows nt\\currentversion\\perflib\\009";
constexpr std::uint32_t kFirstBlock = 51200, kBlockStep = 25600;

// Past the end of the buffer the result is 0, which the length checks in ProcessIdsByName turn
// into a rejected record instead of a stray read.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The index before `name` in the catalogue's alternating list of index and name.
std::optional<std::uint32_t> catalogueIndex(const std::vector<std::string>& list, std::string_view name) {
  // Names stand at the odd positions: in {"2", "System", "230", "Process"} the name "process" is
  // met at i = 3 and gives 230.
  for (std::size_t i = 1; i < list.size(); i += 2)
    if (os::text::asciiEqual(list[i], name))
      return static_cast<std::uint32_t>(std::strtoul(list[i - 1].c_str(), nullptr, 10));
  return std::nullopt;
}

std::vector<std::uint8_t> readPerformanceBlock(std::uint32_t objectIndex) {
  Key perf;
  std::vector<std::uint8_t> block;
  if (Key::open(Root::PerformanceData, "", os::reg::Read, perf) != os::err::kOk) return block;
  const std::string name = std::to_string(objectIndex);
  std::uint32_t size = kFirstBlock;
  // The needed size is not known beforehand, so the buffer grows by 25600 bytes while the query
  // asks for more; the 64th and last try has 1,664,000 bytes. Another error ends the loop at once,
  // and the caller gets an empty block.
  for (int tries = 0; tries < 64; ++tries) {
    block.assign(size, 0);
    // The query reads the capacity from got and leaves the length of the data there, so it is set
    // anew for each try.
    std::uint32_t type = 0, got = size;
    os::Result r = perf.query(name, &type, block.data(), &got);
    if (r == os::err::kOk) {
      block.resize(got);
      return block;
    }
    if (r != os::err::kMoreData) break;
    size += kBlockStep;
  }
  block.clear();
  return block;
}

bool isStopped(std::string_view name, bool* known = nullptr) {
  os::svc::Status st;
  bool ok = os::svc::query(name, st) == os::err::kOk;
  if (known) *known = ok;
  return ok && st.state == os::svc::State::Stopped;
}

// Adds a separator only where dir has none: "/srv" and "/srv/" both give "/srv/x" for the name
// "x". An empty dir is refused, as the result would otherwise lie in the root directory.
bool joinDir(std::string_view dir, std::string_view name, std::string& out) {
  if (dir.empty()) return false;
  out.assign(dir);
  if (out.back() != '/') out += '/';
  out.append(name);
  return true;
}

// The SharedDlls counts of one tree removal: read once, written once.
struct SharedCounts {
  // Keyed by the full path exactly as the registry spells it; a path in another spelling counts as
  // not shared.
  std::unordered_map<std::string, std::uint32_t> counts;
  // Holds just the counts touched by this removal, so that save leaves the other entries alone.
  std::map<std::string, std::uint32_t> changed;
  bool loaded = false;

  void load() {
    loaded = true;
    Key key;
    if (Key::open(Root::LocalMachine, kSharedDllsKey, os::reg::Read, key) != os::err::kOk) return;
    for (auto& [name, value] : key.values())
      if (value.type == os::reg::Number) counts[name] = value.number();
  }
  // True when the file may go; a count above 1 is lowered instead.
  bool release(const std::string& path) {
    auto it = counts.find(path);
    if (it == counts.end()) return true;
    std::uint32_t n = it->second;
    // A count of 3 becomes 2 and the file stays; 1 becomes 0 and the file goes. A count already at
    // 0 stays there instead of wrapping round.
    n = n > 0 ? n - 1 : 0;
    it->second = n;
    changed[path] = n;
    return n == 0;
  }
  void save() {
    if (changed.empty()) return;
    // One transaction carries every lowered count of the tree. A count that reached 0 is written
    // as 0; its entry is not deleted.
    os::reg::Transaction t(Root::LocalMachine);
    for (auto& [path, n] : changed) t.set(kSharedDllsKey, path, os::reg::Number, &n, sizeof n);
    t.commit();
  }
};

void deleteOne(const std::string& path, const os::fs::Stat& st) {
  if (!st.isLink && st.readOnly) os::fs::setReadOnly(path, false);
  os::fs::deleteFile(path);
}

// A walk relative to each directory's descriptor: no entry is looked up by a path another process could
// change into a link halfway, and the directory type of an entry spares a stat per file. A file's mode does
// not matter to its unlinking, so a read-only file needs no change first.
bool removeTree(int parent, const char* name, const std::string& path, SharedCounts& shared) {
  // O_NOFOLLOW makes the open fail when the name is a link, so the walk does not leave the tree
  // through one.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  // Turns false when a directory below cannot be opened or walked; a file or directory that fails
  // to go does not change it.
  bool ok = true;
  // Each level has its own buffer, because path refers to the child of the level above during the
  // recursion.
  std::string child;
  while (dirent* e = ::readdir(d)) {
    unsigned char type = e->d_type;
    // Some file systems give no type with the entry. The stat does not follow links, so a link to
    // a directory is treated as a file and the link itself is unlinked.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      // A directory whose name begins with a dot is left with its contents, and so the directories
      // above it stay too.
      if (e->d_name[0] == '.') continue;  // also "." and ".."
      joinDir(path, e->d_name, child);
      if (!removeTree(fd, e->d_name, child, shared)) {
        // The failure ends the walk at this level and, passed up as false, at the levels above;
        // what was deleted before stays deleted.
        ok = false;
        break;
      }
      ::unlinkat(fd, e->d_name, AT_REMOVEDIR);
      continue;
    }
    if (!shared.counts.empty()) {
      joinDir(path, e->d_name, child);
      // A file still in use elsewhere stays, and the later removal of its directory fails because
      // it is not empty.
      if (!shared.release(child)) continue;
    }
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
  return ok;
}

// Follows the same view as removeTree: directories beginning with a dot are passed over, and a
// link counts as a file. A tree of nothing but empty directories gives true.
bool holdsNoFiles(const std::string& dir) {
  std::vector<os::fs::Entry> entries;
  os::fs::find(dir, "*", entries);
  for (const auto& e : entries) {
    if (e.st.isDir && !e.st.isLink) {
      if (e.name[0] == '.') continue;
      std::string path;
      joinDir(dir, e.name, path);
      if (!holdsNoFiles(path)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool isListableDir(std::string_view dir) {
  os::fs::Stat st;
  return !dir.empty() && os::fs::stat(dir, st, false) == os::err::kOk && st.isDir && !st.isLink;
}

// A Path entry compared as a path: separators of both kinds alike, any case, no trailing separator.
std::string pathForm(std::string_view p) {
  std::string s = os::text::asciiLower(os::text::trim(p));
  for (char& c : s)
    if (c == '\\') c = '/';
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool equalOrBelow(const std::string& entry, const std::string& dir) {
  if (dir.empty() || entry.size() < dir.size() || entry.compare(0, dir.size(), dir) != 0) return false;
  // The separator check keeps neighbours apart: "c:/hv/bin" lies below "c:/hv", but "c:/hv2" does
  // not.
  return entry.size() == dir.size() || entry[dir.size()] == '/';
}
}  // namespace

std::uint32_t GetProcessIdByName(std::string_view image) {
  std::vector<std::uint32_t> ids = ProcessIdsByName(image);
  return ids.empty() ? 0 : ids.front();
}

// Tells servers of this installation root from those of another by the HALVERN_ROOT in the
// process's environment. A process whose environment cannot be read counts as ours while it
// exists.
bool RunsInThisRoot(std::uint32_t pid) {
  const std::string file = "/proc/" + std::to_string(pid) + "/environ";
  std::ifstream in(file, std::ios::binary);
  // Another account's process cannot be read; one that has gone (or is going: no memory left) is no server.
  if (!in) return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
  std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (env.empty()) return false;
  std::optional<std::string> theirs;
  for (const std::string& entry : os::text::split(env, '\0'))
    if (entry.rfind("HALVERN_ROOT=", 0) == 0) theirs = entry.substr(13);
  const bool oursSet = os::env::get("HALVERN_ROOT").has_value();
  // Without the variable the process uses the default root, which is ours only if we run without
  // it as well.
  if (!theirs) return !oursSet;
  std::error_code ec;
  // The foreign value may contain links or dots, so it is resolved before the comparison.
  const std::filesystem::path real = std::filesystem::weakly_canonical(*theirs, ec);
  return !ec && real == std::filesystem::path(os::root::path());
}

bool ImageRunsHere(std::string_view image) {
  // When this variable is set, even to an empty text, its list replaces the process search
  // altogether.
  if (std::optional<std::string> listed = os::env::get("HALVERN_RUNNING_IMAGES")) {
    for (const std::string& name : os::text::split(*listed, ','))
      if (!name.empty() && os::text::asciiEqual(name, image)) return true;
    return false;
  }
  for (std::uint32_t pid : ProcessIdsByName(image))
    if (RunsInThisRoot(pid)) return true;
  return false;
}

// Finds the numbers of the process object and its id counter in the catalogue, reads that object's
// block, locates the counter's offset in the definitions and picks the id out of each instance
// with a matching name. A malformed record ends the search with the ids collected so far.
std::vector<std::uint32_t> ProcessIdsByName(std::string_view image) {
  std::vector<std::uint32_t> ids;
  Key lib;
  if (Key::open(Root::LocalMachine, kPerflibKey, os::reg::Read, lib) != os::err::kOk) return ids;
  os::reg::Value counters;
  if (lib.get("Counters", counters) != os::err::kOk) return ids;
  const std::vector<std::string> list = counters.list();
  std::optional<std::uint32_t> object = catalogueIndex(list, "process");
  std::optional<std::uint32_t> idCounter = catalogueIndex(list, "id process");
  if (!object || !idCounter) return ids;
  const std::vector<std::uint8_t> b = readPerformanceBlock(*object);
  static const char16_t kSignature[] = u"PERF";
  if (b.size() < 40 || std::memcmp(b.data(), kSignature, 8) != 0) return ids;
  const std::size_t obj = le32(b, 12);
  if (le32(b, 16) == 0 || obj + 32 > b.size()) return ids;
  const std::size_t objEnd = obj + le32(b, obj);
  // The counter definitions end here, and the first instance begins at the same place.
  const std::size_t defEnd = obj + le32(b, obj + 4);
  const std::uint32_t nCounters = le32(b, obj + 16), nInstances = le32(b, obj + 20);
  if (objEnd > b.size() || defEnd > objEnd || nInstances == 0xFFFFFFFF) return ids;
  std::optional<std::uint32_t> offset;
  for (std::uint32_t i = 0; i < nCounters; ++i) {
    // Definitions are 24 bytes apart, so the third one starts 48 bytes after the first.
    std::size_t def = obj + le32(b, obj + 8) + i * 24;
    if (def + 24 > defEnd) return ids;
    if (le32(b, def + 4) == *idCounter) offset = le32(b, def + 16);
  }
  if (!offset) return ids;
  std::size_t inst = defEnd;
  for (std::uint32_t i = 0; i < nInstances; ++i) {
    if (inst + 16 > objEnd) return ids;
    const std::uint32_t length = le32(b, inst), nameAt = le32(b, inst + 4), nameBytes = le32(b, inst + 8);
    // The name must lie within its instance record, or the copy below would read foreign bytes.
    if (length < 16 || inst + length > objEnd || inst + nameAt + nameBytes > inst + length) return ids;
    std::u16string name(nameBytes / 2, u'\0');
    std::memcpy(name.data(), b.data() + inst + nameAt, (nameBytes / 2) * 2);
    while (!name.empty() && name.back() == u'\0') name.pop_back();
    const std::size_t block = inst + length;
    const std::uint32_t blockLength = le32(b, block);
    // Together with the minimum of 16 above, this makes each round move forward; a zero length
    // would hold the loop in place.
    if (blockLength < 8 || block + blockLength > objEnd) return ids;
    std::string native = os::text::utf16ToNative(name).substr(0, 260);
    // Later instances of one program are listed as "name#1", "name#2", ...
    if (std::size_t hash = native.rfind('#');
        hash != std::string::npos && hash + 1 < native.size() &&
        native.find_first_not_of("0123456789", hash + 1) == std::string::npos)
      native.resize(hash);
    if (os::text::asciiEqual(native, image) && *offset + 4 <= blockLength)
      ids.push_back(le32(b, block + *offset));
    // A record of 48 bytes with a counter block of 16 puts the next instance 64 bytes further on.
    inst = block + blockLength;
  }
  return ids;
}

bool ServiceExists(std::string_view name) {
  os::svc::Status st;
  os::Result r = os::svc::query(name, st);
  // Only these four results count as absent; after another failure the service is taken to exist
  // and the caller still tries to remove it.
  return !(r == os::err::kServiceDoesNotExist || r == os::err::kAccessDenied ||
           r == os::err::kInvalidHandle || r == os::err::kInvalidParameter);
}

bool IsServiceActive(std::string_view name) {
  os::svc::Status st;
  if (os::svc::query(name, st) != os::err::kOk) return false;
  // A service that is starting, pausing or stopping counts as active as well.
  return st.state != os::svc::State::Stopped;
}

// Returns true only for a stop that this call brought about; a service already stopped gives
// false, so callers check IsServiceActive first.
bool StopServiceByName(std::string_view name) {
  os::svc::Status st;
  if (os::svc::query(name, st) != os::err::kOk || st.state == os::svc::State::Stopped) return false;
  if ((st.controlsAccepted & os::svc::AcceptStop) == 0) return false;
  if (os::svc::control(name, os::svc::Stop) != os::err::kOk) return false;
  for (;;) {
    os::clock::sleepMs(1000);
    if (os::svc::query(name, st) != os::err::kOk) return false;
    if (st.state == os::svc::State::Stopped) return true;
    // Waiting goes on while the stop is pending; another state means that the service did not
    // follow the request.
    if (st.state != os::svc::State::StopPending) return false;
  }
}

bool DeleteServiceIfStopped(std::string_view name) {
  return isStopped(name) && os::svc::remove(name) == os::err::kOk;
}

os::Result StartServiceByName(std::string_view name) {
  os::svc::Status st;
  os::Result r = os::svc::query(name, st);
  if (r != os::err::kOk) return r;
  // A service in a state other than stopped is left as it is and reported as success.
  if (st.state != os::svc::State::Stopped) return os::err::kOk;
  r = os::svc::start(name);
  if (r != os::err::kOk) return r;
  os::clock::sleepMs(500);
  return os::err::kOk;
}

// The result tells whether the stop worked; the outcome of the deletion is not part of it. A
// service that is absent is a success.
bool StopAndDeleteService(std::string_view name) {
  if (!ServiceExists(name)) return true;
  bool result = true;
  if (IsServiceActive(name)) result = StopServiceByName(name);
  DeleteServiceIfStopped(name);
  return result;
}

bool StopAndDeleteSuiteServices() {
  bool result = true;
  for (const char* name : {"Halvern Paging Server", "Halvern Port Mapper", "Halvern Lookout Server"})
    result = StopAndDeleteService(name) && result;
  // SNMP belongs to the system, so it is stopped but not deleted.
  if (ServiceExists("SNMP") && IsServiceActive("SNMP")) result = StopServiceByName("SNMP") && result;
  return result;
}

os::Result RunAndWait(const std::vector<std::string>& argv) {
  os::proc::StartOptions options;
  options.mode = os::proc::StartOptions::Mode::Detached;
  options.inheritHandles = false;
  os::proc::Process p;
  os::Result r = os::proc::start(argv, options, &p);
  if (r != os::err::kOk) return r;
  // Waits 15 seconds at most, in two parts. A program still running then is left to itself, and
  // kOk says that it was started, not how it ended.
  if (p.valid() && p.wait(10000) == os::sync::Wait::Timeout) p.wait(5000);
  p.close();
  return os::err::kOk;
}

void TellTaskToQuit(const std::string& commonDir, const std::string& task, const std::string& server) {
  if (task.empty() || server.empty()) return;
  std::string program;
  os::fs::Stat st;
  if (!(joinDir(commonDir, "hvconcmd", program) && os::fs::stat(program, st) == os::err::kOk && st.isFile))
    program = os::path::join(os::root::binDir(), "hvconcmd");
  // The command travels as one argument: for the task "x" the program gets "t x q" and then the
  // server.
  RunAndWait({program, "t " + task + " q", server});
}

bool ProgmanExecute(std::string_view command) {
  return os::ui::ddeExecute("PROGMAN", "PROGMAN", command, 1000);
}

bool ProgmanDeleteGroup(std::string_view group) {
  if (group.empty()) return false;
  return ProgmanExecute("[DeleteGroup(" + std::string(group) + ")]");
}

bool ProgmanDeleteItem(std::string_view item, std::string_view group) {
  if (item.empty()) return false;
  // DeleteItem names no group and acts on the active one, so the group has to be brought up first.
  ProgmanExecute("[ShowGroup(" + std::string(group) + ", 2)]");
  ProgmanExecute("[ShowGroup(" + std::string(group) + ", 1)]");
  return ProgmanExecute("[DeleteItem(" + std::string(item) + ")]");
}

bool DeleteMatchingFiles(std::string_view dir, std::string_view pattern,
                         const std::function<bool(std::string_view name)>& keep) {
  if (dir.empty() || pattern.empty()) return false;
  std::vector<os::fs::Entry> entries;
  if (os::fs::find(dir, pattern, entries) != os::err::kOk || entries.empty()) return false;
  const std::string base(dir);
  for (const auto& e : entries) {
    // Real directories are passed over, while a link to one is deleted like a file.
    if ((e.st.isDir && !e.st.isLink) || (keep && keep(e.name))) continue;
    std::string path;
    joinDir(base, e.name, path);
    deleteOne(path, e.st);
  }
  // True means that something matched the pattern, even if keep held it back or its deletion
  // failed.
  return true;
}

bool RemoveDirectoryTree(std::string_view dir) {
  if (!isListableDir(dir)) return false;
  SharedCounts shared;
  shared.load();
  // A trailing separator would make the system resolve a link in spite of O_NOFOLLOW, so
  // "/srv/hv//" becomes "/srv/hv".
  std::string top(dir);
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  bool ok = removeTree(AT_FDCWD, top.c_str(), top, shared);
  ::rmdir(top.c_str());
  // Saved after a broken-off walk too, since files released up to then may already be gone.
  shared.save();
  return ok;
}

bool HoldsNoFiles(std::string_view dir) {
  // A directory that is missing, or is a link, has nothing to keep and gives true.
  if (!isListableDir(dir)) return true;
  return holdsNoFiles(std::string(dir));
}

os::Result DeleteRegistryTree(std::string_view path) {
  // An empty path would stand for the whole of LocalMachine.
  if (path.empty()) return os::err::kBadKey;
  Key key;
  // This open checks that the key exists and may be deleted; the handle is closed before the
  // transaction takes the tree.
  os::Result r = Key::open(Root::LocalMachine, path, os::reg::Delete | os::reg::EnumerateSubKeys, key);
  if (r != os::err::kOk) return r;
  key.close();
  os::reg::Transaction t(Root::LocalMachine);
  r = t.deleteTree(path);
  return r != os::err::kOk ? r : t.commit();
}

bool DeleteValuesContaining(std::string_view path, std::string_view text, bool byName) {
  const std::string wanted = os::text::asciiUpper(text);
  Key key;
  if (Key::open(Root::LocalMachine, path, os::reg::QueryValue | os::reg::SetValue | os::reg::Delete, key) !=
      os::err::kOk)
    return false;
  bool last = false;
  std::uint32_t index = 0;
  for (;;) {
    char name[260];
    unsigned char data[260];
    std::uint32_t nameSize = sizeof name, dataSize = sizeof data, type = 0;
    if (key.enumValue(index, name, &nameSize, &type, data, &dataSize) != os::err::kOk) break;
    // Data is searched as text up to its first null byte, and no further than dataSize because
    // stored data may lack one.
    std::string_view probe = byName
                                 ? std::string_view(name, nameSize)
                                 : std::string_view(reinterpret_cast<const char*>(data),
                                                    strnlen(reinterpret_cast<const char*>(data), dataSize));
    if (!wanted.empty() && os::text::asciiUpper(probe).find(wanted) != std::string::npos) {
      // After a deletion the next value moves into the same index, so index stays: with A, B and
      // C, deleting B at 1 brings C to 1. The result reflects the last match alone.
      last = key.deleteValue(std::string_view(name, nameSize)) == os::err::kOk;
      if (!last) ++index;  // a value that will not go must not hold the walk
      continue;
    }
    ++index;
  }
  return last;
}

// Looks at subkeys alone: a key that has values but no subkeys counts as empty, and one that
// cannot be opened does not.
bool IsKeyEmpty(std::string_view path) {
  Key key;
  if (Key::open(Root::LocalMachine, path, os::reg::AllAccess, key) != os::err::kOk) return false;
  char name[256];
  std::uint32_t size = sizeof name;
  return key.enumKey(0, name, &size) == os::err::kNoMoreItems;
}

bool RemoveIniListEntry(std::string_view file, std::string_view section, std::string_view key,
                        std::string_view entry) {
  if (file.empty() || key.empty() || entry.empty()) return false;
  char buf[1024];
  const std::uint32_t n = os::ini::getString(file, section, key, "", buf, sizeof buf);
  // A text of 1023 characters fills the buffer and may have been cut; writing it back would lose
  // the rest of the list.
  if (n == 0 || n >= sizeof buf - 1) return false;
  const std::string sectionText(section), keyText(key);
  // An entry beginning with "*" removes the key with its whole list.
  if (entry[0] == '*')
    return os::ini::writeString(file, sectionText, keyText.c_str(), nullptr) == os::err::kOk;
  const std::string wanted = os::text::asciiUpper(os::text::trim(entry));
  std::string rest;
  bool found = false;
  for (const std::string& item : os::text::split(std::string_view(buf, n), ',')) {
    std::string upper = os::text::asciiUpper(item);
    if (std::string(os::text::trim(upper)) == wanted) {
      found = true;
      continue;
    }
    if (!rest.empty()) rest += ',';
    // The remaining items are written in upper case: removing "b" from "a, B,c" leaves "A,C". If
    // none remain, the key stays with an empty text.
    rest += upper;
  }
  if (!found) return false;
  return os::ini::writeString(file, sectionText, keyText.c_str(), rest.c_str()) == os::err::kOk;
}

void RemoveFromSystemPath(std::string_view dir, std::string_view sub) {
  if (dir.empty()) return;
  std::string text(dir);
  if (!sub.empty()) joinDir(std::string(dir), sub, text);
  Key key;
  if (Key::open(Root::LocalMachine, kPathKey, os::reg::QueryValue | os::reg::SetValue, key) != os::err::kOk)
    return;
  os::reg::Value value;
  if (key.get("Path", value) != os::err::kOk) return;
  // Path may hold a directory in either form, so each item is compared in both.
  const std::string plain = pathForm(text), native = pathForm(os::path::toNative(text));
  std::string kept;
  for (const std::string& item : os::text::split(value.text(), ';')) {
    if (item.empty()) continue;
    // Entries below the directory go as well: for "c:/hv" the Path "C:\HV;C:\HV\bin;C:\Tools"
    // becomes "c:\tools".
    if (equalOrBelow(pathForm(item), plain) || equalOrBelow(pathForm(os::path::toNative(item)), native))
      continue;
    if (!kept.empty()) kept += ';';
    kept += item;
  }
  // ExpandText keeps variables such as %SystemRoot% in the remaining entries working.
  key.setText("Path", os::text::asciiLower(kept), os::reg::ExpandText);
}

void ScheduleSelfRemoval() {
  const std::string system = os::env::expand("%SystemRoot%");
  Key key;
  // RunOnce commands run at a later logon, when this program and its library are no longer in use.
  // The fixed value names make a repeated call overwrite its entries instead of adding more.
  if (Key::create(Root::LocalMachine, kRunOnceKey, os::reg::AllAccess, key) != os::err::kOk) return;
  key.setText("rem_hv_uninst1", "uninst.exe -a -d" + os::path::join(system, "hvuninstall.exe"));
  key.setText("rem_hv_uninst2", "uninst.exe -a -d" + os::path::join(system, "purgecore.dll"));
}
