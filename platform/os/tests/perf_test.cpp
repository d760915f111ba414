/*
 * Exercises the performance counters at three levels: the calls that fill caller-supplied buffers,
 * the Query object, and the raw binary block. Values that can be checked come from child processes
 * of the test program, whose pid is known, and from a provider registered inside this process. A
 * Query is used in a fixed order: open, add counters, collect, then read values, with a second
 * collect before a rate can be read. The block is decoded by hand from its offsets, so those tests
 * also pin down its layout.
 */
#include "os/perf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/sys.h"
#include "os/testing.h"
#include "os/text.h"
#include "testprog_child.h"

namespace {
class PerfTest : public ::testing::Test {
 protected:
  // Destroyed with the fixture, after the test body has ended, so the children and queries local
  // to a body are gone before it.
  os::testing::TempRoot root_;
};

// Splits a run of NUL-terminated strings that ends with an empty one: "a\0bc\0\0" gives a and bc,
// and a leading NUL gives an empty result. No length is checked, so the buffer must hold that
// final NUL.
std::vector<std::string> parseList(const char* p) {
  std::vector<std::string> out;
  while (*p) {
    out.emplace_back(p);
    p += out.back().size() + 1;
  }
  return out;
}

// An object without instances, with a plain counter that stays at zero and a rate counter that
// moves.
class Fixed : public os::perf::Provider {
 public:
  std::string object() const override { return "Ormala Quillo"; }
  std::vector<os::perf::CounterDef> counters() const override {
    return {{"1410", false}, {"Mail/sec", true}};
  }
  bool hasInstances() const override { return false; }
  // The values follow the order of counters(). The second grows by 10 with each call, so two
  // collections differ and the rate comes out above zero.
  std::vector<os::perf::Sample> sample() override { return {{"", {0, static_cast<double>(ticks += 10)}}}; }
  int ticks = 0;
};
}  // namespace

TEST_F(PerfTest, ObjectListSizeProtocol) {
  std::uint32_t len = 0;
  // A null buffer with length 0 asks only for the size needed, which comes back in len.
  EXPECT_EQ(os::perf::enumObjects(nullptr, nullptr, &len, os::perf::kDetailWizard, true),
            os::perf::kMoreData);
  ASSERT_GT(len, 2u);
  std::vector<char> buf(len);
  // One byte too few must fail as well and give back the full size, not a partial list.
  std::uint32_t shortLen = len - 1;
  EXPECT_EQ(os::perf::enumObjects(nullptr, buf.data(), &shortLen, os::perf::kDetailWizard, false),
            os::perf::kMoreData);
  EXPECT_EQ(shortLen, len);
  std::uint32_t exact = len;
  // An empty machine name means the local machine, just as null does.
  ASSERT_EQ(os::perf::enumObjects("", buf.data(), &exact, os::perf::kDetailWizard, false), os::perf::kOk);
  EXPECT_EQ(buf[len - 1], 0);
  auto names = parseList(buf.data());
  const std::vector<std::string> first = {"Processor", "Memory",      "Process",      "Thread",
                                          "System",    "LogicalDisk", "PhysicalDisk", "Network Interface"};
  // Only the first eight names and their order are fixed; other objects may follow them.
  ASSERT_GE(names.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), names.begin()));

  // The machine may be named with two leading backslashes; this computer's own name is accepted
  // and a foreign one is refused.
  std::string local = "\\\\" + os::sys::computerName();
  EXPECT_EQ(os::perf::enumObjects(local.c_str(), nullptr, &len, 0, false), os::perf::kMoreData);
  EXPECT_EQ(os::perf::enumObjects("\\\\ELSEWHERE-HOST", nullptr, &len, 0, false), os::perf::kNoMachine);
}

TEST_F(PerfTest, ItemsSizeProtocolAndInstances) {
  std::uint32_t cl = 0, il = 0;
  EXPECT_EQ(os::perf::enumObjectItems(nullptr, "processor", nullptr, &cl, nullptr, &il, 400),
            os::perf::kMoreData);
  // Both sizes come from the one call above, and the object name matches in either case.
  std::vector<char> c(cl), i(il);
  ASSERT_EQ(os::perf::enumObjectItems(nullptr, "PROCESSOR", c.data(), &cl, i.data(), &il, 400),
            os::perf::kOk);
  auto counters = parseList(c.data());
  auto instances = parseList(i.data());
  EXPECT_EQ(counters.front(), "% Processor Time");
  // One instance for each processor plus the total: 8 processors give 9 entries, with _Total last.
  EXPECT_EQ(instances.size(), std::thread::hardware_concurrency() + 1u);
  EXPECT_EQ(instances.back(), "_Total");

  // No instances: an empty list of two NULs.
  cl = il = 0;
  EXPECT_EQ(os::perf::enumObjectItems(nullptr, "Memory", nullptr, &cl, nullptr, &il, 400),
            os::perf::kMoreData);
  EXPECT_EQ(il, 2u);
  std::vector<char> mc(cl), mi(il);
  EXPECT_EQ(os::perf::enumObjectItems(nullptr, "Memory", mc.data(), &cl, mi.data(), &il, 400), os::perf::kOk);
  EXPECT_TRUE(parseList(mi.data()).empty());

  EXPECT_EQ(os::perf::enumObjectItems(nullptr, "No Such Object", nullptr, &cl, nullptr, &il, 400),
            os::perf::kNoObject);
}

TEST_F(PerfTest, CountersAloneAreTheCountersOfTheItems) {
  for (const std::string& object : os::perf::objectNames()) {
    os::perf::Items items;
    ASSERT_EQ(os::perf::objectItems(object, items), os::perf::kOk) << object;
    // The old entry shows that objectCounters replaces the contents of the vector instead of
    // appending to them.
    std::vector<std::string> counters{"left over"};
    ASSERT_EQ(os::perf::objectCounters(os::text::upper(object), counters), os::perf::kOk) << object;
    EXPECT_EQ(counters, items.counters) << object;
  }
  std::vector<std::string> none;
  EXPECT_EQ(os::perf::objectCounters("No Such Object", none), os::perf::kNoObject);
}

TEST_F(PerfTest, ProcessInstanceOfAChildUnderItsProgramName) {
  hvostest::Child child({"sleep", "60000"});
  ASSERT_GT(child.pid(), 0);
  // The child runs under its program's name once it has been executed; look until it shows.
  bool found = false;
  // Sleeps at most 150 times 20 ms, about three seconds in all, before the test gives up.
  for (int attempt = 0; attempt < 150 && !found; ++attempt) {
    os::perf::Items items;
    ASSERT_EQ(os::perf::objectItems("Process", items), os::perf::kOk);
    EXPECT_EQ(items.instances.back(), "_Total");
    os::perf::Query q;
    ASSERT_EQ(os::perf::Query::open(q), os::perf::kOk);
    for (const auto& inst : items.instances) {
      // A match at position 0 makes this a prefix test, so an instance name with something after
      // the program name is accepted too.
      if (inst.rfind("os_testprog", 0) != 0) continue;
      std::uint32_t id = 0;
      // A process can end between the listing and this call, so a failure here only skips the
      // instance.
      if (q.addCounter("\\process(" + inst + ")\\id process", id) != os::perf::kOk) continue;
      q.collect();
      double v = 0;
      // Another test program may be running at the same time; the pid tells this child from the
      // others.
      if (q.value(id, v) == os::perf::kOk && v == child.pid()) found = true;
    }
    if (!found) usleep(20000);
  }
  EXPECT_TRUE(found);
}

TEST_F(PerfTest, RateCountersNeedTwoSamples) {
  os::perf::Query q;
  ASSERT_EQ(os::perf::Query::open(q), os::perf::kOk);
  std::uint32_t cpu = 0, mem = 0, up = 0;
  ASSERT_EQ(q.addCounter("\\PROCESSOR(_total)\\% processor time", cpu), os::perf::kOk);
  ASSERT_EQ(q.addCounter("\\\\" + os::sys::computerName() + "\\Memory\\Available Bytes", mem), os::perf::kOk);
  ASSERT_EQ(q.addCounter("\\System\\System Up Time", up), os::perf::kOk);
  double v = -1;
  EXPECT_EQ(q.value(mem, v), os::perf::kNoData);  // nothing collected yet
  ASSERT_EQ(q.collect(), os::perf::kOk);
  // A rate is the change between two samples, so after one collect it has no valid value, while
  // the plain counters below can already be read.
  EXPECT_EQ(q.value(cpu, v), os::perf::kInvalidData);
  // v started at -1, so a failed read has set it to 0.
  EXPECT_EQ(v, 0);
  EXPECT_EQ(q.value(mem, v), os::perf::kOk);
  EXPECT_GT(v, 0);
  EXPECT_EQ(q.value(up, v), os::perf::kOk);
  EXPECT_GT(v, 0);
  // Leaves some elapsed time between the two samples from which the rate is worked out.
  usleep(20000);
  ASSERT_EQ(q.collect(), os::perf::kOk);
  ASSERT_EQ(q.value(cpu, v), os::perf::kOk);
  EXPECT_GE(v, 0);
  EXPECT_LE(v, 100.0);
}

TEST_F(PerfTest, BadPaths) {
  os::perf::Query q;
  os::perf::Query::open(q);
  std::uint32_t id = 0;
  // The first two paths are malformed: one lacks the leading backslash, the other has no counter
  // name. In the sixth the path is well formed, but Processor has instances and none is named.
  struct Case {
    const char* path;
    std::uint32_t result;
  } cases[] = {
      {"Processor\\% Processor Time", os::perf::kBadPath},
      {"\\Processor\\", os::perf::kBadPath},
      {"\\NoObject\\X", os::perf::kNoObject},
      {"\\Processor(_Total)\\No Counter", os::perf::kNoCounter},
      {"\\Processor(99999)\\% Idle Time", os::perf::kNoInstance},
      {"\\Processor\\% Idle Time", os::perf::kNoInstance},
      {"\\\\OTHERHOST\\Memory\\Available Bytes", os::perf::kNoMachine},
  };
  for (const auto& c : cases) EXPECT_EQ(q.addCounter(c.path, id), c.result) << c.path;
  double v = 0;
  // No addCounter call above succeeded, so 7 is not an id this query has given out.
  EXPECT_EQ(q.value(7, v), os::perf::kInvalidArgument);
}

TEST_F(PerfTest, VanishedInstanceAndPublishedObject) {
  // Held by pointer so that the child can be ended in the middle of the test.
  auto child =
      std::make_unique<hvostest::Child>(std::vector<std::string>{"publish", "Ormala Quillo", "30000"});
  // The child says "ready" only after publishing has succeeded, so the object must be visible from
  // here on.
  ASSERT_TRUE(child->ready());
  auto names = os::perf::objectNames();
  ASSERT_NE(std::find(names.begin(), names.end(), "Ormala Quillo"), names.end());
  os::perf::Query q;
  os::perf::Query::open(q);
  std::uint32_t id = 0;
  // Must match the name that the publish command builds: "publisher" followed by its own pid.
  const std::string inst = "publisher" + std::to_string(child->pid());
  ASSERT_EQ(q.addCounter("\\ormala quillo(" + inst + ")\\ID Process", id), os::perf::kOk);
  q.collect();
  double v = 0;
  ASSERT_EQ(q.value(id, v), os::perf::kOk);
  EXPECT_EQ(v, child->pid());
  child.reset();  // killed: its object goes with it
  names = os::perf::objectNames();
  EXPECT_EQ(std::find(names.begin(), names.end(), "Ormala Quillo"), names.end());
  q.collect();
  // The counter was added while the instance existed; its id stays in the query, but reading it
  // must now fail instead of returning the old pid.
  EXPECT_NE(q.value(id, v), os::perf::kOk);
}

TEST_F(PerfTest, InProcessProviderWithRate) {
  auto p = std::make_shared<Fixed>();
  os::perf::registerProvider(p);
  os::perf::Items items;
  ASSERT_EQ(os::perf::objectItems("ORMALA QUILLO", items), os::perf::kOk);
  EXPECT_EQ(items.counters, (std::vector<std::string>{"1410", "Mail/sec"}));
  EXPECT_FALSE(items.hasInstances);
  os::perf::Query q;
  os::perf::Query::open(q);
  std::uint32_t raw = 0, rate = 0;
  ASSERT_EQ(q.addCounter("\\Ormala Quillo\\1410", raw), os::perf::kOk);
  ASSERT_EQ(q.addCounter("\\Ormala Quillo\\mail/sec", rate), os::perf::kOk);
  q.collect();
  double v = -1;
  EXPECT_EQ(q.value(raw, v), os::perf::kOk);  // a real zero
  EXPECT_EQ(v, 0);
  // The first collect gives the rate only its starting point; the plain counter above is valid at
  // once, even though its value is zero.
  EXPECT_EQ(q.value(rate, v), os::perf::kInvalidData);
  usleep(10000);
  q.collect();
  EXPECT_EQ(q.value(rate, v), os::perf::kOk);
  EXPECT_GT(v, 0);
  // The provider is registered for the process, not for this test, and a published object
  // elsewhere uses the same name, so it must be removed here. The name matches in either case.
  os::perf::unregisterProvider("ormala quillo");
  EXPECT_EQ(os::perf::objectItems("Ormala Quillo", items), os::perf::kNoObject);
}

namespace {
// Reads a little-endian 32-bit number: the bytes 28 00 00 00 (hex) give 40. at() throws on an
// offset outside the block, so a wrong offset fails the test instead of reading past the end.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8 |
         static_cast<std::uint32_t>(b.at(at + 2)) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}
// Keeps the low byte of each UTF-16 unit, which is enough for ASCII names. It stops at a NUL or
// after the given number of bytes: 8 bytes yield at most 4 characters.
std::string utf16Name(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t bytes) {
  std::string s;
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const std::uint32_t c = u32(b, at + i) & 0xFFFF;
    if (c == 0) break;
    s.push_back(static_cast<char>(c));
  }
  return s;
}
}  // namespace

TEST_F(PerfTest, NameIndexAndDataBlock) {
  auto index = os::perf::nameIndex();
  auto has = [&](std::uint32_t i, const char* n) {
    return std::find(index.begin(), index.end(), std::make_pair(i, std::string(n))) != index.end();
  };
  EXPECT_TRUE(has(40, "Process"));
  EXPECT_TRUE(has(42, "ID Process"));
  EXPECT_TRUE(has(2, "Processor"));

  hvostest::Child child({"sleep", "60000"});
  ASSERT_GT(child.pid(), 0);
  // Look until the child runs under its own program name, then find its Process instance in the block.
  bool found = false;
  for (int attempt = 0; attempt < 100 && !found; ++attempt) {
    std::uint32_t size = 16;
    // Too small on purpose: the call must fail and report the size needed.
    std::vector<std::uint8_t> small(size);
    ASSERT_EQ(os::perf::readBlock("40", small.data(), &size), os::err::kMoreData);
    ASSERT_GT(size, 40u);
    // Processes come and go between calls: leave room for a few more.
    std::vector<std::uint8_t> b(size + 65536);
    size = static_cast<std::uint32_t>(b.size());
    ASSERT_EQ(os::perf::readBlock("40 9999", b.data(), &size), os::err::kOk);  // 9999 names nothing
    ASSERT_EQ(utf16Name(b, 0, 8), "PERF");
    // The length in the header must agree with the size the call gives back.
    ASSERT_EQ(u32(b, 8), size);
    ASSERT_EQ(u32(b, 16), 1u);  // one object
    const std::size_t obj = u32(b, 12);
    ASSERT_EQ(u32(b, obj + 12), 40u);
    const std::uint32_t counters = u32(b, obj + 16), instances = u32(b, obj + 20);
    // With a single object in the block, its length must reach exactly to the end.
    ASSERT_EQ(u32(b, obj), size - obj);
    // The counter definition of "ID Process": a 32-bit raw value.
    std::uint32_t idOffset = 0;
    for (std::uint32_t c = 0; c < counters; ++c) {
      // The definitions start 32 bytes into the object and take 24 bytes each, so the third one is
      // at obj + 80. Within one, +4 is the name index, +8 the type, +12 the size and +16 the
      // offset of the value.
      const std::size_t d = obj + 32 + 24 * c;
      if (u32(b, d + 4) == 42) {
        EXPECT_EQ(u32(b, d + 8), 0u);
        EXPECT_EQ(u32(b, d + 12), 4u);
        idOffset = u32(b, d + 16);
      }
    }
    // Zero can only mean "not found": a counter block starts with its own length, so no value lies
    // at offset 0.
    ASSERT_NE(idOffset, 0u);
    // Each instance is a record of len bytes holding the name, followed by a counter block that
    // begins with its own length. Adding both lengths leads to the next instance.
    std::size_t at = obj + u32(b, obj + 4);
    for (std::uint32_t i = 0; i < instances; ++i) {
      const std::size_t len = u32(b, at);
      const std::string name = utf16Name(b, at + u32(b, at + 4), u32(b, at + 8));
      const std::uint32_t unique = u32(b, at + 12);
      const std::size_t blockAt = at + len;
      const std::uint32_t pid = u32(b, blockAt + idOffset);
      if (pid == static_cast<std::uint32_t>(child.pid()) && name.rfind("os_testprog", 0) == 0) {
        EXPECT_EQ(unique, pid);
        found = true;
      }
      at = blockAt + u32(b, blockAt);
    }
    // The walk must end exactly at the end of the block, which shows that the lengths add up.
    EXPECT_EQ(at, size);
    if (!found) usleep(20000);
  }
  EXPECT_TRUE(found);
  // The machine changes between calls, so callers enlarge while "more data" comes back.
  std::uint32_t size = 0;
  EXPECT_EQ(os::perf::readBlock("Global", nullptr, &size), os::err::kMoreData);
  std::vector<std::uint8_t> all;
  os::Result r = os::err::kMoreData;
  for (int i = 0; i < 10 && r == os::err::kMoreData; ++i) {
    // The spare 4096 bytes allow for growth since the last call; if they are not enough, size
    // holds the new need for the next round.
    all.resize(size + 4096);
    size = static_cast<std::uint32_t>(all.size());
    r = os::perf::readBlock("global", all.data(), &size);
  }
  ASSERT_EQ(r, os::err::kOk);
  EXPECT_GE(u32(all, 16), 8u);
}
