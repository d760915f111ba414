// serverlog: server-log lines into the "Events" documents of log.qsf and the console transcript socket.
// A logged text is data: it is never used as a format.
#include <quillo/nquillo.h>
#include <quillo/qhandles.h>
#include <quillo/qnames.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "admin/groupcommit.h"
#include "admin/serverlog.h"
#include "admin/statefile.h"
#include "names/names.h"
#include "os/fd.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/store.h"
#include "store/values.h"
#include "time/qtime.h"

using namespace quillo;

namespace {

constexpr const char* kLogDb = "log.qsf";
constexpr int kAttempts = 20;

std::string timeText(const TIMEDATE& t) {
  char buf[80] = {};
  uint16_t len = 0;
  if (ConvertTIMEDATEToText(nullptr, nullptr, &t, buf, sizeof buf, &len)) return {};
  return std::string(buf, len);
}

int localDay(const TIMEDATE& t) {
  QTIME f{};
  f.td = t;
  if (qcTimeDateToFields(&f)) return -1;
  return f.year * 10000 + f.month * 100 + f.day;
}

// ---- the log databases kept open --------------------------------------------------------------------------

struct KeptLog {
  QDBHANDLE h = 0;
  uint64_t fileId = 0;
};

// One batch's transactions, one per file, begun when its first job asks for the file.
struct Burst {
  struct Open {
    QDBHANDLE h = 0;
    bool temporary = false;  // opened while the files are not kept: closed after the commit
    QSTATUS begun = 0;
    std::vector<size_t> jobs;
  };
  std::map<std::string, Open> files;
  size_t job = 0;
  // Repeats of a user's last console request, counted in its Session document once for the burst, at its
  // end: a burst of the same request from many threads updates the document once, not once each.
  struct Repeat {
    QDBHANDLE db = 0;
    std::string key, events;
    int day = 0;
    double count = 0;
    TIMEDATE finish{};
    const admin::Items* items = nullptr;  // the last one's: written anew should the document be gone
    bool keep = false;                    // on a kept handle: its document may stay open
    std::vector<size_t> jobs;
  };
  std::map<std::pair<std::string, QNOTEID>, Repeat> repeats;  // by file and document
};

// Copies the write-ahead logs of the kept files into the files on a thread of its own, a moment after their
// commits: a commit never waits for the copy and its syncs. A commit is as durable as before, since it is in
// the log when its call returns. A log starts again from its beginning only when a write begins with all of
// it copied, which steady writes never leave room for: once a log has grown past kCatchUp frames, the rest is
// copied holding the writers' lock, a few frames and the syncs, so that the next write starts it again.
class Checkpointer {
 public:
  static constexpr auto kDelay = std::chrono::milliseconds(50);
  static constexpr int kCatchUp = 1000;

  explicit Checkpointer(std::mutex& writers) : writers_(writers) {}

  void start() {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    pid_ = ::getpid();
    thread_ = std::thread([this] { run(); });
  }
  // Stops after checkpointing what is pending. Not to be called holding the writers' lock.
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (!running()) return;
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void committed(const std::string& path) {
    {
      std::lock_guard lk(mu_);
      if (!running() || !dirty_.insert(path).second || dirty_.size() > 1) return;
    }
    cv_.notify_all();
  }

 private:
  // A forked child has not got the thread: it neither queues work for it nor joins it.
  bool running() const { return thread_.joinable() && pid_ == ::getpid(); }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !dirty_.empty(); });
      // The commits of the next moment go into the same checkpoint.
      cv_.wait_for(lk, kDelay, [&] { return stop_; });
      std::set<std::string> paths;
      paths.swap(dirty_);
      const bool last = stop_;
      lk.unlock();
      for (const auto& p : paths)
        if (checkpoint(p) > kCatchUp) {
          std::lock_guard w(writers_);
          checkpoint(p);
        }
      lk.lock();
      if (last) return;
    }
  }
  // The frames in the file's log after a passive checkpoint; -1 when it could not be done.
  static int checkpoint(const std::string& path) {
    sqlite3* c = nullptr;
    int frames = -1;
    // The read of the schema version opens the log, which a checkpoint needs.
    if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
            SQLITE_OK &&
        sqlite3_exec(c, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr) != SQLITE_OK)
      frames = -1;
    sqlite3_close_v2(c);
    return frames;
  }

  std::mutex& writers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  pid_t pid_ = 0;
  bool stop_ = false;
  std::set<std::string> dirty_;
};

constexpr size_t kMaxSessions = 1024;
constexpr size_t kPurgeBatch = 100;

struct Writer {
  // The last console request of a user in a log file, whose document a repeat counts in.
  struct Session {
    std::string events;
    int day;
    QNOTEID id;
    // The document as this process saved it last, on the kept handle `db`, used only by the committing
    // caller: a repeat counted in it is saved without reading the document again.
    QDBHANDLE db = 0;
    std::shared_ptr<quillo::NoteHandle> note;
  };
  std::atomic<bool> keep{false};
  std::mutex mu;  // the kept handles: held by the committing caller and by keepLogOpen
  Checkpointer checkpoints{mu};
  std::map<std::string, KeptLog> kept;
  // Console requests come from many clients at once, each waiting for its Session document: the next
  // burst waits up to this long for as many of them as the last one had.
  admin::GroupCommit commits{std::chrono::microseconds(300)};
  // The document each (file, form) appended to last, so that an append need not walk the file.
  std::mutex currentMu;
  std::map<std::pair<std::string, std::string>, QNOTEID> current;
  std::map<std::string, Session> sessions;  // by file and user, under currentMu
};

Writer& writer() {
  static Writer* w = new Writer;  // lives as long as the process: threads may still log while it exits
  return *w;
}

thread_local Burst* tBurst = nullptr;

// Closes the documents kept open on the handle `db` (0: on every handle), before it closes or when what they
// hold may not be what the file has (a commit that failed); the caller holds writer().mu.
void dropKeptNotes(QDBHANDLE db) {
  Writer& w = writer();
  std::lock_guard lk(w.currentMu);
  for (auto& [key, s] : w.sessions)
    if (!db || s.db == db) {
      s.note.reset();
      s.db = 0;
    }
}

QSTATUS openLog(const std::string& path, bool create, QDBHANDLE& h) {
  QSTATUS st = QSFDbOpen(path.c_str(), &h);
  if (st == QERR_NOEXIST && create) {
    st = QSFDbCreate(path.c_str(), 0xFF01, 0);
    if (st && st != QERR_EXISTS) return st;
    st = QSFDbOpen(path.c_str(), &h);
  }
  return st;
}

// The handle of the file in the burst this thread commits, in its transaction; the caller holds writer().mu.
QSTATUS burstHandle(const std::string& path, bool create, QDBHANDLE& out) {
  Writer& w = writer();
  Burst::Open& o = tBurst->files[path];
  o.jobs.push_back(tBurst->job);
  if (o.h || o.begun) {
    out = o.h;
    return o.begun;
  }
  uint64_t id = store::fileIdentity(path);
  auto k = w.kept.find(path);
  if (k != w.kept.end() && (!id || k->second.fileId != id)) {  // deleted or replaced since
    dropKeptNotes(k->second.h);
    QSFDbClose(k->second.h);
    w.kept.erase(k);
    k = w.kept.end();
  }
  QSTATUS st = 0;
  if (k != w.kept.end()) {
    o.h = k->second.h;
  } else {
    if ((o.begun = openLog(path, create, o.h))) return o.begun;
    if (w.keep) {
      w.kept[path] = {o.h, store::fileIdentity(path)};
      // A kept file is checkpointed by the checkpointer, not by the commit that fills the log. Each write
      // of a burst is a savepoint, whose journal would go to a temporary file once past 64 KB.
      if (auto db = store::findDbFile(o.h, st)) {
        db->run("PRAGMA wal_autocheckpoint=0");
        db->run("PRAGMA temp_store=MEMORY");
      }
    } else {
      o.temporary = true;
    }
  }
  auto db = store::findDbFile(o.h, st);
  o.begun = db ? db->run("BEGIN IMMEDIATE") : st;
  out = o.h;
  return o.begun;
}

// The repeats a burst counted in a Session document, into it; a document gone meanwhile is written anew with
// them, as the first of them would have written it.
void countRepeats(QNOTEID id, const Burst::Repeat& r, std::vector<QSTATUS>& status) {
  Writer& w = writer();
  std::shared_ptr<quillo::NoteHandle> note;
  {
    std::lock_guard lk(w.currentMu);
    if (auto it = w.sessions.find(r.key);
        it != w.sessions.end() && it->second.id == id && it->second.db == r.db)
      note = it->second.note;
  }
  // The kept document is read again only when another writer saved it since (a conflict).
  for (bool again = true; again;) {
    again = note != nullptr;
    if (!note) {
      note = std::make_shared<quillo::NoteHandle>();
      if (QSFNoteOpen(r.db, id, 0, note->put())) break;
    }
    double repeats = 1;
    QSFItemGetNumber(note->get(), "Repeats", &repeats);
    repeats += r.count;
    QSTATUS st = QSFItemSetTime(note->get(), "FinishTime", &r.finish);
    if (!st) st = QSFItemSetNumber(note->get(), "Repeats", &repeats);
    if (!st) st = QSFNoteUpdate(note->get(), 0);
    if (!st) {
      std::lock_guard lk(w.currentMu);
      if (auto it = w.sessions.find(r.key); r.keep && it != w.sessions.end() && it->second.id == id) {
        it->second.db = r.db;
        it->second.note = std::move(note);
      }
      return;
    }
    note.reset();
    again = again && st == QERR_CONFLICT;
  }
  QNOTEID made = 0;
  QSTATUS st = admin::writeDocumentIn(r.db, "Session", *r.items, &made);
  if (!st && r.count > 1) {
    quillo::NoteHandle m;
    double repeats = r.count;
    st = QSFNoteOpen(r.db, made, 0, m.put());
    if (!st) st = QSFItemSetNumber(m.get(), "Repeats", &repeats);
    if (!st) st = QSFNoteUpdate(m.get(), 0);
  }
  std::lock_guard lk(w.currentMu);
  if (st) {
    w.sessions.erase(r.key);
    for (size_t j : r.jobs) status[j] = st;
    return;
  }
  if (w.sessions.size() >= kMaxSessions) w.sessions.clear();
  w.sessions[r.key] = Writer::Session{r.events, r.day, made};
}

void commitBurst(const std::vector<const admin::GroupCommit::Job*>& jobs, std::vector<QSTATUS>& status) {
  Writer& w = writer();
  std::lock_guard lk(w.mu);
  Burst burst;
  tBurst = &burst;
  for (size_t i = 0; i < jobs.size(); ++i) {
    burst.job = i;
    status[i] = (*jobs[i])();
  }
  for (const auto& [at, r] : burst.repeats) countRepeats(at.second, r, status);
  tBurst = nullptr;
  for (auto& [path, o] : burst.files) {
    QSTATUS st = 0;
    auto db = o.h ? store::findDbFile(o.h, st) : nullptr;
    if (db && !o.begun) {
      st = db->run("COMMIT");
      if (st) {
        db->run("ROLLBACK");
        dropKeptNotes(o.h);
      } else if (!o.temporary) {
        w.checkpoints.committed(path);
      }
    }
    if (st)
      for (size_t j : o.jobs) status[j] = st;
    if (o.temporary) QSFDbClose(o.h);
  }
}

// The file of the log database at `path`. An absolute path is resolved from its text alone, the same each
// time: a thread keeps the one it wrote to last, which is all the server's console requests write to.
QSTATUS logFile(const std::string& path, std::string& abs) {
  thread_local std::string lastPath, lastFile;
  if (!lastPath.empty() && path == lastPath) {
    abs = lastFile;
    return 0;
  }
  bool serverHandle = false;
  if (QSTATUS st = store::resolvePath(path, false, abs, serverHandle)) return st;
  if (serverHandle) return QERR_NOT_A_DB;
  if (path.front() == '/' && path.find("!!") == std::string::npos) {
    lastPath = path;
    lastFile = abs;
  }
  return 0;
}

// Runs `write` on the log database at `path` (created when missing and `create`): in the process's next
// burst while the files are kept open, else on a handle of its own.
QSTATUS withLog(const std::string& path, bool create, const std::function<QSTATUS(QDBHANDLE)>& write) {
  Writer& w = writer();
  if (!w.keep) {
    QDBHANDLE h = 0;
    QSTATUS st = openLog(path, create, h);
    if (st) return st;
    st = write(h);
    QSFDbClose(h);
    return st;
  }
  std::string abs;
  if (QSTATUS st = logFile(path, abs)) return st;
  admin::GroupCommit::Job job = [&]() -> QSTATUS {
    QDBHANDLE h = 0;
    QSTATUS st = burstHandle(abs, create, h);
    return st ? st : write(h);
  };
  // A line logged while this thread commits a burst (an extension's hook on the save) joins that burst.
  if (tBurst) return job();
  return w.commits.submit(job, commitBurst);
}

// ---- appending to the newest document -------------------------------------------------------------------

// The entries of the first item of the name, counted where they lie.
size_t entriesOf(const std::vector<store::Item>& items, std::string_view name) {
  for (const auto& it : items) {
    if (!equalFolded(it.name, name)) continue;
    store::TextEntries list;
    return list.read(it.type, it.value) ? list.size() : 0;
  }
  return 0;
}

bool isCurrent(const store::Note& n, std::string_view logForm, const std::string& server,
               const std::string& item, size_t maxEntries, int today, bool& full) {
  auto form = names::itemTexts(n.items, "Form");
  auto srv = names::itemTexts(n.items, "Server");
  if (n.row.deleted || n.row.cls != QNOTE_CLASS_DOCUMENT || form.empty() || !equalFolded(form[0], logForm) ||
      srv.empty() || !names::namesMatch(srv[0], server))
    return false;
  full = localDay(n.row.created) != today || entriesOf(n.items, item) >= maxEntries;
  return true;
}

// The newest document of the form by this server written today with room for more entries; 0 when none.
QNOTEID currentDocument(QDBHANDLE hDb, std::string_view logForm, const std::string& server,
                        const std::string& item, size_t maxEntries, int today) {
  QSTATUS st = 0;
  auto db = store::findDb(hDb, st);
  if (!db || !db->conn) return 0;
  store::ReadTx tx(*db);
  Writer& w = writer();
  auto key = std::make_pair(db->path, std::string(logForm));
  QNOTEID last = 0;
  {
    std::lock_guard lk(w.currentMu);
    if (auto c = w.current.find(key); c != w.current.end()) last = c->second;
  }
  // The document appended to last is still the newest unless another process started one after it, which
  // it does only once that one is full or of another day.
  bool full = false;
  if (store::Note n; last && !db->loadNote(last, true, false, n) &&
                     isCurrent(n, logForm, server, item, maxEntries, today, full) && !full)
    return last;
  std::vector<QNOTEID> ids;
  if (auto* p =
          db->prepare("SELECT note_id FROM note WHERE class = 1 AND deleted = 0 ORDER BY note_id DESC")) {
    store::Stmt s(p);
    while (s.step() == SQLITE_ROW) ids.push_back(static_cast<QNOTEID>(s.i64(0)));
  }
  for (QNOTEID id : ids) {
    store::Note n;
    if (db->loadNote(id, true, false, n) || !isCurrent(n, logForm, server, item, maxEntries, today, full))
      continue;
    if (full) return 0;
    std::lock_guard lk(w.currentMu);
    w.current[key] = id;
    return id;
  }
  return 0;
}

QSTATUS appendEntries(QDBHANDLE db, std::string_view logForm, const std::vector<std::string>& entries) {
  std::string server = rt::identity();
  std::string item = rt::settingLong("ServerBuild", 190) >= 173 ? "EventList" : "Events";
  size_t maxEntries = static_cast<size_t>(std::max(1L, rt::settingLong("LogDocMaxEntries", 1000)));
  TIMEDATE now;
  qcTimeNow(&now);
  QSTATUS st = 0;
  // The current document found and its list added to in one write transaction, so no other writer comes
  // between: only the list's row and the new entries' keys are written, not the whole document again, whose
  // list of up to LogDocMaxEntries lines would cost each line more than the one before.
  if (auto file = store::findDb(db, st); file && file->conn) {
    store::WriteTx tx(*file);
    if ((st = tx.status())) return st;
    if (QNOTEID id = currentDocument(db, logForm, server, item, maxEntries, localDay(now))) {
      st = store::appendToTextList(*file, id, item, entries);
      if (st == 0) return tx.commit();
      if (st != QERR_NOT_SUPPORTED) return st;
    }
  }
  st = 0;
  // Another process may save the same document between our read and our save: that save gives 520 and
  // the append starts again from the fresh note, so no line is lost.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    quillo::NoteHandle n;
    QNOTEID id = currentDocument(db, logForm, server, item, maxEntries, localDay(now));
    if (id) {
      if ((st = QSFNoteOpen(db, id, 0, n.put()))) return st;
    } else {
      if ((st = QSFNoteCreate(db, n.put()))) return st;
      QSFItemSetText(n.get(), "Form", std::string(logForm).c_str(), 0xFFFF);
      QSFItemSetText(n.get(), "Server", server.c_str(), 0xFFFF);
      QSFItemSetTime(n.get(), "StartTime", &now);
    }
    for (const auto& e : entries) {
      st = QSFItemGetTextListEntries(n.get(), item.c_str()) == 0 && !id
               ? QSFItemCreateTextList(n.get(), item.c_str(), e.c_str(), static_cast<uint16_t>(e.size()))
               : QSFItemAppendTextList(n.get(), item.c_str(), e.c_str(), static_cast<uint16_t>(e.size()), 1);
      if (st) return st;
    }
    st = QSFNoteUpdate(n.get(), 0);
    if (st == 0 && !id) {
      QSTATUS found = 0;
      auto file = store::findDb(db, found);
      QNOTEID created = 0;
      qcNoteHeaderGet(n.get(), QHDR_ID, &created);
      if (file && created) {
        std::lock_guard lk(writer().currentMu);
        writer().current[{file->path, std::string(logForm)}] = created;
      }
    }
    if (st != QERR_CONFLICT) return st;
  }
  return st;
}

// Sends datagrams on a datagram socket, to `to` unless it is connected; one the socket refuses (the writer
// behind) is dropped alone.
void sendDatagrams(int fd, const std::vector<std::string>& datagrams, const sockaddr_un* to) {
  std::vector<iovec> iov(datagrams.size());
  std::vector<mmsghdr> msgs(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) {
    iov[i] = {const_cast<char*>(datagrams[i].data()), datagrams[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_un*>(to);
    msgs[i].msg_hdr.msg_namelen = to ? sizeof *to : 0;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (size_t i = 0; i < msgs.size();) {
    int n = ::sendmmsg(fd, msgs.data() + i, static_cast<unsigned>(msgs.size() - i), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    i += n > 0 ? static_cast<size_t>(n) : 1;
  }
}

// The server's transcript lines, sent to the writer by a thread of their own: those that come within
// kGather of the first are sent together, so that the writer wakes once for them and the threads that log
// wake neither it nor, but for the first line of a moment, the sender.
class TranscriptSender {
 public:
  static constexpr auto kGather = std::chrono::milliseconds(1);
  static constexpr size_t kMostPending = 4 << 20;  // bytes; beyond, lines are dropped as a full socket does

  bool start(const std::string& socketPath) {
    stop();
    sockaddr_un addr{};
    if (socketPath.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    os::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::lock_guard lk(mu_);
    fd_ = std::move(fd);
    stop_ = done_ = false;
    pid_ = ::getpid();
    thread_ = std::thread([this] { run(); });
    started_ = true;
    return true;
  }
  // Sends what is pending and ends the thread.
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (!running()) return;
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::lock_guard lk(mu_);
    started_ = false;
    fd_.reset();
  }
  // False when the sender does not run (in this process): the caller sends the lines itself. Lines that come
  // while it stops still go after those pending.
  bool add(std::vector<std::string>& lines) {
    std::unique_lock lk(mu_);
    if (!running() || done_) return false;
    const bool first = pending_.empty(), full = bytes_ >= admin::kTranscriptDatagram;
    for (auto& l : lines) {
      if (bytes_ + l.size() + 1 > kMostPending) break;
      bytes_ += l.size() + 1;
      pending_.push_back(std::move(l));
    }
    const bool wake = first || (!full && bytes_ >= admin::kTranscriptDatagram);
    lk.unlock();
    if (wake) cv_.notify_one();
    return true;
  }

 private:
  // Under mu_; a forked child has not got the thread.
  bool running() const { return started_ && pid_ == ::getpid(); }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !pending_.empty(); });
      cv_.wait_for(lk, kGather, [&] { return stop_ || bytes_ >= admin::kTranscriptDatagram; });
      std::vector<std::string> lines;
      lines.swap(pending_);
      bytes_ = 0;
      const bool last = stop_;
      lk.unlock();
      sendDatagrams(fd_.get(), admin::transcriptDatagrams(lines), nullptr);
      lk.lock();
      if (last && pending_.empty()) {
        done_ = true;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  pid_t pid_ = 0;
  bool started_ = false, stop_ = false, done_ = false;
  os::Fd fd_;
  std::vector<std::string> pending_;
  size_t bytes_ = 0;
};

TranscriptSender& transcriptSender() {
  static TranscriptSender* s = new TranscriptSender;  // as the writer: threads may still log while it exits
  return *s;
}

void toTranscript(std::vector<std::string> entries) {
  if (transcriptSender().add(entries)) return;
  std::string path = admin::stateDirectory() + "/console.sock";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::access(path.c_str(), F_OK) != 0) return;
  os::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return;
  sendDatagrams(fd.get(), admin::transcriptDatagrams(entries), &addr);
}

// ---- the history kept ------------------------------------------------------------------------------------

// The thread that purges the log databases of documents older than their history; a stop wakes it.
class LogHistory {
 public:
  void start(std::vector<std::string> paths) {
    stop();
    thread_ =
        std::jthread([this, paths = std::move(paths)](std::stop_token stopping) { run(paths, stopping); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  void run(const std::vector<std::string>& paths, std::stop_token stopping) {
    while (!stopping.stop_requested()) {
      const long days = rt::settingLong("LogHistoryDays", 7);
      const long interval = std::clamp(rt::settingLong("LogPurgeInterval", 3600), 1L, 86400L);
      TIMEDATE before = time::now();
      if (days > 0 && !time::shift(before, -static_cast<int64_t>(days) * 86400 * 100, 0, 0))
        for (const std::string& p : paths) admin::purgeLogDocuments(p, before);
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, stopping, std::chrono::seconds(interval), [] { return false; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace

namespace quillo::admin {

void logLine(std::string_view logForm, std::string text, QSTATUS status) {
  if (status) {
    char buf[512] = {};
    uint16_t n = OSLoadString(0, status, buf, sizeof buf);
    text += ": ";
    text.append(buf, std::min<size_t>(n, sizeof buf - 1));
  }
  TIMEDATE now;
  qcTimeNow(&now);
  std::vector<std::string> entries, plain;
  size_t b = 0;
  while (true) {
    size_t e = text.find('\n', b);
    std::string line = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    plain.push_back(line);
    entries.push_back(entries.empty() ? timeText(now) + " " + line : line);
    if (e == std::string::npos) break;
    b = e + 1;
  }
  withLog(kLogDb, true, [&](QDBHANDLE db) { return appendEntries(db, logForm, entries); });
  toTranscript(std::move(plain));
}

void transcribe(std::vector<std::string> lines) {
  toTranscript(std::move(lines));
}

bool keepTranscript(bool on, const std::string& socketPath) {
  if (!on) {
    transcriptSender().stop();
    return true;
  }
  return transcriptSender().start(socketPath);
}

std::vector<std::string> transcriptDatagrams(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (out.empty() || out.back().size() + line.size() + 1 > kTranscriptDatagram) out.emplace_back();
    out.back().append(line).push_back('\n');
  }
  return out;
}

std::vector<std::string_view> transcriptLines(std::string_view datagram) {
  std::vector<std::string_view> out;
  size_t b = 0;
  while (b < datagram.size() || (out.empty() && b == 0)) {
    size_t e = datagram.find('\n', b);
    std::string_view line = datagram.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  return out;
}

void keepLogOpen(bool on) {
  Writer& w = writer();
  // Closing the last connection to a file checkpoints it: the checkpointer ends before.
  if (on)
    w.checkpoints.start();
  else
    w.checkpoints.stop();
  std::lock_guard lk(w.mu);
  w.keep = on;
  if (on) return;
  dropKeptNotes(0);
  for (auto& [path, k] : w.kept) QSFDbClose(k.h);
  w.kept.clear();
}

QSTATUS writeLogDocument(const std::string& path, const std::string& form, const Items& items) {
  return withLog(path, false, [&](QDBHANDLE db) { return writeDocumentIn(db, form, items); });
}

QSTATUS writeSessionDocument(const std::string& path, const std::string& user, const std::string& events,
                             const Items& items, const TIMEDATE& finish) {
  Writer& w = writer();
  const int today = localDay(finish);
  const std::string key = path + '\0' + user;
  // Inside the job: the jobs of a burst run one after the other, so a repeat finds the document saved.
  return withLog(path, false, [&](QDBHANDLE db) -> QSTATUS {
    std::optional<Writer::Session> last;
    {
      std::lock_guard lk(w.currentMu);
      if (auto it = w.sessions.find(key); it != w.sessions.end()) last = it->second;
    }
    if (last && last->events == events && last->day == today && tBurst) {
      Burst::Repeat& r = tBurst->repeats[{path, last->id}];
      r.db = db;
      r.keep = std::any_of(tBurst->files.begin(), tBurst->files.end(),
                           [&](const auto& f) { return f.second.h == db && !f.second.temporary; });
      r.key = key;
      r.events = events;
      r.day = today;
      r.count += 1;
      r.finish = finish;
      r.items = &items;
      r.jobs.push_back(tBurst->job);
      return 0;
    }
    if (last && last->events == events && last->day == today) {
      quillo::NoteHandle n;
      double repeats = 1;
      if (QSFNoteOpen(db, last->id, 0, n.put()) == 0) {
        QSFItemGetNumber(n.get(), "Repeats", &repeats);
        repeats += 1;
        if (QSFItemSetTime(n.get(), "FinishTime", &finish) == 0 &&
            QSFItemSetNumber(n.get(), "Repeats", &repeats) == 0 && QSFNoteUpdate(n.get(), 0) == 0)
          return 0;
      }
    }
    QNOTEID id = 0;
    QSTATUS st = writeDocumentIn(db, "Session", items, &id);
    std::lock_guard lk(w.currentMu);
    if (st) {
      w.sessions.erase(key);
      return st;
    }
    if (w.sessions.size() >= kMaxSessions) w.sessions.clear();
    w.sessions[key] = Writer::Session{events, today, id};
    return 0;
  });
}

size_t purgeLogDocuments(const std::string& path, const TIMEDATE& before) {
  const int64_t cutoff = store::modKeyOf(before);
  size_t purged = 0;
  for (size_t batch = kPurgeBatch; batch == kPurgeBatch;) {
    batch = 0;
    QSTATUS st = withLog(path, false, [&](QDBHANDLE h) -> QSTATUS {
      QSTATUS found = 0;
      auto db = store::findDb(h, found);
      if (!db || !db->conn) return found ? found : QERR_NOT_A_DB;
      std::vector<QNOTEID> ids;
      if (auto* p = db->prepare("SELECT note_id FROM note WHERE modkey < ? AND class = 1 AND deleted = 0 "
                                "ORDER BY modkey LIMIT ?")) {
        store::Stmt q(p);
        q.bind(1, cutoff).bind(2, static_cast<int64_t>(kPurgeBatch));
        while (q.step() == SQLITE_ROW) ids.push_back(static_cast<QNOTEID>(q.i64(0)));
      }
      for (QNOTEID id : ids)
        if (QSTATUS d = QSFNoteDelete(h, id, QDELETE_NOSTUB)) return d;
      batch = ids.size();
      return 0;
    });
    if (st) break;
    purged += batch;
  }
  return purged;
}

void keepLogHistory(bool on, const std::vector<std::string>& paths) {
  static LogHistory* history = new LogHistory;  // as the writer: lives as long as the process
  if (on)
    history->start(paths);
  else
    history->stop();
}

}  // namespace quillo::admin

extern "C" {

QUILLO_API void AddInLogMessageText(const char* text, QSTATUS status, ...) {
  if (!text) return;
  admin::logLine("Events", text, status);
}

QUILLO_API QSTATUS AddInLogMsg(uint16_t code, uint16_t, const char* text) {
  if (!text) return QERR_BAD_ARG;
  admin::logLine("Events", text, code);
  return 0;
}

QUILLO_API void qcLogKeepOpen(QBOOL on) {
  admin::keepLogOpen(on != 0);
}

}  // extern "C"
