// A database's settings, access list copies and history, user activity, full text, agents and the
// administration functions on another server's database: a client that cannot see that server's files gets
// what a local caller gets, and the serving server holds each call to the level a local caller would need.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qnames.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "remote_fixture.h"

namespace {

using namespace qtest;
namespace qa = quillo::admin;
using RemoteAdminTest = RemoteServersTest;

// Prepares databases in Beta's data directory, then reaches them through "Beta!!" paths and
// compares statuses and results. The first test notes down what a local open gives and works
// through a table of calls inside hiddenRun(); the calls share two open handles, and some need
// what earlier ones wrote. The second test sets the access level in the file, opens the database
// anew and makes each call just below and at the level it needs. take(), activityOf(), historyOf()
// and levelsOf() turn handles into plain values for comparing and free the memory behind them.
constexpr QSTATUS kRefused = QSTS_REMOTE | QERR_NOT_AUTHORIZED;

// The tests look the agent up by name to get its note id. Its formula would change documents, so a
// run that is refused must leave them without the item Seen.
const char* kDesign = R"({"format": 1, "agents": [
  {"name": "Touch", "selection": "SELECT Form = \"Memo\"", "formula": "FIELD Seen := \"yes\""}]})";

// The bytes of a memory handle, which is freed.
std::string take(QMEMHANDLE h) {
  // Callers pass the handle on without looking at the status first, so 0 has to give an empty
  // string.
  if (!h) return {};
  // Uses the size of the memory and not a terminator, so zero bytes inside the data are kept. The
  // copy must be made before the handle is unlocked and freed.
  std::string s(static_cast<const char*>(qcMemLock(h)), qcMemSize(h));
  qcMemUnlock(h);
  qcMemFree(h);
  return s;
}

struct Activity {
  QSTATUS st = 0;
  QUSERACTIVITY summary{};
  std::string entries;
  uint16_t count = 0;
  bool operator==(const Activity& o) const {
    // The summary is compared byte by byte, which is why it starts out zeroed; the entries are
    // compared as raw bytes too, so their order and layout count.
    return st == o.st && std::memcmp(&summary, &o.summary, sizeof summary) == 0 && entries == o.entries &&
           count == o.count;
  }
};

// The status is kept in the result instead of being asserted, so the same function serves the
// local caller and the table of remote calls.
Activity activityOf(QDBHANDLE db) {
  Activity a;
  QMEMHANDLE h = 0;
  a.st = QSFDbGetUserActivity(db, 0, &a.summary, &h, &a.count);
  a.entries = take(h);
  return a;
}

struct History {
  QSTATUS st = 0;
  std::string lines;
  uint16_t count = 0;
};

History historyOf(QDBHANDLE db) {
  History hi;
  QMEMHANDLE h = 0;
  hi.st = qcAclHistoryGet(db, &h, &hi.count);
  hi.lines = take(h);
  return hi;
}

// The entries of the access list as "name=level", in name order.
std::vector<std::string> levelsOf(QDBHANDLE db) {
  QHANDLE acl = 0;
  // An unreadable list gives one marker that cannot equal any "name=level" entry.
  if (DbReadACL(db, &acl)) return {"unreadable"};
  std::vector<std::string> out;
  qcAclEnumEntries(
      acl,
      [](void* ctx, const char* name, uint16_t level, const uint8_t*, uint16_t) -> QSTATUS {
        // The callback is a plain function pointer and cannot capture, so the vector travels
        // through ctx.
        static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(name) + "=" +
                                                               std::to_string(level));
        return 0;
      },
      &out);
  qcMemFree(acl);
  // Sorting makes two lists comparable whatever order their entries are stored in.
  std::sort(out.begin(), out.end());
  return out;
}

// What a local caller gets from Beta's file, to hold the client's results to.
struct Expected {
  // Note ids read locally; the remote calls must arrive at the same ones.
  QNOTEID agent = 0, memo = 0, icon = 0;
  QSTATUS iconStatus = 0;
  uint64_t allocated = 0;
  Activity activity;
  std::string dump;
  std::vector<QNOTEID> needles;
};

TEST_F(RemoteAdminTest, AClientThatCannotSeeTheFilesGetsWhatALocalCallerGets) {
  std::string file = betaData_ + "/admin.qsf", templ = betaData_ + "/templ.qsf",
              copy = betaData_ + "/copy.qsf", people = betaData_ + "/people.qsf";
  ASSERT_EQ(qa::CreateDatabase(file, "Admin", kDesign), 0);
  for (const char* p : {templ.c_str(), copy.c_str(), people.c_str()}) ASSERT_EQ(QSFDbCreate(p, 0xFF01, 0), 0);
  Expected e;
  // Of the three documents two contain the search word, once in small letters in Subject and once
  // in capitals in Body. The third must be indexed but not found.
  ASSERT_EQ(qa::WriteDocument(file, "Memo", {{"Subject", qa::ItemValue::text("a needle here")}}, &e.memo), 0);
  ASSERT_EQ(qa::WriteDocument(file, "Memo", {{"Subject", qa::ItemValue::text("hay")}}), 0);
  QNOTEID second = 0;
  ASSERT_EQ(qa::WriteDocument(file, "Task", {{"Body", qa::ItemValue::text("NEEDLE too")}}, &second), 0);
  // In the order of creation, which is also the order in which the id table gives them back.
  e.needles = {e.memo, second};
  ASSERT_EQ(qa::AddPerson(people, "Jane Doe/Test", "jdoe", "jane@test", "Beta/Test", "mail/jdoe", ""), 0);
  std::vector<std::string> copied;  // the template's entries as the copy stores them
  {
    QDBHANDLE t = 0;
    ASSERT_EQ(QSFDbOpen(templ.c_str(), &t), 0);
    QHANDLE acl = 0;
    ASSERT_EQ(DbReadACL(t, &acl), 0);
    // The brackets mark an entry for new databases: the copy stores "[Editors]" as "Editors", so
    // the expected list is changed to match below.
    ASSERT_EQ(ACLAddEntry(acl, "[Editors]", ACL_LEVEL_EDITOR, nullptr, 0), 0);
    ASSERT_EQ(DbStoreACL(t, acl, 0, 0), 0);
    qcMemFree(acl);
    copied = levelsOf(t);
    QSFDbClose(t);
    auto at = std::find(copied.begin(), copied.end(), "[Editors]=4");
    // Must stop the test if the entry is absent, since the iterator is written through next.
    ASSERT_NE(at, copied.end());
    *at = "Editors=4";
    // Without its bracket the name belongs elsewhere: "[" sorts after the capital letters, "E"
    // among them.
    std::sort(copied.begin(), copied.end());
  }
  {
    QDBHANDLE local = 0;
    ASSERT_EQ(QSFDbOpen(file.c_str(), &local), 0);
    ASSERT_EQ(QIFFindDesignNote(local, "Touch", QNOTE_CLASS_FILTER, &e.agent), 0);
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(local, e.memo, 0, &n), 0);  // a read for the activity
    QSFnoteClose(n);
    // The status is kept and not asserted, because the remote result only has to agree with it.
    e.iconStatus = qcDbSpecialNoteId(local, QNOTE_CLASS_ICON, &e.icon);
    ASSERT_EQ(qcDbSpaceUsage64(local, &e.allocated, nullptr), 0);
    QSFDbClose(local);
    // a handle that records no activity of its own
    ASSERT_EQ(QSFDbOpenExtended(file.c_str(), QDBOPEN_NOACTIVITY, 0, nullptr, &local, nullptr, nullptr), 0);
    e.activity = activityOf(local);
    QSFDbClose(local);
  }
  ASSERT_EQ(e.activity.st, 0);
  // Makes sure there is something to compare; two empty results would be equal as well.
  ASSERT_GT(e.activity.count, 0);
  ASSERT_EQ(qa::DumpDatabase(file, e.dump), 0);
  // Shows that the dump holds document contents before it serves as the expected value.
  ASSERT_NE(e.dump.find("a needle here"), std::string::npos);

  // An error from the serving server carries QSTS_REMOTE on top of the local code, while success
  // stays 0.
  const QSTATUS iconExpected = e.iconStatus ? static_cast<QSTATUS>(e.iconStatus | QSTS_REMOTE) : QSTATUS{0};
  // Captured by reference in the calls below and opened only inside hiddenRun(), before the first
  // of them runs.
  QDBHANDLE db = 0, dst = 0;
  // each call with its expected status; `ok` false when its outputs are wrong
  struct Call {
    const char* name;
    QSTATUS expected;
    std::function<QSTATUS(bool& ok)> run;
  };
  // The order matters. Activity and dump were recorded from the unchanged file, so they are
  // compared before any call writes to it; the access list history and the copy to a local
  // database look at dst after the template's list has gone into it.
  const std::vector<Call> calls = {
      {"QSFDbGetUserActivity", 0,
       [&](bool& ok) -> QSTATUS {
         Activity a = activityOf(db);
         ok = a == e.activity;
         return a.st;
       }},
      {"DumpDatabase", 0,
       [&](bool& ok) -> QSTATUS {
         std::string dump;
         QSTATUS st = qa::DumpDatabase("Beta!!admin", dump);
         ok = dump == e.dump;
         return st;
       }},
      {"QSFDbInfoSet", 0,
       [&](bool& ok) -> QSTATUS {
         char b[QDBINFO_SIZE] = {};
         QSFDbInfoModify(b, 0, "Renamed");
         QSTATUS st = QSFDbInfoSet(db, b);
         char got[QDBINFO_SIZE] = {};
         // Read back into a fresh buffer, so the title must come from the server and not from the
         // one just sent.
         ok = st == 0 && QSFDbInfoGet(db, got) == 0 && std::strcmp(got, "Renamed") == 0;
         return st;
       }},
      {"qcDbSpaceUsage64", 0,
       [&](bool& ok) -> QSTATUS {
         uint64_t allocated = 0, freeBytes = 1;
         QSTATUS st = qcDbSpaceUsage64(db, &allocated, &freeBytes);
         // Earlier calls may have made the file grow, so the local figure is a lower bound; the
         // size must still be a multiple of 512.
         ok = allocated >= e.allocated && allocated % 512 == 0;
         return st;
       }},
      {"qcDbSpecialNoteId (icon)", iconExpected,
       [&](bool& ok) -> QSTATUS {
         QNOTEID id = 0;
         QSTATUS st = qcDbSpecialNoteId(db, QNOTE_CLASS_ICON | 0x8000, &id);
         // Checked for an error as well: both ids start at 0, so the remote call has to end with
         // the same value as the local one.
         ok = id == e.icon;
         return st;
       }},
      {"qcDbSpecialNoteId (none)", QSTS_REMOTE | QERR_DESIGN_NOT_FOUND,
       [&](bool& ok) -> QSTATUS {
         QNOTEID id = 0;
         ok = true;
         return qcDbSpecialNoteId(db, QNOTE_CLASS_HELP, &id);
       }},
      {"qcDbNewOriginatorId", 0,
       [&](bool& ok) -> QSTATUS {
         QOID a{}, b{};
         QSTATUS st = qcDbNewOriginatorId(db, &a);
         // Two calls in a row must give different ids.
         ok =
             st == 0 && qcDbNewOriginatorId(db, &b) == 0 && std::memcmp(&a.unid, &b.unid, sizeof a.unid) != 0;
         return st;
       }},
      {"qcDbReplSettingsSet", 0,
       [&](bool& ok) -> QSTATUS {
         QREPLINFO r{};
         // Starts from the stored settings, so that the fields not set here go back as they were.
         if (qcDbReplSettingsGet(db, &r)) return QERR_INTERNAL;
         r.flags = QREPL_NO_DELETIONS;
         r.cutoffDays = 42;
         QSTATUS st = qcDbReplSettingsSet(db, &r);
         QREPLINFO got{};
         ok = qcDbReplSettingsGet(db, &got) == 0 && std::memcmp(&got, &r, sizeof r) == 0;
         return st;
       }},
      {"QSFFTIndex", 0,
       [&](bool& ok) -> QSTATUS {
         // Filled with 9 beforehand, so the zeros expected below prove that every figure was
         // written; the 3 stands for the three documents.
         uint32_t stats[4] = {9, 9, 9, 9};
         QSTATUS st = QSFFTIndex(db, 0, "/nowhere/stop.txt", stats);
         ok = stats[0] == 3 && stats[1] == 0 && stats[2] == 0 && stats[3] == 0;
         return st;
       }},
      {"QSFFTSearch", 0,
       [&](bool& ok) -> QSTATUS {
         QHANDLE t = 0;
         if (IDCreateTable(sizeof(QNOTEID), &t)) return QERR_INTERNAL;
         uint32_t n = 0;
         QSTATUS st = QSFFTSearch(db, nullptr, 0, "needle", 0, 0, t, &n);
         std::vector<QNOTEID> ids;
         QNOTEID id;
         // A first value of 1 starts at the beginning of the table; after that the call goes on
         // from the id it gave last.
         for (QBOOL first = 1; qcIdTableNext(t, first, &id); first = 0) ids.push_back(id);
         qcMemFree(t);
         uint32_t limited = 0;
         // The second search has a limit of 1 and no table, so it reports a count of 1 although
         // two documents match.
         ok = n == 2 && ids == e.needles && QSFFTSearch(db, nullptr, 0, "needle", 0, 1, 0, &limited) == 0 &&
              limited == 1;
         return st;
       }},
      {"AgentOpen", 0,
       [&](bool& ok) -> QSTATUS {
         QHANDLE agent = 0, ctx = 0;
         QSTATUS st = AgentOpen(db, e.agent, &agent);
         if (st) return st;
         // a run would need the file: refused, and nothing is written
         ok = AgentCreateRunContext(agent, nullptr, 0, &ctx) == 0 &&
              qcAgentRun(agent, ctx, 0, 0) == (QSTS_REMOTE | QERR_NOT_SUPPORTED);
         // The context was made from the agent, so it is released first.
         qcAgentRunContextFree(ctx);
         qcAgentClose(agent);
         return st;
       }},
      {"AgentOpen (a document)", QSTS_REMOTE | QERR_DESIGN_NOT_FOUND,
       [&](bool& ok) -> QSTATUS {
         QHANDLE agent = 0;
         QSTATUS st = AgentOpen(db, e.memo, &agent);
         // A document is not an agent, and the refused open must not leave a handle behind.
         ok = agent == 0;
         return st;
       }},
      {"qcDbTemplateAclCopy (both remote)", 0,
       [&](bool& ok) -> QSTATUS {
         QDBHANDLE t = 0;
         if (QSFDbOpen("Beta!!templ", &t)) return QERR_INTERNAL;
         QSTATUS st = qcDbTemplateAclCopy(t, dst, 0);
         // Compared with the rewritten list, in which the bracketed entry has its plain name.
         ok = levelsOf(dst) == copied;
         QSFDbClose(t);
         return st;
       }},
      {"qcAclHistoryGet", 0,
       [&](bool& ok) -> QSTATUS {
         History h = historyOf(dst);
         // newest first: the copy added Editors, in the caller's name
         ok = h.count > 0 && h.lines.find("Alpha/Test added Editors as Editor") != std::string::npos &&
              h.lines.size() > 1 && h.lines.back() == '\0';
         return h.st;
       }},
      {"qcDbAclCopy (remote to local)", 0,
       [&](bool& ok) -> QSTATUS {
         QDBHANDLE l = 0;
         // Created under a plain name, without a server, so this end of the copy is the caller's
         // own file.
         if (QSFDbCreate("local.qsf", 0xFF01, 0) || QSFDbOpen("local.qsf", &l)) return QERR_INTERNAL;
         QSTATUS st = qcDbAclCopy(dst, l);
         ok = levelsOf(l) == levelsOf(dst);
         QSFDbClose(l);
         return st;
       }},
      {"SetPersonPassword", 0,
       [&](bool& ok) -> QSTATUS {
         ok = true;
         return qa::SetPersonPassword("Beta!!people", "jdoe", "secret");
       }},
      {"SetPersonPassword (unknown)", QERR_NAME_NOT_FOUND,
       [&](bool& ok) -> QSTATUS {
         // The unknown name is reported without QSTS_REMOTE, unlike the refusals that follow.
         ok = true;
         return qa::SetPersonPassword("Beta!!people", "nobody", "secret");
       }},
      {"SetActivityRecording", QSTS_REMOTE | QERR_NOT_SUPPORTED,
       [&](bool& ok) -> QSTATUS {
         ok = true;
         return qa::SetActivityRecording("Beta!!admin", false);
       }},
      {"ApplyDesign", QSTS_REMOTE | QERR_NOT_SUPPORTED,
       [&](bool& ok) -> QSTATUS {
         ok = true;
         return qa::ApplyDesign("Beta!!admin", kDesign);
       }},
  };
  int c = hiddenRun(betaData_, [&]() -> int {
    // 99 lies above the number of calls, so a failed open cannot be taken for a failed call.
    if (QSFDbOpen("Beta!!admin", &db) || QSFDbOpen("Beta!!copy", &dst)) return 99;
    for (size_t i = 0; i < calls.size(); ++i) {
      bool ok = false;
      // run() has to be evaluated before ok is read, which the left-to-right order of || ensures.
      // The result is the index plus one, because 0 means that all calls passed.
      if (calls[i].run(ok) != calls[i].expected || !ok) return static_cast<int>(i + 1);
    }
    QSFDbClose(dst);
    QSFDbClose(db);
    return 0;
  });
  // A machine that does not allow mount namespaces cannot run the comparison, so the test is
  // skipped there and not failed.
  if (c == kNoNamespace) GTEST_SKIP() << "mount namespaces are not allowed here";
  // Turns the number back into a name: 2 means calls[1], which is "DumpDatabase".
  ASSERT_EQ(c, 0) << (c > 0 && c <= static_cast<int>(calls.size()) ? calls[c - 1].name : "open or namespace");

  // What the client changed is in Beta's files.
  std::string dump;
  ASSERT_EQ(qa::DumpDatabase(people, dump), 0);
  // Written by SetPersonPassword() through the server, and looked for here with a local dump.
  EXPECT_NE(dump.find("HTTPPassword"), std::string::npos);
  QDBHANDLE local = 0;
  // A new local open, so title and cutoff are read from the file and not from anything the client
  // kept.
  ASSERT_EQ(QSFDbOpen(file.c_str(), &local), 0);
  char info[QDBINFO_SIZE] = {};
  ASSERT_EQ(QSFDbInfoGet(local, info), 0);
  EXPECT_STREQ(info, "Renamed");
  QREPLINFO r{};
  ASSERT_EQ(qcDbReplSettingsGet(local, &r), 0);
  EXPECT_EQ(r.cutoffDays, 42);
  QSFDbClose(local);
}

// Each call is refused one level below the one a local caller needs for it, and served at that level.
TEST_F(RemoteAdminTest, EachCallIsRefusedBelowItsLevel) {
  // The second database is the partner in the access list copies. Its levels are never lowered, so
  // a refusal can only be due to the first.
  std::string file = betaData_ + "/levels.qsf", other = betaData_ + "/other.qsf";
  ASSERT_EQ(qa::CreateDatabase(file, "Levels", kDesign), 0);
  ASSERT_EQ(QSFDbCreate(other.c_str(), 0xFF01, 0), 0);
  QNOTEID agentId = 0;
  {
    QDBHANDLE local = 0;
    ASSERT_EQ(QSFDbOpen(file.c_str(), &local), 0);
    // Looked up locally before any level is changed, so that the AgentOpen case has a valid id
    // even when its open is refused.
    ASSERT_EQ(QIFFindDesignNote(local, "Touch", QNOTE_CLASS_FILTER, &agentId), 0);
    QSFDbClose(local);
  }
  struct Case {
    const char* name;
    // The lowest level at which the call is served.
    uint16_t level;
    std::function<QSTATUS(QDBHANDLE)> run;
  };
  const std::vector<Case> cases = {
      {"QSFDbInfoSet", ACL_LEVEL_MANAGER,
       [](QDBHANDLE db) -> QSTATUS {
         char b[QDBINFO_SIZE] = "Title";
         return QSFDbInfoSet(db, b);
       }},
      {"qcDbReplSettingsSet", ACL_LEVEL_MANAGER,
       [](QDBHANDLE db) -> QSTATUS {
         QREPLINFO r{};
         QSTATUS st = qcDbReplSettingsGet(db, &r);
         // Writes back what was read, so a served call leaves the settings as they are; an error
         // from the read is passed on.
         return st ? st : qcDbReplSettingsSet(db, &r);
       }},
      {"qcDbAclCopy into it", ACL_LEVEL_MANAGER,
       [](QDBHANDLE db) -> QSTATUS {
         QDBHANDLE src = 0;
         QSTATUS st = QSFDbOpen("Beta!!other", &src);
         // Changing the target's list takes a manager, whereas the next case needs only a reader,
         // because there the database is the source.
         if (!st) st = qcDbAclCopy(src, db);
         QSFDbClose(src);
         return st;
       }},
      {"qcDbAclCopy from it", ACL_LEVEL_READER,
       [](QDBHANDLE db) -> QSTATUS {
         QDBHANDLE dst = 0;
         QSTATUS st = QSFDbOpen("Beta!!other", &dst);
         if (!st) st = qcDbAclCopy(db, dst);
         QSFDbClose(dst);
         return st;
       }},
      {"qcAclHistoryGet", ACL_LEVEL_READER,
       [](QDBHANDLE db) -> QSTATUS {
         QMEMHANDLE h = 0;
         QSTATUS st = qcAclHistoryGet(db, &h, nullptr);
         // Frees the history when there is one; after a refusal the handle is still 0 and nothing
         // happens.
         take(h);
         return st;
       }},
      {"qcDbSpaceUsage64", ACL_LEVEL_READER,
       [](QDBHANDLE db) -> QSTATUS {
         uint64_t a = 0;
         return qcDbSpaceUsage64(db, &a, nullptr);
       }},
      {"qcDbSpecialNoteId", ACL_LEVEL_READER,
       [](QDBHANDLE db) -> QSTATUS {
         QNOTEID id = 0;
         QSTATUS st = qcDbSpecialNoteId(db, QNOTE_CLASS_FILTER, &id);
         return st;
       }},
      {"QSFDbGetUserActivity", ACL_LEVEL_READER,
       [](QDBHANDLE db) -> QSTATUS {
         QUSERACTIVITY s{};
         return QSFDbGetUserActivity(db, 0, &s, nullptr, nullptr);
       }},
      {"QSFFTIndex", ACL_LEVEL_DESIGNER,
       [](QDBHANDLE db) -> QSTATUS {
         uint32_t stats[4] = {};
         return QSFFTIndex(db, 0, nullptr, stats);
       }},
      {"QSFFTSearch", ACL_LEVEL_READER,
       [](QDBHANDLE db) -> QSTATUS {
         uint32_t n = 0;
         return QSFFTSearch(db, nullptr, 0, "x", 0, 0, 0, &n);
       }},
      {"AgentOpen", ACL_LEVEL_READER,
       [agentId](QDBHANDLE db) -> QSTATUS {
         QHANDLE a = 0;
         QSTATUS st = AgentOpen(db, agentId, &a);
         if (a) qcAgentClose(a);
         return st;
       }},
  };
  for (const auto& c : cases) {
    // The cast is needed because the subtraction yields an int and both values in the list must
    // have the same type.
    for (uint16_t level : {static_cast<uint16_t>(c.level - 1), c.level}) {
      SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
      // Both entries get the same level, so it does not matter which of them applies to the
      // caller.
      setLevels(file, {{"-Default-", level}, {kAlpha, level}});
      QDBHANDLE db = 0;
      // Opened after the levels are set, with a new handle each round. The open must succeed even
      // one level below reader, so the refusal has to come from the call itself.
      ASSERT_EQ(QSFDbOpen("Beta!!levels", &db), 0);
      QSTATUS st = c.run(db);
      if (level < c.level)
        EXPECT_EQ(st, kRefused);
      else
        EXPECT_EQ(st, 0);
      QSFDbClose(db);
    }
  }
}

}  // namespace
