// The performance manager's configuration through the console: one real server with hvinfo, the statistic
// definition database, the analyzer database and the monitor database, a console of the message protocol
// reading and changing definitions, add-in tasks, server statistics, the write interval and the API counters.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "console_fixture.h"
#include "hvnrt/hvpmlang.h"
#include "hvrt/hvparam.h"
#include "os/env.h"
#include "os/testing.h"
#include "testing/msgclient.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
namespace qa = quillo::admin;
using Value = qa::ItemValue;
using Fields = std::vector<std::string>;

// Three nested separators make up a request or reply body: kFS stands between records, kGS between
// the fields of a record, and kRS between the items inside one field. "Processor" kRS "% Time" is
// therefore a single field.
constexpr char kFS = 0x1C, kGS = 0x1D, kRS = 0x1E;
const char* const kServer = "CN=Alpha/O=Acme";
const char* const kAnn = "CN=Ann Archer/O=Acme";  // manager
const char* const kBob = "CN=Bob Baker/O=Acme";   // reader
const char* const kCara = "CN=Cara Cole/O=Acme";  // author
// The code for a request refused while its parameters are being read. Refusals from the definition
// store carry the store's own number instead, such as 48, 56 or 130 in the tests below.
constexpr std::uint32_t kInvalid = 0x90001;

// Empty fields are kept, so positions stay fixed: "a", two separators and "b" give three fields,
// the middle one empty. Empty text gives no field at all, which lets an empty reply count as zero
// records.
Fields split(const std::string& text, char sep) {
  Fields out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    // After the last separator, at is npos, and passing it on as the length takes the rest of the
    // text.
    out.push_back(text.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}
// Reverses split, except that an empty list and a list of one empty field both become "" and
// cannot be told apart afterwards.
std::string join(const Fields& fields, char sep) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? std::string(1, sep) : "") + fields[i];
  return out;
}
// The eighteen fields of a definition published every 15 minutes on every server version.
Fields statFields(int type, const std::string& noteId, const std::string& name) {
  // The tests index these positions from zero: [1] is the note id, where "0" asks for a new
  // definition, [2] the name, [3] the description, [9] and [10] the type-dependent fields 10 and
  // 11. Changing the order or the count of eighteen breaks them and the size checks on replies.
  return {std::to_string(type),
          noteId,
          name,
          "about " + name,
          "",
          "1",
          "1",
          "15",
          "65535",
          "",
          "",
          "",
          "",
          "",
          "",
          "0",
          "0",
          "0"};
}

// One server and one set of databases serve the whole suite, so what a test stores is still there
// for the next. Tests therefore use definition names of their own and compare against a state read
// beforehand instead of assuming an empty store.
class PMConsole : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<os::testing::TempRoot>();
    const std::string root = root_->path();
    logs_ = root + "/logs";
    std::filesystem::create_directories(logs_);
    // The port is chosen and written to the parameters before the server starts, because hvinfo
    // has to listen on the same port that client_ later connects to.
    port_ = hvtest::freeTcpPort();
    ASSERT_EQ(SetParamStringEx("Logs Directory", logs_.c_str(), "Logs", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamIntEx("Hvinfo Port", port_, "Network", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Server NIC", "127.0.0.1", "Network", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamIntEx("Installed", 9, "Setup", HV_COMPONENT_SETUP), 1);
    ASSERT_EQ(SetParamStringEx("Database Directory", "halvern", "Database Directory", HV_COMPONENT_BREVANT),
              1);
    // The server object is only built here, which is enough to know its data directory. It starts
    // further down, once the address book, the databases and the documents are in place.
    server_ = std::make_unique<hvtest::Server>(
        root, kServer,
        hvtest::makeServer(root, kServer, {{"TaskIdleYield", "1"}, {"ServerShutdownWait", "1000"}}));
    data_ = server_->dataDir();
    ASSERT_EQ(SetParamStringEx("Data Directory", data_.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    const std::string dir = data_ + "/halvern";
    std::filesystem::create_directories(dir);
    const std::string book = data_ + "/names.qsf";
    for (const char* who : {kAnn, kBob, kCara})
      ASSERT_EQ(qa::AddPerson(book, who, "x", "p@acme.example", kServer, "mail/p.qsf", "secret"), 0u);
    const std::string console = dir + "/console.qsf";
    // Levels 2 and 3 lie on either side of the line between reading and changing: Bob's changes
    // are refused with 0x20003, while Cara may set the server statistics.
    consoletest::createConsoleDatabase(console, {{kAnn, 6}, {kBob, 2}, {kCara, 3}});
    defs_ = dir + "/hvpmstat.qsf";
    ASSERT_EQ(qa::CreateDatabase(defs_, "HV Statistic Definitions",
                                 hvtest::sourceFile("setup/designs/hvpmstat.json")),
              0u);
    ASSERT_EQ(qa::CreateDatabase(dir + "/analyzer.qsf", "HV Analyzer",
                                 hvtest::sourceFile("setup/designs/analyzer.json")),
              0u);
    // The monitor databases where the agent finds them: the data directory, no directory being set.
    ASSERT_EQ(SetParamStringEx("MA Database List", kMonitorList, "HVAgent", HV_COMPONENT_MONITOR), 1);
    for (const char* db : {"/hvserver.qsf", "/hvsecond.qsf"})
      ASSERT_EQ(qa::CreateDatabase(data_ + db, "HV Monitor", hvtest::sourceFile("setup/designs/hvmon.json")),
                0u);
    // What the rename test follows: an analyzer statistic and a monitor trigger in each database naming
    // "Logins".
    ASSERT_EQ(qa::WriteDocument(dir + "/analyzer.qsf", "Statistic",
                                {{"StatisticName", Value::textList({"Logins"})},
                                 {"StatisticTitle", Value::textList({"Logins per hour"})}},
                                &analyzerDoc_),
              0u);
    // The statistic's name sits between a prefix and a suffix here, so the rename has to replace
    // the middle part and leave "hvStats." and ".Max" alone.
    ASSERT_EQ(
        qa::WriteDocument(data_ + "/hvserver.qsf", "Statistic Trigger",
                          {{"UniqueID", Value::text("S1")}, {"StatName", Value::text("hvStats.Logins.Max")}},
                          &triggerDoc_),
        0u);
    // The name is in ComStats this time, while StatName holds an unrelated server statistic that
    // must come through the rename unchanged.
    ASSERT_EQ(qa::WriteDocument(data_ + "/hvsecond.qsf", "Statistic Trigger",
                                {{"UniqueID", Value::text("S2")},
                                 {"StatName", Value::text("Server.Users")},
                                 {"ComStats", Value::text("hvStats.Logins")}},
                                &secondDoc_),
              0u);
    // The variable is set just for the start and removed before the result is asserted, so a
    // failed start does not leave it in the test process.
    os::env::set("HALVERN_TIME_FACTOR", "5");
    const bool started = server_->start();
    os::env::unset("HALVERN_TIME_FACTOR");
    ASSERT_TRUE(started);
    ASSERT_EQ(qcRuntimeInit(server_->ini().c_str()), 0);
    QSTATUS st = 0;
    std::string reply = server_->console("load HVINFO", &st);
    ASSERT_EQ(reply.rfind("Task HVINFO loaded", 0), 0u) << reply;
    // The counters the statistics application resolves (setup writes them later); one without a hook. Written
    // as the console writes them, with number lists.
    {
      OQQuilloSession session;
      ASSERT_EQ(session.Initialize(801, 0, nullptr, 1, server_->ini().c_str()), 0u);
      OQDatabase db;
      ASSERT_EQ(session.GetDatabase(db, "halvern/hvpmstat.qsf", ""), 0u);
      ASSERT_EQ(db.Open(), 0u);
      // The last test reads these back through command 9: references 17 and 18 come out with
      // sub-ids 7 and 10, and 50 does not appear in the reply.
      for (auto [name, ref] : {std::pair{"Database Open", 17.0}, {"Every Event", 18.0}, {"Unhooked", 50.0}}) {
        OQDocument doc;
        ASSERT_EQ(db.CreateDocument(doc, "API Counter Definition"), 0u);
        ASSERT_EQ(doc.CreateItem(OQString("APICntDesc"), OQText(OQString(name)), 4, 0), 0u);
        ASSERT_EQ(doc.CreateItem(OQString("APICntRef"), OQNumbers(ref), 4, 0), 0u);
        ASSERT_EQ(doc.Save(0), 0u);
      }
      db.Close();
      session.Term();
    }
    // Task lists that do not pair (three names, two descriptions), before the console's first look.
    setTextList(defs_, "GlobalStatParams", "AddinTaskNames", {"nhvagent", "nhvstatg", "nhvazl"});
    // The last test relies on this mismatch for its first GetAddinTasks, and then replaces both
    // lists through command 4. Making the lists pair here would take away the failure it expects.
    setTextList(defs_, "GlobalStatParams", "AddinTaskDescriptions", {"Agent", "Statistics"});
    // SetUp connects at the start of each test, so the port must be listening before the first one
    // runs.
    ASSERT_TRUE(consoletest::consoleListens(port_));
  }
  // The server pointer is checked because setup can end at a failed assertion before creating it.
  // The temporary root goes last, since the server's files and the logs lie below it.
  static void TearDownTestSuite() {
    qcRuntimeTerm();
    if (server_) server_->stop(20000);
    server_.reset();
    root_.reset();
  }

  void SetUp() override { ASSERT_TRUE(client_.connect()); }
  void TearDown() override { client_.close(); }

  // Sends to task 10. By default the request comes from the manager in format 6, the version the
  // task itself reports, so tests name a user or format just where that is the point. The result
  // has to be checked before it is read.
  std::optional<hvtest::MsgReply> ask(std::uint8_t command, const std::string& fields,
                                      const char* user = kAnn, std::uint8_t format = 6) {
    return consoletest::Ask(client_, 10, command, fields, user, format);
  }
  // The reply of a request that must succeed.
  std::string ok(std::uint8_t command, const std::string& fields = "") {
    // The ASSERT macros cannot be used in a function that returns a value, so a missing reply is
    // recorded as a failure and an empty string returned. Callers then stop at their own size
    // check.
    auto r = ask(command, fields);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
    return r->body;
  }
  // Every definition by name, as GetStatistics gives it.
  std::map<std::string, Fields> statistics() {
    // The name is the key, so two records of the same name would leave one entry. A record without
    // eighteen fields is reported and left out, and a later at() for it throws, which ends that
    // test.
    std::map<std::string, Fields> out;
    for (const auto& record : split(ok(0), kFS)) {
      Fields f = split(record, kGS);
      EXPECT_EQ(f.size(), 18u) << record;
      if (f.size() == 18) out[f[2]] = f;
    }
    return out;
  }
  // The item of the one document of that form replaced by a text list, the document saved.
  static void setTextList(const std::string& db, const std::string& form, const char* name,
                          const Fields& values) {
    // Zero means that no document of the form was found. If there were several, the last one
    // visited would be changed. The assertion leaves just this helper, not the caller.
    QNOTEID id = 0;
    hvtest::forEachDoc(db, [&](QNOTEHANDLE n) {
      if (hvtest::itemText(n, "Form") == form) qcNoteHeaderGet(n, 1, &id);
    });
    ASSERT_NE(id, 0u) << form;
    hvtest::withDb(db, [&](QDBHANDLE h) {
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteOpen(h, id, 0, &n), 0);
      // The old item goes first so that the new values replace the list instead of adding to it.
      // The status is not looked at, so an item that was absent does not stop the helper.
      QSFItemDelete(n, name, static_cast<std::uint16_t>(std::strlen(name)));
      for (std::size_t i = 0; i < values.size(); ++i) {
        const auto len = static_cast<std::uint16_t>(values[i].size());
        // The first value creates the list and the later ones are appended: three names make one
        // create and two appends. An empty list of values leaves the document without the item.
        ASSERT_EQ(i == 0 ? QSFItemCreateTextList(n, name, values[i].c_str(), len)
                         : QSFItemAppendTextList(n, name, values[i].c_str(), len, 1),
                  0);
      }
      // A failed save is recorded without returning, so the note is still closed.
      EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
      QSFnoteClose(n);
    });
  }
  static std::string taskLog() { return consoletest::fileText(logs_ + "/nhvinfo.log"); }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static inline std::unique_ptr<os::testing::TempRoot> root_;
  static inline std::unique_ptr<hvtest::Server> server_;
  static inline std::string data_, logs_, defs_;
  static inline std::uint16_t port_ = 0;
  // Note ids of the documents written in setup, kept so that the rename test can read exactly
  // those documents again.
  static inline QNOTEID analyzerDoc_ = 0, triggerDoc_ = 0, secondDoc_ = 0;
  static constexpr const char* kMonitorList = "hvserver.qsf, hvsecond.qsf";
  // The initializer runs when the fixture object of a test is constructed, which is after
  // SetUpTestSuite, so port_ already holds the chosen port and not 0.
  hvtest::MsgClient client_{"127.0.0.1", port_, 20};
};

TEST_F(PMConsole, VersionFormatsUnknownCommandsAndLevels) {
  // The version request goes out without a login, and the reply is the supported format number.
  auto r = client_.request(10, 0x7f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u);
  EXPECT_EQ(r->body, "6");
  // The body starts with the format as two bytes, low byte first, so this one claims format 9. It
  // is still answered with "6", which lets a console of another version find out what is spoken
  // here. The explicit length keeps the zero byte in the string.
  r = client_.request(10, 0xff, std::string("\x09\x00", 2));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "6");
  // One format below and one above the supported 6 get different codes, and both replies still
  // carry the supported number.
  for (auto [format, code] : {std::pair{5, 0x21001u}, {7, 0x21000u}}) {
    r = ask(0, "", kAnn, static_cast<std::uint8_t>(format));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.getErrorCode(), code) << format;
    EXPECT_EQ(r->body, "6");
  }
  r = ask(12, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0x20002u);
  EXPECT_EQ(r->body, "PM Message Handler - Unknown Command: PM Message Handler - unknown command");
  // A reader reads; changes need an author.
  r = ask(7, "", kBob);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
  // These are the commands that write. The refusal must come from Bob's level: if command 8 got
  // through, "15" would be a valid interval and the last test would no longer find the initial 60.
  for (std::uint8_t change : {1, 2, 4, 6, 8}) {
    r = ask(change, "15", kBob);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.getErrorCode(), 0x20003u) << int(change);
  }
  r = ask(6, "Mem.Free", kCara);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0u) << r->body;
}

TEST_F(PMConsole, SetStatisticCreatesUpdatesRenamesAndReportsRefusals) {
  // New: the reply is the definition as stored, with its note id.
  Fields logins = split(ok(1, join(statFields(1, "0", "Logins"), kGS)), kGS);
  ASSERT_EQ(logins.size(), 18u);
  EXPECT_NE(logins[1], "0");
  EXPECT_EQ(logins[3], "about Logins");
  EXPECT_EQ(statistics().at("Logins"), logins);

  // The same note id: an update of that definition.
  Fields changed = logins;
  // Besides the description, two numeric fields change from "0", so the comparison of whole
  // records shows that each value is stored in its own place.
  changed[3] = "changed";
  changed[15] = "40";
  changed[16] = "25";
  Fields updated = split(ok(1, join(changed, kGS)), kGS);
  EXPECT_EQ(updated, changed);
  const auto all = statistics();
  EXPECT_EQ(all.at("Logins"), changed);

  // A new name is carried into the analyzer's and the monitor's documents.
  changed[2] = "Sessions";
  // The note id stays and the name differs, which is what makes this a rename. The other databases
  // are read directly after the reply, so the change has to be carried through before the server
  // answers.
  EXPECT_EQ(split(ok(1, join(changed, kGS)), kGS), changed);
  EXPECT_EQ(statistics().count("Logins"), 0u);
  EXPECT_EQ(consoletest::documentItem(data_ + "/halvern/analyzer.qsf", analyzerDoc_, "StatisticName"),
            "Sessions");
  EXPECT_EQ(consoletest::documentItem(data_ + "/hvserver.qsf", triggerDoc_, "StatName"),
            "hvStats.Sessions.Max");
  EXPECT_EQ(consoletest::documentItem(data_ + "/hvsecond.qsf", secondDoc_, "ComStats"), "hvStats.Sessions");
  EXPECT_EQ(consoletest::documentItem(data_ + "/hvsecond.qsf", secondDoc_, "StatName"), "Server.Users");

  // A refused record ends the request with the store's number and reasons; the one before it is stored.
  const std::string two =
      join(statFields(1, "0", "Fresh"), kGS) + kFS + join(statFields(1, "0", "Sessions"), kGS);
  // Records are stored one by one with no rollback. "Fresh" is kept, then "Sessions" with note id
  // 0 asks for a new definition under a name already taken, and the store answers 48.
  auto r = ask(1, two);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 48u);
  CHvpmLang lang;
  EXPECT_EQ(r->body, "PM Message Handler - SetStatistic: " + hvpmFormatMsg(lang, 93, "Sessions"));
  const auto after = statistics();
  EXPECT_EQ(after.count("Fresh"), 1u);
  EXPECT_EQ(after.at("Sessions"), changed);

  // DeleteStatistic by note id; an id the store does not hold gives its number.
  EXPECT_EQ(ok(2, after.at("Fresh")[1]), "");
  EXPECT_EQ(statistics().count("Fresh"), 0u);
  // The map is a copy from before the deletion, so it still supplies the id that has just been
  // removed.
  r = ask(2, after.at("Fresh")[1]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 56u) << r->body;
}

TEST_F(PMConsole, ARenameThatCannotReachAMonitorDatabaseIsReportedAndLogged) {
  Fields queued = split(ok(1, join(statFields(1, "0", "Queued"), kGS)), kGS);
  ASSERT_EQ(queued.size(), 18u);
  // The list is changed while the server runs and takes effect on the next rename. The second name
  // has no database behind it.
  ASSERT_EQ(
      SetParamStringEx("MA Database List", "hvserver.qsf, missing.qsf", "HVAgent", HV_COMPONENT_MONITOR), 1);
  queued[2] = "Waiting";
  auto r = ask(1, join(queued, kGS));
  // The list is restored before the reply is examined, because a failed assertion below would
  // otherwise leave the wrong list for the tests that follow.
  ASSERT_EQ(SetParamStringEx("MA Database List", kMonitorList, "HVAgent", HV_COMPONENT_MONITOR), 1);
  ASSERT_TRUE(r);
  // An error here does not mean that nothing happened: the definition is saved first, and 81
  // reports that carrying the name onward did not succeed.
  EXPECT_EQ(r->header.getErrorCode(), 81u) << r->body;
  const std::string failed = "Failed propagating statistic name change to the Monitor database.";
  EXPECT_EQ(r->body.rfind("PM Message Handler - SetStatistic: ", 0), 0u) << r->body;
  EXPECT_NE(r->body.find(failed), std::string::npos) << r->body;
  // The definition itself is stored under its new name.
  const auto all = statistics();
  EXPECT_EQ(all.count("Queued"), 0u);
  EXPECT_EQ(all.count("Waiting"), 1u);
  const std::string log = taskLog();
  EXPECT_NE(log.find("the new name Waiting of statistic note " + queued[1]), std::string::npos) << log;
  EXPECT_NE(log.find(failed), std::string::npos) << log;
}

TEST_F(PMConsole, SubStatisticAndQualifierFieldsFollowTheType) {
  // "Base" has to exist for the type 7 case, where the store recognizes it as a suite statistic
  // and puts it ahead of "Server.Users" in the reply.
  ok(1, join(statFields(1, "0", "Base"), kGS));
  struct Case {
    int type;
    std::string field10, field11, reply10, reply11;
  };
  const std::string obj = std::string("Processor") + kRS + "% Time";
  const std::vector<Case> cases = {
      {11, obj + kRS + "_Total", "", obj + kRS + "_Total", ""},
      // Two items: no instance, the field ends with the second item separator.
      {11, obj, "", obj + kRS, ""},
      {10, "2", "", "2", ""},
      {15, "1", "", "1", ""},
      // Replication Delay: field 11 carries the database; field 10 is not read.
      {17, "ignored", std::string("mail/box.qsf") + kRS + "other.qsf", "", "mail/box.qsf"},
      {4, "ignored", "", "", ""},
      // The store sorts names into suite statistics, server statistics and the API counter.
      {7, std::string("Server.Users") + kRS + "Base" + kRS + "Database Open",
       std::string("a.qsf") + kRS + "b.qsf",
       std::string("Base") + kRS + "Server.Users" + kRS + "Database Open",
       std::string("a.qsf") + kRS + "b.qsf"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.type);
    // The case index keeps the names apart, T0 to T6, since a repeated name would be refused as a
    // duplicate.
    Fields f = statFields(c.type, "0", "T" + std::to_string(i));
    f[9] = c.field10;
    f[10] = c.field11;
    Fields reply = split(ok(1, join(f, kGS)), kGS);
    ASSERT_EQ(reply.size(), 18u);
    EXPECT_EQ(reply[9], c.reply10);
    EXPECT_EQ(reply[10], c.reply11);
    // The reply to the change and a later reading must agree, so the rearranged fields come from
    // what was stored.
    EXPECT_EQ(statistics().at(f[2]), reply);
  }
}

TEST_F(PMConsole, MalformedRecordsChangeNothing) {
  const auto before = statistics();
  const std::string invalid = "PM Message Handler - SetStatistic: PM Message Handler - invalid parameter";
  Fields sixteen = statFields(1, "0", "Short");
  sixteen.resize(16);
  Fields wrongSep = statFields(1, "0", "Bent");
  std::string bent = join(wrongSep, kGS);
  // The first "Bent" is the name field, so the character four places on is the separator behind
  // it. Turning that kGS into kRS fuses name and description, and seventeen fields remain.
  bent[bent.find("Bent") + 4] = kRS;
  Fields lonely = statFields(11, "0", "Lonely");
  // Type 11 needs an object and a counter joined by kRS, and here there is just the object.
  lonely[9] = "Processor";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"sixteen fields", join(sixteen, kGS)},
      {"a good record before a bent one", join(statFields(1, "0", "Good"), kGS) + kFS + bent},
      {"a counter without its counter name", join(lonely, kGS)},
      {"no record", ""},
  };
  for (const auto& [what, request] : cases) {
    SCOPED_TRACE(what);
    // The log grows over the whole suite, so the count is taken before each request and compared
    // afterwards. One refused request adds exactly one line, even when it holds two records.
    const std::size_t logged = count(taskLog(), "Error reading parameter.");
    auto r = ask(1, request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.getErrorCode(), kInvalid);
    EXPECT_EQ(r->body, invalid);
    if (!request.empty()) {
      EXPECT_EQ(count(taskLog(), "Error reading parameter."), logged + 1);
    }
  }
  // The count also covers "Good", which is well formed but shares a request with the bent record.
  // Records are all parsed before the first is stored, unlike a refusal by the store, which keeps
  // the earlier ones.
  EXPECT_EQ(statistics().size(), before.size());
}

TEST_F(PMConsole, AddinTasksServerStatisticsWriteIntervalAndApiCounters) {
  auto r = ask(3, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), 0xFFFFFFFFu);
  EXPECT_EQ(r->body, "PM Message Handler - GetAddinTasks: HVPMMessage: task lists will not merge");
  // An empty description drops out of the list, which no longer pairs: refused before the store sees it.
  r = ask(4, std::string("nhvagent") + kGS + kGS + "nhvstatg" + kGS + "Statistics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.getErrorCode(), kInvalid);
  // Names and descriptions alternate in one flat list. With the empty description dropped, the
  // request above leaves two names and one description, while this one gives two of each.
  const std::string tasks = std::string("nhvagent") + kGS + "Agent" + kGS + "nhvstatg" + kGS + "Statistics";
  EXPECT_EQ(ok(4, tasks), "");
  EXPECT_EQ(ok(3), tasks);

  const std::string stats = std::string("Mem.Free") + kGS + "Server.Users";
  EXPECT_EQ(ok(6, stats), "");
  EXPECT_EQ(ok(5), stats);

  // 60 is the value before anything has been written, so no other test may set the interval
  // successfully.
  EXPECT_EQ(ok(7), "60");
  EXPECT_EQ(ok(8, "15"), "");
  EXPECT_EQ(ok(7), "15");
  CHvpmLang lang;
  for (const char* refused : {"7", "0"}) {
    r = ask(8, refused);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.getErrorCode(), 130u) << refused;
    EXPECT_EQ(r->body, std::string("PM Message Handler - SetDbWriteInterval: ") + lang.GetStringPtr(130));
  }
  // The refused values must leave the last accepted interval in place.
  EXPECT_EQ(ok(7), "15");

  // Counters with the sub-id of their hook; one without a hook is left out.
  EXPECT_EQ(ok(9), std::string("Database Open") + kRS + "7" + kGS + "Every Event" + kRS + "10");
}

}  // namespace
