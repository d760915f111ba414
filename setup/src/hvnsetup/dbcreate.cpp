// Databases of an installation: replicas of another server's databases, copies, databases from templates, new
// replica ids, and the design operations of an upgrade (template names, design refresh, special documents,
// template replacement). The C interface only, but for the template name, which goes through the session.
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qhandles.h>
#include <quillo/qnames.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "hvnsetup/setupcore.h"
#include "os/clock.h"

using namespace hvnsetup;
using quillo::DbHandle;
using quillo::MemHandle;
using quillo::NoteHandle;

namespace {

// The class and note-kind masks below are passed to the library unchanged. The helpers and
// exported calls that follow share them, so a change here alters replicas, copies and template
// databases together.
constexpr std::uint16_t kDbClass = 0xFF01;
constexpr std::uint16_t kAllNotes = 0x7FFF;
// This is kAllNotes without the bit of kDocuments: 0x7FFF less 0x0001 is 0x7FFE.
// CreateDBFromTemplate relies on the two masks not overlapping, since it copies each group in a
// pass of its own.
constexpr std::uint16_t kAllButDocuments = 0x7FFE;
constexpr std::uint16_t kDocuments = 0x0001;
constexpr std::uint16_t kIcon = 0x10, kAbout = 0x2, kUsing = 0x100;
// The low half is kIcon (0x10) under an upper half of 0xFFFF, which lets the icon document be
// opened without looking up its id first.
constexpr QNOTEID kIconNote = 0xFFFF0010u;

// The file behind a local database path: absolute as given, else below the data directory.
std::filesystem::path localFile(const char* path) {
  std::string p = orEmpty(path);
  // Backslashes become slashes before the path is parsed, because std::filesystem on a POSIX
  // system takes a backslash as an ordinary character. With a data directory of /data, "sub\a.qtf"
  // ends as /data/sub/a.qtf.
  for (char& c : p)
    if (c == '\\') c = '/';
  std::filesystem::path file(p);
  if (file.is_absolute()) return file;
  char dir[256] = "";
  OSGetDataDirectory(dir);
  return std::filesystem::path(dir) / file;
}

// A console line for a failed step: "%s (%d) - %s"; the full status goes back to the caller.
QSTATUS stepFailed(QSTATUS status, const char* step) {
  log::LogMessage(0, "%s (%d) - %s", statusText(status).c_str(), static_cast<int>(status), step);
  return status;
}

// The icon, About or Using document of the template in place of the database's; the icon takes the title and
// the information buffer into "$TITLE".
QSTATUS copySpecialNote(QDBHANDLE templ, QDBHANDLE db, std::uint16_t kind, const char* title) {
  // For the icon, the database's own information buffer is read before anything changes, so its
  // other fields outlive the swap and only the title may differ. A null title keeps the present
  // one.
  char info[QDBINFO_SIZE] = "";
  if (kind == kIcon) {
    QSFDbInfoGet(db, info);
    if (title) QSFDbInfoModify(info, QDBINFO_TITLE, title);
  }
  QNOTEID own = 0, theirs = 0;
  // The kind is looked up with bit 0x8000 added, so the icon is asked for as 0x8010 and the Using
  // document as 0x8100. A database that lacks the document is no error: own stays 0 and the delete
  // is skipped.
  if (qcDbSpecialNoteId(db, kind | 0x8000, &own) != 0) own = 0;
  QSTATUS st = qcDbSpecialNoteId(templ, kind | 0x8000, &theirs);
  // The template's document is looked up before the database's own is deleted. If the template has
  // none, st is already set here and the database keeps what it had.
  if (!st && own) st = QSFNoteDelete(db, own, 1);
  QNOTEID copied = 0;
  if (!st) st = QSFDbCopyNote(templ, nullptr, nullptr, theirs, db, nullptr, nullptr, &copied, nullptr);
  // The copied icon arrives with the template's "$TITLE", so the saved buffer is written over it.
  // The same buffer then goes into the database information, which keeps the two in step.
  if (!st && kind == kIcon) {
    NoteHandle note;
    st = QSFNoteOpen(db, copied, 0, note.put());
    if (!st) st = QSFItemSetText(note.get(), "$TITLE", info, static_cast<std::uint16_t>(std::strlen(info)));
    if (!st) st = QSFNoteUpdate(note.get(), 0);
    note.close();
    if (!st) st = QSFDbInfoSet(db, info);
  }
  // Failures of all the steps above meet here and are logged once. The caller adds a line naming
  // the document.
  if (st) log::LogMessage(0, "%s (%d)", statusText(st).c_str(), static_cast<int>(st));
  return st;
}

// The replication settings of `from` written to `to`; with option bit 8 without their cutoff time.
QSTATUS copyReplication(QDBHANDLE from, QDBHANDLE to, int options) {
  // The settings pass through a local structure, so from and to may be the same handle.
  // RefreshDatabaseDesign uses that to clear the cutoff of a database in place.
  QREPLINFO repl{};
  if (QSTATUS st = qcDbReplSettingsGet(from, &repl)) {
    log::LogMessage("Error %d occurred attempting to update Replication info. (%s)", QERR(st),
                    statusText(st).c_str());
    return st;
  }
  if (options & kRefreshClearCutoff) qcTimeSetSpecial(&repl.cutoff, 0);
  return qcDbReplSettingsSet(to, &repl);
}

// The body of CreateNewReplica, with both databases owned by the caller's frame.
std::uint16_t replicate(const char* sourceFile, const char* title, const char* sourceServer,
                        const char* destPath, char* errorText, int includeDocuments) {
  // The title is copied into a string of this frame, and it is applied near the end, when the
  // information buffer is written.
  const std::string wantedTitle = orEmpty(title);
  // The text is set to "NO ERROR" at once and is overwritten only by fail, so a caller finds that
  // wording after a successful run.
  setError(errorText, "NO ERROR");
  // The text shows the whole status, while the return value is QERR of it narrowed to 16 bits. The
  // path names the side that the failing step is charged to.
  auto fail = [&](QSTATUS st, const char* path) {
    setError(errorText, "%s (%d) - %s", statusText(st).c_str(), static_cast<int>(st), orEmpty(path));
    return static_cast<std::uint16_t>(QERR(st));
  };
  char net[256] = "";
  if (QSTATUS st = OSPathNetConstruct(nullptr, sourceServer, orEmpty(sourceFile), net))
    return fail(st, sourceFile);
  DbHandle src, dst;
  // The source is opened before the destination is created, so an unreachable source leaves no new
  // database behind. Failures after the create return without deleting the destination.
  if (QSTATUS st = QSFDbOpen(net, src.put())) return fail(st, net);
  if (QSTATUS st = QSFDbCreate(orEmpty(destPath), kDbClass, 0)) return fail(st, destPath);
  if (QSTATUS st = QSFDbOpen(orEmpty(destPath), dst.put())) return fail(st, destPath);

  QREPLINFO repl{};
  // The settings include the replica id, and writing them unchanged to the new database is what
  // makes it a replica rather than a plain copy. The same structure is handed to each note copy
  // below.
  if (QSTATUS st = qcDbReplSettingsGet(src.get(), &repl)) return fail(st, sourceFile);
  if (QSTATUS st = qcDbReplSettingsSet(dst.get(), &repl)) return fail(st, destPath);
  if (QSTATUS st = qcDbAclCopy(src.get(), dst.get())) return fail(st, sourceFile);
  QDBID srcId{}, dstId{};
  if (QSTATUS st = qcDbIdRead(src.get(), &srcId, nullptr)) return fail(st, sourceFile);
  if (QSTATUS st = qcDbIdRead(dst.get(), &dstId, nullptr)) return fail(st, sourceFile);

  TIMEDATE since{};
  qcTimeSetSpecial(&since, 2);
  MemHandle table;
  // A zero includeDocuments leaves out the class bit of documents, so just the other note classes
  // are listed.
  QSTATUS st = qcDbChangedIdTable(src.get(), includeDocuments ? kAllNotes : kAllButDocuments, &since,
                                  table.put(), nullptr);
  // A source with nothing to list reports QERR_NO_MODIFIED_NOTES. That counts as an empty list,
  // and the title and closing steps still run.
  if (st && QERR(st) != QERR_NO_MODIFIED_NOTES) return fail(st, sourceFile);
  if (table) {
    QNOTEID id = 0;
    // The second argument of qcIdTableNext is 1 to start at the first id and 0 to go on from the
    // id just returned, so id must stay untouched inside the loop.
    for (QBOOL more = qcIdTableNext(table.get(), 1, &id); more; more = qcIdTableNext(table.get(), 0, &id)) {
      st = QSFDbCopyNote(src.get(), &srcId, &repl, id, dst.get(), &dstId, &repl, nullptr, nullptr);
      // A note that the destination already holds is passed over. Any other failure ends the run
      // with the notes copied so far left in place.
      if (st && QERR(st) != QERR_NOTE_EXISTS) return fail(st, sourceFile);
    }
    table.close();
  }
  char info[QDBINFO_SIZE] = "";
  // The new database takes over the source's whole information buffer with the title replaced. An
  // empty wantedTitle therefore blanks the title instead of keeping the source's.
  if ((st = QSFDbInfoGet(src.get(), info))) return fail(st, sourceFile);
  QSFDbInfoModify(info, QDBINFO_TITLE, wantedTitle.c_str());
  if ((st = QSFDbInfoSet(dst.get(), info))) return fail(st, sourceFile);
  // Both databases are closed explicitly so that a failure on closing reaches the caller as an
  // error.
  if ((st = src.close())) return fail(st, sourceFile);
  if ((st = dst.close())) return fail(st, sourceFile);
  return 0;
}

// ReplaceDesignTemplate's work: the new template copied to `work` beside the old one, given the old file's
// replica id and access list, then renamed over it. The old file is never touched before the rename.
std::uint16_t replaceTemplate(const std::filesystem::path& oldFile, const std::filesystem::path& newFile,
                              const std::filesystem::path& work, int options) {
  std::error_code ec;
  // With no old template there is no replica id or access list to carry over, so the new file is
  // copied straight to its place. copy_options::none makes that copy fail if a file is there after
  // all.
  if (!std::filesystem::exists(oldFile, ec)) {
    log::LogMessage(0, "Copying qtf file.");
    if (!std::filesystem::copy_file(newFile, oldFile, std::filesystem::copy_options::none, ec)) {
      log::LogMessage(0, "%s (%d) - %s", ec.message().c_str(), 0xFFFF, "");
      return 0xFFFF;
    }
    return 0;
  }
  // The work file has a fixed name, so overwrite_existing is needed to replace one left by an
  // interrupted run.
  if (!std::filesystem::copy_file(newFile, work, std::filesystem::copy_options::overwrite_existing, ec)) {
    log::LogMessage(0, "%s (%d) - %s", ec.message().c_str(), 0xFFFF, "");
    return 0xFFFF;
  }
  DbHandle original, fresh;
  QHANDLE aclHandle = 0;
  QSTATUS st = QSFDbOpen(oldFile.c_str(), original.put());
  if (st) return stepFailed(st, "DbOpen - Original Template");
  if ((st = QSFDbOpen(work.c_str(), fresh.put()))) return stepFailed(st, "DbOpen - Temp Template");
  // The copy came with the new template's own settings. Writing the old file's over them keeps the
  // replica id, so other replicas of the old template still match.
  if ((st = copyReplication(original.get(), fresh.get(), options))) return st;
  if ((st = DbReadACL(original.get(), &aclHandle))) return stepFailed(st, "DbReadACL");
  // DbReadACL returns a raw handle. It is handed to a MemHandle at once so that the early return
  // below does not have to release it.
  MemHandle acl(aclHandle);
  if ((st = DbStoreACL(fresh.get(), acl.get(), 0, 0))) return stepFailed(st, "DbStoreACL");
  acl.close();
  // Both databases are closed before the rename, because the work file must be complete and
  // neither file in use when one takes the other's name. A failed close of the work copy returns
  // here with the old template still in place.
  original.close();
  if ((st = fresh.close())) return stepFailed(st, "DbClose - Temp Template");
  std::filesystem::rename(work, oldFile, ec);
  if (ec) {
    log::LogMessage(0, "%s (%d) - %s", ec.message().c_str(), 0xFFFF, "");
    return 0xFFFF;
  }
  return 0;
}

// Removes the work file and the two side files named after it. Missing files are no error, which
// matters after a successful rename, when the first name is already gone. Other failures end in ec
// and are dropped, so the result of the replacement stands.
void removeWorkFile(const std::filesystem::path& work) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(work.string() + suffix, ec);
}

}  // namespace

std::uint16_t CreateNewReplica(const char* sourceFile, const char* title, const char* sourceServer,
                               const char* destPath, char* errorText, int includeDocuments) {
  return guarded<std::uint16_t>(0xFFFF, [&] {
    return replicate(sourceFile, title, sourceServer, destPath, errorText, includeDocuments);
  });
}

// Reads the replication settings, stamps the current time as the replica id and writes them back,
// so the other settings stay as they were. Each step runs only while st is 0, and the first
// failure is reported with dbPath.
int CreateNewReplicaID(const char*, const char* dbPath, char* errorText) {
  return guarded<int>(0xFFFF, [&] {
    DbHandle db;
    QSTATUS st = QSFDbOpen(orEmpty(dbPath), db.put());
    QREPLINFO repl{};
    if (!st) st = qcDbReplSettingsGet(db.get(), &repl);
    if (!st) {
      qcTimeSetSpecial(&repl.replicaId, 0);
      qcTimeNow(&repl.replicaId);
      st = qcDbReplSettingsSet(db.get(), &repl);
    }
    if (!st) st = db.close();
    if (st) return failPath(errorText, st, dbPath);
    // replica ids are times: the next call must not fall into the same hundredth
    os::clock::sleepMs(1000);
    return 0;
  });
}

// Copies all note classes and the access list, but unlike replicate it does not carry over the
// source's replication settings. The result is a separate database, not a replica.
int CreateDBCopy(const char*, const char* sourcePath, const char* destPath, char* errorText) {
  return guarded<int>(-1, [&] {
    TIMEDATE since{};
    qcTimeSetSpecial(&since, 2);
    DbHandle src, dst;
    if (QSTATUS st = QSFDbOpen(orEmpty(sourcePath), src.put())) return failPath(errorText, st, sourcePath);
    if (QSTATUS st = QSFDbCreate(orEmpty(destPath), kDbClass, 0)) return failPath(errorText, st, destPath);
    if (QSTATUS st = QSFDbOpen(orEmpty(destPath), dst.put())) return failPath(errorText, st, destPath);
    QSTATUS st = qcDbCopySince(src.get(), dst.get(), &since, kAllNotes);
    // An empty source is accepted, and the access list is still copied.
    if (st && QERR(st) != QERR_NO_MODIFIED_NOTES) return failPath(errorText, st, destPath);
    if ((st = qcDbAclCopy(src.get(), dst.get()))) return failPath(errorText, st, destPath);
    if ((st = src.close())) return failPath(errorText, st, sourcePath);
    if ((st = dst.close())) return failPath(errorText, st, destPath);
    return 0;
  });
}

// Builds a database in the order notes, information buffer, icon, access list, replication flag.
// There is no error text here, so the return value is all a caller learns. A failure part way
// leaves the new file behind.
int CreateDBFromTemplate(const char*, const char* templatePath, const char* newPath, const char* title,
                         int replicationFlag) {
  return guarded<int>(-1, [&]() -> int {
    DbHandle templ, db;
    if (QSTATUS st = QSFDbOpen(orEmpty(templatePath), templ.put())) return QERR(st);
    if (QSTATUS st = QSFDbCreate(orEmpty(newPath), kDbClass, 1)) return QERR(st);
    if (QSTATUS st = QSFDbOpen(orEmpty(newPath), db.put())) return QERR(st);
    TIMEDATE since{};
    qcTimeSetSpecial(&since, 2);
    // Design and other non-document notes go first with the replace-design and new-id options.
    // Documents follow in a second pass without these options. Either pass may find nothing to
    // copy.
    QSTATUS st = qcDbCopyWithOptions(templ.get(), db.get(), &since, kAllButDocuments,
                                     QCOPY_REPLACE_DESIGN | QCOPY_NEW_UNID);
    if (st && QERR(st) != QERR_NO_MODIFIED_NOTES) return QERR(st);
    st = qcDbCopySince(templ.get(), db.get(), &since, kDocuments);
    if (st && QERR(st) != QERR_NO_MODIFIED_NOTES) return QERR(st);

    char info[QDBINFO_SIZE] = "";
    // An unreadable buffer is treated as empty, so the new database gets its title but no template
    // to inherit from.
    if (QSFDbInfoGet(templ.get(), info) != 0) info[0] = 0;
    char templateName[128] = "";
    // The template's own name turns into the name the new database inherits from. With template
    // name "Std" and inherited name "Base", the result inherits from "Std" and has no template
    // name. The name must be parsed out before QDBINFO_TEMPLATE is cleared, or it would be lost.
    QSFDbInfoModify(info, QDBINFO_INHERIT, "");
    QSFDbInfoParse(info, QDBINFO_TEMPLATE, templateName, sizeof templateName);
    QSFDbInfoModify(info, QDBINFO_INHERIT, templateName);
    QSFDbInfoModify(info, QDBINFO_TEMPLATE, "");
    QSFDbInfoModify(info, QDBINFO_TITLE, orEmpty(title));
    if ((st = QSFDbInfoSet(db.get(), info))) return QERR(st);

    NoteHandle icon;
    // A database without an icon document is accepted and this step is skipped. Once the icon is
    // open, a failed update ends the call.
    if (QSFNoteOpen(db.get(), kIconNote, 0, icon.put()) == 0) {
      QSFItemSetText(icon.get(), "$TITLE", info, static_cast<std::uint16_t>(std::strlen(info)));
      if ((st = QSFNoteUpdate(icon.get(), 0))) return QERR(st);
      icon.close();
    }
    if ((st = qcDbTemplateAclCopy(templ.get(), db.get(), 0))) return QERR(st);
    // The settings are read from the new database, not the template, so the flag changes without
    // taking over the template's replica id.
    if (replicationFlag) {
      QREPLINFO repl{};
      if ((st = qcDbReplSettingsGet(db.get(), &repl))) return QERR(st);
      repl.flags = static_cast<std::uint16_t>(repl.flags + 0x400);
      if ((st = qcDbReplSettingsSet(db.get(), &repl))) return QERR(st);
    }
    if ((st = templ.close())) return QERR(st);
    if ((st = db.close())) return QERR(st);
    return 0;
  });
}

// Blanks the inherited template name and writes the rest of the information buffer back as read.
// The "$TITLE" item of the icon document is not touched here.
int ClearDBDesignTemplate(const char*, const char* dbPath, char* errorText) {
  return guarded<int>(-1, [&] {
    DbHandle db;
    char info[QDBINFO_SIZE] = "";
    QSTATUS st = QSFDbOpen(orEmpty(dbPath), db.put());
    if (!st) st = QSFDbInfoGet(db.get(), info);
    if (!st) {
      QSFDbInfoModify(info, QDBINFO_INHERIT, "");
      st = QSFDbInfoSet(db.get(), info);
    }
    if (!st) st = db.close();
    return st ? failPath(errorText, st, dbPath) : 0;
  });
}

// Opens the template first and the database second, and the handler depends on that order: it
// works out which step failed from which of the two is open.
int ChangeInheritsFromTemplateName(const char* dbPath, const char* templatePath, char* errorText) {
  constexpr std::size_t kSize = 512;  // at most 511 characters
  OQDatabase templ, db;
  try {
    check(session().GetDatabase(templ, orEmpty(templatePath)));
    check(templ.Open());
    check(session().GetDatabase(db, orEmpty(dbPath)));
    check(db.Open());
    OQString name;
    check(templ.GetTemplateName(name));
    // An empty name means that the file opened but is no template. This is the caller's mistake
    // rather than a library status, so it returns -1 with a text of its own.
    if (name.IsEmpty()) {
      setErrorSized(errorText, kSize, "The given template, %s, is not a template.", orEmpty(templatePath));
      return -1;
    }
    check(db.SetInheritsFromTemplateName(name));
    db.Close();
    templ.Close();
    return 0;
  } catch (OQSTATUS status) {
    const std::string text = oqStatusText(status);
    // A closed template means that opening it failed. An open template with a closed database
    // means that opening the database failed. With both open, reading or setting the name failed.
    if (templ.IsOpen()) {
      templ.Close();
      if (db.IsOpen()) {
        db.Close();
        setErrorSized(errorText, kSize,
                      "Failed to update the name of the template that %s inherits from.\nQuillo Error: %s.",
                      orEmpty(dbPath), text.c_str());
      } else {
        setErrorSized(errorText, kSize, "Unable to open database, %s.\nQuillo Error: %s.", orEmpty(dbPath),
                      text.c_str());
      }
    } else {
      setErrorSized(errorText, kSize, "Unable to open template, %s.\nQuillo Error: %s.",
                    orEmpty(templatePath), text.c_str());
    }
    return static_cast<int>(status);
  } catch (...) {
    return -1;
  }
}

// Refreshes the design, then applies the extras chosen by the bits of options. Failures to open,
// refresh or rewrite the settings end the call, while a special document that cannot be replaced
// is just logged and the result can still be 0.
std::uint16_t RefreshDatabaseDesign(const char* dbPath, const char* templatePath, int options,
                                    const char* title) {
  return guarded<std::uint16_t>(0xFFFF, [&]() -> std::uint16_t {
    log::LogMessage(0, "Update Database Design, Version 1.0");
    char dbNet[256] = "", templNet[256] = "";
    OSPathNetConstruct(nullptr, nullptr, orEmpty(dbPath), dbNet);
    OSPathNetConstruct(nullptr, nullptr, orEmpty(templatePath), templNet);
    DbHandle db, templ;
    QSTATUS st = QSFDbOpen(dbNet, db.put());
    // Only a database that does not exist takes this way, and only when the option asks for it.
    // The template file is copied whole, so the refresh and the other options are skipped. Any
    // other open error is reported below.
    if (st && QERR(st) == QERR_NOEXIST && (options & kRefreshCopyWhenMissing)) {
      std::error_code ec;
      std::filesystem::copy_file(localFile(templatePath), localFile(dbPath),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (!ec) return 0;
      log::LogMessage(0, "%s (%d) - %s", ec.message().c_str(), ec.value(), "Copy - Destination Template");
      return static_cast<std::uint16_t>(ec.value() ? ec.value() : 0xFFFF);
    }
    if (st) return stepFailed(st, "DbOpen - Destination Template");
    // The refresh runs before the special documents are replaced, so the documents copied from the
    // named template are the ones that remain.
    if ((st = DesignRefresh("", db.get(), 0, nullptr, nullptr))) return stepFailed(st, "DesignRefresh");
    if ((st = QSFDbOpen(templNet, templ.put()))) return stepFailed(st, "DbOpen - Source Template");
    if ((options & kRefreshIcon) && copySpecialNote(templ.get(), db.get(), kIcon, title))
      log::LogMessage(0, "Unable to replace Icon");
    if ((options & kRefreshAbout) && copySpecialNote(templ.get(), db.get(), kAbout, nullptr))
      log::LogMessage(0, "Unable to replace About document");
    if ((options & kRefreshUsing) && copySpecialNote(templ.get(), db.get(), kUsing, nullptr))
      log::LogMessage(0, "Unable to replace Using document");
    // Source and target are the same database: its settings are read, the cutoff is cleared and
    // they are written back.
    if (options & kRefreshClearCutoff) {
      if ((st = copyReplication(db.get(), db.get(), options))) return st;
    }
    return 0;
  });
}

// The parameters come in the opposite order to RefreshDatabaseDesign, template first. The call
// also performs the design refresh, since that step does not depend on the options. The null title
// goes unused because the icon bit is not set.
int UpdateAboutAndUsingPages(const char* templatePath, const char* dbPath) {
  return RefreshDatabaseDesign(dbPath, templatePath, kRefreshAbout | kRefreshUsing, nullptr);
}

// Resolves both names, has replaceTemplate do the work and clears the work file on each way out,
// including an exception, which is passed on after the cleanup.
std::uint16_t ReplaceDesignTemplate(const char* oldTemplate, const char* newTemplate, int options) {
  return guarded<std::uint16_t>(0xFFFF, [&]() -> std::uint16_t {
    log::LogMessage(0, "ReplaceDatabaseDesign, Version 1.0");
    const std::filesystem::path oldFile = localFile(oldTemplate), newFile = localFile(newTemplate);
    // The work file lies in the old template's own directory because a rename cannot cross file
    // systems.
    const std::filesystem::path work = oldFile.parent_path() / "hvtempzz.qtf";
    std::uint16_t result = 0xFFFF;
    try {
      result = replaceTemplate(oldFile, newFile, work, options);
    } catch (...) {
      removeWorkFile(work);
      throw;
    }
    removeWorkFile(work);
    return result;
  });
}
