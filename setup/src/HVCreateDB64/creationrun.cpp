// The creation run: templates into the platform's data directory, the suite's databases made, replicated or
// upgraded from them with their access lists, the mail database and the MA lists, every step a call of the
// dispatcher with the run's own block of ten slots.
#include <filesystem>
#include <string>
#include <system_error>

#include "createdb/createdb.h"
#include "hvnsetup/suitedbs.h"

namespace createdb {
namespace {
namespace fs = std::filesystem;

using Row = SuiteDatabase;
constexpr const auto& kRows = kSuiteDatabases;
constexpr const char* kOldConsoleTemplate = "oldB99tp.qtf";
constexpr const char* kDefault = "DEFAULT";

// Function numbers of the dispatcher the run uses.
enum : int {
  kReplica = 6,
  kReplicaId = 7,
  kAdmin = 9,
  kAdminEx = 10,
  kRemoveAdmin = 11,
  kServerAdmin = 15,
  kFromTemplate = 16,
  kAboutUsing = 23,
  kReplaceDesign = 24,
  kCopyAcl = 27,
  kTemplateName = 28
};

// An empty directory gives the bare file name, and a trailing slash is not doubled: "/data" and
// "/data/" both give "/data/console.qsf".
std::string path(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  return dir.back() == '/' ? dir + file : dir + "/" + file;
}
// A line of the run's tables: its "%d" takes the code, its "%s" the text.
std::string fill(const char* format, int code, const std::string& text = {}) {
  // The formats come from tables and parameters, so they are filled here by hand and the result is
  // logged through "%s". With code 5 and text "database2", "Error %d reading %s from SilentMAList"
  // becomes "Error 5 reading database2 from SilentMAList". Any other percent sign is copied
  // unchanged.
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(code);
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      out += text;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}
// A path that cannot be examined counts as absent, since the error code is dropped and the result
// is then false.
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Each text can be in one of three states: a real value, "DEFAULT" when the key is absent, or
// empty. Code that uses them must allow for all three.
struct Settings {
  std::string quilloData, quilloDir, server, replicaSourceDir, supportDir, admin, replicaServer, hvData,
      customDbs, individualDbs, mailTemplate, mailDatabase;
};
// The values are single digits, 0 to 9, and the passes test them for nonzero only, so "2" switches
// a step on just as "1" does.
struct Flags {
  int replicate = 0, repId = 0, upgrade = 0, copyAcl = 0, createDb = 0, adminInAcl = 0, individual = 0,
      replicateMas = 0;
};

// Holds the state of one creation run. go() reads the settings into s_, then runs the passes; each
// step goes through call(), which fills w_ and hands it to dispatch. Steps that make a database go
// through make(), whose counters decide at the end whether the run achieved anything.
class Run {
 public:
  Run(Context& ctx, Block& cmd, Mode mode) : ctx_(ctx), cmd_(cmd), mode_(mode), w_(10) {}

  int go() {
    // -2 is kept for a missing data directory; the program's start tells it apart from the other
    // results.
    if (!readSettings()) return -2;
    // Templates come first because the later passes make and redesign databases from the installed
    // files. A stop in this pass skips everything after it, the server administrator step
    // included.
    templatePass();
    if (stopped_) return result_;
    if (mode_ == Mode::Interactive) mailDatabase();
    maLists();
    databasePass();
    call(kServerAdmin, {s_.server});
    // The setup engine reads only the exit code: a run that made nothing of what it was asked to make says
    // so.
    if (asked_ > 0 && made_ == 0) {
      ctx_.log("No database was made of the %d asked for; the last failure: %s", asked_, failure_.c_str());
      // An earlier code, such as that of an unreadable setting, is kept. Otherwise the last
      // failure becomes the result: three databases asked for, none made and 2562 from the last
      // one gives 2562.
      if (result_ == 0) result_ = failureCode_;
    }
    return result_;
  }

 private:
  // One step: the working block takes S1 (the settings file) and the given strings from S2 on.
  int call(int function, std::initializer_list<std::string> strings) {
    // A new block for each step, so no string of the step before can show up in a slot this step
    // leaves unset. call(kAdmin, {db, admin}) gives S1 the settings file, S2 the database and S3
    // the administrator, which is the order row 9 reads.
    w_ = Block(10);
    w_.set(1, cmd_.s(1));
    std::size_t n = 2;
    for (const auto& s : strings) w_.set(n++, s);
    return dispatch(ctx_, function, w_);
  }

  // A step that makes a database or template: counted, and its failure kept for the end of the run.
  int make(int function, std::initializer_list<std::string> strings, const std::string& what) {
    // Counted before the call, so asked_ includes the failures. go() compares it with made_.
    ++asked_;
    const int rc = call(function, strings);
    if (rc == 0) {
      ++made_;
    } else {
      // Each failure overwrites the one before, so code and text both describe the last one.
      failureCode_ = rc;
      failure_ = ctx_.library.loaded() ? what + ": " + std::to_string(rc)
                                       : what + ": the groupware setup library is not loaded";
    }
    return rc;
  }
  int replicate(const std::string& source, const std::string& title, const std::string& dest) {
    // The order must match row 6: S2 source, S3 title, S4 server, S5 destination.
    return make(kReplica, {source, title, s_.replicaServer, dest},
                "CreateNewReplica " + dest + " from " + source + " of " + s_.replicaServer);
  }
  int fromTemplate(const std::string& tmpl, const std::string& db, const std::string& title,
                   const char* flag) {
    // The order must match row 16, which takes S5, the flag, as a number.
    return make(kFromTemplate, {tmpl, db, title, flag}, "CreateDBFromTemplate " + db + " from " + tmpl);
  }

  // A setting of CreateDatabases (or CreateMailFile), logged when absent or empty.
  std::string setting(const char* section, const char* key, const char* emptyLine, const char* absentLine,
                      bool counts = true) {
    // The default text marks an absent key, so an absent key and an empty one can be told apart.
    // Absent is logged and "DEFAULT" is returned; empty is logged with the read's code.
    std::string v = ctx_.read(section, key, kDefault);
    if (v.empty()) {
      const int code = static_cast<int>(os::err::last());
      ctx_.log("%s", fill(emptyLine, code).c_str());
      // The code becomes the run's result unless a later step replaces it. Reading goes on, and a
      // later empty setting overwrites this code.
      if (counts) result_ = code;
    } else if (v == kDefault) {
      ctx_.log("%s", absentLine);
    }
    return v;
  }

  // Only a missing or empty gsvHVDataDirectory makes this false. All other settings are merely
  // logged when missing, and the run goes on with what was read.
  bool readSettings() {
    const char* cd = "CreateDatabases";
    s_.quilloData = setting(cd, "gsvQuilloDataDirectory", "Error %d reading gsvQuilloDataDirectory",
                            "Quillo data directory not found in HV64.ini");
    s_.quilloDir = setting(cd, "gsvQuilloDirectory", "Error %d reading gsvQuilloDir",
                           "Quillo directory not found in HV64.ini");
    s_.server = setting(cd, "gsvServer", "Error %d reading gsvServer", "gsvServer not found in HV64.ini");
    s_.replicaSourceDir = setting(cd, "gsvReplicaSourceDir", "Error %d reading gsvReplicaSourceDir",
                                  "gsvReplicaSourceDir not found in HV64.ini");
    s_.supportDir =
        setting(cd, "SUPPORTDIR", "Error %d reading SUPPORTDIR", "Support directory not found in HV64.ini");
    s_.admin = setting(cd, "gsvAdmin", "Error %d reading gsvAdmin", "gsvAdmin not found in HV64.ini");
    s_.replicaServer = setting(cd, "gsvReplicaServer", "Error %d reading gsvReplicaServer",
                               "gsvReplicaServer not found in HV64.ini");
    s_.hvData = setting(cd, "gsvHVDataDirectory", "Error %d reading gsvHVDataDirectory",
                        "gsvHVDataDirectory not found in HV64.ini");
    // Noted here but returned only at the end, so that the log also names the settings after this
    // one that are missing.
    const bool noData = s_.hvData.empty() || s_.hvData == kDefault;
    s_.customDbs = setting(cd, "OperationsCustomDBs", "Error %d reading OperationsCustomDBs",
                           "canCustomDBs not found in HV64.ini");
    s_.individualDbs = setting(cd, "gbIndividualDBs", "Error %d reading gbIndividualDBs",
                               "gbIndividualDBs not found in HV64.ini");
    // Empty and absent differ here: an empty value turns individual databases off, an absent key
    // turns them on. The order is safe to keep as it is because "0" is not the default text.
    if (s_.individualDbs.empty()) s_.individualDbs = "0";
    if (s_.individualDbs == kDefault) s_.individualDbs = "1";
    // The mail database is made in the interactive run only, so a silent run neither reads these
    // two keys nor logs their absence.
    if (mode_ == Mode::Interactive) {
      s_.mailTemplate = setting("CreateMailFile", "mailtemplate", "Error %d reading mailtemplate",
                                "canMailTemplate not found in HV64.ini");
      s_.mailDatabase = setting("CreateMailFile", "maildatabase", "Error %d reading maildatabase",
                                "maildatabase not found in HV64.ini");
    }
    return !noData;
  }

  // The flags of one numbered section; false when the section is absent or empty.
  bool readFlags(const std::string& section) {
    // The callers count sections up from 1 and stop at the first false. A gap ends the list: with
    // sections 1 and 3 present and 2 absent, only section 1 is worked through.
    if (ctx_.readSection(section).empty()) return false;
    struct F {
      const char* key;
      int Flags::*flag;
    };
    static constexpr F kFlags[] = {
        {"bReplicate", &Flags::replicate},       {"bRepID", &Flags::repId},
        {"bUpgrade", &Flags::upgrade},           {"bCopyACL", &Flags::copyAcl},
        {"bCreateDB", &Flags::createDb},         {"bAdminInACL", &Flags::adminInAcl},
        {"gbIndividualDBs", &Flags::individual}, {"gbIsReplicateMAs", &Flags::replicateMas}};
    for (const auto& f : kFlags) {
      // Only the first character counts, as the two-byte buffer of the setup engine's reader keeps it.
      const std::string v = ctx_.read(section, f.key, "D", 2);
      if (v.empty()) {
        ctx_.log("Error %d reading %s from %s", static_cast<int>(os::err::last()), f.key, section.c_str());
        continue;
      }
      const char c = v[0];
      // A digit gives its value and anything else gives 0, including the "D" that stands for an
      // absent key. "1" gives 1, "yes" gives 0.
      flags_.*f.flag = c == 'D' ? 0 : (c >= '0' && c <= '9' ? c - '0' : 0);
    }
    return true;
  }

  // Keeps one earlier generation: the old backup is removed first, then the file takes its name. A
  // failed rename is logged only, and the caller goes on to replicate.
  void backup(const std::string& file) {
    const std::string bak = file + kSuiteBackupSuffix;
    std::error_code ec;
    fs::remove(bak, ec);
    ec.clear();
    fs::rename(file, bak, ec);
    if (ec)
      ctx_.log("Error backing up %s to %s", file.c_str(), bak.c_str());
    else
      ctx_.log("Successfully backed up %s to %s", file.c_str(), bak.c_str());
  }

  void templatePass() {
    // Several rows can share a template, which must be handled once. Only neighbouring rows are
    // compared, so rows with the same template must stand together in the table.
    const char* previous = "";
    for (const Row& r : kRows) {
      if (std::string(previous) == r.templateFile) continue;
      previous = r.templateFile;
      const std::string installed = path(s_.quilloData, r.templateFile);
      if (mode_ == Mode::Silent) {
        // With individual databases set to "1" the installed template is not moved aside before
        // the replication.
        if (s_.individualDbs != "1" && exists(installed)) backup(installed);
        const int rc = replicate(r.templateFile, r.templateTitle, installed);
        // These two codes end the whole run and become its result. Any other failure is only
        // counted by make(), and the next template is tried.
        if (rc == 2051 || rc == 2562) {
          result_ = rc;
          stopped_ = true;
          return;
        }
        continue;
      }
      // The interactive run is driven by numbered sections, templateKey followed by 1, 2 and so
      // on, and may treat one template several times with different flags. The silent run above
      // needs no sections and replicates every template once.
      for (int n = 1; readFlags(r.templateKey + std::to_string(n)); ++n) {
        if (flags_.replicate) replicate(r.templateFile, r.templateTitle, installed);
        // S2 is the file whose design is replaced, S3 the one it is taken from. The last string is
        // text because blocks hold only text; row 24 turns it into a number.
        if (flags_.upgrade) call(kReplaceDesign, {installed, path(s_.supportDir, r.templateFile), "257"});
        if (flags_.repId) call(kReplicaId, {path(s_.hvData, r.databaseFile)});
        call(kAdmin, {installed, s_.admin});
        if (flags_.copyAcl) call(kCopyAcl, {path(s_.supportDir, kOldConsoleTemplate), installed});
      }
    }
  }

  void mailDatabase() {
    const std::string tmpl = path(s_.quilloData, s_.mailTemplate);
    const std::string db = path(s_.hvData, s_.mailDatabase);
    // Nothing is done without the template, and an existing mail database is left untouched, so
    // repeating the run does not overwrite it.
    if (!exists(tmpl) || exists(db)) return;
    fromTemplate(tmpl, db, "HV Temp Mail", "1");
    call(kAdmin, {db, s_.admin});
  }

  // Sets the entries of the two server groups, then takes out the entry of this server itself. Row
  // 10 reads the last string as the access level.
  void serverEntries(const std::string& db) {
    call(kAdminEx, {db, "LocalDomainServers", "6"});
    call(kAdminEx, {db, "OtherDomainServers", "0"});
    call(kRemoveAdmin, {db, s_.server});
  }

  void databasePass() {
    for (const Row& r : kRows) {
      const std::string db = path(s_.hvData, r.databaseFile);
      const std::string source = path(s_.replicaSourceDir, r.databaseFile);
      if (mode_ == Mode::Silent) {
        // The old database is moved to its backup name first, which frees the name the replica is
        // created under.
        if (exists(db)) backup(db);
        replicate(source, r.databaseTitle, db);
        continue;
      }
      // The console database gets its own access list steps and is left out of the design
      // replacement below.
      const bool console = std::string(r.databaseFile) == "console.qsf";
      const std::string installed = path(s_.quilloData, r.templateFile);
      const std::string oldConsole = path(s_.supportDir, kOldConsoleTemplate);
      for (int n = 1; readFlags(r.databaseKey + std::to_string(n)); ++n) {
        if (flags_.replicate) {
          replicate(source, r.databaseTitle, db);
          // A replicated database takes none of the remaining steps of this section; the next
          // section may still name some.
          continue;
        }
        if (flags_.createDb) {
          std::error_code ec;
          // An existing database is deleted without a backup before the new one is made. A missing
          // file is no error here, and the error code is not looked at.
          fs::remove(db, ec);
          fromTemplate(r.templateFile, db, r.databaseTitle, "0");
        }
        if (flags_.repId) call(kReplicaId, {db});
        if (flags_.adminInAcl) {
          if (console) {
            // The copy comes before the entries that follow, so those are applied on top of the
            // copied list and not the other way round.
            if (flags_.upgrade) call(kCopyAcl, {oldConsole, db});
            call(kAdminEx, {db, "-Default-", "0"});
            call(kAdminEx, {db, "Anonymous", "0"});
          }
          serverEntries(db);
        }
        // Done for each section that does not replicate, whatever its other flags say.
        call(kAdmin, {db, s_.admin});
        if (flags_.upgrade && !console) {
          // The three calls do not agree on their order: rows 24 and 28 take the database first,
          // row 23 takes the template first.
          call(kReplaceDesign, {db, installed, "379"});
          call(kAboutUsing, {installed, db});
          call(kTemplateName, {db, installed});
        }
        if (flags_.copyAcl) {
          call(kCopyAcl, {oldConsole, db});
          // Repeated after the copy, so that the server entries are the last change made to the
          // list even if they were already set above.
          serverEntries(db);
        }
      }
    }
  }

  // The numbered lists of further MA databases; their errors leave the run's result alone.
  struct List {
    const char* section;
    const char* entryError;     // key n empty, custom lists
    const char* plainError;     // key n empty, otherwise
    const char* databaseError;  // "database"n empty
    const char* componentError;
    const char* sourceDirError;  // null: the list has no source directory of its own
    bool silentOnly;
  };
  // Goes through three lists, counting keys 1, 2, 3 until one is absent. Without custom databases
  // an entry is an existing database that gets a new replica id and the administrator. With them
  // it is the source of a replica, titled with "component"n and placed in the data directory as
  // "database"n. Replicas made here count towards asked_ and made_ like those of the other passes.
  void maLists() {
    static constexpr List kLists[] = {
        {"SilentMAList", "Error %d reading bReplicate from SilentMAList",
         "Error %d reading bReplicate from SilentMAList", "Error %d reading %s from SilentMAList",
         "Error %d reading %s component from SilentMAList",
         "Error %d reading gsvReplicaSourceDir from SilentMAList", true},
        {"listCustomWizard", "Error %d reading entry %s from listCustomWizard",
         "Error %d reading bReplicate from listCustomWizard", "Error %d reading %s from listCustomWizard",
         "Error %d reading %s from listCustomWizard",
         "Error %d reading gsvReplicaSourceDir from listCustomWizard", true},
        {"MA Database List", "Error %d reading entry %s from MA Database List",
         "Error %d reading entry %s from MA Database List", "Error %d reading %s from MA Database List",
         "Error %d reading %s from MA Database List", nullptr, false},
    };
    const bool custom = s_.customDbs == "1";
    for (const List& l : kLists) {
      for (int n = 1;; ++n) {
        const std::string key = std::to_string(n);
        const std::string value = ctx_.read(l.section, key, kDefault);
        // Only an absent key ends the list. An empty one is logged and its entry is still worked
        // through.
        if (value == kDefault) break;
        if (value.empty()) logKey(custom ? l.entryError : l.plainError, key);
        // The list without a source directory text is the "MA Database List"; the null pointer
        // serves as its mark.
        const bool ma = l.sourceDirError == nullptr;
        if (custom || ma) {
          const std::string dbKey = "database" + key, compKey = "component" + key;
          const std::string database = ctx_.read(l.section, dbKey, kDefault);
          const std::string component = ctx_.read(l.section, compKey, kDefault);
          if (database.empty()) logKey(l.databaseError, dbKey);
          if (component.empty()) logKey(l.componentError, compKey);
          // Both companion keys must be present. An entry lacking one is skipped, and the count
          // goes on to the next.
          if (database == kDefault || component == kDefault) continue;
          if (!custom) {
            reRegister(value);
            continue;
          }
          if (!ma) {
            const std::string dir = ctx_.read(l.section, "gsvReplicaSourceDir", kDefault);
            if (dir.empty()) logKey(l.sourceDirError, "gsvReplicaSourceDir");
            if (dir == kDefault) continue;
            // Entries of the first two lists are replicated in a silent run only; an interactive
            // run passes over them.
            if (mode_ != Mode::Silent) continue;
          }
          // With entry 2 holding "a.qsf", database2 "b.qsf" and component2 "Mail", a.qsf is
          // replicated as b.qsf in the data directory with the title "Mail".
          replicate(value, component, path(s_.hvData, database));
          continue;
        }
        reRegister(value);
      }
    }
  }
  void logKey(const char* format, const std::string& key) {
    ctx_.log("%s", fill(format, static_cast<int>(os::err::last()), key).c_str());
  }
  // An existing database gets a new replica id and the administrator.
  void reRegister(const std::string& db) {
    // The list's text is used as the path as it stands; the data directory is not put in front.
    call(kReplicaId, {db});
    call(kAdmin, {db, s_.admin});
  }

  Context& ctx_;
  // Only S1 of this block is used, the settings file that each step needs. It belongs to the
  // caller and must outlive the run.
  Block& cmd_;
  Mode mode_;
  Block w_;
  Settings s_;
  Flags flags_;
  // Set by an unreadable setting, by a template failure that stops the run, or at the end when
  // nothing was made. Single failures beside a success do not change it.
  int result_ = 0;
  bool stopped_ = false;
  int asked_ = 0, made_ = 0, failureCode_ = 0;
  std::string failure_;
};
}  // namespace

// Both callers set sessionKept first and end the session themselves afterwards; the run does
// neither.
int creationRun(Context& ctx, Block& commandLine, Mode mode) {
  return Run(ctx, commandLine, mode).go();
}
}  // namespace createdb
