// Documents a fresh installation needs: the monitor's trigger and console documents adapted to the local
// server, the API counter definitions, and the publisher configuration of the statistics database.
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qhandles.h>

#include <cstring>
#include <string>
#include <vector>

#include "hvnsetup/setupcore.h"
#include "os/text.h"

using namespace hvnsetup;
using quillo::DbHandle;
using quillo::MemHandle;
using quillo::NoteHandle;

namespace {

// Prepares the documents of a new installation through two interfaces. The trigger edits use the C
// calls and return an error number with a text naming the step; the document makers use the object
// interface, whose failing statuses check throws and guarded turns into the result. A trigger run
// opens the database, collects note ids into one id table and walks it to write a text item, first
// LocalServer, then Flag. Searches add to that table, so it has to be emptied between the two
// items.
constexpr std::size_t kSpecMax = 1999, kFieldMax = 255, kFields = 7;
constexpr WORD kItemFlags = 8;
constexpr DWORD kItemOptions = 0x10000;

// The server tasks that triggers name, as the server's "ServerTasks" setting lists them: a trigger of a task
// that the setting does not name (as a lower-case substring) is disabled.
constexpr const char* kServerTasks[] = {"router",  "replica", "clrepl",  "hvagent", "hvinfo",
                                        "hvstatg", "hvazl",   "hvrboot", "hvrcycl"};

// The position is the reference number: AddServerEventDescDocs stores index + 1 as APICntRef, so
// "Database Create", third here, gets 3. Inserting or moving an entry renumbers those behind it.
constexpr const char* kApiCounters[] = {
    "Database Close Session (Close an open database and the session to the server.)",
    "Database Access Close (Close an open database.)",
    "Database Create (Create a new database.)",
    "Database Delete (Delete a database.)",
    "Database Open (Open a database from Quillo or web Client.)",
    "View Open (Access a collection of quillo using a view.)",
    "View Close (Close a collection of quillo.)",
    "Note Create (Create a new in-memory note.)",
    "Note Delete (Delete a note from a database.)",
    "Full Text Index - Start (Start indexing a local database for full text search capabilities.)",
    "Full Text Index - Finish (Finish indexing a local database for full text search capabilities.)",
    "Full Text Search - Start (Start search of database for occurance of string.)",
    "Full Text Search - Finish (Finish search of database for occurance of string.)",
    "Database Compact - Start (Start compression of a local Quillo Database.)",
    "Database Compact - Finish (Finish compression of a local Quillo Database.)",
    "Note Update (Write an in-memory note to an on-disk database.)",
    "Database Access (Open a database internal to Quillo.)",
    "Web Hit (Serving an HTML document.)",
};

// What the table walk writes into each note: one text item.
struct ItemWrite {
  // Borrowed: the caller keeps the database open for the whole walk.
  QDBHANDLE db;
  const char* item;
  // Its length is passed in 16 bits. The longest value built here is two fields of 255 bytes and a
  // slash, 511 in all.
  std::string value;
};

// Callback of IDEnumerate, run with the ItemWrite as its context. Each step runs only if the one
// before it succeeded, and the NoteHandle releases the note whichever step failed.
QSTATUS writeItem(void* ctx, QNOTEID id) {
  const auto& w = *static_cast<const ItemWrite*>(ctx);
  NoteHandle note;
  QSTATUS st = QSFNoteOpen(w.db, id, 0, note.put());
  if (!st)
    st = QSFItemSetText(note.get(), w.item, w.value.c_str(), static_cast<std::uint16_t>(w.value.size()));
  // The item is set on the note in memory; this call writes it to the database.
  if (!st) st = QSFNoteUpdate(note.get(), 0);
  return st ? QERR(st) : 0;
}

// One pass of ModifyTriggers; each failure closes what it holds through the owners and names its step.
class TriggerEdit {
 public:
  // Owns only the id table. The database handle and the error buffer must outlive the object, and
  // createTable has to succeed before the other methods are used.
  TriggerEdit(QDBHANDLE db, char* errorText) : db_(db), errorText_(errorText) {}

  int createTable() {
    if (QSTATUS st = IDCreateTable(4, table_.put())) {
      setError(errorText_, "ERROR: IDCreateTable Failed\n\n%s", statusText(st).c_str());
      return QERR(st);
    }
    IDDeleteAll(table_.get());
    return 0;
  }
  // Searches the documents with the formula into the table (kept as it is); `searchError` names the search.
  int collect(const std::string& formula, const char* searchError, bool withStatus) {
    // Keeps the compiled formula alive until the search has ended, then frees it on whichever
    // return is taken.
    MemHandle compiled;
    if (QSTATUS st =
            QSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<std::uint16_t>(formula.size()),
                              compiled.put(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      setError(errorText_, "ERROR: QSFFormulaCompile Failed\nFORMULA: %s\n\n%s", formula.c_str(),
               statusText(st).c_str());
      return QERR(st);
    }
    // insertSelected wants the address of a handle, so it gets that of a local copy while table_
    // stays the owner.
    QHANDLE t = table_.get();
    if (QSTATUS st = QSFSearch(db_, compiled.get(), nullptr, 0, 0, nullptr, insertSelected, &t, nullptr)) {
      if (withStatus)
        setError(errorText_, "%s%s", searchError, statusText(st).c_str());
      else
        setError(errorText_, "%s", searchError);
      return QERR(st);
    }
    return 0;
  }
  // Gives each note in the table the same item. Nothing is rolled back: notes written before a
  // failure keep the new value.
  int writeAll(const char* item, const std::string& value, const char* walkError) {
    ItemWrite w{db_, item, value};
    if (QSTATUS st = IDEnumerate(table_.get(), writeItem, &w)) {
      setError(errorText_, "%s%s", walkError, statusText(st).c_str());
      return QERR(st);
    }
    return 0;
  }
  void empty() { IDDeleteAll(table_.get()); }

 private:
  QDBHANDLE db_;
  char* errorText_;
  MemHandle table_;
};

// With directories "d1~d2~x~srv~org" the database is d1/dbFile, or d2/dbFile if the first does not
// open, and LocalServer becomes "srv/org". A flagMode of 1 sets Flag to "No" for triggers of tasks
// that are not configured, 0 does so for every document that has a Flag, and other values leave
// the flags alone.
int modifyTriggers(const char* directories, const char* dbFile, int flagMode, char* errorText) {
  // Reads at most 1999 bytes, and the fields are then cut to 255 each; longer input is shortened
  // without an error.
  const std::string spec(orEmpty(directories), strnlen(orEmpty(directories), kSpecMax));
  std::vector<std::string> fields = os::text::split(spec, '~');
  fields.resize(std::max(fields.size(), kFields));  // missing fields read empty
  for (std::string& f : fields) f.resize(std::min(f.size(), kFieldMax));
  auto pathIn = [&](const std::string& dir) {
    return dir.empty() ? std::string(orEmpty(dbFile)) : dir + "/" + orEmpty(dbFile);
  };

  DbHandle db;
  if (QSFDbOpen(pathIn(fields[0]).c_str(), db.put()) != 0) {
    // The status of the first attempt is dropped, so an error text names the second path.
    const std::string second = pathIn(fields[1]);
    if (QSTATUS st = QSFDbOpen(second.c_str(), db.put())) return failPath(errorText, st, second.c_str());
  }
  TriggerEdit edit(db.get(), errorText);
  if (int e = edit.createTable()) return e;
  if (int e = edit.collect("@IsAvailable(LocalServer)", "ERROR: QSFSearch Failed for LocalServer\n\n", false))
    return e;
  if (int e = edit.writeAll("LocalServer", fields[3] + "/" + fields[4],
                            "ERROR: IDEnumerate Failed for modify_console_records\n\n"))
    return e;
  // Without this the LocalServer documents would still be in the table and get a Flag as well.
  edit.empty();
  static const char kFlagSearch[] = "ERROR: QSFSearch Failed for Flag \n\n";
  static const char kFlagWalk[] = "ERROR: IDEnumerate Failed for modify_trigger_flag\n\n";
  if (flagMode == 1) {
    // If the setting yields no text, no task is found in it and the triggers of all listed tasks
    // are disabled.
    char tasks[512] = "";
    OSGetEnvironmentString("ServerTasks", tasks, sizeof tasks);
    const std::string running = os::text::asciiLower(tasks);
    for (const char* task : kServerTasks) {
      if (running.find(task) != std::string::npos) continue;
      // The hits of all absent tasks add up in the table, which is written once after the loop.
      if (int e = edit.collect(std::string("AppName=") + "\"" + task + "\"", kFlagSearch, true)) return e;
    }
    if (int e = edit.writeAll("Flag", "No", kFlagWalk)) return e;
  } else if (flagMode == 0) {
    if (int e = edit.collect("@IsAvailable(Flag)", kFlagSearch, true)) return e;
    if (int e = edit.writeAll("Flag", "No", kFlagWalk)) return e;
  }
  // Closed by hand so that a failing close is reported; the earlier returns leave closing to the
  // DbHandle.
  if (QSTATUS st = db.close()) return failPath(errorText, st, dbFile);
  return 0;
}

// The database of the session on the local server, opened.
void openLocal(OQDatabase& db, const char* path) {
  check(session().GetDatabase(db, orEmpty(path)));
  check(db.Open());
}

// Gives the items of both kinds of document the same flags and options.
void addItem(OQNote& note, const char* name, const OQItemValue& value) {
  check(note.CreateItem(name, value, kItemFlags, kItemOptions));
}

// Both names of a comparison pass through this, so that differing written forms of one server can
// match.
std::string abbreviated(const OQString& name) {
  OQString out;
  check(session().AbbreviateName(name, out));
  return out.str();
}

}  // namespace

// The unnamed parameters are ignored but hold their places for callers. An exception that is no
// status gives -1 and writes no error text.
int ModifyTriggers(const char*, const char* directories, const char*, const char*, const char* dbFile,
                   int flagMode, char* errorText) {
  return guarded<int>(-1, [&] { return modifyTriggers(directories, dbFile, flagMode, errorText); });
}

// Adds the full set on each call without looking for definitions already there.
int AddServerEventDescDocs(const char* dbPath) {
  OQDatabase db;
  OQDocument doc;
  return guarded<int>(-1, [&] {
    openLocal(db, dbPath);
    for (DWORD ref = 1; ref <= std::size(kApiCounters); ++ref) {
      check(db.CreateDocument(doc, "API Counter Definition"));
      addItem(doc, "APICntDesc", OQText(kApiCounters[ref - 1]));
      addItem(doc, "APICntRef", OQNumbers(static_cast<double>(ref)));
      check(doc.Save());
      // The same object takes the next document, so this one is closed first.
      doc.Close();
    }
    db.Close();
    return 0;
  });
}

// Creates the configuration only if no document with ConfigurationStatus "TRUE" names the same
// server, so repeated calls add no second one. Other statuses do not count as existing.
int AddPublicationServerDoc(const char* dbPath, const char* statisticsDb, const char* server,
                            const char* dataSource) {
  OQDatabase db;
  OQDocument doc;
  return guarded<int>(-1, [&] {
    openLocal(db, dbPath);
    const std::string wanted = abbreviated(orEmpty(server));
    OQNoteArray found;
    check(db.Search(OQString("SELECT (FORM = \"Publisher Configuration\")"), found));
    bool exists = false;
    for (DWORD i = 0; i < found.GetCount() && !exists; ++i) {
      OQNote& note = found[i];
      check(note.Open());
      OQString status, publisher;
      if (note.HasItem("ConfigurationStatus") && note.GetItemText("ConfigurationStatus", status, ";") == 0 &&
          status.str() == "TRUE") {
        note.GetItemText("PublicationServer", publisher, ";");
        exists = os::text::iequal(abbreviated(publisher), wanted);
      }
      // Reached on a match too, since the loop ends through its condition and not by a break.
      note.Close();
    }
    if (!exists) {
      check(db.CreateDocument(doc, "Publisher Configuration"));
      addItem(doc, "ConfigurationStatus", OQText("TRUE"));
      addItem(doc, "StatisticDatabaseName", OQText(orEmpty(statisticsDb)));
      addItem(doc, "PublicationServer", OQText(orEmpty(server)));
      addItem(doc, "SystemDSN", OQText(orEmpty(dataSource)));
      check(doc.Save());
      doc.Close();
    }
    db.Close();
    return 0;
  });
}
