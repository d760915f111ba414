// ACL History triggers: only changes after the agent's start count at first, the newest line is remembered,
// the scopes by the names list, the author of a line, and databases without an access list.
#include "evaluators/aclhistory.h"

#include <gtest/gtest.h>
#include <quillo/qnames.h>

#include "eval_fixture.h"
#include "evaluators/compound.h"

namespace {
// Shifts the clock through the process environment. The destructor removes the variable, also when
// an assertion ends the test early, so that the next test does not start with a shifted time.
struct ClockOffset {
  ~ClockOffset() { ::unsetenv("QUILLO_CLOCK_OFFSET"); }
  void set(int seconds) { ::setenv("QUILLO_CLOCK_OFFSET", std::to_string(seconds).c_str(), 1); }
};

class AclHistory : public agenttest::EvaluatorTest {
 protected:
  // Adds one entry and stores the list, which gives the database's history one more line at the
  // current, possibly shifted, time. A failed ASSERT only leaves this helper, not the test that
  // called it.
  void change(const std::string& path, const char* name, std::uint16_t level) {
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen(path.c_str(), &db), 0);
    QHANDLE acl = 0;
    ASSERT_EQ(DbReadACL(db, &acl), 0);
    const std::uint8_t privileges[10] = {};
    ASSERT_EQ(ACLAddEntry(acl, name, level, privileges, 0), 0);
    ASSERT_EQ(DbStoreACL(db, acl, 0, 0), 0);
    qcMemFree(acl);
    QSFDbClose(db);
  }
  // The database name must be set before BuildConditionPath, which makes fullPath from it;
  // CheckACLHistory opens that path. Scope and Users can follow in either order.
  trigger_info* watch(const std::string& description, int scope, const std::string& users) {
    trigger_info* t = make(ACLHISTORY_TRIGGER, description);
    ACLHISTORY_TRIGGER_INFO& a = t->condition.aclHistory;
    os::text::copyTo(a.dbname, "acl.qsf");
    BuildConditionPath(ACLHISTORY_TRIGGER, &t->condition);
    a.Scope = scope;
    os::text::copyTo(a.Users, users);
    return t;
  }
  // Lines are joined by four spaces, so there is one more line than there are separators: "a    b
  // c" has separators at 1 and 6 and counts 3. An empty text has no line.
  static int lineCount(const std::string& work) {
    if (work.empty()) return 0;
    int n = 1;
    for (std::size_t at = work.find("    "); at != std::string::npos; at = work.find("    ", at + 4)) ++n;
    return n;
  }
};

TEST_F(AclHistory, ChangesSinceTheLastLookByScope) {
  ClockOffset clock;
  plainDb("acl.qsf");
  change("acl.qsf", "CN=Old/O=Acme", 2);
  TIMEDATE cycle{};
  qcTimeNow(&cycle);
  // The cycle start is moved ahead of the entry just added, so that this change counts as older
  // than the agent's first look.
  qcTimeShift(&cycle, 30, 0, 0, 0, 0, 0);
  agent().cycles[0].current = cycle;
  trigger_info* t = watch("acl", 2, "Bob/Acme");
  EXPECT_EQ(CheckACLHistory(t, 0), 0);  // older than the agent's cycle
  EXPECT_EQ(CheckACLHistory(t, 0), 0);  // the newest line is the one remembered
  // The state's first condition text holds the newest history line seen. It is filled even though
  // the trigger did not fire.
  const std::string remembered = t->currentState->conditionText[0];
  EXPECT_NE(remembered.find("Old/Acme"), std::string::npos);

  // The offsets give the three changes distinct times, each later than the cycle start, which lies
  // 30 ahead. The order of the lines can then be checked.
  clock.set(100);
  change("acl.qsf", "CN=Ann/O=Acme", 3);
  clock.set(200);
  change("acl.qsf", "CN=Cid/O=Acme", 4);
  clock.set(300);
  change("acl.qsf", "CN=Dee/O=Acme", 5);
  EXPECT_EQ(CheckACLHistory(t, 0), 1);
  const std::string work = t->condition.aclHistory.usersWork;
  EXPECT_EQ(lineCount(work), 3) << work;
  // The newest line comes first in usersWork.
  EXPECT_LT(work.find("Dee/Acme"), work.find("Cid/Acme"));
  EXPECT_EQ(work.find("Old/Acme"), std::string::npos);
  // The first line ends at the first separator. Its author is taken from a real history line,
  // because the scope cases below need the name under which this process changed the list.
  const std::string author = ExtractAclChangeAuthor(work.substr(0, work.find("    ")));
  EXPECT_NE(author, "NOT FOUND");
  EXPECT_EQ(CheckACLHistory(t, 0), 0);

  // The remembered line left the history: only lines not older than its time are reported again.
  os::text::copyTo(t->currentState->conditionText[0], "gone");
  EXPECT_EQ(CheckACLHistory(t, 0), 1);
  // Only Dee's line is left: Cid's and Ann's were written 100 and 200 seconds before it.
  EXPECT_EQ(lineCount(t->condition.aclHistory.usersWork), 1);

  // Scopes by the names list, on a fresh state that looks from before the first change.
  const struct {
    // Scope 0 takes changes by anybody, 1 only those by a name in the list, 2 only those by a name
    // not in it. An unknown scope such as 7 never fires.
    int scope;
    std::string users;
    int expected;
  } cases[] = {{0, "", 1},     {1, author, 1},     {1, "Bob/Acme", 0},
               {2, author, 0}, {2, "Bob/Acme", 1}, {7, "", 0}};
  TIMEDATE before{};
  qcTimeNow(&before);
  // An hour back outweighs the clock offset of 300 seconds, so all the changes made above lie
  // after this cycle start.
  qcTimeShift(&before, -3600, 0, 0, 0, 0, 0);
  agent().cycles[0].current = before;
  for (const auto& c : cases) {
    trigger_info* s = watch("scope", c.scope, c.users);
    EXPECT_EQ(CheckACLHistory(s, 0), c.expected) << c.scope << " " << c.users;
  }
}

TEST_F(AclHistory, TheFirstChangeOfAnEmptyHistoryCounts) {
  ClockOffset clock;
  plainDb("acl.qsf");
  TIMEDATE cycle{};
  qcTimeNow(&cycle);
  agent().cycles[0].current = cycle;
  trigger_info* t = watch("empty", 0, "");
  // Two looks at the unchanged list find nothing; the second also shows that the first left no
  // state that fires by itself.
  EXPECT_EQ(CheckACLHistory(t, 0), 0);
  EXPECT_EQ(CheckACLHistory(t, 0), 0);
  // Changed between two cycles: the next cycle begins after the change and still sees it.
  clock.set(100);
  change("acl.qsf", "CN=Ann/O=Acme", 3);
  // The cycle now starts at 200 and the change was made at 100. Judged by the cycle start alone it
  // would be too old, so the earlier looks must have left a trace in the state.
  qcTimeShift(&cycle, 200, 0, 0, 0, 0, 0);
  agent().cycles[0].current = cycle;
  EXPECT_EQ(CheckACLHistory(t, 0), 1);
  EXPECT_EQ(lineCount(t->condition.aclHistory.usersWork), 1);
  EXPECT_EQ(CheckACLHistory(t, 0), 0);
}

// The author is the text between the time and the verb, so a name with a space is kept whole. A
// line with a verb other than added, updated or deleted gives "NOT FOUND".
TEST_F(AclHistory, AuthorsOfHistoryLines) {
  TIMEDATE now{};
  qcTimeNow(&now);
  const std::string at = timeText(now);
  const struct {
    std::string line;
    std::string author;
  } cases[] = {
      {at + " Admin/Acme added Ann/Acme as Reader", "Admin/Acme"},
      {at + " Admin One/Acme updated Ann/Acme from Reader to Editor", "Admin One/Acme"},
      {at + " Admin/Acme deleted Ann/Acme", "Admin/Acme"},
      {at + " Admin/Acme renamed Ann/Acme", "NOT FOUND"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractAclChangeAuthor(c.line), c.author) << c.line;
}

TEST_F(AclHistory, ADatabaseWithoutAccessList) {
  // Created directly instead of by plainDb, so that the database has no access list to read a
  // history from.
  ASSERT_EQ(QSFDbCreate("acl.qsf", 0xFF01, 0x0002), 0);
  trigger_info* t = watch("no acl", 0, "");
  EXPECT_EQ(CheckACLHistory(t, 0), 0);
  EXPECT_TRUE(logHas("Database does not have an ACL History: Trigger no acl, ACL History acl.qsf"));
  trigger_info* gone = watch("no db", 0, "");
  // Overwrites the path that watch built, so the open fails: the trigger does not fire and the
  // failed call is logged.
  os::text::copyTo(gone->condition.aclHistory.fullPath, "nothere.qsf");
  EXPECT_EQ(CheckACLHistory(gone, 0), 0);
  EXPECT_TRUE(logHas("QSFDbOpen/CheckACLHistory."));
}
}  // namespace
