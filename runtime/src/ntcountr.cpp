/*
 * Keeps a process-wide table of performance objects, their instances and counters, and samples
 * values through os::perf. InitializeNTCounter fills in the object names and must come first;
 * counter names and instances are read when a call first needs them and stay cached until
 * CleanupNTCounter. GetCounterValue goes from object to instance to counter, builds a path and
 * reads it through a query kept in the counter's record. Names are upper-cased before they are
 * stored or looked up, so letter case does not matter.
 */
#include "hvrt/ntcountr.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/perf.h"
#include "os/text.h"

namespace {
constexpr int kOk = 0, kNotFilled = 505, kEmpty = 506, kMissingName = 508, kNoDataYet = 509, kNoObject = 511,
              kNoInstance = 517, kCut = 234;

// The query is null until the first read and is then reused; id has meaning only together with
// that query. The unique_ptr makes the record movable but not copyable.
struct NTCounterRecord {
  std::string counter, instance, object, path;
  std::unique_ptr<os::perf::Query> query;
  std::uint32_t id = 0;
  std::uint32_t status = 0;
};
struct NTInstanceRecord {
  std::string name, object;
  std::vector<NTCounterRecord> counters;
};
// The flags tell what has been read so far. An object without instances sets noInstances and holds
// its counters in defaultInstance; otherwise each entry of instances has its own set.
struct NTObjectRecord {
  bool instancesRead = false, noInstances = false, counterNamesRead = false;
  std::string name;
  std::vector<NTInstanceRecord> instances;
  NTInstanceRecord defaultInstance;
  std::vector<std::string> counterNames;
};

struct Table {
  std::map<std::string, NTObjectRecord> objects;
  std::uint32_t trace = 0;
  std::optional<std::string> machine;
};
Table& table() {
  static Table t;
  return t;
}

// Null selects the local machine. The pointer goes into the table's string, so it must not be kept
// across InitializeNTCounter or CleanupNTCounter.
const char* machineArg() {
  return table().machine ? table().machine->c_str() : nullptr;
}

void addError(NTCounterErrors* e, const std::string& text) {
  // A null or full error list drops the text. A slot takes 511 bytes and the terminator, so a text
  // of 600 bytes keeps its first 511.
  if (!e || e->count < 0 || e->count >= NT_MAX_ERRORS) return;
  char* slot = e->messages[e->count];
  const std::size_t n = std::min<std::size_t>(text.size(), 511);
  std::memcpy(slot, text.data(), n);
  slot[n] = 0;
  ++e->count;
}

// Splits zero-terminated strings that follow each other up to an empty one: A, 0, B, C, 0, 0 gives
// A and BC. The bounds checks end the scan if the closing zero is absent.
std::vector<std::string> splitList(const std::vector<char>& buf) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < buf.size() && buf[i] != 0) {
    std::size_t end = i;
    while (end < buf.size() && buf[end] != 0) ++end;
    out.emplace_back(buf.data() + i, end - i);
    i = end + 1;
  }
  return out;
}

// Asks for an object's items twice: sizes first, then the lists. false when the layer fails.
bool readItems(const std::string& object, std::vector<std::string>& counters,
               std::vector<std::string>& instances) {
  std::uint32_t cl = 0, il = 0;
  std::uint32_t r =
      os::perf::enumObjectItems(machineArg(), object, nullptr, &cl, nullptr, &il, os::perf::kDetailWizard);
  if (r != os::perf::kOk && r != os::perf::kMoreData) return false;
  // A list that grew between the two calls (a process started) is asked for again with its new size.
  std::vector<char> c, i;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The extra byte leaves a zero after the data even when the reported length is filled
    // completely. If the fifth attempt still answers kMoreData, the read fails.
    c.assign(cl + 1, 0);
    i.assign(il + 1, 0);
    r = os::perf::enumObjectItems(machineArg(), object, c.data(), &cl, i.data(), &il,
                                  os::perf::kDetailWizard);
    if (r != os::perf::kMoreData) break;
  }
  if (r != os::perf::kOk) return false;
  for (auto& n : splitList(c)) counters.push_back(os::text::upper(n));
  for (auto& n : splitList(i)) instances.push_back(os::text::upper(n));
  return true;
}

// The names alone: listing them for the console must not sample every instance of every object.
void readCounterNames(NTObjectRecord& o) {
  if (o.counterNamesRead) return;
  // The names call below takes no machine argument. For a remote machine the list stays empty
  // until readInstances fills it.
  if (!os::perf::isLocalMachine(machineArg())) return;
  std::vector<std::string> counters;
  if (os::perf::objectCounters(o.name, counters) != os::perf::kOk) return;
  o.counterNames.clear();
  for (auto& n : counters) o.counterNames.push_back(os::text::upper(n));
  o.counterNamesRead = true;
}

NTInstanceRecord makeInstance(const std::string& name, const std::string& object,
                              const std::vector<std::string>& counters) {
  NTInstanceRecord in{name, object, {}};
  for (const auto& c : counters) in.counters.push_back(NTCounterRecord{c, name, object, {}, nullptr, 0, 0});
  return in;
}

void readInstances(NTObjectRecord& o) {
  // The list is taken from the layer once; later calls reuse it even if instances have come or
  // gone since.
  if (o.instancesRead) return;
  std::vector<std::string> counters, instances;
  if (!readItems(o.name, counters, instances)) return;
  o.instances.clear();
  o.defaultInstance.counters.clear();
  if (!o.counterNamesRead) {
    o.counterNames = counters;
    o.counterNamesRead = true;
  }
  if (!instances.empty()) {
    for (const auto& n : instances) o.instances.push_back(makeInstance(n, o.name, counters));
  } else {
    o.noInstances = true;
    o.defaultInstance = makeInstance("", o.name, counters);
  }
  // Set last, so that a failed read, which returns above, is tried again by the next call.
  o.instancesRead = true;
}

NTObjectRecord* findObject(const char* name) {
  if (!name) return nullptr;
  auto it = table().objects.find(os::text::upper(name));
  return it == table().objects.end() ? nullptr : &it->second;
}

// Expects c.path to be set. If the counter cannot be added, the query is dropped so that the next
// read opens it anew, while status keeps the reason.
void openCounter(NTCounterRecord& c) {
  c.query = std::make_unique<os::perf::Query>();
  os::perf::Query::open(*c.query);
  c.status = c.query->addCounter(c.path, c.id);
  if (c.status != os::perf::kOk) c.query.reset();
}

double readCounter(NTCounterRecord& c) {
  if (!c.query) openCounter(c);
  if (!c.query) return 0;
  c.query->collect();
  double v = 0;
  c.status = c.query->value(c.id, v);
  // Zero stands for a failure as well as for a true zero; GetCounterValue tells them apart by
  // c.status.
  return c.status == os::perf::kOk ? v : 0;
}
}  // namespace

int InitializeNTCounter(std::uint32_t trace, void*, NTCounterErrors* errors, const char* machine) {
  HV_GUARD_BEGIN
  Table& t = table();
  t.trace = trace;
  if (trace) std::printf("Initiating data collection for system:%s\n", machine ? machine : "LOCAL");
  t.machine = machine ? std::optional<std::string>(machine) : std::nullopt;
  std::uint32_t len = 0;
  int call = 1;
  // Without a buffer this call only learns the length, so kMoreData is a normal answer. In the
  // error text, call tells whether sizing (1) or listing (2) was the last step.
  std::uint32_t r = os::perf::enumObjects(machineArg(), nullptr, &len, os::perf::kDetailWizard, true);
  std::vector<char> buf;
  if (r == os::perf::kOk || r == os::perf::kMoreData) {
    call = 2;
    buf.assign(len + 1, 0);
    r = os::perf::enumObjects(machineArg(), buf.data(), &len, os::perf::kDetailWizard, false);
  }
  std::vector<std::string> names = r == os::perf::kOk ? splitList(buf) : std::vector<std::string>{};
  if (names.empty()) {
    addError(errors, "Failed to Initialize NT Counter interface");
    char msg[700];
    std::snprintf(msg, sizeof msg, "Error: 0x%lX  Call: %d  Computer: '%s'", static_cast<unsigned long>(r),
                  call, machine ? machine : "Local");
    addError(errors, msg);
    return kNotFilled;
  }
  for (const auto& n : names) {
    std::string key = os::text::upper(n);
    // A repeated call adds new names only; known objects keep their cached lists and open queries.
    if (t.objects.count(key)) continue;
    NTObjectRecord rec;
    rec.name = key;
    t.objects.emplace(key, std::move(rec));
  }
  return kOk;
  HV_GUARD_END
}

int CleanupNTCounter(void) {
  HV_GUARD_BEGIN
  table().objects.clear();
  table().machine.reset();
  return kOk;
  HV_GUARD_END
}

int GetObjectCount(std::int32_t* count, NTCounterErrors* errors) {
  HV_GUARD_BEGIN
  const auto n = static_cast<std::int32_t>(table().objects.size());
  if (count) *count = n;
  if (n == 0) {
    addError(errors, "Failed. GetObjectCount");
    return kEmpty;
  }
  return kOk;
  HV_GUARD_END
}

int GetObjectNames(std::int32_t* count, NTObjectCounters* records, std::int32_t capacity,
                   NTCounterErrors* errors) {
  HV_GUARD_BEGIN
  Table& t = table();
  const auto n = static_cast<std::int32_t>(t.objects.size());
  if (t.trace) std::printf("\nNumber of Objects =%d", n);
  if (count) *count = n;
  if (n == 0) {
    addError(errors, "Failed to get Object Name");
    return kEmpty;
  }
  std::int32_t written = 0;
  for (auto& [key, o] : t.objects) {
    // With 80 objects and room for 50, the first 50 in key order are written, count ends at 50 and
    // kCut is returned. Null records count as no room, so count becomes 0.
    if (!records || written >= capacity) break;
    readCounterNames(o);
    NTObjectCounters& r = records[written++];
    os::text::copyTo(r.name, o.name);
    r.count = static_cast<std::int32_t>(std::min<std::size_t>(o.counterNames.size(), NT_MAX_COUNTERS));
    for (std::int32_t i = 0; i < r.count; ++i)
      os::text::copyTo(r.counters[i], o.counterNames[static_cast<std::size_t>(i)]);
    if (t.trace)
      std::printf("\n\tNumber of Counters in Object=%d\n\tName of Object=%s", r.count, o.name.c_str());
  }
  if (written < n) {
    if (count) *count = written;
    addError(errors, "GetObjectNames: the list was cut at the caller's capacity");
    return kCut;
  }
  return kOk;
  HV_GUARD_END
}

int GetObjectCounters(std::int32_t* count, const char* object, char (*names)[512], std::int32_t capacity) {
  HV_GUARD_BEGIN
  NTObjectRecord* o = findObject(object);
  if (!o) return -1;
  readCounterNames(*o);
  std::int32_t written = 0;
  for (const auto& c : o->counterNames) {
    if (!names || written >= capacity) break;
    os::text::copyTo(names[written++], 512, c);
  }
  if (count) *count = written;
  // An object without counter names gives kOk and a count of 0; kCut means that names remain which
  // did not fit.
  return written < static_cast<std::int32_t>(o->counterNames.size()) ? kCut : kOk;
  HV_GUARD_END
}

namespace {
// The object with its instances read afresh, their number in *count; null when it has none, with the
// failure added to the errors.
NTObjectRecord* withInstances(const char* object, std::uint32_t* count, NTCounterErrors* errors,
                              const char* failure) {
  NTObjectRecord* o = findObject(object);
  if (o) readInstances(*o);
  const std::uint32_t n = o ? static_cast<std::uint32_t>(o->instances.size()) : 0;
  // The count is stored before the check, so the caller gets 0 for an unknown object, a failed
  // read or an object without instances.
  if (count) *count = n;
  if (n == 0) {
    addError(errors, failure);
    return nullptr;
  }
  return o;
}
}  // namespace

int GetObjectInstances(const char* object, std::uint32_t* count, char (*names)[64], std::uint32_t capacity,
                       NTCounterErrors* errors) {
  HV_GUARD_BEGIN
  NTObjectRecord* o = withInstances(object, count, errors, "Failed. getObjectInstance");
  if (!o) return kNoInstance;
  const auto n = static_cast<std::uint32_t>(o->instances.size());
  std::uint32_t written = 0;
  for (const auto& in : o->instances) {
    if (!names || written >= capacity) break;
    os::text::copyTo(names[written++], 64, in.name);
  }
  if (written < n) {
    if (count) *count = written;
    addError(errors, "GetObjectInstances: the list was cut at the caller's capacity");
    return kCut;
  }
  return kOk;
  HV_GUARD_END
}

int GetObjectInstanceCount(const char* object, std::uint32_t* count, NTCounterErrors* errors) {
  HV_GUARD_BEGIN
  if (!withInstances(object, count, errors, "Failed to get Object's instance count")) return kNoInstance;
  return kOk;
  HV_GUARD_END
}

int GetCounterValue(const char* object, const char* instance, const char* counter, double* value,
                    NTCounterErrors* errors) {
  HV_GUARD_BEGIN
  if (value) *value = 0;
  if (!object || !*object || !counter || !*counter) {
    addError(errors, "GetCounterValue: Object and Counter name are required parameters.");
    return kMissingName;
  }
  NTObjectRecord* o = findObject(object);
  if (!o) {
    addError(errors, "Failed to get Counter Object");
    return kNoObject;
  }
  readInstances(*o);
  NTInstanceRecord* in = nullptr;
  if (instance && *instance) {
    const std::string name = os::text::upper(instance);
    for (auto& i : o->instances)
      if (i.name == name) in = &i;
    if (!in) {
      // A name missing from the list, such as a process started after it was read, gets a record
      // of its own; whether it exists shows when the counter is read.
      o->instances.push_back(makeInstance(name, o->name, o->counterNames));
      in = &o->instances.back();
    }
  } else if (o->noInstances) {
    in = &o->defaultInstance;
  }
  // No instance is set when the caller named none and the object has some, or when its instances
  // could not be read.
  if (!in) {
    addError(errors, "Failed to get count value");
    return kNoInstance;
  }
  const std::string cname = os::text::upper(counter);
  NTCounterRecord* c = nullptr;
  for (auto& r : in->counters)
    if (r.counter == cname) c = &r;
  if (!c) {
    in->counters.push_back(NTCounterRecord{cname, in->name, o->name, {}, nullptr, 0, 0});
    // Taken after push_back, which may move the records to new memory.
    c = &in->counters.back();
  }
  // Object PROCESS, instance INIT and counter THREADS give \PROCESS(INIT)\THREADS; the default
  // instance leaves the parentheses empty. The path must stand before readCounter, which opens the
  // query with it.
  c->path = "\\" + c->object + "(" + c->instance + ")\\" + c->counter;
  const double v = readCounter(*c);
  if (value) *value = v;
  if (v != 0) return kOk;
  // A zero is a valid value when the status is good. Otherwise kNoDataYet means that the counter
  // gave no usable sample this time, and other failures become kNoObject.
  if (c->status == os::perf::kOk) return kOk;
  if (c->status == os::perf::kNoData || c->status == os::perf::kInvalidData) return kNoDataYet;
  return kNoObject;
  HV_GUARD_END
}

// The monitor-list and interval calls from here on ignore their arguments, change nothing and
// return 0; values are sampled when GetCounterValue is called.
int AddObjectToMonitorList(const char*, const char*, const char*, int, int, NTCounterErrors*) {
  return 0;
}
int RemoveObjectFromMonitorList(const char*, const char*, const char*, NTCounterErrors*) {
  return 0;
}
int EnableObjectOnMonitorList(const char*, const char*, const char*) {
  return 0;
}
int DisableObjectOnMonitorList(const char*, const char*, const char*) {
  return 0;
}
int UpdateGlobalInterval(int) {
  return 0;
}
int UpdateObjectInterval(const char*, const char*, const char*, int) {
  return 0;
}
