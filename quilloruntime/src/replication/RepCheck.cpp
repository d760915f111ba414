// RepCheck: the replication check. Readiness of a database to replicate with its replica on another server
// (connection document, reachability, replica, switches, access levels), the collection of one replica's
// notes (by class or by the selective replication formula) and the comparison of two collections.
#include "hvnrt/RepCheck.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "hvnrt/hvgroup.h"
#include "hvnrt/hvnab.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/hvtrigger.h"
#include "hvnrt/utils.h"
#include "hvrt/JNI.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
using hvnrt_text::nativeOf;
using hvnrt_text::platformOf;
using hvnrt_text::throwOnFailure;

constexpr WORD kNextEntry = 8;  // the view's next-entry navigation code
constexpr DWORD kReplicaOpenOptions = 516;
constexpr WORD kReplFormulaClass = QNOTE_CLASS_REPLFORMULA;
constexpr DWORD kAllItems = 0xFFFFFFFFu;

// The abbreviated form of a name of any form; the name itself when it has none (empty, or refused).
std::string abbreviated(const std::string& name) {
  if (name.empty()) return name;
  char out[1024] = "";
  // A nonzero return means that the name was refused; the given form is kept so that comparisons
  // still have a name to work with.
  if (hvDNAbbreviate(0, nullptr, name.c_str(), out, sizeof out, nullptr)) return name;
  return out;
}

// For fixed-size fields that may be filled to the last byte without a NUL: strnlen stops at size.
std::string bounded(const char* text, std::size_t size) {
  return text ? std::string(text, strnlen(text, size)) : std::string();
}

// The decimal number at the start of a text; 0 when it does not start with one.
long leadingNumber(const std::string& text) {
  return std::strtol(text.c_str(), nullptr, 10);
}

// The values of an item of an open note as texts; false when the note has no such item.
bool itemTexts(OQNote& note, const char* name, std::vector<std::string>& out) {
  // Clearing first means that a missing item leaves an empty vector; firstText depends on this, as
  // it ignores the return value.
  out.clear();
  if (!note.HasItem(name)) return false;
  OQItem item;
  throwOnFailure(note.GetItem(name, item));
  OQText text;
  throwOnFailure(item.GetValue(text));
  for (DWORD i = 0; i < text.GetCount(); ++i) {
    OQString entry;
    throwOnFailure(text.GetEntry(i, entry));
    out.push_back(nativeOf(entry));
  }
  return true;
}

std::string firstText(OQNote& note, const char* name) {
  std::vector<std::string> values;
  itemTexts(note, name, values);
  return values.empty() ? std::string() : values.front();
}

// A connection document's server as it compares: the abbreviated name with "/" and the domain unless the
// name holds them already.
std::string comparisonName(const std::string& name, const std::string& domain) {
  OQString out;
  AbbreviateNameWithSuffix(out, platformOf(name), platformOf(domain));
  return nativeOf(out);
}

// A database path as the connection's file list names it: letters folded, either separator.
std::string comparablePath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return os::text::lower(path);
}

// Used on clean-up paths, also for databases that may never have been opened. A status thrown by
// Close is dropped so that it cannot replace the result already determined.
void closeQuietly(OQDatabase& db) {
  try {
    db.Close();
  } catch (OQSTATUS) {
  }
}

// Gathers facts about one database and two servers into its fields, then turns them into problem
// bits. An object serves a single Run, since the fields are not reset.
class ReplicationReadinessCheck {
 public:
  ReplicationReadinessCheck(std::string server1, std::string server2, std::string database,
                            OQQuilloSession& session)
      : server1_(abbreviated(server1)),
        server2_(abbreviated(server2)),
        database_(std::move(database)),
        session_(session) {}

  // The order matters. The connection document supplies the type that decides whether the
  // replica's switches are read, and FindReplica supplies the path that the later calls open. When
  // server 2 cannot be reached, its steps are skipped and their fields keep their defaults.
  ReturnCode Run() {
    HV_GUARD_BEGIN
    connectionFound_ = FindConnectionDocument();
    CheckLocalReplicationSwitches();
    GetServerAccessLevel(database_, server1_, server1_, 0);
    GetServerAccessLevel(database_, server1_, server2_, 2);
    server2Available_ = IsReplicaServerAvailable(server2_);
    if (server2Available_) {
      replicaFound_ = FindReplica();
      // Only type 0 uses the replica's switches in ComputeProblemBits, so they are not read for
      // the others.
      if (connectionType_ == 0) CheckReplicaReplicationSwitches();
      GetServerAccessLevel(replicaPath_, server2_, server1_, 1);
      GetServerAccessLevel(replicaPath_, server2_, server2_, 3);
    }
    return ComputeProblemBits();
    HV_GUARD_END_PASS_STATUS
  }

 private:
  // Looks through the Connections view of each address book until a document matches; returns 1
  // for a match and 0 otherwise. A book that cannot be opened, or that lacks the view, is passed
  // over.
  int FindConnectionDocument() {
    HV_GUARD_BEGIN
    OQDbList books;
    try {
      if (hvGetAddressBooks(session_, books, OQString(""))) return 0;
    } catch (OQSTATUS) {
      return 0;
    }
    for (std::uint32_t i = 0; i < books.GetCount(); ++i) {
      OQDatabase& book = books[i];
      OQViewFolder view;
      try {
        throwOnFailure(book.Open());
        throwOnFailure(book.GetViewFolder("Connections", view));
        throwOnFailure(view.Open(0));
      } catch (OQSTATUS) {
        closeQuietly(book);
        continue;
      }
      bool found = false;
      for (;;) {
        OQVFEntry entry;
        OQSTATUS st = 0;
        try {
          st = view.Goto(kNextEntry, &entry);
        } catch (OQSTATUS failed) {
          st = failed;
        }
        // The end of the view and a failed step both arrive as a nonzero status, and either one
        // ends the walk through this book.
        if (st) break;
        if (ConnectionMatches(entry)) {
          found = true;
          break;
        }
      }
      view.Close();
      closeQuietly(book);
      if (found) return 1;
    }
    return 0;
    HV_GUARD_END
  }

  // Whether the entry's document schedules replication from server 1 to server 2; a match records its
  // values. A platform failure on the document skips it.
  bool ConnectionMatches(const OQVFEntry& entry) {
    try {
      OQDocument doc;
      throwOnFailure(entry.GetDocument(doc));
      if (doc.IsDeleted()) return false;
      throwOnFailure(doc.Open(0));
      for (const char* item : {"Tasks", "Source", "SourceDomain", "Destination", "DestinationDomain"})
        if (!doc.HasItem(item)) return false;
      OQItem tasksItem;
      throwOnFailure(doc.GetItem("Tasks", tasksItem));
      OQText tasks;
      throwOnFailure(tasksItem.GetValue(tasks));
      OQString firstTask;
      // The task list is checked only when its first entry has text. A document with an empty
      // Tasks item is accepted as it stands.
      if (tasks.GetCount() > 0 && tasks.GetEntry(0, firstTask) == 0 && !firstTask.IsEmpty()) {
        const OQSTATUS st = tasks.FindEntry("Replication");
        if (st == OQ_WARN_ENTRY_NOT_FOUND) return false;
        throwOnFailure(st);
      }
      if (!os::text::iequal(comparisonName(firstText(doc, "Source"), firstText(doc, "SourceDomain")),
                            server1_))
        return false;
      const std::string destination = firstText(doc, "Destination");
      // The destination may name server 2 directly or be a name whose members include it. The
      // direct comparison comes first and spares the lookup when it succeeds.
      if (!os::text::iequal(comparisonName(destination, firstText(doc, "DestinationDomain")), server2_) &&
          NameInList(destination.c_str(), server2_.c_str(), 1, 0) == 0)
        return false;
      std::vector<std::string> values;
      if (itemTexts(doc, "Reptype", values) && !values.empty())
        connectionType_ = static_cast<std::int32_t>(leadingNumber(values.front()));
      if (itemTexts(doc, "Filenames", values)) {
        // An item with no values, or with only empty ones, names no particular file and so covers
        // the database. This test also keeps front() from being called on an empty vector.
        bool anyValue = false;
        for (const std::string& v : values) anyValue = anyValue || !v.empty();
        // Only the first value is examined, as a substring of which the database path must be.
        databaseListed_ =
            !anyValue || comparablePath(values.front()).find(comparablePath(database_)) != std::string::npos;
      }
      if (itemTexts(doc, "Enabled", values) && !values.empty())
        scheduleEnabled_ = static_cast<std::int32_t>(leadingNumber(values.front()));
      return true;
    } catch (OQSTATUS) {
      return false;
    }
  }

  int CheckLocalReplicationSwitches() {
    HV_GUARD_BEGIN
    return ReadSwitches(database_, "", 0, localNever_, localDisabled_);
    HV_GUARD_END
  }

  int CheckReplicaReplicationSwitches() {
    HV_GUARD_BEGIN
    return ReadSwitches(replicaPath_, server2_, kReplicaOpenOptions, replicaNever_, replicaDisabled_);
    HV_GUARD_END
  }

  // The never-replicate switch of a copy and, only when that is off, its disable switch; 1 when the copy
  // could be opened. A failure leaves what was not read at 0.
  int ReadSwitches(const std::string& path, const std::string& server, DWORD openOptions, std::int32_t& never,
                   std::int32_t& disabled) {
    // Shared by both copies. The results go straight into the caller's fields, so a failure after
    // the first switch has been read leaves that switch set.
    OQDatabase db;
    try {
      throwOnFailure(session_.GetDatabase(db, platformOf(path), platformOf(server)));
      throwOnFailure(db.Open(openOptions, ""));
      BOOL value = 0;
      throwOnFailure(db.GetNeverReplicate(value));
      never = value ? 1 : 0;
      if (!never) {
        throwOnFailure(db.GetDisableReplication(value));
        disabled = value ? 1 : 0;
      }
      closeQuietly(db);
      return 1;
    } catch (OQSTATUS) {
      // The database may have failed before it was opened, which is why the quiet close is used
      // here as well.
      closeQuietly(db);
      return 0;
    }
  }

  // The level of name in the access list of the database at path on server: its own entry, else the highest
  // group that holds it, else 0.
  int GetServerAccessLevel(const std::string& path, const std::string& server, const std::string& name,
                           int slot) {
    // Returns 1 when the access list could be read and 0 when not; the level itself goes into the
    // field chosen by slot. On a failure the field stays at 0, which ComputeProblemBits then
    // judges like a real level.
    HV_GUARD_BEGIN
    OQDatabase db;
    OQACL acl;
    OQACLEntryArray entries;
    try {
      throwOnFailure(session_.GetDatabase(db, platformOf(path), platformOf(server)));
      throwOnFailure(db.Open());
      throwOnFailure(db.GetACL(acl));
      throwOnFailure(acl.GetEntries(OQACL_NOACCESS, entries));
    } catch (OQSTATUS) {
      closeQuietly(db);
      return 0;
    }
    std::int32_t level = 0;
    OQACLLEVEL own = OQACL_NOACCESS;
    OQSTATUS st = 0;
    try {
      // A status can come back as a return value or as an exception; both end up in st, and a
      // nonzero one leads to the group search.
      st = acl.GetAccessLevel(platformOf(name), own);
    } catch (OQSTATUS failed) {
      st = failed;
    }
    if (st == 0) {
      level = own;
    } else {
      for (DWORD i = 0; i < entries.GetCount(); ++i) {
        const OQACLEntry& entry = entries[i];
        // Groups below the best level so far cannot change the result, so they are skipped before
        // the lookup. After a match at level 4, a group at level 3 is not examined at all.
        if (!entry.IsGroup() || entry.GetAccessLevel() < level) continue;
        OQString groupName;
        if (entry.GetName(groupName)) continue;
        char group[256] = "";
        if (hvDNAbbreviate(0, nullptr, nativeOf(groupName).c_str(), group, 255, nullptr)) continue;
        if (NameInList(group, name.c_str(), 1, 0)) level = entry.GetAccessLevel();
      }
    }
    // Slots 0 and 1 hold the level of server 1 in the local copy and in the replica, slots 2 and 3
    // the level of server 2 in the same two. Run passes the numbers, so both places have to agree.
    std::int32_t* slots[] = {&levelA_, &levelB_, &levelC_, &levelD_};
    if (slot >= 0 && slot < 4) *slots[slot] = level;
    closeQuietly(db);
    return 1;
    HV_GUARD_END
  }

  // A failure of the question is the caller's: it passes as the thrown status.
  int IsReplicaServerAvailable(const std::string& server) {
    HV_GUARD_BEGIN
    BOOL available = 0;
    throwOnFailure(session_.IsServerAvailable(platformOf(server), available));
    return available ? 1 : 0;
    HV_GUARD_END_PASS_STATUS
  }

  // Finds the counterpart by replica ID, not by path, because the two copies may lie under
  // different file names. On success replicaPath_ holds the path on server 2.
  int FindReplica() {
    HV_GUARD_BEGIN
    OQDatabase local, replica;
    try {
      throwOnFailure(session_.GetDatabase(local, platformOf(database_), platformOf(server1_)));
      throwOnFailure(local.Open());
      TIMEDATE replicaId{};
      throwOnFailure(local.GetReplicaID(replicaId));
      throwOnFailure(session_.GetDatabase(replica, replicaId, platformOf(server2_)));
      OQString path;
      throwOnFailure(replica.GetFilepath(path));
      replicaPath_ = nativeOf(path);
      closeQuietly(local);
      return 1;
    } catch (OQSTATUS) {
      closeQuietly(local);
      closeQuietly(replica);
      return 0;
    }
    HV_GUARD_END
  }

  // Each bit stands for one independent finding, so several can be set at once. With server 2 out
  // of reach, replicaFound_ is still 0, and both HV_REP_SERVER_DOWN and HV_REP_NO_REPLICA appear.
  ReturnCode ComputeProblemBits() {
    std::uint32_t bits = 0;
    if (!connectionFound_) bits |= HV_REP_NO_CONNECTION;
    if (!server2Available_) bits |= HV_REP_SERVER_DOWN;
    if (!replicaFound_) bits |= HV_REP_NO_REPLICA;
    if (!databaseListed_) bits |= HV_REP_NOT_LISTED;
    if (scheduleEnabled_ == 0) bits |= HV_REP_SCHEDULE_DISABLED;
    if (localDisabled_) bits |= HV_REP_LOCAL_DISABLED;
    if (localNever_) bits |= HV_REP_LOCAL_NEVER;
    // The levels each connection type needs: server 1 in both copies, and for pull-push server 2 too.
    switch (connectionType_) {
      case 0:
        if (replicaDisabled_) bits |= HV_REP_REPLICA_DISABLED;
        if (replicaNever_) bits |= HV_REP_REPLICA_NEVER;
        // Each side needs its own server as manager and the other as reader at least. If A is
        // manager, B reader, C reader and D below manager, only HV_REP_ACL_DESTINATION is set.
        if (levelA_ < OQACL_MANAGER || levelB_ < OQACL_READER) bits |= HV_REP_ACL_SOURCE;
        if (levelD_ < OQACL_MANAGER || levelC_ < OQACL_READER) bits |= HV_REP_ACL_DESTINATION;
        break;
      case 1:
        if (levelA_ < OQACL_MANAGER || levelB_ < OQACL_MANAGER) bits |= HV_REP_ACL_SOURCE;
        break;
      case 2:
        if (levelA_ < OQACL_MANAGER || levelB_ < OQACL_READER) bits |= HV_REP_ACL_SOURCE;
        break;
      case 3:
        if (levelA_ < OQACL_READER || levelB_ < OQACL_MANAGER) bits |= HV_REP_ACL_SOURCE;
        break;
      default:
        break;
    }
    result_ = ReturnCode{bits, 0};
    return result_;
  }

  std::string server1_, server2_, database_, replicaPath_;
  OQQuilloSession& session_;
  // No case of the switch matches -1, so without a known connection type no access-level bit is
  // set.
  std::int32_t connectionType_ = -1;
  std::int32_t levelA_ = 0, levelB_ = 0, levelD_ = 0, levelC_ = 0;
  std::int32_t connectionFound_ = 0, server2Available_ = 0, replicaFound_ = 0;
  // These two start at 1, so that a missing connection document, or one without the items, does
  // not also report an unlisted database or a disabled schedule.
  std::int32_t scheduleEnabled_ = 1, databaseListed_ = 1;
  std::int32_t localDisabled_ = 0, localNever_ = 0, replicaDisabled_ = 0, replicaNever_ = 0;
  ReturnCode result_{0, 0};
};

// ---- Collection

bool stopped(const int* flag) {
  // A null flag means that the run cannot be stopped this way. The const is cast away only because
  // atomic_ref needs a non-const int; the flag is read, never written. The atomic load is needed
  // because another thread may set it.
  return flag && std::atomic_ref<int>(*const_cast<int*>(flag)).load() != 0;
}

// Whether the class mask takes a note of this type.
bool classMaskSelects(std::uint32_t mask, DWORD type) {
  // A type that is not listed here is refused whatever the mask holds, so a full mask still does
  // not take every note.
  switch (type) {
    case 0x1:
      return mask & HV_CHECK_CLASS_DOCUMENTS;
    case 0x18004:
    case 0xE8008:
    case 0x20:
    case 0x10004:
    case 0x2:
    case 0x80:
    case 0x100:
    case 0x20004:
    case 0xE0008:
      return mask & HV_CHECK_CLASS_DESIGN;
    case 0x40:
      return mask & HV_CHECK_CLASS_ACL;
    case 0x80200:
      return mask & HV_CHECK_CLASS_AGENT;
    case 0x800:
      return mask & HV_CHECK_CLASS_REPLFORMULA;
    default:
      return false;
  }
}

// The text is the key by which compareDocs pairs notes, so both sides must be written in the same
// form. Words w[0] to w[3] of 1, 2, 3 and 4 give "00000002:00000001:00000004:00000003", 35
// characters that fit the buffer with the NUL.
std::string unidText(const QUNID& unid) {
  char text[40];
  // The file part's words (high, then low), then the note part's.
  std::snprintf(text, sizeof text, "%08X:%08X:%08X:%08X", unid.w[1], unid.w[0], unid.w[3], unid.w[2]);
  return text;
}

// A server name as the selection formulas compare it: abbreviated and lower-cased, as a quoted literal.
std::string serverLiteral(const std::string& server) {
  // The formulas lower-case the stored names with @LowerCase, so the literal has to be in lower
  // case too or it would never match.
  return hvnrt_text::formulaLiteral(os::text::lower(abbreviated(server)));
}

// The four selections of replication-formula notes, most specific first: this destination and this source,
// this destination and any source, any destination and this source, any destination and any source.
std::vector<std::string> formulaSelections(const std::string& source, const std::string& destination) {
  const std::string title = "@LowerCase(@Name([Abbreviate];$TITLE))=";
  const std::string sources = ";@LowerCase(@Name([Abbreviate];$ReplSrcServers)))";
  const std::string src = serverLiteral(source), dst = serverLiteral(destination);
  // The order is part of the result: CollectDocumentInfo stops at the first selection that yields
  // a formula, so a specific note overrides a general one. In these notes "-" stands for any
  // server.
  return {title + dst + "&" + "@Member(" + src + sources, title + dst + "&@Member(\"-\";$ReplSrcServers)",
          "$TITLE=\"-\"&@Member(" + src + sources, "$TITLE=\"-\"&$ReplSrcServers=\"-\""};
}

// Appends the replication formula of the first replication-formula note that the selection finds.
void FindReplicationFormula(OQDatabase& db, const std::string& selection, std::vector<OQFormula>& formulas) {
  HV_GUARD_BEGIN
  OQSearchOptions options;
  options.SetNoteType(kReplFormulaClass);
  OQNoteArray found;
  throwOnFailure(db.Search(platformOf(selection), found, &options));
  // Leaves formulas as it was, which tells the caller to try the next selection.
  if (found.GetCount() == 0) return;
  OQNote& note = found[0];
  throwOnFailure(note.Open());
  OQItemArray items;
  throwOnFailure(note.GetItems(kAllItems, items));
  for (DWORD i = 0; i < items.GetCount(); ++i) {
    OQString name;
    throwOnFailure(items[i].GetName(name));
    if (name.str() != "$ReplFormula") continue;
    const DWORD size = items[i].GetValueSize();
    // The first two bytes of the value are not part of the formula and are skipped by the read
    // below. A value of two bytes or less holds nothing more, and without this test size - 2 could
    // wrap to a huge length.
    if (size <= 2) continue;
    std::vector<std::uint8_t> compiled(size - 2);
    throwOnFailure(items[i].Read(2, size - 2, compiled.data()));
    formulas.emplace_back(compiled.data(), static_cast<DWORD>(compiled.size()), 0);
  }
  note.Close();
  HV_GUARD_END
}

// Does nothing without a Java object, so the error paths need not ask which mode they run in.
void reportToJava(JNI* java, std::int32_t error, const std::string& message) {
  if (!java) return;
  java->SetJavaIntField("error", error);
  java->SetJavaStringField("errorMessage", message.c_str());
}
}  // namespace

HVNRT_API ReturnCode checkReplication(std::string server1, std::string server2, std::string database,
                                      OQQuilloSession& session) {
  HV_GUARD_BEGIN
  ReplicationReadinessCheck check(std::move(server1), std::move(server2), std::move(database), session);
  return check.Run();
  HV_GUARD_END_PASS_STATUS
}

// Works in two modes. With a Java object it reports progress and writes each note to textOut;
// without one it appends to listOut. Entries gathered before a stop or a failure stay in the
// output, so the return value has to be checked before they are used.
HVNRT_API std::int32_t CollectDocumentInfo(JNI* java, OQQuilloSession& session,
                                           const std::string& serverToRead, const std::string& source,
                                           const std::string& destination, const std::string& database,
                                           std::string& textOut, hvRepIntList& listOut,
                                           std::int32_t useFormula, const int* stopFlag,
                                           std::uint32_t classMask) {
  HV_GUARD_BEGIN
  OQDatabase db;
  std::int32_t result = 0;
  try {
    throwOnFailure(session.GetDatabase(db, platformOf(database), platformOf(serverToRead)));
    throwOnFailure(db.Open());
    OQNoteArray notes;
    bool byFormula = false;
    if (useFormula) {
      std::vector<OQFormula> formulas;
      // The search runs in the database being read, so the formula used is the one stored in that
      // copy.
      for (const std::string& selection : formulaSelections(source, destination)) {
        FindReplicationFormula(db, selection, formulas);
        if (!formulas.empty()) break;
      }
      if (!formulas.empty()) {
        throwOnFailure(db.Search(formulas.front(), notes));
        byFormula = true;
      }
    }
    // Also reached when a formula was asked for but none was found; the class mask then does the
    // selecting in list mode.
    if (!byFormula) throwOnFailure(db.GetAllNotes(notes));
    textOut.clear();
    if (java) {
      java->SetJavaIntField("maxCount", static_cast<std::int32_t>(notes.GetCount()));
      java->SetJavaIntField("currentCount", 0);
    }
    for (DWORD i = 0; i < notes.GetCount(); ++i) {
      if (stopped(stopFlag)) {
        result = HV_COLLECT_STOPPED;
        break;
      }
      if (java) {
        java->SetJavaIntField("currentCount", static_cast<std::int32_t>(i + 1));
        // Cancellation is asked for once per note and gives the same result as the stop flag.
        if (java->GetJavaBooleanField("shouldCancel", true)) {
          result = HV_COLLECT_STOPPED;
          break;
        }
      }
      OQNote& note = notes[i];
      QOID oid{};
      throwOnFailure(note.GetOriginatorID(oid));
      hvRepIntStruct entry{unidText(oid.unid), oid.sequence, oid.sequenceTime, note.GetNoteID()};
      if (!java) {
        // Notes chosen by the replication formula are taken whatever their class; the mask applies
        // only when all notes were read.
        if (byFormula || classMaskSelects(classMask, note.GetNoteType())) listOut.push_back(std::move(entry));
        continue;
      }
      OQString when;
      throwOnFailure(OQDatetime(entry.sequenceTime).GetText(when));
      char numbers[40];
      // The note ID is written in decimal and the sequence in hexadecimal: ID 2302 and sequence 26
      // become 2302 and 1A, set apart by the 0x1D character. The record ends with 0x1C after the
      // time, so a reader splits on 0x1C first and on 0x1D next.
      std::snprintf(numbers, sizeof numbers, "\x1D%u\x1D%X\x1D", entry.noteId, entry.sequence);
      textOut += entry.unid + numbers + nativeOf(when) + "\x1C";
    }
  } catch (OQSTATUS status) {
    reportToJava(java, static_cast<std::int32_t>(status), hvnrt_text::statusText(status));
    result = static_cast<std::int32_t>(status);
  } catch (...) {
    HV_LOG_EXCEPTION();
    reportToJava(java, -1, "An unknow error was caught in GetDocumentInfoList.");
    result = HV_COLLECT_FAILED;
  }
  // Reached after success, stop and failure alike, because the handlers above store a result
  // instead of returning.
  closeQuietly(db);
  return result;
  HV_GUARD_END
}

// Runs one side of the comparison. The outcome goes into the block's status and list, and the
// return value is always null. The flag is passed on by address, so it must outlive the call.
HVNRT_API void* hvCheckRepDocThread(OQQuilloSession& session, void* params, const int& stopFlag) {
  HV_GUARD_BEGIN
  auto* block = static_cast<RepDocThreadParams*>(params);
  if (!block) return nullptr;
  if (!block->trigger) {
    block->status = HV_COLLECT_FAILED;
    return nullptr;
  }
  const REPINTEGRITY_TRIGGER_INFO& condition = block->trigger->condition.repIntegrity;
  const std::string local = block->localServer ? block->localServer : "";
  const std::string replica = bounded(condition.ReplicaServer, sizeof condition.ReplicaServer);
  const std::string database = block->database ? block->database : "";
  std::string scratch;
  // Only the server to read depends on the side. Source and destination stay the same for both, so
  // each side looks for its formula under the same pair of names.
  block->status = CollectDocumentInfo(nullptr, session, block->side == 1 ? local : replica, local, replica,
                                      database, scratch, block->list, condition.SelectiveRep == 0 ? 1 : 0,
                                      &stopFlag, condition.CheckedDoc);
  return nullptr;
  HV_GUARD_END
}

// Pairs the notes of the two lists by their unid text and sorts the differences into four groups.
// Returns true, with result filled, only when their total reaches the threshold; a threshold of 0
// is reached even by equal lists.
HVNRT_API bool compareDocs(hvRepIntList source, hvRepIntList destination, std::int32_t threshold,
                           ChckReturnCode* result) {
  HV_GUARD_BEGIN
  struct Seen {
    std::uint32_t sequence;
    TIMEDATE sequenceTime;
    std::uint32_t noteId;
  };
  // Starts with all source notes and loses each one that the destination has too, so what remains
  // after the loop exists only in the source. If the source repeats a unid, its last entry counts.
  std::map<std::string, Seen> sourceOnly;
  for (const hvRepIntStruct& e : source) sourceOnly[e.unid] = Seen{e.sequence, e.sequenceTime, e.noteId};
  source.clear();
  std::int32_t differences = 0, older = 0, destinationOnly = 0, newer = 0;
  std::vector<std::int32_t> olderIds, destinationIds, newerIds;
  for (const hvRepIntStruct& e : destination) {
    auto it = sourceOnly.find(e.unid);
    if (it == sourceOnly.end()) {
      ++differences;
      ++destinationOnly;
      destinationIds.push_back(static_cast<std::int32_t>(e.noteId));
      continue;
    }
    const Seen& s = it->second;
    // The sequence number decides first, and the sequence time is compared only when the numbers
    // are equal.
    int order = s.sequence > e.sequence ? 1 : s.sequence < e.sequence ? -1 : 0;
    if (order == 0) order = qcTimeCompare(&s.sequenceTime, &e.sequenceTime);
    if (order > 0) {
      ++differences;
      ++older;
      // A destination copy that is older is reported by the note ID of the source, while a newer
      // one is reported by its own ID in the destination.
      olderIds.push_back(static_cast<std::int32_t>(s.noteId));
    } else if (order < 0) {
      ++differences;
      ++newer;
      newerIds.push_back(static_cast<std::int32_t>(e.noteId));
    }
    sourceOnly.erase(it);
  }
  destination.clear();
  const auto sourceCount = static_cast<std::int32_t>(sourceOnly.size());
  if (differences + sourceCount < threshold || !result) return false;
  std::vector<std::int32_t>& values = result->values;
  // The four counts come first and tell a reader how to split the IDs that follow in the same
  // order. Source A (sequence 3) and B against destination A (sequence 2) and C gives 1, 1, 1, 0,
  // then the IDs of B, of A in the source and of C. Values already in the result are kept in
  // front.
  values.insert(values.end(), {sourceCount, older, destinationOnly, newer});
  for (const auto& [unid, seen] : sourceOnly) values.push_back(static_cast<std::int32_t>(seen.noteId));
  values.insert(values.end(), olderIds.begin(), olderIds.end());
  values.insert(values.end(), destinationIds.begin(), destinationIds.end());
  values.insert(values.end(), newerIds.begin(), newerIds.end());
  return true;
  HV_GUARD_END
}

// Frees the vector object itself and not just its contents, so the pointer must come from new and
// must not be used afterwards. Null is accepted.
HVNRT_API void clear(std::vector<std::int32_t>* list) {
  delete list;
}
