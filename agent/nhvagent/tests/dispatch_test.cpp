// The command cache and the dispatcher: commands found by their exact ids, run from a private copy, the
// level's list taken apart, notification passes, results, the trigger statistic and the NT Log action.
#include "engine/dispatcher.h"

#include <gtest/gtest.h>

#include "actions/actionenv.h"
#include "agentrun_fixture.h"
#include "engine/commandcache.h"
#include "hvnrt/hvtrigstate.h"
#include "os/evlog.h"

namespace {
using agenttest::eventLogTexts;
using agenttest::list;
using agenttest::number;
using agenttest::text;

// Drives the dispatcher without the agent's cycle: commands and the trigger are written as
// documents, load() brings them in, and the NT Log commands' output is read back from the event
// log to show what ran and in which order.
class Dispatch : public agenttest::AgentRunTest {
 protected:
  // A trigger whose level 1 runs the given command list, loaded and at level 1.
  trigger_info* trigger(const std::string& ids, bool statistic = false) {
    // Commands should be stored before this call, because load() also fills the command cache; one
    // added later is not found until refresh(). The result is null when the trigger did not load,
    // so callers assert on it first.
    auto items = triggerItems("Application Trigger", "T1", 0, "dispatching");
    append(items, {text("AppName", "nosuchprog"), text("AppState", "<"), list("SelectedIDs1", ids),
                   text("Message1", "level one <APPLICATION>")});
    if (statistic) append(items, {text("GenerateStatistic", "Generate trigger statistic")});
    addDoc(kMa, items);
    load();
    if (row(0).empty()) return nullptr;
    trigger_info* t = row(0)[0];
    // No cycle runs here to raise the level, so it is set by hand to the one SelectedIDs1 belongs
    // to.
    t->currentState->level = 1;
    return t;
  }
  // The lock is held across both calls, so that the commands run in the environment just set for
  // this trigger. The defaults make an escalation pass; 0 and 0 make a notification pass.
  std::uint16_t run(trigger_info* t, std::int16_t runActions = 1, std::int16_t choice = 2) {
    Hold action(agent().actionLock);
    SetActionEnvironment(t, choice, "Core Server MA");
    return RunLevelCommands(t, runActions, kMa, choice, session_);
  }
  std::vector<std::string> texts() { return eventLogTexts(); }
  // A 32-bit statistic of the server, -1 when there is none.
  static std::int64_t statistic(const char* facility, const std::string& name) {
    // Carries the wanted name in and the value out through the untyped context, since a lambda
    // passed as a plain function pointer cannot capture. The value starts at -1, which no unsigned
    // 32-bit statistic can equal once widened.
    struct Seek {
      std::string name;
      std::int64_t value = -1;
    } seek{name};
    StatTraverse(
        facility, nullptr,
        [](void* ctx, const char*, const char* n, std::uint16_t, const void* v) -> QSTATUS {
          auto* s = static_cast<Seek*>(ctx);
          std::uint32_t value = 0;
          // The value is copied after the name matches, because other statistics of the facility
          // may have another type or size. The type argument is not looked at, so callers must
          // name a 32-bit statistic.
          if (s->name == n) {
            std::memcpy(&value, v, sizeof value);
            s->value = value;
          }
          return 0;
        },
        &seek);
    return seek.value;
  }
};

TEST_F(Dispatch, CommandsRunByTheirExactIdsInListOrder) {
  ntLogCommand("cmd", "lower");
  ntLogCommand("CMD", "upper");
  // The ids differ in case alone, are listed in the reverse of their creation order and have
  // uneven blanks after the semicolons, so exact matching, list order and trimming are all tested
  // at once.
  trigger_info* t = trigger("CMD; cmd;missing");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(CachedCommandCount(), 2u);
  // The unknown id counts as a failure of its own.
  EXPECT_EQ(run(t), 1);
  // Each text is the trigger's level message with <APPLICATION> replaced by the program name,
  // followed by the command's own message.
  EXPECT_EQ(texts(), (std::vector<std::string>{"level one nosuchprog upper", "level one nosuchprog lower"}));
  EXPECT_EQ(logCount("Unable to find command in hvcmd.qsf.  Make sure it has not been deleted.  Command ID: "
                     "missing"),
            1);
  EXPECT_EQ(logCount("Halvern Monitor : NT Log command executed: log CMD"), 1);
  auto entries = std::vector<os::evlog::Entry>();
  ASSERT_EQ(os::evlog::read("", "Application", entries), 0u);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].type, os::evlog::Information);
}

TEST_F(Dispatch, ALevelResultIsItsLastFailureAndAnEmptyLevelRunsNothing) {
  addDoc("hvcmd.qsf", {text("Form", "NT Log"), text("UniqueID", "far"), text("Description", "far away"),
                       text("Message", "x"), text("LogServerName", "Elsewhere")});
  ntLogCommand("near", "here");
  // The failing command comes first: the level goes on to "near", whose success does not clear the
  // 1 left by "far".
  trigger_info* t = trigger("far; near");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(run(t), 1);
  EXPECT_EQ(logCount("Halvern Monitor : ERROR - NT Log command failed: far away. "), 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"level one nosuchprog here"}));
  // The trigger document selects no commands for level 2. The run logs an error but returns 0, so
  // a 0 does not prove that anything ran.
  t->currentState->level = 2;
  EXPECT_EQ(run(t), 0);
  EXPECT_EQ(logCount("Halvern Monitor : ERROR - No actions selected for this trigger "), 1);
}

TEST_F(Dispatch, NotificationPassesRunOnlyTheNotifyingCommands) {
  ntLogCommand("log", "noted");
  addDoc("hvcmd.qsf", {text("Form", "Server"), text("UniqueID", "console"),
                       text("Description", "console cmd"), text("Command", "show tasks")});
  addDoc("hvcmd.qsf", {text("Form", "Program"), text("UniqueID", "notify"), text("Description", "notifying"),
                       text("BatchFile", "true"), text("NotificationCommand", "TRUE")});
  addDoc("hvcmd.qsf", {text("Form", "Program"), text("UniqueID", "fix"), text("Description", "fixing"),
                       text("BatchFile", "true")});
  // One command of each sort: an NT Log entry, a console command, a program marked as notifying
  // and a program that is not. The notification pass runs the first and third, and the two it
  // skips do not count as failures.
  trigger_info* t = trigger("log; console; notify; fix");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(run(t, 0, 0), 0);
  EXPECT_EQ(texts().size(), 1u);
  EXPECT_EQ(logCount("Halvern Monitor : Start Program command executed: notifying"), 1);
  EXPECT_FALSE(logHas("console cmd"));
  EXPECT_FALSE(logHas("fixing"));
  // The escalation pass runs them all; the console command finds no server in this process and fails.
  EXPECT_NE(run(t, 1, 2), 0);
  EXPECT_TRUE(logHas("above error applies to Console Command console cmd"));
  // The console command's failure earlier in the list does not keep this program from running, and
  // the count of 1 confirms that the first pass left it out.
  EXPECT_EQ(logCount("Halvern Monitor : Start Program command executed: fixing"), 1);
}

TEST_F(Dispatch, ARunWorksOnACopyThatOutlivesTheCachedCommand) {
  QNOTEID doc = ntLogCommand("c1", "first");
  trigger_info* t = trigger("c1");
  ASSERT_NE(t, nullptr);
  // Taken while the command is still cached, so that it can be used at the end, after the refresh
  // has emptied the cache.
  auto copy = CopyCachedCommand("c1");
  ASSERT_NE(copy, nullptr);
  deleteDoc("hvcmd.qsf", doc);
  // Until the refresh the cached command still runs.
  EXPECT_EQ(run(t), 0);
  refresh();
  EXPECT_EQ(CachedCommandCount(), 0u);
  EXPECT_EQ(run(t), 1);
  EXPECT_TRUE(logHas("Command ID: c1"));
  // The copy taken before is the thread's own.
  EXPECT_EQ(WriteEventLogEntry(copy.get()), 0);
  // One text came from the run before the refresh and one from the private copy; the failed run in
  // between wrote none.
  EXPECT_EQ(texts().size(), 2u);
}

TEST_F(Dispatch, ChangedAddedAndDeletedCommandsReachTheCacheAtTheRefresh) {
  QNOTEID doc = ntLogCommand("c1", "first");
  // The list names c2 before any such command exists. Ids are looked up at each run, so the
  // refresh alone makes it available and the trigger need not be loaded again.
  trigger_info* t = trigger("c1; c2");
  ASSERT_NE(t, nullptr);
  updateDoc("hvcmd.qsf", doc, {text("Message", "second")});
  ntLogCommand("c2", "added");
  refresh();
  EXPECT_TRUE(logHas("Halvern Monitor : Modified commands in hvcmd.qsf being updated."));
  EXPECT_EQ(run(t), 0);
  EXPECT_EQ(texts(), (std::vector<std::string>{"level one nosuchprog second", "level one nosuchprog added"}));
  // A changed UniqueID leaves nothing under the old one.
  updateDoc("hvcmd.qsf", doc, {text("UniqueID", "c3")});
  refresh();
  // The refresh has to drop the entry under the old id as well as add the new one, or the level
  // would go on running a command that no longer exists under that name.
  EXPECT_EQ(CopyCachedCommand("c1"), nullptr);
  EXPECT_NE(CopyCachedCommand("c3"), nullptr);
  // A deleted document takes its command out; the level runs what is left and fails for the missing one.
  agenttest::deleteDoc("hvcmd.qsf", doc);
  refresh();
  EXPECT_EQ(CopyCachedCommand("c3"), nullptr);
  EXPECT_NE(CopyCachedCommand("c2"), nullptr);
  // Of "c1; c2" only c2 is left: it adds the third text, while the missing c1 makes the result 1.
  EXPECT_EQ(run(t), 1);
  EXPECT_EQ(texts().back(), "level one nosuchprog added");
  EXPECT_EQ(texts().size(), 3u);
}

TEST_F(Dispatch, ATriggerStatisticCountsEachPassWithCommands) {
  ntLogCommand("c1", "m");
  trigger_info* t = trigger("c1", true);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->monitor.statisticName, nullptr);
  char expected[64];
  // The name is built from the server name without its blanks, the trigger type, the program and
  // the note id as eight upper-case hex digits, so id 0x8FE would end in NT000008FE.
  std::snprintf(expected, sizeof expected, "CoreServerMA.Application.nosuchprog.NT%08X", t->noteId);
  for (std::uint32_t pass = 1; pass <= 3; ++pass) {
    run(t);
    // The first pass creates the statistic at 1 and each later one adds 1.
    EXPECT_EQ(statistic("hvstats", expected), static_cast<std::int64_t>(pass)) << expected;
  }
}

TEST(Dispatcher, SharedRoutines) {
  // Eight bytes hold seven characters and the terminator, so "default text" is cut to "default"
  // and still ends properly.
  char out[8];
  UseOrDefault(out, sizeof out, "", "default text");
  EXPECT_STREQ(out, "default");
  UseOrDefault(out, sizeof out, "own", "default");
  EXPECT_STREQ(out, "own");
  // Tips are numbered from 1 to 30; the numbers just outside give an empty text, not a failure.
  EXPECT_EQ(TipText(0), "");
  EXPECT_EQ(TipText(31), "");
  for (int i = 1; i <= 30; ++i) {
    EXPECT_EQ(TipText(i).rfind("Halvern Monitor Tip of the Day\n\n", 0), 0u) << i;
    // The limit includes the heading checked above, whose 32 characters leave at most 297 for the
    // tip itself.
    EXPECT_LE(TipText(i).size(), 329u) << i;
  }
}
}  // namespace
