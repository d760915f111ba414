// Queries of the performance data: enumeration of objects, counters and instances under the size protocol of
// the callers, and counter queries that turn two samples into rates and percentages.
#include <algorithm>
#include <cstring>
#include <map>

#include "os/sys.h"
#include "os/text.h"
#include "perf_internal.h"

namespace os::perf {
using namespace detail;

namespace {
// Answers callers from fresh source lists: names go out as null-terminated strings closed by an
// extra null, and values come from counters added to a Query. fillList reports the needed size
// when the buffer is absent or short; it only ever sets `more`, so one flag can serve several
// lists. A Query is opened, given counters by path, then collected; value reads the stored samples
// without taking new ones. Raw counters need one successful collect, rates and percentages two.
// Entries store names, not pointers, because each collect rebuilds the sources.
std::uint32_t fillList(const std::vector<std::string>& names, char* buffer, std::uint32_t* length,
                       bool& more) {
  // Counts each name with its null, plus the closing one: ab and c need 1 + 3 + 2 = 6 bytes. An
  // empty list still takes two nulls.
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
  if (names.empty()) *p = 0;
  *length = static_cast<std::uint32_t>(need);
  return kOk;
}
}  // namespace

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

// Takes no sample, unlike objectItems, which must sample an object with instances to learn their
// names.
std::uint32_t objectCounters(std::string_view object, std::vector<std::string>& out) {
  auto all = allSources();
  const Source* s = findSource(all, object);
  if (!s) return kNoObject;
  out.clear();
  for (const auto& c : s->counters) out.push_back(c.name);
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
  // Both lists are tried before any result is returned, so one call reports both sizes. If just
  // one fits, it is filled, yet the result is kMoreData.
  std::uint32_t a = fillList(items.counters, counters, counterLength, more);
  std::uint32_t b = fillList(items.instances, instances, instanceLength, more);
  if (a == kNoMemory || b == kNoMemory) return kNoMemory;
  return more ? kMoreData : kOk;
}

struct Query::Impl {
  // One added counter with its last two samples. Its position in entries is the handle callers
  // hold, so entries may be appended but not removed or reordered.
  struct Entry {
    std::string object, instance;
    std::size_t counter = 0;
    Kind kind = Kind::Raw;
    bool hasCur = false, hasPrev = false, vanished = false;
    double cur = 0, prev = 0, curBase = 0, prevBase = 0, curTime = 0, prevTime = 0;
  };
  std::vector<Entry> entries;
  // Instance names seen when counters were added: adding many counters samples each object once.
  std::map<std::string, std::pair<double, std::vector<std::string>>> known;
};

// Defined here, where Impl is complete, because destroying a std::unique_ptr needs the full type.
Query::Query() = default;
Query::~Query() = default;
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;

std::uint32_t Query::open(Query& out) {
  out.impl_ = std::make_unique<Impl>();
  return kOk;
}

void Query::close() {
  impl_.reset();
}

std::uint32_t Query::addCounter(std::string_view path, std::uint32_t& counter) {
  if (!impl_) return kInvalidArgument;
  if (path.substr(0, 2) == "\\\\") {
    auto slash = path.find('\\', 2);
    if (slash == std::string_view::npos) return kBadPath;
    if (!isLocalMachine(std::string(path.substr(0, slash)).c_str())) return kNoMachine;
    path.remove_prefix(slash);
  }
  if (path.empty() || path[0] != '\\') return kBadPath;
  // Splitting at the last backslash leaves earlier ones to the instance name. From
  // \Process(a(b))\ID Process the object part is Process(a(b)); cutting at its first parenthesis
  // and dropping the final one gives object Process and instance a(b).
  const auto last = path.rfind('\\');
  if (last == 0 || last + 1 >= path.size()) return kBadPath;
  std::string_view objectPart = path.substr(1, last - 1), counterName = path.substr(last + 1), instance;
  if (!objectPart.empty() && objectPart.back() == ')') {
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
    // A miss samples again even if the list is fresh, so an instance that has just started is
    // found; a hit is trusted for one second. A new map entry is empty and therefore always
    // sampled.
    if (it == known.second.end() || now - known.first > 1.0) {
      known.second.clear();
      for (auto& i : s->sample().instances) known.second.push_back(std::move(i.name));
      known.first = now;
      // Clearing the list invalidated the old iterator, so the search must run again.
      it = find();
    }
    if (it == known.second.end()) return kNoInstance;
    e.instance = *it;
  }
  impl_->entries.push_back(std::move(e));
  counter = static_cast<std::uint32_t>(impl_->entries.size() - 1);
  return kOk;
}

std::uint32_t Query::collect() {
  if (!impl_) return kInvalidArgument;
  auto all = allSources();
  // Each object is sampled at most once per collect, so its counters share one time and can be
  // compared with each other.
  std::map<std::string, Snapshot> snaps;
  for (auto& e : impl_->entries) {
    const Source* s = findSource(all, e.object);
    if (!s) {
      // The stored samples stay as they are. If the object returns, the next difference spans the
      // whole gap, with its matching time.
      e.vanished = true;
      continue;
    }
    auto it = snaps.find(e.object);
    if (it == snaps.end()) it = snaps.emplace(e.object, s->sample()).first;
    const Snapshot& snap = it->second;
    auto in = std::find_if(snap.instances.begin(), snap.instances.end(), [&](const Instance& i) {
      return s->hasInstances ? os::text::asciiEqual(i.name, e.instance) : true;
    });
    if (in == snap.instances.end() || e.counter >= in->values.size()) {
      e.vanished = true;
      continue;
    }
    e.vanished = false;
    // The old sample must move to prev before cur is overwritten, value, base and time together,
    // or differences would mix two samples.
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

std::uint32_t Query::value(std::uint32_t counter, double& out) const {
  out = 0;
  if (!impl_ || counter >= impl_->entries.size()) return kInvalidArgument;
  const auto& e = impl_->entries[counter];
  // Tested before hasCur, so a counter missing from its very first collect reports kNoInstance,
  // not kNoData.
  if (e.vanished) return kNoInstance;
  if (!e.hasCur) return kNoData;
  if (e.kind == Kind::Raw) {
    out = e.cur;
    return kOk;
  }
  if (!e.hasPrev) return kInvalidData;
  const double dv = e.cur - e.prev;
  if (e.kind == Kind::PerSec) {
    const double dt = e.curTime - e.prevTime;
    // From 100 at 10 s to 160 at 12 s gives 60 / 2 = 30 per second. A counter that went backwards,
    // as after a restart, gives 0 instead of a negative rate.
    out = dt > 0 && dv > 0 ? dv / dt : 0;
  } else {
    const double db = e.curBase - e.prevBase;
    // The base replaces time as the divisor: a rise of 50 while the base rises by 200 gives 25
    // percent.
    out = db > 0 && dv > 0 ? 100.0 * dv / db : 0;
  }
  return kOk;
}
}  // namespace os::perf
