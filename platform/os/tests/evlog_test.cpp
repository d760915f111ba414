/*
 * Writes event log entries through a Source and reads them back, comparing fields, numbering and
 * the file each entry landed in. Registry values set under the test's root steer the code: they
 * map a server name to another machine root, tie a source to a log and limit a log's size. Some
 * tests start other programs, so the log is also checked as something several processes share.
 * Registry setup has to come before Source::open in these tests, since the expected log and root
 * depend on it.
 */
#include "os/evlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "os/proc.h"
#include "os/reg.h"
#include "os/sys.h"
#include "testing/fixture.h"

namespace {
namespace fs = std::filesystem;
using os::evlog::Entry;
using os::evlog::Source;

class EvlogTest : public hvtest::RootTest {
 protected:
  // A failed ASSERT here leaves only this helper, not the calling test, so later checks in the
  // test still run.
  static void setText(const std::string& key, const std::string& name, const std::string& value) {
    os::reg::Key k;
    ASSERT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine, key, os::reg::AllAccess, k), 0u);
    ASSERT_EQ(k.setText(name, value), 0u);
  }
  static void setNumber(const std::string& key, const std::string& name, std::uint32_t value) {
    os::reg::Key k;
    ASSERT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine, key, os::reg::AllAccess, k), 0u);
    ASSERT_EQ(k.setNumber(name, value), 0u);
  }
  // An empty machineRoot reads the local machine's log. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  static std::vector<Entry> entries(const std::string& machineRoot = {},
                                    const std::string& log = "Application") {
    std::vector<Entry> out;
    EXPECT_EQ(os::evlog::read(machineRoot, log, out), 0u);
    return out;
  }
};

TEST_F(EvlogTest, ReportedEntryReadsBackWithEscapesAndData) {
  Source src;
  ASSERT_EQ(Source::open("", "Halvern", src), 0u);
  // Tabs, line ends, backslashes and a trailing empty string are the texts a line-based log could
  // split or lose; they must come back exactly as given.
  const std::vector<std::string> strings = {"tab\there", "two\nlines\r", "back\\slash", ""};
  const std::byte data[] = {std::byte{0x00}, std::byte{0xAB}, std::byte{0x7f}};
  ASSERT_EQ(src.report(os::evlog::Warning, 3, 256, strings, data, "operator"), 0u);
  ASSERT_EQ(src.report(os::evlog::Error, 1, 257, {"second"}), 0u);

  auto got = entries();
  ASSERT_EQ(got.size(), 2u);
  const Entry& e = got[0];
  EXPECT_EQ(e.record, 1u);
  EXPECT_EQ(e.source, "Halvern");
  EXPECT_EQ(e.computer, os::sys::computerName());
  EXPECT_EQ(e.user, "operator");
  EXPECT_EQ(e.type, os::evlog::Warning);
  EXPECT_EQ(e.category, 3);
  EXPECT_EQ(e.eventId, 256u);
  EXPECT_EQ(e.pid, os::proc::currentPid());
  EXPECT_EQ(e.strings, strings);
  EXPECT_EQ(e.data, std::vector<std::byte>(std::begin(data), std::end(data)));
  EXPECT_GT(e.timeMs, 0);
  EXPECT_EQ(got[1].record, 2u);
  EXPECT_EQ(got[1].strings, std::vector<std::string>{"second"});
  EXPECT_TRUE(got[1].data.empty());

  struct stat st {};
  ASSERT_EQ(::stat((rootPath() + "/eventlog/Application.log").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for owner and group and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(EvlogTest, TwoProcessesGetUniqueIncreasingRecords) {
  os::proc::Process a, b;
  // Both programs are started before either is waited for, so their 100 reports each can
  // interleave in one log.
  ASSERT_EQ(os::proc::start({"os_testprog", "report", "100", "first"}, {}, &a), 0u);
  ASSERT_EQ(os::proc::start({"os_testprog", "report", "100", "second"}, {}, &b), 0u);
  ASSERT_EQ(a.wait(20000), os::sync::Wait::Signaled);
  ASSERT_EQ(b.wait(20000), os::sync::Wait::Signaled);
  EXPECT_EQ(a.exitCode(), 0u);
  EXPECT_EQ(b.exitCode(), 0u);
  auto got = entries();
  ASSERT_EQ(got.size(), 200u);
  // Records must run 1 to 200 in file order: a number taken twice or skipped by either process
  // fails here.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].record, i + 1);
  std::set<std::string> texts;
  // The set drops duplicates, so 200 distinct texts show that no report was overwritten or written
  // twice.
  for (auto& e : got) texts.insert(e.strings.at(0));
  EXPECT_EQ(texts.size(), 200u);
}

TEST_F(EvlogTest, ServersMapToMachineRoots) {
  const std::string other = rootPath() + "/hub2";
  fs::create_directories(other);
  // The key is spelled HUB2 while the source is opened as hub2, so the lookup must ignore case.
  setText("SYSTEM\\Platform\\RemoteMachines\\HUB2", "Root", other);
  Source src;
  ASSERT_EQ(Source::open("hub2", "Halvern", src), 0u);
  ASSERT_EQ(src.report(os::evlog::Information, 1, 256, {"remote"}), 0u);
  auto remote = entries(other);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].strings, std::vector<std::string>{"remote"});
  // The remote entry must not appear in the local log as well.
  EXPECT_TRUE(entries().empty());

  Source unknown;
  EXPECT_EQ(Source::open("NOSUCHHOST", "Halvern", unknown), os::err::kUnknownMachine);
  for (const std::string& local : std::vector<std::string>{".", "localhost", os::sys::computerName()}) {
    Source s;
    EXPECT_EQ(Source::open(local, "Halvern", s), 0u) << local;
  }
}

TEST_F(EvlogTest, UnwritableLogDirectoryIsRefused) {
  const std::string dir = rootPath() + "/eventlog";
  fs::create_directories(dir);
  // Mode 0555 takes away write permission, so no log file can be created in the directory. It is
  // restored at the end so that the directory can be changed again.
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  Source src;
  EXPECT_EQ(Source::open("", "Halvern", src), os::err::kAccessDenied);
  chmod(dir.c_str(), 0770);
}

TEST_F(EvlogTest, RegisteredSourceWritesToItsOwnLog) {
  os::reg::Key k;
  // The empty key alone ties the source to the System log; no value is set in it.
  ASSERT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine,
                                 "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Gate",
                                 os::reg::AllAccess, k),
            0u);
  Source src;
  ASSERT_EQ(Source::open("", "Gate", src), 0u);
  ASSERT_EQ(src.report(os::evlog::Information, 1, 256, {"x"}), 0u);
  EXPECT_EQ(entries({}, "System").size(), 1u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(EvlogTest, LogRotatesAtMaxSizeAndRecordsGoOn) {
  setNumber("SYSTEM\\Platform\\EventLog", "MaxSize", 400);
  Source src;
  ASSERT_EQ(Source::open("", "Halvern", src), 0u);
  // Twelve texts of 40 characters make 480 bytes before any other field, so a limit of 400 forces
  // at least one rotation.
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(src.report(os::evlog::Information, 1, 256, {std::string(40, 'a' + i)}), 0u);
  EXPECT_TRUE(fs::exists(rootPath() + "/eventlog/Application.1.log"));
  // The 200 bytes above the limit leave room for the entry that crosses it.
  EXPECT_LE(fs::file_size(rootPath() + "/eventlog/Application.log"), 400u + 200u);
  auto got = entries();
  ASSERT_FALSE(got.empty());
  // The oldest entries may be gone after rotation, so the first number is left open and only the
  // steps between neighbours are checked.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].record, got[i - 1].record + 1);
  EXPECT_EQ(got.back().record, 12u);
  // The last pass has i = 11, and 'a' + 11 is 'l'.
  EXPECT_EQ(got.back().strings[0], std::string(40, 'l'));
}
}  // namespace

namespace {
TEST_F(EvlogTest, HvosShowsEntriesForPeople) {
  Source src;
  ASSERT_EQ(Source::open("", "Halvern", src), 0u);
  ASSERT_EQ(src.report(os::evlog::Error, 4, 256, {"disk", "full"}), 0u);
  os::proc::StartOptions o;
  // Waiting for the program to end makes its output complete before the console file is read
  // below.
  o.mode = os::proc::StartOptions::Mode::Wait;
  o.newConsole = true;
  // Starts at -1 so that an exit code that was never stored cannot pass for success.
  int code = -1;
  ASSERT_EQ(os::proc::start({"hvos", "evlog", "show"}, o, nullptr, &code), 0u);
  EXPECT_EQ(code, 0);
  std::ifstream in(rootPath() + "/console/hvos.log");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("Error"), std::string::npos) << line;
  EXPECT_NE(line.find("Halvern cat 4 id 256"), std::string::npos) << line;
  EXPECT_NE(line.find(": disk | full"), std::string::npos) << line;
}
}  // namespace
