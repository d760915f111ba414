/*
 * Keeps the registered processes of each partition: a map from partition number to a shared list,
 * which holds shared records of name and process id. Registration goes through the map, which
 * creates a partition's list at first use and hands the process on to it. Each list keeps running
 * totals of the text lengths of its names and ids, which must change together with its records.
 * Both containers carry one built-in cursor for getFirst and getNext, so two walks over the same
 * object disturb each other.
 */
#include "hvrt/quilloProcess.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
// Counts the characters of the decimal text, a minus sign included: 1234 gives 4, -5 gives 2.
int digits(long long v) {
  return static_cast<int>(std::to_string(v).size());
}
// out must have room for 512 bytes: at most 511 are taken and a NUL is added. A null path gives an
// empty one.
void copyLogFile(char* out, const char* in) {
  const std::size_t n = in ? strnlen(in, 511) : 0;
  if (n) std::memcpy(out, in, n);
  out[n] = 0;
}
}  // namespace

HVProcessList::HVProcessList(const char* file, int level)
    : logLevel(level), cursor(end()), totalProcessNameSize(0), totalPIDSize(0) {
  copyLogFile(logFile, file);
  message[0] = 0;
}

// Copies the pointers, so both lists share the records. The cursor starts at this list's own end,
// because an iterator of the other list cannot walk this one.
HVProcessList::HVProcessList(const HVProcessList& o)
    : std::list<std::shared_ptr<PROCESS_INFO>>(o),
      logLevel(o.logLevel),
      cursor(end()),
      totalProcessNameSize(o.totalProcessNameSize),
      totalPIDSize(o.totalPIDSize) {
  std::memcpy(logFile, o.logFile, sizeof logFile);
  std::memcpy(message, o.message, sizeof message);
}

HVProcessList& HVProcessList::operator=(const HVProcessList& o) {
  if (this == &o) return *this;
  std::list<std::shared_ptr<PROCESS_INFO>>::operator=(o);
  std::memcpy(logFile, o.logFile, sizeof logFile);
  logLevel = o.logLevel;
  std::memcpy(message, o.message, sizeof message);
  cursor = end();
  totalProcessNameSize = o.totalProcessNameSize;
  totalPIDSize = o.totalPIDSize;
  return *this;
}

HVProcessList::~HVProcessList() {
  clearList();
}

// The format must take a string and then an int, as the number is narrowed to int before the call.
// Text too long for message is cut off, and below level 2 message keeps its old content.
void HVProcessList::log(const char* format, const std::string& name, long long number) {
  if (logLevel < 2) return;
  std::snprintf(message, sizeof message, format, name.c_str(), static_cast<int>(number));
  LogMessage(message, logFile);
}

// An id is not checked for duplicates, so it can be listed more than once. When memory runs out
// the result is -1 and the totals are unchanged, because they are raised only after push_back has
// succeeded. The name "abc" with id 42 adds 4 and 3.
int HVProcessList::addProcess(const std::string& name, std::uint32_t pid) {
  std::shared_ptr<PROCESS_INFO> rec;
  try {
    rec = std::make_shared<PROCESS_INFO>(PROCESS_INFO{name, pid});
    push_back(rec);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  totalProcessNameSize += static_cast<int>(name.size()) + 1;
  totalPIDSize += digits(pid) + 1;
  log("Process registered: %s, %d\n", name, pid);
  return 0;
}

// Takes out the first record with this id and subtracts what addProcess added for it; an unknown
// id changes nothing. The record is needed for the totals and the log line, so erase comes after
// both.
void HVProcessList::removeProcess(std::uint32_t pid) {
  for (auto it = begin(); it != end(); ++it) {
    if ((*it)->pid != pid) continue;
    totalProcessNameSize -= static_cast<int>((*it)->name.size()) + 1;
    totalPIDSize -= digits(pid) + 1;
    log("Process deregistered: %s, %d\n", (*it)->name, pid);
    const bool onCursor = it == cursor;
    auto next = erase(it);
    // erase invalidates the iterator of the removed record, so a cursor standing on it has to move
    // to the following one.
    if (onCursor) cursor = next;
    return;
  }
}

// Returns the number of matches; *pid gets the id of the last match in list order, or 0 if there
// is none.
int HVProcessList::findInstance(const std::string& name, std::uint32_t* pid) {
  int n = 0;
  std::uint32_t last = 0;
  for (const auto& r : *this) {
    if (!os::text::iequal(r->name, name)) continue;
    ++n;
    last = r->pid;
    log("Process instance found: %s, %d\n", r->name, r->pid);
  }
  if (pid) *pid = last;
  return n;
}

// Gives null, not an empty vector, when nothing matches. *size is not the number of ids but their
// length as text with one extra character each: ids 7 and 1234 give 2 + 5 = 7.
std::unique_ptr<std::vector<std::uint32_t>> HVProcessList::findAllInstances(const std::string& name,
                                                                            int* size) {
  std::unique_ptr<std::vector<std::uint32_t>> ids;
  int total = 0;
  for (const auto& r : *this) {
    if (!os::text::iequal(r->name, name)) continue;
    if (!ids) ids = std::make_unique<std::vector<std::uint32_t>>();
    ids->push_back(r->pid);
    total += digits(r->pid) + 1;
    log("Process instances: %s, %d\n", r->name, r->pid);
  }
  if (size) *size = total;
  return ids;
}

bool HVProcessList::getProcessName(std::uint32_t pid, std::string& name) {
  for (const auto& r : *this) {
    if (r->pid != pid) continue;
    name = r->name;
    log("Process name for id: %s, %d\n", r->name, pid);
    return true;
  }
  return false;
}

bool HVProcessList::instanceExists(const std::string& name, std::uint32_t pid) {
  for (const auto& r : *this) {
    if (r->pid == pid && os::text::iequal(r->name, name)) {
      log("Process instance exists: %s, %d\n", r->name, pid);
      return true;
    }
  }
  return false;
}

PROCESS_INFO* HVProcessList::getFirst() {
  cursor = begin();
  return cursor == end() ? nullptr : cursor->get();
}

PROCESS_INFO* HVProcessList::getNext() {
  // The end position must not be advanced, so after the last record this keeps returning null
  // until getFirst starts again.
  if (cursor == end()) return nullptr;
  ++cursor;
  return cursor == end() ? nullptr : cursor->get();
}

void HVProcessList::clearList() {
  clear();
  cursor = end();
  totalProcessNameSize = 0;
  totalPIDSize = 0;
}

HVPartitionMap::HVPartitionMap(const char* file, int level)
    : logLevel(level), totalPartitionSize(0), cursor(end()) {
  copyLogFile(logFile, file);
  message[0] = 0;
}

// The copy shares the lists themselves: a process added through one map to a partition both know
// is seen through the other.
HVPartitionMap::HVPartitionMap(const HVPartitionMap& o)
    : std::map<int, std::shared_ptr<HVProcessList>>(o),
      logLevel(o.logLevel),
      totalPartitionSize(o.totalPartitionSize),
      cursor(end()) {
  std::memcpy(logFile, o.logFile, sizeof logFile);
  std::memcpy(message, o.message, sizeof message);
}

HVPartitionMap& HVPartitionMap::operator=(const HVPartitionMap& o) {
  if (this == &o) return *this;
  std::map<int, std::shared_ptr<HVProcessList>>::operator=(o);
  std::memcpy(logFile, o.logFile, sizeof logFile);
  logLevel = o.logLevel;
  std::memcpy(message, o.message, sizeof message);
  totalPartitionSize = o.totalPartitionSize;
  cursor = end();
  return *this;
}

HVPartitionMap::~HVPartitionMap() {
  // An exception that left a destructor would end the program.
  try {
    clearList();
  } catch (...) {
  }
}

int HVPartitionMap::registerProcess(int partition, const std::string& name, std::uint32_t pid) {
  auto it = find(partition);
  if (it == end()) {
    try {
      // The new list takes over the log file and level the map has at this moment.
      it = emplace(partition, std::make_shared<HVProcessList>(logFile, logLevel)).first;
    } catch (const std::bad_alloc&) {
      return -1;
    }
    if (logLevel >= 2) {
      std::snprintf(message, sizeof message, "Partition added: %d\n", partition);
      LogMessage(message, logFile);
    }
  } else if (logLevel >= 2) {
    std::snprintf(message, sizeof message, "Partition found: %d\n", partition);
    LogMessage(message, logFile);
  }
  if (it->second->addProcess(name, pid) != 0) return -1;
  totalPartitionSize = (digits(partition) + 1) * it->second->Size();
  return 0;
}

void HVPartitionMap::deregisterProcess(int partition, std::uint32_t pid) {
  auto it = find(partition);
  if (it != end()) it->second->removeProcess(pid);
}

HVProcessList* HVPartitionMap::GetProcessList(int partition) {
  auto it = find(partition);
  return it == end() ? nullptr : it->second.get();
}

int HVPartitionMap::findInstance(int partition, const std::string& name, std::uint32_t* pid) {
  auto it = find(partition);
  if (it == end()) {
    // An unknown partition answers just like a known one without a match.
    if (pid) *pid = 0;
    return 0;
  }
  return it->second->findInstance(name, pid);
}

int HVPartitionMap::findInstance(const std::string& name, std::uint32_t* pid) {
  int n = 0;
  std::uint32_t last = 0;
  for (auto& [partition, list] : *this) {
    std::uint32_t id = 0;
    const int k = list->findInstance(name, &id);
    // A list without a match reports 0, which must not replace an id from an earlier partition.
    // The map runs in ascending order, so the id comes from the highest partition number that
    // matches.
    if (k > 0) last = id;
    n += k;
  }
  if (pid) *pid = last;
  return n;
}

HVProcessList* HVPartitionMap::getFirst(int* partition) {
  cursor = begin();
  if (cursor == end()) return nullptr;
  if (partition) *partition = cursor->first;
  return cursor->second.get();
}

// *partition is written only together with a returned list; at the end it keeps its last value.
HVProcessList* HVPartitionMap::getNext(int* partition) {
  if (cursor == end()) return nullptr;
  ++cursor;
  if (cursor == end()) return nullptr;
  if (partition) *partition = cursor->first;
  return cursor->second.get();
}

int HVPartitionMap::getTotalProcessNameSize() const {
  int n = 0;
  for (const auto& [p, l] : *this) n += l->getTotalProcessNameSize();
  return n;
}

int HVPartitionMap::getTotalPIDSize() const {
  int n = 0;
  for (const auto& [p, l] : *this) n += l->getTotalPIDSize();
  return n;
}

void HVPartitionMap::clearList() {
  HV_GUARD_BEGIN
  clear();
  cursor = end();
  HV_GUARD_END
}
