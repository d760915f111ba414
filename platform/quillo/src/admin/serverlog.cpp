// serverlog: server-log lines into the "Events" documents of log.qsf and the console transcript socket.
// A logged text is data: it is never used as a format.
#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "admin/serverlog.h"
#include "admin/statefile.h"
#include "names/names.h"
#include "os/fd.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/values.h"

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

// Closes a note handle on every path.
struct NoteGuard {
  QNOTEHANDLE h = 0;
  ~NoteGuard() {
    if (h) QSFnoteClose(h);
  }
};
struct DbGuard {
  QDBHANDLE h = 0;
  ~DbGuard() {
    if (h) QSFDbClose(h);
  }
};

// The newest document of the form by this server written today with room for more entries; 0 when none.
QNOTEID currentDocument(QDBHANDLE hDb, std::string_view logForm, const std::string& server,
                        const std::string& item, size_t maxEntries, int today) {
  QSTATUS st = 0;
  auto db = store::findDb(hDb, st);
  if (!db || !db->conn) return 0;
  store::ReadTx tx(*db);
  std::vector<QNOTEID> ids;
  if (auto* p =
          db->prepare("SELECT note_id FROM note WHERE class = 1 AND deleted = 0 ORDER BY note_id DESC")) {
    store::Stmt s(p);
    while (s.step() == SQLITE_ROW) ids.push_back(static_cast<QNOTEID>(s.i64(0)));
  }
  for (QNOTEID id : ids) {
    store::Note n;
    if (db->loadNote(id, true, false, n)) continue;
    auto form = names::itemTexts(n.items, "Form");
    auto srv = names::itemTexts(n.items, "Server");
    if (form.empty() || !equalFolded(form[0], logForm) || srv.empty() || !names::namesMatch(srv[0], server))
      continue;
    if (localDay(n.row.created) != today) return 0;
    return names::itemTexts(n.items, item).size() < maxEntries ? id : 0;
  }
  return 0;
}

QSTATUS appendToLog(std::string_view logForm, const std::vector<std::string>& entries) {
  std::string server = rt::identity();
  std::string item = rt::settingLong("ServerBuild", 190) >= 173 ? "EventList" : "Events";
  size_t maxEntries = static_cast<size_t>(std::max(1L, rt::settingLong("LogDocMaxEntries", 1000)));
  DbGuard db;
  QSTATUS st = QSFDbOpen(kLogDb, &db.h);
  if (st == QERR_NOEXIST) {
    st = QSFDbCreate(kLogDb, 0xFF01, 0);
    if (st && st != QERR_EXISTS) return st;
    st = QSFDbOpen(kLogDb, &db.h);
  }
  if (st) return st;
  TIMEDATE now;
  qcTimeNow(&now);
  // Another process may save the same document between our read and our save: that save gives 520 and
  // the append starts again from the fresh note, so no line is lost.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    NoteGuard n;
    QNOTEID id = currentDocument(db.h, logForm, server, item, maxEntries, localDay(now));
    if (id) {
      if ((st = QSFNoteOpen(db.h, id, 0, &n.h))) return st;
    } else {
      if ((st = QSFNoteCreate(db.h, &n.h))) return st;
      QSFItemSetText(n.h, "Form", std::string(logForm).c_str(), 0xFFFF);
      QSFItemSetText(n.h, "Server", server.c_str(), 0xFFFF);
      QSFItemSetTime(n.h, "StartTime", &now);
    }
    for (const auto& e : entries) {
      st = QSFItemGetTextListEntries(n.h, item.c_str()) == 0 && !id
               ? QSFItemCreateTextList(n.h, item.c_str(), e.c_str(), static_cast<uint16_t>(e.size()))
               : QSFItemAppendTextList(n.h, item.c_str(), e.c_str(), static_cast<uint16_t>(e.size()), 1);
      if (st) return st;
    }
    st = QSFNoteUpdate(n.h, 0);
    if (st != QERR_CONFLICT) return st;
  }
  return st;
}

void toTranscript(const std::vector<std::string>& entries) {
  std::string path = admin::stateDirectory() + "/console.sock";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::access(path.c_str(), F_OK) != 0) return;
  os::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return;
  for (const auto& e : entries)
    (void)::sendto(fd.get(), e.data(), e.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                   sizeof addr);
}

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
  appendToLog(logForm, entries);
  toTranscript(plain);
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

}  // extern "C"
