// The performance objects through the console: one real server with hvinfo (the performance manager
// installed), the monitor agent and the statistics task running and hvpmstat.qsf naming the add-in tasks, and
// a console of the message protocol asking task 2 (the runtime's counter tables) for objects, counters and
// instances, and what it refuses.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hvrt/hvparam.h"
#include "os/env.h"
#include "os/perf.h"
#include "os/testing.h"
#include "os/text.h"
#include "task_fixture.h"
#include "testing/msgclient.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
namespace qa = quillo::admin;

constexpr char kFS = 0x1C, kGS = 0x1D, kRS = 0x1E;
const char* const kServer = "CN=Alpha/O=Acme";
const char* const kAnn = "CN=Ann Archer/O=Acme";
const char* const kAddinTasks[] = {"hvagent", "hvStatG", "hvazl", "hvrboot"};

std::vector<std::string> split(const std::string& text, char sep) {
  if (text.empty()) return {};
  return os::text::split(text, sep);
}

bool hasProcess(const std::string& program) {
  os::perf::Items items;
  if (os::perf::objectItems("Process", items) != 0) return false;
  return std::find(items.instances.begin(), items.instances.end(), program) != items.instances.end();
}

class PerfConsole : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<os::testing::TempRoot>();
    const std::string root = root_->path();
    logs_ = root + "/logs";
    port_ = hvtest::freeTcpPort();
    // The monitor agent and the performance manager installed; the agent watches one database, and the
    // statistics task reads the API monitor's record ring.
    ASSERT_NO_FATAL_FAILURE(consoletest::ConsoleSettings(logs_, port_, 9));
    ASSERT_EQ(SetParamStringEx("MA Database List", "hvserver.qsf", "HVAgent", HV_COMPONENT_MONITOR), 1);
    for (const auto& [name, value] :
         {std::pair{"MaxEvents", "4000"}, {"MaxStorage", "1000000"}, {"MaxConsumers", "4"}})
      ASSERT_EQ(SetParamStringEx(name, value, "Memory Storage Buffer", HV_COMPONENT_BREVANT), 1);
    server_ = std::make_unique<hvtest::Server>(root, kServer,
                                               hvtest::makeServer(root, kServer,
                                                                  {{"EXTMGR_ADDINS", "hvprocmapext,nhvapimn"},
                                                                   {"TaskIdleYield", "1"},
                                                                   {"ServerShutdownWait", "1000"}}));
    data_ = server_->dataDir();
    ASSERT_EQ(SetParamStringEx("Data Directory", data_.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Server Name", "Alpha/Acme", "Quillo", HV_COMPONENT_BREVANT), 1);
    std::filesystem::create_directories(data_ + "/halvern");
    ASSERT_EQ(qa::AddPerson(data_ + "/names.qsf", kAnn, "Ann", "ann@acme.example", kServer, "mail/ann.qsf",
                            "secret"),
              0u);
    const std::string console = data_ + "/halvern/console.qsf";
    ASSERT_EQ(SetParamStringEx("Database Directory", (data_ + "/halvern").c_str(), "Database Directory",
                               HV_COMPONENT_BREVANT),
              1);
    ASSERT_EQ(qa::CreateDatabase(console, "HV Console", hvtest::designFile("console")), 0u);
    ASSERT_EQ(qa::SetAcl(console, "-Default-", 0, 0), 0u);
    ASSERT_EQ(qa::SetAcl(console, kAnn, 2, 0), 0u);
    const struct {
      const char *path, *title, *design;
    } databases[] = {
        {"/halvern/hvpmstat.qsf", "HV Statistic Definitions", "hvpmstat"},
        {"/halvern/hvstats.qsf", "HV Statistics", "hvstats"},
        {"/halvern/hvparam.qsf", "HV Parameters", "hvparam"},
        {"/hvcmd.qsf", "Brevant Command Database", "hvcmd"},
        {"/hvserver.qsf", "MA hvserver.qsf", "hvmon"},
    };
    for (const auto& d : databases)
      ASSERT_NO_FATAL_FAILURE(consoletest::createFromDesign(data_ + d.path, d.title, d.design));
    // The platform's own object, which task 2 leaves out, published by this process before the task reads
    // the machine's objects.
    ASSERT_EQ(os::perf::publish("Ormala Quillo", "test", {{"Sessions", false}}, false, {{"", {3}}}), 0u);
    // An object wider than the runtime's fixed tables: 300 counters, one name longer than its slot, and 600
    // instances.
    std::vector<os::perf::CounterDef> counters;
    for (int i = 0; i < 300; ++i) counters.push_back({"Counter " + std::to_string(i), false});
    counters.push_back({std::string(600, 'L'), false});
    std::vector<os::perf::Sample> samples;
    for (int i = 0; i < 600; ++i) samples.push_back({"inst" + std::to_string(i), {}});  // values 0
    ASSERT_EQ(os::perf::publish("Wide", "test", counters, true, samples), 0u);
    ASSERT_TRUE(server_->start());
    // This process asks the server's console; it needs no extension of its own.
    os::env::set("QUILLO_NO_EXTENSIONS", "1");
    ASSERT_EQ(qcRuntimeInit(server_->ini().c_str()), 0);
    os::env::unset("QUILLO_NO_EXTENSIONS");
    QSTATUS st = 0;
    ASSERT_EQ(server_->console("load nhvagent", &st).rfind("Task nhvagent loaded", 0), 0u);
    ASSERT_NE(server_->console("load HVSTATG", &st).find("loaded"), std::string::npos);
    ASSERT_TRUE(hvtest::waitFor([] { return hasProcess("nhvagent") && hasProcess("nhvStatG"); }));
    ASSERT_TRUE(consoletest::LoadHvinfo(*server_, port_));
    // Task 2 lists the counter library's table, which the console task fills once, when it first serves a
    // connection: a request answered here has it filled before any case publishes an object, with what the
    // machine has now.
    hvtest::MsgClient first("127.0.0.1", port_);
    ASSERT_TRUE(first.connect());
    const auto version = first.request(2, 0x80 | 0x7f, std::string("\x02\x00", 2));
    ASSERT_TRUE(version);
    ASSERT_EQ(version->body, "2");
    first.end();
    tableObjects_ = keyedObjects();
  }
  static void TearDownTestSuite() {
    qcRuntimeTerm();
    if (server_) server_->stop(20000);
    server_.reset();
    root_.reset();
  }

  void SetUp() override { ASSERT_TRUE(client_.connect()); }
  void TearDown() override { client_.end(); }

  // A request of the task with the version prefix (format 2 unless given) by Ann.
  std::optional<hvtest::MsgReply> ask(std::uint8_t task, std::uint8_t command, const std::string& data,
                                      std::uint8_t format = 2) {
    std::string body =
        std::string(1, static_cast<char>(format)) + std::string(1, '\0') + kAnn + kFS + "secret" + kFS + data;
    return client_.request(task, static_cast<std::uint8_t>(0x80 | command), body, 20);
  }
  // The three parts of the one record of a successful task-2 request; none when it failed.
  std::vector<std::string> oneRecord(std::uint8_t command, const std::string& name) {
    auto r = ask(2, command, name);
    if (!r || r->header.getErrorCode() != 0) {
      ADD_FAILURE() << name << ": " << (r ? r->body.substr(0, 200) : "no reply");
      return {};
    }
    auto parts = split(r->body, kGS);
    EXPECT_EQ(parts.size(), 3u) << r->body.substr(0, 200);
    return parts;
  }
  // The machine's objects as the counter library keys them: upper case, ascending.
  static std::vector<std::string> keyedObjects() {
    std::set<std::string> keys;
    for (const auto& n : os::perf::objectNames()) keys.insert(os::text::upper(n));
    return {keys.begin(), keys.end()};
  }
  static std::set<std::string> folded(const std::vector<std::string>& names) {
    std::set<std::string> out;
    for (const auto& n : names) out.insert(os::text::upper(n));
    return out;
  }

  static inline std::unique_ptr<os::testing::TempRoot> root_;
  static inline std::unique_ptr<hvtest::Server> server_;
  static inline std::string data_, logs_;
  static inline std::vector<std::string> tableObjects_;  // keyed, as task 2's table holds them
  static inline std::uint16_t port_ = 0;
  hvtest::MsgClient client_{"127.0.0.1", port_};
};

TEST_F(PerfConsole, CountersCommandsAreValidByTheirBits) {
  const struct {
    std::uint8_t command;
    const char* data;
    std::uint32_t result;
  } cases[] = {
      {0x00, "", 0},
      {0x01, "", 0},
      {0x05, "", 0},
      {0x09, "", 0},
      {0x0D, "", 0},
      {0x06, "Memory", 0},
      {0x07, "Memory", 0},
      {0x0A, "Memory", 0},
      {0x0B, "Memory", 0},
      {0x0E, "Memory", 0},
      {0x0F, "Memory", 0},
      {0x02, "Memory", 0x20002},
      {0x03, "Memory", 0x20002},
      {0x04, "", 0x20002},
      {0x08, "", 0x20002},
      {0x0C, "", 0x20002},
      {0x10, "", 0x20002},
      {0x06, "", 0x20002},
      {0x0E, "", 0x20002},
      {0x07, "", 0x20002},
  };
  for (const auto& c : cases) {
    auto r = ask(2, c.command, c.data);
    ASSERT_TRUE(r) << int(c.command);
    EXPECT_EQ(r->header.getErrorCode(), c.result) << int(c.command) << " " << r->body;
    if (c.result != 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%x", c.command);
      EXPECT_NE(
          r->body.find(std::string("HVPerfInfo::ProcessRequest - command 0x") + hex + " is not supported"),
          std::string::npos)
          << r->body;
    }
  }
  // Command 0: counters are supported, nothing read.
  auto r = ask(2, 0, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
}

TEST_F(PerfConsole, BothTasksReplyTheirVersionWithAnyFormatAndRefuseFormatThree) {
  for (std::uint8_t task : {2, 15}) {
    for (std::uint8_t format : {1, 2, 3, 9}) {
      auto r = client_.request(task, 0x80 | 0x7f,
                               std::string(1, static_cast<char>(format)) + std::string(1, '\0'));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->header.getErrorCode(), 0u) << int(task);
      EXPECT_EQ(r->body, "2") << int(task);
    }
    auto r = ask(task, 0, "", 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.getErrorCode(), 0x21000u) << int(task);
    EXPECT_EQ(r->body, "2") << int(task);
  }
}

// The objects of the table, whatever a case published since it was filled.
TEST_F(PerfConsole, EveryObjectButThreadAndThePlatformsOwnByName) {
  std::string expected;
  for (const auto& key : tableObjects_) {
    if (key == "THREAD" || key == "ORMALA QUILLO") continue;
    if (!expected.empty()) expected += kFS;
    expected += key + kGS + kGS;
  }
  ASSERT_NE(expected.find("PROCESS"), std::string::npos);
  auto r = ask(2, 0x01, "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
  EXPECT_EQ(r->body, expected);
  // Asked by name, the two are not there either.
  for (const char* name : {"thread", "Ormala Quillo"}) {
    r = ask(2, 0x0E, name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.getErrorCode(), 0x4000Du) << name;
    EXPECT_EQ(r->body, "HVPerfInfo: HVPerfInfo::serialize - size mismatch while serializing objects");
  }
}

TEST_F(PerfConsole, OneObjectWithCountersAndInstances) {
  os::perf::Items memory;
  ASSERT_EQ(os::perf::objectItems("Memory", memory), 0u);
  auto parts = oneRecord(0x06, "memory");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "MEMORY");
  EXPECT_EQ(folded(split(parts[1], kRS)), folded(memory.counters));
  EXPECT_EQ(parts[2], "");

  // Every object with counters and instances: one record each, in the order of the names.
  auto r = ask(2, 0x0D, "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
  std::vector<std::string> names;
  for (const auto& record : split(r->body, kFS)) names.push_back(split(record, kGS).at(0));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "PROCESSOR"), names.end());
}

TEST_F(PerfConsole, AnObjectWiderThanTheRuntimesTablesListsWhole) {
  auto parts = oneRecord(0x0E, "Wide");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "WIDE");
  const auto counters = split(parts[1], kRS), instances = split(parts[2], kRS);
  EXPECT_EQ(counters.size(), 301u);
  EXPECT_EQ(instances.size(), 600u);
  EXPECT_TRUE(folded(counters).count("COUNTER 299"));
  EXPECT_TRUE(folded(instances).count("INST599"));
  // A name longer than its slot is cut at the slot.
  EXPECT_TRUE(folded(counters).count(std::string(511, 'L')));
}

TEST_F(PerfConsole, ProcessListsAddinTasksUnderTheirOwnNames) {
  ASSERT_TRUE(hvtest::waitFor([] { return hasProcess("nhvagent") && hasProcess("nhvStatG"); }));
  auto parts = oneRecord(0x0E, "process");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "PROCESS");
  const std::set<std::string> counters = folded(split(parts[1], kRS));
  EXPECT_TRUE(counters.count("ID PROCESS")) << parts[1];
  const std::vector<std::string> instances = split(parts[2], kRS);
  const std::set<std::string> instanceSet = folded(instances);
  EXPECT_EQ(instanceSet.size(), instances.size()) << "each instance once, whatever its case";
  // The running tasks lose their program letter; those not running are listed as well.
  for (const char* task : kAddinTasks) EXPECT_TRUE(instanceSet.count(os::text::upper(task))) << task;
  EXPECT_FALSE(instanceSet.count("NHVAGENT"));
  EXPECT_FALSE(instanceSet.count("NHVSTATG"));
  EXPECT_TRUE(instanceSet.count("QSERVER"));
  EXPECT_TRUE(std::is_sorted(
      instances.begin(), instances.end(),
      [](const std::string& a, const std::string& b) { return os::text::icompare(a, b) < 0; }));
}

}  // namespace

namespace {

// The records of a task-15 reply by object name; every record has exactly its two 0x1D.
std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> records(
    const std::string& body, std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> out;
  for (const auto& record : split(body, kFS)) {
    auto parts = split(record, kGS);
    EXPECT_EQ(parts.size(), 3u) << record.substr(0, 100);
    if (parts.size() != 3) continue;
    if (order) order->push_back(parts[0]);
    out[parts[0]] = {split(parts[1], kRS), split(parts[2], kRS)};
  }
  return out;
}

TEST_F(PerfConsole, GetAllListsEveryObjectWithItsCountersAndInstances) {
  auto r = ask(15, 0, "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body.substr(0, 200);
  ASSERT_FALSE(r->body.empty());
  EXPECT_NE(r->body.front(), kFS);
  EXPECT_NE(r->body.back(), kFS);
  EXPECT_EQ(r->body.find(std::string(2, kFS)), std::string::npos);
  std::vector<std::string> order;
  auto all = records(r->body, &order);
  // The layer's objects in its order, "Thread" and the platform's own among them.
  EXPECT_EQ(order, os::perf::objectNames());
  EXPECT_TRUE(all.count("Thread"));
  EXPECT_TRUE(all.count("Ormala Quillo"));
  // An object without instances: its counters in the layer's order and an empty instance part.
  os::perf::Items memory;
  ASSERT_EQ(os::perf::objectItems("Memory", memory), 0u);
  std::string expected = "Memory" + std::string(1, kGS);
  for (std::size_t i = 0; i < memory.counters.size(); ++i)
    expected += (i ? std::string(1, kRS) : "") + memory.counters[i];
  expected += kGS;
  EXPECT_NE(r->body.find(std::string(1, kFS) + expected + kFS), std::string::npos);
  // "Process": the running tasks without their program letter, and the tasks that do not run.
  ASSERT_TRUE(hvtest::waitFor([] { return hasProcess("nhvagent") && hasProcess("nhvStatG"); }));
  const auto& process = all["Process"].second;
  for (const char* task : kAddinTasks) EXPECT_EQ(std::count(process.begin(), process.end(), task), 1) << task;
  EXPECT_EQ(std::count(process.begin(), process.end(), "nhvagent"), 0);
  EXPECT_EQ(std::count(process.begin(), process.end(), "nhvStatG"), 0);
  EXPECT_TRUE(std::is_sorted(process.begin(), process.end(), [](const std::string& a, const std::string& b) {
    return os::text::icompare(a, b) < 0;
  }));
}

TEST_F(PerfConsole, GetAllDropsCounter1410KeepsDuplicateCountersAndFoldsInstances) {
  ASSERT_EQ(os::perf::publish("Odd", "test", {{"Sessions", false}, {"1410", false}, {"Sessions", false}},
                              true, {{"b", {1, 2, 3}}, {"A", {1, 2, 3}}, {"a", {1, 2, 3}}}),
            0u);
  auto r = ask(15, 0, "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u);
  const std::string odd = std::string("Odd") + kGS + "Sessions" + kRS + "Sessions" + kGS + "A" + kRS + "b";
  EXPECT_NE((kFS + r->body + kFS).find(kFS + odd + kFS), std::string::npos);
}

TEST_F(PerfConsole, GetAllListsMoreObjectNamesThanFourKilobytes) {
  std::vector<std::string> published;
  for (int i = 0; i < 70; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "Published object %03d with a name long enough to fill the list", i);
    ASSERT_EQ(os::perf::publish(name, "bulk", {{"Value", false}}, false, {{"", {1}}}), 0u);
    published.push_back(name);
  }
  std::size_t bytes = 0;
  for (const auto& n : os::perf::objectNames()) bytes += n.size() + 1;
  ASSERT_GT(bytes, 4096u);
  auto r = ask(15, 0, "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body.substr(0, 200);
  auto all = records(r->body);
  for (const auto& n : published) EXPECT_TRUE(all.count(n)) << n;
  for (const auto& entry : std::filesystem::directory_iterator(root_->path() + "/perf"))
    if (entry.path().string().find(".bulk.") != std::string::npos) std::filesystem::remove(entry.path());
}

TEST_F(PerfConsole, GetAllRefusesOtherCommands) {
  auto r = ask(15, 5, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20002u);
  EXPECT_EQ(r->body, "Performance Msg Handler - Unknown Command: Performance Msg Handler - unknown command");
}

}  // namespace
