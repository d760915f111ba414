// design_refresh: a database's design taken again from the template it inherits from. The template is the
// .qtf file of the server's data directory that offers the name in field 3 of the database's information
// buffer; its forms, views and folders, fields and agents take the place of all of the database's own.
#include <quillo/nquillo.h>
#include <quillo/qhandles.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "names/names.h"
#include "repl/replicate.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/remote_db.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace quillo;
using namespace quillo::store;

namespace {

// Icon, help notes, access list and replication formulas belong to the database itself and stay.
constexpr uint16_t kRefreshed = QNOTE_CLASS_FORM | QNOTE_CLASS_VIEW | QNOTE_CLASS_FIELD | QNOTE_CLASS_FILTER;

// The shared (not private) design notes of the refreshed classes.
QSTATUS designNotes(QDBHANDLE h, std::vector<QNOTEID>& out) {
  QSTATUS st;
  auto db = findDb(h, st);
  if (!db) return st;
  ReadTx rtx(*db);
  Stmt q(
      db->prepare("SELECT note_id FROM note WHERE deleted = 0 AND (class & ?) != 0 AND (class & ?) = 0 "
                  "ORDER BY note_id"));
  if (!q) return QERR_INTERNAL;
  q.bind(1, kRefreshed).bind(2, QNOTE_CLASS_PRIVATE);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back(static_cast<QNOTEID>(q.i64(0)));
  return rc == SQLITE_DONE ? 0 : statusOf(rc);
}

// The open template among the .qtf files below `datadir` (byte order of their relative paths) whose field 2
// is `name`; 521 when none is. A file that does not open as a database is passed over.
QSTATUS findTemplate(const std::string& datadir, const std::string& self, const std::string& name,
                     quillo::DbSessionHandle& out) {
  std::error_code ec;
  for (const std::string& rel : repl::templateFiles(datadir)) {
    if (fs::equivalent(fs::path(datadir) / rel, self, ec))
      continue;  // a template does not inherit from itself
    const std::string& path = rel;
    quillo::DbSessionHandle t;
    if (QSFDbOpenExtended(path.c_str(), QDBOPEN_READONLY | QDBOPEN_NOACTIVITY, 0, nullptr, t.put(), nullptr,
                          nullptr))
      continue;
    char info[QDBINFO_SIZE] = {}, offered[QDBINFO_SIZE] = {};
    if (QSFDbInfoGet(t.get(), info)) continue;
    QSFDbInfoParse(info, QDBINFO_TEMPLATE, offered, sizeof offered);
    if (offered[0] && equalFolded(offered, name)) {
      out = std::move(t);
      return 0;
    }
  }
  return QERR_DESIGN_NOT_FOUND;
}

// The design notes of a template on another server, fetched whole through its verbs, in note id order.
QSTATUS remoteDesign(QDBHANDLE h, std::vector<CopySource>& out) {
  QSTATUS st;
  auto t = findRemoteDb(h, st);
  if (!t) return st ? st : QERR_INTERNAL;
  std::vector<remote::ReplVersion> all;
  if ((st = remote::replChanged(*t, INT64_MIN, all))) return st;
  std::vector<QNOTEID> ids;
  for (const auto& v : all)
    if (!v.deleted && (v.cls & kRefreshed) && !(v.cls & QNOTE_CLASS_PRIVATE)) ids.push_back(v.id);
  std::sort(ids.begin(), ids.end());
  std::map<QNOTEID, remote::Fetched> notes;
  if ((st = remote::replFetch(*t, ids, notes))) return st;
  for (auto& [id, f] : notes) out.push_back(std::move(f.note));
  return 0;
}

}  // namespace

namespace quillo::repl {

std::vector<std::string> templateFiles(const std::string& datadir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(datadir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string ext = it->path().extension().string();
    if (!equalFolded(ext, ".qtf") || !it->is_regular_file(ec)) continue;
    files.push_back(it->path().lexically_relative(datadir).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace quillo::repl

extern "C" {

QUILLO_API QSTATUS DesignRefresh(const char* server, QDBHANDLE hDb, uint32_t, void*, void*) {
  QSTATUS st;
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  char info[QDBINFO_SIZE] = {}, inherited[QDBINFO_SIZE] = {};
  if ((st = QSFDbInfoGet(hDb, info))) return st;
  QSFDbInfoParse(info, QDBINFO_INHERIT, inherited, sizeof inherited);
  if (!inherited[0]) return QERR_DESIGN_NOT_FOUND;

  RemoteServer remote;
  if (server && *server && !names::namesMatch(server, rt::identity()) &&
      (st = resolveRemoteServer(server, remote)))
    return st;
  quillo::DbSessionHandle tmpl;
  std::vector<QNOTEID> offered, own;
  std::vector<CopySource> fetched;
  if (remote.name.empty()) {
    if ((st = findTemplate(rt::dataDirectory(), db->path, inherited, tmpl)) ||
        (st = designNotes(tmpl.get(), offered)))
      return st;
  } else {
    // the template's server finds it among its own files and serves its design notes
    std::string rel;
    if ((st = remote::findTemplate(remote.name, inherited, rel)))
      return (st & ~QSTS_REMOTE) == QERR_DESIGN_NOT_FOUND ? QERR_DESIGN_NOT_FOUND : st;
    if ((st = QSFDbOpenExtended((remote.name + "!!" + rel).c_str(), QDBOPEN_READONLY | QDBOPEN_NOACTIVITY, 0,
                                nullptr, tmpl.put(), nullptr, nullptr)) ||
        (st = remoteDesign(tmpl.get(), fetched)))
      return st;
  }
  if ((st = designNotes(hDb, own))) return st;
  // The copies go in before the notes they replace go out: an interrupted refresh leaves a design element
  // twice rather than not at all, and the next refresh replaces both.
  for (QNOTEID id : offered)
    if ((st = QSFDbCopyNote(tmpl.get(), nullptr, nullptr, id, hDb, nullptr, nullptr, nullptr, nullptr)))
      return st;
  for (const CopySource& note : fetched)
    if ((st = freshWrite(note, *db, nullptr))) return st;
  for (QNOTEID id : own)
    if ((st = QSFNoteDelete(hDb, id, 0)) && st != QERR_NOTE_INVALID) return st;
  return 0;
}

}  // extern "C"
