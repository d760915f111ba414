/*
 * Checks the registry of running processes at two levels: a map from partition numbers to process
 * lists, and a single list with its cursor. Records are registered, searched by name without
 * regard to case, walked and removed, and the totals are compared with hand-counted sizes. Those
 * totals count one extra character per entry, for names as well as for numbers. The map test with
 * a log path also reads back the lines written while the map was working.
 */
#include "hvrt/quilloProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testing/fixture.h"

namespace {
class ProcessListTest : public hvtest::RootTest {
 protected:
  std::string logPath() const { return rootPath() + "/plist.log"; }
  std::string logText() const {
    std::ifstream in(logPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};
}  // namespace

TEST_F(ProcessListTest, TotalsAndInstancesOfOnePartition) {
  HVPartitionMap map(logPath().c_str(), 2);
  ASSERT_EQ(map.registerProcess(1, "qserver", 10), 0);
  ASSERT_EQ(map.registerProcess(1, "qserver", 12), 0);
  std::uint32_t pid = 0;
  // Both records match, and the pid handed back is that of the last one registered.
  EXPECT_EQ(map.findInstance(1, "QSERVER", &pid), 2);
  EXPECT_EQ(pid, 12u);
  // Each name counts its length plus one: (7 + 1) x 2 = 16. The pids 10 and 12 count their digits
  // the same way: (2 + 1) x 2 = 6.
  EXPECT_EQ(map.getTotalProcessNameSize(), 16);
  EXPECT_EQ(map.getTotalPIDSize(), 6);
  EXPECT_EQ(map.getTotalPartitionSize(), 4);  // (1 digit + 1) x 2 records
  // The map still exists here, so its lines must have reached the file without waiting for its
  // destructor.
  const std::string log = logText();
  EXPECT_NE(log.find("Partition added: 1"), std::string::npos);
  EXPECT_NE(log.find("Partition found: 1"), std::string::npos);
  EXPECT_NE(log.find("Process registered: qserver, 12"), std::string::npos);
  EXPECT_NE(log.find("Process instance found: qserver, 10"), std::string::npos);
}

TEST_F(ProcessListTest, AcrossPartitionsAndMissingOnes) {
  HVPartitionMap map("", 0);
  map.registerProcess(1, "qamgr", 33);
  map.registerProcess(2, "qrouter", 44);
  std::uint32_t pid = 99;
  EXPECT_EQ(map.findInstance("QAMGR", &pid), 1);
  EXPECT_EQ(pid, 33u);
  // A failed search sets the pid to 0 instead of leaving the 33 found before.
  EXPECT_EQ(map.findInstance("nothing", &pid), 0);
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(map.findInstance(7, "qamgr", &pid), 0);
  map.deregisterProcess(7, 33);  // no list: nothing happens
  EXPECT_EQ(map.GetProcessList(7), nullptr);
  map.deregisterProcess(2, 44);
  ASSERT_NE(map.GetProcessList(2), nullptr);  // an emptied list stays
  EXPECT_EQ(map.GetProcessList(2)->Size(), 0);
  int partition = 0;
  // The walk goes by partition and not by process: partition 2 is still visited although its list
  // is empty.
  ASSERT_NE(map.getFirst(&partition), nullptr);
  EXPECT_EQ(partition, 1);
  ASSERT_NE(map.getNext(&partition), nullptr);
  EXPECT_EQ(partition, 2);
  EXPECT_EQ(map.getNext(&partition), nullptr);
  map.clearList();
  EXPECT_EQ(map.getTotalPIDSize(), 0);
  EXPECT_EQ(map.getFirst(&partition), nullptr);
}

TEST_F(ProcessListTest, CursorMovesOnWhenItsRecordIsRemoved) {
  HVProcessList list("", 0);
  list.addProcess("A", 1);
  list.addProcess("B", 2);
  list.addProcess("C", 3);
  ASSERT_EQ(list.getFirst()->name, "A");
  // Removing the record under the cursor moves the cursor on to B, so getNext() returns C. A walk
  // that removes its current record therefore does not get B from getNext().
  list.removeProcess(1);
  PROCESS_INFO* next = list.getNext();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->name, "C");
  EXPECT_EQ(list.getNext(), nullptr);
  EXPECT_EQ(list.getTotalProcessNameSize(), 4);
  EXPECT_EQ(list.getTotalPIDSize(), 4);
  // An unknown pid leaves the list unchanged.
  list.removeProcess(42);
  EXPECT_EQ(list.Size(), 2);
}

TEST_F(ProcessListTest, LookupsAndSharedCopies) {
  auto list = std::make_unique<HVProcessList>("", 0);
  list->addProcess("qserver", 100);
  list->addProcess("qamgr", 7);
  list->addProcess("QServer", 2048);
  int size = -1;
  auto ids = list->findAllInstances("qserver", &size);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{100, 2048}));
  // The size counts the digits of each pid plus one: "100" gives 4 and "2048" gives 5.
  EXPECT_EQ(size, 4 + 5);
  EXPECT_FALSE(list->findAllInstances("none", &size));
  EXPECT_EQ(size, 0);
  std::string name;
  EXPECT_TRUE(list->getProcessName(7, name));
  EXPECT_EQ(name, "qamgr");
  EXPECT_FALSE(list->getProcessName(8, name));
  EXPECT_TRUE(list->instanceExists("QAMGR", 7));
  // Name and pid must belong to the same record; 100 is in the list, but under qserver.
  EXPECT_FALSE(list->instanceExists("qamgr", 100));

  HVProcessList copy(*list);
  list.reset();  // the copy keeps the shared records alive
  ASSERT_EQ(copy.Size(), 3);
  EXPECT_EQ(copy.getFirst()->name, "qserver");
  EXPECT_EQ(copy.getTotalProcessNameSize(), 8 + 6 + 8);
}
