// Command documents of the command database built from the suite's design: every kind read for editing and
// saved back item for item, the working forms of a read for execution, bracket variables, new documents and
// the failures of reading and saving.
#include "hvnrt/hvcommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/monitordocs.h"

namespace {

using namespace std::string_literals;
using doctest::Doc;
using List = std::vector<std::string>;

constexpr const char* kDb = "hvcmd.qsf";
// Stored as the QuilloPrefix text of the Program command. Reading turns it into a flag by its
// first eight characters, "This pro", whatever their case.
constexpr const char* kAddIn = "This program is a Quillo server add-in task.";

// The left list is taken by value and extended, so neither operand changes. An item named in both
// lists would appear twice, since nothing is merged.
Doc operator+(Doc a, const Doc& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// name goes into the test's name and so has no spaces or slashes, while form is the text stored in
// the document, such as "Move/Remove Document" for MoveRemoveDocument.
struct KindCase {
  const char* name;
  const char* form;
  COMMAND_KIND kind;
  Doc full;
  Doc sparse;  // the same kind with its optional values not given, its texts empty
};

// Built on the first call and kept from then on. The order matters: it must match kKindNames, and
// tests below pick entries by position, 1 for Mail, 8 for Recycle, 10 for NT Log, 14 for Restart
// and 15 for Kill. Texts with several lines hold a zero byte between them, which is why the values
// are string literals with the s suffix; a plain literal would end at the first zero.
const std::vector<KindCase>& kinds() {
  static const std::vector<KindCase> all = {
      {"Pager",
       "Pager",
       PAGER_COMMAND,
       {{"Timeout", "30"s},
        {"MaxPageMessageLen", "160"s},
        {"PagerServerName", "pager.acme.test"s},
        {"CommPort", "COM2"s},
        {"PortSpeed", "9600"s},
        {"PagingCentral", "5550100"s},
        {"PagerID", "77"s},
        {"ModemStr", "ATZ"s},
        {"DialType", "Tone"s},
        {"Message", "Server down\0call operations"s}},
       {{"Timeout", ""s},
        {"MaxPageMessageLen", ""s},
        {"PagerServerName", ""s},
        {"CommPort", ""s},
        {"PortSpeed", ""s},
        {"PagingCentral", ""s},
        {"PagerID", ""s},
        {"ModemStr", ""s},
        {"DialType", ""s},
        {"Message", ""s}}},
      {"Mail",
       "Mail",
       MAIL_COMMAND,
       {{"SendTo", "ops@acme.test"s},
        {"CopyTo", "Admins"s},
        {"Subject", "Alert"s},
        {"Message", "first\0second\0third"s},
        {"AttachFileName", "/tmp/a.log"s},
        {"ImportFileName", "/tmp/report.txt"s}},
       {{"SendTo", "ops@acme.test"s},
        {"CopyTo", ""s},
        {"Subject", ""s},
        {"Message", ""s},
        {"AttachFileName", ""s},
        {"ImportFileName", ""s}}},
      {"Server",
       "Server",
       SERVER_COMMAND,
       {{"Command", "tell"s}, {"Param", "router update"s}},
       {{"Command", "drop all"s}, {"Param", ""s}}},
      {"Program",
       "Program",
       PROGRAM_COMMAND,
       {{"BatchFile", "hvagent"s},
        {"Arguments", "-x 1"s},
        {"QuilloPrefix", std::string(kAddIn)},
        {"Timeout", "60"s},
        {"NotificationCommand", "TRUE"s}},
       {{"BatchFile", "/opt/fix.sh"s},
        {"Arguments", ""s},
        {"QuilloPrefix", ""s},
        {"Timeout", ""s},
        {"NotificationCommand", "FALSE"s}}},
      {"Move",
       "Move",
       MOVE_COMMAND,
       {{"SrcDir", "in"s}, {"DestDir", "out"s}, {"SrcFiles", "*.txt"s}, {"DestFiles", "*.bak"s}},
       {{"SrcDir", "in"s}, {"DestDir", ""s}, {"SrcFiles", ""s}, {"DestFiles", ""s}}},
      {"Reboot", "Reboot", REBOOT_COMMAND, {{"RebootType", "Immediate"s}}, {{"RebootType", "Graceful"s}}},
      {"Agent",
       "Agent",
       AGENT_COMMAND,
       {{"dbname", "mail/ops.qsf"s}, {"AgentName", "Archive old"s}},
       {{"dbname", ""s}, {"AgentName", ""s}}},
      {"SnmpTrap",
       "SNMP Trap",
       SNMP_COMMAND,
       {{"CommunityName", "public"s},
        {"HostName", "nms"s},
        {"ObjectID", "1.3.6.1.4.1.99"s},
        {"Priority", 2.0},
        {"Message", "trap\0text"s},
        {"UseNative", "0"s}},
       {{"CommunityName", ""s}, {"HostName", ""s}, {"ObjectID", ""s}, {"Message", ""s}, {"UseNative", "1"s}}},
      {"Recycle",
       "Recycle",
       RECYCLE_COMMAND,
       {{"RecycleStopTime", "10"s},
        {"Timeout", "300"s},
        {"RecycleStartTime", "20"s},
        {"TrapPriority", "3"s},
        {"QuilloAPITasks", "router;amgr"s},
        {"BatchFile", "pre.sh"s},
        {"ActionProgram", "post.sh"s},
        {"Reboot", "No"s},
        {"SendPages", "Yes"s},
        {"SendTraps", "No"s},
        {"NotificationLevel", "Verbose"s}},
       {{"RecycleStopTime", ""s},
        {"Timeout", ""s},
        {"RecycleStartTime", ""s},
        {"TrapPriority", ""s},
        {"QuilloAPITasks", ""s},
        {"BatchFile", ""s},
        {"ActionProgram", ""s},
        {"NotificationLevel", ""s}}},
      {"NewReplica",
       "New Replica",
       REPLICA_COMMAND,
       {{"SourceServer", "Beta/Acme"s}, {"DestDirectory", "replicas"s}, {"Database", List{"a.qsf", "b.qsf"}}},
       {{"SourceServer", ""s}, {"DestDirectory", ""s}, {"Database", List{""}}}},
      {"NtLog",
       "NT Log",
       NTLOG_COMMAND,
       {{"Message", "logged\0twice"s},
        {"LogServerName", "Alpha"s},
        {"NTEventType", "Audit failure"s},
        {"NTEventCategory", "Database corruption"s}},
       {{"Message", ""s},
        {"LogServerName", ""s},
        {"NTEventType", "Warning"s},
        {"NTEventCategory", "General"s}}},
      {"HVConsole",
       "HVConsole",
       CONSOLE_COMMAND,
       {{"Priority", "2"s}, {"HubServer", "Hub/Acme"s}, {"Message", "alert\0two"s}},
       {{"Priority", ""s}, {"HubServer", ""s}, {"Message", ""s}}},
      {"MoveRemoveDocument",
       "Move/Remove Document",
       DOCMOVE_COMMAND,
       {{"Database", "a.qsf"s}, {"DocumentID", "1F4,2A0"s}, {"DestDatabase", "archive.qsf"s}},
       {{"Database", "a.qsf"s}, {"DocumentID", ""s}, {"DestDatabase", ""s}}},
      {"Sleep", "Sleep", SLEEP_COMMAND, {{"SleepTime", 30.0}}, Doc{}},
      {"Restart",
       "Restart",
       RESTART_COMMAND,
       {{"AddinTask", "router"s}, {"Timeout", 90.0}},
       {{"AddinTask", "router"s}}},
      {"Kill", "Kill", KILL_COMMAND, {{"Arguments", "nrouter"s}}, {{"Arguments", ""s}}},
      {"Vrx",
       "VRX",
       VRX_COMMAND,
       {{"EventClass", "HV"s},
        {"HostName", "vrx"s},
        {"Message", "event\0text"s},
        {"SubSource", "agent"s},
        {"Slots", "a=1;b=2"s},
        {"Severity", "WARNING"s},
        {"Status", "OPEN"s}},
       {{"EventClass", ""s},
        {"HostName", ""s},
        {"Message", ""s},
        {"SubSource", ""s},
        {"Slots", ""s},
        {"Severity", ""s},
        {"Status", ""s}}},
      {"Acl",
       "ACL",
       ACL_COMMAND,
       {{"UserName", "Ops/Acme"s},
        {"Database", "a.qsf"s},
        {"Message", "granted\0by the monitor"s},
        {"AccessLevel", "EDITOR"s},
        {"Type", "PERSON"s}},
       {{"UserName", ""s}, {"Database", ""s}, {"Message", ""s}, {"AccessLevel", ""s}, {"Type", ""s}}},
  };
  return all;
}

// Kept apart from kinds() so that the number of cases and their names are at hand when the tests
// are registered, without building the documents. A new kind needs an entry at the same position
// in both lists.
constexpr const char* kKindNames[] = {"Pager",
                                      "Mail",
                                      "Server",
                                      "Program",
                                      "Move",
                                      "Reboot",
                                      "Agent",
                                      "SnmpTrap",
                                      "Recycle",
                                      "NewReplica",
                                      "NtLog",
                                      "HVConsole",
                                      "MoveRemoveDocument",
                                      "Sleep",
                                      "Restart",
                                      "Kill",
                                      "Vrx",
                                      "Acl"};

class CommandDocs : public doctest::DocTest {
 protected:
  void SetUp() override {
    doctest::DocTest::SetUp();
    if (HasFatalFailure()) return;
    openDb("hvcmd", kDb, "Brevant Command Database");
  }
  // The two common items come first and are the same for every document, so CMD1 and "Command" can
  // be expected whatever the kind.
  QNOTEID writeCommand(const char* form, const Doc& items) {
    return write(form, Doc{{"UniqueID", "CMD1"s}, {"Description", "Command"s}} + items);
  }
  // With executing 1 the record holds working values: bracket variables filled in and lists split
  // up. With 0 it holds the texts as stored, ready for editing. A failed read is recorded, but the
  // test goes on with the record as it is.
  COMMAND_INFO read(QNOTEID id, std::int32_t executing) {
    COMMAND_INFO r{};
    EXPECT_EQ(ReadCommandFields(&r, id, db_, executing), 0);
    return r;
  }
};

// The parameter is a position in kinds() and a flag that picks the sparse document, which gives 18
// times 2, or 36, cases.
class CommandRoundTrip : public CommandDocs,
                         public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(CommandRoundTrip, EditingReadSavesTheSameItems) {
  const auto& [index, sparse] = GetParam();
  const KindCase& c = kinds()[index];
  // Stops the case if the two lists have drifted apart; otherwise it would run under another
  // kind's name.
  ASSERT_STREQ(c.name, kKindNames[index]);
  QNOTEID id = writeCommand(c.form, sparse ? c.sparse : c.full);
  // Taken before the read and compared after the save, so an item that is lost, added or changed
  // on the way shows up.
  doctest::Picture before = picture(id);
  COMMAND_INFO r = read(id, 0);
  EXPECT_EQ(r.kind, c.kind);
  EXPECT_STREQ(r.UniqueID, "CMD1");
  EXPECT_STREQ(r.Description, "Command");
  EXPECT_EQ(r.noteId, id);
  // By handle for the full document, by path for the sparse one.
  ASSERT_EQ(SaveCommandFields("", sparse ? kDb : "", sparse ? 0 : db_, &r), 0);
  // The record carries the note id from the read, so the save updates that document and does not
  // create another.
  EXPECT_EQ(r.noteId, id);
  expectSameItems(before, picture(id));
  expectDeclared(id, c.form);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommandRoundTrip,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kKindNames)),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           // Joins the kind and the variant into names such as PagerFull and
                           // PagerSparse.
                           return std::string(kKindNames[std::get<0>(info.param)]) +
                                  (std::get<1>(info.param) ? "Sparse" : "Full");
                         });

TEST_F(CommandDocs, FormsAreComparedWithoutCase) {
  QNOTEID lower = write("Mail", {});
  // The document is first written with the usual spelling, and its Form item is then replaced by
  // the lower-case one.
  setText(lower, "Form", "mail");
  EXPECT_EQ(read(lower, 0).kind, MAIL_COMMAND);
  EXPECT_EQ(read(write("Move/Remove Document", {}), 0).kind, DOCMOVE_COMMAND);
  EXPECT_EQ(CommandKindOfForm("snmp trap"), SNMP_COMMAND);
  EXPECT_EQ(CommandKindOfForm("Screen"), UNKNOWN_COMMAND);
  EXPECT_STREQ(CommandFormName(NTLOG_COMMAND), "NT Log");
  // Codes 4 and 17 have no form, and the answer is a null pointer, not an empty text. Callers must
  // check it before using it as a string.
  EXPECT_EQ(CommandFormName(4), nullptr);
  EXPECT_EQ(CommandFormName(17), nullptr);
}

TEST_F(CommandDocs, AnUnknownFormReadsTheCommonItemsOnly) {
  QNOTEID id = write("Screen", {{"UniqueID", "S1"s}, {"Description", "Flash the screen"s}});
  COMMAND_INFO r{};
  // Fills the kind's fields with a known byte, so that any write to them during the read can be
  // seen afterwards.
  std::memset(&r.fields, 0x44, sizeof r.fields);
  ASSERT_EQ(ReadCommandFields(&r, id, db_, 1), 0);
  EXPECT_EQ(r.kind, UNKNOWN_COMMAND);
  EXPECT_STREQ(r.UniqueID, "S1");
  EXPECT_STREQ(r.Description, "Flash the screen");
  EXPECT_EQ(r.noteId, id);
  EXPECT_EQ(static_cast<unsigned char>(r.fields.mail.SendTo[0]), 0x44);  // no kind fields read
  QUNID zero{};
  // The universal id is filled in even when the form is unknown.
  EXPECT_NE(std::memcmp(&r.UNID, &zero, sizeof zero), 0);
}

TEST_F(CommandDocs, ASecondReadIntoTheSameRecordGivesTheSameFields) {
  QNOTEID mail = writeCommand("Mail", kinds()[1].full);
  // This document has SendTo and none of the other Mail items, so a field left over from the full
  // document read before it would remain in the record.
  QNOTEID sparse = writeCommand("Mail", {{"SendTo", "x@acme.test"s}});
  COMMAND_INFO first = read(sparse, 1);
  COMMAND_INFO r{};
  ASSERT_EQ(ReadCommandFields(&r, mail, db_, 1), 0);
  ASSERT_EQ(ReadCommandFields(&r, sparse, db_, 1), 0);
  // Compares all bytes of the fields, including those behind the end of each text. It holds only
  // if a read clears the fields first, because first was read into a zeroed record and r was not.
  EXPECT_EQ(std::memcmp(&r.fields, &first.fields, sizeof r.fields), 0);
}

TEST_F(CommandDocs, AConflictDocumentReadsCompletely) {
  // The $Conflict item has an empty value; that it is present is enough to set the flag.
  QNOTEID id = writeCommand("Kill", {{"Arguments", "nrouter"s}, {"$Conflict", ""s}});
  COMMAND_INFO r = read(id, 1);
  EXPECT_EQ(r.conflict, 1);
  EXPECT_EQ(r.kind, KILL_COMMAND);
  EXPECT_STREQ(r.fields.kill.Arguments, "nrouter");
  EXPECT_EQ(read(writeCommand("Kill", {}), 1).conflict, 0);
}

// check runs once for each way of reading, and its second argument tells which one, so a single
// function can state where the two differ.
struct ExecCase {
  const char* form;
  Doc items;
  std::function<void(const COMMAND_FIELDS&, bool executing)> check;
};

TEST_F(CommandDocs, ExecutingAndEditingForms) {
  const ExecCase cases[] = {
      {"Program",
       {{"QuilloPrefix", std::string(kAddIn)}, {"BatchFile", "hvagent"s}},
       [](const COMMAND_FIELDS& f, bool e) {
         // For execution the program name gets an "n" in front, since the prefix marks it as a
         // server add-in. Editing shows the name as stored.
         EXPECT_STREQ(f.program.BatchFile, e ? "nhvagent" : "hvagent");
         EXPECT_EQ(f.program.quilloPrefix, 1);
         // -1 stands for a number that was not given, which keeps it apart from a stored 0.
         EXPECT_EQ(f.program.Timeout, -1);
         EXPECT_EQ(f.program.NotificationCommand, 0);
       }},
      {"Program",
       {{"QuilloPrefix", "this program..."s}, {"NotificationCommand", "true"s}},
       [](const COMMAND_FIELDS& f, bool) {
         EXPECT_EQ(f.program.quilloPrefix, 1);  // the first eight characters decide
         EXPECT_EQ(f.program.NotificationCommand, 1);
       }},
      {"New Replica",
       {{"Database", List{"a.qsf,b.qsf,c.qsf"}}},
       [](const COMMAND_FIELDS& f, bool e) {
         if (e) {
           // For execution the names lie one after another, each with its closing zero: three
           // times 6 bytes is 18. The length is passed because the text would otherwise end at the
           // first zero. extraDatabases counts the names after the first, hence 2.
           EXPECT_EQ(std::string(f.replica.Database, 18), "a.qsf\0b.qsf\0c.qsf\0"s);
           EXPECT_EQ(f.replica.extraDatabases, 2);
         } else {
           EXPECT_STREQ(f.replica.Database, "a.qsf,b.qsf,c.qsf");
           EXPECT_EQ(f.replica.extraDatabases, 0);
         }
       }},
      {"New Replica",
       {{"Database", List{"a.qsf", "b.qsf"}}},
       [](const COMMAND_FIELDS& f, bool e) {
         if (e) {
           // Two stored values give the same layout as one value with commas: 2 times 6 bytes, and
           // one extra name.
           EXPECT_EQ(std::string(f.replica.Database, 12), "a.qsf\0b.qsf\0"s);
           EXPECT_EQ(f.replica.extraDatabases, 1);
         } else {
           // For editing, separate values are joined with "; ", while a single value with commas
           // stays as it was.
           EXPECT_STREQ(f.replica.Database, "a.qsf; b.qsf");
         }
       }},
      {"Recycle",
       {{"NotificationLevel", "verbose"s}},
       [](const COMMAND_FIELDS& f, bool e) {
         // The level is matched without regard to case and then written in a fixed spelling, upper
         // case for execution and capitalised for editing.
         EXPECT_STREQ(f.recycle.NotificationLevel, e ? "VERBOSE" : "Verbose");
         EXPECT_EQ(f.recycle.Reboot, -1);
         EXPECT_EQ(f.recycle.SendPages, -1);
         EXPECT_EQ(f.recycle.RecycleStopTime, -1);
       }},
      {"Recycle",
       {{"NotificationLevel", "NONE"s}, {"Reboot", "yes"s}, {"SendTraps", "Maybe"s}},
       [](const COMMAND_FIELDS& f, bool e) {
         EXPECT_STREQ(f.recycle.NotificationLevel, e ? "NONE" : "None");
         EXPECT_EQ(f.recycle.Reboot, 1);
         // "yes" gives 1 and a text that is not recognised, such as "Maybe", gives 0. A missing
         // item gives -1, as in the case above.
         EXPECT_EQ(f.recycle.SendTraps, 0);
       }},
      {"Recycle",
       {{"NotificationLevel", "Chatty"s}},
       [](const COMMAND_FIELDS& f, bool e) {
         // A level that is not known falls back to the limited one; it is neither kept nor
         // refused.
         EXPECT_STREQ(f.recycle.NotificationLevel, e ? "LIMITED" : "Limited");
       }},
      {"SNMP Trap",
       {{"HostName", "nms"s}},
       [](const COMMAND_FIELDS& f, bool) {
         // A missing UseNative counts as switched on, while the missing numbers become -1.
         EXPECT_EQ(f.snmp.UseNative, 1);
         EXPECT_EQ(f.snmp.Priority, -1);
         EXPECT_EQ(f.snmp.trapSpare, -1);
       }},
      {"Restart",
       {{"AddinTask", "router"s}},
       [](const COMMAND_FIELDS& f, bool e) { EXPECT_EQ(f.restart.Timeout, e ? 60 : -1); }},
      {"Sleep", {}, [](const COMMAND_FIELDS& f, bool) { EXPECT_EQ(f.SleepTime, -1); }},
      {"Reboot", {}, [](const COMMAND_FIELDS& f, bool) { EXPECT_EQ(f.RebootType, HV_REBOOT_GRACEFUL); }},
      {"Reboot",
       {{"RebootType", "immediate"s}},
       [](const COMMAND_FIELDS& f, bool) { EXPECT_EQ(f.RebootType, HV_REBOOT_IMMEDIATE); }},
      {"NT Log",
       {{"NTEventType", "Audit failure"s}, {"NTEventCategory", "database corruption"s}},
       [](const COMMAND_FIELDS& f, bool) {
         EXPECT_EQ(f.ntLog.NTEventType, 16);
         EXPECT_EQ(f.ntLog.NTEventCategory, 6);
       }},
      {"NT Log",
       {{"NTEventType", "Fatal"s}},
       [](const COMMAND_FIELDS& f, bool) {
         // An unknown type and a missing category both come out as 0, so the code does not tell
         // which of the two it was.
         EXPECT_EQ(f.ntLog.NTEventType, 0);
         EXPECT_EQ(f.ntLog.NTEventCategory, 0);
       }},
      {"Mail",
       {{"Message", "first\0second\0third"s}},
       [](const COMMAND_FIELDS& f, bool) { EXPECT_STREQ(f.mail.Message, "first\nsecond\nthird"); }},
      {"Pager",
       {{"Timeout", "45"s}, {"Message", std::string(600, 'm')}},
       [](const COMMAND_FIELDS& f, bool) {
         EXPECT_EQ(f.page.replyTimeout, 45);
         EXPECT_EQ(f.page.maxPageLength, -1);
         // The stored message has 600 characters; 511 of them are kept and the rest is cut without
         // an error.
         EXPECT_EQ(std::strlen(f.page.message), 511u);
         // The document has no password item, and the field then holds "~" and not an empty text.
         EXPECT_STREQ(f.page.password, "~");
       }},
      {"HVConsole",
       {{"Priority", "3 (high)"s}},
       [](const COMMAND_FIELDS& f, bool) { EXPECT_EQ(f.console.Priority, 3); }},
  };
  for (const ExecCase& c : cases) {
    SCOPED_TRACE(c.form);
    QNOTEID id = writeCommand(c.form, c.items);
    // One document is read both ways, so any difference comes from the executing argument alone.
    c.check(read(id, 1).fields, true);
    c.check(read(id, 0).fields, false);
  }
}

TEST_F(CommandDocs, BracketVariablesWhenExecuting) {
  setVariable("OPS", "ops@acme.test");
  setVariable("WAIT", "75");
  // Three cases in one document: a variable that is set, one that is not, and a bracket that is
  // never closed. The second becomes empty and the third is ordinary text.
  QNOTEID mail = writeCommand("Mail", {{"SendTo", "[OPS]"s}, {"CopyTo", "[NOBODY]"s}, {"Subject", "[x"s}});
  COMMAND_INFO e = read(mail, 1);
  EXPECT_STREQ(e.fields.mail.SendTo, "ops@acme.test");
  EXPECT_STREQ(e.fields.mail.CopyTo, "");
  EXPECT_STREQ(e.fields.mail.Subject, "[x");
  COMMAND_INFO d = read(mail, 0);
  EXPECT_STREQ(d.fields.mail.SendTo, "[OPS]");
  EXPECT_STREQ(d.fields.mail.CopyTo, "[NOBODY]");

  QNOTEID console = writeCommand("HVConsole", {{"Priority", "[PRIORITY]"s}});
  // A number whose variable is not set reads as not given, -1.
  EXPECT_EQ(read(console, 1).fields.console.Priority, -1);
  setVariable("PRIORITY", "4");
  // The document was not touched in between, so the variable is looked up at each read.
  EXPECT_EQ(read(console, 1).fields.console.Priority, 4);

  QNOTEID program = writeCommand("Program", {{"Timeout", "[WAIT]"s}, {"BatchFile", "[NOPROGRAM]"s}});
  EXPECT_EQ(read(program, 1).fields.program.Timeout, 75);
  EXPECT_STREQ(read(program, 1).fields.program.BatchFile, "");
}

TEST_F(CommandDocs, ItemReadersWithVariables) {
  setVariable("LONG", std::string(200, 'v').c_str());
  QNOTEID id = writeCommand("Kill", {{"Arguments", "[LONG]"s}});
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteOpen(db_, id, 0, &n), 0);
  char name[256] = "", field[11] = "";
  EXPECT_EQ(ReadItemWithVariable(n, "Arguments", name, field, 10, 1), 1);
  EXPECT_STREQ(name, "LONG");
  // The length passed does not count the closing zero: 10 characters of the 200 are kept and fill
  // the 11 bytes of field.
  EXPECT_EQ(std::string(field), std::string(10, 'v'));
  // The place for the variable's name may be null. With the last argument 0 the text is returned
  // as stored, brackets included.
  EXPECT_EQ(ReadItemWithVariable(n, "Arguments", nullptr, field, 10, 0), 1);
  EXPECT_STREQ(field, "[LONG]");
  EXPECT_EQ(ReadItemWithVariable(n, "Missing", name, field, 10, 1), 0);
  // On a missing item the result is emptied, so the text of the read before does not stay behind.
  EXPECT_STREQ(field, "");

  // A name longer than any setting's names nothing.
  QSFItemSetText(n, "Arguments", ("[" + std::string(300, 'n') + "]").c_str(), 0xFFFF);
  // Starts with a character in it, so the empty text below shows that the reader cleared it.
  char big[400] = "x";
  EXPECT_EQ(ReadItemWithVariable(n, "Arguments", nullptr, big, 399, 1), 0);
  EXPECT_STREQ(big, "");

  std::int32_t value = 5;
  QSFItemSetText(n, "Arguments", "[NUMBER]", 0xFFFF);
  EXPECT_EQ(ReadNumberWithVariable(n, "Arguments", &value, 1), 0);
  // A variable that is not set leaves the number alone, unlike the text reader, which empties its
  // result. The caller's starting value therefore acts as the default.
  EXPECT_EQ(value, 5);
  setVariable("NUMBER", "-12");
  EXPECT_EQ(ReadNumberWithVariable(n, "Arguments", &value, 1), 1);
  EXPECT_EQ(value, -12);
  EXPECT_EQ(ReadNumberWithVariable(n, "Arguments", &value, 0), 1);
  EXPECT_EQ(value, 0);  // the stored text itself, which holds no digits
  EXPECT_EQ(ReadNumberWithVariable(n, "Missing", &value, 1), 0);
  QSFnoteClose(n);
}

TEST_F(CommandDocs, KeywordsAreWrittenFromTheirCodes) {
  QNOTEID id = writeCommand("NT Log", kinds()[10].full);
  COMMAND_INFO r = read(id, 0);
  // The document starts with "Audit failure" and "Database corruption". The record holds codes, so
  // changing these two is enough to have other words written.
  r.fields.ntLog.NTEventType = 0;
  r.fields.ntLog.NTEventCategory = 2;
  ASSERT_EQ(SaveCommandFields("", "", db_, &r), 0);
  EXPECT_EQ(stored(id, "NTEventType"), "Warning");
  EXPECT_EQ(stored(id, "NTEventCategory"), "General");

  QNOTEID recycle = writeCommand("Recycle", kinds()[8].full);
  COMMAND_INFO c = read(recycle, 0);
  // The document starts with Reboot "No", SendPages "Yes", SendTraps "No" and Timeout "300".
  // SendPages and SendTraps must change sides, and any value like 7 counts as yes.
  c.fields.recycle.Reboot = -1;
  c.fields.recycle.SendPages = 0;
  c.fields.recycle.SendTraps = 7;
  c.fields.recycle.Timeout = -1;
  ASSERT_EQ(SaveCommandFields("", "", db_, &c), 0);
  EXPECT_EQ(stored(recycle, "Reboot"), "No");  // not written for -1: the stored item stays
  EXPECT_EQ(stored(recycle, "SendPages"), "No");
  EXPECT_EQ(stored(recycle, "SendTraps"), "Yes");
  // A timeout of -1 is stored as empty text here, whereas Restart below loses the item altogether.
  // Both read back as not given.
  EXPECT_EQ(stored(recycle, "Timeout"), "");

  QNOTEID restart = writeCommand("Restart", kinds()[14].full);
  COMMAND_INFO s = read(restart, 0);
  s.fields.restart.Timeout = -1;
  ASSERT_EQ(SaveCommandFields("", "", db_, &s), 0);
  EXPECT_FALSE(has(restart, "Timeout"));
}

TEST_F(CommandDocs, ANewCommandGetsItsIds) {
  // A zeroed record has note id 0, which asks the save to create a document and to fill in noteId,
  // UNID and, if it is empty, UniqueID.
  COMMAND_INFO r{};
  r.kind = CONSOLE_COMMAND;
  std::strcpy(r.Description, "Alert the hub");
  r.fields.console.Priority = 2;
  std::strcpy(r.fields.console.HubServer, "Hub/Acme");
  std::strcpy(r.fields.console.Message, "one\ntwo\nthree");
  ASSERT_EQ(SaveCommandFields("", kDb, 0, &r), 0);
  ASSERT_NE(r.noteId, 0u);
  EXPECT_GT(std::strlen(r.UniqueID), 10u);
  QUNID zero{};
  EXPECT_NE(std::memcmp(&r.UNID, &zero, sizeof zero), 0);
  expectDeclared(r.noteId, "HVConsole");
  // Line breaks in the record become zero bytes between the lines in the item, and reading turns
  // them back. That is why the comparison of the fields below can hold.
  EXPECT_EQ(stored(r.noteId, "Message"), "one\0two\0three"s);
  EXPECT_EQ(stored(r.noteId, "Priority"), "2");
  COMMAND_INFO back = read(r.noteId, 0);
  EXPECT_STREQ(back.UniqueID, r.UniqueID);
  EXPECT_EQ(std::memcmp(&back.UNID, &r.UNID, sizeof zero), 0);
  // Byte for byte equality also needs the unused bytes to match. They are zero in both records,
  // because r started zeroed and a read clears the fields.
  EXPECT_EQ(std::memcmp(&back.fields, &r.fields, sizeof r.fields), 0);

  COMMAND_INFO given{};
  given.kind = KILL_COMMAND;
  // A UniqueID set by the caller is kept on creation; one is generated only for an empty field.
  std::strcpy(given.UniqueID, "KILL-1");
  ASSERT_EQ(SaveCommandFields("", "", db_, &given), 0);
  EXPECT_EQ(stored(given.noteId, "UniqueID"), "KILL-1");
  EXPECT_STREQ(given.UniqueID, "KILL-1");

  // An existing document keeps its UniqueID whatever the record says.
  std::strcpy(given.UniqueID, "OTHER");
  // The save before put the note id into given, so this call updates the document instead of
  // creating a second one.
  ASSERT_EQ(SaveCommandFields("", "", db_, &given), 0);
  EXPECT_EQ(stored(given.noteId, "UniqueID"), "KILL-1");
}

TEST_F(CommandDocs, AKindWithoutAFormIsNotSaved) {
  QNOTEID id = writeCommand("Kill", kinds()[15].full);
  COMMAND_INFO r = read(id, 0);
  doctest::Picture before = picture(id);
  // The record still carries a valid note id, so a save that noticed the bad kind too late could
  // damage the Kill document. The comparison after the loop would show it.
  for (std::int16_t kind : {std::int16_t(4), std::int16_t(5), std::int16_t(17), std::int16_t(-1)}) {
    r.kind = static_cast<COMMAND_KIND>(kind);
    EXPECT_EQ(SaveCommandFields("", "", db_, &r), 1) << kind;
  }
  EXPECT_EQ(picture(id), before);
  // Without a note id the same refusal must come before a document is created, so noteId stays 0.
  COMMAND_INFO fresh{};
  fresh.kind = static_cast<COMMAND_KIND>(4);
  EXPECT_EQ(SaveCommandFields("", "", db_, &fresh), 1);
  EXPECT_EQ(fresh.noteId, 0u);
}

TEST_F(CommandDocs, FailuresAreReturned) {
  COMMAND_INFO r{};
  // Every byte gets the same known value, so the comparison after the failed read finds any field
  // that was written before the failure.
  std::memset(&r, 0x21, sizeof r);
  COMMAND_INFO before = r;
  EXPECT_NE(ReadCommandFields(&r, 0x7FFF0, db_, 0), 0);
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
  COMMAND_INFO s{};
  s.kind = KILL_COMMAND;
  EXPECT_NE(SaveCommandFields("", "no/such.qsf", 0, &s), 0);
  // A failed save leaves the record marked as new, so saving it again later would still create a
  // document.
  EXPECT_EQ(s.noteId, 0u);
}

}  // namespace
