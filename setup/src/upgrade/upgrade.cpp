// The upgrade library: database titles and inherited template names corrected, and the old parameter
// documents (every setting in one "Parameters" text) converted into one parameter document per setting.
#include "upgrade/upgrade.h"

#include <quillo/nquillo.h>
#include <quillo/qhandles.h>
#include <quillo/qnet.h>

#include <cstring>
#include <string>
#include <string_view>

#include "hvnrt/hvquillo.h"
#include "os/text.h"

using quillo::DbHandle;
using quillo::MemHandle;
using quillo::NoteHandle;

namespace {

// The platform runtime of one call, ended on every return.
class Runtime {
 public:
  explicit Runtime(const char* iniPath) : status_(qcRuntimeInit(iniPath ? iniPath : "")) {}
  // Ends the runtime only when its start succeeded.
  ~Runtime() {
    if (!status_) qcRuntimeTerm();
  }
  // A copy would end the same runtime a second time.
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  QSTATUS status() const { return status_; }

 private:
  QSTATUS status_;
};

int code(QSTATUS status) {
  return QERR(status);
}

std::string pathOf(const char* directory, const char* file) {
  return std::string(directory ? directory : "") + "/" + (file ? file : "");
}

// ---- the conversion table ----

enum class Convert { AsIs, YesIs1, OnIs1, OffIs0 };

// One row of the conversion: the old name with its dollar sign, the Category and Parameter texts
// of the new document, and how the value is rewritten.
struct Setting {
  const char* oldName;
  const char* section;
  const char* parameter;
  Convert convert;
};

// Section and parameter texts go into the new documents exactly as spelled here. Two old names may
// share a target: $HVMonInit and $ServerStartupTime both become "Server Init Time (seconds)", so a
// text with both gives two documents.
constexpr Setting kSettings[] = {
    {"$ThisServer", "Quillo", "Server Name", Convert::AsIs},
    {"$ThisAdmin", "Quillo", "Quillo Adminstrator", Convert::AsIs},
    {"$Company", "Quillo", "Company Name", Convert::AsIs},
    {"$MonitorFrequency", "HVAgent", "Monitoring Frequency", Convert::AsIs},
    {"$ServerCrash", "Crash Detection", "Corrective Action", Convert::AsIs},
    {"$RecycleStopTime", "Recycle", "Terminate Quillo Time (seconds)", Convert::AsIs},
    {"$RecycleStartTime", "Recycle", "Wait for Server to Restart (seconds)", Convert::AsIs},
    {"$QuilloAPITasks", "Recycle", "Quillo Programs", Convert::AsIs},
    {"$SaveMail", "Mail", "Save Mail", Convert::YesIs1},
    {"$SendTo", "Mail", "Send To", Convert::AsIs},
    {"$MaxProgramsPerCycle", "HVAgent", "Max Programs Per Cycle", Convert::AsIs},
    {"$DatabaseList", "HVAgent", "MA Database List", Convert::AsIs},
    {"$CommPort", "Paging", "Comm Port", Convert::AsIs},
    {"$PagingCentral", "Paging", "Paging Number", Convert::AsIs},
    {"$PagerID", "Paging", "Pager ID", Convert::AsIs},
    {"$ModemStr", "Paging", "Init String", Convert::AsIs},
    {"$DialType", "Paging", "Dial Type", Convert::AsIs},
    {"$PortSpeed", "Paging", "Port Speed", Convert::AsIs},
    {"$MaxPageMessageLen", "Paging", "Max Page Length", Convert::AsIs},
    {"$Paging Server", "Paging", "Paging Server (TCP/IP Name)", Convert::AsIs},
    {"$DisablePager", "Paging", "Enabled", Convert::YesIs1},
    {"$DisableSNMP", "SNMP", "Enabled", Convert::YesIs1},
    {"$SendInitTrap", "SNMP", "Send Trap on startup", Convert::YesIs1},
    {"$HVMonDebug", "HVAgent", "Debug", Convert::OnIs1},
    {"$HVMonInit", "HVAgent", "Server Init Time (seconds)", Convert::AsIs},
    {"$HVMonSilent", "HVAgent", "Run Silent", Convert::YesIs1},
    {"$StartTimeAdjustment", "HVAgent", "Start Time Adjustment", Convert::AsIs},
    {"$BeginIdleTime", "HVAgent", "Begin Idle Time", Convert::AsIs},
    {"$EndIdleTime", "HVAgent", "End Idle Time", Convert::AsIs},
    {"$DisplayTriggerProcessing", "HVAgent", "Display Trigger Processing", Convert::YesIs1},
    {"$ServerStartupTime", "HVAgent", "Server Init Time (seconds)", Convert::AsIs},
    {"$RefreshCacheTime", "HVAgent", "Refresh Cache Time", Convert::AsIs},
    {"$TipOfTheDay", "Mail", "Send Tip of the Day", Convert::OffIs0},
};

// Returns a pointer into the static table, which the caller does not own, or null for an unknown
// name. The first matching row wins.
const Setting* settingOf(std::string_view name) {
  for (const Setting& s : kSettings)
    if (os::text::asciiEqual(name, s.oldName)) return &s;
  return nullptr;
}

// The fallback differs by kind: an empty value becomes "0" under YesIs1 and OnIs1, but "1" under
// OffIs0, where only OFF switches the setting off.
std::string converted(Convert how, const std::string& value) {
  switch (how) {
    case Convert::YesIs1:
      return os::text::asciiEqual(value, "YES") ? "1" : "0";
    case Convert::OnIs1:
      return os::text::asciiEqual(value, "ON") ? "1" : "0";
    case Convert::OffIs0:
      return os::text::asciiEqual(value, "OFF") ? "0" : "1";
    case Convert::AsIs:
      break;
  }
  return value;
}

// ---- one old document ----

// The items of the old document that every new one carries.
struct OldDocument {
  std::string server, description, modifier, owner, localAdmin, parameters;
  TIMEDATE time{};
  // Tells whether `time` was read; when false, the new documents get no ParameterTime item at all.
  bool hasTime = false;
};

// The buffer has one byte more than max for the terminator, and is then cut to the length the
// getter returns. max + 1 must fit in 16 bits; the largest use here is 3999 + 1 = 4000.
std::string readText(QNOTEHANDLE note, const char* item, std::size_t max) {
  std::string out(max + 1, '\0');
  out.resize(hvQSFItemGetText(note, item, out.data(), static_cast<std::uint16_t>(out.size())));
  return out;
}

// Copies everything out of the note, so nothing in the result depends on the note staying open.
OldDocument readOld(QNOTEHANDLE note) {
  OldDocument d;
  d.server = readText(note, "ServerName", 255);
  d.description = readText(note, "Description", 1023);
  d.modifier = readText(note, "ParameterModifier", 256);
  d.owner = readText(note, "Owner", 256);
  d.localAdmin = readText(note, "LocalAdmin", 256);
  d.hasTime = hvQSFItemGetTime(note, "ParameterTime", &d.time) != 0;
  d.parameters = readText(note, "Parameters", 3999);
  return d;
}

// The length leaves out the terminator and is passed as 16 bits, so a value must stay below 65536
// bytes; the texts from readOld are far shorter.
QSTATUS setText(QNOTEHANDLE note, const char* item, const std::string& value) {
  return hvQSFItemSetText(note, item, value.c_str(), static_cast<std::uint16_t>(value.size()));
}

// One new parameter document; 0 when it was saved.
QSTATUS writeSetting(QDBHANDLE db, const Setting& s, const std::string& value, const OldDocument& old) {
  NoteHandle note;
  QSTATUS st = QSFNoteCreate(db, note.put());
  // From here each step runs only while st is 0, so the first failure skips the rest, including
  // the final update, and is the status returned.
  if (!st) st = setText(note.get(), "Form", "Parameters Form");
  if (!st) st = setText(note.get(), "Category", s.section);
  if (!st) st = setText(note.get(), "Parameter", s.parameter);
  if (!st) st = setText(note.get(), "Value", converted(s.convert, value));
  if (!st) st = setText(note.get(), "ServerName", old.server);
  if (!st) st = setText(note.get(), "Description", old.description);
  if (!st) st = setText(note.get(), "ParameterModifier", old.modifier);
  if (!st && old.hasTime) st = hvQSFItemSetTime(note.get(), "ParameterTime", &old.time);
  if (!st) st = setText(note.get(), "Owner", old.owner);
  if (!st) st = setText(note.get(), "LocalAdmin", old.localAdmin);
  if (!st) st = QSFNoteUpdate(note.get(), 0);
  return st;  // the note is closed unsaved on a failure
}

// Every known setting of the Parameters text as a new document; true when each one was saved.
bool convertParameters(QDBHANDLE db, const OldDocument& old) {
  bool all = true;
  // For "$SaveMail=YES; $CommPort=COM1" the split gives two entries, the blank before the second
  // is trimmed, and two documents follow: Mail / Save Mail with "1" and Paging / Comm Port with
  // "COM1".
  for (const std::string& entry : os::text::split(old.parameters, ';')) {
    const std::string_view setting = os::text::trimLeading(entry);
    // The first equals sign divides name from value, so further ones stay in the value:
    // "$ModemStr=ATS0=1" gives "ATS0=1".
    const std::size_t eq = setting.find('=');
    // Entries without an equals sign, such as the empty piece after a final semicolon, and unknown
    // names are passed over without counting as failures, so they do not keep the old document
    // from being deleted.
    if (eq == std::string_view::npos) continue;
    const Setting* s = settingOf(setting.substr(0, eq));
    if (!s) continue;
    // A failed setting is remembered, but the remaining ones are still written.
    if (writeSetting(db, *s, std::string(setting.substr(eq + 1)), old)) all = false;
  }
  return all;
}

// The context shared by the two callbacks: collect fills the table and sets `stopped`, visit uses
// the databases. The handles are borrowed from UpdateParametersDB, which closes them.
struct Conversion {
  QDBHANDLE oldDb, newDb;
  QHANDLE table;
  bool stopped = false;
};

// Only notes down the IDs of selected documents. Reading and deleting wait for visit, so the old
// database is not changed while it is being searched. Once a stop is requested, later matches are
// ignored; the return value stays 0 and the caller looks at `stopped`.
QSTATUS collect(void* ctx, const QSEARCHMATCH* match, const void*) {
  auto& c = *static_cast<Conversion*>(ctx);
  if (qcTaskShouldStop()) c.stopped = true;
  if (!c.stopped && (match->flags & QMATCH_SELECTED)) IDInsert(c.table, match->noteId, nullptr);
  return 0;
}

// Converts one collected document. A failure to open it is returned to the enumeration, whereas a
// setting that could not be saved gives 0, so the other documents still get their turn.
QSTATUS visit(void* ctx, QNOTEID id) {
  auto& c = *static_cast<Conversion*>(ctx);
  NoteHandle note;
  if (QSTATUS st = QSFNoteOpen(c.oldDb, id, 0, note.put())) return st;
  const OldDocument old = readOld(note.get());
  // `old` holds copies, so the note can be closed before the new documents are written and the old
  // one is deleted.
  note.close();
  // an old document whose settings were not all saved stays for another run
  if (convertParameters(c.newDb, old)) QSFNoteDelete(c.oldDb, id, 0);
  return 0;
}

// Field 0 or 3 of the database's information buffer rewritten by `edit`; its result unless a read or write
// failed.
template <class Edit>
int editInfo(const char* iniPath, const char* directory, const char* dbFile, Edit&& edit) {
  // Declared before the database handle and therefore destroyed after it: the database is closed
  // while the runtime is still up.
  Runtime runtime(iniPath);
  if (runtime.status()) return code(runtime.status());
  DbHandle db;
  if (QSTATUS st = hvQSFDbOpen(pathOf(directory, dbFile).c_str(), db.put())) return code(st);
  char info[QDBINFO_SIZE] = "";
  if (QSTATUS st = hvQSFDbInfoGet(db.get(), info)) return code(st);
  const int result = edit(info);
  // A non-zero result from `edit` leaves before the buffer is written back, so the database keeps
  // its old information.
  if (result) return result;
  if (QSTATUS st = hvQSFDbInfoSet(db.get(), info)) return code(st);
  // Closed by hand so that a failing close reaches the caller as a code.
  if (QSTATUS st = db.close()) return code(st);
  return 0;
}

}  // namespace

// Returns 0 when the title was rewritten, 1 when it has no "6.", a platform code on a failed call,
// and -1 on an exception.
int UpdateDBTitle(const char* iniPath, const char* directory, const char* dbFile) {
  try {
    return editInfo(iniPath, directory, dbFile, [](char* info) {
      char title[256] = "";
      hvQSFDbInfoParse(info, QDBINFO_TITLE, title, sizeof title);
      std::string t = title;
      const std::size_t at = t.find("6.");
      if (at == std::string::npos) return 1;
      // Replaces the one character after the first "6.", or adds it at the end of the title:
      // "Agents 6.5 Beta" becomes "Agents 6.0 Beta", and "Agents 6." becomes "Agents 6.0".
      if (at + 2 < t.size())
        t[at + 2] = '0';
      else
        t += '0';
      hvQSFDbInfoModify(info, QDBINFO_TITLE, t.c_str());
      return 0;
    });
  } catch (...) {
    return -1;
  }
}

int UpdateTemplateTitle(const char* iniPath, const char* directory, const char* dbFile) {
  try {
    // The choice rests on the file name as passed, without the directory; a null name takes the MA
    // template.
    const bool parameters = os::text::asciiEqual(dbFile ? dbFile : "", "hvparam.qsf");
    return editInfo(iniPath, directory, dbFile, [&](char* info) {
      hvQSFDbInfoModify(info, QDBINFO_INHERIT,
                        parameters ? "Halvern Parameters Template" : "Halvern MA Template");
      return 0;
    });
  } catch (...) {
    return -1;
  }
}

// Works in two passes: the search collects the IDs of the old documents, then the enumeration
// converts and deletes them one by one. As in editInfo, the runtime is declared first so that it
// outlives the handles.
int UpdateParametersDB(const char* iniPath, const char* oldDbPath, const char* newDbPath) {
  try {
    Runtime runtime(iniPath);
    if (runtime.status()) return code(runtime.status());
    DbHandle oldDb, newDb;
    if (QSTATUS st = hvQSFDbOpen(oldDbPath ? oldDbPath : "", oldDb.put())) return code(st);
    if (QSTATUS st = hvQSFDbOpen(newDbPath ? newDbPath : "", newDb.put())) return code(st);
    static const char kFormula[] = "SELECT Form = \"Parameters\" ";
    MemHandle formula, table;
    if (QSTATUS st = hvQSFFormulaCompile(nullptr, 0, kFormula, sizeof kFormula - 1, formula.put(), nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr))
      return code(st);
    if (QSTATUS st = IDCreateTable(4, table.put())) return code(st);
    // Takes the raw handles, so it must not outlive the three owners above.
    Conversion c{oldDb.get(), newDb.get(), table.get()};
    if (QSTATUS st =
            hvQSFSearch(oldDb.get(), formula.get(), "Parameters", 0, 0, nullptr, collect, &c, nullptr))
      return code(st);
    // A stop during the search returns 0 with nothing converted or deleted, since visit has not
    // run yet; the old documents are there for the next run.
    if (c.stopped) return 0;
    if (QSTATUS st = IDEnumerate(table.get(), visit, &c)) return code(st);
    return 0;
  } catch (...) {
    return -1;
  }
}
