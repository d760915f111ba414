// The objects sampled from the kernel (/proc, /sys and statvfs): processors, memory, processes and their
// threads, the system, disks and network interfaces, each read into a snapshot of its instances.
#include <dirent.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "os/proc.h"
#include "os/text.h"
#include "perf_internal.h"

namespace os::perf {
using namespace detail;

// The monotonic clock does not follow changes to the wall clock, so the gap between two snapshots
// stays meaningful. Each sampler below stamps its snapshot from here first, then reads kernel text
// or statvfs and fills an Instance whose values stand in the order of the counter names in
// catalogue(). Most values are running totals as the kernel keeps them. Where a percentage is
// wanted, base carries the elapsed amount in the same unit as the values.
double detail::monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// A path that cannot be opened gives an empty string. The samplers count on that, since a process
// can vanish between being listed and being read.
std::string detail::readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Trailing text is ignored, so "12 kB" gives 12, and text without a leading number gives 0.
double detail::num(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() ? 0 : v;
}

namespace {
// Asked once and kept; 100 stands in if sysconf gives no positive answer.
double ticksPerSecond() {
  static const double t = [] {
    long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<double>(v) : 100.0;
  }();
  return t;
}
// "Key:   123 kB" lines of /proc/meminfo and /proc/<pid>/status; kB values are returned in bytes.
std::map<std::string, double> keyValues(const std::string& text) {
  std::map<std::string, double> out;
  for (const auto& l : text::lines(text)) {
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    auto w = text::splitList(l.substr(colon + 1), kBlanks, false);
    // A key with nothing after its colon gets no entry, and looking it up later with operator[]
    // reads 0.
    if (w.empty()) continue;
    double v = num(w[0]);
    if (w.size() > 1 && w[1] == "kB") v *= 1024;
    out[l.substr(0, colon)] = v;
  }
  return out;
}
// Fields of /proc/<pid>/stat after the program name: index 0 is field 3 (state).
std::vector<std::string> statFields(const std::string& path) {
  std::string s = readAll(path);
  // The program name may itself hold spaces and parentheses, so the last ')' is the one that ends
  // it. Splitting from the front would shift the fields after such a name.
  auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  return text::splitList(s.substr(close + 1), kBlanks, false);
}
double field(const std::vector<std::string>& f, int number) {  // number as in proc(5)
  // Field 14 is at index 11. A number below 3 wraps to a huge index and, like a field past the
  // end, gives 0.
  const std::size_t i = static_cast<std::size_t>(number - 3);
  return i < f.size() ? num(f[i]) : 0;
}
double uptime() {
  auto w = text::splitList(readAll("/proc/uptime"), kBlanks, false);
  return w.empty() ? 0 : num(w[0]);
}

Snapshot sampleProcessor() {
  Snapshot s;
  s.seconds = monotonicSeconds();
  Instance total;
  for (const auto& l : text::lines(readAll("/proc/stat"))) {
    // Matches both the sum line "cpu" and the per-processor lines "cpu0", "cpu1" and so on.
    if (l.compare(0, 3, "cpu") != 0) continue;
    auto w = text::splitList(l, kBlanks, false);
    if (w.size() < 5) continue;
    double v[8] = {};
    // Missing columns stay 0. Guest time, after the eighth column, is left out because the kernel
    // already counts it in user time.
    for (std::size_t i = 0; i < 8 && i + 1 < w.size(); ++i) v[i] = num(w[i + 1]);
    double all = 0;
    for (double x : v) all += x;
    Instance in;
    // With columns 100 0 50 800 50 0 0 0, all is 1000: busy 150, user 100, privileged 50, idle
    // 800. I/O wait counts in the base but neither as busy nor as idle, so those two need not add
    // up to the whole.
    in.values = {all - v[3] - v[4], v[0] + v[1], v[2] + v[5] + v[6], v[3]};
    in.base = all;
    if (w[0] == "cpu") {
      in.name = "_Total";
      total = in;
    } else {
      in.name = w[0].substr(3);
      s.instances.push_back(in);
    }
  }
  // The kernel prints the sum line first; it is held back so that _Total comes last.
  s.instances.push_back(total);
  return s;
}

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
  // operator[] gives 0 for a key the kernel does not report, so the list keeps its length and
  // order. Pages/sec adds major faults to pages swapped in and out.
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
// Duplicates are counted without regard to case: "App" and then "app" become "App" and "app#1".
// The numbers follow the current listing, so they move down when a lower pid of the same name
// ends. Processes and threads both take their names from here and so agree.
std::vector<ProcRow> processRows() {
  std::vector<ProcRow> rows;
  std::map<std::string, int> seen;
  for (auto& p : os::proc::list(4096)) {
    std::string lower = os::text::asciiLower(p.name);
    int n = seen[lower]++;
    rows.push_back({p, n == 0 ? p.name : p.name + "#" + std::to_string(n)});
  }
  return rows;
}

Snapshot sampleProcess() {
  Snapshot s;
  s.seconds = monotonicSeconds();
  // Processor time comes in ticks, so the base is elapsed time in ticks too: at 100 ticks a
  // second, 2 seconds add 200 to the base.
  const double base = s.seconds * ticksPerSecond();
  const double up = uptime();
  Instance total;
  total.name = "_Total";
  total.base = base;
  total.values.assign(12, 0);
  for (const auto& r : processRows()) {
    const std::string dir = "/proc/" + std::to_string(r.info.pid);
    auto f = statFields(dir + "/stat");
    // The process ended after it was listed.
    if (f.empty()) continue;
    auto st = keyValues(readAll(dir + "/status"));
    double handles = 0;
    // Counts the entries of the fd directory except "." and ".."; if it may not be read, the count
    // stays 0.
    if (DIR* d = opendir((dir + "/fd").c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++handles;
      closedir(d);
    }
    const double ut = field(f, 14), stt = field(f, 15);
    Instance in;
    in.name = r.instance;
    in.base = base;
    // The order must match the "Process" entry in catalogue(), and the loop below relies on
    // positions 3, 4 and 10. Elapsed time is uptime less the start time in ticks: 5000 s up and a
    // start at 450000 ticks of 1/100 s give 500 s. The max covers a process started after up was
    // read.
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
    // Pids and elapsed time have no useful sum and stay 0 in _Total.
    for (std::size_t i = 0; i < in.values.size(); ++i)
      if (i != 3 && i != 4 && i != 10) total.values[i] += in.values[i];
    s.instances.push_back(std::move(in));
  }
  s.instances.push_back(total);
  return s;
}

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
    // Directory order is not guaranteed; sorting ties the numbers in the names to ascending thread
    // ids.
    std::sort(tids.begin(), tids.end());
    int n = 0;
    for (auto tid : tids) {
      const std::string t = dir + "/" + std::to_string(tid);
      auto f = statFields(t + "/stat");
      // Skipped before n is raised, so a thread that just ended leaves no gap in the numbering.
      if (f.empty()) continue;
      auto st = keyValues(readAll(t + "/status"));
      const char state = f[0].empty() ? '?' : f[0][0];
      Instance in;
      in.name = r.instance + "/" + std::to_string(n++);
      in.base = base;
      // Thread State is 1 for running or runnable, 2 for sleeping or waiting on a disk, and 0 for
      // the rest, such as stopped.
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
    // A process that ended since the listing still counts as a process but adds 0 threads.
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
  // procs_running includes the thread doing this read, so one is taken off: 3 gives 2. The max
  // keeps a missing line at 0 instead of -1.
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
    // Keeps mounts backed by a device node and drops the likes of proc and tmpfs.
    if (w.size() < 2 || w[0].compare(0, 5, "/dev/") != 0) continue;
    if (std::find(seen.begin(), seen.end(), w[1]) != seen.end()) continue;
    struct statvfs v {};
    // A file system reporting zero blocks would make the division below fail.
    if (statvfs(w[1].c_str(), &v) != 0 || v.f_blocks == 0) continue;
    seen.push_back(w[1]);
    const double unit = static_cast<double>(v.f_frsize);
    // f_bavail leaves out blocks reserved for root, and both counts are in f_frsize units. 25000
    // of 100000 blocks of 4096 bytes give 25 % and 97 whole megabytes.
    const double avail = static_cast<double>(v.f_bavail) * unit,
                 size = static_cast<double>(v.f_blocks) * unit;
    s.instances.push_back({w[1], {100.0 * avail / size, std::floor(avail / 1048576.0)}, 0});
    freeTotal += avail;
    sizeTotal += size;
  }
  // The total weighs mounts by size: 10 of 100 and 90 of 300 free give 25 %, not the mean of 10 %
  // and 30 %.
  s.instances.push_back(
      {"_Total", {sizeTotal > 0 ? 100.0 * freeTotal / sizeTotal : 0, std::floor(freeTotal / 1048576.0)}, 0});
  return s;
}

Snapshot samplePhysicalDisk() {
  Snapshot s;
  s.seconds = monotonicSeconds();
  std::vector<std::string> disks;
  // /sys/block lists whole disks only. Matching diskstats against it drops partitions, whose
  // traffic would otherwise be counted twice in _Total.
  if (DIR* d = opendir("/sys/block")) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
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
    // diskstats counts sectors of 512 bytes whatever the device's own sector size: 100 sectors are
    // 51200 bytes.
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
    auto colon = l.find(':');
    // The two heading lines have no colon.
    if (colon == std::string::npos) continue;
    auto name = text::splitList(l.substr(0, colon), kBlanks, false);
    auto w = text::splitList(l.substr(colon + 1), kBlanks, false);
    if (name.size() != 1 || w.size() < 10) continue;
    auto speed = text::splitList(readAll("/sys/class/net/" + name[0] + "/speed"), kBlanks, false);
    // The kernel gives megabits per second, so 1000 becomes 1e9 bits. A missing or negative speed,
    // usual for virtual or unplugged interfaces, becomes 0.
    double bw = speed.empty() ? 0 : std::max(0.0, num(speed[0])) * 1e6;
    // Receive columns start at w[0] and transmit columns at w[8], bytes first and then packets in
    // both.
    s.instances.push_back(
        {name[0], {num(w[0]), num(w[8]), num(w[0]) + num(w[8]), num(w[1]), num(w[9]), bw}, 0});
  }
  return s;
}

}  // namespace

// The names in each entry are matched to a sampler's values by position, so a counter added,
// removed or moved here needs the same change in its sampler. The flag is false for Memory and
// System, which return a single unnamed instance. The table is built on first use and lives until
// the program ends, so references to it stay valid.
const std::vector<Source>& detail::catalogue() {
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
}  // namespace os::perf
