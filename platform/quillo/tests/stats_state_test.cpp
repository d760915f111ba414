// Statistics and status lines on the shared state file, seen across processes; server-log lines.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qhandles.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "admin/groupcommit.h"
#include "admin/serverlog.h"
#include "admin/stats.h"
#include "state_lines.h"
#include "store/db.h"
#include "store/itemkeys.h"
#include "store_fixture.h"

namespace {

struct Seen {
  std::string facility, name, text;
  uint16_t type;
};

std::vector<Seen> traverse(const char* facility, const char* name, int stopAfter = 0) {
  struct Ctx {
    std::vector<Seen> seen;
    int stopAfter;
  } ctx{{}, stopAfter};
  StatTraverse(
      facility, name,
      [](void* c, const char* f, const char* n, uint16_t type, const void* value) -> QSTATUS {
        auto* ctx = static_cast<Ctx*>(c);
        char nameText[128], valueText[256];
        StatToText(f, n, type, value, nameText, sizeof nameText, valueText, sizeof valueText);
        ctx->seen.push_back({f, nameText, valueText, type});
        return ctx->stopAfter && static_cast<int>(ctx->seen.size()) >= ctx->stopAfter ? 1 : 0;
      },
      &ctx);
  return ctx.seen;
}

using qtest::statusLines;

// The process keeps its log open, or not, until the end of the scope.
struct KeptLog {
  explicit KeptLog(bool on) { quillo::admin::keepLogOpen(on); }
  ~KeptLog() { quillo::admin::keepLogOpen(false); }
  KeptLog(const KeptLog&) = delete;
  KeptLog& operator=(const KeptLog&) = delete;
};

class StatsTest : public qtest::StoreTest {};

TEST_F(StatsTest, ValueTextsOfEveryType) {
  QINTL intl{};
  ASSERT_EQ(qcIntlSettingsGet(&intl), 0);
  const std::string ts = intl.thousandSep, ds = intl.decimalSep;
  struct Case {
    double v;
    std::string text;
  } doubles[] = {
      {1234567, "1" + ts + "234" + ts + "567"},
      {1234.5, "1" + ts + "234" + ds + "5"},
      {0.126, "0" + ds + "13"},
      {-12, "-12"},
      {999, "999"},
      {1.23456e15, "1" + ds + "2346E+15"},
  };
  char name[64], value[64];
  for (const auto& c : doubles) {
    StatToText("F", "Trans.PerMinute.Peak", 3, &c.v, name, sizeof name, value, sizeof value);
    EXPECT_STREQ(name, "Trans.PerMinute.Peak");
    EXPECT_EQ(value, c.text) << c.v;
  }
  uint32_t n = 1234567;
  StatToText("F", "N", 0, &n, name, sizeof name, value, sizeof value);
  EXPECT_EQ(value, "1" + ts + "234" + ts + "567");
  n = 12;
  StatToText("F", "N", 0, &n, name, sizeof name, value, sizeof value);
  EXPECT_STREQ(value, "12");
  StatToText("F", "N", 1, "some text", name, sizeof name, value, sizeof value);
  EXPECT_STREQ(value, "some text");
  TIMEDATE td;
  qcTimeNow(&td);
  char want[80];
  uint16_t len = 0;
  ASSERT_EQ(ConvertTIMEDATEToText(nullptr, nullptr, &td, want, sizeof want, &len), 0);
  StatToText("F", "N", 2, &td, name, sizeof name, value, sizeof value);
  EXPECT_STREQ(value, want);
}

// The lines a statistics request answers with, as a caller of StatTraverse and StatToText builds them.
std::string linesOfTraverse(const char* facility, const char* name) {
  std::string out;
  for (const auto& s : traverse(facility, name)) out += s.facility + "." + s.name + " = " + s.text + "\n";
  return out;
}

TEST_F(StatsTest, StatisticsTextIsWhatTraverseAndStatToTextGiveAndFollowsTheSettings) {
  uint32_t n = 1234567;
  double d = -2345.25;
  TIMEDATE td;
  qcTimeNow(&td);
  ASSERT_EQ(StatUpdate("Server", "Users", 1, 0, &n), 0);
  ASSERT_EQ(StatUpdate("Server", "Load", 1, 3, &d), 0);
  ASSERT_EQ(StatUpdate("Server", "Name", 1, 1, "Alpha"), 0);
  ASSERT_EQ(StatUpdate("Mail", "LastRun", 1, 2, &td), 0);
  struct Case {
    const char *facility, *name;
    size_t lines;
  } cases[] = {{nullptr, nullptr, 4},
               {"server", "L*", 1},
               {nullptr, "?ame", 1},
               {"Server", "Use", 0},
               {"M*", nullptr, 1}};
  for (const auto& c : cases) {
    std::string got = quillo::admin::statisticsText(c.facility, c.name);
    EXPECT_EQ(got, linesOfTraverse(c.facility, c.name))
        << (c.facility ? c.facility : "*") << " " << (c.name ? c.name : "*");
    EXPECT_EQ(static_cast<size_t>(std::count(got.begin(), got.end(), '\n')), c.lines);
  }
  EXPECT_NE(quillo::admin::statisticsText("Server", "Users").find("Server.Users = 1"), std::string::npos);
  // The international settings are read for each call: a change shows in the very next one.
  OSSetEnvironmentVariable("IntlThousandSep", "'");
  OSSetEnvironmentVariable("IntlDecimalSep", ";");
  EXPECT_EQ(quillo::admin::statisticsText("Server", "Users"), "Server.Users = 1'234'567\n");
  EXPECT_EQ(quillo::admin::statisticsText("Server", "Load"), "Server.Load = -2'345;25\n");
  EXPECT_EQ(quillo::admin::statisticsText(nullptr, nullptr), linesOfTraverse(nullptr, nullptr));
}

TEST_F(StatsTest, UpdateTraverseDeleteAndDump) {
  uint32_t users = 5;
  double load = 2.5;
  TIMEDATE td;
  qcTimeNow(&td);
  EXPECT_EQ(StatUpdate("Server", "Users", 0, 0, &users), 515);  // not created without the flag
  ASSERT_EQ(StatUpdate("Server", "Users", 1, 0, &users), 0);
  ASSERT_EQ(StatUpdate("Server", "Load", 1, 3, &load), 0);
  ASSERT_EQ(StatUpdate("Server", "Name", 1, 1, "Alpha"), 0);
  ASSERT_EQ(StatUpdate("Mail", "Dead", 1, 0, &users), 0);
  ASSERT_EQ(StatUpdate("Mail", "LastRun", 1, 2, &td), 0);
  users = 7;
  ASSERT_EQ(StatUpdate("SERVER", "users", 0, 0, &users), 0);  // folded match keeps the first spelling
  EXPECT_EQ(StatUpdate("Server", "Bad", 1, 9, &users), 266);

  auto all = traverse(nullptr, nullptr);
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::tuple<std::string, std::string, uint16_t>> order;
  for (const auto& s : all) order.emplace_back(s.facility, s.name, s.type);
  EXPECT_EQ(order, (std::vector<std::tuple<std::string, std::string, uint16_t>>{{"Mail", "Dead", 0},
                                                                                {"Mail", "LastRun", 2},
                                                                                {"Server", "Load", 3},
                                                                                {"Server", "Name", 1},
                                                                                {"Server", "Users", 0}}));
  EXPECT_EQ(all[4].text, "7");
  EXPECT_EQ(all[3].text, "Alpha");

  EXPECT_EQ(traverse("server", "L*").size(), 1u);
  EXPECT_EQ(traverse(nullptr, "?ame").size(), 1u);
  EXPECT_EQ(traverse("Server", "Use").size(), 0u);  // no wildcard: exact
  EXPECT_EQ(traverse(nullptr, nullptr, 2).size(), 2u);

  QMEMHANDLE h = 0;
  ASSERT_EQ(qcStatsDumpText("H\n", "", "\x18", "\x1A", &h), 0);
  std::string dump = static_cast<const char*>(qcMemLock(h));
  qcMemUnlock(h);
  qcMemFree(h);
  EXPECT_EQ(dump.rfind("H\nMail.Dead\x18"
                       "5\x1A"
                       "Mail.LastRun\x18",
                       0),
            0u)
      << dump;
  EXPECT_NE(dump.find("Server.Name\x18"
                      "Alpha\x1A"
                      "Server.Users\x18"
                      "7\x1A"),
            std::string::npos)
      << dump;

  StatDelete("Server", "*");
  StatDelete("mail", "dead");
  all = traverse(nullptr, nullptr);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "LastRun");
}

TEST_F(StatsTest, AnotherProcessSeesStatisticsAndStatusLines) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint32_t n = 42;
    double d = 0.5;
    int rc = StatUpdate("Task", "Count", 1, 0, &n) | StatUpdate("Task", "Ratio", 1, 3, &d) |
             StatUpdate("Task", "State", 1, 1, "busy %s");
    QHANDLE line = AddInCreateStatusLine("Worker");
    AddInSetStatusLine(line, "Working on 100%s");
    _exit(rc == 0 && line ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto seen = traverse("Task", nullptr);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].text, "42");
  QINTL intl{};
  qcIntlSettingsGet(&intl);
  EXPECT_EQ(seen[1].text, std::string("0") + intl.decimalSep + "5");
  EXPECT_EQ(seen[2].text, "busy %s");

  auto lines = statusLines(data_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::get<0>(lines[0]), child);
  EXPECT_EQ(std::get<1>(lines[0]), "Worker");
  EXPECT_EQ(std::get<2>(lines[0]), "Working on 100%s");
  EXPECT_EQ(std::get<3>(lines[0]), 1);
  // A line of another process is not ours to change or delete.
  auto theirs = static_cast<QHANDLE>(1);
  AddInSetStatusLine(theirs, "hijacked");
  qcStatusLineDelete(theirs);
  EXPECT_EQ(std::get<2>(statusLines(data_).at(0)), "Working on 100%s");
}

TEST_F(StatsTest, DefaultStatusLine) {
  AddInSetStatusText("starting");
  auto lines = statusLines(data_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::get<1>(lines[0]), program_invocation_short_name);
  EXPECT_EQ(std::get<2>(lines[0]), "starting");
  EXPECT_EQ(std::get<3>(lines[0]), 1);

  QHANDLE second = AddInCreateStatusLine("Second");
  ASSERT_NE(second, 0u);
  AddInSetDefaultStatusLine(second);
  AddInSetStatusText("now here");
  lines = statusLines(data_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::get<2>(lines[0]), "starting");
  EXPECT_EQ(std::get<3>(lines[0]), 0);
  EXPECT_EQ(std::get<2>(lines[1]), "now here");
  EXPECT_EQ(std::get<3>(lines[1]), 1);
  qcStatusLineDelete(second);
  EXPECT_EQ(statusLines(data_).size(), 1u);
}

// Live document ids of a database file, read as any SQLite reader would.
std::vector<QNOTEID> documentIds(const std::string& file) {
  std::vector<QNOTEID> ids;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(
      sqlite3_prepare_v2(db, "SELECT note_id FROM note WHERE class = 1 AND deleted = 0 ORDER BY note_id", -1,
                         &s, nullptr),
      SQLITE_OK);
  while (s && sqlite3_step(s) == SQLITE_ROW) ids.push_back(static_cast<QNOTEID>(sqlite3_column_int64(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close_v2(db);
  return ids;
}

TEST_F(StatsTest, LoggedTextsAreDataNeverFormats) {
  AddInLogMessageText("Disk at 100%s and %d%% %n", 0);
  AddInLogMessageText("Open failed", 259);
  AddInLogMsg(259, 0, "Replica %s");
  AddInLogMessageText("first\nsecond", 0);
  auto e = hvtest::serverLog();
  ASSERT_EQ(e.size(), 5u);
  char now[80];
  TIMEDATE td;
  qcTimeNow(&td);
  uint16_t len = 0;
  ConvertTIMEDATEToText(nullptr, nullptr, &td, now, sizeof now, &len);
  const size_t prefix = static_cast<size_t>(len) + 1;
  ASSERT_GT(e[0].size(), prefix);
  EXPECT_EQ(e[0].substr(prefix), "Disk at 100%s and %d%% %n");
  EXPECT_EQ(e[1].substr(prefix), "Open failed: File does not exist");
  EXPECT_EQ(e[2].substr(prefix), "Replica %s: File does not exist");
  EXPECT_EQ(e[3].substr(prefix), "first");
  EXPECT_EQ(e[4], "second");  // continuation lines carry no time
}

TEST_F(StatsTest, LogDocumentsRollOverAtTheirLimit) {
  OSSetEnvironmentVariable("LogDocMaxEntries", "2");
  for (const char* t : {"a", "b", "c"}) AddInLogMessageText(t, 0);
  EXPECT_EQ(documentIds(data_ + "/log.qsf").size(), 2u);
  EXPECT_EQ(hvtest::serverLog().size(), 3u);
}

// A line added to the current log document writes its list and the new lines' keys alone; what the file
// then holds is what saving the whole document would have left: every line in order, the note's sequence
// moved on, and the keys of its items as they are computed from the items (a long line's mark of texts
// left to the formula, lines sorting before the first, lines given twice).
TEST_F(StatsTest, LinesAddedToALogDocumentLeaveItAsSavingItWholeWould) {
  const std::string file = data_ + "/log.qsf";
  struct Stored {
    QNOTEID id = 0;
    uint32_t seq = 0;
    std::vector<std::string> rowKeys, extraKeys;   // the row's key of each item in order; ikey sorted
    std::vector<std::string> wantRows, wantExtra;  // the same computed from the stored items
  };
  auto stored = [&] {
    Stored out;
    QDBHANDLE h = 0;
    EXPECT_EQ(QSFDbOpen(file.c_str(), &h), 0);
    QSTATUS st = 0;
    auto db = quillo::store::findDb(h, st);
    EXPECT_TRUE(db);
    if (!db) return out;
    auto column = [](sqlite3_stmt* q, int c) {
      auto p = static_cast<const char*>(sqlite3_column_blob(q, c));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(q, c)));
    };
    auto rows = [&](const char* sql, QNOTEID id, std::vector<std::string>& into) {
      quillo::store::Stmt q(db->prepare(sql));
      q.bind(1, id);
      while (q.step() == SQLITE_ROW) into.push_back(column(q.get(), 0));
    };
    {
      quillo::store::Stmt q(db->prepare("SELECT note_id, seq FROM note WHERE class = 1 AND deleted = 0"));
      int docs = 0;
      while (q.step() == SQLITE_ROW) {
        ++docs;
        out.id = static_cast<QNOTEID>(q.i64(0));
        out.seq = static_cast<uint32_t>(q.i64(1));
      }
      EXPECT_EQ(docs, 1);
    }
    rows("SELECT vkey FROM item WHERE note_id = ? ORDER BY ord", out.id, out.rowKeys);
    rows("SELECT vkey FROM ikey WHERE note_id = ? ORDER BY vkey", out.id, out.extraKeys);
    std::vector<quillo::store::Item> items;
    EXPECT_EQ(db->loadItems(out.id, false, items), 0);
    // the items have names of their own: each one's first key in its row, the others in ikey
    for (const auto& keys : quillo::store::itemKeys(items)) {
      out.wantRows.push_back(keys[0]);
      out.wantExtra.insert(out.wantExtra.end(), keys.begin() + 1, keys.end());
    }
    std::sort(out.wantExtra.begin(), out.wantExtra.end());
    qcDbClose(h);
    return out;
  };
  const std::string longA(300, 'a'), longB(250, 'b');
  struct Step {
    std::string text;
    std::vector<std::string> lines;  // what the document gains, without the time stamp of the first
  } steps[] = {
      {longA, {longA}},  // the first key is the mark of lines too long for keys
      {"one", {"one"}},  // a text key takes the first place, the mark goes among the others
      {"two\n!early\n!early", {"two", "!early", "!early"}},  // sorts before every stamped line; twice
      {longB, {longB}},                                      // the mark again: once
      {"three\n", {"three", ""}},                            // an empty line sorts first of all
  };
  std::vector<std::string> want;
  Stored before;
  for (const Step& step : steps) {
    AddInLogMessageText(step.text.c_str(), 0);
    want.insert(want.end(), step.lines.begin(), step.lines.end());
    std::vector<std::string> got = hvtest::serverLogTexts();
    EXPECT_EQ(got, want) << step.text.substr(0, 20);
    Stored now = stored();
    EXPECT_EQ(now.rowKeys, now.wantRows) << step.text.substr(0, 20);
    EXPECT_EQ(now.extraKeys, now.wantExtra) << step.text.substr(0, 20);
    if (before.id) {
      EXPECT_EQ(now.id, before.id);
      EXPECT_EQ(now.seq, before.seq + 1);
    }
    before = now;
  }
  // the document's change is one a reader of the changed notes finds
  QDBHANDLE h = 0;
  ASSERT_EQ(QSFDbOpen(file.c_str(), &h), 0);
  TIMEDATE since{}, end{};
  QHANDLE all = 0, after = 0;
  ASSERT_EQ(qcDbChangedIdTable(h, QNOTE_CLASS_DOCUMENT, nullptr, &all, &since), 0);
  qcMemFree(all);
  EXPECT_EQ(qcDbChangedIdTable(h, QNOTE_CLASS_DOCUMENT, &since, &after, &end), QERR_NO_MODIFIED_NOTES);
  AddInLogMessageText("four", 0);
  ASSERT_EQ(qcDbChangedIdTable(h, QNOTE_CLASS_DOCUMENT, &since, &after, &end), 0);
  QNOTEID changed = 0;
  EXPECT_EQ(qcIdTableCount(after), 1u);
  EXPECT_TRUE(qcIdTableNext(after, 1, &changed));
  EXPECT_EQ(changed, before.id);
  qcMemFree(after);
  qcDbClose(h);
}

// Writes that arrive while a burst commits go together into the next one, and each caller gets its own
// job's status back.
TEST(GroupCommitTest, WritesArrivingDuringACommitShareTheNextBurst) {
  quillo::admin::GroupCommit gc;
  constexpr int kFollowers = 5;
  std::mutex mu;
  std::vector<size_t> bursts;
  std::vector<int> ran(kFollowers + 1, 0);
  std::atomic<bool> first{true};
  auto batch = [&](const std::vector<const quillo::admin::GroupCommit::Job*>& jobs,
                   std::vector<QSTATUS>& status) {
    // The first burst holds until every other writer waits, so they must all share the second.
    if (first.exchange(false))
      while (gc.waiting() < static_cast<size_t>(kFollowers)) std::this_thread::yield();
    {
      std::lock_guard lk(mu);
      bursts.push_back(jobs.size());
    }
    for (size_t i = 0; i < jobs.size(); ++i) status[i] = (*jobs[i])();
  };
  auto jobOf = [&](int k) -> quillo::admin::GroupCommit::Job {
    return [&, k] {
      ++ran[static_cast<size_t>(k)];
      return static_cast<QSTATUS>(100 + k);
    };
  };
  std::vector<QSTATUS> got(kFollowers + 1, 0);
  std::thread leader([&] { got[0] = gc.submit(jobOf(0), batch); });
  while (first) std::this_thread::yield();  // the leader is in its burst
  std::vector<std::thread> followers;
  for (int k = 1; k <= kFollowers; ++k)
    followers.emplace_back([&, k] { got[static_cast<size_t>(k)] = gc.submit(jobOf(k), batch); });
  leader.join();
  for (auto& t : followers) t.join();
  EXPECT_EQ(bursts, (std::vector<size_t>{1, kFollowers}));
  for (int k = 0; k <= kFollowers; ++k) {
    EXPECT_EQ(got[static_cast<size_t>(k)], 100 + k);
    EXPECT_EQ(ran[static_cast<size_t>(k)], 1);
  }
}

// With a gathering time, a burst's committer waits for as many writers as the burst before had, each of
// which came on its own after the one before had queued, and commits as soon as they are all there; a
// burst of fewer goes once that time is over.
TEST(GroupCommitTest, ACommitterGathersAsManyWritersAsTheBurstBefore) {
  const auto gather = std::chrono::seconds(20);
  quillo::admin::GroupCommit gc(std::chrono::duration_cast<std::chrono::microseconds>(gather));
  constexpr size_t kWriters = 3;
  std::mutex mu;
  std::vector<size_t> bursts;
  std::atomic<int> entered{0};
  std::atomic<bool> hold{true};
  auto batch = [&](const std::vector<const quillo::admin::GroupCommit::Job*>& jobs,
                   std::vector<QSTATUS>& status) {
    ++entered;
    while (hold) std::this_thread::yield();  // the first burst holds until the others wait
    std::lock_guard lk(mu);
    bursts.push_back(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) status[i] = (*jobs[i])();
  };
  const quillo::admin::GroupCommit::Job job = [] { return QSTATUS{0}; };
  auto within = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return done();
  };
  std::vector<std::thread> ts;
  // a burst of one, then one of the writers that came while it committed
  ts.emplace_back([&] { gc.submit(job, batch); });
  ASSERT_TRUE(within([&] { return entered == 1; }));
  for (size_t k = 0; k < kWriters; ++k) ts.emplace_back([&] { gc.submit(job, batch); });
  ASSERT_TRUE(within([&] { return gc.waiting() == kWriters; }));
  hold = false;
  for (auto& t : ts) t.join();
  ts.clear();
  ASSERT_EQ(bursts, (std::vector<size_t>{1, kWriters}));
  // the writers of the next burst come one after the other: the first waits for the others
  const auto start = std::chrono::steady_clock::now();
  for (size_t k = 0; k < kWriters; ++k) {
    ts.emplace_back([&] { gc.submit(job, batch); });
    if (k + 1 < kWriters) {
      EXPECT_TRUE(within([&] { return gc.waiting() == k + 1; })) << k;
    }
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bursts, (std::vector<size_t>{1, kWriters, kWriters}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, gather / 2);  // not held for the whole time
}

// Many writers submitting again and again: each job runs once, in a burst of its caller's, and every caller
// comes back with its own status (a wake-up lost between bursts would leave a caller waiting for ever).
TEST(GroupCommitTest, EveryWriterOfManyBurstsGetsItsOwnStatusBack) {
  quillo::admin::GroupCommit gc;
  constexpr int kThreads = 12, kWrites = 300;
  std::vector<std::atomic<int>> ran(kThreads * kWrites);
  std::atomic<int> wrong{0};
  auto batch = [&](const std::vector<const quillo::admin::GroupCommit::Job*>& jobs,
                   std::vector<QSTATUS>& status) {
    for (size_t i = 0; i < jobs.size(); ++i) status[i] = (*jobs[i])();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const int k = t * kWrites + i;
        quillo::admin::GroupCommit::Job job = [&, k] {
          ++ran[static_cast<size_t>(k)];
          return static_cast<QSTATUS>(k % 60000 + 1);
        };
        if (gc.submit(job, batch) != static_cast<QSTATUS>(k % 60000 + 1)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  for (size_t k = 0; k < ran.size(); ++k) ASSERT_EQ(ran[k], 1) << "job " << k;
  EXPECT_EQ(gc.waiting(), 0u);
}

// Threads writing and reading at once through the process's kept connections: every thread reads its own
// last write, and nothing is lost.
TEST_F(StatsTest, ConcurrentWritersAndReadersOfTheStateFileLoseNothing) {
  constexpr int kThreads = 8, kWrites = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::string name = "T" + std::to_string(t);
      QHANDLE line = AddInCreateStatusLine(name.c_str());
      for (uint32_t i = 1; i <= kWrites; ++i) {
        if (StatUpdate("Burst", name.c_str(), STAT_CREATE, STAT_TYPE_NUMBER, &i)) ++wrong;
        AddInSetStatusLine(line, std::to_string(i).c_str());
        auto seen = traverse("Burst", name.c_str());
        if (seen.size() != 1 || seen[0].text != std::to_string(i)) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  auto all = traverse("Burst", nullptr);
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads));
  for (const auto& s : all) EXPECT_EQ(s.text, std::to_string(kWrites)) << s.name;
  auto lines = statusLines(data_);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads));
  for (const auto& l : lines) EXPECT_EQ(std::get<2>(l), std::to_string(kWrites)) << std::get<1>(l);
}

// A state file removed while the process keeps connections to it is created again, and the writes go to the
// new file, not to the removed one.
TEST_F(StatsTest, AStateFileRemovedOnDiskIsOpenedAnew) {
  uint32_t one = 1, two = 2;
  ASSERT_EQ(StatUpdate("Old", "One", STAT_CREATE, STAT_TYPE_NUMBER, &one), 0);
  std::string file = data_ + "/.qserver/state.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
  ASSERT_EQ(StatUpdate("New", "Two", STAT_CREATE, STAT_TYPE_NUMBER, &two), 0);
  auto all = traverse(nullptr, nullptr);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].facility, "New");
  // What another process reading the file would see.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT facility FROM stat", -1, &q, nullptr), SQLITE_OK);
  std::vector<std::string> facilities;
  while (sqlite3_step(q) == SQLITE_ROW)
    facilities.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  sqlite3_close_v2(db);
  EXPECT_EQ(facilities, (std::vector<std::string>{"New"}));
}

// The "Events" entries and the documents of a log file, read by a connection of its own.
struct LogContents {
  std::multiset<std::string> entries, sessions;
};
LogContents readLog(const std::string& file) {
  LogContents out;
  char stamp[80];
  TIMEDATE td;
  qcTimeNow(&td);
  uint16_t stampLen = 0;
  ConvertTIMEDATEToText(nullptr, nullptr, &td, stamp, sizeof stamp, &stampLen);
  hvtest::forEachDoc(file, [&](QNOTEHANDLE n) {
    std::string form = hvtest::itemText(n, "Form");
    if (form == "Session") {
      out.sessions.insert(hvtest::itemText(n, "Events"));
      return;
    }
    uint16_t count = QSFItemGetTextListEntries(n, "EventList");
    for (uint16_t i = 0; i < count; ++i) {
      char buf[512] = {};
      uint16_t len = QSFItemGetTextListEntry(n, "EventList", i, buf, sizeof buf - 1);
      std::string e(buf, len);
      out.entries.insert(e.substr(std::min<size_t>(e.size(), stampLen + 1u)));  // without the time
    }
  });
  return out;
}

// While the log is kept open, the lines and documents of threads writing at once are all there, each as
// soon as its call returns; a log file removed meanwhile is created again and written.
TEST_F(StatsTest, TheLogKeptOpenTakesConcurrentWritesWholeAndFollowsAReplacedFile) {
  const KeptLog kept(true);
  const std::string file = data_ + "/log.qsf";
  AddInLogMessageText("first", 0);
  constexpr int kThreads = 8, kWrites = 12;
  std::atomic<int> failed{0}, unseen{0};
  LogContents want;
  want.entries.insert("first");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        std::string text = "t" + std::to_string(t) + " w" + std::to_string(i);
        if (i % 2) {
          AddInLogMessageText(text.c_str(), 0);
        } else if (quillo::admin::writeLogDocument(file, "Session",
                                                   {{"Events", quillo::admin::ItemValue::text(text)}})) {
          ++failed;
        }
        if (i == kWrites - 1) {  // committed once the call returned
          LogContents now = readLog(file);
          if (!now.entries.count(text)) ++unseen;
        }
      }
    });
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kWrites; ++i)
      (i % 2 ? want.entries : want.sessions).insert("t" + std::to_string(t) + " w" + std::to_string(i));
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(unseen, 0);
  LogContents got = readLog(file);
  EXPECT_EQ(got.entries, want.entries);
  EXPECT_EQ(got.sessions, want.sessions);

  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
  AddInLogMessageText("after", 0);
  got = readLog(file);
  EXPECT_EQ(got.entries, (std::multiset<std::string>{"after"}));
  EXPECT_TRUE(got.sessions.empty());
}

// Commits on a kept log leave the copy of the write-ahead log into the file to a thread of their own: the
// file itself grows while the log stays open, a moment after the writes.
TEST_F(StatsTest, TheLogKeptOpenIsCheckpointedAfterItsCommits) {
  const KeptLog kept(true);
  const std::string file = data_ + "/log.qsf";
  AddInLogMessageText("first", 0);
  const auto before = std::filesystem::file_size(file);
  const std::string filler(2000, 'x');
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(quillo::admin::writeLogDocument(
                  file, "Session", {{"Events", quillo::admin::ItemValue::text(filler + std::to_string(i))}}),
              0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::file_size(file) <= before + 100 * 2000 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(std::filesystem::file_size(file), before + 100 * 2000);
  EXPECT_EQ(readLog(file).sessions.size(), 100u);

  // Writes without a pause never find the log wholly copied, yet it starts again from its beginning instead
  // of growing with every write (some 10 pages of 4 KB each).
  for (int i = 0; i < 600; ++i)
    ASSERT_EQ(quillo::admin::writeLogDocument(
                  file, "Session", {{"Events", quillo::admin::ItemValue::text(filler + std::to_string(i))}}),
              0);
  EXPECT_LT(std::filesystem::file_size(file + "-wal"), 3000u * 4096);
}

// A process that asks for its log to be kept open (a task that logs all its life) writes a line without
// settling the file after it: the line is there for any reader once the call returns, and the write-ahead
// log still holds it. Turned off, the log is settled into the file. A process that did not ask settles the
// file after each line.
TEST_F(StatsTest, AProcessKeepingItsLogOpenSettlesTheFileOnlyWhenItStops) {
  const std::string file = data_ + "/log.qsf";
  auto walBytes = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(file + "-wal", ec);
    return ec ? 0 : n;
  };
  AddInLogMessageText("alone", 0);
  EXPECT_EQ(walBytes(), 0u) << "a line written alone settles the file";
  qcLogKeepOpen(1);
  struct Off {
    ~Off() { qcLogKeepOpen(0); }
  } off;
  AddInLogMessageText("kept", 0);
  EXPECT_EQ(readLog(file).entries, (std::multiset<std::string>{"alone", "kept"}));
  EXPECT_GT(walBytes(), 0u) << "the kept log is not settled after each line";
  qcLogKeepOpen(0);
  EXPECT_EQ(walBytes(), 0u);
  EXPECT_EQ(readLog(file).entries, (std::multiset<std::string>{"alone", "kept"}));
}

// The log keeps a history: documents last changed before the cut are removed for good, whether the log is
// kept open or not, and those changed since stay.
TEST_F(StatsTest, ALogPurgeRemovesTheDocumentsChangedBeforeItsCut) {
  const std::string file = data_ + "/log.qsf";
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept open" : "opened per write");
    const KeptLog keptLog(kept);
    // Written ten days ago on the platform's clock, the file made then too (a file's changes never go back).
    ::setenv("QUILLO_CLOCK_OFFSET", std::to_string(-10 * 86400).c_str(), 1);
    ASSERT_EQ(quillo::admin::CreateDatabase(file, "Log", ""), 0u);
    std::vector<QNOTEID> old;
    QDBHANDLE h = 0;
    ASSERT_EQ(QSFDbOpen(file.c_str(), &h), 0);
    for (int i = 0; i < 250; ++i) {  // more than a batch
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteCreate(h, &n), 0);
      QSFItemSetText(n, "Form", "Session", 0xFFFF);
      QSFItemSetText(n, "Events", "old", 0xFFFF);
      ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
      old.push_back(0);
      qcNoteHeaderGet(n, QHDR_ID, &old.back());
      QSFnoteClose(n);
    }
    QSFDbClose(h);
    ::unsetenv("QUILLO_CLOCK_OFFSET");
    TIMEDATE now;
    qcTimeNow(&now);
    AddInLogMessageText("a line of today", 0);
    ASSERT_EQ(
        quillo::admin::writeLogDocument(file, "Session", {{"Events", quillo::admin::ItemValue::text("new")}}),
        0);
    TIMEDATE cut = now;
    ASSERT_EQ(qcTimeShift(&cut, 0, 0, 0, -7, 0, 0), 0);
    EXPECT_EQ(quillo::admin::purgeLogDocuments(file, cut), old.size());
    LogContents left = readLog(file);
    EXPECT_EQ(left.sessions, (std::multiset<std::string>{"new"}));
    EXPECT_EQ(left.entries, (std::multiset<std::string>{"a line of today"}));
    ASSERT_EQ(QSFDbOpen(file.c_str(), &h), 0);
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(h, old.front(), QOPEN_STUB, &n), QERR_NOTE_INVALID) << "no stub is left";
    QSFDbClose(h);
    EXPECT_EQ(quillo::admin::purgeLogDocuments(file, cut), 0u);
    std::filesystem::remove(file);
  }
}

// The server's own thread purges on the platform's clock: with that clock a day past the history (7 days by
// default), what was written today has gone, what is younger than the history stays.
TEST_F(StatsTest, TheLogHistoryFollowsThePlatformsClock) {
  const std::string file = data_ + "/log.qsf";
  quillo::admin::keepLogOpen(true);
  AddInLogMessageText("written today", 0);
  ASSERT_EQ(
      quillo::admin::writeLogDocument(file, "Session", {{"Events", quillo::admin::ItemValue::text("today")}}),
      0);
  QNOTEID young = 0;
  ASSERT_EQ(quillo::admin::WriteDocument(file, "Session",
                                         {{"Events", quillo::admin::ItemValue::text("young")}}, &young),
            0);
  TIMEDATE soon;
  qcTimeNow(&soon);
  ASSERT_EQ(qcTimeShift(&soon, 0, 0, 0, 2, 0, 0), 0);
  ASSERT_EQ(quillo::admin::SetNoteTimes(file, young, soon, soon), 0);
  ::setenv("QUILLO_CLOCK_OFFSET", std::to_string(8 * 86400).c_str(), 1);
  struct Off {
    ~Off() {
      quillo::admin::keepLogHistory(false);
      quillo::admin::keepLogOpen(false);
      ::unsetenv("QUILLO_CLOCK_OFFSET");
    }
  } off;
  quillo::admin::keepLogHistory(true, {file});
  LogContents left;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = readLog(file);
    // the purge's transactions may remove the sessions before the log's entries
  } while ((left.sessions.size() != 1 || !left.entries.empty()) &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(left.sessions, (std::multiset<std::string>{"young"}));
  EXPECT_TRUE(left.entries.empty());
}

// Console requests that repeat the one before of the same user on the same day count in its document; any
// other request, user or day has a document of its own. Whether the log is kept open or not, a document that
// another writer saved between two repeats counts on from what that writer saved.
TEST_F(StatsTest, RepeatedConsoleRequestsCountInOneSessionDocument) {
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept open" : "opened per write");
    const KeptLog keptLog(kept);
    const std::string file = data_ + (kept ? "/kept.qsf" : "/log.qsf");
    ASSERT_EQ(quillo::admin::CreateDatabase(file, "Log", ""), 0u);
    TIMEDATE t;
    qcTimeNow(&t);
    TIMEDATE tomorrow = t;
    ASSERT_EQ(qcTimeShift(&tomorrow, 0, 0, 0, 1, 0, 0), 0);
    auto request = [&](const std::string& user, const std::string& command, const TIMEDATE& at) {
      const std::string events = "Console command: " + command;
      EXPECT_EQ(quillo::admin::writeSessionDocument(file, user, events,
                                                    {{"UserName", quillo::admin::ItemValue::text(user)},
                                                     {"FinishTime", quillo::admin::ItemValue::time(at)},
                                                     {"Events", quillo::admin::ItemValue::text(events)}},
                                                    at),
                0);
    };
    for (int i = 0; i < 5; ++i) request("CN=Ann/O=Test", "show server", t);
    request("CN=Bob/O=Test", "show server", t);
    // Another writer counts 20 more in Ann's document.
    {
      quillo::DbHandle db;
      ASSERT_EQ(QSFDbOpen(file.c_str(), db.put()), 0);
      QNOTEID annId = 0;
      hvtest::forEachDoc(file, [&](QNOTEHANDLE n) {
        if (hvtest::itemText(n, "UserName") == "CN=Ann/O=Test") qcNoteHeaderGet(n, QHDR_ID, &annId);
      });
      ASSERT_NE(annId, 0u);
      quillo::NoteHandle n;
      ASSERT_EQ(QSFNoteOpen(db.get(), annId, 0, n.put()), 0);
      double repeats = 25;
      ASSERT_EQ(QSFItemSetNumber(n.get(), "Repeats", &repeats), 0);
      ASSERT_EQ(QSFNoteUpdate(n.get(), 0), 0);
    }
    for (int i = 0; i < 3; ++i) request("CN=Ann/O=Test", "show server", t);  // Bob's came between: not Ann's
    request("CN=Ann/O=Test", "show tasks", t);
    request("CN=Ann/O=Test", "show server", t);
    request("CN=Ann/O=Test", "show server", tomorrow);
    std::vector<std::string> documents;
    hvtest::forEachDoc(file, [&](QNOTEHANDLE n) {
      double repeats = 1;
      QSFItemGetNumber(n, "Repeats", &repeats);
      TIMEDATE finish{};
      QSFItemGetTime(n, "FinishTime", &finish);
      documents.push_back(hvtest::itemText(n, "UserName") + " " + hvtest::itemText(n, "Events") + " x" +
                          std::to_string(static_cast<int>(repeats)) +
                          (qcTimeCompare(&finish, &tomorrow) == 0 ? " tomorrow" : ""));
    });
    EXPECT_EQ(documents, (std::vector<std::string>{
                             "CN=Ann/O=Test Console command: show server x28",
                             "CN=Bob/O=Test Console command: show server x1",
                             "CN=Ann/O=Test Console command: show tasks x1",
                             "CN=Ann/O=Test Console command: show server x1",
                             "CN=Ann/O=Test Console command: show server x1 tomorrow",
                         }));
  }
}

}  // namespace
