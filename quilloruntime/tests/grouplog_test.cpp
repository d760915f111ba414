// The group-lookup log as name matching writes it. The log opens once per process, so every case that looks
// names up runs in a child process of its own; the parent reads the file the child left.
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory/grouplog.h"
#include "hvnrt/hvgroup.h"
#include "hvrt/hvparam.h"
#include "testing/nativeroot.h"
#include "testing/pattern.h"

namespace {

// A separator is added only where the directory lacks one, an empty directory leaves the bare file
// name, and partition 0 adds no number.
TEST(GroupLogFileName, DirectoryBaseAndPartition) {
  using grouplog_detail::fileName;
  EXPECT_EQ(fileName("/var/logs", "group", 0), "/var/logs/group.log");
  EXPECT_EQ(fileName("/var/logs/", "group", 2), "/var/logs/group2.log");
  EXPECT_EQ(fileName("", "group", 0), "group.log");
}

class GroupLog : public nrttest::QuilloRoot {
 protected:
  // The fast style forks without starting the program again, so the child goes on with the
  // fixture, its ini file and the body as they stand. The parent should therefore have no threads
  // running at that point.
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    nrttest::QuilloRoot::SetUp();
  }

  // Runs body in a forked child that starts the platform and an address book of nested groups (Outer holds
  // Inner, Inner holds itself and Outer); the child passes when body returns true.
  template <class Body>
  void inChild(Body body, bool withAddressBook = true) {
    // The child hands back only its exit code and the files it wrote; a variable set by the body
    // stays unchanged in the parent. Leaving through std::exit still runs exit handlers and static
    // destructors, and the parent reads the log only after that.
    EXPECT_EXIT(
        {
          bool ok = qcRuntimeInit(ini_.c_str()) == 0;
          if (ok && withAddressBook) {
            std::string names = data_ + "/names.qsf";
            ok = quillo::admin::CreateDatabase(names, "Names", "names") == 0 &&
                 quillo::admin::AddGroup(names, "Outer", {"Inner", "CN=Olga Outer/O=Acme"}) == 0 &&
                 quillo::admin::AddGroup(names, "Inner", {"CN=Ivan Inner/O=Acme", "Inner", "Outer"}) == 0;
          }
          if (!ok) std::fputs("platform start failed\n", stderr);
          std::exit(ok && body() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }

  // The log's lines without their time stamps; every line must carry one.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::istringstream in(readLog("group.log"));
    const hvtest::Pattern stamped(R"(\[[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\] (.*))");
    for (std::string line; std::getline(in, line);) {
      // Empty lines are the exception to the stamp rule. They are kept as empty entries, because
      // the log ends with two of them and the cases count lines.
      if (line.empty()) {
        out.push_back("");
        continue;
      }
      const std::vector<std::string> m = stamped.groups(line);
      EXPECT_FALSE(m.empty()) << line;
      // Group 1 is the text after the stamp. A line without a stamp has already failed above and
      // is kept whole, so that m[1] is not read from an empty result.
      out.push_back(m.size() > 1 ? m[1] : line);
    }
    return out;
  }

  // Call this before inChild(): the child reads the level from the parameters when its log opens,
  // and a later change in the parent does not reach it.
  static void setLevel(int level) { ASSERT_EQ(SetParamIntEx("Log Group Lookups", level, "Debug", 4), 1); }
};

TEST_F(GroupLog, MissingLevelIsWrittenBackAndOnlyErrorsAreLogged) {
  inChild(
      [] {
        // The first lookup matches the list itself, ignoring case, and so needs no address book.
        // The 600 characters are over the limit of 511 and are refused, not cut. The third finds
        // no match in the list, turns to the missing address book and logs the error, but still
        // returns 0.
        std::string longName(600, 'x');
        return NameInList("Server1/Acme", "server1/acme", 1, 0) == 1 &&
               NameInList("Server1/Acme", longName.c_str(), 1, 0) == 0 &&
               NameInList("Somebody", "server1/acme", 1, 0) == 0;
      },
      false);
  // No level was set before the child ran, so reading 0 here shows that the child wrote the
  // default back. Starting from -1 tells a value that was read from one left untouched.
  int level = -1;
  EXPECT_EQ(GetParamIntEx("Log Group Lookups", &level, "Debug", 4), 1);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Name of 600 characters refused: at most 511 are looked up",
                            "An exception occurred in NameLookup: No address book available",
                        }));
}

TEST_F(GroupLog, LevelOneWritesThreeLinesPerLookupAndTheEnd) {
  setLevel(1);
  // The name is logged abbreviated and in lower case, whichever form it came in. The lookup in an
  // empty list writes nothing at all.
  inChild([] {
    return NameInList("Server1/Acme", "CN=Server1/O=Acme", 1, 0) == 1 && NameInList("", "x", 1, 0) == 0 &&
           NameInList("Outer", "Nobody/Acme", 1, 0) == 0;
  });
  std::vector<std::string> lines = messages();
  ASSERT_EQ(lines.size(), 10u) << readLog("group.log");
  EXPECT_EQ(lines[0], "Initializing Lookup Mechanism");
  EXPECT_EQ(lines[1], "Looking up: server1/acme in Server1/Acme");
  EXPECT_EQ(lines[2], "Target was Found in group list");
  EXPECT_TRUE(hvtest::regexMatch(lines[3], R"(Lookup took \d+ seconds)")) << lines[3];
  EXPECT_EQ(lines[4], "Looking up: nobody/acme in Outer");
  EXPECT_EQ(lines[5], "Target was NOT Found in group list");
  EXPECT_EQ(lines[7], "Terminating Lookup Mechanism");
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], "");
}

TEST_F(GroupLog, LevelThreeFollowsEveryGroupOnce) {
  setLevel(3);
  inChild([] { return NameInList("Outer", "Nobody/Acme", 1, 0) == 0; });
  // These five lines open each cycle that looks up one group; the lines on its members follow.
  const std::vector<std::string> head = {
      "Executing lookup for 1 items",
      "Beginning traversal of result list, num names found: 1",
      "Name found, number of matches: 1",
      "Locating next match 0 of 1",
      "Locate Item",
  };
  // Members are numbered from 0. Outer has two, and the request for number 2 is the one that finds
  // the end.
  std::vector<std::string> outer = head;
  outer.insert(outer.end(), {"Getting Text Item number 0", "GetTextItem returned inner",
                             "Adding Inner to next search", "Getting Text Item number 1",
                             "GetTextItem returned olga outer/acme", "Getting Text Item number 2"});
  // Being added to the next search does not mean being looked up again: Inner names itself here,
  // yet the third cycle asks only for Outer.
  std::vector<std::string> inner = head;
  inner.insert(
      inner.end(),
      {"Getting Text Item number 0", "GetTextItem returned ivan inner/acme", "Getting Text Item number 1",
       "GetTextItem returned inner", "Adding Inner to next search", "Getting Text Item number 2",
       "GetTextItem returned outer", "Adding Outer to next search", "Getting Text Item number 3"});
  // outer is looked up with the list, Inner in the second cycle and Outer, cased as its member reads, in the
  // third; none is asked for twice.
  std::vector<std::string> expected = {"Looking up: nobody/acme in Outer"};
  for (const auto* cycle : {&outer, &inner, &outer})
    expected.insert(expected.end(), cycle->begin(), cycle->end());
  expected.insert(expected.end(), {"Search complete - no more items", "Target was NOT Found in group list"});
  std::vector<std::string> lines = messages();
  // The expected lines are 1 + 11 + 14 + 11 + 2 = 39. The opening line comes before them and the
  // time of the lookup after, hence at least 41. The check must be fatal, as the iterators below
  // would otherwise run past the end of a shorter log.
  ASSERT_GE(lines.size(), expected.size() + 2) << readLog("group.log");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + expected.size()), expected);
}

TEST_F(GroupLog, ListMatchEndsBeforeAnyLookup) {
  setLevel(2);
  // The second name in the list matches directly, so Outer is not looked up and the two closing
  // messages follow each other. The first of them appears at level 2 but not at level 1.
  inChild([] { return NameInList("Outer; Server1/Acme", "Server1/Acme", 1, 0) == 1; });
  std::vector<std::string> lines = messages();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "Match found in group list");
  EXPECT_EQ(lines[3], "Target was Found in group list");
}

TEST_F(GroupLog, FirstCallsOnSeveralThreadsOpenTheLogOnce) {
  setLevel(1);
  inChild([] {
    // Each thread writes only its own int, so no lock is needed. A vector of bool would not do,
    // since its elements share bytes.
    std::vector<std::thread> threads;
    std::vector<int> results(4, 0);
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&results, i] { results[i] = NameInList("Server1/Acme", "Server1/Acme", 1, 0); });
    // All threads must have ended before the results are compared and the child exits.
    for (auto& t : threads) t.join();
    return results == std::vector<int>(4, 1);
  });
  // The order of lines from different threads is not fixed, so messages are counted instead of
  // compared by position. The bracket before and the line end after each text make sure that whole
  // messages are counted.
  std::string log = readLog("group.log");
  EXPECT_EQ(occurrences(log, "] Initializing Lookup Mechanism\n"), 1);
  EXPECT_EQ(occurrences(log, "] Looking up: server1/acme in Server1/Acme\n"), 4);
  EXPECT_EQ(occurrences(log, "] Target was Found in group list\n"), 4);
  EXPECT_EQ(occurrences(log, "] Terminating Lookup Mechanism\n"), 1);
  messages();  // every line whole and stamped
}

}  // namespace
