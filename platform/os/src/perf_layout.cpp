// The performance data as one binary block: the indexes of object and counter names, and the layout of the
// objects' definitions, instances and counter blocks in little-endian order.
#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "os/text.h"
#include "perf_internal.h"

namespace os::perf {
using namespace detail;

namespace {
// Turns samples into a self-describing block: a 40-byte header, then for each chosen object its
// definition, counter descriptions and values, with objects and counters named only by number.
// readBlock gathers the sources, has indexesFor number their names, picks the objects asked for
// and lets appendObject add each to one growing byte vector. nameIndex returns the number-to-name
// table from the same numbering, which a reader needs to decode a block. Records are addressed by
// offset, not pointer, because the vector reallocates as it grows, and lengths are patched in once
// the data behind them is written.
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
  // Starting from a copy of the fixed table lets a provided counter called Thread Count share
  // index 46. The match is exact in case, so thread count gets a number of its own.
  std::map<std::string, std::uint32_t> m = catalogueIndexes();
  std::vector<std::string> extra;
  for (const auto& s : all) {
    if (!m.count(s.name)) extra.push_back(s.name);
    for (const auto& c : s.counters)
      if (!m.count(c.name)) extra.push_back(c.name);
  }
  // Sorting and dropping duplicates makes the numbers depend only on the set of names: new names
  // Beta, Alpha and Beta give Alpha 1000 and Beta 1002. If a name that sorts earlier appears or
  // goes, later ones shift, so these indexes hold only while the set stays the same.
  std::sort(extra.begin(), extra.end());
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  std::uint32_t next = 1000;
  for (const auto& n : extra) {
    m[n] = next;
    next += 2;
  }
  return m;
}

// Shifting out the lowest byte first gives little-endian order on any host and needs no alignment
// of `at`. The vector must already reach at + 4 bytes.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::size_t pad8(std::size_t n) {
  return (n + 7) & ~static_cast<std::size_t>(7);
}
// Clamps before the cast, since converting a double outside the target's range is undefined:
// negatives become 0, and from 1.8e19, just under 2^64, the result is all ones. Fractions are cut
// off.
std::uint64_t rawValue(double v) {
  return v <= 0 ? 0 : v >= 1.8e19 ? ~0ull : static_cast<std::uint64_t>(v);
}

// Appends one object at the end of out, sampling it on the way. Definitions, instance records and
// counter blocks all have lengths that are multiples of 8, so whatever follows them stays 8-byte
// aligned within the whole block.
void appendObject(std::vector<std::uint8_t>& out, const Source& s, std::uint32_t index,
                  const std::map<std::string, std::uint32_t>& names) {
  const std::size_t n = s.counters.size();
  // Counter block layout: values after an 8-byte head, each aligned to its size.
  std::vector<std::uint32_t> sizes(n), offsets(n);
  std::size_t at = 8;
  for (std::size_t i = 0; i < n; ++i) {
    sizes[i] = s.counters[i].name == "ID Process" ? 4 : 8;
    // Rounds the offset up to the counter's size, which must be a power of two for the mask to
    // work. Sizes 8, 4, 8 give offsets 8, 16 and 24: the second counter ends at 20, rounded up for
    // the third.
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
    // Type 0 is a raw 4-byte value, 1 a raw 8-byte value, and 2 covers both rates and percentages.
    // For type 2 the block still holds the sampled value, not a computed rate.
    put32(out, d + 8, s.counters[i].kind == Kind::Raw ? (sizes[i] == 4 ? 0 : 1) : 2);
    put32(out, d + 12, sizes[i]);
    put32(out, d + 16, offsets[i]);
  }
  auto block = [&](const std::vector<double>& values) {
    const std::size_t b = out.size();
    out.resize(b + blockLength, 0);
    put32(out, b, static_cast<std::uint32_t>(blockLength));
    // The resize zeroed the block, so counters without a value read as 0; surplus values are
    // ignored.
    for (std::size_t i = 0; i < n && i < values.size(); ++i) {
      if (sizes[i] == 4)
        put32(out, b + offsets[i], static_cast<std::uint32_t>(rawValue(values[i])));
      else
        put64(out, b + offsets[i], rawValue(values[i]));
    }
  };
  const Snapshot snap = s.sample();
  if (!s.hasInstances) {
    // All ones marks an object without instances, whose single counter block follows the
    // definition directly, zeroed if the sample is empty. A count of 0 instead means an object
    // with instances that has none now.
    put32(out, start + 20, 0xFFFFFFFFu);
    block(snap.instances.empty() ? std::vector<double>{} : snap.instances.front().values);
  } else {
    put32(out, start + 20, static_cast<std::uint32_t>(snap.instances.size()));
    const bool isProcess = s.name == "Process";
    for (const auto& in : snap.instances) {
      const std::u16string name = os::text::nativeToUtf16(in.name);
      const std::size_t nameBytes = (name.size() + 1) * 2;
      // Covers the 16-byte head, the UTF-16 name with its terminator, and padding: _Total takes 14
      // name bytes, 16 + 14 = 30, padded to 32. The terminator comes from the zero fill.
      const std::size_t length = pad8(16 + nameBytes);
      const std::size_t h = out.size();
      out.resize(h + length, 0);
      put32(out, h, static_cast<std::uint32_t>(length));
      put32(out, h + 4, 16);
      put32(out, h + 8, static_cast<std::uint32_t>(nameBytes));
      // The id is taken by position, from the fourth value, so reordering the Process counters
      // would break this field. All ones stands for no id.
      const bool hasPid = isProcess && in.name != "_Total" && in.values.size() > 3;
      put32(out, h + 12, hasPid ? static_cast<std::uint32_t>(rawValue(in.values[3])) : 0xFFFFFFFFu);
      for (std::size_t k = 0; k < name.size(); ++k) {
        out[h + 16 + 2 * k] = static_cast<std::uint8_t>(name[k] & 0xFF);
        out[h + 17 + 2 * k] = static_cast<std::uint8_t>(name[k] >> 8);
      }
      block(in.values);
    }
  }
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

Result readBlock(std::string_view valueName, void* buffer, std::uint32_t* size) {
  if (!size) return err::kInvalidParameter;
  const auto all = allSources();
  const auto names = indexesFor(all);
  std::vector<const Source*> chosen;
  const bool global = os::text::asciiEqual(valueName, "Global");
  std::vector<std::uint32_t> wanted;
  if (!global) {
    for (const std::string& w : text::splitList(valueName, kBlanks, false)) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(w.c_str(), &end, 10);
      if (end && *end == 0) wanted.push_back(static_cast<std::uint32_t>(v));
    }
  }
  for (const auto& s : all) {
    auto it = names.find(s.name);
    if (it == names.end()) continue;
    // Objects come out in the order of `all`, not of the request. Unknown indexes match nothing,
    // so a request without a match yields just the header with a count of 0.
    if (global || std::find(wanted.begin(), wanted.end(), it->second) != wanted.end()) chosen.push_back(&s);
  }
  std::vector<std::uint8_t> out(40, 0);
  const char16_t sig[] = u"PERF";
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(2 * i)] = static_cast<std::uint8_t>(sig[i]);
  put32(out, 12, 40);
  put32(out, 16, static_cast<std::uint32_t>(chosen.size()));
  put32(out, 20, 1);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Microseconds since the epoch: 5 s and 250000 ns give 5000250.
  put64(out, 24,
        static_cast<std::uint64_t>(ts.tv_sec) * 1000000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000);
  for (const Source* s : chosen) appendObject(out, *s, names.at(s->name), names);
  if (out.size() > 0xFFFFFFFFu) return err::kNotSupported;
  put32(out, 8, static_cast<std::uint32_t>(out.size()));
  const auto need = static_cast<std::uint32_t>(out.size());
  // The block is sampled and built in full even when only its size is asked for. The next call
  // samples again and may need more room, so a caller must be ready for kMoreData more than once.
  if (!buffer || *size < need) {
    *size = need;
    return err::kMoreData;
  }
  std::memcpy(buffer, out.data(), out.size());
  *size = need;
  return err::kOk;
}
}  // namespace os::perf
