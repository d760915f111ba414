// A real server loading the extension (EXTMGR_ADDINS=nhvapimn) in partition 2 of the machine, found from its
// data directory (the setting "Partition Number" is absent): the server and its task register in the
// partition's process map, and the task's and the client program's calls reach this test's consumer of the
// partition's block, which a server without a consumer fills without waiting.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "apictr_fixture.h"
#include "apimn_fixture.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvprocid.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/shm.h"
#include "os/testing.h"
#include "state_lines.h"
#include "testing/servers.h"

namespace {
using apimntest::Consumer;
using apimntest::of;
using apimntest::Record;
constexpr int kPartition = 2;
constexpr int kLockWaitMs = 1000;

// Every case has a root and a server of its own: a case that damages the ring leaves the server's processes
// without it for good.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<os::testing::TempRoot>();
    const std::string root = root_->path();
    // This process works for partition 2 from the start (it settles the partition once); the server must
    // find its partition itself.
    os::env::set("HVQUILLOPARTITION", std::to_string(kPartition));
    ASSERT_EQ(hvGetPartition(), kPartition);
    os::env::unset("HVQUILLOPARTITION");
    ini_ = hvtest::makeServer(
        root, apimntest::kAlpha,
        {{"EXTMGR_ADDINS", "nhvapimn"}, {"ServerTasks", "apimntaskprog"}, {"TaskIdleYield", "5"}});
    data_ = std::filesystem::path(ini_).parent_path().string() + "/data";
    ASSERT_TRUE(hvtest::writeHiveText(apimntest::settingsKey(kPartition, "Setup", "Setup"),
                                      "Quillo Data Directory", data_));
    apimntest::writeSettings(root, kPartition, data_, 256, 200000);
    // A hooked call waits for a held ring this long at most: long enough that one wait per record would
    // outlast any test's patience.
    ASSERT_TRUE(hvtest::writeHiveText(apimntest::settingsKey(kPartition, "Brevant", "Memory Storage Buffer"),
                                      "LockWait", std::to_string(kLockWaitMs)));
    std::filesystem::create_directories(data_ + "/apimn");
    ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/apimn/work.qsf", "Work", apimntest::kWorkDesign), 0);
    // The test's own runtime talks to the server; it loads no extension, the server's processes do.
    os::env::set("QUILLO_NO_EXTENSIONS", "1");
    runtime_ = qcRuntimeInit(ini_.c_str()) == 0;
    os::env::unset("QUILLO_NO_EXTENSIONS");
    ::unsetenv("QUILLO_NO_EXTENSIONS");
    ASSERT_TRUE(runtime_);
    server_ = std::make_unique<os::proc::Process>();
    ASSERT_TRUE(hvtest::startServerProcess(root, apimntest::kAlpha, ini_, *server_));
    ASSERT_TRUE(hvtest::waitFor([this] { return !taskStatus().empty(); }, 20000));
  }
  void TearDown() override {
    if (runtime_) qcRuntimeTerm();
    if (server_) hvtest::stopServer(*server_);
    server_.reset();
    root_.reset();
  }

  std::string taskStatus() const {
    for (const auto& [pid, task, text, isDefault] : qtest::statusLines(data_))
      if (task == "ApiMnTask") return text;
    return {};
  }
  // Tells the task a command and waits until it has done it.
  bool tell(const std::string& command) {
    QSTATUS st = 1;
    hvtest::console(apimntest::kAlpha, "tell apimntaskprog " + command, &st);
    if (st != 0) return false;
    const std::string done = "Done " + std::to_string(++told_);
    return hvtest::waitFor([&] { return taskStatus() == done; }, 20000);
  }
  static std::vector<Record> ofModule(std::vector<Record> all, const std::string& module) {
    std::erase_if(all, [&](const Record& r) { return r.rec.module != module; });
    return all;
  }

  std::unique_ptr<os::testing::TempRoot> root_;
  std::unique_ptr<os::proc::Process> server_;
  std::string ini_, data_;
  bool runtime_ = false;
  int told_ = 0;  // the commands this case's task has done
};

// The cases are few, each shows several things of one server.
TEST_F(ServerTest, TheServerAndItsTaskJoinThePartitionAndFillItsRingWithoutAConsumer) {
  HvProcessMap map;
  int pid = 0;
  EXPECT_EQ(map.GetPSInstanceNum("QSERVER", &pid), 1);
  EXPECT_EQ(pid, static_cast<int>(server_->pid()));
  EXPECT_EQ(map.GetPSInstanceNum("apimntaskprog", &pid), 1);

  CHookCont table;
  CSpool ring;
  ASSERT_EQ(InitAPICtr(&table, &ring, kPartition), 0);
  table.Register(5, CHookCont::Before);
  ASSERT_TRUE(tell("work"));
  ASSERT_TRUE(tell("burst 400")) << "the task's calls did not wait for a reader";
  table.Deregister(5, CHookCont::Before);
  os::shm::Block block;
  ASSERT_EQ(os::shm::Block::openExisting("API Collection" + std::to_string(kPartition), block), 0u);
  const auto* header = reinterpret_cast<const APICtrHeader*>(block.data());
  EXPECT_EQ(header->events, 256u);
  EXPECT_GE(header->discarded, 400u - 256u);
  TermAPICtr(&table, &ring);
}

TEST_F(ServerTest, TheCallsOfATaskAndOfTheClientProgramReachTheConsumerOfThePartition) {
  Consumer consumer(kPartition);
  ASSERT_TRUE(consumer.ok());
  for (int id : {1, 5, 6, 7, 13, 47, 63}) consumer.want(id);
  consumer.want(310, CHookCont::After);
  const os::clock::WallTime start = os::clock::now();
  ASSERT_TRUE(tell("work"));
  const os::clock::WallTime end = os::clock::now();
  auto all = ofModule(consumer.take(), "apimntaskprog");
  ASSERT_FALSE(all.empty());
  for (const auto& r : all) {
    const std::int64_t at = r.rec.callTime.seconds * 1000 + r.rec.callTime.millis;
    EXPECT_GE(at, start.seconds * 1000 + start.millis - 1000) << r.text;
    EXPECT_LE(at, end.seconds * 1000 + end.millis + 1000) << r.text;
    EXPECT_EQ(r.rec.threadId, all[0].rec.threadId);
  }
  auto opens = of(all, 63, 1);
  ASSERT_EQ(opens.size(), 2u);
  for (const Record* r : opens) {
    EXPECT_EQ(r->rec.db.path, "apimn/work.qsf");
    EXPECT_EQ(r->rec.db.server, "");
    EXPECT_TRUE(r->rec.hasBeginTime);
  }
  EXPECT_EQ(opens[0]->rec.db.user, "Alpha/Test");
  EXPECT_EQ(opens[1]->rec.db.user, "Carol Clark/Test");
  auto other = of(all, 310, 1);
  ASSERT_EQ(other.size(), 1u) << "only the open on behalf of another user";
  EXPECT_EQ(other[0]->rec.db.user, "Carol Clark/Test");
  EXPECT_EQ(other[0]->rec.db.path, "apimn/work.qsf");

  auto created = of(all, 7, 1), saved = of(all, 47, 1);
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(created[0]->rec.note.database.path, "apimn/work.qsf");
  EXPECT_EQ(saved[0]->rec.note.noteHandle, created[0]->rec.note.noteHandle);
  EXPECT_TRUE(saved[0]->rec.hasBeginTime);
  auto views = of(all, 5, 1);
  ASSERT_EQ(views.size(), 1u) << "the document's open is not timed";
  EXPECT_EQ(views[0]->rec.note.title, "BySubject");
  EXPECT_EQ(of(all, 5, 0).size(), 2u);
  auto closes = of(all, 6, 1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]->rec.note.title, "BySubject");
  auto searches = of(all, 13, 1);
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0]->rec.text7, "hello");
  EXPECT_GE(searches[0]->rec.value5, 1u);
  EXPECT_EQ(of(all, 1, 1).size(), 2u);

  // The client program records under its own name.
  consumer.take();
  ASSERT_EQ(hvtest::runProgram(root_->path(), "qlquillo", {"=" + ini_, "open", "apimn/work.qsf"}), 0);
  const auto fromClient = ofModule(consumer.take(), "qlquillo");
  auto client = of(fromClient, 63, 1);
  ASSERT_EQ(client.size(), 1u);
  EXPECT_EQ(client[0]->rec.db.path, "apimn/work.qsf");
  EXPECT_EQ(client[0]->rec.db.user, "Alpha/Test");
}
// A process that holds the partition's ring and is stopped, then a lock word written over: the server's
// hooked calls go on answering, each thread waiting for the ring once at most, and what they could not write
// shows in the consumer's lost count; once the holder lets go records are written again, while a damaged word
// makes the server's processes give the ring up.
TEST_F(ServerTest, AHeldOrDamagedRingCostsTheServersCallsRecordsNotTheirAnswers) {
  Consumer consumer(kPartition);
  ASSERT_TRUE(consumer.ok());
  consumer.want(5);
  consumer.want(6);
  ASSERT_TRUE(tell("work"));
  consumer.take();
  // What one burst writes with the ring free.
  ASSERT_TRUE(tell("burst 20"));
  const std::size_t perBurst = ofModule(consumer.take(), "apimntaskprog").size();
  ASSERT_GE(perBurst, 20u);
  const std::uint64_t lostBefore = consumer.lost();

  apictrtest::Participant holder({"holdring", std::to_string(kPartition)});
  ASSERT_EQ(holder.line(), "ready");
  ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
  // Five bursts' records, each of which would wait the whole bound if the hooks waited for every one.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(tell("burst 100")) << "the task's calls waited for the stopped holder";
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(perBurst * 5 * kLockWaitMs / 4));
  const std::uint64_t lostHeld = consumer.lost();
  EXPECT_GE(lostHeld - lostBefore, 5 * perBurst);
  EXPECT_TRUE(apimntest::logged(root_->path(), "hvmembuf.log", "has held the record ring's lock"));

  ASSERT_EQ(::kill(holder.pid(), SIGCONT), 0);
  holder.closeInput();
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_TRUE(tell("burst 20"));
  EXPECT_EQ(ofModule(consumer.take(), "apimntaskprog").size(), perBurst) << "nothing of the hold was written";

  // A word that names no process: the task gives the ring up for good, and its calls still answer.
  apictrtest::BlockView block(kPartition);
  ASSERT_TRUE(block.block.valid());
  const std::uint64_t lostFree = consumer.lost();
  block.header().lock = 0x12345678u;
  ASSERT_TRUE(tell("burst 20"));
  block.header().lock = 0;
  ASSERT_TRUE(tell("burst 20"));
  EXPECT_GE(consumer.lost() - lostFree, 2 * perBurst);
  EXPECT_TRUE(ofModule(consumer.take(), "apimntaskprog").empty());
  EXPECT_TRUE(apimntest::logged(root_->path(), "hvmembuf.log", "can no longer be used"));
}
}  // namespace
