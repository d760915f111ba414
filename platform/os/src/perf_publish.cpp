// Objects beside the catalogue: those a program provides in-process (registered providers) and those that
// programs publish as files under root/perf, which every process of the machine reads.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sstream>

#include "os/fs.h"
#include "os/root.h"
#include "os/text.h"
#include "perf_internal.h"

namespace os::perf {
using namespace detail;

namespace {
// Merges three origins of objects into one list of sources: the catalogue, providers registered in
// this process, and files written by publish. allSources wraps the last two through fromDefs, so
// that callers sample them like kernel objects. publish and readPublished are the two ends of one
// tab-separated text format and must change together. The mutex guards the provider list and is
// held while a provider's object, counters and hasInstances are called, so those must not
// register, unregister or list sources; sample runs later, without it.
std::mutex gMu;
// A function-local static is built on first use, so providers can be registered during static
// initialization of other units.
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
bool readPublished(const std::string& path, Published& out) {
  auto ls = text::lines(readAll(path));
  if (ls.empty()) return false;
  auto head = os::text::split(ls[0], '\t');
  if (head.size() < 4 || head[0] != "object" || head[1].empty()) return false;
  const long pid = std::strtol(head[3].c_str(), nullptr, 10);
  // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH means it is
  // gone; a refusal for lack of permission still proves it is there. Ids of 0 or below are
  // rejected first because kill would address process groups with them.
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
      // Fits the values to the counters read so far, so counter lines must come before sample
      // lines, as publish writes them.
      s.values.resize(out.counters.size(), 0);
      out.samples.push_back(std::move(s));
    }
  }
  return true;
}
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
  // readdir gives no fixed order; sorting makes it predictable which file of an object comes first
  // and so defines its counters.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    Published p;
    if (!readPublished(dir + "/" + f, p)) continue;
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const Published& m) { return os::text::asciiEqual(m.name, p.name); });
    if (it == merged.end()) {
      merged.push_back(std::move(p));
    } else {
      // Later files of the same object add only samples; their counter definitions are ignored and
      // values match by position. If the first file has 3 counters, a sample with 5 values keeps
      // its first 3.
      for (auto& s : p.samples) {
        s.values.resize(it->counters.size(), 0);
        it->samples.push_back(std::move(s));
      }
    }
  }
  return merged;
}

Source fromDefs(const std::string& name, const std::vector<CounterDef>& defs, bool hasInstances,
                std::function<std::vector<Sample>()> sample) {
  Source s{name, {}, hasInstances, {}};
  for (const auto& d : defs) s.counters.push_back({d.name, d.rate ? Kind::PerSec : Kind::Raw});
  // The counter count is fixed here, so samples that come back shorter or longer later still line
  // up with the definitions.
  s.sample = [sample = std::move(sample), n = defs.size()] {
    Snapshot snap;
    snap.seconds = monotonicSeconds();
    for (auto& x : sample()) {
      x.values.resize(n, 0);
      snap.instances.push_back({x.instance, std::move(x.values), 0});
    }
    return snap;
  };
  return s;
}

}  // namespace

std::vector<Source> detail::allSources() {
  std::vector<Source> out = catalogue();
  std::vector<Source> extra;
  {
    std::lock_guard l(gMu);
    // The lambda holds its own shared_ptr, so a source already handed out keeps working after its
    // provider is unregistered.
    for (const auto& p : providers())
      extra.push_back(fromDefs(p->object(), p->counters(), p->hasInstances(), [p] { return p->sample(); }));
  }
  for (auto& p : publishedObjects()) {
    const std::string name = p.name;
    auto counters = p.counters;
    const bool inst = p.hasInstances;
    // Reads the files again at sampling time, so values are current and the result is empty once
    // all publishers have gone.
    extra.push_back(fromDefs(name, counters, inst, [name] {
      for (auto& q : publishedObjects())
        if (os::text::asciiEqual(q.name, name)) return q.samples;
      return std::vector<Sample>{};
    }));
  }
  std::sort(extra.begin(), extra.end(),
            [](const Source& a, const Source& b) { return os::text::asciiCompare(a.name, b.name) < 0; });
  for (auto& e : extra) {
    // Checks against the growing result, so a name the catalogue uses cannot be replaced, and each
    // added name appears once, ignoring case.
    bool dup = std::any_of(out.begin(), out.end(),
                           [&](const Source& s) { return os::text::asciiEqual(s.name, e.name); });
    if (!dup) out.push_back(std::move(e));
  }
  return out;
}
const Source* detail::findSource(const std::vector<Source>& all, std::string_view name) {
  for (const auto& s : all)
    if (os::text::asciiEqual(s.name, name)) return &s;
  return nullptr;
}

void registerProvider(std::shared_ptr<Provider> p) {
  if (!p) return;
  std::lock_guard l(gMu);
  auto& v = providers();
  const std::string name = p->object();
  // Registering again under the same object name replaces the earlier provider.
  v.erase(std::remove_if(
              v.begin(), v.end(),
              [&](const std::shared_ptr<Provider>& q) { return os::text::asciiEqual(q->object(), name); }),
          v.end());
  v.push_back(std::move(p));
}

void unregisterProvider(std::string_view object) {
  std::lock_guard l(gMu);
  auto& v = providers();
  v.erase(std::remove_if(
              v.begin(), v.end(),
              [&](const std::shared_ptr<Provider>& q) { return os::text::asciiEqual(q->object(), object); }),
          v.end());
}

Result publish(std::string_view object, std::string_view publisher, const std::vector<CounterDef>& counters,
               bool hasInstances, const std::vector<Sample>& samples) {
  // Tabs and line ends are the format's separators, so one inside a name would split a field or a
  // line.
  auto clean = [](std::string_view s) {
    std::string out;
    for (char c : s) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    return out;
  };
  // Keeps the name a single path component: object Disk/IO from publisher app gives
  // Disk_IO.app.counters.
  auto fileSafe = [](std::string_view s) {
    std::string out;
    for (char c : s) out += (c == '/' || c == '\0' || c == '\\') ? '_' : c;
    return out;
  };
  if (object.empty() || publisher.empty()) return err::kInvalidParameter;
  std::ostringstream o;
  // 17 significant digits let a double survive the trip through text unchanged.
  o.precision(17);
  o << "object\t" << clean(object) << '\t' << (hasInstances ? "instances" : "single") << '\t' << ::getpid()
    << '\n';
  for (const auto& c : counters)
    o << "counter\t" << clean(c.name) << '\t' << (c.rate ? "rate" : "raw") << '\n';
  for (const auto& s : samples) {
    o << "sample\t" << clean(hasInstances ? s.instance : std::string_view());
    for (double v : s.values) o << '\t' << v;
    o << '\n';
  }
  std::string name = fileSafe(object) + "." + fileSafe(publisher) + ".counters";
  if (name[0] == '.') name = "_" + name;
  return os::fs::writeFileAtomic(perfDir() + "/" + name, o.str());
}
}  // namespace os::perf
