// verbs: the request protocol's vocabulary, one row per verb, read by both ends: the client names a verb by
// its id and sends its name; the server finds the row by the name and serves it with the row's handler,
// after the row's least access. A verb missing here is neither sent nor served.
//
// This header includes nothing of the platform, so every folder that speaks the protocol reads it (the
// store's client of another server's databases among them).
//
// A row: X(id, "NAME", handler, change, repeat, least)
//   handler  the function that serves it, in the group's own home (named, never declared, here)
//   change   Nothing: reads alone; Documents: writes notes, their objects or folder entries, never who may do
//            what (a caller's level read before it stays good); Anything: may change the file's access list,
//            settings, design or the server itself (a level read before it is read again)
//   repeat   Yes when a request whose reply was lost may be sent again: it changed nothing the first time
//   least    the least access that may use it: Anyone (before authentication), Caller (any caller the
//            connection established), Administrator (the remote console's, server/console.cpp), or a level
//            in the named file's access list; a handler may ask more (a depositor adds notes, never changes
//            one)
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The handshake of a caller of another machine, served by the connection before it is authenticated
// (server/server.cpp).
#define QUILLO_HANDSHAKE_VERBS(X)               \
  X(Hello, "HELLO", hello, Nothing, No, Anyone) \
  X(Auth, "AUTH", authenticate, Nothing, No, Anyone)

// The server's own verbs (server/server.cpp).
#define QUILLO_SERVER_VERBS(X)                         \
  X(Ping, "PING", ping, Nothing, Yes, Caller)          \
  X(Latency, "LATENCY", latency, Nothing, Yes, Caller) \
  X(Info, "INFO", info, Nothing, Yes, Caller)          \
  X(Stats, "STATS", stats, Nothing, Yes, Caller)       \
  X(Console, "CONSOLE", remoteConsole, Anything, No, Administrator)

// Database verbs that name no file (serve/dbserve.cpp, serve/dbserve_repl.cpp).
#define QUILLO_DATABASE_VERBS(X)                                  \
  X(DbMore, "DBMORE", more, Nothing, No, Caller)                  \
  X(DbReplica, "DBREPLICA", replicaFind, Nothing, Yes, Caller)    \
  X(DbTemplate, "DBTEMPLATE", templateFind, Nothing, Yes, Caller) \
  X(DbList, "DBLIST", listFiles, Nothing, Yes, Caller)

// Database verbs on the file named by their first argument, below the serving server's data directory
// (serve/).
#define QUILLO_FILE_VERBS(X)                                              \
  /* dbserve.cpp: opening, notes, searches, access lists */               \
  X(DbOpen, "DBOPEN", openFile, Nothing, Yes, Depositor)                  \
  X(DbInfo, "DBINFO", fileInfo, Nothing, Yes, Depositor)                  \
  X(DbClose, "DBCLOSE", closeFile, Nothing, No, Depositor)                \
  X(DbNote, "DBNOTE", note, Nothing, Yes, Reader)                         \
  X(DbNoteUnid, "DBNOTEUNID", noteByUnid, Nothing, Yes, Reader)           \
  X(DbUpdate, "DBUPDATE", update, Documents, No, Depositor)               \
  X(DbDelete, "DBDELETE", deleteNote, Documents, No, Author)              \
  X(DbSearch, "DBSEARCH", search, Nothing, Yes, Reader)                   \
  X(DbChanged, "DBCHANGED", changed, Nothing, Yes, Reader)                \
  X(DbReplHist, "DBREPLHIST", replHistory, Nothing, Yes, Reader)          \
  X(DbAcl, "DBACL", acl, Nothing, Yes, Reader)                            \
  X(DbAclStore, "DBACLSTORE", aclStore, Anything, No, Manager)            \
  /* dbserve_view.cpp: design lookup, collections, folders */             \
  X(DbDesign, "DBDESIGN", design, Nothing, Yes, Reader)                   \
  X(DbView, "DBVIEW", view, Nothing, Yes, Reader)                         \
  X(DbFolder, "DBFOLDER", folder, Documents, No, Author)                  \
  X(DbNotes, "DBNOTES", notes, Nothing, Yes, Reader)                      \
  /* dbserve_object.cpp: objects, attachments, copies */                  \
  X(DbObjRead, "DBOBJREAD", objectRead, Nothing, Yes, Reader)             \
  X(DbNoteObj, "DBNOTEOBJ", noteWithObjects, Nothing, Yes, Reader)        \
  X(DbCopyList, "DBCOPYLIST", copyList, Nothing, Yes, Reader)             \
  X(DbObjPut, "DBOBJPUT", objectPut, Documents, No, Depositor)            \
  X(DbNoteSave, "DBNOTESAVE", noteSave, Documents, No, Depositor)         \
  /* dbserve_repl.cpp: the replicator's transfers */                      \
  X(DbReplChanged, "DBREPLCHANGED", replChanged, Nothing, Yes, Reader)    \
  X(DbReplVersions, "DBREPLVERSIONS", replVersions, Nothing, Yes, Reader) \
  X(DbReplFetch, "DBREPLFETCH", replFetch, Nothing, Yes, Reader)          \
  X(DbReplWrite, "DBREPLWRITE", replWrite, Anything, No, Author)          \
  X(DbReplHistSet, "DBREPLHISTSET", replHistorySet, Anything, No, Reader) \
  /* dbserve_admin.cpp: settings, activity, full text */                  \
  X(DbInfoSet, "DBINFOSET", infoSet, Anything, No, Manager)               \
  X(DbSpace, "DBSPACE", spaceUsage, Nothing, Yes, Reader)                 \
  X(DbSpecial, "DBSPECIAL", specialNote, Nothing, Yes, Reader)            \
  X(DbReplSet, "DBREPLSET", replSettingsSet, Anything, No, Manager)       \
  X(DbAclHist, "DBACLHIST", aclHistory, Nothing, Yes, Reader)             \
  X(DbActivity, "DBACTIVITY", userActivity, Nothing, Yes, Reader)         \
  X(DbFtIndex, "DBFTINDEX", ftIndex, Anything, No, Designer)              \
  X(DbFtSearch, "DBFTSEARCH", ftSearch, Nothing, Yes, Reader)

#define QUILLO_VERBS(X)     \
  QUILLO_HANDSHAKE_VERBS(X) \
  QUILLO_SERVER_VERBS(X)    \
  QUILLO_DATABASE_VERBS(X)  \
  QUILLO_FILE_VERBS(X)

// A switch over the verbs of a group serves each with its row's handler: the serving file defines
// QUILLO_VERB_HANDLER(handler) as the call that serves the request, e.g. `handler(s, args)`, and writes
// `switch (verb) { QUILLO_FILE_VERBS(QUILLO_VERB_CASE) default: ... }`.
#define QUILLO_VERB_CASE(id, name, handler, change, repeat, least) \
  case ::quillo::net::Verb::id:                                    \
    return QUILLO_VERB_HANDLER(handler);

namespace quillo::net {

enum class Change : uint8_t { Nothing, Documents, Anything };
enum class Repeat : uint8_t { No, Yes };
// The file levels are those of the access list (1 depositor ... 6 manager).
enum class Least : uint8_t {
  Anyone = 100,
  Caller = 101,
  Administrator = 102,
  Depositor = 1,
  Reader = 2,
  Author = 3,
  Editor = 4,
  Designer = 5,
  Manager = 6
};

enum class Verb : uint8_t {
#define QUILLO_VERB_ID(id, name, handler, change, repeat, least) id,
  QUILLO_VERBS(QUILLO_VERB_ID)
#undef QUILLO_VERB_ID
};

struct VerbRow {
  Verb id;
  std::string_view name;
  Change change;
  Repeat repeat;
  Least least;
};

inline constexpr VerbRow kVerbs[] = {
#define QUILLO_VERB_ROW(id, name, handler, change, repeat, least) \
  {Verb::id, name, Change::change, Repeat::repeat, Least::least},
    QUILLO_VERBS(QUILLO_VERB_ROW)
#undef QUILLO_VERB_ROW
};

constexpr const VerbRow& row(Verb v) {
  return kVerbs[static_cast<size_t>(v)];
}
constexpr std::string_view nameOf(Verb v) {
  return row(v).name;
}
// A file verb's least level in the access list; 0 for a verb that names no file.
constexpr int fileLevel(Verb v) {
  const Least l = row(v).least;
  return static_cast<int>(l) <= static_cast<int>(Least::Manager) ? static_cast<int>(l) : 0;
}

// The verb of that name, as the server reads it from a request; nullopt for any other text.
constexpr std::optional<Verb> verbNamed(std::string_view name) {
  for (const VerbRow& r : kVerbs)
    if (r.name.size() == name.size() && r.name == name) return r.id;
  return std::nullopt;
}

}  // namespace quillo::net
