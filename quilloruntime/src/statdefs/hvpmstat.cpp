// The statistic-definition store: opening the database, the first load and the refresh from the documents
// changed since, status acknowledgement, and the operations on definitions and global parameters.
//
// Divisions: construction; small helpers (the definition table, its index of names and the definitions that
// wait for a name); opening and closing; loading and refreshing the definitions; reading definitions;
// changing definitions; global parameters.
#include "hvnrt/hvpmstat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "hvnrt/hvpmrename.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "statdefs/hvpmitems.h"
#include "statdefs/hvpmorder.h"
#include "statdefs/hvpmsettings.h"

using hvnrt_text::nativeOf;
using hvnrt_text::platformOf;
using hvnrt_text::throwOnFailure;

namespace {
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
  const std::uint16_t n = hvQSFItemGetText(doc.GetHandle(), "Form", form, sizeof form);
  return std::string(form, std::min<std::size_t>(n, sizeof form - 1));
}

// The forms of the database that hold no definition.
bool isDefinitionForm(const std::string& form) {
  return !os::text::asciiEqual(form, HVPM_FORM_GLOBAL) &&
         !os::text::asciiEqual(form, HVPM_FORM_API_COUNTER) &&
         !os::text::asciiEqual(form, HVPM_FORM_PUBLISHER);
}

// Returned from a search routine to end the search.
constexpr QSTATUS kStopSearch = 1;

// A document the definitions view lists: no conflict copy, and no form of the other documents (a document
// whose items do not say is taken).
bool isDefinition(const hvpm_items::DocItems& items) {
  if (items.find(kConflict)) return false;
  const hvpm_items::RawItem* form = items.find("Form");
  return !form || isDefinitionForm(hvpm_items::firstText(*form));
}
}  // namespace

// ---- Construction

CHvpmstat::CHvpmstat(OQQuilloSession& session) : CHvpmstat(session, std::string(), nullptr) {}

CHvpmstat::CHvpmstat(OQQuilloSession& session, const std::string& server)
    : CHvpmstat(session, server, nullptr) {}

CHvpmstat::CHvpmstat(OQQuilloSession& session, const std::string& server, const char* directory)
    : serverName(server), orderGraph(std::make_unique<CHvpmOrderGraph>()), quilloSession(session) {
  HV_GUARD_BEGIN
  if (directory) {
    std::snprintf(databaseDirectory, sizeof databaseDirectory, "%s", directory);
  }
  HV_GUARD_END
}

CHvpmstat::~CHvpmstat() {
  HV_GUARD_BEGIN
  if (initialised) Term();
  HV_GUARD_END_NOTHROW
}

// ---- Small helpers

void CHvpmstat::insertFront(std::vector<std::string>& errors, std::initializer_list<std::string> texts) {
  CHvpmStatDocs::insertFront(errors, texts);
}

std::int32_t CHvpmstat::opened(std::int32_t failure, std::vector<std::string>& errors) {
  const std::int32_t rc = Init(errors);
  if (rc) insertFront(errors, {message(failure)});
  return rc;
}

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

hvBPMStatDef* CHvpmstat::findByName(const std::string& name) {
  auto it = byName.find(name);
  if (it == byName.end() || it->second.empty()) return nullptr;
  return statDefs.at(*it->second.begin()).get();
}

void CHvpmstat::indexName(const hvBPMStatDef& definition) {
  byName[definition.getName()].insert(definition.getNoteID());
}

void CHvpmstat::unindexName(const hvBPMStatDef& definition) {
  auto it = byName.find(definition.getName());
  if (it == byName.end()) return;
  it->second.erase(definition.getNoteID());
  if (!it->second.empty()) return;
  byName.erase(it);
  freed.insert(definition.getName());
}

void CHvpmstat::refuse(const hvBPMStatDef& definition) {
  refused.insert(definition.getNoteID());
  wanting[definition.getName()].insert(definition.getNoteID());
}

bool CHvpmstat::unrefuse(const hvBPMStatDef& definition) {
  if (!refused.erase(definition.getNoteID())) return false;
  unwant(definition.getName(), definition.getNoteID());
  return true;
}

void CHvpmstat::unwant(const std::string& name, std::uint32_t noteId) {
  auto it = wanting.find(name);
  if (it == wanting.end()) return;
  it->second.erase(noteId);
  if (it->second.empty()) wanting.erase(it);
}

void CHvpmstat::wait(std::uint32_t noteId, const std::string& name) {
  unwait(noteId);
  waiting[noteId] = name;
  wanting[name].insert(noteId);
}

void CHvpmstat::unwait(std::uint32_t noteId) {
  auto w = waiting.find(noteId);
  if (w == waiting.end()) return;
  unwant(w->second, noteId);
  waiting.erase(w);
}

// Files the definition under its note id; a name another definition holds already keeps it out of the name
// index (refused).
void CHvpmstat::file(std::unique_ptr<hvBPMStatDef> definition) {
  const std::uint32_t id = definition->getNoteID();
  unfile(id);
  unwait(id);
  orderGraph->touch(id);
  if (findByName(definition->getName()))
    refuse(*definition);
  else
    indexName(*definition);
  statDefs[id] = std::move(definition);
  subStatUsersStale = true;
}

void CHvpmstat::unfile(std::uint32_t noteId) {
  auto it = statDefs.find(noteId);
  if (it == statDefs.end()) return;
  orderGraph->touch(noteId);
  if (!unrefuse(*it->second)) unindexName(*it->second);
  statDefs.erase(it);
  subStatUsersStale = true;
}

// ---- Opening and closing (the definitions' database, its global parameters and API counters)

void CHvpmstat::GetDatabasePath(char* path) {
  HV_GUARD_BEGIN
  const std::string directory = hvpm_settings::directory(
      databaseDirectory[0] ? std::string(databaseDirectory)
                           : hvpm_settings::setting("Database Directory", "Database Directory",
                                                    HV_COMPONENT_BREVANT, hvpm_settings::kDefaultDirectory));
  std::snprintf(databaseDirectory, sizeof databaseDirectory, "%s", directory.c_str());
  const std::string full = databaseDirectory + hvpm_settings::setting("Stat Database Name", "Stat Generator",
                                                                      HV_COMPONENT_PERFMGR, kDefaultFile);
  const std::size_t n = std::min<std::size_t>(full.size(), 256);
  full.copy(path, n);
  path[n] = '\0';
  HV_GUARD_END
}

std::int32_t CHvpmstat::Init(std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  if (initialised) return 0;
  database = std::make_unique<OQDatabase>();
  addinTaskNames.clear();
  addinTaskDescriptions.clear();
  quilloStats.clear();
  safeOrder.clear();
  deleteAllStatDefs();
  char path[257] = "";
  try {
    GetDatabasePath(path);
    throwOnFailure(quilloSession.GetDatabase(*database, platformOf(path), platformOf(serverName)));
    throwOnFailure(database->Open());
    if (loadGlobalParams(errors) != 0) {
      Term();
      return 1;
    }
    try {
      apiStr2Ref = CAPIStr2Ref();
      apiStr2Ref.Init(database.get());
    } catch (OQSTATUS status) {
      insertFront(errors, {message(137), platformError(status)});
      Term();
      return 137;
    }
    initialised = 1;
    orderStale = true;
    return 0;
  } catch (OQSTATUS status) {
    // The file too: a database that is missing is looked for where the settings say.
    insertFront(errors, {message(4), platformError(status) + ": " + path});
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
  orderGraph->clear();
  statDefs.clear();
  subStatUsersStale = true;
  refused.clear();
  waiting.clear();
  wanting.clear();
  freed.clear();
  byName.clear();
}

struct CHvpmstat::Source {
  QNOTEID id;
  const hvpm_items::DocItems* items;  // read before: the summary, or the open document's; null: read them
  OQDocument* doc;                    // the open document; null when the summary holds the definition
};

std::int32_t CHvpmstat::readDefinition(hvBPMStatDef* record, const Source& source,
                                       std::vector<std::string>& errors) {
  if (source.items) return docs.fillInFromItems(record, source.id, *source.items, errors);
  return docs.fillInFromDoc(record, *source.doc, errors);
}

std::int32_t CHvpmstat::newStatDef(OQDocument& doc, HVBPM_STAT_STATUS validStatus,
                                   std::vector<std::string>& errors) {
  return newStatDef(Source{doc.GetNoteID(), nullptr, &doc}, validStatus, errors);
}

std::int32_t CHvpmstat::newStatDef(const Source& source, HVBPM_STAT_STATUS validStatus,
                                   std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  auto record = std::make_unique<hvBPMStatDef>();
  const std::int32_t rc = readDefinition(record.get(), source, errors);
  if (rc == 83) {
    record->setStatus(HVBPM_INVALID_DEFINITION);
    file(std::move(record));
    return 83;
  }
  if (rc) return rc;
  HVBPM_STAT_STATUS status = validStatus;
  record->isValid(status, inMemUpdateInterval, errors);
  record->setStatus(status);
  if (findByName(record->getName())) {
    // Not loaded, but read again once its name is free.
    wait(record->getNoteID(), record->getName());
    return 48;
  }
  file(std::move(record));
  return 0;
  HV_GUARD_END
}

std::int32_t CHvpmstat::modifiedStatDef(const Source& source, std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  auto it = statDefs.find(source.id);
  if (it == statDefs.end()) {
    const std::int32_t rc = newStatDef(source, HVBPM_NEW, errors);
    if (rc == 48) {
      insertFront(errors, {message(120)});
    } else if (rc != 0 && rc != 83) {
      insertFront(errors, {message(31)});
    }
    return rc;
  }
  hvBPMStatDef& record = *it->second;
  orderGraph->touch(record.getNoteID());
  // The record leaves the name index while it is read: its name may change.
  if (!unrefuse(record)) unindexName(record);
  const std::int32_t rc = readDefinition(&record, source, errors);
  if (findByName(record.getName())) {
    // A changed document that took a name another definition holds would break the evaluation order.
    refuse(record);
    record.setStatus(HVBPM_DUPLICATE_NAME);
    insertFront(errors, {message(120), message(121) + ":" + record.getName()});
    return 48;
  }
  indexName(record);
  if (rc == 83) return record.getStatus() == HVBPM_INVALID_REPORTED ? 0 : 83;
  if (rc) return rc;
  HVBPM_STAT_STATUS status = HVBPM_CHANGED;
  record.isValid(status, inMemUpdateInterval, errors);
  record.setStatus(status);
  return 0;
  HV_GUARD_END
}

void CHvpmstat::processDeletedStatistic(QNOTEID noteId) {
  unwait(noteId & QNOTEID_MASK);
  auto it = statDefs.find(noteId & QNOTEID_MASK);
  if (it != statDefs.end()) it->second->setStatus(HVBPM_DELETED);
}

std::int32_t CHvpmstat::admitFreed(std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  bool unreadable = false;
  std::set<std::string> names;
  names.swap(freed);
  for (const std::string& name : names) {
    auto wanted = wanting.find(name);
    if (findByName(name) || wanted == wanting.end()) continue;
    // The oldest document of the name, as the first load would have taken it.
    const std::uint32_t id = *wanted->second.begin();
    OQDocument doc;
    try {
      throwOnFailure(database->GetDocument(id, doc));
      throwOnFailure(doc.Open());
    } catch (OQSTATUS) {
      freed.insert(name);  // the next refresh tries again, or sees the document gone
      continue;
    }
    // A refused definition was reported invalid: it comes back changed. A waiting one was never shown.
    const bool wasRefused = refused.count(id) != 0;
    if (wasRefused) unfile(id);
    unwait(id);
    if (newStatDef(doc, wasRefused ? HVBPM_CHANGED : HVBPM_NEW, errors) == 83) unreadable = true;
    doc.Close();
    orderStale = true;
  }
  return unreadable ? 83 : 0;
  HV_GUARD_END
}

std::int32_t CHvpmstat::loadStats(std::vector<std::string>& errors, TIMEDATE& until) {
  HV_GUARD_BEGIN
  try {
    // The documents of the definitions view ("($Statistic Definitions)": every form but the global
    // parameters, counters and publishers), in one search that hands out each document's summary, in
    // note-id order; the view would read every document a second time to compute its entries. Of two
    // documents of one name the view's first, the older, is loaded either way; the duplicate lines follow
    // the view's order.
    bool any = false;
    bool unreadable = false;
    bool duplicates = false;
    std::int32_t failed = 0;
    struct Duplicate {
      std::string name;
      QNOTEID id;
    };
    std::vector<Duplicate> duplicateNames;
    auto take = [&](const QSEARCHMATCH& match, const void* summary) {
      const QNOTEID id = match.noteId & QNOTEID_MASK;
      const hvpm_items::DocItems brief(hvpm_items::DocItems::Summary{summary});
      if (!isDefinition(brief)) return true;
      // A document the store did not write is read whole; one whose items cannot be read is loaded as
      // unreadable.
      OQDocument doc;
      std::optional<hvpm_items::DocItems> whole;
      Source source{id, &brief, nullptr};
      if (!CHvpmStatDocs::readsWhole(brief)) {
        throwOnFailure(database->GetDocument(id, doc));
        throwOnFailure(doc.Open());
        try {
          whole.emplace(doc);
        } catch (OQSTATUS) {
        }
        if (whole && !isDefinition(*whole)) return true;
        source = Source{id, whole ? &*whole : nullptr, &doc};
      }
      if (!any) {
        deleteAllStatDefs();
        any = true;
      }
      const std::int32_t rc = newStatDef(source, HVBPM_NEW, errors);
      if (rc == 83) {
        unreadable = true;
      } else if (rc == 48) {
        duplicates = true;
        if (const hvpm_items::RawItem* name = source.items ? source.items->find("Name") : nullptr)
          duplicateNames.push_back({hvpm_items::firstText(*name), id});
        else if (!source.items && doc.HasItem(OQString("Name")))
          duplicateNames.push_back({firstText(doc, "Name"), id});
      } else if (rc != 0) {
        insertFront(errors, {message(27)});
        failed = rc;
        return false;
      }
      return true;
    };
    searchSummaries(0, nullptr, until, take);
    if (failed) return failed;
    if (duplicates) {
      std::stable_sort(duplicateNames.begin(), duplicateNames.end(),
                       [](const Duplicate& a, const Duplicate& b) {
                         return OQStringCompare(platformOf(a.name), platformOf(b.name), 0) < 0;
                       });
      for (const Duplicate& d : duplicateNames) insertFront(errors, {message(121) + ":" + d.name});
      insertFront(errors, {message(120)});
      return 48;
    }
    return unreadable ? 83 : 0;
  } catch (OQSTATUS status) {
    insertFront(errors, {message(10), platformError(status)});
    return 6;
  }
  HV_GUARD_END
}

template <class Take>
void CHvpmstat::searchSummaries(std::uint16_t flags, const TIMEDATE* since, TIMEDATE& until, Take& take) {
  struct Walk {
    Take* take;
    std::exception_ptr failure;
    bool stopped;
  } walk{&take, nullptr, false};
  // What the walk throws must not cross the platform's search: it ends the search and is thrown after it.
  auto routine = [](void* ctx, const QSEARCHMATCH* match, const void* summary) -> QSTATUS {
    auto& w = *static_cast<Walk*>(ctx);
    try {
      if ((*w.take)(*match, summary)) return 0;
    } catch (...) {
      w.failure = std::current_exception();
    }
    w.stopped = true;
    return kStopSearch;
  };
  const QSTATUS status = hvQSFSearch(database->GetHandle(), 0, nullptr, flags | QSEARCH_SUMMARY,
                                     kDocumentClass, since, routine, &walk, &until);
  if (walk.failure) std::rethrow_exception(walk.failure);
  if (!walk.stopped) throwOnFailure(status);
}

std::int32_t CHvpmstat::readInStats(std::vector<std::string>& errors, std::int32_t acknowledge,
                                    std::int32_t* changed, std::int32_t* removed) {
  HV_GUARD_BEGIN
  if (const std::int32_t rc = opened(107, errors)) return rc;
  if (!loaded) {
    // The search that loads hands back the database's time of its last change in the snapshot it read: a
    // change made while the load runs is later, so the next refresh takes it over.
    TIMEDATE until{};
    const std::int32_t rc = loadStats(errors, until);
    if (rc != 0 && rc != 48 && rc != 83) {
      insertFront(errors, {message(11)});
      return rc;
    }
    lastRefresh.SetTimeDate(until);
    loaded = 1;
    orderStale = true;
    if (changed) *changed = 1;
    if (removed) *removed = 0;
    return rc;
  }

  if (acknowledge == 1) {
    std::vector<std::uint32_t> gone;
    for (auto& [id, definition] : statDefs) {
      switch (definition->getStatus()) {
        case HVBPM_CHANGED:
        case HVBPM_NEW:
          definition->setStatus(HVBPM_UNCHANGED);
          break;
        case HVBPM_DELETED:
          gone.push_back(id);
          break;
        case HVBPM_UNCHANGED:
        case HVBPM_INVALID_REPORTED:
          break;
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
    if (!gone.empty()) orderStale = true;
  }

  try {
    // The documents changed since, with their summaries, in one search. The mark moves only once the whole
    // batch is taken over: a failure in the middle runs the same search again next time, so no change of
    // the batch is lost. The database stays open: every search reads a snapshot of it as it is now.
    const TIMEDATE since = lastRefresh.GetTimeDate();
    TIMEDATE until{};
    bool found = false;
    bool duplicates = false;
    bool unreadable = false;
    std::int32_t failed = 0;
    auto take = [&](const QSEARCHMATCH& match, const void* summary) {
      found = true;
      const QNOTEID id = match.noteId & QNOTEID_MASK;
      if (match.flags & QMATCH_STUB) {
        processDeletedStatistic(id);
        return true;
      }
      const hvpm_items::DocItems brief(hvpm_items::DocItems::Summary{summary});
      const bool whole = CHvpmStatDocs::readsWhole(brief);
      OQDocument doc;
      auto openDoc = [&] {
        throwOnFailure(database->GetDocument(id, doc));
        throwOnFailure(doc.Open());
      };
      if (!whole) openDoc();
      const bool conflict = whole ? brief.find(kConflict) != nullptr
                                  : hvQSFItemIsPresent(doc.GetHandle(), kConflict,
                                                       static_cast<std::uint16_t>(std::strlen(kConflict)));
      if (conflict) {
        unwait(id);
        return true;
      }
      const std::string form = whole ? hvpm_items::firstText(*brief.find("Form")) : formOf(doc);
      if (os::text::asciiEqual(form, HVPM_FORM_GLOBAL)) {
        if (whole) openDoc();
        const std::int32_t rc =
            docs.loadGlobalDocumentFields(doc, addinTaskNames, addinTaskDescriptions, quilloStats,
                                          dbWriteInterval, inMemUpdateInterval, errors);
        if (rc) {
          insertFront(errors, {message(28)});
          failed = rc;
          return false;
        }
        return true;
      }
      if (!isDefinitionForm(form)) {
        unwait(id);
        return true;
      }
      const std::int32_t rc =
          modifiedStatDef(whole ? Source{id, &brief, nullptr} : Source{id, nullptr, &doc}, errors);
      if (rc == 48) {
        duplicates = true;
      } else if (rc == 83) {
        unreadable = true;
      } else if (rc != 0) {
        insertFront(errors, {message(29)});
        failed = rc;
        return false;
      }
      return true;
    };
    searchSummaries(QSEARCH_STUBS, lastRefresh.IsSet() ? &since : nullptr, until, take);
    if (changed) *changed = found ? 1 : 0;
    if (found) orderStale = true;
    if (failed) return failed;
    lastRefresh.SetTimeDate(until);
    if (admitFreed(errors) == 83) unreadable = true;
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
  HV_GUARD_BEGIN
  if (const std::int32_t rc = Init(errors)) {
    insertFront(errors, {hvpmFormatMsg(*messages, 14, name.c_str())});
    return rc;
  }
  const std::int32_t refresh = refreshed(0, 112, errors);
  if (refresh != 0 && refresh != 48) return refresh;
  if (const hvBPMStatDef* found = findByName(name)) {
    out = *found;
    return 0;
  }
  insertFront(errors, {hvpmFormatMsg(*messages, 12, name.c_str())});
  return 34;
  HV_GUARD_END
}

std::int32_t CHvpmstat::getStatDefs(const std::vector<std::string>& names, std::vector<hvBPMStatDef>& out,
                                    std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  out.clear();
  if (names.empty()) return 0;
  if (const std::int32_t rc = Init(errors)) {
    insertFront(errors, {hvpmFormatMsg(*messages, 14, names.front().c_str())});
    return rc;
  }
  const std::int32_t refresh = refreshed(0, 112, errors);
  if (refresh != 0 && refresh != 48) return refresh;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const hvBPMStatDef* found = findByName(name);
    if (!found) {
      insertFront(errors, {hvpmFormatMsg(*messages, 12, name.c_str())});
      return 34;
    }
    out.push_back(*found);
  }
  return 0;
  HV_GUARD_END
}

std::int32_t CHvpmstat::getAllStatDefs(std::vector<hvBPMStatDef>& out, std::vector<std::string>& errors,
                                       std::int32_t acknowledge) {
  HV_GUARD_BEGIN
  if (const std::int32_t rc = opened(128, errors)) return rc;
  const std::int32_t refresh = refreshed(acknowledge, 129, errors);
  if (refresh != 0 && refresh != 48) return refresh;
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
  const std::int32_t taken = getStatDef(definition.getName(), scratch, errors);
  if (taken == 0) {
    insertFront(errors, {hvpmFormatMsg(*messages, 93, name)});
    return 48;
  }
  // Only a name known to be free lets the creation go on; a failed refresh is no answer.
  if (taken != 34) return taken;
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
  orderStale = true;
  return 0;
  HV_GUARD_END
}

std::int32_t CHvpmstat::updateStatDef(const hvBPMStatDef& definition, std::vector<std::string>& errors,
                                      std::int32_t, HvpmNameCarry* carried) {
  HV_GUARD_BEGIN
  const std::string newName = definition.getName();
  const char* name = newName.c_str();
  if (const std::int32_t rc = opened(88, errors)) return rc;
  const std::int32_t refresh = refreshed(0, 111, errors);
  if (refresh != 0 && refresh != 48) return refresh;
  auto it = statDefs.find(definition.getNoteID());
  if (it == statDefs.end()) {
    insertFront(errors, {hvpmFormatMsg(*messages, 60, name)});
    return 38;
  }
  const std::string oldName = it->second->getName();
  if (definition.getHVSubStats() != it->second->getHVSubStats()) {
    std::int32_t cycle = 0;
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
  unfile(definition.getNoteID());
  std::int32_t result = 0;
  try {
    throwOnFailure(database->GetDocument(definition.getNoteID(), doc));
    throwOnFailure(doc.Open());
    if (newStatDef(doc, HVBPM_CHANGED, errors) != 0) {
      insertFront(errors, {hvpmFormatMsg(*messages, 79, name)});
      result = 44;
    }
    doc.Close();
  } catch (OQSTATUS status) {
    insertFront(errors, {hvpmFormatMsg(*messages, 79, name), platformError(status)});
    result = 44;
  }
  // The definition is stored whatever becomes of its name elsewhere; the two walks are independent, so a
  // database that cannot be reached for one leaves the other's documents still worth renaming.
  HvpmNameCarry carry;
  if (renamed) {
    carry.analyzer = UpdateAnalyzerStatName(oldName, newName, quilloSession);
    if (carry.analyzer) insertFront(errors, {message(134), platformError(carry.analyzer)});
    carry.monitor = UpdateMonitorStatName(oldName, newName, quilloSession);
    if (carry.monitor) insertFront(errors, {message(135), platformError(carry.monitor)});
  }
  if (carried) *carried = carry;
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
  if (isSubstat(*it->second, errors)) {
    insertFront(errors, {hvpmFormatMsg(*messages, 125, id.c_str())});
    return 74;
  }
  if (it->second->getStatus() != HVBPM_DELETED) {
    OQSTATUS status = 0;
    try {
      status = database->DeleteDocument(noteId);
    } catch (OQSTATUS thrown) {
      status = thrown;
    }
    if (status) {
      insertFront(errors, {hvpmFormatMsg(*messages, 122, static_cast<long>(status),
                                         hvnrt_text::statusText(status).c_str())});
      return 71;
    }
  }
  unfile(noteId);
  orderStale = true;
  return 0;
  HV_GUARD_END
}

// ---- Global parameters

template <class Take>
std::int32_t CHvpmstat::getGlobal(std::int32_t initMessage, std::vector<std::string>& errors, Take take) {
  HV_GUARD_BEGIN
  if (const std::int32_t rc = opened(initMessage, errors)) return rc;
  take();
  return 0;
  HV_GUARD_END
}

std::int32_t CHvpmstat::getAddinTaskNames(std::vector<std::string>& out, std::vector<std::string>& errors) {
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
  // The statistics application refuses to load a write interval that the update interval does not divide.
  if (const std::int32_t rc = opened(91, errors)) return rc;
  if (minutes <= 0 || (inMemUpdateInterval > 0 && minutes % inMemUpdateInterval != 0)) {
    insertFront(errors, {message(130)});
    return 130;
  }
  // No write message: a number item has no list writer.
  return setGlobal({"DBWriteInterval", nullptr, nullptr, minutes, 91, 58, 0, 59, 37}, errors);
  HV_GUARD_END
}

std::int32_t CHvpmstat::isAddinTask(const char* taskName, std::int32_t platformPrefixed) {
  HV_GUARD_BEGIN
  if (!taskName) return 0;
  std::string name(taskName, std::min<std::size_t>(std::strlen(taskName), 255));
  if (platformPrefixed) {
    // The program letter of add-in tasks: "a" on the one architecture that had its own, "n" everywhere else.
    const char letter = GetOSPlatform() == 2 ? 'a' : 'n';
    if (name.empty() || (name[0] != letter && name[0] != letter - 'a' + 'A')) return 0;
    name.erase(0, 1);
  }
  for (const std::string& task : addinTaskNames)
    if (os::text::iequal(task, name)) return 1;
  return 0;
  HV_GUARD_END
}

const CAPIStr2Ref* CHvpmstat::GetAPIStr2Ref(std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  if (opened(13, errors)) return nullptr;
  return &apiStr2Ref;
  HV_GUARD_END
}
