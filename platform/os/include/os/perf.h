// Performance data: objects, counters and instances sampled from /proc and statvfs, plus objects that
// programs publish (files under root/perf) or provide in-process. Enumeration follows the size protocol of
// the suite's callers: too small a buffer gives kMoreData and the length needed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/err.h"

namespace os::perf {
inline constexpr std::uint32_t kOk = 0, kMoreData = 0x800007D2, kNoMachine = 0x800007D0, kNoData = 0x800007D5,
                               kInvalidData = 0xC0000BC6, kNoObject = 0xC0000BB8,
                               kInvalidArgument = 0xC0000BBD, kNoMemory = 0xC0000BBB,
                               kInsufficientBuffer = 0xC0000BC2;
inline constexpr std::uint32_t kNoInstance = 0xC0000A01, kNoCounter = 0xC0000A02, kBadPath = 0xC0000A03;
inline constexpr std::uint32_t kDetailWizard = 400;

// Lists are NUL-terminated names ended by an empty name; lengths count bytes with the final NUL.
OS_API std::uint32_t enumObjects(const char* machine, char* list, std::uint32_t* length, std::uint32_t detail,
                                 bool refresh);
OS_API std::uint32_t enumObjectItems(const char* machine, std::string_view object, char* counters,
                                     std::uint32_t* counterLength, char* instances,
                                     std::uint32_t* instanceLength, std::uint32_t detail);
struct Items {
  std::vector<std::string> counters, instances;
  bool hasInstances = false;
};
OS_API std::vector<std::string> objectNames();
OS_API std::uint32_t objectItems(std::string_view object, Items& out);
// The counter names of an object alone (kOk, or kNoObject): its instances are not sampled, which for the
// Process and Thread objects means reading every process of the machine.
OS_API std::uint32_t objectCounters(std::string_view object, std::vector<std::string>& out);
// True for null, "", the computer name or "\\" + it (case-insensitive).
OS_API bool isLocalMachine(const char* machine);

class OS_API Query {
 public:
  Query();
  ~Query();
  Query(Query&&) noexcept;
  Query& operator=(Query&&) noexcept;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  static std::uint32_t open(Query& out);
  // "\OBJ(INST)\COUNTER" or "\OBJ\COUNTER", optionally after "\\MACHINE".
  std::uint32_t addCounter(std::string_view path, std::uint32_t& counter);
  std::uint32_t collect();
  // Raw counters at once; a rate gives kInvalidData until its second sample.
  std::uint32_t value(std::uint32_t counter, double& out) const;
  void close();
  bool valid() const { return static_cast<bool>(impl_); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Performance data as one binary block ("Global" or blank-separated object indexes); a size below the block
// gives 234 with the size needed stored.
OS_API Result readBlock(std::string_view valueName, void* buffer, std::uint32_t* size);
// Index and name of every object and counter (catalogue indexes fixed, others from 1000 upward, even).
OS_API std::vector<std::pair<std::uint32_t, std::string>> nameIndex();

struct CounterDef {
  std::string name;
  bool rate = false;  // per second between two samples
};
struct Sample {
  std::string instance;
  std::vector<double> values;  // raw values, one per counter
};
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string object() const = 0;
  virtual std::vector<CounterDef> counters() const = 0;
  virtual bool hasInstances() const = 0;
  virtual std::vector<Sample> sample() = 0;
};
OS_API void registerProvider(std::shared_ptr<Provider>);
OS_API void unregisterProvider(std::string_view object);
// Rewrites root/perf/<object>.<publisher>.counters; the object lives while this process does.
OS_API Result publish(std::string_view object, std::string_view publisher, const std::vector<CounterDef>&,
                      bool hasInstances, const std::vector<Sample>&);
}  // namespace os::perf
