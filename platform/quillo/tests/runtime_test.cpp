// Runtime: settings file, identity, translation with a native set other than UTF-8, status texts, memory
// handles, ID tables and the dispatch point.
#include <gtest/gtest.h>

#include <quillo/ocppq801.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "os/env.h"
#include "runtime/dispatch.h"
#include "runtime/runtime.h"
#include "store_fixture.h"

namespace {

class RuntimeTest : public qtest::StoreTest {};

TEST_F(RuntimeTest, SettingsReadWriteKeepOtherLines) {
  char buf[256];
  EXPECT_TRUE(OSGetEnvironmentString("servername", buf, sizeof buf));
  EXPECT_STREQ(buf, "Alpha/Acme");
  EXPECT_FALSE(OSGetEnvironmentString("Nothing", buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  OSSetEnvironmentVariable("$hvServerName", "Alpha");
  OSSetEnvironmentVariable("Empty", "");
  EXPECT_TRUE(OSGetEnvironmentString("$HVSERVERNAME", buf, sizeof buf));
  EXPECT_STREQ(buf, "Alpha");
  EXPECT_TRUE(OSGetEnvironmentString("Empty", buf, sizeof buf));  // an empty value counts as set
  OSSetEnvironmentVariable("$hvServerName", "Beta");
  OSSetEnvironmentVariable("Empty", nullptr);
  EXPECT_FALSE(OSGetEnvironmentString("Empty", buf, sizeof buf));
  std::ifstream in(ini_);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "[Quillo]\nDirectory=" + data_ +
                     "\nServerName=Alpha/Acme\nDbBusyTimeout=20000\n$hvServerName=Beta\n");
  // a change made by another writer is seen
  std::ofstream(ini_, std::ios::app) << "Late =  value  \r\n";
  EXPECT_TRUE(OSGetEnvironmentString("late", buf, sizeof buf));
  EXPECT_STREQ(buf, "value");
  char dir[QMAXPATH];
  EXPECT_EQ(OSGetDataDirectory(dir), data_.size());
  EXPECT_EQ(quillo::rt::identity(), "CN=Alpha/O=Acme");
}

// Within a scope a thread looks at the file once: another writer's change shows after the scope, this
// process's own at once, and other threads are not held to the scope's view.
TEST_F(RuntimeTest, ASettingsScopeLooksAtTheFileOnce) {
  namespace rt = quillo::rt;
  auto appendLine = [&](const std::string& line) { std::ofstream(ini_, std::ios::app) << line << "\n"; };
  {
    rt::SettingsScope outer;
    EXPECT_FALSE(rt::setting("Outside"));
    appendLine("Outside=1");
    {
      rt::SettingsScope inner;  // nested: still the outer scope's view
      EXPECT_FALSE(rt::setting("Outside"));
    }
    EXPECT_FALSE(rt::setting("Outside"));
    std::optional<std::string> seenByOther;
    std::thread([&] { seenByOther = rt::setting("Outside"); }).join();
    EXPECT_EQ(seenByOther, "1");
    const std::string own = "2";
    EXPECT_TRUE(rt::setSetting("Own", &own));
    EXPECT_EQ(rt::setting("Own"), "2");
  }
  EXPECT_EQ(rt::setting("Outside"), "1");
  {
    rt::SettingsScope next;  // a new scope looks again
    appendLine("Later=3");
    EXPECT_EQ(rt::setting("Later"), "3");
  }
}

// Every writer's variable survives, whether the writers are threads of one process or processes, and the
// lines that the runtime needs to start are never lost.
TEST_F(RuntimeTest, ConcurrentWritersKeepEveryVariable) {
  constexpr int kWriters = 4, kEach = 150;
  auto name = [](int w, int i) { return "W" + std::to_string(w) + "_" + std::to_string(i); };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([w, &name] {
      for (int i = 0; i < kEach; ++i) OSSetEnvironmentVariable(name(w, i).c_str(), "t");
    });
  for (auto& t : threads) t.join();
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        std::string v = "p";
        ok = quillo::rt::SettingsFile::write(ini_, "P" + name(w, i), &v) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto lines = quillo::rt::SettingsFile::readLines(ini_);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 4u + 2 * kWriters * kEach);
  EXPECT_EQ(lines->front(), "[Quillo]");
  EXPECT_EQ(quillo::rt::SettingsFile::valueIn(*lines, "Directory"), data_);
  EXPECT_EQ(quillo::rt::SettingsFile::valueIn(*lines, "ServerName"), "Alpha/Acme");
  int missing = 0;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) {
      missing += quillo::rt::SettingsFile::valueIn(*lines, name(w, i)) != "t";
      missing += quillo::rt::SettingsFile::valueIn(*lines, "P" + name(w, i)) != "p";
    }
  EXPECT_EQ(missing, 0);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(rootPath(), ec))
    EXPECT_EQ(e.path().filename().string().find("quillo.ini.tmp"), std::string::npos) << e.path();
}

// A name or value that would bring lines or sections of its own into the file is refused, and the file stays
// as it was.
// Another writer's change is seen at the next look, however it is made: in place, at once and with the
// size the file had (within one tick of the file's clock), by a file put in its place, or by a new file after
// the old one was removed; and each way again after the others.
TEST_F(RuntimeTest, AnotherWritersChangeIsSeenAtTheNextLookWhateverTheWayItIsMade) {
  namespace rt = quillo::rt;
  namespace fs = std::filesystem;
  const std::string base = [&] {
    std::ifstream in(ini_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  auto inPlace = [&](const std::string& text) { std::ofstream(ini_, std::ios::trunc) << text; };
  auto replaced = [&](const std::string& text) {
    std::ofstream(ini_ + ".new") << text;
    fs::rename(ini_ + ".new", ini_);
  };
  auto recreated = [&](const std::string& text) {
    fs::remove(ini_);
    std::ofstream(ini_) << text;
  };
  struct Way {
    const char* name;
    std::function<void(const std::string&)> write;
  } ways[] = {{"in place", inPlace}, {"replaced", replaced}, {"recreated", recreated}};
  int round = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (const Way& w : ways) {
      // two values of one size, one right after the other
      for (const char* v : {"a", "b"}) {
        w.write(base + "Changed=" + std::to_string(round) + v + "\n");
        EXPECT_EQ(rt::setting("Changed"), std::to_string(round) + v) << w.name;
      }
      ++round;
    }
}

// Threads that look at once, each right after a writer's change: every one of them sees it, including those
// that find what the kernel told already taken by another.
TEST_F(RuntimeTest, EveryThreadSeesAChangeMadeBeforeItsLook) {
  namespace rt = quillo::rt;
  std::ifstream in(ini_);
  const std::string base((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr int kThreads = 6, kRounds = 200;
  std::atomic<int> written{-1}, stale{0};
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();  // the change is made
        if (rt::setting("Round") != std::to_string(written.load())) ++stale;
        sync.arrive_and_wait();
      }
    });
  for (int r = 0; r < kRounds; ++r) {
    std::ofstream(ini_, std::ios::trunc) << base << "Round=" << r << "\n";
    written = r;
    sync.arrive_and_wait();
    sync.arrive_and_wait();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale, 0);
}

TEST_F(RuntimeTest, SettingsRefuseNamesAndValuesThatAddLines) {
  auto before = quillo::rt::SettingsFile::readLines(ini_);
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"A", "1\nDirectory=/tmp"}, {"A", "1\r"}, {"A\nB", "1"}, {"[Other]", "1"}, {"X]", "1"},
      {"Directory=x", "1"},       {"; c", "1"}, {" ", "1"},
  };
  for (const auto& c : cases) {
    std::string v = c.value;
    EXPECT_FALSE(quillo::rt::SettingsFile::writable(c.name, &v)) << c.name;
    EXPECT_FALSE(qcEnvironmentVariableWritable(c.name, c.value)) << c.name;
    EXPECT_FALSE(quillo::rt::SettingsFile::write(ini_, c.name, &v)) << c.name;
    OSSetEnvironmentVariable(c.name, c.value);
    OQQuilloSession session;
    EXPECT_EQ(session.SetEnvironmentString(c.name, c.value), OQ_ERR_BAD_ARG) << c.name;
  }
  EXPECT_EQ(quillo::rt::SettingsFile::readLines(ini_), before);
  std::string ok = "a [b] = c";  // brackets and '=' are ordinary in a value
  EXPECT_TRUE(qcEnvironmentVariableWritable("Plain_Name$", ok.c_str()));
  EXPECT_TRUE(quillo::rt::SettingsFile::write(ini_, "Plain_Name$", &ok));
  char buf[64];
  EXPECT_TRUE(OSGetEnvironmentString("plain_name$", buf, sizeof buf));
  EXPECT_STREQ(buf, "a [b] = c");
}

TEST_F(RuntimeTest, StartNeedsSettingsAndDirectory) {
  qcRuntimeTerm();
  EXPECT_EQ(qcRuntimeInit((rootPath() + "/none.ini").c_str()), QERR_NOEXIST);
  std::string ini = rootPath() + "/nodir.ini";
  std::ofstream(ini) << "[Quillo]\nServerName=X\n";
  EXPECT_EQ(qcRuntimeInit(ini.c_str()), QERR_NOEXIST);
  ASSERT_EQ(qcRuntimeInit(ini_.c_str()), 0);
  ASSERT_EQ(qcRuntimeInit(nullptr), 0);  // only counts
  EXPECT_EQ(qcRuntimeTerm(), 0);
  QMEMHANDLE h;
  ASSERT_EQ(qcMemAlloc(8, &h), 0);
  ASSERT_EQ(qcRuntimeTerm(), 0);  // the last one closes every handle
  EXPECT_EQ(qcMemLock(h), nullptr);
  ASSERT_EQ(qcRuntimeInit(ini_.c_str()), 0);
}

// What a thread-local's destructor found of the runtime after the thread's own copy of the settings was
// destroyed: it runs there as a program's exit handlers and static destructors run in the main thread.
struct SeenAtThreadEnd {
  std::string setting, dataDir;
  QSTATUS closed = 1;
};
struct AtThreadEnd {
  QDBHANDLE db = 0;
  SeenAtThreadEnd* seen = nullptr;
  ~AtThreadEnd() {
    if (!seen) return;
    char buf[QMAXPATH] = {};
    if (OSGetEnvironmentString("ServerName", buf, sizeof buf)) seen->setting = buf;
    if (OSGetDataDirectory(buf)) seen->dataDir = buf;
    seen->closed = QSFDbClose(db);  // reads settings as it keeps the handle's connection
  }
};
thread_local AtThreadEnd tAtEnd;

TEST_F(RuntimeTest, TheRuntimeServesCodeThatRunsAfterTheThreadsLocals) {
  QDBHANDLE db = createAndOpen("late.qsf");
  addDoc(db, {{"Form", "Memo"}});
  qcDbClose(db);
  SeenAtThreadEnd seen;
  std::thread([&] {
    tAtEnd.seen = &seen;  // made first, so destroyed after what the runtime makes in this thread
    EXPECT_EQ(QSFDbOpen("late.qsf", &tAtEnd.db), 0);
  }).join();
  EXPECT_EQ(seen.setting, "Alpha/Acme");
  EXPECT_EQ(seen.dataDir, data_);
  EXPECT_EQ(seen.closed, 0);
  ASSERT_EQ(QSFDbOpen("late.qsf", &db), 0);
  EXPECT_EQ(qcDbClose(db), 0);
}

TEST_F(RuntimeTest, TranslateWithLatin1NativeSet) {
  ASSERT_EQ(os::env::set("QUILLO_NATIVE_CHARSET", "ISO-8859-1"), 0u);
  const char native[] =
      "Gr\xFC\xDF"
      "e";  // "Grüße" in ISO-8859-1
  char utf8[32], back[32];
  uint16_t n = OSTranslate(OS_TRANSLATE_NATIVE_TO_QUILLO, native, 0xFFFF, utf8, sizeof utf8);
  EXPECT_EQ(std::string(utf8, n),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  // the text survives the store in the platform set and comes back as it was
  QDBHANDLE db = createAndOpen("latin.qsf");
  QNOTEID id = addDoc(db, {{"Name", std::string(utf8, n)}});
  QNOTEHANDLE note;
  ASSERT_EQ(QSFNoteOpen(db, id, 0, &note), 0);
  std::string stored = text(note, "Name");
  QSFnoteClose(note);
  qcDbClose(db);
  n = OSTranslate(OS_TRANSLATE_QUILLO_TO_NATIVE, stored.c_str(), static_cast<uint16_t>(stored.size()), back,
                  sizeof back);
  EXPECT_EQ(std::string(back, n), native);
  // unrepresentable characters become '?'; outputs are cut to their size
  n = OSTranslate(OS_TRANSLATE_QUILLO_TO_NATIVE, "a\xE2\x82\xAC", 0xFFFF, back, sizeof back);
  EXPECT_STREQ(back, "a?");
  char tiny[3];
  EXPECT_EQ(OSTranslate(OS_TRANSLATE_NATIVE_TO_QUILLO, native, 0xFFFF, tiny, sizeof tiny), 2);
  EXPECT_EQ(OSTranslate(7, native, 0xFFFF, tiny, sizeof tiny), 0);
}

TEST_F(RuntimeTest, StatusTexts) {
  char buf[128];
  struct Case {
    QSTATUS code;
    const char* text;
  } cases[] = {{259, "File does not exist"},
               {0x4103, "File does not exist"},
               {572, "No documents were found"},
               {0x49B3, "Command accepted; no reply"},
               {1234, "Error 0x04D2"}};
  for (const auto& c : cases) {
    EXPECT_EQ(OSLoadString(0, c.code, buf, sizeof buf), std::strlen(c.text));
    EXPECT_STREQ(buf, c.text);
  }
  EXPECT_EQ(OSLoadString(5, 259, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(RuntimeTest, NetworkPaths) {
  char out[QMAXPATH], port[QMAXPATH], server[QMAXPATH], file[QMAXPATH];
  ASSERT_EQ(OSPathNetConstruct("TCPIP", "Alpha/Acme", "names.qsf", out), 0);
  EXPECT_STREQ(out, "TCPIP!!Alpha/Acme!!names.qsf");
  ASSERT_EQ(OSPathNetConstruct("TCPIP", nullptr, "names.qsf", out), 0);
  EXPECT_STREQ(out, "names.qsf");
  EXPECT_EQ(OSPathNetConstruct(nullptr, "s", std::string(300, 'f').c_str(), out), QERR_TOO_LARGE);
  ASSERT_EQ(OSPathNetParse("Alpha!!dir/x.qsf", port, server, file), 0);
  EXPECT_STREQ(port, "");
  EXPECT_STREQ(server, "Alpha");
  EXPECT_STREQ(file, "dir/x.qsf");
  EXPECT_EQ(OSPathNetParse("a!!b!!c!!d", port, nullptr, nullptr), QERR_BAD_NETPATH);
  EXPECT_EQ(OSPathNetParse("!!file", nullptr, nullptr, file), QERR_BAD_NETPATH);
  // Of three parts the first is a port: a name of the "Ports" setting or a number, never a server.
  struct Three {
    const char* path;
    QSTATUS status;
    const char* port;
  } three[] = {{"tcpip!!Alpha!!x.qsf", 0, "tcpip"},
               {"1352!!Alpha!!x.qsf", 0, "1352"},
               {"CN=Near/O=Test!!CN=Far/O=Test!!x.qsf", QERR_BAD_NETPATH, ""},
               {"nonsense!!Alpha!!x.qsf", QERR_BAD_NETPATH, ""},
               {"123456!!Alpha!!x.qsf", QERR_BAD_NETPATH, ""}};
  for (const auto& c : three) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OSPathNetParse(c.path, port, server, file), c.status);
    EXPECT_STREQ(port, c.port);
    EXPECT_STREQ(server, c.status ? "" : "Alpha");
  }
  EXPECT_NE(OSGetThreadID(), 0u);
}

TEST_F(RuntimeTest, IdTablesAreOrderedSetsFreedAsMemory) {
  QHANDLE t;
  EXPECT_EQ(IDCreateTable(8, &t), QERR_BAD_ARG);
  ASSERT_EQ(IDCreateTable(4, &t), 0);
  QBOOL ins = 0;
  for (QNOTEID id : {12u, 4u, 0x80000008u, 8u}) IDInsert(t, id, &ins);
  IDInsert(t, 4, &ins);
  EXPECT_FALSE(ins);
  EXPECT_EQ(qcIdTableCount(t), 4u);
  std::vector<QNOTEID> seen;
  auto walk = [](void* ctx, QNOTEID id) -> QSTATUS {
    auto* v = static_cast<std::vector<QNOTEID>*>(ctx);
    v->push_back(id);
    return 0;
  };
  ASSERT_EQ(IDEnumerate(t, walk, &seen), 0);
  EXPECT_EQ(seen, (std::vector<QNOTEID>{4, 8, 12, 0x80000008u}));
  QBOOL del = 0;
  ASSERT_EQ(IDDelete(t, 8, &del), 0);
  EXPECT_TRUE(del);
  ASSERT_EQ(IDDeleteAll(t), 0);
  EXPECT_EQ(qcIdTableCount(t), 0u);
  qcMemFree(t);
  EXPECT_EQ(IDInsert(t, 4, &ins), QERR_BAD_HANDLE);
  EXPECT_EQ(qcIdTableCount(0), 0u);
}

QSTATUS refuseOpen(QEXTRECORD* rec) {
  return rec->eventId == QEVT_DBOPEN ? 4242 : QERR_EM_CONTINUE;
}
int afterCalls = 0;
QSTATUS countAfter(QEXTRECORD* rec) {
  if (rec->kind == 1 && rec->status == QERR_NOEXIST) ++afterCalls;
  return 0;
}

TEST_F(RuntimeTest, DispatchRunsBeforeAndAfterCallbacks) {
  QDBHANDLE h = 0;
  QHANDLE r1 = quillo::rt::addRegistration(QEVT_DBOPEN, QEXT_BEFORE, refuseOpen, 1);
  EXPECT_EQ(QSFDbOpen("missing.qsf", &h), 4242);  // not performed: the callback's status is the result
  ASSERT_TRUE(quillo::rt::removeRegistration(r1));
  QHANDLE r2 = quillo::rt::addRegistration(QEVT_DBOPEN, QEXT_AFTER, countAfter, 2);
  EXPECT_EQ(QSFDbOpen("missing.qsf", &h), QERR_NOEXIST);
  EXPECT_EQ(afterCalls, 1);
  quillo::rt::removeRegistration(r2);
  EXPECT_EQ(QSFDbOpen("missing.qsf", &h), QERR_NOEXIST);
  EXPECT_EQ(afterCalls, 1);
}

// A callback that, during its own call, deregisters itself, registers another and makes a nested hooked call:
// the walk that called it goes on over the registrations it started with, the nested call sees the new ones.
QHANDLE selfId = 0, addedId = 0;
int selfCalls = 0, addedCalls = 0;
QSTATUS countAdded(QEXTRECORD* rec) {
  if (rec->kind == 1) ++addedCalls;
  return 0;
}
std::atomic<int> churnCalls{0};
QSTATUS countChurn(QEXTRECORD* rec) {
  if (rec->kind == 1) churnCalls.fetch_add(1);
  return 0;
}
QSTATUS replaceSelf(QEXTRECORD* rec) {
  if (rec->kind != 1) return 0;
  ++selfCalls;
  quillo::rt::removeRegistration(selfId);
  addedId = quillo::rt::addRegistration(QEVT_DBOPEN, QEXT_AFTER, countAdded, quillo::rt::newRecursionId());
  QDBHANDLE h = 0;
  QSFDbOpen("missing.qsf", &h);  // nested: reaches the added callback only
  return 0;
}

TEST_F(RuntimeTest, DispatchFollowsChangesMadeByItsOwnCallbacks) {
  selfId = quillo::rt::addRegistration(QEVT_DBOPEN, QEXT_AFTER, replaceSelf, quillo::rt::newRecursionId());
  QDBHANDLE h = 0;
  EXPECT_EQ(QSFDbOpen("missing.qsf", &h), QERR_NOEXIST);
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(addedCalls, 1);  // the nested call
  EXPECT_EQ(QSFDbOpen("missing.qsf", &h), QERR_NOEXIST);
  EXPECT_EQ(selfCalls, 1) << "deregistered";
  EXPECT_EQ(addedCalls, 2);
  ASSERT_TRUE(quillo::rt::removeRegistration(addedId));
}

std::atomic<int> concurrentCalls{0};
QSTATUS countConcurrent(QEXTRECORD* rec) {
  if (rec->kind == 1) concurrentCalls.fetch_add(1);
  return 0;
}

// Calls on several threads while registrations come and go: a registration that stays is called by every
// call made after it was added, and none is called once its removal has returned.
TEST_F(RuntimeTest, DispatchUnderConcurrentRegistrationChanges) {
  const QHANDLE stays =
      quillo::rt::addRegistration(QEVT_DBOPEN, QEXT_AFTER, countConcurrent, quillo::rt::newRecursionId());
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      while (!stop) {
        QDBHANDLE h = 0;
        QSFDbOpen("missing.qsf", &h);
        calls.fetch_add(1);
      }
    });
  for (int i = 0; i < 200; ++i) {
    QHANDLE r =
        quillo::rt::addRegistration(QEVT_DBOPEN, QEXT_AFTER, countChurn, quillo::rt::newRecursionId());
    ASSERT_TRUE(quillo::rt::removeRegistration(r));
  }
  stop = true;
  for (auto& t : callers) t.join();
  ASSERT_TRUE(quillo::rt::removeRegistration(stays));
  const int seen = concurrentCalls.load();
  EXPECT_EQ(seen, calls.load());
  QDBHANDLE h = 0;
  QSFDbOpen("missing.qsf", &h);
  EXPECT_EQ(concurrentCalls.load(), seen) << "called after its removal";
}

}  // namespace
