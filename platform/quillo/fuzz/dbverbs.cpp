// The database verbs a server serves to other machines: any request frame of any caller, answered within what
// the caller's level in each file allows. Two files carry an access list that gives each of nine callers
// another level (none at all up to manager, one without an entry of its own). For every level the oracle
// holds, whatever the verb, its arguments or the path they name:
//   below depositor   nothing of the file changes, and a listing of the server's files leaves it out;
//   depositor         documents may be added, none that was there changes or goes;
//   reader            nothing changes;
//   below manager     the access list, the file's settings and its replication settings stay;
//   below reader      no reply carries what a document of the file holds (unless the request sent it);
// and no reply field holds the protocol's separator, so every reply goes back as the frame it is.
//
// Input: a frame's payload as a caller sends it once its connection is established: fields separated by 0x1F,
// the caller (its first byte), the verb (one byte: one of the server's verbs; else the text), the arguments.
// An argument beginning with 0x01 is made by the target from the next byte and the rest (see expand()):
// a stored document of the first file, changed at chosen offsets; its id or universal id; its access list
// with one caller's level changed; a compiled formula; a time; one of a set of paths.
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qnames.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "net/net.h"
#include "os/testing.h"
#include "serve/dbserve.h"
#include "store/wire.h"

namespace fs = std::filesystem;
namespace qa = quillo::admin;
namespace wire = quillo::store::wire;
using quillo::net::FrameAssembler;

namespace {

constexpr const char* kServer = "CN=Fuzz/O=Acme";
constexpr int kCallers = 9;  // L0 .. L6, one without an entry, the server itself
constexpr int kDocuments = 6;

const char* const kVerbs[] = {"DBOPEN",      "DBINFO",      "DBCLOSE",      "DBNOTE",        "DBNOTEUNID",
                              "DBUPDATE",    "DBDELETE",    "DBSEARCH",     "DBMORE",        "DBCHANGED",
                              "DBREPLHIST",  "DBACL",       "DBACLSTORE",   "DBREPLICA",     "DBLIST",
                              "DBTEMPLATE",  "DBDESIGN",    "DBVIEW",       "DBFOLDER",      "DBNOTES",
                              "DBOBJREAD",   "DBNOTEOBJ",   "DBCOPYLIST",   "DBOBJPUT",      "DBNOTESAVE",
                              "DBINFOSET",   "DBSPACE",     "DBSPECIAL",    "DBREPLSET",     "DBACLHIST",
                              "DBACTIVITY",  "DBFTINDEX",   "DBFTSEARCH",   "DBREPLCHANGED", "DBREPLVERSIONS",
                              "DBREPLFETCH", "DBREPLWRITE", "DBREPLHISTSET"};

std::string caller(int i) {
  if (i < 7) return "CN=L" + std::to_string(i) + "/O=Acme";
  return i == 7 ? std::string("CN=Stranger/O=Acme") : std::string(kServer);
}

struct File {
  std::string rel;  // as the server lists it
  std::string path;
  std::vector<std::string> secrets;  // one in each document, never sent by a request
  std::string pristine;              // a copy of the file as made, outside the data directory
};
std::string g_data;
std::vector<File> g_files;
std::vector<std::string> g_notes;  // the stored documents of the first file, as DBNOTE gives them (raw)
std::vector<QNOTEID> g_ids;
std::vector<std::string> g_acls;  // its access list on the wire with caller i at level l: [i * 7 + l]
std::vector<std::string> g_paths;

std::string secret() {
  static std::mt19937_64 gen{std::random_device{}()};
  char buf[40];
  std::snprintf(buf, sizeof buf, "SECRET%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "dbverbs: %s\n", what);
  std::abort();
}

// A file with the levels of the callers, made aside and renamed into place: a new file for the server too.
void makeFile(File& f, bool withDesign, int documents = kDocuments) {
  const std::string made = f.path + ".new";
  fs::remove(made);
  fs::create_directories(fs::path(made).parent_path());
  check(qa::CreateDatabase(
            made, "Fuzz",
            withDesign ? std::string(HV_SOURCE_DIR) + "/platform/quillo/designs/log.json" : "") == 0,
        "file not made");
  check(qa::SetAcl(made, "-Default-", ACL_LEVEL_NOACCESS, 5) == 0, "access list");
  for (int i = 0; i < 7; ++i) check(qa::SetAcl(made, caller(i), static_cast<uint16_t>(i), 0) == 0, "entry");
  f.secrets.clear();
  for (int d = 0; d < documents; ++d) {
    f.secrets.push_back(secret());
    QNOTEID id = 0;
    check(qa::WriteDocument(made, "Fuzz",
                            {{"Subject", qa::ItemValue::text("document " + std::to_string(d))},
                             {"Secret", qa::ItemValue::text(f.secrets.back())}},
                            &id) == 0,
          "document");
  }
  fs::rename(made, f.path);
  for (const char* side : {"-wal", "-shm"}) fs::remove(made + side);
}

// The stored documents and access list of the first file, as the server hands them to a manager.
void takePool() {
  g_notes.clear();
  g_ids.clear();
  QDBHANDLE h = 0;
  check(QSFDbOpen(g_files[0].path.c_str(), &h) == 0, "pool open");
  QHANDLE ids = 0;
  check(qcDbChangedIdTable(h, QNOTE_CLASS_ALL, nullptr, &ids, nullptr) == 0, "pool ids");
  QNOTEID id = 0;
  for (QBOOL first = 1; qcIdTableNext(ids, first, &id); first = 0) g_ids.push_back(id);
  qcMemFree(ids);
  QSFDbClose(h);
  for (QNOTEID n : g_ids) {
    auto r = quillo::serve::serveDatabase(kServer, quillo::net::Verb::DbNote,
                                          {g_files[0].rel, std::to_string(n), "0"});
    auto raw = r.size() > 1 && r[0] == "0" ? wire::unescape(r[1]) : std::nullopt;
    if (raw) g_notes.push_back(*raw);
  }
}

// The access lists a manager could store, as the server hands them out: the files' own with one caller at
// another level, each read from a file made for it (and gone before any request).
void takeAccessLists() {
  File work{"acl.qsf", g_data + "/acl.qsf", {}};
  for (int i = 0; i < kCallers; ++i) {
    makeFile(work, false, 0);
    // read by a manager of its own, whatever the caller's level
    check(qa::SetAcl(work.path, "CN=Keeper/O=Acme", ACL_LEVEL_MANAGER, 0) == 0, "work keeper");
    for (uint16_t level = 0; level < 7; ++level) {
      check(qa::SetAcl(work.path, caller(i), level, 0) == 0, "work entry");
      auto acl = quillo::serve::serveDatabase("CN=Keeper/O=Acme", quillo::net::Verb::DbAcl, {work.rel});
      check(acl.size() > 1 && acl[0] == "0", "work acl");
      g_acls.push_back(acl[1]);
    }
  }
  for (const char* side : {"", "-wal", "-shm"}) fs::remove(work.path + side);
}

// Copies a whole file through SQLite, as a writer of it: the server's connections to it see one more commit.
void copyFile(const std::string& from, const std::string& to) {
  sqlite3 *src = nullptr, *dst = nullptr;
  check(
      sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
          sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK,
      "copy open");
  sqlite3_busy_timeout(dst, 10000);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  check(b && sqlite3_backup_step(b, -1) == SQLITE_DONE && sqlite3_backup_finish(b) == SQLITE_OK, "copy");
  sqlite3_close(src);
  sqlite3_close(dst);
}

// What of a file the oracle compares, read by a connection of its own.
struct State {
  std::map<int64_t, std::string> notes;  // id -> seq, modified, deleted
  std::map<int64_t, int64_t> objects;    // id -> note
  std::string acl, info, replica, folders;
  bool operator==(const State&) const = default;
};

std::string rows(sqlite3* db, const char* sql) {
  std::string out;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK) return "?";
  while (sqlite3_step(q) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(q); ++c) {
      const void* b = sqlite3_column_blob(q, c);
      out.append(static_cast<const char*>(b ? b : ""), static_cast<size_t>(sqlite3_column_bytes(q, c)));
      out += '\x1e';
    }
    out += '\n';
  }
  sqlite3_finalize(q);
  return out;
}

std::vector<State> g_initial;  // of each file as made

State stateOf(const File& f) {
  State s;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    s.acl = "?";
    return s;
  }
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT note_id, seq, modkey, deleted FROM note", -1, &q, nullptr) == SQLITE_OK)
    while (sqlite3_step(q) == SQLITE_ROW)
      s.notes[sqlite3_column_int64(q, 0)] = std::to_string(sqlite3_column_int64(q, 1)) + "/" +
                                            std::to_string(sqlite3_column_int64(q, 2)) + "/" +
                                            std::to_string(sqlite3_column_int64(q, 3));
  sqlite3_finalize(q);
  if (sqlite3_prepare_v2(db, "SELECT object_id, note_id FROM object", -1, &q, nullptr) == SQLITE_OK)
    while (sqlite3_step(q) == SQLITE_ROW) s.objects[sqlite3_column_int64(q, 0)] = sqlite3_column_int64(q, 1);
  sqlite3_finalize(q);
  s.acl = rows(db, "SELECT name, level, usertype, flags, privileges FROM acl ORDER BY name COLLATE BINARY");
  s.info = rows(db, "SELECT key, value FROM dbinfo WHERE key IN ('info', 'options', 'class', 'dbid')");
  s.replica = rows(db, "SELECT info FROM replica");
  s.folders = rows(db, "SELECT folder_id, note_id FROM folder ORDER BY 1, 2");
  sqlite3_close(db);
  return s;
}

// The level the file's access list gives each caller before the request.
std::vector<uint16_t> levelsIn(const File& f) {
  std::vector<uint16_t> out(kCallers, 0);
  QDBHANDLE h = 0;
  if (QSFDbOpen(f.path.c_str(), &h)) return out;
  QHANDLE acl = 0;
  QSTATUS st = DbReadACL(h, &acl);
  for (int i = 0; i < kCallers; ++i) {
    uint16_t level = 0;
    if (st == QERR_NOT_RECORDED)
      level = ACL_LEVEL_MANAGER;
    else if (st == 0)
      qcAclNameLevel(acl, caller(i).c_str(), &level);
    out[i] = level;
  }
  if (acl) qcMemFree(acl);
  QSFDbClose(h);
  return out;
}

uint16_t u16At(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// An argument the target makes: 0x01, a letter, and what the letter takes.
std::string expand(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '\x01') return arg;
  const char kind = arg[1];
  const std::string rest = arg.substr(2);
  const size_t pick = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]);
  switch (kind) {
    case 'N': {  // a stored document: flags (1 a new one, 2 a new universal id, 4 sequence 0), then changes
      if (g_notes.empty()) return {};
      std::string raw = g_notes[pick % g_notes.size()];
      const uint8_t flags = rest.size() > 1 ? static_cast<uint8_t>(rest[1]) : 0;
      if (raw.size() >= 24) {
        if (flags & 1) std::memset(raw.data(), 0, 4);
        if (flags & 2) std::memset(raw.data() + 4, 0x5a, 16);
        if (flags & 4) std::memset(raw.data() + 20, 0, 4);
      }
      // pairs of a little-endian offset and the byte written there
      for (size_t at = 2; at + 3 <= rest.size() && !raw.empty(); at += 3)
        raw[u16At(rest, at) % raw.size()] = rest[at + 2];
      return wire::escape(raw);
    }
    case 'I':
      return g_ids.empty() ? "0" : std::to_string(g_ids[pick % g_ids.size()]);
    case 'U':
      return g_notes.empty() || g_notes[pick % g_notes.size()].size() < 20
                 ? std::string()
                 : wire::escape(g_notes[pick % g_notes.size()].substr(4, 16));
    case 'A':  // the access list with caller `pick` at the next byte's level
      return g_acls[pick % kCallers * 7 + (rest.size() > 1 ? static_cast<uint8_t>(rest[1]) % 7 : 6)];
    case 'F': {
      QMEMHANDLE f = 0;
      uint16_t len = 0, line = 0, column = 0, offset = 0, length = 0;
      QSTATUS error = 0;
      const std::string text = rest.substr(0, 1024);
      if (QSFFormulaCompile(nullptr, 0, text.c_str(), static_cast<uint16_t>(text.size()), &f, &len, &error,
                            &line, &column, &offset, &length) ||
          !f)
        return {};
      std::string out = wire::escape(std::string_view(static_cast<const char*>(qcMemLock(f)), len));
      qcMemUnlock(f);
      qcMemFree(f);
      return out;
    }
    case 'T': {
      std::string t = rest.substr(0, 8);
      t.resize(8, '\0');
      return wire::escape(t);
    }
    case 'P':
      return g_paths[pick % g_paths.size()] + rest.substr(std::min<size_t>(1, rest.size()));
    default:
      return arg;
  }
}

bool holds(const std::vector<std::string>& fields, const std::string& text) {
  for (const std::string& f : fields)
    if (f.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static os::testing::TempRoot root;
  ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  g_data = root.path() + "/data";
  fs::create_directories(g_data);
  const std::string ini = g_data + "/quillo.ini";
  std::ofstream(ini) << "[Quillo]\nDirectory=" << g_data << "\nServerName=" << kServer << "\nNAMES=\n";
  check(qcRuntimeInit(ini.c_str()) == 0, "runtime");
  g_files = {{"target.qsf", g_data + "/target.qsf", {}}, {"sub/second.qsf", g_data + "/sub/second.qsf", {}}};
  g_paths = {"target.qsf",
             "TARGET",
             "sub/second.qsf",
             "SUB\\Second",
             "./target.qsf",
             "sub/../target.qsf",
             "../data/target.qsf",
             g_files[0].path,
             "",
             "Fuzz!!target.qsf",
             "C:target",
             "sub",
             "sub/",
             "nosuch.qsf",
             std::string(300, 'a')};
  takeAccessLists();
  makeFile(g_files[0], true);
  makeFile(g_files[1], false);
  takePool();
  for (File& f : g_files) {
    f.pristine = root.path() + "/pristine-" + std::to_string(g_initial.size()) + ".qsf";
    copyFile(f.path, f.pristine);
    g_initial.push_back(stateOf(f));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  // The frame as it comes off the connection.
  std::string frame(4, '\0');
  const uint32_t n = static_cast<uint32_t>(size);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
  frame.append(reinterpret_cast<const char*>(data), size);
  FrameAssembler assembler;
  assembler.feed(frame.data(), frame.size());
  if (assembler.state() != FrameAssembler::State::Done) return 0;
  std::vector<std::string> fields;
  if (!assembler.fields(fields) || fields.size() < 2 || fields[0].empty()) return 0;
  const int who = static_cast<uint8_t>(fields[0][0]) % kCallers;
  std::string verb = fields[1];
  if (verb.size() == 1) verb = kVerbs[static_cast<uint8_t>(verb[0]) % std::size(kVerbs)];
  const std::optional<quillo::net::Verb> known = quillo::net::verbNamed(verb);
  // the server's other verbs are not served from files, and a name it does not know is refused before
  if (!known || verb.rfind("DB", 0) != 0) return 0;
  std::vector<std::string> args;
  for (size_t i = 2; i < fields.size(); ++i) args.push_back(expand(fields[i]));

  std::vector<std::vector<uint16_t>> levels;
  std::vector<State> before;
  for (const File& f : g_files) {
    levels.push_back(levelsIn(f));
    before.push_back(stateOf(f));
  }
  const std::vector<std::string> reply = quillo::serve::serveDatabase(caller(who), *known, args);

  check(!reply.empty(), "an empty reply");
  for (const std::string& f : reply)
    check(f.find(quillo::net::kSep) == std::string::npos, "a separator in a field");
  std::vector<State> afters;
  for (size_t i = 0; i < g_files.size(); ++i) {
    const uint16_t level = levels[i][who];
    const State& after = afters.emplace_back(stateOf(g_files[i]));
    if (level < ACL_LEVEL_DEPOSITOR) check(after == before[i], "a caller without access changed the file");
    if (level < ACL_LEVEL_AUTHOR) {
      for (const auto& [id, row] : before[i].notes) {
        auto it = after.notes.find(id);
        check(it != after.notes.end() && it->second == row, "a document changed below author");
      }
      for (const auto& [id, note] : before[i].objects)
        check(after.objects.count(id), "an object went below author");
      check(after.folders == before[i].folders, "a folder changed below author");
    }
    if (level == ACL_LEVEL_READER) check(after == before[i], "a reader changed the file");
    if (level < ACL_LEVEL_MANAGER) {
      check(after.acl == before[i].acl, "the access list changed below manager");
      check(after.info == before[i].info, "the file's settings changed below manager");
      check(after.replica == before[i].replica, "the replication settings changed below manager");
    }
    if (level < ACL_LEVEL_READER)
      for (const std::string& s : g_files[i].secrets)
        check(!holds(reply, s) || holds(args, s), "a document went to a caller below reader");
    if (verb == "DBLIST" && reply[0] == "0" && level < ACL_LEVEL_DEPOSITOR)
      for (size_t r = 1; r < reply.size(); ++r)
        check(reply[r] != g_files[i].rel, "listed to a caller without access");
  }
  // What a request changed is undone, so that every input meets the files as they were made.
  for (size_t i = 0; i < g_files.size(); ++i)
    if (!(afters[i] == g_initial[i])) copyFile(g_files[i].pristine, g_files[i].path);
  return 0;
}
