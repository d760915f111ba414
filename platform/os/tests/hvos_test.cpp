/*
 * Runs the hvos program as a child process and checks its exit status and standard output. What
 * the program writes to the registry is read back inside the test process, and the export test
 * goes the other way, with values written here and exported by the program. The statuses pinned
 * are 0 for success, 1 for a value that is not there and 2 for a command line it refuses.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/fs.h"
#include "os/reg.h"
#include "os/root.h"
#include "testing/fixture.h"
#include "testing/hive.h"

namespace {
// A status of -1 means that the pipe failed or the child did not exit normally; 127 means that the
// program could not be started.
struct Outcome {
  int status;
  std::string out;
};

// Runs hvos from the build tree with the test's root; the child inherits HALVERN_ROOT from the fixture.
Outcome hvos(std::vector<std::string> args) {
  std::string prog = os::root::binDir() + "/hvos";
  int fds[2];
  if (::pipe(fds) != 0) return {-1, {}};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // The array borrows the strings' own buffers, which stay alive until execv replaces the
    // process. It must end with a null pointer.
    std::vector<char*> argv{prog.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Reading ends when the last write end of the pipe is closed, so the parent has to close its own
  // copy first. The output is drained before waitpid, since a child that fills the pipe would
  // otherwise block while the parent waits for it.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}
}  // namespace

// Each test starts a handful of programs, so that a busy machine, where every program start takes seconds,
// still runs each within its time.
class Hvos : public hvtest::RootTest {
 protected:
  const std::string key = "Software\\Tarnwell\\Halvern";
};

TEST_F(Hvos, RegSetAndGetEveryType) {
  EXPECT_EQ(hvos({"reg", "set", key, "Number of Partitions", "number", "2"}).status, 0);
  EXPECT_EQ(hvos({"reg", "set", key, "Path", "expand", "%SystemRoot%/x"}).status, 0);
  EXPECT_EQ(hvos({"reg", "set", key, "List", "multi", "a", "b"}).status, 0);
  EXPECT_EQ(hvos({"reg", "set", key, "Raw", "binary", "00,ff"}).status, 0);
  // Read without hvos, so a fault shared by its set and get commands would still show.
  EXPECT_EQ(hvtest::readHiveNumber(key, "Number of Partitions"), 2u);
  EXPECT_EQ(hvtest::readHiveText(key, "Path"), "%SystemRoot%/x");
  // Key and value names are given in lower case here and must still be found.
  EXPECT_EQ(hvos({"reg", "get", "software\\tarnwell\\halvern", "number of partitions"}).out, "2\n");
  // Text of the expand type is printed as stored, with the variable left in place.
  EXPECT_EQ(hvos({"reg", "get", key, "Path"}).out, "%SystemRoot%/x\n");
  EXPECT_EQ(hvos({"reg", "get", key, "List"}).out, "a\nb\n");
  EXPECT_EQ(hvos({"reg", "get", key, "Raw"}).out, "00,ff\n");
}

TEST_F(Hvos, RefusesABadNumberAMissingValueAndAnUnknownCommand) {
  EXPECT_EQ(hvos({"reg", "set", key, "N", "number", "12x"}).status, 2);
  // The refused number must leave nothing behind, not even the leading 12.
  EXPECT_EQ(hvtest::readHiveNumber(key, "N"), std::nullopt);
  EXPECT_EQ(hvos({"reg", "get", key, "Missing"}).status, 1);
  EXPECT_EQ(hvos({"nosuch"}).status, 2);
}

TEST_F(Hvos, RegExportDeleteAndImport) {
  // Every type, written here: the programs this test starts are the export, the deletes and the import.
  os::reg::Key k;
  ASSERT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine, key, os::reg::AllAccess, k), 0u);
  ASSERT_EQ(k.setNumber("Number of Partitions", 2), 0u);
  ASSERT_EQ(k.setText("Path", "%SystemRoot%/x", os::reg::ExpandText), 0u);
  ASSERT_EQ(k.setList("List", {"a", "b"}), 0u);
  const std::uint8_t raw[] = {0x00, 0xff};
  ASSERT_EQ(k.set("Raw", os::reg::Binary, raw, sizeof raw), 0u);
  // The handle is closed before other programs change the key, and the key is opened anew after
  // the import.
  k.close();
  Outcome exported = hvos({"reg", "export", "Software"});
  ASSERT_EQ(exported.status, 0);
  // Numbers are exported as eight hexadecimal digits.
  EXPECT_NE(exported.out.find("\"Number of Partitions\"=dword:00000002\n"), std::string::npos)
      << exported.out;
  EXPECT_EQ(hvos({"reg", "delete", key, "Path"}).status, 0);
  EXPECT_EQ(hvtest::readHiveText(key, "Path"), std::nullopt);
  // Deleting the top key takes the whole subtree along, so what is found after the import can only
  // come from the file.
  EXPECT_EQ(hvos({"reg", "delete", "Software"}).status, 0);
  EXPECT_EQ(hvtest::readHiveNumber(key, "Number of Partitions"), std::nullopt);

  const std::string file = rootPath() + "/saved.reg";
  // The captured output is saved unchanged, which makes this a round trip: whatever export prints,
  // import must accept.
  ASSERT_EQ(os::fs::writeFileAtomic(file, exported.out), 0u);
  EXPECT_EQ(hvos({"reg", "import", file}).status, 0);
  EXPECT_EQ(hvtest::readHiveText(key, "Path"), "%SystemRoot%/x");
  EXPECT_EQ(hvtest::readHiveNumber(key, "Number of Partitions"), 2u);
  os::reg::Value list, bytes;
  // The list and the raw bytes are compared through the registry interface, to show that their
  // types survived as well as their content.
  ASSERT_EQ(os::reg::Key::open(os::reg::Root::LocalMachine, key, os::reg::AllAccess, k), 0u);
  ASSERT_EQ(k.get("List", list), 0u);
  ASSERT_EQ(k.get("Raw", bytes), 0u);
  EXPECT_EQ(list.list(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bytes.data, (std::vector<std::uint8_t>{0x00, 0xff}));
}
