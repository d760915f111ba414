/*
 * Exercises the performance counter functions against the machine's own objects and one synthetic
 * object that is wider than a record can hold. The fixture registers that provider before
 * initializing the counter table and undoes both in reverse order. The tests then go from objects
 * to counters, instances and values, checking each status together with the output argument and
 * the messages gathered in the caller's error list. Names are passed in varying case throughout,
 * because lookups ignore it.
 */
#include "hvrt/ntcountr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/perf.h"
#include "os/sys.h"
#include "testing/fixture.h"

namespace {
// An object without instances whose 120 counters exceed the 100 kept in one record. sample() gives
// a single unnamed row with as many values as counters() has entries, and the two lengths must
// stay equal.
class Many : public os::perf::Provider {
 public:
  std::string object() const override { return "Wide Object"; }
  std::vector<os::perf::CounterDef> counters() const override {
    std::vector<os::perf::CounterDef> c;
    for (int i = 0; i < 120; ++i) c.push_back({"c" + std::to_string(i), false});
    return c;
  }
  bool hasInstances() const override { return false; }
  std::vector<os::perf::Sample> sample() override { return {{"", std::vector<double>(120, 0)}}; }
};

class NtCounterTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    hvtest::RootTest::SetUp();
    // Registered before the initialization, so that the object is there when the table is set up.
    os::perf::registerProvider(std::make_shared<Many>());
    errors_.count = 0;
    ASSERT_EQ(InitializeNTCounter(0, nullptr, &errors_, nullptr), 0);
  }
  void TearDown() override {
    CleanupNTCounter();
    os::perf::unregisterProvider("Wide Object");
    hvtest::RootTest::TearDown();
  }
  NTCounterErrors errors_{};
};
}  // namespace

TEST_F(NtCounterTest, ObjectsCountersAndInstances) {
  std::int32_t n = 0;
  ASSERT_EQ(GetObjectCount(&n, &errors_), 0);
  EXPECT_GE(n, 9);
  auto records = std::make_unique<NTObjectCounters[]>(static_cast<std::size_t>(n));
  std::int32_t got = 0;
  ASSERT_EQ(GetObjectNames(&got, records.get(), n, &errors_), 0);
  EXPECT_EQ(got, n);
  bool sawWide = false;
  for (int i = 0; i < got; ++i) {
    // Names come back in upper case whatever the provider used: "Wide Object" is found as "WIDE
    // OBJECT", and "c99", the last that fits, as "C99".
    if (std::strcmp(records[i].name, "WIDE OBJECT") == 0) {
      sawWide = true;
      EXPECT_EQ(records[i].count, 100);  // the first 100 of its 120 counters
      EXPECT_STREQ(records[i].counters[99], "C99");
    }
  }
  EXPECT_TRUE(sawWide);
  // A capacity below the object count is filled and reported as cut.
  std::int32_t cut = 0;
  // There are at least nine objects, so a capacity of 2 is too small: the status is 234 and the
  // count tells how many records were written, not how many exist.
  EXPECT_EQ(GetObjectNames(&cut, records.get(), 2, &errors_), 234);
  EXPECT_EQ(cut, 2);

  char names[20][512];
  // 77 is a marker: an unknown object must leave the count as it was.
  std::int32_t count = 77;
  EXPECT_EQ(GetObjectCounters(&count, "no such object", names, 20), -1);
  EXPECT_EQ(count, 77);
  ASSERT_EQ(GetObjectCounters(&count, "processor", names, 20), 0);
  EXPECT_EQ(count, 4);
  EXPECT_STREQ(names[0], "% PROCESSOR TIME");

  char inst[64][64];
  std::uint32_t ic = 0;
  ASSERT_EQ(GetObjectInstances("Processor", &ic, inst, 64, &errors_), 0);
  // One instance more than there are hardware threads, so 9 on a machine with 8.
  EXPECT_EQ(ic, std::thread::hardware_concurrency() + 1u);
  std::uint32_t again = 0;
  ASSERT_EQ(GetObjectInstances("PROCESSOR", &again, inst, 64, &errors_), 0);
  EXPECT_EQ(again, ic);
  std::uint32_t c2 = 0;
  EXPECT_EQ(GetObjectInstanceCount("processor", &c2, &errors_), 0);
  EXPECT_EQ(c2, ic);

  // A fresh list, so that the messages can be checked from index 0. Each failing call adds one,
  // and the instance count is set to 0 rather than left at its earlier value.
  NTCounterErrors e{};
  EXPECT_EQ(GetObjectInstances("Memory", &ic, inst, 64, &e), 517);
  EXPECT_EQ(ic, 0u);
  EXPECT_EQ(GetObjectInstanceCount("Memory", &ic, &e), 517);
  ASSERT_EQ(e.count, 2);
  EXPECT_STREQ(e.messages[0], "Failed. getObjectInstance");
  EXPECT_STREQ(e.messages[1], "Failed to get Object's instance count");
}

TEST_F(NtCounterTest, CounterValues) {
  NTCounterErrors e{};
  double v = -1;
  // A rate needs two readings. The first only supplies the starting point and returns 509; after
  // the pause the second has an interval to compute over. The second call spells the names
  // differently and still finds the first one's reading.
  EXPECT_EQ(GetCounterValue("processor", "_total", "% processor time", &v, &e), 509);  // rate, first read
  usleep(20000);
  EXPECT_EQ(GetCounterValue("PROCESSOR", "_TOTAL", "% Processor Time", &v, &e), 0);
  EXPECT_GE(v, 0);
  EXPECT_LE(v, 100);
  EXPECT_EQ(GetCounterValue("memory", "", "available bytes", &v, &e), 0);
  EXPECT_GT(v, 0);
  // Status 0 with value 0 must stay distinct from a failure, and a null instance is accepted for
  // an object that has none.
  EXPECT_EQ(GetCounterValue("Wide Object", nullptr, "c5", &v, &e), 0);  // a real zero
  EXPECT_EQ(v, 0);
  // Emptied so that the four failures below fill entries 0 to 3 in call order. An empty counter
  // name counts as missing, just like a null object name.
  e.count = 0;
  EXPECT_EQ(GetCounterValue("Processor", "", "% Idle Time", &v, &e), 517);
  EXPECT_EQ(GetCounterValue("Nothing", "", "x", &v, &e), 511);
  EXPECT_EQ(GetCounterValue(nullptr, "", "x", &v, &e), 508);
  EXPECT_EQ(GetCounterValue("Processor", "_Total", "", &v, &e), 508);
  ASSERT_EQ(e.count, 4);
  EXPECT_STREQ(e.messages[0], "Failed to get count value");
  EXPECT_STREQ(e.messages[1], "Failed to get Counter Object");
  EXPECT_STREQ(e.messages[2], "GetCounterValue: Object and Counter name are required parameters.");
}

TEST_F(NtCounterTest, ErrorListHoldsTenAndEmptyTable) {
  NTCounterErrors e{};
  double v = 0;
  // Eleven failing calls for ten places: the last message is dropped and the count stays at 10.
  for (int i = 0; i < 11; ++i) GetCounterValue(nullptr, nullptr, nullptr, &v, &e);
  EXPECT_EQ(e.count, 10);
  // TearDown cleans up again after this, so a second cleanup has to be harmless. With the table
  // gone, the object count fails with 506 and n is set to 0.
  CleanupNTCounter();
  std::int32_t n = 5;
  NTCounterErrors e2{};
  EXPECT_EQ(GetObjectCount(&n, &e2), 506);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(e2.messages[0], "Failed. GetObjectCount");
  NTCounterErrors e3{};
  EXPECT_EQ(InitializeNTCounter(0, nullptr, &e3, "\\\\SOMEWHERE-ELSE"), 505);
  ASSERT_EQ(e3.count, 2);
  EXPECT_STREQ(e3.messages[0], "Failed to Initialize NT Counter interface");
  EXPECT_NE(std::string(e3.messages[1]).find("Computer: '\\\\SOMEWHERE-ELSE'"), std::string::npos);
  // The monitor list calls report success and add no message, even after the failed initialization
  // above.
  EXPECT_EQ(AddObjectToMonitorList("a", "b", "c", 1, 0, &e3), 0);
  EXPECT_EQ(RemoveObjectFromMonitorList("a", "b", "c", &e3), 0);
  EXPECT_EQ(e3.count, 2);
}

TEST_F(NtCounterTest, ComputerNameCountsAsLocalAndReinitKeepsObjects) {
  std::int32_t before = 0;
  ASSERT_EQ(GetObjectCount(&before, &errors_), 0);
  NTCounterErrors e{};
  const std::string self = os::sys::computerName();
  // The machine's own name is accepted with and without the leading backslashes. Initializing
  // again must not add the objects a second time, hence the equal counts.
  EXPECT_EQ(InitializeNTCounter(0, nullptr, &e, self.c_str()), 0);
  EXPECT_EQ(InitializeNTCounter(0, nullptr, &e, ("\\\\" + self).c_str()), 0);
  std::int32_t after = 0;
  ASSERT_EQ(GetObjectCount(&after, &e), 0);
  EXPECT_EQ(after, before);
  EXPECT_EQ(e.count, 0);
  double v = 0;
  EXPECT_EQ(GetCounterValue("System", "", "Processes", &v, &e), 0);
  EXPECT_GT(v, 0);
}
