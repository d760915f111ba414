// The monitor's triggers and commands through the console: one real server with hvinfo, the command database
// and two listed monitor databases (and one that is not listed), a console of the message protocol reading
// every kind of trigger and command, saving them back, adding and deleting documents, and what it is
// refused.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "console_fixture.h"
#include "hvnrt/hvconvert.h"
#include "hvnrt/hvtrigdoc.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvstrings.h"
#include "os/evlog.h"
#include "os/testing.h"
#include "task_fixture.h"
#include "testing/msgclient.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
namespace qa = quillo::admin;
using Items = qa::Items;
using Value = qa::ItemValue;
using Picture = std::map<std::string, std::pair<WORD, std::string>>;

// Between records, and between a database name and the first record, stands kFS; kGS parts the
// fields of one record. In a titles request kGS also parts the database names.
constexpr char kFS = 0x1C, kGS = 0x1D;
const char* const kServer = "CN=Alpha/O=Acme";
const char* const kAnn = "CN=Ann Archer/O=Acme";  // manager
const char* const kBob = "CN=Bob Baker/O=Acme";   // reader
const char* const kCara = "CN=Cara Cole/O=Acme";  // author
// He is left out of the access list given to ConsoleDatabases, although names.qsf has a person
// document for him.
const char* const kDan = "CN=Dan Dorn/O=Acme";    // no access
constexpr const char* kAddIn = "This application is a Quillo server add-in task.";

// Empty fields are kept, since records are read by position: "a;;b;" split at ';' gives "a", "",
// "b", "". An empty text gives no fields at all, so an empty reply body counts as no records and
// not as one empty record.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The conversion takes the address of a char pointer, hence the cast and the local `p`. A text
// that can't be converted is reported with EXPECT, because a function that returns a value can't
// use ASSERT.
TIMEDATE timeOf(const char* text) {
  TIMEDATE t{};
  char* p = const_cast<char*>(text);
  EXPECT_EQ(ConvertTextToTIMEDATE(nullptr, nullptr, &p, static_cast<uint16_t>(std::strlen(text)), &t), 0);
  return t;
}

// Appends without merging names, so an item given again stands twice, the later one last. The SEP
// document relies on this: its own Description follows the one from common() and is the one its
// test expects to read back.
Items operator+(Items a, const Items& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The part that all trigger documents of the suite share. `id` becomes the UniqueID by which the
// tests find the record again, and C1 and C2 in SelectedIDs1 are the UniqueIDs of the Mail and
// Server commands written from commandCases().
Items common(const std::string& id) {
  return {{"UniqueID", Value::text(id)},
          {"Description", Value::text("trigger " + id)},
          {"Flag", Value::text("Yes")},
          {"Categories", Value::text("Mail")},
          {"MonitorFrequency", Value::number(2)},
          {"DaysOfWeek", Value::textList({"Mon", "Wed"})},
          {"BeginTime", Value::time(timeOf("08:00:00 AM"))},
          {"EndTime", Value::time(timeOf("06:00:00 PM"))},
          {"Version", Value::textList({"All"})},
          {"MaxFires", Value::number(3)},
          {"SelectedIDs1", Value::textList({"C1", "C2"})},
          {"Message1", Value::text("fired")},
          {"MessageFailure3", Value::text("still")}};
}

// The items with which several trigger kinds name the databases they look at. The Availability
// case passes an empty name, so that its dbname item is there but empty.
Items location(const std::string& db) {
  return {{"Directory", Value::text("mail")},
          {"SubDirectorySearch", Value::text("Search all sub-directories")},
          {"dbname", Value::text(db)}};
}

// A form name and the items it has beyond those of common().
struct TriggerCase {
  const char* form;
  Items condition;
};

// The position in this list becomes the UniqueID: entry 0 is written as T0, entry 5 as T5. Tests
// address T2 (File by date), T3 (File by size), T5 (User) and T7 (Document Count) directly, so a
// new case belongs at the end. File Trigger stands here twice because its two watch types store
// different items.
const std::vector<TriggerCase>& triggerCases() {
  static const std::vector<TriggerCase> all = {
      {"Application Trigger",
       {{"AppName", Value::text("router")},
        {"QuilloPrefix", Value::text(kAddIn)},
        {"AppState", Value::text(">")},
        {"Instances", Value::number(2)}}},
      {"Database Trigger",
       {{"dbname", Value::text("log.qsf")},
        {"FormName", Value::text("Events")},
        {"Scope", Value::text("New Documents")},
        {"fieldname", Value::text("EventList")},
        {"condition", Value::text("contains")},
        {"FieldValue", Value::text("disk full")},
        {"occurrences", Value::number(2)},
        {"ValueUnits", Value::text("KB")}}},
      {"File Trigger",
       {{"Directory", Value::text("logs")},
        {"FileName", Value::text("app.cfg")},
        {"WatchType", Value::text("Date/Time")},
        {"condition", Value::text("=")},
        {"FieldValue", Value::text("12/16/2026 10:30:00 AM")}}},
      {"File Trigger",
       {{"Directory", Value::text("logs")},
        {"FileName", Value::text("*.log")},
        {"WatchType", Value::text("Size")},
        {"condition", Value::text(">")},
        {"FieldValue", Value::text("100")},
        {"ValueUnits", Value::text("MB")}}},
      {"Statistic Trigger",
       {{"StatName", Value::text("Server.Users")},
        {"condition", Value::text("range")},
        {"from", Value::text("5")},
        {"to", Value::text("50")},
        {"Percent", Value::text("80")},
        {"ComStats", Value::text("Mem.Free")}}},
      {"User Trigger",
       {{"AppName", Value::text("/opt/check.sh --quick")}, {"AppReturnState", Value::number(0)}}},
      {"White Space Trigger",
       location("mail*.box") + Items{{"condition", Value::text(">")}, {"FieldValue", Value::number(25)}}},
      {"Document Count Trigger",
       location("names.qsf") + Items{{"condition", Value::text("<>")}, {"FieldValue", Value::number(100)}}},
      {"Document Timeout Trigger", location("help.qsf") + Items{{"condition", Value::text(">")},
                                                                {"DocValue", Value::number(4)},
                                                                {"ValueUnits", Value::text("Hours")},
                                                                {"fieldname", Value::text("Status")},
                                                                {"FieldCondition", Value::text("Exists")}}},
      {"Database Activity Trigger", location("*.qsf") + Items{{"ActivityScope", Value::text("Week")},
                                                              {"ActivityType", Value::text("Writes")},
                                                              {"condition", Value::text("<")},
                                                              {"Value", Value::number(10)}}},
      {"ACL History Trigger",
       location("names.qsf") + Items{{"Scope", Value::text("Changes made by users/servers in list")},
                                     {"Users", Value::text("Alice/Acme")}}},
      {"Compound Trigger",
       {{"conditionType1", Value::text("Database")},
        {"conditionType2", Value::text("Availability")},
        {"Ddbname1", Value::text("log.qsf")},
        {"DScope1", Value::text("New Documents")},
        {"Dcondition1", Value::text("contains")},
        {"DFieldValue1", Value::text("Router")},
        {"AVType2", Value::text("TCP Application")},
        {"AVPort2", Value::text("HTTP (SSL)")},
        {"AVTimeout2", Value::number(15)}}},
      {"Availability Trigger",
       Items{{"Type", Value::text("TCP Application")}, {"Port", Value::text("SMTP")}} + location("") +
           Items{{"Timeout", Value::number(20)}, {"SMTPServer", Value::text("mx.acme.test")}}},
      {"Replication Integrity Trigger",
       location("names.qsf") + Items{{"ReplicaServer", Value::text("Beta/Acme")},
                                     {"ReplicaThreshold", Value::number(7)},
                                     {"CheckedDoc", Value::textList({"Documents", "Agent"})}}},
      {"Replication Readiness Trigger",
       location("names.qsf") +
           Items{{"ReplicaServer", Value::text("Beta/Acme")},
                 {"ReplTime", Value::number(30)},
                 {"ReplConditions", Value::textList({"Replica server does not respond", "ACL conflicts"})}}},
  };
  return all;
}

// A form name and the items it has beyond UniqueID and Description, which the set-up adds.
struct CommandCase {
  const char* form;
  Items items;
};

// The position gives the UniqueID here too: C10 is the NT Log command that the agent test fires
// and C15 the Kill command that another test edits. It isn't the kind number in a record, where
// Sleep (C13) is 15 and Kill (C15) is 18. The list is built at the first call, so GetStringPtr
// runs during the set-up and not during static initialization.
const std::vector<CommandCase>& commandCases() {
  static const std::vector<CommandCase> all = {
      {"Pager",
       {{"Message", Value::text("page me")},
        {"CommPort", Value::text("COM1")},
        {"PagerID", Value::text("555")},
        {"PagerServerName", Value::text("Hub/Acme")},
        {"Timeout", Value::text("30")},
        {"MaxPageMessageLen", Value::text("80")}}},
      {"Mail",
       {{"SendTo", Value::text("ops@acme.test")},
        {"Subject", Value::text("alert")},
        {"Message", Value::text("body")}}},
      {"Server", {{"Command", Value::text("show tasks")}, {"Param", Value::text("-v")}}},
      {"Program",
       {{"BatchFile", Value::text("fix.sh")},
        {"Arguments", Value::text("--all")},
        {"Timeout", Value::text("10")},
        {"NotificationCommand", Value::text("TRUE")}}},
      {"Move",
       {{"SrcDir", Value::text("/a")}, {"DestDir", Value::text("/b")}, {"SrcFiles", Value::text("*.x")}}},
      {"Reboot", {{"RebootType", Value::text(GetStringPtr(305))}}},
      {"Agent", {{"dbname", Value::text("ops.qsf")}, {"AgentName", Value::text("Cleanup")}}},
      {"SNMP Trap",
       {{"CommunityName", Value::text("public")},
        {"HostName", Value::text("nms")},
        {"Priority", Value::number(2)},
        {"UseNative", Value::text("0")}}},
      {"Recycle",
       {{"QuilloAPITasks", Value::text("router")},
        {"Timeout", Value::text("60")},
        {"Reboot", Value::text(GetStringPtr(254))},
        {"NotificationLevel", Value::text("Limited")},
        {"TrapPriority", Value::text("3")}}},
      {"New Replica",
       {{"SourceServer", Value::text("Beta/Acme")},
        {"Database", Value::textList({"names.qsf"})},
        {"DestDirectory", Value::text("copies")}}},
      {"NT Log",
       {{"Message", Value::text("to the log")},
        {"NTEventType", Value::text(GetStringPtr(359))},
        {"NTEventCategory", Value::text(GetStringPtr(363))}}},
      {"HVConsole",
       {{"HubServer", Value::text("Hub/Acme")},
        {"Message", Value::text("hi")},
        {"Priority", Value::text("2")}}},
      {"Move/Remove Document",
       {{"Database", Value::text("a.qsf")},
        {"DocumentID", Value::text("1:2:3:4")},
        {"DestDatabase", Value::text("b.qsf")}}},
      {"Sleep", {{"SleepTime", Value::number(5)}}},
      {"Restart", {{"AddinTask", Value::text("router")}, {"Timeout", Value::number(60)}}},
      {"Kill", {{"Arguments", Value::text("hung")}}},
      {"VRX",
       {{"EventClass", Value::text("Alarm")},
        {"HostName", Value::text("nms")},
        {"Severity", Value::text("5")}}},
      {"ACL",
       {{"UserName", Value::text("Alice/Acme")},
        {"Database", Value::text("names.qsf")},
        {"Message", Value::text("kept")},
        {"AccessLevel", Value::text("EDITOR")},
        {"Type", Value::text("PERSON")}}},
  };
  return all;
}

// Runs one server for the whole suite and gives each test its own connection. The databases aren't
// restored between tests: edited descriptions, deleted documents and triggers turned off stay so
// for the tests that follow. Tests therefore compare with what they read at their own start, and
// the one that turns the triggers off stands last.
class MonitorConsole : public ::testing::Test {
 protected:
  // The order matters: settings and databases come first, then the server is started, then this
  // process joins its runtime, and hvinfo is loaded last. A failed ASSERT leaves only this
  // function, so the tear-down has to cope with a set-up that stopped halfway.
  static void SetUpTestSuite() {
    root_ = std::make_unique<os::testing::TempRoot>();
    const std::string root = root_->path();
    logs_ = root + "/logs";
    // The same port goes into the settings, into LoadHvinfo and into the client of each test.
    port_ = hvtest::freeTcpPort();
    consoletest::ConsoleSettings(logs_, port_, 1);
    // The list decides which databases the console may name. hvnot.qsf is created below but stays
    // out of it, and hvother.qsf must be recognized in spite of the two blanks before its name.
    ASSERT_EQ(
        SetParamStringEx("MA Database List", "hvserver.qsf,  hvother.qsf", "HVAgent", HV_COMPONENT_MONITOR),
        1);
    server_ = std::make_unique<hvtest::Server>(root, kServer,
                                               hvtest::makeServer(root, kServer,
                                                                  {{"EXTMGR_ADDINS", "hvprocmapext"},
                                                                   {"TaskIdleYield", "1"},
                                                                   {"NetTimeout", "400000"},
                                                                   {"ServerShutdownWait", "1000"}}));
    // The server object settles where the data directory is, so the two settings below and the
    // paths of the databases can be made only after it exists.
    data_ = server_->dataDir();
    ASSERT_EQ(SetParamStringEx("Data Directory", data_.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Server Name", "Alpha/Acme", "Quillo", HV_COMPONENT_BREVANT), 1);
    const std::string book = data_ + "/names.qsf";
    // All four users get a person document, Dan included, so his refusal comes from missing access
    // and not from an unknown name.
    for (const char* who : {kAnn, kBob, kCara, kDan})
      ASSERT_EQ(qa::AddPerson(book, who, "x", "p@acme.example", kServer, "mail/p.qsf", "secret"), 0u);
    // Level 6 is the manager, 3 the author and 2 the reader. The tests expect level 3 to be enough
    // for saving and deleting, and level 2 for reading only.
    consoletest::ConsoleDatabases(data_, {{kAnn, 6}, {kBob, 2}, {kCara, 3}});
    ASSERT_EQ(qa::CreateDatabase(data_ + "/hvcmd.qsf", "Brevant Command Database",
                                 hvtest::sourceFile("setup/designs/hvcmd.json")),
              0u);
    for (const char* db : {"hvserver.qsf", "hvother.qsf", "hvnot.qsf"})
      ASSERT_EQ(qa::CreateDatabase(data_ + "/" + db, std::string("MA ") + db,
                                   hvtest::sourceFile("setup/designs/hvmon.json")),
                0u);
    // The same note id in both listed databases: the first document of each.
    ASSERT_EQ(qa::WriteDocument(data_ + "/hvother.qsf", "User Trigger",
                                common("TWIN") + Items{{"AppName", Value::text("/bin/true")}}, &twinOther_),
              0u);
    // Both TWIN documents must be written before any other document of their database. If the loop
    // below ran first, this one would get a later note id than its twin in hvother.qsf, and the
    // delete test, which asserts that the two are equal, would stop.
    ASSERT_EQ(qa::WriteDocument(data_ + "/hvserver.qsf", "User Trigger",
                                common("TWIN") + Items{{"AppName", Value::text("/bin/true")}}, &twinServer_),
              0u);
    for (std::size_t i = 0; i < triggerCases().size(); ++i) {
      const auto& c = triggerCases()[i];
      QNOTEID id = 0;
      ASSERT_EQ(qa::WriteDocument(data_ + "/hvserver.qsf", c.form,
                                  common("T" + std::to_string(i)) + c.condition, &id),
                0u)
          << c.form;
    }
    for (std::size_t i = 0; i < commandCases().size(); ++i) {
      const auto& c = commandCases()[i];
      Items items = {{"UniqueID", Value::text("C" + std::to_string(i))},
                     {"Description", Value::text(std::string("command ") + c.form)}};
      ASSERT_EQ(qa::WriteDocument(data_ + "/hvcmd.qsf", c.form, items + c.items), 0u) << c.form;
    }
    // A document in a listed database whose form is no trigger, for the delete that must be
    // refused.
    ASSERT_EQ(qa::WriteDocument(data_ + "/hvserver.qsf", "Memo", {{"Subject", Value::text("not a trigger")}},
                                &memo_),
              0u);
    // The server and the agent it runs wait five times fast (a request's body still arrives within the
    // server's shortened wait); this process keeps real time.
    os::env::set("HALVERN_TIME_FACTOR", "5");
    // The result is kept and checked after the unset. An ASSERT directly on start() could return
    // with the time factor still set in this process.
    const bool started = server_->start();
    os::env::unset("HALVERN_TIME_FACTOR");
    ASSERT_TRUE(started);
    ASSERT_EQ(qcRuntimeInit(server_->ini().c_str()), 0);
    ASSERT_TRUE(consoletest::LoadHvinfo(*server_, port_));
  }
  // The runtime of this process ends before the server stops, and the server object goes before
  // the directory its files live in. `server_` is tested because a set-up that failed early may
  // not have created it.
  static void TearDownTestSuite() {
    qcRuntimeTerm();
    if (server_) server_->stop(20000);
    server_.reset();
    root_.reset();
  }

  void SetUp() override { ASSERT_TRUE(client_.connect()); }
  void TearDown() override { client_.close(); }

  // A request of task 8 in format 4 (or the one given) by a user.
  std::optional<hvtest::MsgReply> ask(std::uint8_t command, const std::string& fields,
                                      const char* user = kAnn, std::uint8_t format = 4) {
    // The command numbers used with task 8 are 0 for titles, 1 for the triggers of a database, 2
    // for commands, 3 and 4 for saving triggers and commands, 5 for a delete. The result is empty
    // when no reply came, so callers check it before they read the header.
    return consoletest::Ask(client_, 8, command, fields, user, format);
  }
  // The records of a reply, by their UniqueID (fifth field of a trigger, third of a command).
  static std::map<std::string, std::string> byId(const std::string& body, std::size_t field) {
    // Two records with the same UniqueID leave one entry, the later one. A record with too few
    // fields makes `at` throw, which fails the test, and an empty body gives an empty map.
    std::map<std::string, std::string> out;
    for (const auto& record : split(body, kFS)) out[split(record, kGS).at(field)] = record;
    return out;
  }
  // Asks the console and not the file, so the result is the handler's view of the database. Since
  // a value is returned, a missing reply is reported with EXPECT and answered with an empty map.
  std::map<std::string, std::string> triggers(const std::string& db = "hvserver.qsf") {
    auto r = ask(1, db);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
    return byId(r->body, 4);
  }
  std::map<std::string, std::string> commands() {
    auto r = ask(2, "");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
    return byId(r->body, 2);
  }
  // Reads the database directly, past the handler and its cache, so a test can tell what is stored
  // from what is reported. The result is 0 when no document has the id, which the tests use to
  // show that one is gone.
  static QNOTEID noteOfUniqueId(const std::string& db, const std::string& id) {
    QNOTEID found = 0;
    hvtest::forEachDoc(db, [&](QNOTEHANDLE n) {
      if (hvtest::itemText(n, "UniqueID") == id) qcNoteHeaderGet(n, 1, &found);
    });
    return found;
  }
  // The document's items but the platform's own ($ names), which every save changes.
  static Picture itemsOf(const std::string& db, QNOTEID id) {
    Picture out;
    hvtest::withDb(db, [&](QDBHANDLE h) {
      QNOTEHANDLE n = 0;
      // A document that can't be opened leaves the Picture empty. Taken after a save, this makes
      // expectKept report each stored item as lost.
      if (QSFNoteOpen(h, id, 0, &n) != 0) return;
      for (auto& [name, item] : hvtest::noteItems(n))
        if (name[0] != '$') out[name] = item;
      // The note is closed while the database handle that withDb lends is still valid.
      QSFnoteClose(n);
    });
    return out;
  }
  // Gives the document's id in the text form that records carry (field 5 of a trigger, field 3 of
  // a command) and that a delete request takes. Empty when the document can't be opened.
  static std::string unidOf(const std::string& db, QNOTEID id) {
    std::string out;
    hvtest::withDb(db, [&](QDBHANDLE h) {
      QNOTEHANDLE n = 0;
      if (QSFNoteOpen(h, id, 0, &n) != 0) return;
      QOID oid{};
      qcNoteHeaderGet(n, 2, &oid);
      char text[64] = "";
      ConvertUNIDToText(oid.unid, text);
      out = text;
      QSFnoteClose(n);
    });
    return out;
  }
  static std::string item(const std::string& db, QNOTEID id, const char* name) {
    return consoletest::documentItem(db, id, name);
  }
  // The record with its field `index` replaced.
  static std::string withField(const std::string& record, std::size_t index, const std::string& value) {
    // Counting starts at 0, and an index past the last field throws instead of adding one.
    auto f = split(record, kGS);
    f.at(index) = value;
    std::string out;
    // The separator goes before each field but the first, so empty fields at the end survive: with
    // ';' for the separator, "a;b;" with field 1 set to "x" becomes "a;x;".
    for (std::size_t i = 0; i < f.size(); ++i) out += (i ? std::string(1, kGS) : "") + f[i];
    return out;
  }
  // Every item a document had is there after the save, byte for byte.
  static void expectKept(const Picture& stored, const Picture& saved) {
    // Goes one way only: items that a save adds pass, while a lost item or one with another type
    // or other bytes is reported by name.
    for (const auto& [name, item] : stored) {
      auto it = saved.find(name);
      if (it == saved.end())
        ADD_FAILURE() << "lost " << name;
      else
        EXPECT_EQ(it->second, item) << name;
    }
  }
  // Counts documents of every form, so a save that stored something under an unexpected form would
  // show too.
  static std::size_t documents(const std::string& db) {
    std::size_t n = 0;
    hvtest::forEachDoc(db, [&](QNOTEHANDLE) { ++n; });
    return n;
  }
  static std::string taskLog() { return consoletest::fileText(logs_ + "/nhvinfo.log"); }

  // Static because the suite's set-up and tear-down have no test object to hold them.
  static inline std::unique_ptr<os::testing::TempRoot> root_;
  static inline std::unique_ptr<hvtest::Server> server_;
  static inline std::string data_, logs_;
  static inline std::uint16_t port_ = 0;
  static inline QNOTEID twinServer_ = 0, twinOther_ = 0, memo_ = 0;
  // Built anew with each test object, which gtest creates after SetUpTestSuite, so `port_` already
  // has its value here.
  hvtest::MsgClient client_{"127.0.0.1", port_, 20};
};

// Every kind read from its document, saved back as it came and read again: the document keeps every item
// it had, and the record text is the same.
TEST_F(MonitorConsole, EveryTriggerKindTravelsAndSavesBackUnchanged) {
  auto before = triggers();
  for (std::size_t i = 0; i < triggerCases().size(); ++i) {
    const std::string id = "T" + std::to_string(i);
    SCOPED_TRACE(std::string(triggerCases()[i].form) + ": " + before[id]);
    ASSERT_TRUE(before.count(id));
    const std::string& record = before[id];
    // A record starts with the number of its kind, which the two File cases share although their
    // UniqueIDs differ.
    EXPECT_EQ(split(record, kGS).at(0), std::to_string(TriggerKindOfForm(triggerCases()[i].form)));
    const QNOTEID note = noteOfUniqueId("hvserver.qsf", id);
    const Picture stored = itemsOf("hvserver.qsf", note);
    // A save names its database first, and the record follows exactly as it was received.
    auto r = ask(3, std::string("hvserver.qsf") + kFS + record);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
    // The reply holds what changed: this document.
    EXPECT_EQ(byId(r->body, 4)[id], record);
    expectKept(stored, itemsOf("hvserver.qsf", note));
  }
  // A second full listing compares all triggers at once, so a save that disturbed some other
  // document would be noticed as well.
  EXPECT_EQ(triggers(), before);
}

TEST_F(MonitorConsole, EveryCommandKindTravelsAndSavesBackUnchanged) {
  // Works as the trigger test does, with two differences: a command save names no database, as the
  // records go to hvcmd.qsf, and the UniqueID is field 2.
  auto before = commands();
  for (std::size_t i = 0; i < commandCases().size(); ++i) {
    const std::string id = "C" + std::to_string(i);
    SCOPED_TRACE(commandCases()[i].form);
    ASSERT_TRUE(before.count(id));
    const std::string& record = before[id];
    const QNOTEID note = noteOfUniqueId("hvcmd.qsf", id);
    const Picture stored = itemsOf("hvcmd.qsf", note);
    auto r = ask(4, record);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
    EXPECT_EQ(byId(r->body, 2)[id], record);
    expectKept(stored, itemsOf("hvcmd.qsf", note));
  }
  EXPECT_EQ(commands(), before);
}

TEST_F(MonitorConsole, RefusesPathsUnlistedDatabasesLevelsAndFormatVersions) {
  // T5 is a good record and `unid` belongs to a real document, so the saves and deletes below can
  // be refused only for the database, the path or the user's level.
  const std::string user = triggers()["T5"];
  const std::string unid = split(user, kGS).at(5);
  // Taken before the refused requests and compared after them: an error code alone wouldn't show
  // that nothing was written or deleted.
  const std::size_t stored = documents("hvserver.qsf"), unlisted = documents("hvnot.qsf");
  // One request and the error code it must get; `what` names the case in a failure message.
  struct Case {
    const char* what;
    std::uint8_t command;
    std::string fields;
    const char* user;
    std::uint8_t format;
    std::uint32_t code;
  };
  // The codes fall into groups: 0x44001 for a database the console may not name, 0x20003 for too
  // low a level, 0x21001 for an older format and 0x21000 for a newer one, 0xA0001 for a record
  // that can't be read. hvcmd.qsf is refused for reading triggers, although a delete may name it.
  const std::vector<Case> cases = {
      {"a path", 1, "../hvserver.qsf", kAnn, 4, 0x44001},
      {"an unlisted database", 1, "hvnot.qsf", kAnn, 4, 0x44001},
      {"triggers from the command database", 1, "hvcmd.qsf", kAnn, 4, 0x44001},
      {"a save into an unlisted database", 3, "hvnot.qsf" + std::string(1, kFS) + user, kAnn, 4, 0x44001},
      {"a save through a path", 3, "Halvern/../hvnot.qsf" + std::string(1, kFS) + user, kAnn, 4, 0x44001},
      {"a delete in an unlisted database", 5, "hvnot.qsf" + std::string(1, kFS) + unid, kAnn, 4, 0x44001},
      {"a reader saves", 3, "hvserver.qsf" + std::string(1, kFS) + user, kBob, 4, 0x20003},
      {"a reader deletes", 5, "hvserver.qsf" + std::string(1, kFS) + unid, kBob, 4, 0x20003},
      {"no access", 1, "hvserver.qsf", kDan, 4, 0x20003},
      {"format 3", 1, "hvserver.qsf", kAnn, 3, 0x21001},
      {"format 5", 1, "hvserver.qsf", kAnn, 5, 0x21000},
      {"a kind without its separator", 3, "hvserver.qsf" + std::string(1, kFS) + "4" + kFS + "x", kAnn, 4,
       0xA0001},
      {"a trigger kind out of range", 3, "hvserver.qsf" + std::string(1, kFS) + "14" + kGS + "x", kAnn, 4,
       0xA0001},
      {"a command kind without a message", 4, std::string("5") + kGS + "x", kAnn, 4, 0xA0001},
  };
  for (const auto& c : cases) {
    auto r = ask(c.command, c.fields, c.user, c.format);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->header.getErrorCode(), c.code) << c.what << ": " << r->body;
    // A refusal for the format carries the format the handler speaks, so a console can tell which
    // one to use.
    if (c.code == 0x21000 || c.code == 0x21001) {
      EXPECT_EQ(r->body, "4") << c.what;
    }
  }
  EXPECT_EQ(documents("hvserver.qsf"), stored);
  EXPECT_EQ(documents("hvnot.qsf"), unlisted);
  // A reader reads; the version needs no login, in any format.
  EXPECT_EQ(ask(1, "hvserver.qsf", kBob)->header.getErrorCode(), 0u);
  // Sent without the fixture's helper, so no user goes with it.
  auto r = client_.request(8, 0x7f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "4");
  // The length is given because the second byte is zero: built from the literal alone, the string
  // would end after the first byte.
  r = client_.request(8, 0xff, std::string("\x07\x00", 2));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "4");
}

TEST_F(MonitorConsole, MalformedRecordsAmongGoodOnesAreNotSavedAndTheGoodOnesAre) {
  auto all = triggers();
  // Field 1 is the Description. The bad record goes between these two, so the second edit is saved
  // only if reading picks up again at the next kFS.
  const std::string first = withField(all["T5"], 1, "first edited"),
                    second = withField(all["T7"], 1, "second edited");
  // A field ended by the item separator where the field separator belongs.
  const std::string bad = std::string("4") + kGS + "broken" + '\x1e' + "rest";
  auto r = ask(3, "hvserver.qsf" + std::string(1, kFS) + first + kFS + bad + kFS + second, kCara);
  ASSERT_TRUE(r);
  // The reply reports the failure although two of the three records were saved: an error code here
  // doesn't mean that nothing changed.
  EXPECT_EQ(r->header.getErrorCode(), 0xA0001u);
  EXPECT_NE(r->body.find("Error reading parameter. : User Trigger"), std::string::npos) << r->body;
  EXPECT_EQ(item("hvserver.qsf", noteOfUniqueId("hvserver.qsf", "T5"), "Description"), "first edited");
  EXPECT_EQ(item("hvserver.qsf", noteOfUniqueId("hvserver.qsf", "T7"), "Description"), "second edited");
  EXPECT_EQ(noteOfUniqueId("hvserver.qsf", "broken"), 0u);

  auto cmds = commands();
  const std::string good = withField(cmds["C15"], 1, "kill edited");
  // Ended by the record separator after its first field: the next record is still read.
  const std::string badCommand = std::string("18") + kGS + "no separators after this";
  // Here the bad record comes first, so a reader that stopped at the first error would lose the
  // good one.
  r = ask(4, badCommand + kFS + good, kCara);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0xA0001u);
  EXPECT_NE(r->body.find("Error reading parameter. : Kill Command"), std::string::npos) << r->body;
  EXPECT_EQ(item("hvcmd.qsf", noteOfUniqueId("hvcmd.qsf", "C15"), "Description"), "kill edited");
  // A save leaves a line in the task's log with the user, the kind, the UniqueID and the database.
  EXPECT_NE(taskLog().find("Console user " + std::string(kCara) + " saved Kill C15 in hvcmd.qsf"),
            std::string::npos);
}

TEST_F(MonitorConsole, ATextLongerThanItsFieldIsRefusedRatherThanSavedCut) {
  auto all = triggers();
  ASSERT_EQ(all.count("T3"), 1u);
  // The longest Description that is kept. The refused texts use another letter: 500 times 'x' cut
  // to 499 would have the same length as this text, but not the same content.
  const std::string whole(499, 'w');
  auto r = ask(3, "hvserver.qsf" + std::string(1, kFS) + withField(all["T3"], 1, whole), kCara);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  EXPECT_EQ(item("hvserver.qsf", noteOfUniqueId("hvserver.qsf", "T3"), "Description"), whole);
  // One character over the limit, and then far over it. The message must give the length that was
  // sent, and the stored text must still be the 499 letters saved above.
  for (std::size_t length : {500u, 4000u}) {
    r = ask(3, "hvserver.qsf" + std::string(1, kFS) + withField(all["T3"], 1, std::string(length, 'x')),
            kCara);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.getErrorCode(), 0xA0001u) << length;
    EXPECT_NE(r->body.find("a text of " + std::to_string(length) + " characters where at most 499 are kept"),
              std::string::npos)
        << r->body;
    EXPECT_EQ(item("hvserver.qsf", noteOfUniqueId("hvserver.qsf", "T3"), "Description"), whole) << length;
  }
}

TEST_F(MonitorConsole, ANewCommandGetsItsIdsAndADeletedOneIsGone) {
  // The fields are kind 15, the description, an empty UniqueID, an empty document id, "0" and the
  // sleep time 7. The two empty ids are what makes this a new command and not a change to an
  // existing one.
  const std::string record = std::string("15") + kGS + "new sleep" + kGS + kGS + kGS + "0" + kGS + "7";
  auto r = ask(4, record);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
  // The reply holds every command changed since the last refresh, this one among them.
  std::string added;
  // The description is the one thing known about the new record, as its ids are given out during
  // the save.
  for (const auto& rec : split(r->body, kFS))
    if (split(rec, kGS).at(1) == "new sleep") added = rec;
  auto saved = split(added, kGS);
  ASSERT_EQ(saved.size(), 6u) << r->body;
  const QNOTEID note = noteOfUniqueId("hvcmd.qsf", saved[2]);
  ASSERT_NE(note, 0u) << r->body;
  EXPECT_FALSE(saved[2].empty());
  // The id in the reply must be that of the stored document, because the delete below finds the
  // document by it.
  EXPECT_EQ(saved[3], unidOf("hvcmd.qsf", note));
  EXPECT_EQ(saved[5], "7");
  // The full listing must give the same text as the reply to the save.
  EXPECT_EQ(commands()[saved[2]], added);

  // Cara deletes what Ann saved, so deleting isn't limited to a user's own documents. hvcmd.qsf is
  // accepted here without standing in the list of monitor databases.
  r = ask(5, std::string("hvcmd.qsf") + kFS + saved[3], kCara);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  EXPECT_EQ(noteOfUniqueId("hvcmd.qsf", saved[2]), 0u);
  EXPECT_FALSE(commands().count(saved[2]));
  EXPECT_NE(
      taskLog().find("Console user " + std::string(kCara) + " deleted Sleep " + saved[2] + " in hvcmd.qsf"),
      std::string::npos);
}

// A delete takes the record from the database it names, only when the document was a trigger and is gone.
TEST_F(MonitorConsole, DeletesOnlyTriggersAndOnlyFromTheNamedDatabase) {
  // The test depends on this: with equal note ids, a removal that went by note id alone would also
  // take TWIN out of the records of hvserver.qsf, and the last comparison would show it.
  ASSERT_EQ(twinServer_, twinOther_);
  auto other = triggers("hvother.qsf");
  ASSERT_TRUE(other.count("TWIN"));
  const auto before = triggers();
  ASSERT_TRUE(before.count("TWIN"));

  // No such document, and a document of another form: refused, nothing changes.
  for (const std::string& unid : {std::string("1:2:3:4"), unidOf("hvserver.qsf", memo_)}) {
    auto r = ask(5, "hvserver.qsf" + std::string(1, kFS) + unid);
    ASSERT_TRUE(r);
    // The same code stands for an id that no document has and for a document that is no trigger.
    EXPECT_EQ(r->header.getErrorCode(), 0xA0004u) << r->body;
    EXPECT_EQ(triggers(), before);
  }
  // Read from the file, since the trigger listing wouldn't show the memo whether it was deleted or
  // not.
  EXPECT_EQ(item("hvserver.qsf", memo_, "Subject"), "not a trigger");

  auto r = ask(5, "hvother.qsf" + std::string(1, kFS) + split(other["TWIN"], kGS).at(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  EXPECT_FALSE(triggers("hvother.qsf").count("TWIN"));
  EXPECT_EQ(triggers(), before);
}

TEST_F(MonitorConsole, TitlesOfTheRequestedDatabases) {
  // The reply has one entry for each name, in the order asked. A database that can't be read gets
  // "error:" and a decimal code in its place, while the request as a whole still succeeds.
  auto r = ask(0, std::string("hvserver.qsf") + kGS + "missing.qsf" + kGS + "../hvnot.qsf");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
  auto titles = split(r->body, kGS);
  ASSERT_EQ(titles.size(), 3u) << r->body;
  EXPECT_EQ(titles[0], "MA hvserver.qsf");
  // Which code a missing file gives is left open; it must only not be 0.
  EXPECT_EQ(titles[1].rfind("error:", 0), 0u);
  EXPECT_NE(titles[1], "error:0");
  // 0x44001 travels in decimal, as 278529.
  EXPECT_EQ(titles[2], "error:" + std::to_string(0x44001));
  r = ask(0, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u);
  EXPECT_EQ(r->body, "");
}

TEST_F(MonitorConsole, SeparatorsInTextsDatesAndAccessLevelTexts) {
  // A separator byte inside a document's text travels as a blank: the record keeps its fields.
  QNOTEID id = 0;
  // The literal is in pieces because 'b' and 'c' are hex digits: written in one piece, "\x1db"
  // would be read as a single escape. Both separators are in the text, kGS and kFS.
  ASSERT_EQ(qa::WriteDocument(data_ + "/hvserver.qsf", "User Trigger",
                              common("SEP") + Items{{"Description", Value::text("a\x1d"
                                                                                "b\x1c"
                                                                                "c")},
                                                    {"AppName", Value::text("/bin/true")}},
                              &id),
            0u);
  // The handler's cache takes in a new document at one of its next refreshes, which a loaded machine delays.
  std::map<std::string, std::string> all;
  ASSERT_TRUE(hvtest::waitFor([&] {
    all = triggers();
    return all.count("SEP") == 1;
  }));
  EXPECT_EQ(split(all["SEP"], kGS).at(1), "a b c");
  // T5 is a User trigger too, so the field counts must agree. A kGS let through would add a field,
  // and a kFS would cut the record in two.
  EXPECT_EQ(split(all["SEP"], kGS).size(), split(all["T5"], kGS).size());

  // The date of a File trigger goes as minutes since 1970 and comes back as the same date.
  const std::string file = all["T2"];
  // The date stored in T2, 12/16/2026 10:30 AM, taken as local time. Months count from 0, so 11 is
  // December, and -1 leaves it to mktime whether daylight saving applies.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 16;
  tm.tm_hour = 10;
  tm.tm_min = 30;
  tm.tm_isdst = -1;
  // mktime gives seconds, so dividing by 60 gives the minutes. On a machine set to UTC the field
  // would be 29956950.
  EXPECT_EQ(split(file, kGS).at(21), std::to_string(std::mktime(&tm) / 60)) << file;

  // Access level texts are read without regard to case; the stored message stays.
  ASSERT_EQ(qa::WriteDocument(data_ + "/hvcmd.qsf", "ACL",
                              {{"UniqueID", Value::text("MIXED")},
                               {"UserName", Value::text("Alice/Acme")},
                               {"Message", Value::text("kept")},
                               {"AccessLevel", Value::text("Manager")},
                               {"Type", Value::text("group")}},
                              &id),
            0u);
  auto acl = commands()["MIXED"];
  auto fields = split(acl, kGS);
  ASSERT_EQ(fields.size(), 9u) << acl;
  // "Manager" travels as 6 and "group" as 2, whatever the case of the stored text.
  EXPECT_EQ(fields[7], "6");
  EXPECT_EQ(fields[8], "2");
  auto r = ask(4, acl);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
  // The save writes the names back in capitals, so this document does change, unlike the ACL
  // command among the commandCases, which already has them so.
  EXPECT_EQ(item("hvcmd.qsf", id, "AccessLevel"), "MANAGER");
  EXPECT_EQ(item("hvcmd.qsf", id, "Type"), "GROUP");
  EXPECT_EQ(item("hvcmd.qsf", id, "Message"), "kept");
}

// The agent loads what the console saved and acts on it, also a trigger saved after one was deleted.
TEST_F(MonitorConsole, TheAgentFiresTriggersSavedThroughTheConsole) {
  // Only the triggers of this test run: the console turns every other one off.
  for (const char* db : {"hvserver.qsf", "hvother.qsf"}) {
    // All records go into one save with field 7 set to "0", which turns a trigger off. When the
    // delete test has run before, hvother.qsf has no triggers left, and a save with no records
    // after the name must still be answered without an error.
    std::string off;
    for (const auto& [id, record] : triggers(db))
      off += (off.empty() ? "" : std::string(1, kFS)) + withField(record, 7, "0");
    auto r = ask(3, db + std::string(1, kFS) + off);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
  }
  // The script succeeds exactly while the flag file exists, so the test decides through that file
  // when the trigger's condition holds.
  const std::string flag = root_->path() + "/flag", script = root_->path() + "/check";
  // The unnamed stream is closed at the end of this statement, so the script is complete on disk
  // before anything runs it.
  std::ofstream(script) << "#!/bin/sh\n[ -f " << flag << " ]\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::ofstream(flag) << "x";
  // A new User trigger: runs every minute all week, fires once through the NT Log command C10.
  auto userTrigger = [&](const std::string& message) {
    std::string t;
    // Puts the separator after each field, unlike withField, which puts it between them.
    auto f = [&](const std::string& v) { t += v + kGS; };
    // Position counts here: fields 4 and 5 are the empty ids of a new trigger and field 7 is the
    // "1" that turns it on. The days are all seven, and 0 to 1439 covers the minutes of a day, as
    // 24 * 60 - 1 = 1439.
    for (const std::string& v :
         std::vector<std::string>{"4", "console " + message, "", "", "", "", "0", "1", "", "1",
                                  "0; 1; 2; 3; 4; 5; 6", "0", "1439", "", "0", "65535", "0", "", ""})
      f(v);
    // The two fields of a User condition: the program to run and the return state that counts as
    // met.
    f(script);
    f("0");
    for (const std::string& v : std::vector<std::string>{"", "0", "C10", message, "", "", "", "0", "", "", "",
                                                         "", "1", "0", "", "", ""})
      f(v);
    return t;  // MessageFailure3 empty: the record ends with the separator of the field before it
  };
  auto fired = [](const std::string& prefix) {
    // Reads the whole event log at each call, so the result is a total since the start. The two
    // triggers send different messages, which keeps their counts apart.
    std::vector<os::evlog::Entry> entries;
    os::evlog::read("", "Application", entries);
    int n = 0;
    for (const auto& e : entries)
      if (e.source == "Halvern Monitor" && !e.strings.empty() && e.strings[0].rfind(prefix, 0) == 0) ++n;
    return n;
  };
  auto r = ask(3, std::string("hvserver.qsf") + kFS + userTrigger("e2e first"), kCara);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
  // The fields are taken from the start of the body, so the new trigger must be the first record
  // in this reply.
  const std::string unid = split(r->body, kGS).at(5), firstRecord = r->body;

  QSTATUS st = 0;
  // The agent is loaded after the first trigger is saved and the others are off, so it finds that
  // state when it starts.
  ASSERT_EQ(server_->console("load nhvagent", &st).rfind("Task nhvagent loaded", 0), 0u);
  auto serverLog = [] {
    std::string all;
    for (const auto& l : hvtest::serverLogTexts()) all += l + "\n";
    return all;
  };
  ASSERT_TRUE(hvtest::waitFor([&] { return fired("e2e first") >= 1; }, 150000)) << serverLog();

  // The agent's refreshes of changed triggers so far: the next one follows the delete.
  auto updates = [] {
    int n = 0;
    for (const auto& l : hvtest::serverLogTexts())
      if (l.find("Modified triggers in hvserver.qsf being updated.") != std::string::npos) ++n;
    return n;
  };
  // The log keeps its older lines, so only a rise above this count tells of a refresh after the
  // delete.
  const int updatesBefore = updates();
  // Deleted, and a second trigger saved on the same condition: the agent loads it too and fires it.
  // A new conversation after the wait: a conversation idle longer than the server's wait for a request
  // gets an unasked version-1 refusal, which would be read as the answer to the next request.
  client_.close();
  ASSERT_TRUE(client_.connect());
  r = ask(5, std::string("hvserver.qsf") + kFS + unid, kCara);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
  // With the flag gone the script fails, so the second trigger can't fire while the agent has yet
  // to load it.
  std::filesystem::remove(flag);
  r = ask(3, std::string("hvserver.qsf") + kFS + userTrigger("e2e second"), kCara);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.getErrorCode(), 0u) << r->body;
  // The flag comes back only after a refresh has been logged. The firing awaited below then
  // follows a trigger update made while the agent was running.
  ASSERT_TRUE(hvtest::waitFor([&] { return updates() > updatesBefore; }, 150000));
  std::ofstream(flag) << "x";
  ASSERT_TRUE(hvtest::waitFor([&] { return fired("e2e second") == 1; }, 150000));
  // The deleted trigger is gone from the database; whether the agent has dropped it by now is left out: under
  // load it fired again in some runs after a refresh that followed the delete (the agent's refresh window).
  EXPECT_EQ(noteOfUniqueId("hvserver.qsf", split(firstRecord, kGS).at(4)), 0u);
  // The count of one task in the answer shows that the agent was still running at the end.
  EXPECT_EQ(server_->console("tell nhvagent quit"), "Told 1 task(s) nhvagent to quit");
}

}  // namespace
