// HVUninstall on piped standard input over fixture installations: the tree grouped by partition, checking by
// number, the questions from the answers file, the summary with its failed items.
#include <filesystem>
#include <string>
#include <vector>

#include "installation.h"
#include "os/env.h"
#include "os/proc.h"
#include "os/testing.h"
#include "testing/fixture.h"
#include "testing/hive.h"
#include "uninstallrun.h"

namespace fs = std::filesystem;

namespace {
// Held only for its initializer, which starts the fast clock during static initialization, before
// the first test runs.
const bool kFast = hvtest::startFastClock("1000");

class HVUninstallTest : public hvtest::RootTest {
 protected:
  // Each input line is a row number, which toggles that row, or a command such as ok or cancel.
  // Rows count from 0, the "All Installed Items" row. A null code means the test does not look at
  // the exit status.
  std::string run(const std::string& input, int* code = nullptr) {
    return runUninstall(rootPath(), input, code);
  }
  void answers(const std::string& lines) { writeAnswers(rootPath(), lines); }
  static std::vector<std::string> rows(const std::string& output) { return treeRows(output); }
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// The input is empty, so the program has to end without a command. The code starts at -1 so that a
// status never filled in cannot pass for 0.
TEST_F(HVUninstallTest, NothingInstalledSaysSoAndEnds) {
  int code = -1;
  const std::string out = run("", &code);
  EXPECT_NE(out.find("You do not have any Halvern applications installed on this machine."),
            std::string::npos);
  EXPECT_EQ(code, 0);
}

// Partition numbers sort as text, so "10" comes between "1" and "2". Products are sorted as well:
// Analyzer precedes Monitor although the fixture writes Monitor first.
TEST_F(HVUninstallTest, PartitionsAreGroupedInTextOrder) {
  for (const char* p : {"1", "2", "10"})
    ASSERT_TRUE(writeInstallation(rootPath(), p, {"Monitor", "Analyzer Server"}));
  hvtest::writeHiveNumber(kSuiteKey, "Number of Partitions", 3);
  const std::string out = run("cancel\n");
  const std::vector<std::string> expected = {
      "[ ] All Installed Items",   "[ ]   Partition 1",         "[ ]     Analyzer 5.0",
      "[ ]       Analyzer Server", "[ ]     Monitor 5.0",       "[ ]       Monitor",
      "[ ]   Partition 10",        "[ ]     Analyzer 5.0",      "[ ]       Analyzer Server",
      "[ ]     Monitor 5.0",       "[ ]       Monitor",         "[ ]   Partition 2",
      "[ ]     Analyzer 5.0",      "[ ]       Analyzer Server", "[ ]     Monitor 5.0",
      "[ ]       Monitor"};
  // Comparing the whole output also proves that the tree is printed once before the cancel: one
  // top row and five rows for each of three partitions, 16 in all.
  EXPECT_EQ(rows(out), expected);
}

// The only partition is numbered 2, yet no "Partition 2" row appears and the product moves up one
// level. Row 1 is then the product and rows 2 to 4 are its components.
TEST_F(HVUninstallTest, OnePartitionHasNoGroupLevelAndChecksCountLeaves) {
  ASSERT_TRUE(writeInstallation(rootPath(), "2", {"Monitor", "Paging Server", "Advanced Lookout Server"}));
  hvtest::writeHiveNumber(kSuiteKey, "Number of Partitions", 1);
  // Check the product, uncheck one of its components: two leaves remain checked.
  const std::string out = run("1\n3\ncancel\n");
  const std::vector<std::string> r = rows(out);
  // Both slices below step five rows from an end of the vector, which is undefined on a shorter
  // one, so the test must stop here.
  ASSERT_GE(r.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 5),
            (std::vector<std::string>{"[ ] All Installed Items", "[ ]   Monitor 5.0", "[ ]     Monitor",
                                      "[ ]     Message Center", "[ ]     Advanced Lookout Server"}));
  // Input 1 checks rows 1 to 4 and input 3 clears row 3 alone. The product keeps its mark with a
  // component cleared, and the top row does not take one from below. Only leaves 2 and 4 are
  // counted, hence 2 items.
  EXPECT_EQ(std::vector<std::string>(r.end() - 5, r.end()),
            (std::vector<std::string>{"[ ] All Installed Items", "[x]   Monitor 5.0", "[x]     Monitor",
                                      "[ ]     Message Center", "[x]     Advanced Lookout Server"}));
  EXPECT_NE(out.find("2 item(s) checked."), std::string::npos);
  EXPECT_EQ(out.find("Removing Selected"), std::string::npos);  // cancelled: nothing removed
  // Tests that the value exists, not what it holds; readHiveNumber gives an empty result for a
  // missing one.
  EXPECT_TRUE(hvtest::readHiveNumber(std::string(kSuiteKey) + "\\Partition 2\\Setup\\Setup", "Monitor"));
}

TEST_F(HVUninstallTest, CheckedComponentsAreRemovedOneByOneWithTheAnswersFile) {
  ASSERT_TRUE(writeInstallation(rootPath(), "", {"Monitor", "Analyzer Server"}));
  // Yes to the confirmation, no to every question of the library: the databases stay.
  answers("Halvern Uninstall Utility\tYes\nHalvern Uninstall Question\tNo\n");
  int code = -1;
  const std::string out = run("0\nok\n", &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Halvern Uninstall is now removing 'Analyzer Server' from your computer."),
            std::string::npos);
  EXPECT_NE(out.find("Halvern Uninstall is now removing 'Monitor' from your computer."), std::string::npos);
  // A question is echoed after "?" with the answer it received, which shows that the answers file
  // was used.
  EXPECT_NE(out.find("? Do you want to delete all HV Monitor Management Agents? -> no"), std::string::npos);
  EXPECT_NE(out.find("All of the selected apps have been removed from your system."), std::string::npos);
  EXPECT_NE(out.find("removed: Analyzer Server 5.0"), std::string::npos);
  EXPECT_NE(out.find("removed: Monitor 5.0"), std::string::npos);
  // Exactly one heading for the component: printing it again with each progress step would fail
  // here.
  EXPECT_EQ(count(out, "Removing Analyzer 5.0 Analyzer Server from your computer..."), 1u);
  // The last product took the suite; a database the question kept is still there.
  EXPECT_FALSE(hvtest::readHiveNumber(std::string(kSuiteKey) + "\\Setup\\Setup", "Monitor"));
  // An unpartitioned fixture uses 0 as its number, so its data lies under data0.
  EXPECT_TRUE(fs::exists(rootPath() + "/data0/halvern/hvmail.box"));
}

// An answers line that adds the question's text to the caption beats the line with the caption
// alone, even when the general line comes first in the file.
TEST_F(HVUninstallTest, EachQuestionIsAnsweredUnderItsOwnCaptionAndTheSummaryNamesWhatWasKept) {
  ASSERT_TRUE(writeInstallation(rootPath(), "", {"Monitor"}));
  const std::string monitorDir = rootPath() + "/opt/Tarnwell/Halvern/Monitor";
  touchFile(monitorDir + "/my notes.txt");  // not one of the suite's files: the directory's question comes
  // The general line says yes to everything; the lines of the two questions say otherwise.
  answers(
      "Halvern Uninstall Utility\tYes\nHalvern Uninstall Question\tYes\n"
      "Halvern Uninstall Question: Do you want to delete all HV Monitor Management Agents?\tNo\n"
      "Halvern Uninstall Question: There are still files in " +
      monitorDir + ".\tNo\n");
  int code = -1;
  const std::string out = run("0\nok\n", &code);
  // Files kept at the user's wish are no failure: the exit code stays 0 and the product is still
  // listed as removed.
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("? Do you want to delete all HV Monitor Management Agents? -> no"), std::string::npos)
      << out;
  EXPECT_TRUE(fs::exists(rootPath() + "/data0/halvern/hvcmd.qsf"));
  EXPECT_TRUE(fs::exists(monitorDir + "/my notes.txt"));
  // The suite's own file goes although the directory stays, so a No to the directory's question
  // protects just what was left over in it.
  EXPECT_FALSE(fs::exists(monitorDir + "/hvcrdet.exe"));
  EXPECT_NE(out.find("removed: Monitor 5.0"), std::string::npos);
  EXPECT_NE(out.find("  kept: the HV Monitor Management Agents in " + rootPath() + "/data0/halvern."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  kept: the remaining files in " + monitorDir + "."), std::string::npos) << out;
  // The program directory holds what was kept: it stays, and the summary says so.
  EXPECT_NE(out.find("  skipped: " + rootPath() + "/opt/Tarnwell/Halvern: it holds"), std::string::npos)
      << out;
}

TEST_F(HVUninstallTest, NoConfirmationRemovesNothing) {
  ASSERT_TRUE(writeInstallation(rootPath(), "", {"Monitor"}));
  const std::string out = run("0\nok\n");  // nobody to confirm: the answer is No
  EXPECT_NE(out.find("Uninstall was cancelled. No items were removed."), std::string::npos);
  // Compares with 1 and not just for presence, so a value that was cleared but left in place fails
  // too.
  EXPECT_EQ(hvtest::readHiveNumber(std::string(kSuiteKey) + "\\Setup\\Setup", "Monitor"), 1u);
  // This second run relies on the first having removed nothing. With no row checked, ok ends with
  // its own message instead of the cancelled one.
  EXPECT_NE(run("ok\n").find("No Halvern products were selected for removal. No items were removed."),
            std::string::npos);
}

TEST_F(HVUninstallTest, TheSummaryNamesAFailedItem) {
  ASSERT_TRUE(writeInstallation(rootPath(), "", {"Performance Manager Server", "Brevant Console"}));
  answers("Halvern Uninstall Utility\tYes\n");
  // A groupware server of this machine root runs: the performance manager refuses.
  const std::string server = rootPath() + "/bin/qserver";
  // copy_file does not create missing parent directories, so bin has to exist first.
  fs::create_directories(rootPath() + "/bin");
  // The test program is copied under the server's name inside this root, so that the running
  // process is taken for a server of this installation.
  fs::copy_file(os::testing::testProgramPath(), server);
  os::env::Block env = os::env::Block::current();
  // The copy runs from another directory, so it is told where to find its shared libraries; an
  // unset HALVERN_LIB gives an empty path.
  env.set("LD_LIBRARY_PATH", os::env::get("HALVERN_LIB").value_or(""));
  os::proc::StartOptions o;
  // The options hold only a pointer, so env must stay alive until the process has been started.
  o.environment = &env;
  os::proc::Process p;
  // Its sleep runs on the fast clock too: long enough to outlast a slow run of the removal.
  ASSERT_EQ(os::proc::start({server, "sleep", "2000000000"}, o, &p), 0u);
  int code = -1;
  const std::string out = run("0\nok\n", &code);
  // Stopped before the checks, so that the process is gone whatever they find; the wait then
  // collects it before the test ends.
  p.terminate(1);
  p.wait(os::sync::kInfinite);
  // One failed item is enough for exit code 1, although the console was removed.
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("! The Quillo server must be shut down to remove the HVBPM server!"), std::string::npos);
  EXPECT_NE(out.find("Not all of the selected apps could be removed from your system."), std::string::npos);
  EXPECT_NE(out.find("FAILED: Performance Manager Server 5.0"), std::string::npos);
  EXPECT_NE(out.find("removed: Brevant Console 5.0"), std::string::npos);
  // The refused component keeps its entry in the setup record, so it still counts as installed.
  EXPECT_EQ(hvtest::readHiveNumber(std::string(kSuiteKey) + "\\Setup\\Setup", "Performance Manager Server"),
            1u);
}
}  // namespace
