// Administration API: documents of every item kind, server data directories, and the qadmin tool.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "testing/quillo.h"

namespace qa = quillo::admin;

namespace {

// Drives the administration functions, partly by direct calls and partly by running the qadmin
// program as a child process, and then reads the outcome back by other means. Those means are the
// ordinary database calls, the written settings and key files and, in one test, SQLite itself. The
// child receives the fixture's settings file as its first argument, so that it works on the same
// data directory as the test. Exit code 1 stands for a reported failure and 2 for wrong usage.
struct AclRow {
  std::string name;
  uint16_t level, flags;
  bool operator==(const AclRow&) const = default;
};

// Reads the list afresh from the database, in its stored order. Failures are noted with EXPECT, as
// ASSERT cannot be used in a function that returns a value.
std::vector<AclRow> aclOf(const char* path) {
  std::vector<AclRow> out;
  QDBHANDLE db = 0;
  EXPECT_EQ(QSFDbOpen(path, &db), 0);
  QHANDLE acl = 0;
  EXPECT_EQ(DbReadACL(db, &acl), 0);
  qcAclEnumEntries(
      acl,
      [](void* c, const char* n, uint16_t l, const uint8_t*, uint16_t f) -> QSTATUS {
        static_cast<std::vector<AclRow>*>(c)->push_back({n, l, f});
        return 0;
      },
      &out);
  qcMemFree(acl);
  QSFDbClose(db);
  return out;
}

// Runs qadmin from the directory in HALVERN_BIN, or from the current one if that is unset, and
// waits for it. Returns its exit code, or -1 if a signal ended it, so a crash can never pass for a
// reported failure.
int runTool(const std::vector<std::string>& args) {
  const char* bin = std::getenv("HALVERN_BIN");
  std::string prog = std::string(bin ? bin : ".") + "/qadmin";
  std::vector<char*> argv{prog.data()};
  // execv wants writable char pointers, so the arguments are copied; argv points into prog and
  // copy, which therefore must not change or go away before the call.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(prog.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output that the
    // child inherited from the test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AdminTest : public qtest::StoreTest {};

TEST_F(AdminTest, DocumentsWithEveryItemKind) {
  ASSERT_EQ(qa::CreateDatabase("docs.qsf", "Docs", ""), 0);
  TIMEDATE t1, t2;
  qcTimeNow(&t1);
  t2 = t1;
  // Makes the two times differ, so that the Days list holds two distinct values.
  qcTimeShift(&t2, 0, 0, 0, 1, 0, 0);
  QNOTEID id = 0;
  ASSERT_EQ(qa::WriteDocument("docs.qsf", "Memo",
                              {{"Subject", qa::ItemValue::text("Hello")},
                               {"To", qa::ItemValue::textList({"a", "b"})},
                               {"Count", qa::ItemValue::number(3.5)},
                               {"Sizes", qa::ItemValue::numberList({1, 2})},
                               {"When", qa::ItemValue::time(t1)},
                               {"Days", qa::ItemValue::timeList({t1, t2})},
                               {"Body", qa::ItemValue::richText("rich body")}},
                              &id),
            0);
  ASSERT_NE(id, 0u);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("docs.qsf", &db), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
  EXPECT_EQ(text(n, "Form"), "Memo");
  EXPECT_EQ(text(n, "Subject"), "Hello");
  EXPECT_EQ(QSFItemGetTextListEntries(n, "To"), 2);
  double d = 0;
  ASSERT_TRUE(QSFItemGetNumber(n, "Count", &d));
  EXPECT_EQ(d, 3.5);
  TIMEDATE got{};
  ASSERT_TRUE(QSFItemGetTime(n, "When", &got));
  EXPECT_EQ(qcTimeCompare(&got, &t1), 0);
  // A single value and a list of the same kind have different types, so each of the seven items is
  // looked up by name and checked separately.
  struct Want {
    const char* item;
    uint16_t type;
  } types[] = {{"Subject", QTYPE_TEXT},       {"To", QTYPE_TEXT_LIST}, {"Count", QTYPE_NUMBER},
               {"Sizes", QTYPE_NUMBER_RANGE}, {"When", QTYPE_TIME},    {"Days", QTYPE_TIME_RANGE},
               {"Body", QTYPE_COMPOSITE}};
  for (const auto& w : types) {
    QBLOCKID item{}, value{};
    uint16_t type = 0;
    uint32_t len = 0;
    ASSERT_EQ(QSFItemInfo(n, w.item, 0xFFFF, &item, &type, &value, &len), 0) << w.item;
    EXPECT_EQ(type, w.type) << w.item;
  }
  QSFnoteClose(n);
  QSFDbClose(db);

  std::string dump;
  ASSERT_EQ(qa::DumpDatabase("docs.qsf", dump), 0);
  // The search texts include the line end, so "a; b" has to be the whole value and not just the
  // start of a longer one.
  EXPECT_NE(dump.find("note " + std::to_string(id) + " class 0x0001\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("  To [0x0501] = a; b\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("  Count [0x0300] = 3.5\n"), std::string::npos) << dump;
  EXPECT_EQ(qa::DumpDatabase("missing.qsf", dump), 259);
}

TEST_F(AdminTest, NoteTimesStayUniqueAndHistoryAndActivityAreRecorded) {
  ASSERT_EQ(qa::CreateDatabase("t.qsf", "", ""), 0);
  QNOTEID a = 0, b = 0;
  ASSERT_EQ(qa::WriteDocument("t.qsf", "Memo", {}, &a), 0);
  ASSERT_EQ(qa::WriteDocument("t.qsf", "Memo", {}, &b), 0);
  // A time in the past, so it cannot be mistaken for the times the notes received when they were
  // written.
  TIMEDATE old;
  qcTimeNow(&old);
  qcTimeShift(&old, 0, 0, -3, 0, 0, 0);
  ASSERT_EQ(qa::SetNoteTimes("t.qsf", a, old, old), 0);
  // Both notes ask for the same time on purpose; the second must be moved on slightly to keep
  // modification times unique within the database.
  ASSERT_EQ(qa::SetNoteTimes("t.qsf", b, old, old), 0);
  // No note has this id, and the call says so with 513 instead of doing nothing.
  EXPECT_EQ(qa::SetNoteTimes("t.qsf", 0x7777, old, old), 513);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("t.qsf", &db), 0);
  TIMEDATE ma{}, mb{}, ca{};
  // Reads the modification time of both notes, but the creation time of the first only.
  for (auto [id, mod] : {std::pair{a, &ma}, std::pair{b, &mb}}) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
    ASSERT_EQ(qcNoteHeaderGet(n, QHDR_MODIFIED, mod), 0);
    if (id == a) {
      ASSERT_EQ(qcNoteHeaderGet(n, QHDR_CREATED, &ca), 0);
    }
    QSFnoteClose(n);
  }
  QSFDbClose(db);
  EXPECT_EQ(qcTimeCompare(&ca, &old), 0);
  EXPECT_EQ(qcTimeCompare(&ma, &old), 0);
  EXPECT_EQ(qcTimeDiff(&mb, &ma), 0);  // a hundredth apart: same second, yet not the same time
  // The difference above is zero in whole seconds, so this comparison is what shows that b's time
  // is the later one.
  EXPECT_GT(qcTimeCompare(&mb, &ma), 0);

  ASSERT_EQ(qa::AddReplicationHistory("t.qsf", "Beta/Acme", 1, old), 0);
  ASSERT_EQ(qa::AddReplicationHistory("t.qsf", "CN=Beta/O=Acme", 1, ma), 0);  // replaces
  // The third argument accepts 1 but not 2, which gives 266. The row count below confirms that
  // nothing was added.
  EXPECT_EQ(qa::AddReplicationHistory("t.qsf", "Beta/Acme", 2, old), 266);
  ASSERT_EQ(qa::SetActivityRecording("t.qsf", false), 0);
  // Opened through SQLite and for reading only, to check the stored rows themselves.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((data_ + "/t.qsf").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // The store's files declare its folded collation; a plain reader supplies a byte-wise one.
  sqlite3_create_collation(
      raw, "QCASE", SQLITE_UTF8, nullptr, +[](void*, int la, const void* pa, int lb, const void* pb) {
        // SQLite passes lengths and no closing NUL, so the strings must be built from both.
        return std::string(static_cast<const char*>(pa), la)
            .compare(std::string(static_cast<const char*>(pb), lb));
      });
  sqlite3_stmt* s = nullptr;
  // The first column joins the row count and the partner, so "1 CN=Beta/O=Acme" proves both that
  // the second entry replaced the first and that the name is stored in full. As a BLOB the partner
  // is compared byte by byte. The second column is the lowest bit of the options, which is 0 once
  // recording is off.
  ASSERT_EQ(
      sqlite3_prepare_v2(raw,
                         "SELECT (SELECT COUNT(*) || ' ' || MAX(CAST(partner AS BLOB)) FROM repl_history), "
                         "(SELECT value & 1 FROM dbinfo WHERE key = 'options')",
                         -1, &s, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "1 CN=Beta/O=Acme");
  EXPECT_EQ(sqlite3_column_int(s, 1), 0);
  sqlite3_finalize(s);
  sqlite3_close_v2(raw);
}

TEST_F(AdminTest, MakeServerWritesADataDirectory) {
  std::string ini;
  // An empty server name is refused with 817.
  EXPECT_EQ(qa::MakeServer(rootPath() + "/servers", "", {}, &ini), 817);
  ASSERT_EQ(qa::MakeServer(rootPath() + "/servers", "Beta/Acme", {{{"ServerBuild", "165"}}}, &ini), 0);
  // The directory takes the first part of the name alone: Beta/Acme becomes Beta.
  EXPECT_EQ(ini, rootPath() + "/servers/Beta/quillo.ini");
  std::ifstream in(ini);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "[Quillo]");
  const std::string data = rootPath() + "/servers/Beta/data";
  for (const char* f : {"names.qsf", "log.qsf", "mail.box"})
    EXPECT_TRUE(std::filesystem::exists(data + "/" + f)) << f;

  // Restarts the runtime on the new settings file, so everything from here on runs as the new
  // server and in its data directory.
  qcRuntimeTerm();
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  char name[256];
  ASSERT_EQ(SECKFMGetUserName(name), 0);
  EXPECT_STREQ(name, "CN=Beta/O=Acme");
  char value[32];
  ASSERT_TRUE(OSGetEnvironmentString("ServerBuild", value, sizeof value));
  EXPECT_STREQ(value, "165");

  // The lookup takes lists of NUL-terminated strings. The explicit lengths keep the inner NULs: 8
  // + 1 for $Servers, 4 + 1 for Beta, and 6 + 13 + 14 = 33 for the three items.
  std::string ns("$Servers\0", 9), nm("Beta\0", 5), items("Ports\0NetAddresses\0Administrator\0", 33);
  QMEMHANDLE h = 0;
  ASSERT_EQ(NAMELookup(nullptr, 0, 1, ns.data(), 1, nm.data(), 3, items.data(), &h), 0);
  // entry and m point into this block, so it stays locked until the last of them has been used.
  const void* buf = qcMemLock(h);
  uint16_t matches = 0;
  const void* entry = qcLookupNextName(buf, nullptr, &matches);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(matches, 1);
  const void* m = qcLookupNextMatch(entry, nullptr);
  char out[256];
  // The second argument is the position in the requested items: 0 is Ports, 1 NetAddresses and 2
  // Administrator.
  ASSERT_EQ(NAMEGetTextItem(m, 0, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "TCPIP");
  ASSERT_EQ(NAMEGetTextItem(m, 1, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "127.0.0.1");
  ASSERT_EQ(NAMEGetTextItem(m, 2, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "CN=Beta/O=Acme");
  // One name with one match was found, so stepping on from either yields null.
  EXPECT_EQ(qcLookupNextMatch(entry, m), nullptr);
  EXPECT_EQ(qcLookupNextName(buf, entry, &matches), nullptr);
  qcMemUnlock(h);
  qcMemFree(h);

  // The new server's own address book, because the runtime was restarted above.
  auto acl = aclOf("names.qsf");
  EXPECT_EQ(acl.front(), (AclRow{"-Default-", 2, 6}));
  EXPECT_NE(std::find(acl.begin(), acl.end(), AclRow{"CN=Beta/O=Acme", 6, 2}), acl.end());
  EXPECT_NE(std::find(acl.begin(), acl.end(), AclRow{"LocalDomainServers", 6, 5}), acl.end());
}

// Every server and person made gets a key pair: the private key in a file its owner alone may read, the
// public key in its document. A key file is never replaced, and one others may read proves nothing.
TEST_F(AdminTest, ServersAndPeopleGetKeyPairsThatAreNeverReplaced) {
  namespace fs = std::filesystem;
  std::string ini;
  ASSERT_EQ(qa::MakeServer(rootPath() + "/servers", "Beta/Acme", {}, &ini), 0);
  const std::string data = rootPath() + "/servers/Beta/data";
  // Returns the key of every document with this name. Comparing the result with a one-element list
  // therefore also proves that the book holds the person or server just once.
  auto publicKeyIn = [](const std::string& book, const char* nameItem, const std::string& name) {
    std::vector<std::string> keys;
    hvtest::forEachDoc(book, [&](QNOTEHANDLE n) {
      // the canonical name is the first of the names a Person document lists
      char first[256] = "";
      QSFItemGetTextListEntry(n, nameItem, 0, first, sizeof first);
      if (first == name) keys.push_back(hvtest::itemText(n, "PublicKey"));
    });
    return keys;
  };
  const std::string serverKey = qa::PublicKeyOf(data + "/server.key");
  EXPECT_EQ(serverKey.size(), 64u);
  // Exactly read and write for the owner, 0600. The mask leaves out the special bits beyond the
  // nine permission bits.
  EXPECT_EQ(fs::status(data + "/server.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(publicKeyIn(data + "/names.qsf", "ServerName", "CN=Beta/O=Acme"),
            std::vector<std::string>{serverKey});
  std::ifstream settings(ini);
  std::string text((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
  // The line breaks on both sides make this match a whole line of the settings.
  EXPECT_NE(text.find("\nKeyFileName=server.key\n"), std::string::npos) << text;

  ASSERT_EQ(runTool({"=" + ini_, "create", "names.qsf", "Book", "names"}), 0);
  // The empty string holds the place of the mail address, so that the later arguments keep their
  // positions.
  ASSERT_EQ(
      runTool({"=" + ini_, "person", "names.qsf", "Ann Archer/Acme", "ann", "", "Alpha/Acme", "mail/ann"}),
      0);
  const std::string annFile = qa::DefaultKeyFile(data_ + "/names.qsf", "Ann Archer/Acme");
  // The name is in lower case, with _ for the space and + for the slash, and the file lies beside
  // the book.
  EXPECT_EQ(annFile, data_ + "/ann_archer+acme.key");
  const std::string annKey = qa::PublicKeyOf(annFile);
  EXPECT_EQ(annKey.size(), 64u);
  EXPECT_NE(annKey, serverKey);
  EXPECT_EQ(publicKeyIn("names.qsf", "FullName", "CN=Ann Archer/O=Acme"), std::vector<std::string>{annKey});
  // the same person in a second book beside the first: the same key, so that both books prove the name
  ASSERT_EQ(runTool({"=" + ini_, "create", "extra.qsf", "Book", "names"}), 0);
  // extra.qsf is in the same directory, so the default key file is the one that already exists,
  // and it is used again.
  ASSERT_EQ(qa::AddPerson("extra.qsf", "Ann Archer/Acme", "ann", "", "Alpha/Acme", "mail/ann", ""), 0);
  EXPECT_EQ(publicKeyIn("extra.qsf", "FullName", "CN=Ann Archer/O=Acme"), std::vector<std::string>{annKey});
  // another name's key file: refused, the key and the book as they were
  EXPECT_EQ(qa::AddPerson("names.qsf", "Ann Other/Acme", "", "", "Alpha/Acme", "", "", annFile), QERR_EXISTS);
  EXPECT_EQ(qa::PublicKeyOf(annFile), annKey);
  EXPECT_TRUE(publicKeyIn("names.qsf", "FullName", "CN=Ann Other/O=Acme").empty());
  // a key its group may read is no key
  fs::permissions(annFile, fs::perms::group_read, fs::perm_options::add);
  // Comes after the other checks on this file, since from here on it no longer yields a key. The
  // refusal shows as an empty string.
  EXPECT_EQ(qa::PublicKeyOf(annFile), "");
  EXPECT_EQ(qa::PublicKeyOf(data_ + "/names.qsf"), "") << "not a key file";
}

TEST_F(AdminTest, ToolAddsPeopleGroupsAndAccess) {
  ASSERT_EQ(runTool({"=" + ini_, "create", "names.qsf", "Book", "names"}), 0);
  ASSERT_EQ(runTool({"=" + ini_, "person", "names.qsf", "Ann Archer/Acme", "ann", "ann@acme.test",
                     "Alpha/Acme", "mail/ann", "pw-1"}),
            0);
  ASSERT_EQ(runTool({"=" + ini_, "group", "names.qsf", "Crew", "Ann Archer/Acme"}), 0);
  // The last argument, 3, ends up as flags 4 in the stored entry, which the final check looks for.
  ASSERT_EQ(runTool({"=" + ini_, "acl", "names.qsf", "Crew", "4", "3"}), 0);
  // The final check also shows that this refused call left the entry at level 4.
  EXPECT_EQ(runTool({"=" + ini_, "acl", "names.qsf", "Crew", "9"}), 2);  // level out of range: usage

  char full[256];
  // The short name given to the person command must lead back to the full name.
  ASSERT_EQ(qcNameResolveFull("ann", full, sizeof full), 0);
  EXPECT_STREQ(full, "CN=Ann Archer/O=Acme");
  ASSERT_EQ(qcNameResolveFull("Crew", full, sizeof full), 0);
  auto acl = aclOf("names.qsf");
  EXPECT_NE(std::find(acl.begin(), acl.end(), AclRow{"Crew", 4, 4}), acl.end());
}

// A definition of the wrong shape is a failure the tool reports, not a crash, and leaves nothing behind.
TEST_F(AdminTest, ToolRefusesDefinitionsOfTheWrongShape) {
  // Well-formed JSON, but the level is a word where a number belongs.
  const std::string bad = R"({"format": 1, "acl": [{"name": "X", "level": "high"}]})";
  EXPECT_EQ(runTool({"=" + ini_, "create", "bad.qsf", "Bad", bad}), 1);
  // The database must not remain half made after the refusal.
  EXPECT_FALSE(std::filesystem::exists(data_ + "/bad.qsf"));
  ASSERT_EQ(qa::CreateDatabase("good.qsf", "Good", ""), 0);
  // The same for an existing database, here with an array as the format.
  EXPECT_EQ(runTool({"=" + ini_, "design", "good.qsf", R"({"format": []})"}), 1);
}

}  // namespace
