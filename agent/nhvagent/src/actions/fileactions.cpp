// Database and file actions: moving files within the suite's directories, new replicas of databases of
// another server, moving or removing documents, and changes of an access list.
#include <quillo/nquillo.h>
#include <quillo/qhandles.h>
#include <quillo/qnames.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "actions/actionenv.h"
#include "actions/actions.h"
#include "agent.h"
#include "hvnrt/IQuilloDb.h"
#include "hvnrt/hvaclchanger.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvunit.h"
#include "os/fs.h"
#include "os/path.h"
#include "os/proc.h"
#include "os/text.h"
#include "params.h"

namespace {
using actions::logExecuted;
using actions::substituted;

// Carries out four kinds of command: moving files, making replicas of databases, moving or
// removing documents, and changing an access list. The public functions take an ActionCall, check
// the command's fields, turn its names into checked paths or database names through the shared
// helpers in actions, and only then call moveOne, CopyDatabaseAsReplica, MoveRemoveDocumentList or
// HVAclChanger. That order matters because the local workers do not repeat the directory checks. A
// command refused by a check here returns 69, while a failing step passes on its own status. A
// finished command is logged through logExecuted.
std::string withSeparator(std::string dir) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '/';
  return dir;
}

// Builds a line for the log, not for running: moveOne hands the separate words to runCommandWords.
// The first word stays bare and the rest are quoted, so the words copy, /d/a b and /e become copy
// "/d/a b" "/e". An empty list gives an empty line.
std::string quotedLine(const std::vector<std::string>& words) {
  std::string line = words.empty() ? "" : words[0];
  for (std::size_t i = 1; i < words.size(); ++i) line += " \"" + words[i] + "\"";
  return line;
}

// Copies and then deletes one file; the failing step's words and status.
int moveOne(const std::string& source, const std::string& destination, std::vector<std::string>& failed) {
  std::vector<std::string> copy = {"copy", source, destination};
  int st = os::proc::runCommandWords(copy);
  if (st != 0) {
    failed = copy;
    return st;
  }
  // The delete waits for a copy that returned 0; without that order a failed copy would lose the
  // file. If the delete itself fails, the file stays in both places, and the caller gets the del
  // words and status.
  std::vector<std::string> del = {"del", source};
  st = os::proc::runCommandWords(del);
  if (st != 0) failed = del;
  return st;
}

// `source` as commandDatabase gives it: a file of this server or "server!!path".
QSTATUS CopyDatabaseAsReplica(const std::string& source_, const std::string& local) {
  quillo::DbHandle source, copy;  // copy closed before source on every way out
  QSTATUS st = hvQSFDbOpen(source_.c_str(), source.put());
  // Statuses are cut to their low 14 bits before they leave, so 0x4103 would be returned as
  // 0x0103. The done lambda below does the same for the later exits.
  if (st) return st & 0x3FFF;
  auto done = [](QSTATUS result) { return result & 0x3FFF; };
  if ((st = hvQSFDbCreate(local.c_str(), 0xFF01, 0)) != 0) return done(st);
  if ((st = hvQSFDbOpen(local.c_str(), copy.put())) != 0) return done(st);
  QREPLINFO repl{};
  // The chain stops at the first call that fails, with st holding that call's status. Settings and
  // access list go over before the documents do.
  if ((st = qcDbReplSettingsGet(source.get(), &repl)) != 0 ||
      (st = qcDbReplSettingsSet(copy.get(), &repl)) != 0 || (st = qcDbAclCopy(source.get(), copy.get())) != 0)
    return done(st);
  TIMEDATE earliest{};
  qcTimeSetSpecial(&earliest, 2);
  QDBID sourceId{}, copyId{};
  TIMEDATE replica{};
  // The two database ids are needed by QSFDbCopyNote below. The replica time is only a place for
  // the third result; the second call overwrites it and nothing reads it.
  qcDbIdRead(source.get(), &sourceId, &replica);
  qcDbIdRead(copy.get(), &copyId, &replica);
  quillo::MemHandle table;
  st = qcDbChangedIdTable(source.get(), QNOTE_CLASS_ALL, &earliest, table.put(), nullptr);
  // A source without documents is not a failure. Clearing st lets the function go on, so that the
  // empty copy still gets its title.
  if (st == QERR_NO_MODIFIED_NOTES) {
    std::printf("There are no documents in the Database.\n");
    st = 0;
  } else if (st) {
    return done(st);
  }
  if (table) {
    QNOTEID id = 0;
    // The first call passes 1 to start at the beginning of the table, and later calls pass 0 to go
    // on from id. A failed copy ends the loop through the test of st, so documents after it are
    // not copied.
    for (QBOOL more = qcIdTableNext(table.get(), 1, &id); more && !st;
         more = qcIdTableNext(table.get(), 0, &id)) {
      QNOTEID newId = 0;
      st = QSFDbCopyNote(source.get(), &sourceId, nullptr, id, copy.get(), &copyId, nullptr, &newId, nullptr);
    }
    // Closed before the status is looked at, so the table is released on both the failing and the
    // normal way.
    table.close();
    if (st) return done(st);
  }
  char sourceInfo[QDBINFO_SIZE] = "", copyInfo[QDBINFO_SIZE] = "", title[QDBINFO_SIZE] = "";
  if ((st = hvQSFDbInfoGet(source.get(), sourceInfo)) != 0 ||
      (st = hvQSFDbInfoGet(copy.get(), copyInfo)) != 0)
    return done(st);
  // Only the title is carried over. It is written into the info buffer read from the copy, so the
  // copy's other info fields stay as they were, and the whole buffer is then stored back.
  hvQSFDbInfoParse(sourceInfo, QDBINFO_TITLE, title, sizeof title);
  hvQSFDbInfoModify(copyInfo, QDBINFO_TITLE, title);
  if ((st = hvQSFDbInfoSet(copy.get(), copyInfo)) != 0) return done(st);
  // Closed by hand rather than left to the handles, because the status of a close would otherwise
  // be lost. The copy goes first, and its failure takes precedence: the source's status is
  // returned only when the copy closed with 0.
  QSTATUS closed = copy.close();
  QSTATUS closedSource = source.close();
  return (closed ? closed : closedSource) & 0x3FFF;
}

// The first failing status, going on with the next document after a failure.
std::uint16_t MoveRemoveDocumentList(const std::string& from, const std::string& ids, const std::string& to) {
  if (from.empty()) {
    logAgent("Halvern Monitor : ERROR - no source database given");
    return 69;
  }
  quillo::DbHandle source, destination;
  QSTATUS st = hvQSFDbOpen(from.c_str(), source.put());
  if (st) {
    LogQsfMessage(3, from.c_str(), "", st);
    return static_cast<std::uint16_t>(st & 0x3FFF);
  }
  // An empty destination is valid and leaves the handle unset, which turns the command into plain
  // removal. Otherwise the destination must open before any document is touched.
  if (!to.empty() && (st = hvQSFDbOpen(to.c_str(), destination.put())) != 0) {
    source.close();
    LogQsfMessage(3, to.c_str(), "", st);
    return static_cast<std::uint16_t>(st & 0x3FFF);
  }
  // Keeps the first failure while the loop goes on. With statuses 0, 0x0204 and 0x0301 for three
  // documents, the result is 0x0204.
  std::uint16_t first = 0;
  if (ids.empty()) {
    logAgent("Halvern Monitor : ERROR - No document ids given");
    first = 69;
  }
  for (const std::string& text : os::text::split(ids, ',', true)) {
    // With no ids the error is already logged and first is 69. The break keeps the body from
    // running with an empty piece, which ParseHexNoteId would turn into id 0.
    if (ids.empty()) break;
    const QNOTEID id = ParseHexNoteId(text);
    if (destination) {
      QNOTEID newId = 0;
      st = QSFDbCopyNote(source.get(), nullptr, nullptr, id, destination.get(), nullptr, nullptr, &newId,
                         nullptr);
      if (st) {
        LogQsfMessage(3, text.c_str(), "", st);
        if (!first) first = static_cast<std::uint16_t>(st & 0x3FFF);
        continue;  // never deleted uncopied
      }
    }
    // Reached in two cases: the document was copied to the destination, or no destination was
    // given. A move is therefore a copy followed by this delete.
    st = QSFNoteDelete(source.get(), id, 0);
    if (st) {
      LogQsfMessage(3, text.c_str(), "", st);
      if (!first) first = static_cast<std::uint16_t>(st & 0x3FFF);
    }
  }
  return first;
}

// Pairs a word used in an access list command with its numeric value; lookup searches arrays of
// these.
struct Named {
  const char* text;
  int value;
};
const Named kLevels[] = {{"NO_ACCESS", OQACL_NOACCESS}, {"DEPOSITOR", OQACL_DEPOSITOR},
                         {"READER", OQACL_READER},      {"AUTHOR", OQACL_AUTHOR},
                         {"EDITOR", OQACL_EDITOR},      {"DESIGNER", OQACL_DESIGNER},
                         {"MANAGER", OQACL_MANAGER}};
const Named kTypes[] = {{"PERSON", OQACL_PERSON},
                        {"SERVER", OQACL_SERVER},
                        {"MIXED_GROUP", OQACL_MIXED_GROUP},
                        {"PERSON_GROUP", OQACL_PERSON_GROUP},
                        {"SERVER_GROUP", OQACL_SERVER_GROUP},
                        {"UNKNOWN", OQACL_UNKNOWN}};
template <std::size_t N>
int lookup(const Named (&table)[N], const char* text) {
  // The comparison is exact, including case, so "reader" does not match "READER". The result -1
  // stands for an unknown word, which means that no table entry may have a negative value.
  for (const Named& n : table)
    if (std::strcmp(n.text, text) == 0) return n.value;
  return -1;
}
}  // namespace

// Reads hexadecimal digits from the right, multiplying the weight by 16 at each step: "1A2" gives
// 2 + 10*16 + 1*256 = 418. Any other character, as in "0x1A2", makes the whole result 0, and so
// does an empty text; a caller cannot tell these from a real "0". Beyond eight digits the weight
// has been shifted out to 0, so further digits on the left add nothing.
std::uint32_t ParseHexNoteId(std::string_view text) {
  std::uint32_t id = 0, weight = 1;
  for (std::size_t i = text.size(); i-- > 0; weight <<= 4) {
    const char c = text[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return 0;
    id += digit * weight;
  }
  return id;
}

// Moves one file or the files matching a pattern by copying and then deleting them. Variables are
// filled in for the source file name only; the directories and the destination name are used as
// given.
std::uint16_t MoveFiles(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  MOVE_COMMAND_INFO& m = c->fields.move;
  if (!m.SrcFiles[0]) {
    logAgent(formatText("Halvern Monitor : ERROR - Move File command: %s, Source File(s) required",
                        c->Description));
    return 69;
  }
  auto s = agentSettings();
  // A directory left empty in the command means the data directory, for source and destination
  // alike.
  const std::string srcDir = m.SrcDir[0] ? m.SrcDir : s->dataDirectory;
  const std::string destDir = m.DestDir[0] ? m.DestDir : s->dataDirectory;
  os::fs::Stat st{};
  if (os::fs::stat(os::path::toNative(destDir), st) != 0) {
    logAgent(formatText("Halvern Monitor : ERROR - Move File command %s, invalid destination directory %s",
                        c->Description, destDir.c_str()));
    return 69;
  }
  std::string files = substituted(m.SrcFiles, 501);
  // Quotes are removed before the check, since singleName refuses a value that holds one; a name
  // entered in quotes is thus accepted.
  std::erase(files, '"');
  if (!actions::singleName(c, "source file", files)) return 69;
  const std::string source = os::path::toNative(withSeparator(srcDir) + files);
  // A pattern may match several files, so the destination is then the directory alone and
  // DestFiles is ignored. For a single file, DestFiles gives it a new name.
  const bool wildcard = FileNameHasWildCard(files.c_str()) || files.find('?') != std::string::npos;
  std::string destination = os::path::toNative(destDir);
  if (!wildcard && m.DestFiles[0]) destination = os::path::toNative(withSeparator(destDir) + m.DestFiles);
  // Files move only within the suite's own directories.
  for (const std::string* p : {&source, static_cast<const std::string*>(&destination)})
    if (!actions::insideAllowedDirectories(*p)) {
      logAgent(
          formatText("Halvern Monitor : ERROR - Move File command %s, %s refused: it lies outside the data "
                     "and logs directories",
                     c->Description, p->c_str()));
      return 69;
    }
  std::vector<std::string> failed;
  int status = 0;
  if (wildcard) {
    // The files matched now, one by one: a file that arrives meanwhile waits for the next move.
    std::vector<os::fs::Entry> entries;
    const std::string dir = os::path::dirName(source);
    // A failed search and an empty result count as a failed copy with status 1. The copy words are
    // filled in by hand because moveOne never ran, and the log below needs them.
    if (os::fs::find(dir, os::path::baseName(source), entries) != 0 || entries.empty()) {
      failed = {"copy", source, destination};
      status = 1;
    }
    for (const os::fs::Entry& e : entries) {
      if (!e.st.isFile) continue;
      status = moveOne(os::path::join(dir, e.name), destination, failed);
      // The first failure ends the move. Files handled before it have already been moved and stay
      // at the destination.
      if (status) break;
    }
  } else {
    status = moveOne(source, destination, failed);
  }
  if (status) {
    // This line has to come directly before the next one, whose text refers to the "Above"
    // command.
    logAgent(quotedLine(failed));
    logAgent(formatText("Halvern Monitor : ERROR - Above Move File command failed: %s.", c->Description));
    return static_cast<std::uint16_t>(status);
  }
  logExecuted(c, c->Description);
  return 0;
}

// Makes a replica of one or more databases, going on with the next after a failure. The names are
// collected first, then each is turned into a source name and a local name for
// CopyDatabaseAsReplica.
std::uint16_t NewReplicaCommand(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  REPLICA_COMMAND_INFO& r = c->fields.replica;
  auto s = agentSettings();
  // The names one after another, each ending in a NUL byte; each is split at ";" before its variables are
  // filled in, so that a value never adds an entry of its own.
  std::vector<std::string> paths;
  const char* p = r.Database;
  const char* end = r.Database + sizeof r.Database;
  // The count is of names beyond the first, hence the <=. With extraDatabases 1, a buffer holding
  // "a.qsf", NUL, "b.qsf;c.qsf", NUL gives two names and three paths. The test against end, with
  // strnlen, keeps reading inside the buffer when the count is too large or the last NUL is
  // absent.
  for (std::int32_t i = 0; i <= r.extraDatabases && p < end; ++i) {
    std::string name(p, strnlen(p, static_cast<std::size_t>(end - p)));
    p += name.size() + 1;
    for (const std::string& part : os::text::split(name, ';', true))
      if (!part.empty()) paths.push_back(substituted(part, 1025));
  }
  bool anyFailed = false;
  QSTATUS last = 0;
  for (const std::string& path : paths) {
    // A stop request is looked at here between databases, and the command then ends without an
    // executed line.
    if (agentShouldStop()) return 0;
    if (!actions::singleName(c, "database name", path)) {
      anyFailed = true;
      last = 69;
      continue;
    }
    std::string local = path;
    if (r.DestDirectory[0]) {
      // With a destination directory only the last path component is kept: "mail/a.qsf" and "rep"
      // give "rep/a.qsf". Without one the copy has the same path as the source.
      std::size_t cut = path.find_last_of("\\/");
      local = withSeparator(r.DestDirectory) + (cut == std::string::npos ? path : path.substr(cut + 1));
    }
    std::string sourcePath = path;
    if (!s->dataDirectory.empty()) {
      std::size_t at = os::text::ifind(sourcePath, s->dataDirectory);
      if (at != std::string::npos) {
        // Makes the path relative to the data directory: with "/srv/data", the path
        // "/srv/data/mail/a.qsf" loses nine characters and then the leading separator, leaving
        // "mail/a.qsf".
        sourcePath = sourcePath.substr(at + s->dataDirectory.size());
        if (!sourcePath.empty() && (sourcePath.front() == '\\' || sourcePath.front() == '/'))
          sourcePath.erase(0, 1);
      }
    }
    // The source on its server (this one when none is named), the copy here.
    const std::string named =
        r.SourceServer[0] ? std::string(r.SourceServer) + "!!" + sourcePath : sourcePath;
    // Capacity 0 keeps commandDatabase from filling in variables again; that was done when paths
    // was built.
    const std::optional<std::string> source = actions::commandDatabase(c, "database name", named, 0);
    const std::optional<std::string> copy =
        source ? actions::commandDatabase(c, "replica", local, 0, true) : std::nullopt;
    if (!source || !copy) {
      anyFailed = true;
      last = 69;
      continue;
    }
    last = CopyDatabaseAsReplica(*source, *copy);
    if (last) {
      logAgent(formatText("Halvern Monitor : ERROR - New Replica command failed: %s.", c->Description));
      LogQsfMessage(3, path.c_str(), "", last);
      anyFailed = true;
    }
  }
  // One failed database is enough to leave out the executed line, even if the others were copied.
  if (!anyFailed) logExecuted(c, c->Description);
  return static_cast<std::uint16_t>(last);
}

std::uint16_t MoveRemoveDocuments(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  DOCMOVE_COMMAND_INFO& d = c->fields.docMove;
  // Variables are filled in for the source only; the destination has capacity 0 and is taken as
  // written. A refused name gives nullopt and ends the command, while an empty destination gives
  // an empty string and means removal without a copy.
  const std::optional<std::string> from = actions::commandDatabase(c, "database name", d.Database, 256);
  const std::optional<std::string> to =
      actions::commandDatabase(c, "destination database", d.DestDatabase, 0);
  if (!from || !to) return 69;
  const std::string ids = substituted(d.DocumentID, 1024);
  const std::uint16_t r = MoveRemoveDocumentList(*from, ids, *to);
  if (r)
    logAgent(
        formatText("Halvern Monitor : ERROR - Move/Remove document command failed: %s.", c->Description));
  else
    logExecuted(c, c->Description);
  return r;
}

// Checks the words of the command against the two tables, then lets HVAclChanger do the change.
// Failure can arrive as an exception or as a returned status, and both are logged and turned into
// a 16-bit result.
std::uint16_t ChangeAcl(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  ACL_COMMAND_INFO& a = c->fields.acl;
  if (!a.UserName[0]) {
    logAgent(
        formatText("Halvern Monitor : ERROR - ACL Change command: %s, user name required", c->Description));
    return 69;
  }
  if (!a.Database[0]) {
    logAgent(formatText("Halvern Monitor : ERROR - ACL Change command: %s, database name required",
                        c->Description));
    return 69;
  }
  const int type = lookup(kTypes, a.Type);
  const int level = lookup(kLevels, a.AccessLevel);
  // A level or type outside the tables changes nothing.
  if (type < 0 || level < 0) {
    // When both words are unknown, only the access level is named in the message.
    logAgent(formatText("Halvern Monitor : ERROR - ACL Change command: %s, unknown %s \"%s\"", c->Description,
                        level < 0 ? "access level" : "user type", level < 0 ? a.AccessLevel : a.Type));
    return 69;
  }
  const std::optional<std::string> database = actions::commandDatabase(c, "database name", a.Database, 0);
  if (!database) return 69;
  std::uint32_t st = 0;
  try {
    st = HVAclChanger(*call.session, database->c_str(), a.UserName, static_cast<OQACLUSERTYPE>(type),
                      static_cast<OQACLLEVEL>(level));
  } catch (const HVException& e) {
    logAgent(formatText("Halvern Monitor : Failed to change ACL of database %s.", a.Database));
    logAgent(e.getFunctionName() + ": " + e.getMessage());
    // An exception whose status is 0 or negative becomes 65535, so that it is not returned as
    // success.
    return e.getStatusCode() > 0 ? static_cast<std::uint16_t>(e.getStatusCode() & 0xFFFF) : 65535;
  }
  if (st) {
    logAgent(formatText("Halvern Monitor : Failed to change ACL of database %s.", a.Database));
    logAgent(hvnrt_text::statusText(st));
    return static_cast<std::uint16_t>(st & 0xFFFF);
  }
  logExecuted(c, c->Description);
  return 0;
}
