/*
 * Turns Linux kernel figures from /proc, /sys and statvfs into named objects, each with counters
 * and optionally instances, and serves them as name lists, as a polled query and as a binary
 * block. Samplers return snapshots whose values line up by position with the counter list of their
 * source. allSources joins the built-in catalogue with in-process providers, guarded by gMu, and
 * with files that other processes publish. The list calls, Query and readBlock start from it. A
 * Query must be opened, given counters and collected before value works, and rates and percentages
 * need two collects because they are worked out from differences.
 */
#include "os/perf.h"

#include <dirent.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "os/fs.h"
#include "os/proc.h"
#include "os/root.h"
#include "os/sys.h"
#include "os/text.h"

namespace os::perf {
namespace {
// Tells Query::value how to turn samples into a result: Raw is the latest value as it stands,
// PerSec divides its growth by the seconds passed, and Percent divides its growth by the growth of
// Instance::base.
enum class Kind { Raw, PerSec, Percent };
struct Counter {
  std::string name;
  Kind kind;
};
// One row of an object. The position in values is the only link to a counter, so values must
// follow the order of Source::counters.
struct Instance {
  std::string name;
  std::vector<double> values;
  // Stays 0 for objects that have no Percent counter, as nothing divides by it there.
  double base = 0;  // denominator of the percentage counters (ticks, or elapsed time in the counters' unit)
};
struct Snapshot {
  std::vector<Instance> instances;
  double seconds = 0;  // real monotonic time of the sample
};
// An object as the rest of the code sees it, wherever it comes from. Each call of sample reads the
// figures afresh, so callers that need consistent values keep the one snapshot.
struct Source {
  std::string name;
  std::vector<Counter> counters;
  bool hasInstances = false;
  std::function<Snapshot()> sample;
};

// Kernel counters advance in real time, so samples are timed with the real monotonic clock, not the layer's
// (possibly scaled) one.
double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double ticksPerSecond() {
  // Asked once and kept. The fallback of 100 keeps later divisions by this value away from zero
  // and negative numbers.
  static const double t = [] {
    long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<double>(v) : 100.0;
  }();
  return t;
}

// Gives an empty string if the file can't be opened. That is an ordinary case here, since a
// process may end between being listed and being read, and the callers take empty text as "no
// data".
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The blanks that separate the fields of the kernel's tables.
constexpr std::string_view kBlanks = " \t\n\v\f\r";
// Text that doesn't start with a number counts as 0, and whatever follows the number is ignored.
double num(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() ? 0 : v;
}
// "Key:   123 kB" lines of /proc/meminfo and /proc/<pid>/status; kB values are returned in bytes.
std::map<std::string, double> keyValues(const std::string& text) {
  std::map<std::string, double> out;
  for (const auto& l : text::lines(text)) {
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    auto w = text::splitList(l.substr(colon + 1), kBlanks, false);
    if (w.empty()) continue;
    double v = num(w[0]);
    // For example "MemAvailable:   2048 kB" is stored as 2097152 under "MemAvailable", while a
    // plain count such as a context switch total is stored unchanged.
    if (w.size() > 1 && w[1] == "kB") v *= 1024;
    out[l.substr(0, colon)] = v;
  }
  return out;
}
// Fields of /proc/<pid>/stat after the program name: index 0 is field 3 (state).
std::vector<std::string> statFields(const std::string& path) {
  std::string s = readAll(path);
  // The program name stands in parentheses and may itself hold blanks or ')', so the split starts
  // after the last ')'. "7 (a) b) S 1" gives "S" and "1".
  auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  return text::splitList(s.substr(close + 1), kBlanks, false);
}
// Field 14 is index 11, because statFields drops the first two fields. A field beyond the end
// reads as 0, and so does each field of an empty list.
double field(const std::vector<std::string>& f, int number) {  // number as in proc(5)
  const std::size_t i = static_cast<std::size_t>(number - 3);
  return i < f.size() ? num(f[i]) : 0;
}
double uptime() {
  auto w = text::splitList(readAll("/proc/uptime"), kBlanks, false);
  return w.empty() ? 0 : num(w[0]);
}

// The percentages come from growth in ticks over growth in all ticks, so no clock is involved.
// With user 30, system 10, idle 50 and iowait 10 the sum is 100, busy time 40, user 30, privileged
// 10 and idle 50. Waiting for I/O counts in the base but neither as busy nor as idle.
Snapshot sampleProcessor() {
  Snapshot s;
  s.seconds = monotonicSeconds();
  Instance total;
  for (const auto& l : text::lines(readAll("/proc/stat"))) {
    if (l.compare(0, 3, "cpu") != 0) continue;
    auto w = text::splitList(l, kBlanks, false);
    if (w.size() < 5) continue;
    double v[8] = {};
    // Stops after the eighth column (steal). The guest columns that may follow are already
    // contained in user and nice, so adding them would count that time twice.
    for (std::size_t i = 0; i < 8 && i + 1 < w.size(); ++i) v[i] = num(w[i + 1]);
    double all = 0;
    for (double x : v) all += x;
    Instance in;
    in.values = {all - v[3] - v[4], v[0] + v[1], v[2] + v[5] + v[6], v[3]};
    in.base = all;
    if (w[0] == "cpu") {
      in.name = "_Total";
      total = in;
    } else {
      // "cpu3" becomes instance "3". The line named just "cpu" is the kernel's own sum and becomes
      // "_Total", which is held back so that it comes last.
      in.name = w[0].substr(3);
      s.instances.push_back(in);
    }
  }
  s.instances.push_back(total);
  return s;
}

// Gives a single unnamed instance. Reading the maps with [] yields 0 for a key the kernel doesn't
// report, so a missing line gives a zero value and doesn't shift the others.
Snapshot sampleMemory() {
  Snapshot s;
  s.seconds = monotonicSeconds();
  auto m = keyValues(readAll("/proc/meminfo"));
  std::map<std::string, double> vm;
  for (const auto& l : text::lines(readAll("/proc/vmstat"))) {
    auto w = text::splitList(l, kBlanks, false);
    if (w.size() == 2) vm[w[0]] = num(w[1]);
  }
  Instance in;
  // The order is that of the "Memory" entry in catalogue(). The last two values are running
  // totals, which Query turns into rates.
  in.values = {m["MemAvailable"],
               std::floor(m["MemAvailable"] / 1048576.0),
               m["Committed_AS"],
               m["CommitLimit"],
               m["Cached"],
               vm["pgfault"],
               vm["pgmajfault"] + vm["pswpin"] + vm["pswpout"]};
  s.instances.push_back(in);
  return s;
}

// Instance names of processes: the program name, duplicates "name#1", "name#2" in pid order.
struct ProcRow {
  os::proc::Info info;
  std::string instance;
};
// Shared by the process and thread samplers, so that a thread's instance name starts with the
// instance name its process has.
std::vector<ProcRow> processRows() {
  std::vector<ProcRow> rows;
  std::map<std::string, int> seen;
  for (auto& p : os::proc::list(4096)) {
    // Duplicates are counted without regard to case because instance names are compared that way
    // later. "sh", "Sh", "sh" become "sh", "Sh#1", "sh#2".
    std::string lower = os::text::asciiLower(p.name);
    int n = seen[lower]++;
    rows.push_back({p, n == 0 ? p.name : p.name + "#" + std::to_string(n)});
  }
  return rows;
}

// CPU time is counted in ticks, so the base is elapsed time in ticks too. At 100 ticks a second,
// 50 ticks used within one second give 50%, and a process with two busy threads can reach 200%.
Snapshot sampleProcess() {
  Snapshot s;
  s.seconds = monotonicSeconds();
  const double base = s.seconds * ticksPerSecond();
  const double up = uptime();
  Instance total;
  total.name = "_Total";
  total.base = base;
  total.values.assign(12, 0);
  for (const auto& r : processRows()) {
    const std::string dir = "/proc/" + std::to_string(r.info.pid);
    auto f = statFields(dir + "/stat");
    // The process ended after it was listed, so it is left out and doesn't appear as a row of
    // zeros.
    if (f.empty()) continue;
    auto st = keyValues(readAll(dir + "/status"));
    double handles = 0;
    // If the directory can't be opened, as happens for processes of other users without extra
    // rights, the handle count stays 0 and the process is still reported.
    if (DIR* d = opendir((dir + "/fd").c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++handles;
      closedir(d);
    }
    const double ut = field(f, 14), stt = field(f, 15);
    Instance in;
    in.name = r.instance;
    in.base = base;
    // Order of the "Process" entry in catalogue(); the loop below and appendObject rely on the
    // positions too. Elapsed time is uptime minus start time: up 80 s and started at tick 5000
    // with 100 ticks a second gives 30 s. The clamp covers a process that started after uptime was
    // read. Page faults are minor plus major ones.
    in.values = {ut + stt,
                 ut,
                 stt,
                 static_cast<double>(r.info.pid),
                 static_cast<double>(r.info.ppid),
                 field(f, 20),
                 handles,
                 st["VmRSS"],
                 st["RssAnon"],
                 st["VmSize"],
                 std::max(0.0, up - field(f, 22) / ticksPerSecond()),
                 field(f, 10) + field(f, 12)};
    // Process id, parent id and elapsed time (3, 4 and 10) have no meaningful sum and stay 0 in
    // "_Total". The total was sized to 12 values, so a new counter must be added there as well.
    for (std::size_t i = 0; i < in.values.size(); ++i)
      if (i != 3 && i != 4 && i != 10) total.values[i] += in.values[i];
    s.instances.push_back(std::move(in));
  }
  s.instances.push_back(total);
  return s;
}

// Reports one instance per thread, named "process/0", "process/1" and so on, and adds no total.
// The base is elapsed ticks, as for processes.
Snapshot sampleThread() {
  Snapshot s;
  s.seconds = monotonicSeconds();
  const double base = s.seconds * ticksPerSecond();
  for (const auto& r : processRows()) {
    const std::string dir = "/proc/" + std::to_string(r.info.pid) + "/task";
    std::vector<std::uint32_t> tids;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
          tids.push_back(static_cast<std::uint32_t>(std::strtoul(e->d_name, nullptr, 10)));
      closedir(d);
    }
    // readdir returns entries in no fixed order. Sorting makes the number in the instance name
    // follow the thread id and not the order of the directory.
    std::sort(tids.begin(), tids.end());
    int n = 0;
    for (auto tid : tids) {
      const std::string t = dir + "/" + std::to_string(tid);
      auto f = statFields(t + "/stat");
      // Skipped before n is advanced, so the numbers of the remaining threads have no gaps.
      if (f.empty()) continue;
      auto st = keyValues(readAll(t + "/status"));
      // The first field after the program name is the state letter. Below, running gives 1,
      // sleeping in either form gives 2 and anything else 0.
      const char state = f[0].empty() ? '?' : f[0][0];
      Instance in;
      in.name = r.instance + "/" + std::to_string(n++);
      in.base = base;
      in.values = {field(f, 14) + field(f, 15), static_cast<double>(tid), static_cast<double>(r.info.pid),
                   state == 'R'                     ? 1.0
                   : (state == 'S' || state == 'D') ? 2.0
                                                    : 0.0,
                   st["voluntary_ctxt_switches"] + st["nonvoluntary_ctxt_switches"]};
      s.instances.push_back(std::move(in));
    }
  }
  return s;
}

Snapshot sampleSystem() {
  Snapshot s;
  s.seconds = monotonicSeconds();
  double threads = 0, processes = 0;
  for (const auto& p : os::proc::list(4096)) {
    ++processes;
    // A process that has ended since the listing yields no fields and adds 0 threads, though it is
    // still counted as a process.
    threads += field(statFields("/proc/" + std::to_string(p.pid) + "/stat"), 20);
  }
  double running = 0, ctxt = 0;
  for (const auto& l : text::lines(readAll("/proc/stat"))) {
    auto w = text::splitList(l, kBlanks, false);
    if (w.size() < 2) continue;
    if (w[0] == "procs_running") running = num(w[1]);
    if (w[0] == "ctxt") ctxt = num(w[1]);
  }
  Instance in;
  // The thread that reads /proc/stat is itself running and so is counted in procs_running, hence
  // the minus one. The clamp keeps the result at 0 if the line was missing.
  in.values = {processes, threads, uptime(), std::max(0.0, running - 1), ctxt};
  s.instances.push_back(in);
  return s;
}

Snapshot sampleLogicalDisk() {
  Snapshot s;
  s.seconds = monotonicSeconds();
  double freeTotal = 0, sizeTotal = 0;
  std::vector<std::string> seen;
  for (const auto& l : text::lines(readAll("/proc/mounts"))) {
    auto w = text::splitList(l, kBlanks, false);
    // Keeps mounts backed by a device node, which leaves out proc, tmpfs and the like.
    if (w.size() < 2 || w[0].compare(0, 5, "/dev/") != 0) continue;
    // A mount point can be listed more than once when file systems are stacked on it. statvfs sees
    // the same one each time, so it is counted once.
    if (std::find(seen.begin(), seen.end(), w[1]) != seen.end()) continue;
    struct statvfs v {};
    // Also skips file systems that report no blocks, which would make the percentage below divide
    // by zero.
    if (statvfs(w[1].c_str(), &v) != 0 || v.f_blocks == 0) continue;
    seen.push_back(w[1]);
    // statvfs counts blocks in units of f_frsize. f_bavail is the space open to ordinary users, so
    // blocks reserved for root count as not free.
    const double unit = static_cast<double>(v.f_frsize);
    const double avail = static_cast<double>(v.f_bavail) * unit,
                 size = static_cast<double>(v.f_blocks) * unit;
    s.instances.push_back({w[1], {100.0 * avail / size, std::floor(avail / 1048576.0)}, 0});
    freeTotal += avail;
    sizeTotal += size;
  }
  // The total is weighted by size and is not a mean of the percentages: 10 of 100 free and 300 of
  // 900 free give 310 of 1000, so 31%. Without any usable mount it is 0.
  s.instances.push_back(
      {"_Total", {sizeTotal > 0 ? 100.0 * freeTotal / sizeTotal : 0, std::floor(freeTotal / 1048576.0)}, 0});
  return s;
}

Snapshot samplePhysicalDisk() {
  Snapshot s;
  s.seconds = monotonicSeconds();
  // /proc/diskstats lists partitions next to whole disks, while /sys/block has only whole devices.
  // Filtering by these names keeps the I/O of a partition from being added to that of its disk
  // again.
  std::vector<std::string> disks;
  if (DIR* d = opendir("/sys/block")) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // Leaves out the dot entries and the loop, ram and zram devices, so they don't add to the
      // total either.
      if (n[0] == '.' || n.compare(0, 4, "loop") == 0 || n.compare(0, 3, "ram") == 0 ||
          n.compare(0, 4, "zram") == 0)
        continue;
      disks.push_back(n);
    }
    closedir(d);
  }
  std::sort(disks.begin(), disks.end());
  Instance total{"_Total", std::vector<double>(5, 0), s.seconds * 1000};
  for (const auto& l : text::lines(readAll("/proc/diskstats"))) {
    auto w = text::splitList(l, kBlanks, false);
    if (w.size() < 13 || std::find(disks.begin(), disks.end(), w[2]) == disks.end()) continue;
    // Columns are reads, writes, sectors read, sectors written and milliseconds busy. The kernel
    // counts sectors of 512 bytes here whatever the device uses. A disk busy for 250 ms between
    // samples 1000 ms apart gives 25%.
    Instance in{w[2],
                {num(w[3]), num(w[7]), num(w[5]) * 512, num(w[9]) * 512, num(w[12])},
                s.seconds * 1000};  // % Disk Time: milliseconds busy over milliseconds elapsed
    for (std::size_t i = 0; i < 5; ++i) total.values[i] += in.values[i];
    s.instances.push_back(std::move(in));
  }
  s.instances.push_back(total);
  return s;
}

Snapshot sampleNetwork() {
  Snapshot s;
  s.seconds = monotonicSeconds();
  for (const auto& l : text::lines(readAll("/proc/net/dev"))) {
    // The first number may follow the colon without a blank, so the name is cut off before the
    // rest is split. The heading lines have no colon and are skipped here.
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    auto name = text::splitList(l.substr(0, colon), kBlanks, false);
    auto w = text::splitList(l.substr(colon + 1), kBlanks, false);
    if (name.size() != 1 || w.size() < 10) continue;
    auto speed = text::splitList(readAll("/sys/class/net/" + name[0] + "/speed"), kBlanks, false);
    // The speed file is in megabits per second, so 1000 becomes 1e9 bits per second. An interface
    // without a known speed may have no readable value or report -1; both end up as 0.
    double bw = speed.empty() ? 0 : std::max(0.0, num(speed[0])) * 1e6;
    s.instances.push_back(
        {name[0], {num(w[0]), num(w[8]), num(w[0]) + num(w[8]), num(w[1]), num(w[9]), bw}, 0});
  }
  return s;
}

// The built-in objects, made once on first use. The counter order in each entry must match the
// order in which its sampler fills values, and each name should have an entry in catalogueIndexes,
// or indexesFor numbers it from 1000 on.
const std::vector<Source>& catalogue() {
  static const std::vector<Source> c = [] {
    auto raw = [](const char* n) { return Counter{n, Kind::Raw}; };
    auto sec = [](const char* n) { return Counter{n, Kind::PerSec}; };
    auto pct = [](const char* n) { return Counter{n, Kind::Percent}; };
    return std::vector<Source>{
        {"Processor",
         {pct("% Processor Time"), pct("% User Time"), pct("% Privileged Time"), pct("% Idle Time")},
         true,
         sampleProcessor},
        {"Memory",
         {raw("Available Bytes"), raw("Available MBytes"), raw("Committed Bytes"), raw("Commit Limit"),
          raw("Cache Bytes"), sec("Page Faults/sec"), sec("Pages/sec")},
         false,
         sampleMemory},
        {"Process",
         {pct("% Processor Time"), pct("% User Time"), pct("% Privileged Time"), raw("ID Process"),
          raw("Creating Process ID"), raw("Thread Count"), raw("Handle Count"), raw("Working Set"),
          raw("Private Bytes"), raw("Virtual Bytes"), raw("Elapsed Time"), sec("Page Faults/sec")},
         true,
         sampleProcess},
        {"Thread",
         {pct("% Processor Time"), raw("ID Thread"), raw("ID Process"), raw("Thread State"),
          sec("Context Switches/sec")},
         true,
         sampleThread},
        {"System",
         {raw("Processes"), raw("Threads"), raw("System Up Time"), raw("Processor Queue Length"),
          sec("Context Switches/sec")},
         false,
         sampleSystem},
        {"LogicalDisk", {raw("% Free Space"), raw("Free Megabytes")}, true, sampleLogicalDisk},
        {"PhysicalDisk",
         {sec("Disk Reads/sec"), sec("Disk Writes/sec"), sec("Disk Read Bytes/sec"),
          sec("Disk Write Bytes/sec"), pct("% Disk Time")},
         true,
         samplePhysicalDisk},
        {"Network Interface",
         {sec("Bytes Received/sec"), sec("Bytes Sent/sec"), sec("Bytes Total/sec"),
          sec("Packets Received/sec"), sec("Packets Sent/sec"), raw("Current Bandwidth")},
         true,
         sampleNetwork},
    };
  }();
  return c;
}

// Guards the list returned by providers(). It isn't recursive, and the provider methods object,
// counters and hasInstances are called while it is held, so they must not register or unregister
// anything.
std::mutex gMu;
// A function-local static is constructed on first use, so a provider can be registered even while
// another file's static objects are being initialised.
std::vector<std::shared_ptr<Provider>>& providers() {
  static std::vector<std::shared_ptr<Provider>> p;
  return p;
}

std::string perfDir() {
  return os::root::dir("perf");
}

// Published objects: one file per object and publisher, skipped once its publisher's process is gone.
struct Published {
  std::string name;
  std::vector<CounterDef> counters;
  bool hasInstances = false;
  std::vector<Sample> samples;
};
// Parses the tab-separated text that publish writes: a head line with name, "instances" or
// "single" and process id, then counter lines, then sample lines. Lines of another kind are
// ignored. out is left untouched when the result is false.
bool readPublished(const std::string& path, Published& out) {
  auto ls = text::lines(readAll(path));
  if (ls.empty()) return false;
  auto head = os::text::split(ls[0], '\t');
  if (head.size() < 4 || head[0] != "object" || head[1].empty()) return false;
  const long pid = std::strtol(head[3].c_str(), nullptr, 10);
  // Signal 0 only tests whether the process exists. Failing with anything but ESRCH, such as EPERM
  // for another user's process, still means it is alive. Ids of 0 and below are refused because
  // kill would address process groups with them.
  if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) return false;
  out.name = head[1];
  out.hasInstances = head[2] == "instances";
  for (std::size_t i = 1; i < ls.size(); ++i) {
    auto f = os::text::split(ls[i], '\t');
    if (f.size() >= 3 && f[0] == "counter") {
      out.counters.push_back({f[1], f[2] == "rate"});
    } else if (f.size() >= 2 && f[0] == "sample") {
      Sample s{f[1], {}};
      for (std::size_t k = 2; k < f.size(); ++k) s.values.push_back(num(f[k]));
      // Brings the row to the number of counters read so far, which is why counter lines must come
      // first. With three counters, a sample holding only 5 becomes 5, 0, 0.
      s.values.resize(out.counters.size(), 0);
      out.samples.push_back(std::move(s));
    }
  }
  return true;
}
// Joins files of several publishers that describe the same object, comparing names without case.
// The first file decides the counters and the instance flag; later ones contribute only their
// samples, matched by position.
std::vector<Published> publishedObjects() {
  std::vector<Published> merged;
  const std::string dir = perfDir();
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 9 && n.compare(n.size() - 9, 9, ".counters") == 0) files.push_back(n);
    }
    closedir(d);
  }
  // Fixes which file comes first, and so whose counters win, independently of the order readdir
  // returns.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    Published p;
    if (!readPublished(dir + "/" + f, p)) continue;
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const Published& m) { return os::text::asciiEqual(m.name, p.name); });
    if (it == merged.end()) {
      merged.push_back(std::move(p));
    } else {
      for (auto& s : p.samples) {
        // Fitted to the counters of the first file: missing values become 0 and surplus ones are
        // cut.
        s.values.resize(it->counters.size(), 0);
        it->samples.push_back(std::move(s));
      }
    }
  }
  return merged;
}

// Wraps provided or published samples as a Source. Definitions know only raw and rate, so there is
// no Percent counter here and base can stay 0.
Source fromDefs(const std::string& name, const std::vector<CounterDef>& defs, bool hasInstances,
                std::function<std::vector<Sample>()> sample) {
  Source s{name, {}, hasInstances, {}};
  for (const auto& d : defs) s.counters.push_back({d.name, d.rate ? Kind::PerSec : Kind::Raw});
  s.sample = [sample = std::move(sample), n = defs.size()] {
    Snapshot snap;
    snap.seconds = monotonicSeconds();
    for (auto& x : sample()) {
      // The count was fixed when the source was made, so a sample of another length can't break
      // the match between values and counters.
      x.values.resize(n, 0);
      snap.instances.push_back({x.instance, std::move(x.values), 0});
    }
    return snap;
  };
  return s;
}

// The catalogue, then provided and published objects sorted by name.
std::vector<Source> allSources() {
  std::vector<Source> out = catalogue();
  std::vector<Source> extra;
  {
    std::lock_guard l(gMu);
    // The lock covers only the list and the descriptions. sample runs later without it, and the
    // captured shared_ptr keeps the provider alive even if it is unregistered in between.
    for (const auto& p : providers())
      extra.push_back(fromDefs(p->object(), p->counters(), p->hasInstances(), [p] { return p->sample(); }));
  }
  for (auto& p : publishedObjects()) {
    const std::string name = p.name;
    auto counters = p.counters;
    const bool inst = p.hasInstances;
    // Reads the files again at each sample, so it returns what is published then and not what was
    // there when the sources were listed. If the publisher has gone by then, there are no
    // instances.
    extra.push_back(fromDefs(name, counters, inst, [name] {
      for (auto& q : publishedObjects())
        if (os::text::asciiEqual(q.name, name)) return q.samples;
      return std::vector<Sample>{};
    }));
  }
  std::sort(extra.begin(), extra.end(),
            [](const Source& a, const Source& b) { return os::text::asciiCompare(a.name, b.name) < 0; });
  for (auto& e : extra) {
    // A name that is already present is dropped, so neither a provider nor a published file can
    // replace an object of the catalogue.
    bool dup = std::any_of(out.begin(), out.end(),
                           [&](const Source& s) { return os::text::asciiEqual(s.name, e.name); });
    if (!dup) out.push_back(std::move(e));
  }
  return out;
}

// The result points into all, so that vector must outlive it and stay unchanged. Null means there
// is no such object.
const Source* findSource(const std::vector<Source>& all, std::string_view name) {
  for (const auto& s : all)
    if (os::text::asciiEqual(s.name, name)) return &s;
  return nullptr;
}

// Writes names as zero-terminated strings with one more zero after the last. "ab" and "c" need 3 +
// 2 + 1 = 6 bytes. A null or too small buffer is left alone, and the needed size goes into
// *length, which must not be null. more is only ever set here, so two calls can share it.
std::uint32_t fillList(const std::vector<std::string>& names, char* buffer, std::uint32_t* length,
                       bool& more) {
  // Summed in 64 bits so that the check against the 32-bit length sees the true size and not a
  // wrapped one.
  std::uint64_t need = 1;
  for (const auto& n : names) need += n.size() + 1;
  if (names.empty()) need = 2;
  if (need > 0xFFFFFFFFu) return kNoMemory;
  if (!buffer || *length < need) {
    more = true;
    *length = static_cast<std::uint32_t>(need);
    return kMoreData;
  }
  char* p = buffer;
  for (const auto& n : names) {
    std::memcpy(p, n.c_str(), n.size() + 1);
    p += n.size() + 1;
  }
  *p++ = 0;
  // An empty list still gets two zeros, so a reader that looks for the double zero finds its end.
  if (names.empty()) *p = 0;
  *length = static_cast<std::uint32_t>(need);
  return kOk;
}
}  // namespace

// A null or empty name means this machine. The leading double backslash is optional, and case is
// ignored.
bool isLocalMachine(const char* machine) {
  if (!machine || !*machine) return true;
  std::string_view m(machine);
  if (m.substr(0, 2) == "\\\\") m.remove_prefix(2);
  return os::text::asciiEqual(m, os::sys::computerName());
}

std::vector<std::string> objectNames() {
  std::vector<std::string> out;
  for (const auto& s : allSources()) out.push_back(s.name);
  return out;
}

// Takes a full sample just to learn the instance names, and only for objects that have instances.
// out is not changed when the object is unknown.
std::uint32_t objectItems(std::string_view object, Items& out) {
  auto all = allSources();
  const Source* s = findSource(all, object);
  if (!s) return kNoObject;
  out = Items{};
  for (const auto& c : s->counters) out.counters.push_back(c.name);
  out.hasInstances = s->hasInstances;
  if (s->hasInstances)
    for (const auto& i : s->sample().instances) out.instances.push_back(i.name);
  return kOk;
}

std::uint32_t enumObjects(const char* machine, char* list, std::uint32_t* length, std::uint32_t, bool) {
  if (!length) return kInvalidArgument;
  if (!isLocalMachine(machine)) return kNoMachine;
  bool more = false;
  return fillList(objectNames(), list, length, more);
}

std::uint32_t enumObjectItems(const char* machine, std::string_view object, char* counters,
                              std::uint32_t* counterLength, char* instances, std::uint32_t* instanceLength,
                              std::uint32_t) {
  if (!counterLength || !instanceLength) return kInvalidArgument;
  if (!isLocalMachine(machine)) return kNoMachine;
  Items items;
  if (std::uint32_t r = objectItems(object, items); r != kOk) return r;
  bool more = false;
  // Both lists are processed even if the first doesn't fit, so one call reports both needed sizes.
  // An object without instances yields an empty list of two bytes.
  std::uint32_t a = fillList(items.counters, counters, counterLength, more);
  std::uint32_t b = fillList(items.instances, instances, instanceLength, more);
  if (a == kNoMemory || b == kNoMemory) return kNoMemory;
  return more ? kMoreData : kOk;
}

struct Query::Impl {
  // One added counter with its two latest samples. counter is the position in the source's
  // counters, and so in Instance::values.
  struct Entry {
    std::string object, instance;
    std::size_t counter = 0;
    Kind kind = Kind::Raw;
    // vanished means that the last collect didn't find the object, instance or value. The earlier
    // samples are kept meanwhile.
    bool hasCur = false, hasPrev = false, vanished = false;
    double cur = 0, prev = 0, curBase = 0, prevBase = 0, curTime = 0, prevTime = 0;
  };
  std::vector<Entry> entries;
  // Instance names seen when counters were added: adding many counters samples each object once.
  std::map<std::string, std::pair<double, std::vector<std::string>>> known;
};

// These are defaulted here and not in the header because destroying the held Impl needs its full
// definition.
Query::Query() = default;
Query::~Query() = default;
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;

// Opening again replaces the old state, so counters added before and the numbers handed out for
// them are lost.
std::uint32_t Query::open(Query& out) {
  out.impl_ = std::make_unique<Impl>();
  return kOk;
}

void Query::close() {
  impl_.reset();
}

// Accepts "\object\counter" and "\object(instance)\counter", optionally preceded by "\\machine".
// The caller's counter is written only on success. Objects are sampled here just to check instance
// names; values come from collect.
std::uint32_t Query::addCounter(std::string_view path, std::uint32_t& counter) {
  if (!impl_) return kInvalidArgument;
  if (path.substr(0, 2) == "\\\\") {
    auto slash = path.find('\\', 2);
    if (slash == std::string_view::npos) return kBadPath;
    if (!isLocalMachine(std::string(path.substr(0, slash)).c_str())) return kNoMachine;
    // Leaves the backslash in front of the object name, so both forms of path continue alike.
    path.remove_prefix(slash);
  }
  if (path.empty() || path[0] != '\\') return kBadPath;
  // Splitting at the last backslash allows backslashes inside the instance name. If the last one
  // is also the first, there is no object part.
  const auto last = path.rfind('\\');
  if (last == 0 || last + 1 >= path.size()) return kBadPath;
  std::string_view objectPart = path.substr(1, last - 1), counterName = path.substr(last + 1), instance;
  if (!objectPart.empty() && objectPart.back() == ')') {
    // The instance runs from the first '(' to the closing ')' at the end, so it may hold
    // parentheses itself: "Process(a(b))" gives "a(b)".
    auto open = objectPart.find('(');
    if (open == std::string_view::npos) return kBadPath;
    instance = objectPart.substr(open + 1, objectPart.size() - open - 2);
    objectPart = objectPart.substr(0, open);
  }
  if (objectPart.empty()) return kBadPath;
  auto all = allSources();
  const Source* s = findSource(all, objectPart);
  if (!s) return kNoObject;
  Impl::Entry e;
  // Stores the source's own spelling, so paths that differ only in case share one entry in the
  // caches keyed by object name.
  e.object = s->name;
  auto c = std::find_if(s->counters.begin(), s->counters.end(),
                        [&](const Counter& k) { return os::text::asciiEqual(k.name, counterName); });
  if (c == s->counters.end()) return kNoCounter;
  e.counter = static_cast<std::size_t>(c - s->counters.begin());
  e.kind = c->kind;
  if (s->hasInstances) {
    if (instance.empty()) return kNoInstance;
    auto& known = impl_->known[s->name];
    const double now = monotonicSeconds();
    auto find = [&] {
      return std::find_if(known.second.begin(), known.second.end(),
                          [&](const std::string& i) { return os::text::asciiEqual(i, instance); });
    };
    auto it = find();
    // Names up to a second old are reused. A name that isn't among them forces a new sample at
    // once, so an instance that has just started can still be added.
    if (it == known.second.end() || now - known.first > 1.0) {
      known.second.clear();
      for (auto& i : s->sample().instances) known.second.push_back(std::move(i.name));
      known.first = now;
      it = find();
    }
    if (it == known.second.end()) return kNoInstance;
    e.instance = *it;
  }
  impl_->entries.push_back(std::move(e));
  // The number is the entry's index. Entries are only appended, so it stays valid until the query
  // is opened again or closed.
  counter = static_cast<std::uint32_t>(impl_->entries.size() - 1);
  return kOk;
}

// Samples each object once per call, so counters of one object share the same time and base. It
// succeeds even if some counters weren't found; value reports that for each of them.
std::uint32_t Query::collect() {
  if (!impl_) return kInvalidArgument;
  auto all = allSources();
  std::map<std::string, Snapshot> snaps;
  for (auto& e : impl_->entries) {
    const Source* s = findSource(all, e.object);
    if (!s) {
      e.vanished = true;
      continue;
    }
    auto it = snaps.find(e.object);
    if (it == snaps.end()) it = snaps.emplace(e.object, s->sample()).first;
    const Snapshot& snap = it->second;
    auto in = std::find_if(snap.instances.begin(), snap.instances.end(), [&](const Instance& i) {
      // An object without instances uses its first row whatever its name is.
      return s->hasInstances ? os::text::asciiEqual(i.name, e.instance) : true;
    });
    if (in == snap.instances.end() || e.counter >= in->values.size()) {
      e.vanished = true;
      continue;
    }
    e.vanished = false;
    // The old values must be moved before cur is overwritten. Since a vanished entry skips this,
    // one seen at 10 s, missed at 11 s and seen again at 12 s gets a rate over the full two
    // seconds.
    e.prev = e.cur;
    e.prevBase = e.curBase;
    e.prevTime = e.curTime;
    e.hasPrev = e.hasCur;
    e.cur = in->values[e.counter];
    e.curBase = in->base;
    e.curTime = snap.seconds;
    e.hasCur = true;
  }
  return kOk;
}

// Works purely on what collect stored. A rate going from 100 to 160 within 2 s gives 30, and a
// percentage whose value grows by 40 while its base grows by 200 gives 20. out is 0 on failure.
std::uint32_t Query::value(std::uint32_t counter, double& out) const {
  out = 0;
  if (!impl_ || counter >= impl_->entries.size()) return kInvalidArgument;
  const auto& e = impl_->entries[counter];
  if (e.vanished) return kNoInstance;
  if (!e.hasCur) return kNoData;
  if (e.kind == Kind::Raw) {
    out = e.cur;
    return kOk;
  }
  // A single sample has nothing to be compared with, so rates and percentages need a second
  // successful collect.
  if (!e.hasPrev) return kInvalidData;
  const double dv = e.cur - e.prev;
  if (e.kind == Kind::PerSec) {
    const double dt = e.curTime - e.prevTime;
    // A total that went backwards, for example after a restart, gives 0 and not a negative rate.
    // The check of dt avoids dividing by zero.
    out = dt > 0 && dv > 0 ? dv / dt : 0;
  } else {
    const double db = e.curBase - e.prevBase;
    out = db > 0 && dv > 0 ? 100.0 * dv / db : 0;
  }
  return kOk;
}

// Replaces a provider whose object name is equal apart from case. Dropping the old one may run its
// destructor with gMu held, so that destructor must not register or unregister either.
void registerProvider(std::shared_ptr<Provider> p) {
  if (!p) return;
  std::lock_guard l(gMu);
  auto& v = providers();
  const std::string name = p->object();
  v.erase(std::remove_if(
              v.begin(), v.end(),
              [&](const std::shared_ptr<Provider>& q) { return os::text::asciiEqual(q->object(), name); }),
          v.end());
  v.push_back(std::move(p));
}

// A query that holds counters of this object stays valid; at its next collect they are marked as
// vanished unless another source offers the same name.
void unregisterProvider(std::string_view object) {
  std::lock_guard l(gMu);
  auto& v = providers();
  v.erase(std::remove_if(
              v.begin(), v.end(),
              [&](const std::shared_ptr<Provider>& q) { return os::text::asciiEqual(q->object(), object); }),
          v.end());
}

// Writes the text that readPublished parses. The file name is built from object and publisher, so
// publishing the same pair again goes to the same file, while different publishers of one object
// get their own files to be merged on reading.
Result publish(std::string_view object, std::string_view publisher, const std::vector<CounterDef>& counters,
               bool hasInstances, const std::vector<Sample>& samples) {
  // Tabs and line breaks separate fields and records in the file, so inside names they become
  // blanks.
  auto clean = [](std::string_view s) {
    std::string out;
    for (char c : s) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    return out;
  };
  auto fileSafe = [](std::string_view s) {
    std::string out;
    for (char c : s) out += (c == '/' || c == '\0' || c == '\\') ? '_' : c;
    return out;
  };
  if (object.empty() || publisher.empty()) return err::kInvalidParameter;
  std::ostringstream o;
  // 17 significant digits are enough for a double to come back from text with exactly the same
  // value.
  o.precision(17);
  o << "object\t" << clean(object) << '\t' << (hasInstances ? "instances" : "single") << '\t' << ::getpid()
    << '\n';
  for (const auto& c : counters)
    o << "counter\t" << clean(c.name) << '\t' << (c.rate ? "rate" : "raw") << '\n';
  for (const auto& s : samples) {
    // The name field is written even when it is empty, because the reader takes values from the
    // third field on.
    o << "sample\t" << clean(hasInstances ? s.instance : std::string_view());
    for (double v : s.values) o << '\t' << v;
    o << '\n';
  }
  std::string name = fileSafe(object) + "." + fileSafe(publisher) + ".counters";
  // Object ".a" from publisher "b" is stored as "_.a.b.counters", so the file isn't a hidden one.
  if (name[0] == '.') name = "_" + name;
  return os::fs::writeFileAtomic(perfDir() + "/" + name, o.str());
}

namespace {
// Fixed numbers for the catalogue's names. A name has one number wherever it occurs: "% Processor
// Time" is 4 for processors, processes and threads alike. The keys must match the catalogue's
// spelling exactly.
const std::map<std::string, std::uint32_t>& catalogueIndexes() {
  static const std::map<std::string, std::uint32_t> m = {{"Processor", 2},
                                                         {"% Processor Time", 4},
                                                         {"% User Time", 6},
                                                         {"% Privileged Time", 8},
                                                         {"% Idle Time", 10},
                                                         {"Memory", 20},
                                                         {"Available Bytes", 22},
                                                         {"Available MBytes", 24},
                                                         {"Committed Bytes", 26},
                                                         {"Commit Limit", 28},
                                                         {"Cache Bytes", 30},
                                                         {"Page Faults/sec", 32},
                                                         {"Pages/sec", 34},
                                                         {"Process", 40},
                                                         {"ID Process", 42},
                                                         {"Creating Process ID", 44},
                                                         {"Thread Count", 46},
                                                         {"Handle Count", 48},
                                                         {"Working Set", 50},
                                                         {"Private Bytes", 52},
                                                         {"Virtual Bytes", 54},
                                                         {"Elapsed Time", 56},
                                                         {"Thread", 60},
                                                         {"ID Thread", 62},
                                                         {"Thread State", 64},
                                                         {"Context Switches/sec", 66},
                                                         {"System", 70},
                                                         {"Processes", 72},
                                                         {"Threads", 74},
                                                         {"System Up Time", 76},
                                                         {"Processor Queue Length", 78},
                                                         {"LogicalDisk", 80},
                                                         {"% Free Space", 82},
                                                         {"Free Megabytes", 84},
                                                         {"PhysicalDisk", 90},
                                                         {"Disk Reads/sec", 92},
                                                         {"Disk Writes/sec", 94},
                                                         {"Disk Read Bytes/sec", 96},
                                                         {"Disk Write Bytes/sec", 98},
                                                         {"% Disk Time", 100},
                                                         {"Network Interface", 110},
                                                         {"Bytes Received/sec", 112},
                                                         {"Bytes Sent/sec", 114},
                                                         {"Bytes Total/sec", 116},
                                                         {"Packets Received/sec", 118},
                                                         {"Packets Sent/sec", 120},
                                                         {"Current Bandwidth", 122}};
  return m;
}

// Catalogue names keep their indexes; names of provided and published objects get 1000, 1002, ... by name.
std::map<std::string, std::uint32_t> indexesFor(const std::vector<Source>& all) {
  std::map<std::string, std::uint32_t> m = catalogueIndexes();
  std::vector<std::string> extra;
  for (const auto& s : all) {
    if (!m.count(s.name)) extra.push_back(s.name);
    for (const auto& c : s.counters)
      if (!m.count(c.name)) extra.push_back(c.name);
  }
  std::sort(extra.begin(), extra.end());
  // unique only removes neighbours, so it depends on the sort above. Extra names "B" and "A" get A
  // = 1000 and B = 1002; once a name between them appears, B moves to 1004, so these numbers hold
  // only for the set of objects they were made from.
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  std::uint32_t next = 1000;
  for (const auto& n : extra) {
    m[n] = next;
    next += 2;
  }
  return m;
}

// Writes the lowest byte first whatever the machine's byte order. The four bytes at the position
// must already exist in b.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays.
std::size_t pad8(std::size_t n) {
  return (n + 7) & ~static_cast<std::size_t>(7);
}
// Drops the fraction and limits the value to the unsigned 64-bit range, because converting a
// double outside that range is undefined.
std::uint64_t rawValue(double v) {
  return v <= 0 ? 0 : v >= 1.8e19 ? ~0ull : static_cast<std::uint64_t>(v);
}

// Appends one object: a 32-byte head, 24 bytes per counter definition, then either one counter
// block or an instance header and block for each instance. Positions are kept as offsets because
// out may move when it grows. Each part is a multiple of 8 bytes long, so the parts stay aligned.
void appendObject(std::vector<std::uint8_t>& out, const Source& s, std::uint32_t index,
                  const std::map<std::string, std::uint32_t>& names) {
  const std::size_t n = s.counters.size();
  // Counter block layout: values after an 8-byte head, each aligned to its size.
  std::vector<std::uint32_t> sizes(n), offsets(n);
  std::size_t at = 8;
  for (std::size_t i = 0; i < n; ++i) {
    sizes[i] = s.counters[i].name == "ID Process" ? 4 : 8;
    // Rounds up to a multiple of the size, which must be a power of two. In "Thread" the 4-byte
    // "ID Process" sits at 24, so the next 8-byte value goes to 32 and not 28.
    at = (at + sizes[i] - 1) & ~static_cast<std::size_t>(sizes[i] - 1);
    offsets[i] = static_cast<std::uint32_t>(at);
    at += sizes[i];
  }
  const std::size_t blockLength = pad8(at);
  const std::size_t start = out.size();
  const std::size_t defLength = 32 + 24 * n;
  out.resize(start + defLength, 0);
  put32(out, start + 8, 32);
  put32(out, start + 12, index);
  put32(out, start + 16, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t d = start + 32 + 24 * i;
    put32(out, d, 24);
    auto it = names.find(s.counters[i].name);
    put32(out, d + 4, it == names.end() ? 0 : it->second);
    // Type 0 is a raw 32-bit value and 1 a raw 64-bit one. Type 2 stands for rates and
    // percentages, whose running total is written without being divided.
    put32(out, d + 8, s.counters[i].kind == Kind::Raw ? (sizes[i] == 4 ? 0 : 1) : 2);
    put32(out, d + 12, sizes[i]);
    put32(out, d + 16, offsets[i]);
  }
  // Appends one block that starts with its own length. Values the sample lacks stay 0 from the
  // resize, so blocks of one object are equally long.
  auto block = [&](const std::vector<double>& values) {
    const std::size_t b = out.size();
    out.resize(b + blockLength, 0);
    put32(out, b, static_cast<std::uint32_t>(blockLength));
    for (std::size_t i = 0; i < n && i < values.size(); ++i) {
      if (sizes[i] == 4)
        put32(out, b + offsets[i], static_cast<std::uint32_t>(rawValue(values[i])));
      else
        put64(out, b + offsets[i], rawValue(values[i]));
    }
  };
  const Snapshot snap = s.sample();
  if (!s.hasInstances) {
    // All ones marks an object without instances, as opposed to 0 for one that has none at the
    // moment.
    put32(out, start + 20, 0xFFFFFFFFu);
    block(snap.instances.empty() ? std::vector<double>{} : snap.instances.front().values);
  } else {
    put32(out, start + 20, static_cast<std::uint32_t>(snap.instances.size()));
    const bool isProcess = s.name == "Process";
    for (const auto& in : snap.instances) {
      const std::u16string name = os::text::nativeToUtf16(in.name);
      // Counts the terminating zero, at two bytes per unit. "sh" takes 6 bytes, so its header is
      // 16 + 6 = 22, padded to 24.
      const std::size_t nameBytes = (name.size() + 1) * 2;
      const std::size_t length = pad8(16 + nameBytes);
      const std::size_t h = out.size();
      out.resize(h + length, 0);
      put32(out, h, static_cast<std::uint32_t>(length));
      put32(out, h + 4, 16);
      put32(out, h + 8, static_cast<std::uint32_t>(nameBytes));
      // Position 3 is the process id in the order used by sampleProcess. Other rows, "_Total"
      // included, carry all ones in this place.
      const bool hasPid = isProcess && in.name != "_Total" && in.values.size() > 3;
      put32(out, h + 12, hasPid ? static_cast<std::uint32_t>(rawValue(in.values[3])) : 0xFFFFFFFFu);
      for (std::size_t k = 0; k < name.size(); ++k) {
        out[h + 16 + 2 * k] = static_cast<std::uint8_t>(name[k] & 0xFF);
        out[h + 17 + 2 * k] = static_cast<std::uint8_t>(name[k] >> 8);
      }
      block(in.values);
    }
  }
  // Filled in last because the total length is known only once the instances are written. The
  // second length leads to the first instance header or, without instances, to the counter block.
  put32(out, start, static_cast<std::uint32_t>(out.size() - start));
  put32(out, start + 4, static_cast<std::uint32_t>(defLength));
}
}  // namespace

std::vector<std::pair<std::uint32_t, std::string>> nameIndex() {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& [name, index] : indexesFor(allSources())) out.emplace_back(index, name);
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the whole block in memory before looking at the caller's buffer. Each call samples again,
// so the needed size can grow between asking for it and fetching the data; a caller must be ready
// to get kMoreData more than once.
Result readBlock(std::string_view valueName, void* buffer, std::uint32_t* size) {
  if (!size) return err::kInvalidParameter;
  const auto all = allSources();
  const auto names = indexesFor(all);
  // These point into all, which therefore must not change until the block is built.
  std::vector<const Source*> chosen;
  const bool global = os::text::asciiEqual(valueName, "Global");
  std::vector<std::uint32_t> wanted;
  if (!global) {
    std::istringstream in{std::string(valueName)};
    for (std::string w; in >> w;) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(w.c_str(), &end, 10);
      // Words that aren't entirely a decimal number are ignored. "2 40" selects Processor and
      // Process.
      if (end && *end == 0) wanted.push_back(static_cast<std::uint32_t>(v));
    }
  }
  for (const auto& s : all) {
    auto it = names.find(s.name);
    if (it == names.end()) continue;
    // Walks the sources and not the request, so objects come out in source order, and one that is
    // asked for twice appears once.
    if (global || std::find(wanted.begin(), wanted.end(), it->second) != wanted.end()) chosen.push_back(&s);
  }
  std::vector<std::uint8_t> out(40, 0);
  const char16_t sig[] = u"PERF";
  // Stores the signature as 16-bit characters, low byte first; the high bytes are already 0.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(2 * i)] = static_cast<std::uint8_t>(sig[i]);
  put32(out, 12, 40);
  put32(out, 16, static_cast<std::uint32_t>(chosen.size()));
  put32(out, 20, 1);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Wall-clock time in microseconds since 1970, unlike the monotonic time used for rates.
  put64(out, 24,
        static_cast<std::uint64_t>(ts.tv_sec) * 1000000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000);
  for (const Source* s : chosen) appendObject(out, *s, names.at(s->name), names);
  // The lengths in the block and in *size have 32 bits, so a larger result is refused and not cut
  // short.
  if (out.size() > 0xFFFFFFFFu) return err::kNotSupported;
  put32(out, 8, static_cast<std::uint32_t>(out.size()));
  const auto need = static_cast<std::uint32_t>(out.size());
  if (!buffer || *size < need) {
    *size = need;
    return err::kMoreData;
  }
  std::memcpy(buffer, out.data(), out.size());
  *size = need;
  return err::kOk;
}
}  // namespace os::perf
