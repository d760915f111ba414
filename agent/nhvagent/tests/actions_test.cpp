// The actions of the command kinds run by the dispatcher of an agent in the test process: what each hands on,
// the refusals of values that try to leave their place (quotes, separators, line breaks, paths outside the
// suite's directories), and the Parts' texts and results.
#include "actions/actions.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "actions/actionenv.h"
#include "agentrun_fixture.h"
#include "engine/dispatcher.h"
#include "hvnrt/hvalert.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hveventhandler.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/proc.h"
#include "os/testing.h"
#include "testing/pagingpeer.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
namespace fs = std::filesystem;
using agenttest::list;
using agenttest::number;
using agenttest::text;

// A missing or unreadable file reads as empty, so the waiting loops can poll for a file that a
// started program has yet to write.
std::string slurp(const std::string& path) {
  return os::fs::readFile(path).value_or("");
}

class Actions : public agenttest::AgentRunTest {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before the rest relies on a running agent.
    if (HasFatalFailure()) return;
    // The logs directory is one of the two places where the Move action accepts files; the setting
    // points it at this test's own.
    ASSERT_EQ(SetParamStringEx("Logs Directory", logs_.c_str(), "Logs", HV_COMPONENT_BREVANT), 1);
    record_ = rootPath() + "/record.txt";
    // The recorder program takes from these two variables the file it writes to and the names of
    // the variables it prints.
    os::env::set("HV_RECORD_FILE", record_);
    os::env::set("HV_RECORD_ENV", "APPLICATION,TRIGGER_TYPE,THIS_SERVER,HV_TEST_VALUE");
  }
  void TearDown() override {
    // The variable belongs to the whole test process, and a value left behind would reach the next
    // test's commands.
    os::env::unset("HV_TEST_VALUE");
    AgentRunTest::TearDown();
  }

  // A trigger on a program that is not running (APPLICATION holds its name), whose level 1 runs ids.
  trigger_info* trigger(const std::string& ids, const std::string& app = "nosuchprog") {
    // The condition "<" on a program that does not run makes an Application trigger. SelectedIDs1
    // lists the commands of level 1 by their UniqueID, separated by ";".
    auto items = triggerItems("Application Trigger", "T1", 0, "acting");
    append(items, {text("AppName", app), text("AppState", "<"), list("SelectedIDs1", ids),
                   text("Message1", "level one")});
    addDoc(kMa, items);
    load();
    SetServerEnvironment();  // as the agent's start and every refresh do
    // An empty row means that the document did not become a trigger; callers check for null before
    // they run it.
    if (row(0).empty()) return nullptr;
    trigger_info* t = row(0)[0];
    // The level is set by hand because the tests skip the evaluation and go straight to the
    // commands of a firing.
    t->currentState->level = 1;
    return t;
  }
  std::uint16_t run(trigger_info* t, std::int16_t choice = 2) {
    // The action variables are shared by the whole process, so the lock is held from setting them
    // until the last command has run. Otherwise another firing could change the values that
    // <APPLICATION> and the like expand to.
    Hold action(agent().actionLock);
    SetActionEnvironment(t, choice, "Core Server MA");
    return RunLevelCommands(t, 1, kMa, choice, session_);
  }
  // One command document and a trigger that runs it.
  std::uint16_t runOne(const std::vector<agenttest::Item>& command, const std::string& app = "nosuchprog",
                       std::int16_t choice = 2) {
    // The UniqueID "cmd" is what the trigger's SelectedIDs1 names, and the description is what the
    // log lines quote.
    std::vector<agenttest::Item> items = {text("UniqueID", "cmd"), text("Description", "the command")};
    items.insert(items.end(), command.begin(), command.end());
    addDoc("hvcmd.qsf", items);
    trigger_info* t = trigger("cmd", app);
    EXPECT_NE(t, nullptr);
    // 0xFFFF is neither success (0) nor refusal (69), so a missing trigger cannot pass for an
    // expected result.
    return t ? run(t, choice) : 0xFFFF;
  }
  // The program runs detached: its record is waited for.
  bool recorded(const std::string& line) {
    // Looks for part of the file's text, as further output may stand before or after the line.
    return hvtest::waitFor([&] { return slurp(record_).find(line) != std::string::npos; });
  }
  static std::string recorderPath() {
    const char* bin = std::getenv("HALVERN_BIN");
    return std::string(bin ? bin : ".") + "/actionrecorderprog";
  }
  // For failure messages.
  std::string allLog() {
    std::string out;
    for (const auto& l : logLines()) out += l + "\n";
    return out;
  }
  std::string record_;
};

TEST_F(Actions, AProgramGetsEachValueAsOneArgumentAndTheVariablesInItsEnvironment) {
  // The value holds a space, quotes, "&" and ";" with a touch command behind it. If a shell or a
  // second split of the command line read it, the file pwned would appear or the argument would
  // break up.
  os::env::set("HV_TEST_VALUE", "a b\" & \"c; touch " + rootPath() + "/pwned");
  // The template is split into arguments before the variables are filled in: <HV_TEST_VALUE> stays
  // one argument whatever it holds, and x<APPLICATION>y becomes "xnosuchprogy" from the trigger's
  // program name.
  EXPECT_EQ(runOne({text("Form", "Program"), text("BatchFile", os::testing::testProgramPath()),
                    text("Arguments", "record \"" + record_ + ".args\" <HV_TEST_VALUE> x<APPLICATION>y")}),
            0);
  // The program runs detached, so its file may come after the command has returned. A timeout
  // shows in the comparison that follows.
  hvtest::waitFor([&] { return !slurp(record_ + ".args").empty(); });
  EXPECT_EQ(slurp(record_ + ".args"), "force= a b\" & \"c; touch " + rootPath() + "/pwned xnosuchprogy\n");
  // Checked after the program has written its arguments, when a touch from the same command line
  // would have had its chance.
  EXPECT_FALSE(fs::exists(rootPath() + "/pwned"));
  EXPECT_TRUE(logHas("Halvern Monitor : Start Program command executed: the command")) << allLog();
}

TEST_F(Actions, AProgramSeesTheActionVariablesOfItsFiring) {
  // The recorder prints its arguments in brackets and each variable in braces, so the line shows
  // that the firing's variables reached the environment of the started program.
  EXPECT_EQ(runOne({text("Form", "Program"), text("BatchFile", recorderPath()), text("Arguments", "one")}),
            0);
  EXPECT_TRUE(
      recorded("actionrecorderprog [one] APPLICATION={nosuchprog} TRIGGER_TYPE={Application} "
               "THIS_SERVER={Alpha/Acme}"))
      << slurp(record_);
}

TEST_F(Actions, ProgramsAndLoadsStopAtTheLimitOfACycle) {
  ASSERT_EQ(SetParamIntEx("Max Programs Per Cycle", 2, "HVAgent", HV_COMPONENT_MONITOR), 1);
  addDoc("hvcmd.qsf", {text("Form", "Program"), text("UniqueID", "p"), text("Description", "prog"),
                       text("BatchFile", "true")});
  // The same command is listed three times, which makes three starts in one firing against a limit
  // of two.
  trigger_info* t = trigger("p; p; p");
  ASSERT_NE(t, nullptr);
  // The first two starts succeed and the third is refused; the refusal is what the run returns.
  EXPECT_EQ(run(t), 69);
  EXPECT_EQ(logCount("Halvern Monitor : Start Program command executed: prog"), 2) << allLog();
  EXPECT_TRUE(
      logHas("Start Program command: prog, \"Max Programs Per Cycle\" reached, program will not be "
             "started"));
}

// Each value comes in through <HV_TEST_VALUE>, so the document itself looks harmless and the check
// has to judge the expanded text. The values try a closing quote, another server's name, an added
// list entry, a second file after a comma and a second console line after a line break.
TEST_F(Actions, NamesThatTryToLeaveTheirPlaceAreRefused) {
  struct Case {
    // Serves as the command's description too, which lets the log lines of each case be told
    // apart.
    const char* what;
    std::vector<agenttest::Item> command;
    const char* value;
  } cases[] = {
      {"a process name", {text("Form", "Kill"), text("Arguments", "<HV_TEST_VALUE>")}, "sleep\" other"},
      {"a source database",
       {text("Form", "Move/Remove Document"), text("Database", "<HV_TEST_VALUE>"), text("DocumentID", "1")},
       "Beta/Acme!!names.qsf"},
      {"a replica list entry",
       {text("Form", "New Replica"), text("SourceServer", "Alpha/Acme"), text("Database", "<HV_TEST_VALUE>")},
       "names.qsf\"; x"},
      {"a source file", {text("Form", "Move"), text("SrcFiles", "<HV_TEST_VALUE>")}, "a.log,b.log"},
      {"a console parameter",
       {text("Form", "Server"), text("Command", "show"), text("Param", "<HV_TEST_VALUE>")},
       "tasks\nquit"},
  };
  // A database whose document the values name.
  ASSERT_EQ(QSFDbCreate("names.qsf", 0xFF01, 0), 0);
  addDoc("names.qsf", {text("Form", "Keep")});
  auto documents = [] {
    int n = 0;
    hvtest::forEachDoc("names.qsf", [&](QNOTEHANDLE) { ++n; });
    return n;
  };
  // The count before the cases; the same count afterwards shows that no command removed or
  // replaced the document.
  ASSERT_EQ(documents(), 1);
  for (const auto& c : cases) {
    os::env::set("HV_TEST_VALUE", c.value);
    std::vector<agenttest::Item> items = {text("UniqueID", "cmd"), text("Description", c.what)};
    items.insert(items.end(), c.command.begin(), c.command.end());
    QNOTEID doc = addDoc("hvcmd.qsf", items);
    trigger_info* t = trigger("cmd");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(run(t), 69) << c.what;
    // A refusal is logged with the description followed by a comma, while an executed command has
    // it after "command executed: ". Both are checked, since the status alone does not show what
    // was logged.
    EXPECT_TRUE(logHas(std::string(c.what) + ", ")) << c.what;
    EXPECT_FALSE(logHas(std::string("command executed: ") + c.what)) << c.what;
    // Every case uses the UniqueID "cmd". Without the deletion and the refresh, the next trigger
    // could find the command of the case before.
    agenttest::deleteDoc("hvcmd.qsf", doc);
    refresh();
  }
  EXPECT_EQ(documents(), 1) << "nothing was removed or replaced";
  // Had the entry been split at its quote and semicolon, x would have been taken as a second
  // database to replicate.
  EXPECT_FALSE(fs::exists(data_ + "/x")) << "no replica of a name a value added";
}

TEST_F(Actions, FilesMoveOnlyWithinTheSuitesDirectories) {
  fs::create_directories(data_ + "/in");
  fs::create_directories(data_ + "/out");
  // Each file holds its own name as content. Two match *.log and c.txt does not, so it must stay
  // behind.
  for (const char* f : {"a.log", "b.log", "c.txt"}) std::ofstream(data_ + "/in/" + f) << f;
  const std::string outside = rootPath() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/secret.txt") << "s";
  // A wildcard moves every file it matches; DestFiles is not used.
  EXPECT_EQ(runOne({text("Form", "Move"), text("SrcDir", data_ + "/in"), text("DestDir", data_ + "/out"),
                    text("SrcFiles", "*.log"), text("DestFiles", "ignored.log")}),
            0);
  EXPECT_TRUE(fs::exists(data_ + "/out/a.log"));
  EXPECT_TRUE(fs::exists(data_ + "/out/b.log"));
  EXPECT_FALSE(fs::exists(data_ + "/in/a.log"));
  EXPECT_TRUE(fs::exists(data_ + "/in/c.txt"));
  EXPECT_FALSE(fs::exists(data_ + "/out/ignored.log"));
  refresh();

  struct Case {
    const char* what;
    // The first two cases have one directory outside. In the third both directories are allowed
    // and the file name climbs: in/../../outside/secret.txt leaves the data directory and ends in
    // the outside directory, so the check has to look at the resolved path of the file.
    std::string srcDir, destDir, files;
  } cases[] = {
      {"from outside", outside, data_ + "/out", "secret.txt"},
      {"to outside", data_ + "/in", outside, "c.txt"},
      {"up and out", data_ + "/in", data_ + "/out", "../../outside/secret.txt"},
  };
  for (const auto& c : cases) {
    QNOTEID doc = addDoc("hvcmd.qsf",
                         {text("Form", "Move"), text("UniqueID", "mv"), text("Description", c.what),
                          text("SrcDir", c.srcDir), text("DestDir", c.destDir), text("SrcFiles", c.files)});
    trigger_info* t = trigger("mv");
    ASSERT_NE(t, nullptr);
    // The refusal comes before any file is touched; the checks after the loop find both source
    // files still in place.
    EXPECT_EQ(run(t), 69) << c.what;
    EXPECT_TRUE(logHas("it lies outside the data and logs directories")) << c.what;
    agenttest::deleteDoc("hvcmd.qsf", doc);
    refresh();
  }
  EXPECT_TRUE(fs::exists(outside + "/secret.txt"));
  EXPECT_TRUE(fs::exists(data_ + "/in/c.txt"));
}

// Sets the level of a name whether or not the list has it already. The changed list takes effect
// only with DbStoreACL; until then it is a copy in memory.
void setLevel(const std::string& db, const char* name, std::uint16_t level) {
  QDBHANDLE h = 0;
  ASSERT_EQ(QSFDbOpen(db.c_str(), &h), 0);
  QHANDLE acl = 0;
  ASSERT_EQ(DbReadACL(h, &acl), 0);
  // ACL_UPDATE_LEVEL limits the update to the level, leaving the name and privileges of an
  // existing entry alone. A failure is taken to mean that there is no such entry, and one is
  // added.
  if (qcAclEntryUpdate(acl, name, ACL_UPDATE_LEVEL, nullptr, level, nullptr, 0) != 0) {
    ASSERT_EQ(ACLAddEntry(acl, name, level, nullptr, 0), 0);
  }
  ASSERT_EQ(DbStoreACL(h, acl, 0, 0), 0);
  qcMemFree(acl);
  QSFDbClose(h);
}

// The agent beside another server of the machine, Beta, which keeps real time: this process's requests wait
// for its answers as long at the agent's fast clock.
class ActionsBesideAServer : public Actions {
 protected:
  static constexpr const char* kBeta = "CN=Beta/O=Acme";
  // Set in the constructor, because the base SetUp that uses the extra settings runs before this
  // class gets another chance.
  ActionsBesideAServer() { extraSettings_.push_back({"NetTimeout", "30000000"}); }
  void SetUp() override {
    Actions::SetUp();
    if (HasFatalFailure()) return;
    const std::string ini = hvtest::makeServer(rootPath(), kBeta);
    ASSERT_FALSE(ini.empty());
    // Beta gets its own environment block without the time factor, so it keeps real time while the
    // test process runs on the faster clock. The environment of this process is not changed.
    os::env::Block e = hvtest::rootEnvironment(rootPath());
    e.unset("HALVERN_TIME_FACTOR");
    os::proc::StartOptions o;
    // The program is named by its full path, so no search along PATH is wanted.
    o.searchPath = false;
    o.environment = &e;
    ASSERT_EQ(os::proc::start({hvtest::binDir() + "/qserver", "=" + ini}, o, &beta_), 0u);
    // The process counts as ready only when the registration carries its own pid; an entry by that
    // name from another process would not do.
    ASSERT_TRUE(hvtest::waitFor([&] {
      auto r = hvtest::registration(kBeta);
      return r && r->pid == beta_.pid();
    }));
    // Read only after the wait, since the data directory comes from the registration that Beta
    // writes when it is up.
    betaData_ = hvtest::registration(kBeta)->dataDirectory;
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: Beta stops before the base class takes down the
    // surroundings it was started in.
    hvtest::stopServer(beta_);
    Actions::TearDown();
  }
  os::proc::Process beta_;
  std::string betaData_;
};

// Commands that name another server's database: by its absolute path, through "..", a link or a link of
// another spelling, or this server's own name, touch nothing outside this server's data directory; named
// through that server ("Server!!path") they act with that server's access checks for this server's identity.
TEST_F(ActionsBesideAServer, CommandsReachAnotherServersDatabaseOnlyThroughThatServer) {
  const std::string& beta = betaData_;
  // Alpha reads the one, may change documents in the other; neither lets it change an access list.
  const std::string victim = beta + "/victim.qsf", open = beta + "/open.qsf";
  for (const std::string& db : {victim, open}) {
    ASSERT_EQ(QSFDbCreate(db.c_str(), 0xFF01, 0), 0);
    setLevel(db, "-Default-", ACL_LEVEL_NOACCESS);
    // With no access for -Default-, Alpha's own entry alone decides what the agent may do: read
    // victim.qsf, and change documents but not the access list in open.qsf.
    setLevel(db, "CN=Alpha/O=Acme", db == victim ? ACL_LEVEL_READER : ACL_LEVEL_EDITOR);
  }
  char victimId[16], openId[16];
  // Note ids are written in hexadecimal, the form in which a command's DocumentID is read (see
  // ParseHexNoteId below).
  std::snprintf(victimId, sizeof victimId, "%X", addDoc(victim, {text("Form", "Keep")}));
  std::snprintf(openId, sizeof openId, "%X", addDoc(open, {text("Form", "Gone")}));
  // One link leads to the file and one to the whole directory, so both a linked name and a linked
  // part of a path are tried. The case "LINKDIR/Victim" adds other capitals and a missing
  // extension.
  fs::create_symlink(victim, data_ + "/link.qsf");
  fs::create_symlink(beta, data_ + "/linkdir");
  const std::string outside = rootPath() + "/outside";
  fs::create_directories(outside);
  // A database outside both servers' data directories that anybody may change: only the paths stop a command.
  const std::string far = rootPath() + "/elsewhere/far.qsf";
  fs::create_directories(rootPath() + "/elsewhere");
  ASSERT_EQ(QSFDbCreate(far.c_str(), 0xFF01, 0), 0);
  setLevel(far, "-Default-", ACL_LEVEL_MANAGER);
  char farId[16];
  std::snprintf(farId, sizeof farId, "%X", addDoc(far, {text("Form", "Keep")}));
  // The way from Beta's data directory to the file, as Beta would resolve it: from
  // servers/Beta/data below the root this is ../../../elsewhere/far.qsf.
  const std::string farUp = fs::path(far).lexically_relative(beta).generic_string();

  // Relative to Alpha's data directory, which lies directly below the root, so one step up is
  // enough to reach Beta's files.
  const std::string up = "../servers/Beta/data/victim.qsf";
  enum class Outcome { Refused, RefusedThere, Done };  // refused here, by the other server, or done
  // The description doubles as the key by which the checks find a case's log lines, so each one
  // has to be distinct.
  struct Case {
    const char* what;
    std::vector<agenttest::Item> command;
    Outcome outcome;
  } cases[] = {
      {"absolute",
       {text("Form", "Move/Remove Document"), text("Database", victim), text("DocumentID", victimId)},
       Outcome::Refused},
      {"up",
       {text("Form", "Move/Remove Document"), text("Database", up), text("DocumentID", victimId)},
       Outcome::Refused},
      {"own name up",
       {text("Form", "Move/Remove Document"), text("Database", "Alpha/Acme!!" + up),
        text("DocumentID", victimId)},
       Outcome::Refused},
      {"link",
       {text("Form", "Move/Remove Document"), text("Database", "link.qsf"), text("DocumentID", victimId)},
       Outcome::Refused},
      {"link spelled otherwise",
       {text("Form", "Move/Remove Document"), text("Database", "LINKDIR/Victim"),
        text("DocumentID", victimId)},
       Outcome::Refused},
      {"into another server",
       {text("Form", "Move/Remove Document"), text("Database", "names.qsf"), text("DocumentID", "1"),
        text("DestDatabase", victim)},
       Outcome::Refused},
      {"acl absolute",
       {text("Form", "ACL"), text("UserName", "Mallory/Acme"), text("Database", victim),
        text("AccessLevel", "MANAGER"), text("Type", "PERSON")},
       Outcome::Refused},
      {"acl link",
       {text("Form", "ACL"), text("UserName", "Mallory/Acme"), text("Database", "linkdir/victim.qsf"),
        text("AccessLevel", "MANAGER"), text("Type", "PERSON")},
       Outcome::Refused},
      {"replica of a file outside",
       {text("Form", "New Replica"), text("SourceServer", ""), list("Database", victim)},
       Outcome::Refused},
      {"replica up",
       {text("Form", "New Replica"), text("SourceServer", "Alpha/Acme"), list("Database", up)},
       Outcome::Refused},
      {"replica made outside",
       {text("Form", "New Replica"), text("SourceServer", "Beta/Acme"), list("Database", "open.qsf"),
        text("DestDirectory", outside)},
       Outcome::Refused},
      {"replica made on another server",
       {text("Form", "New Replica"), text("SourceServer", "Beta/Acme"), list("Database", "open.qsf"),
        text("DestDirectory", "Beta/Acme!!copies")},
       Outcome::Refused},
      {"agent outside",
       {text("Form", "Agent"), text("dbname", victim), text("AgentName", "purge")},
       Outcome::Refused},
      {"agent up", {text("Form", "Agent"), text("dbname", up), text("AgentName", "purge")}, Outcome::Refused},
      // Through the other server: its access list decides.
      {"through the server, a reader",
       {text("Form", "Move/Remove Document"), text("Database", "Beta/Acme!!victim.qsf"),
        text("DocumentID", victimId)},
       Outcome::RefusedThere},
      {"through the server, an editor",
       {text("Form", "Move/Remove Document"), text("Database", "Beta/Acme!!open"),
        text("DocumentID", openId)},
       Outcome::Done},
      {"through the server, up",
       {text("Form", "Move/Remove Document"), text("Database", "Beta/Acme!!" + farUp),
        text("DocumentID", farId)},
       Outcome::RefusedThere},
      {"through the server, absolute",
       {text("Form", "Move/Remove Document"), text("Database", "Beta/Acme!!" + far),
        text("DocumentID", farId)},
       Outcome::RefusedThere},
      {"acl through the server",
       {text("Form", "ACL"), text("UserName", "Mallory/Acme"), text("Database", "Beta/Acme!!open.qsf"),
        text("AccessLevel", "MANAGER"), text("Type", "PERSON")},
       Outcome::RefusedThere},
  };
  // One firing runs them all, each after the other.
  std::string ids;
  // The ids c0, c1 and so on are joined with ";" only between them, "c0;c1;c2", and the commands
  // run in that order. A refused command must therefore not keep the later ones from running, or
  // their log lines would be missing.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "c" + std::to_string(i);
    std::vector<agenttest::Item> items = {text("UniqueID", id), text("Description", cases[i].what)};
    items.insert(items.end(), cases[i].command.begin(), cases[i].command.end());
    addDoc("hvcmd.qsf", items);
    ids += (ids.empty() ? "" : ";") + id;
  }
  trigger_info* t = trigger(ids);
  ASSERT_NE(t, nullptr);
  // One command of the list succeeds, yet the refusals of the others must still show in the
  // result.
  EXPECT_NE(run(t), 0);
  const std::string log = allLog();
  for (const auto& c : cases) {
    const std::string what = c.what;
    switch (c.outcome) {
      case Outcome::Refused:
        EXPECT_NE(log.find(what + ", "), std::string::npos) << what << "\n" << log;
        break;
      case Outcome::RefusedThere:  // an access change's failure names its database (below)
        // The access change that Beta turns down is logged by database instead of by description,
        // so its line is looked for after the loop.
        if (what.rfind("acl", 0) != 0) {
          EXPECT_NE(log.find("failed: " + what + "."), std::string::npos) << what;
        }
        break;
      case Outcome::Done:
        EXPECT_NE(log.find("command executed: " + what), std::string::npos) << what << "\n" << log;
        break;
    }
    // Whoever refused, this agent or Beta, the command must not be reported as executed as well.
    if (c.outcome != Outcome::Done) {
      EXPECT_EQ(log.find("command executed: " + what), std::string::npos) << what;
    }
  }
  EXPECT_NE(log.find("Failed to change ACL of database Beta/Acme!!open.qsf."), std::string::npos) << log;
  // These counts are read from the files themselves, so they hold whatever the log says: one
  // document each in victim.qsf and far.qsf, none in open.qsf, where Alpha is an editor.
  EXPECT_EQ(agenttest::documentCount(victim), 1) << "nothing was removed from the other server's file";
  EXPECT_EQ(agenttest::documentCount(far), 1) << "the other server reached outside its data directory";
  EXPECT_EQ(agenttest::documentCount(open), 0) << "the other server let its editor remove the document";
  for (const std::string& db : {victim, open}) {
    // Mallory should have no entry of its own; no access is what -Default- was given above. Any
    // other level would mean that one of the ACL commands got through.
    EXPECT_EQ(agenttest::aclLevel(db, "CN=Mallory/O=Acme"), ACL_LEVEL_NOACCESS) << db;
    // Alpha's own level must be unchanged too, as a command that raised it would open the way for
    // the later ones.
    EXPECT_EQ(agenttest::aclLevel(db, "CN=Alpha/O=Acme"), db == victim ? ACL_LEVEL_READER : ACL_LEVEL_EDITOR)
        << db;
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "no replica outside the data directory";
  EXPECT_FALSE(fs::exists(beta + "/copies"));
  EXPECT_FALSE(fs::exists(data_ + "/victim.qsf")) << "no replica of a refused source";
}

TEST_F(Actions, RecycleArgumentsAndNoteIds) {
  RECYCLE_COMMAND_INFO r{};
  // -1 stands for a number that was not set, and its switch is left out, as are those of empty
  // texts. 0 is a real value and is written: Reboot 0 gives "/Z:0".
  r.RecycleStopTime = r.RecycleStartTime = r.Timeout = -1;
  r.SendPages = r.SendTraps = r.TrapPriority = -1;
  r.Reboot = 0;
  EXPECT_EQ(RecycleArguments(r), std::vector<std::string>({"/Z:0"}));
  // The switches come in an order of their own and not in that of the fields: the second field, 5,
  // becomes "/F:5" in fifth place. "notify x" stays one argument in spite of its space, and the 0
  // for SendTraps appears as "/Y:0".
  r = RECYCLE_COMMAND_INFO{30, 5, 60, "hvagent", "pre.cmd", 1, "VERBOSE", 1, 0, 2, "notify x"};
  EXPECT_EQ(RecycleArguments(r),
            std::vector<std::string>({"/W:30", "/P:60", "/A:hvagent", "/B:pre.cmd", "/F:5", "/H:notify x",
                                      "/V:VERBOSE", "/Z:1", "/M:1", "/Y:0", "/L:2"}));
  // Digits of either case are read, so "8fA2" is 0x8FA2. One wrong character voids the whole text:
  // "12G4" gives 0 and not 0x12. As 0 also stands for an empty text, it means that there is no
  // usable id.
  const std::pair<const char*, std::uint32_t> ids[] = {{"1F", 0x1F}, {"8fA2", 0x8FA2}, {"", 0},
                                                       {"12G4", 0},  {"word", 0},      {"0", 0}};
  for (auto [text, id] : ids) EXPECT_EQ(ParseHexNoteId(text), id) << text;
}

}  // namespace
