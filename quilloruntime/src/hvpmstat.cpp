// The statistic-definition store: opening the database, the first load and the refresh from the documents
// changed since, status acknowledgement, and the operations on definitions and global parameters.
#include "hvnrt/hvpmstat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "hvnrt/hvpmrename.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvpmitems.h"
#include "hvpmsettings.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

using hvnrt_text::nativeOf;
using hvnrt_text::platformOf;
using hvnrt_text::throwOnFailure;

namespace {
// Documents carrying this item are passed over by both the first load and the refresh, so they
// take no name from a definition.
constexpr const char* kConflict = "$Conflict";
constexpr const char* kDefaultFile = "hvpmstat.qsf";
constexpr WORD kDocumentClass = QNOTE_CLASS_DOCUMENT;
// Number items of the global parameters document replace their predecessor, as summary items.
constexpr WORD kItemFlags = 4;
constexpr DWORD kItemReplace = 0x20000;

// The first value of a text item, "" when the document has none.
std::string firstText(OQDocument& doc, const char* item) {
  if (!doc.HasItem(OQString(item))) return "";
  OQItem it;
  throwOnFailure(doc.GetItem(OQString(item), it));
  OQString first;
  throwOnFailure(it.GetFirstText(first));
  return nativeOf(first);
}

// The first value of Form, read without taking every item of the document.
std::string formOf(OQDocument& doc) {
  char form[256] = "";
  // The length is capped at 255, the room form has beside its terminator, so the string is not
  // built from bytes past the buffer.
  const std::uint16_t n = hvQSFItemGetText(doc.GetHandle(), "Form", form, sizeof form);
  return std::string(form, std::min<std::size_t>(n, sizeof form - 1));
}

// The forms of the database that hold no definition.
bool isDefinitionForm(const std::string& form) {
  return !os::text::asciiEqual(form, HVPM_FORM_GLOBAL) &&
         !os::text::asciiEqual(form, HVPM_FORM_API_COUNTER) &&
         !os::text::asciiEqual(form, HVPM_FORM_PUBLISHER);
}

// A mark later than any change the database can hold: a modified-since search from it finds nothing and
// hands back the database's own time of its last change.
OQDatetime beyondEveryChange() {
  OQDatetime mark;
  mark.SetNow();
  mark.AdjustDate(0, 0, 100);
  return mark;
}
}  // namespace

// ---- Construction

CHvpmstat::CHvpmstat(OQQuilloSession& session) : CHvpmstat(session, std::string(), nullptr) {}

CHvpmstat::CHvpmstat(OQQuilloSession& session, const std::string& server)
    : CHvpmstat(session, server, nullptr) {}

// Opens nothing: the database is opened by the first operation that goes through Init. A given
// directory takes precedence over the configured one in GetDatabasePath; null leaves the choice to
// the setting.
CHvpmstat::CHvpmstat(OQQuilloSession& session, const std::string& server, const char* directory)
    : serverName(server), quilloSession(session) {
  HV_GUARD_BEGIN
  if (directory) {
    std::snprintf(databaseDirectory, sizeof databaseDirectory, "%s", directory);
  }
  HV_GUARD_END
}

// A failed Init has already run Term itself, so only a store that opened completely has to be
// closed here.
CHvpmstat::~CHvpmstat() {
  HV_GUARD_BEGIN
  if (initialised) Term();
  HV_GUARD_END_NOTHROW
}

// ---- Small helpers

void CHvpmstat::insertFront(std::vector<std::string>& errors, std::initializer_list<std::string> texts) {
  CHvpmStatDocs::insertFront(errors, texts);
}

// Opens the database on demand and adds the caller's message to those Init left. Operations start
// with it, so callers need no explicit Init, and a store closed by Term opens again on its next
// use.
std::int32_t CHvpmstat::opened(std::int32_t failure, std::vector<std::string>& errors) {
  const std::int32_t rc = Init(errors);
  if (rc) insertFront(errors, {message(failure)});
  return rc;
}

// Result 48 (duplicate names) gets no extra message, because the callers carry on with the
// definitions that were filed. Any other nonzero result, 83 included, is reported here and ends
// the caller's operation.
std::int32_t CHvpmstat::refreshed(std::int32_t acknowledge, std::int32_t failure,
                                  std::vector<std::string>& errors) {
  const std::int32_t rc = readInStats(errors, acknowledge, nullptr, nullptr);
  if (rc != 0 && rc != 48) insertFront(errors, {message(failure)});
  return rc;
}

std::string CHvpmstat::message(std::int32_t number) {
  return messages->GetStringPtr(number);
}

std::string CHvpmstat::platformError(OQSTATUS status) {
  return docs.platformError(status);
}

// Refused definitions are not in the index, so a name leads to its holder alone. The at() throws
// for an indexed id that statDefs lacks, which is why the two must change together. A definition
// marked deleted is still found until it is unfiled.
hvBPMStatDef* CHvpmstat::findByName(const std::string& name) {
  auto it = byName.find(name);
  if (it == byName.end() || it->second.empty()) return nullptr;
  return statDefs.at(*it->second.begin()).get();
}

void CHvpmstat::indexName(const hvBPMStatDef& definition) {
  byName[definition.getName()].insert(definition.getNoteID());
}

// Must run while the definition still carries the name it was indexed under; after a rename it
// would look under the wrong key and leave the old entry behind.
void CHvpmstat::unindexName(const hvBPMStatDef& definition) {
  auto it = byName.find(definition.getName());
  if (it == byName.end()) return;
  it->second.erase(definition.getNoteID());
  if (it->second.empty()) byName.erase(it);
}

// Files the definition under its note id; a name another definition holds already keeps it out of the name
// index (refused).
void CHvpmstat::file(std::unique_ptr<hvBPMStatDef> definition) {
  // The old entry of the same id goes first. Otherwise refiling note 5 under its unchanged name
  // would find note 5 itself as the holder and refuse it. Afterwards each filed id is either in
  // the name index or in refused.
  const std::uint32_t id = definition->getNoteID();
  unfile(id);
  if (findByName(definition->getName()))
    refused.insert(id);
  else
    indexName(*definition);
  // The move comes last, since the index needs the definition while the pointer still owns it.
  statDefs[id] = std::move(definition);
}

// A refused id has no entry in the name index, so dropping its mark is enough; any other id is
// taken out of the index before its definition is destroyed. An unknown id is ignored.
void CHvpmstat::unfile(std::uint32_t noteId) {
  auto it = statDefs.find(noteId);
  if (it == statDefs.end()) return;
  if (!refused.erase(noteId)) unindexName(*it->second);
  statDefs.erase(it);
}

// ---- Opening and closing (the definitions' database, its global parameters and API counters)

void CHvpmstat::GetDatabasePath(char* path) {
  HV_GUARD_BEGIN
  const std::string directory = hvpm_settings::directory(
      databaseDirectory[0] ? std::string(databaseDirectory)
                           : hvpm_settings::setting("Database Directory", "Database Directory",
                                                    HV_COMPONENT_BREVANT, hvpm_settings::kDefaultDirectory));
  // The resolved directory is kept, so a later Init of this object uses it again instead of
  // reading the setting.
  std::snprintf(databaseDirectory, sizeof databaseDirectory, "%s", directory.c_str());
  const std::string full = databaseDirectory + hvpm_settings::setting("Stat Database Name", "Stat Generator",
                                                                      HV_COMPONENT_PERFMGR, kDefaultFile);
  // The caller's buffer must hold 257 bytes: a path of 300 characters is cut to 256 and the
  // terminator goes to path[256].
  const std::size_t n = std::min<std::size_t>(full.size(), 256);
  full.copy(path, n);
  path[n] = '\0';
  HV_GUARD_END
}

// Opens the database, then reads the global parameters, then the API reference table. It returns 0
// at once when already open, 1 when the parameters fail, 137 when the table fails and 2 for other
// failures. The definitions themselves are not read here but by the first readInStats.
std::int32_t CHvpmstat::Init(std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  if (initialised) return 0;
  database = std::make_unique<OQDatabase>();
  addinTaskNames.clear();
  addinTaskDescriptions.clear();
  quilloStats.clear();
  safeOrder.clear();
  deleteAllStatDefs();
  try {
    char path[257] = "";
    GetDatabasePath(path);
    throwOnFailure(quilloSession.GetDatabase(*database, platformOf(path), platformOf(serverName)));
    throwOnFailure(database->Open());
    // The parameters come before any definition, because checking a definition needs
    // inMemUpdateInterval. Whatever code loadGlobalParams gives, the caller gets 1.
    if (loadGlobalParams(errors) != 0) {
      Term();
      return 1;
    }
    // A separate try gives a failure of the table its own message and code; the outer handler
    // would report it as a failure to open the database.
    try {
      apiStr2Ref = CAPIStr2Ref();
      apiStr2Ref.Init(database.get());
    } catch (OQSTATUS status) {
      insertFront(errors, {message(137), platformError(status)});
      Term();
      return 137;
    }
    // Set only after every step has succeeded, so that a failed attempt is repeated in full by the
    // next call.
    initialised = 1;
    orderStale = true;
    return 0;
  } catch (OQSTATUS status) {
    insertFront(errors, {message(4), platformError(status)});
    Term();
    return 2;
  } catch (...) {
    HV_LOG_EXCEPTION();
    insertFront(errors, {message(4), message(119)});
    Term();
    return 2;
  }
  HV_GUARD_END
}

// Also runs from the failure paths of Init, where the database may exist without being open, hence
// the two tests. Clearing loaded makes the next readInStats load everything again instead of
// searching from the old mark.
void CHvpmstat::Term() {
  HV_GUARD_BEGIN
  if (database) {
    if (database->IsOpen()) database->Close();
    database.reset();
  }
  addinTaskNames.clear();
  addinTaskDescriptions.clear();
  quilloStats.clear();
  safeOrder.clear();
  deleteAllStatDefs();
  initialised = 0;
  loaded = 0;
  HV_GUARD_END
}

std::int32_t CHvpmstat::loadGlobalParams(std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  try {
    // The documents of the view "Global Parameters", found through the item index: the view would read every
    // document of the database to compute its entries.
    OQViewFolder view;  // a database without the view is not one of ours
    throwOnFailure(database->GetViewFolder(OQString(HVPM_VIEW_GLOBAL), view));
    OQNoteArray found;
    throwOnFailure(database->Search(OQString("SELECT Form = \"GlobalStatParams\""), found));
    // There must be exactly one parameters document: with none or with two the result is 3, since
    // it would be unclear which one counts.
    if (found.GetCount() != 1) return 3;
    OQDocument doc;
    static_cast<OQNote&>(doc) = found[0];
    throwOnFailure(doc.Open());
    const std::int32_t rc =
        docs.loadGlobalDocumentFields(doc, addinTaskNames, addinTaskDescriptions, quilloStats,
                                      dbWriteInterval, inMemUpdateInterval, errors);
    if (rc) insertFront(errors, {message(2)});
    return rc;
  } catch (OQSTATUS status) {
    insertFront(errors, {message(26), platformError(status)});
    return 4;
  }
  HV_GUARD_END
}

// ---- Loading and refreshing the definitions

void CHvpmstat::deleteAllStatDefs() {
  // The three containers are cleared together: an id left in byName would make findByName throw,
  // and one left in refused would keep a later definition of that id from being unindexed.
  statDefs.clear();
  refused.clear();
  byName.clear();
}

// Builds a record from an open document and files it. An unreadable definition is filed too,
// marked invalid, and gives 83; other read errors file nothing. A null items means that the caller
// has no item list at hand.
std::int32_t CHvpmstat::newStatDef(OQDocument& doc, HVBPM_STAT_STATUS validStatus,
                                   std::vector<std::string>& errors, const hvpm_items::DocItems* items) {
  HV_GUARD_BEGIN
  auto record = std::make_unique<hvBPMStatDef>();
  const std::int32_t rc = docs.fillInFromItems(record.get(), doc, items, errors);
  if (rc == 83) {
    record->setStatus(HVBPM_INVALID_DEFINITION);
    file(std::move(record));
    return 83;
  }
  if (rc) return rc;
  // The status goes in as the one for a valid definition and may come back replaced by isValid, so
  // it is stored only after the check.
  HVBPM_STAT_STATUS status = validStatus;
  record->isValid(status, inMemUpdateInterval, errors);
  record->setStatus(status);
  // The first definition of a name keeps it. If notes 10 and 20 are both called A and 10 is filed
  // first, 20 gives 48 and does not enter statDefs. A later change of note 20 then comes through
  // modifiedStatDef as an unknown id and is tried again.
  if (findByName(record->getName())) return 48;
  file(std::move(record));
  return 0;
  HV_GUARD_END
}

// Takes a changed document over into the record of its note id, or files it as new when the id is
// unknown. Returns 0, 48 for a name already taken, 83 for an unreadable definition, or the read
// error.
std::int32_t CHvpmstat::modifiedStatDef(OQDocument& doc, std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  auto it = statDefs.find(doc.GetNoteID());
  if (it == statDefs.end()) {
    const std::int32_t rc = newStatDef(doc, HVBPM_NEW, errors);
    if (rc == 48) {
      insertFront(errors, {message(120)});
    } else if (rc != 0 && rc != 83) {
      insertFront(errors, {message(31)});
    }
    return rc;
  }
  hvBPMStatDef& record = *it->second;
  // The record leaves the name index while it is read: its name may change.
  const bool wasRefused = refused.erase(record.getNoteID()) != 0;
  if (!wasRefused) unindexName(record);
  const std::int32_t rc = docs.fillInFromDoc(&record, doc, errors);
  // The record itself is out of the index at this point, so a hit here is another definition. The
  // refused record stays in statDefs and can return to the index when a later change gives it a
  // free name.
  if (findByName(record.getName())) {
    // A changed document that took a name another definition holds would break the evaluation order.
    refused.insert(record.getNoteID());
    record.setStatus(HVBPM_DUPLICATE_NAME);
    insertFront(errors, {message(120), message(121) + ":" + record.getName()});
    return 48;
  }
  // Done before the read result is looked at, so that a record whose document could not be read
  // properly is still found by name.
  indexName(record);
  // A record still marked HVBPM_INVALID_REPORTED has had its defect reported, so the same failure
  // does not turn the refresh into an 83 again.
  if (rc == 83) return record.getStatus() == HVBPM_INVALID_REPORTED ? 0 : 83;
  if (rc) return rc;
  HVBPM_STAT_STATUS status = HVBPM_CHANGED;
  record.isValid(status, inMemUpdateInterval, errors);
  record.setStatus(status);
  return 0;
  HV_GUARD_END
}

void CHvpmstat::processDeletedStatistic(QNOTEID noteId) {
  // The mask brings the id into the form used as key of statDefs. The definition is only marked: a
  // caller can still see the deletion, and the next acknowledging refresh removes it. Ids that
  // were not filed are ignored.
  auto it = statDefs.find(noteId & QNOTEID_MASK);
  if (it != statDefs.end()) it->second->setStatus(HVBPM_DELETED);
}

std::int32_t CHvpmstat::loadStats(std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  try {
    // The documents of the definitions view ("($Statistic Definitions)": every form but the global
    // parameters, counters and publishers), walked in note-id order so that each is read once; the view would
    // read every document a second time to compute its entries. Of two documents of one name the view's
    // first, the older, is loaded either way; the duplicate lines follow the view's order.
    OQNoteArray notes;
    throwOnFailure(database->GetDocuments(notes));
    bool any = false;
    bool unreadable = false;
    bool duplicates = false;
    struct Duplicate {
      std::string name;
      QNOTEID id;
    };
    std::vector<Duplicate> duplicateNames;
    for (DWORD i = 0; i < notes.GetCount(); ++i) {
      OQDocument doc;
      static_cast<OQNote&>(doc) = notes[i];  // bound by the walk, not opened
      throwOnFailure(doc.Open());
      // Every item is read once; a document whose items cannot be read is loaded as unreadable.
      std::optional<hvpm_items::DocItems> items;
      try {
        items.emplace(doc);
      } catch (OQSTATUS) {
      }
      // Both tests need the item list. A document whose items could not be read passes them and
      // goes on to newStatDef, and so does one without a Form item.
      if (items && items->find(kConflict)) continue;
      if (items && items->find("Form") && !isDefinitionForm(hvpm_items::firstText(*items->find("Form"))))
        continue;
      // A load that fails halfway leaves its definitions behind and loaded at 0. The next attempt
      // clears them here, before its first definition is filed; otherwise their names would count
      // as taken.
      if (!any) {
        deleteAllStatDefs();
        any = true;
      }
      const std::int32_t rc = newStatDef(doc, HVBPM_NEW, errors, items ? &*items : nullptr);
      if (rc == 83) {
        unreadable = true;
      } else if (rc == 48) {
        duplicates = true;
        if (doc.HasItem(OQString("Name")))
          duplicateNames.push_back({firstText(doc, "Name"), doc.GetNoteID()});
      } else if (rc != 0) {
        insertFront(errors, {message(27)});
        return rc;
      }
    }
    if (duplicates) {
      // A stable sort keeps duplicates of equal names in the note-id order of the walk.
      std::stable_sort(duplicateNames.begin(), duplicateNames.end(),
                       [](const Duplicate& a, const Duplicate& b) {
                         return OQStringCompare(platformOf(a.name), platformOf(b.name), 0) < 0;
                       });
      for (const Duplicate& d : duplicateNames) insertFront(errors, {message(121) + ":" + d.name});
      // Inserted after the names, so that the general message stands ahead of them.
      insertFront(errors, {message(120)});
      return 48;
    }
    // Duplicates take precedence: with both a duplicate and an unreadable definition the load has
    // already returned 48.
    return unreadable ? 83 : 0;
  } catch (OQSTATUS status) {
    insertFront(errors, {message(10), platformError(status)});
    return 6;
  }
  HV_GUARD_END
}

// Brings the definitions in memory up to date with the database. The first call loads them all;
// later ones acknowledge the statuses already seen, if asked, and then take over what changed
// since lastRefresh. Results 48 and 83 mean that the work was done but some definitions are
// duplicates or unreadable. On a later call removed is written only with acknowledge 1, so the
// caller must initialise it.
std::int32_t CHvpmstat::readInStats(std::vector<std::string>& errors, std::int32_t acknowledge,
                                    std::int32_t* changed, std::int32_t* removed) {
  HV_GUARD_BEGIN
  if (const std::int32_t rc = opened(107, errors)) return rc;
  if (!loaded) {
    try {
      // The mark is taken before the load, from the database's own clock: a change made while the load
      // runs is taken over by the next refresh instead of being lost.
      OQDatetime mark = beyondEveryChange();
      OQNoteArray none;
      throwOnFailure(database->GetModifiedNotes(mark, kDocumentClass, none));
      const std::int32_t rc = loadStats(errors);
      // With 48 or 83 the remaining definitions are filed, so the load counts as done and the next
      // call only refreshes. The code is still returned to this caller.
      if (rc != 0 && rc != 48 && rc != 83) {
        insertFront(errors, {message(11)});
        return rc;
      }
      lastRefresh = mark;
      loaded = 1;
      orderStale = true;
      if (changed) *changed = 1;
      if (removed) *removed = 0;
      // Returns without acknowledging: the statuses have only just been set, and the caller has
      // yet to see them.
      return rc;
    } catch (OQSTATUS status) {
      insertFront(errors, {message(106), platformError(status)});
      return 64;
    }
  }

  // Runs before new changes are taken over, so it touches only statuses that existed before this
  // call. A definition found as new by one refresh becomes unchanged in the next acknowledging
  // one, unless its document changed again.
  if (acknowledge == 1) {
    std::vector<std::uint32_t> gone;
    for (auto& [id, definition] : statDefs) {
      switch (definition->getStatus()) {
        case HVBPM_CHANGED:
        case HVBPM_NEW:
          definition->setStatus(HVBPM_UNCHANGED);
          break;
        case HVBPM_DELETED:
          // Only collected here, because unfile erases from statDefs while this loop is still
          // walking it.
          gone.push_back(id);
          break;
        case HVBPM_UNCHANGED:
        case HVBPM_INVALID_REPORTED:
          break;
        // Covers the defect statuses, such as a duplicate name, a missing sub-statistic or a
        // cycle: after one acknowledgement they count as reported.
        default:
          definition->setStatus(HVBPM_INVALID_REPORTED);
          break;
      }
    }
    for (std::uint32_t id : gone) {
      if (!statDefs.count(id)) {
        insertFront(errors, {hvpmFormatMsg(*messages, 104, static_cast<int>(id))});
        return 57;
      }
      unfile(id);
    }
    if (removed) *removed = gone.empty() ? 0 : 1;
    // The cached order still names the removed definitions and must be computed again.
    if (!gone.empty()) orderStale = true;
  }

  try {
    // The mark moves only once the whole batch is taken over: a failure in the middle runs the same search
    // again next time, so no change of the batch is lost.
    OQDatetime until = lastRefresh;
    OQNoteArray found;
    throwOnFailure(database->GetModifiedNotes(until, kDocumentClass, found));
    if (changed) *changed = found.GetCount() ? 1 : 0;
    if (found.GetCount()) orderStale = true;
    bool duplicates = false;
    bool unreadable = false;
    for (DWORD i = 0; i < found.GetCount(); ++i) {
      // Deletions come in the same search result as changes. There is no document left to open, so
      // they are handled first.
      if (found[i].IsDeleted()) {
        processDeletedStatistic(found[i].GetNoteID());
        continue;
      }
      OQDocument doc;
      // The id is masked as in processDeletedStatistic, so that the document and its record are
      // looked up under the same number.
      throwOnFailure(database->GetDocument(found[i].GetNoteID() & QNOTEID_MASK, doc));
      throwOnFailure(doc.Open());
      if (hvQSFItemIsPresent(doc.GetHandle(), kConflict, static_cast<std::uint16_t>(std::strlen(kConflict))))
        continue;
      const std::string form = formOf(doc);
      // A changed parameters document updates the lists and intervals in place. Definitions later
      // in the batch are then checked against the new inMemUpdateInterval.
      if (os::text::asciiEqual(form, HVPM_FORM_GLOBAL)) {
        const std::int32_t rc =
            docs.loadGlobalDocumentFields(doc, addinTaskNames, addinTaskDescriptions, quilloStats,
                                          dbWriteInterval, inMemUpdateInterval, errors);
        if (rc) {
          doc.Close();
          insertFront(errors, {message(28)});
          return rc;
        }
        continue;
      }
      if (!isDefinitionForm(form)) continue;
      const std::int32_t rc = modifiedStatDef(doc, errors);
      if (rc == 48) {
        duplicates = true;
      } else if (rc == 83) {
        unreadable = true;
      } else if (rc != 0) {
        // The early return leaves lastRefresh alone. The next call meets the whole batch again,
        // and definitions already taken over are then found by id and simply read once more.
        doc.Close();
        insertFront(errors, {message(29)});
        return rc;
      }
    }
    lastRefresh = until;
    throwOnFailure(database->Close());
    throwOnFailure(database->Open());
    // Duplicates win over unreadable definitions, as in loadStats: a batch with both gives 48.
    return duplicates ? 48 : unreadable ? 83 : 0;
  } catch (OQSTATUS status) {
    insertFront(errors, {message(106), platformError(status)});
    return 64;
  }
  HV_GUARD_END
}

// ---- Reading definitions

std::int32_t CHvpmstat::getStatDef(const std::string& name, hvBPMStatDef& out,
                                   std::vector<std::string>& errors) {
  // Calls Init directly instead of opened, because its message carries the name of the statistic.
  HV_GUARD_BEGIN
  if (const std::int32_t rc = Init(errors)) {
    insertFront(errors, {hvpmFormatMsg(*messages, 14, name.c_str())});
    return rc;
  }
  // Acknowledges nothing, so looking up one definition does not use up the new or changed marks
  // that another caller waits for.
  const std::int32_t refresh = refreshed(0, 112, errors);
  if (refresh != 0 && refresh != 48) return refresh;
  if (const hvBPMStatDef* found = findByName(name)) {
    out = *found;
    return 0;
  }
  insertFront(errors, {hvpmFormatMsg(*messages, 12, name.c_str())});
  // addStatDef and updateStatDef take 34 as proof that a name is free, so no other outcome of this
  // method may return it.
  return 34;
  HV_GUARD_END
}

std::int32_t CHvpmstat::getAllStatDefs(std::vector<hvBPMStatDef>& out, std::vector<std::string>& errors,
                                       std::int32_t acknowledge) {
  HV_GUARD_BEGIN
  if (const std::int32_t rc = opened(128, errors)) return rc;
  const std::int32_t refresh = refreshed(acknowledge, 129, errors);
  if (refresh != 0 && refresh != 48) return refresh;
  // The output is replaced only after a usable refresh; on failure the caller's list stays as it
  // was. Refused and deleted definitions are included, and their status tells them apart.
  out.clear();
  out.reserve(statDefs.size());
  for (const auto& entry : statDefs) out.push_back(*entry.second);
  return refresh;
  HV_GUARD_END
}

std::int32_t CHvpmstat::getStatisticNames(std::vector<std::string>& out, std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  if (const std::int32_t rc = opened(13, errors)) return rc;
  const std::int32_t refresh = refreshed(0, 109, errors);
  if (refresh != 0 && refresh != 48) return refresh;
  out.clear();
  out.reserve(statDefs.size());
  // Walks all filed definitions, not the name index, so a name held by one definition and refused
  // to another appears twice.
  for (const auto& entry : statDefs) out.push_back(entry.second->getName());
  return refresh;
  HV_GUARD_END
}

// ---- Changing definitions

std::int32_t CHvpmstat::addStatDef(const hvBPMStatDef& definition, std::vector<std::string>& errors,
                                   std::int32_t) {
  HV_GUARD_BEGIN
  const char* name = definition.getName().c_str();
  if (const std::int32_t rc = opened(86, errors)) return rc;
  hvBPMStatDef scratch;
  // The lookup refreshes first, so a name that was added to the database by someone else in the
  // meantime is also found as taken.
  const std::int32_t taken = getStatDef(definition.getName(), scratch, errors);
  if (taken == 0) {
    insertFront(errors, {hvpmFormatMsg(*messages, 93, name)});
    return 48;
  }
  // Only a name known to be free lets the creation go on; a failed refresh is no answer.
  if (taken != 34) return taken;
  // Drops the "not found" message of the lookup, which is the wanted outcome here. Messages the
  // caller already had in the list go with it.
  errors.clear();
  if (definition.areValidNumberOfSubTypes(errors) != 1) {
    insertFront(errors, {hvpmFormatMsg(*messages, 95, name)});
    return 50;
  }
  OQDocument doc;
  if (docs.createStatInDatabase(*database, definition, doc, errors) != 0) {
    insertFront(errors, {hvpmFormatMsg(*messages, 98, name)});
    return 52;
  }
  try {
    // The new document is read back through the same path as a load, so memory holds what the
    // database holds and not the caller's copy.
    throwOnFailure(doc.Open());
    if (newStatDef(doc, HVBPM_NEW, errors) != 0) {
      doc.Close();
      insertFront(errors, {hvpmFormatMsg(*messages, 99, name)});
      return 53;
    }
  } catch (OQSTATUS status) {
    insertFront(errors, {hvpmFormatMsg(*messages, 99, name), platformError(status)});
    return 53;
  }
  doc.Close();
  // The cached order lacks the new definition; the next SafeOrdering computes it again.
  orderStale = true;
  return 0;
  HV_GUARD_END
}

std::int32_t CHvpmstat::updateStatDef(const hvBPMStatDef& definition, std::vector<std::string>& errors,
                                      std::int32_t) {
  HV_GUARD_BEGIN
  const std::string newName = definition.getName();
  const char* name = newName.c_str();
  if (const std::int32_t rc = opened(88, errors)) return rc;
  const std::int32_t refresh = refreshed(0, 111, errors);
  if (refresh != 0 && refresh != 48) return refresh;
  // Looked up by note id, since the name is one of the things an update may change.
  auto it = statDefs.find(definition.getNoteID());
  if (it == statDefs.end()) {
    insertFront(errors, {hvpmFormatMsg(*messages, 60, name)});
    return 38;
  }
  // Copied because the checks below refresh the store, which may reread or remove this record.
  const std::string oldName = it->second->getName();
  if (definition.getHVSubStats() != it->second->getHVSubStats()) {
    std::int32_t cycle = 0;
    // If A uses B and the update makes B use A, each waits for the other, SafeOrdering gives 30
    // and cycle becomes 1, so the update ends with 40. Any other nonzero result means the question
    // could not be answered and gives 41. Nothing has been written at this point.
    if (wouldCreateCycle(definition, cycle, errors) != 0) {
      insertFront(errors, {hvpmFormatMsg(*messages, 63, name)});
      return 41;
    }
    if (cycle) {
      insertFront(errors, {hvpmFormatMsg(*messages, 62, name)});
      return 40;
    }
  }
  if (definition.areValidNumberOfSubTypes(errors) != 1) {
    insertFront(errors, {hvpmFormatMsg(*messages, 64, name)});
    return 42;
  }
  const bool renamed = oldName != newName;
  if (renamed) {
    hvBPMStatDef scratch;
    const std::int32_t taken = getStatDef(newName, scratch, errors);
    if (taken == 0) {
      insertFront(errors, {hvpmFormatMsg(*messages, 61, name)});
      return 39;
    }
    // As in addStatDef, only 34 shows that the new name is free; any other result ends the update
    // before the document is touched.
    if (taken != 34) return taken;
    errors.clear();
  }
  // The definition is rewritten before its new name is carried elsewhere: documents elsewhere never name a
  // statistic that does not exist.
  OQDocument doc;
  if (docs.updateStatInDatabase(*database, definition, doc, errors) != 0) {
    insertFront(errors, {hvpmFormatMsg(*messages, 65, name)});
    return 43;
  }
  orderStale = true;
  // The filed record is out of date once the document is written. It must also go before
  // newStatDef runs: with an unchanged name its own index entry would count as a duplicate and
  // give 48.
  unfile(definition.getNoteID());
  std::int32_t result = 0;
  try {
    throwOnFailure(database->GetDocument(definition.getNoteID(), doc));
    throwOnFailure(doc.Open());
    if (newStatDef(doc, HVBPM_CHANGED, errors) != 0) {
      insertFront(errors, {hvpmFormatMsg(*messages, 79, name)});
      // Only remembered, not returned: the document already has its new name, so the rename below
      // must still reach the other databases.
      result = 44;
    }
    doc.Close();
  } catch (OQSTATUS status) {
    insertFront(errors, {hvpmFormatMsg(*messages, 79, name), platformError(status)});
    result = 44;
  }
  if (renamed) {
    // Result 80 means that the analyzer step failed and the monitor step was not tried; 81 means
    // that the analyzer step succeeded and the monitor step failed. Either replaces a 44 from the
    // reread, whose message stays in errors.
    if (const OQSTATUS status = UpdateAnalyzerStatName(oldName, newName, quilloSession)) {
      insertFront(errors, {message(134), platformError(status)});
      return 80;
    }
    if (const OQSTATUS status = UpdateMonitorStatName(oldName, newName, quilloSession)) {
      insertFront(errors, {message(135), platformError(status)});
      return 81;
    }
  }
  return result;
  HV_GUARD_END
}

std::int32_t CHvpmstat::removeStatDef(const std::uint32_t& noteId, std::vector<std::string>& errors,
                                      std::int32_t) {
  HV_GUARD_BEGIN
  const std::string id = std::to_string(noteId);
  if (const std::int32_t rc = opened(87, errors)) return rc;
  const std::int32_t refresh = refreshed(0, 110, errors);
  if (refresh != 0 && refresh != 48) return refresh;
  auto it = statDefs.find(noteId);
  if (it == statDefs.end()) {
    insertFront(errors, {hvpmFormatMsg(*messages, 102, id.c_str())});
    return 56;
  }
  // A statistic that others use is kept, since their lists would name something that no longer
  // exists. isSubstat adds one message for each user before this summary.
  if (isSubstat(*it->second, errors)) {
    insertFront(errors, {hvpmFormatMsg(*messages, 125, id.c_str())});
    return 74;
  }
  // A definition already marked deleted has no document left, so only its record in memory is
  // removed.
  if (it->second->getStatus() != HVBPM_DELETED) {
    OQSTATUS status = 0;
    try {
      status = database->DeleteDocument(noteId);
    } catch (OQSTATUS thrown) {
      // A failure can arrive as a return value or as an exception; both end in status, so one test
      // reports them.
      status = thrown;
    }
    if (status) {
      insertFront(errors, {hvpmFormatMsg(*messages, 122, static_cast<long>(status),
                                         hvnrt_text::statusText(status).c_str())});
      return 71;
    }
  }
  // Removed at once, without waiting for an acknowledgement. When a later refresh meets the
  // deletion, the id is unknown and is ignored.
  unfile(noteId);
  orderStale = true;
  return 0;
  HV_GUARD_END
}

// ---- Global parameters

template <class Take>
std::int32_t CHvpmstat::getGlobal(std::int32_t initMessage, std::vector<std::string>& errors, Take take) {
  // Runs take only after the database is open, so a failure leaves the caller's output alone. No
  // refresh is made: the values are those of Init or of the last refresh or setter.
  HV_GUARD_BEGIN
  if (const std::int32_t rc = opened(initMessage, errors)) return rc;
  take();
  return 0;
  HV_GUARD_END
}

std::int32_t CHvpmstat::getAddinTaskNames(std::vector<std::string>& out, std::vector<std::string>& errors) {
  // Appends to the caller's list, unlike the other list getters, which replace it.
  return getGlobal(6, errors, [&] { out.insert(out.end(), addinTaskNames.begin(), addinTaskNames.end()); });
}

std::int32_t CHvpmstat::getAddinTaskDescriptions(std::vector<std::string>& out,
                                                 std::vector<std::string>& errors) {
  return getGlobal(81, errors, [&] { out = addinTaskDescriptions; });
}

std::int32_t CHvpmstat::getQuilloStats(std::vector<std::string>& out, std::vector<std::string>& errors) {
  return getGlobal(83, errors, [&] { out = quilloStats; });
}

std::int32_t CHvpmstat::getdbWriteInterval(std::int32_t& out, std::vector<std::string>& errors) {
  return getGlobal(85, errors, [&] { out = dbWriteInterval; });
}

std::int32_t CHvpmstat::getInMemUpdateInterval(std::int32_t& out, std::vector<std::string>& errors) {
  return getGlobal(92, errors, [&] { out = inMemUpdateInterval; });
}

// One row for setGlobal: the item to write, where its value comes from and goes to, and the
// messages and code for each failing step. It is filled by position, so the field order is part of
// its use. A list needs a target with it; interval counts only when list is null.
struct CHvpmstat::GlobalSetter {
  const char* item;
  const std::vector<std::string>* list;  // null: the write interval
  std::vector<std::string>* target;
  std::int32_t interval;
  std::int32_t initMessage;
  std::int32_t documentMessage;
  std::int32_t writeMessage;
  std::int32_t exceptionMessage;
  std::int32_t exceptionCode;
};

// Writes one global parameter to its document and, once that is saved, to memory. Every failure
// returns before the assignment at the end, so the getters do not show a value that was not
// stored.
std::int32_t CHvpmstat::setGlobal(const GlobalSetter& s, std::vector<std::string>& errors) {
  if (const std::int32_t rc = opened(s.initMessage, errors)) return rc;
  OQDocument doc;
  if (docs.getGlobalDocument(*database, doc, errors) != 0) {
    insertFront(errors, {message(s.documentMessage)});
    return 1;
  }
  try {
    throwOnFailure(doc.Open());
    if (s.list) {
      // A failed list write returns before Save, so the change made to the open document is not
      // stored.
      if (const std::int32_t rc = docs.writeStringList(doc, s.item, *s.list, errors)) {
        insertFront(errors, {message(s.writeMessage)});
        return rc;
      }
    } else {
      throwOnFailure(doc.CreateItem(OQString(s.item), OQNumbers(static_cast<double>(s.interval)), kItemFlags,
                                    kItemReplace));
    }
    throwOnFailure(doc.Save(0));
    doc.Close();
  } catch (OQSTATUS status) {
    insertFront(errors, {message(s.exceptionMessage), platformError(status)});
    return s.exceptionCode;
  }
  if (s.list)
    *s.target = *s.list;
  else
    dbWriteInterval = s.interval;
  return 0;
}

// By position, the three numbers after the opening message 80 are the messages for a missing
// document (49), a failed list write (52) and a platform error (51); the last, 33, is the code
// returned for the platform error.
std::int32_t CHvpmstat::setAddinTaskNames(const std::vector<std::string>& names,
                                          std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  return setGlobal({"AddinTaskNames", &names, &addinTaskNames, 0, 80, 49, 52, 51, 33}, errors);
  HV_GUARD_END
}

std::int32_t CHvpmstat::setAddinTaskDescriptions(const std::vector<std::string>& descriptions,
                                                 std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  return setGlobal({"AddinTaskDescriptions", &descriptions, &addinTaskDescriptions, 0, 82, 50, 53, 54, 35},
                   errors);
  HV_GUARD_END
}

std::int32_t CHvpmstat::setQuilloStats(const std::vector<std::string>& stats,
                                       std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  return setGlobal({"QuilloStats", &stats, &quilloStats, 0, 84, 55, 56, 57, 36}, errors);
  HV_GUARD_END
}

std::int32_t CHvpmstat::setdbWriteInterval(const std::int32_t minutes, std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  // No write message: a number item has no list writer.
  return setGlobal({"DBWriteInterval", nullptr, nullptr, minutes, 91, 58, 0, 59, 37}, errors);
  HV_GUARD_END
}

// Tells whether a task name is among the add-in tasks of the global parameters, ignoring case. It
// does not open the database, so before a successful Init the list is empty and the answer is 0.
std::int32_t CHvpmstat::isAddinTask(const char* taskName, std::int32_t platformPrefixed) {
  HV_GUARD_BEGIN
  if (!taskName) return 0;
  std::string name(taskName, std::min<std::size_t>(std::strlen(taskName), 255));
  if (platformPrefixed) {
    // The program letter of add-in tasks: "a" on the one architecture that had its own, "n" everywhere else.
    const char letter = GetOSPlatform() == 2 ? 'a' : 'n';
    // Accepts the letter in either case: where it is "n", "nreport" and "Nreport" both become
    // "report" before the comparison. A name without the letter is no add-in task, even if the
    // rest would match.
    if (name.empty() || (name[0] != letter && name[0] != letter - 'a' + 'A')) return 0;
    name.erase(0, 1);
  }
  for (const std::string& task : addinTaskNames)
    if (os::text::iequal(task, name)) return 1;
  return 0;
  HV_GUARD_END
}

// Returns a pointer to a member, or null when the database cannot be opened. The pointer must not
// outlive this object, and a new Init after Term refills the table behind it.
const CAPIStr2Ref* CHvpmstat::GetAPIStr2Ref(std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  if (opened(13, errors)) return nullptr;
  return &apiStr2Ref;
  HV_GUARD_END
}
