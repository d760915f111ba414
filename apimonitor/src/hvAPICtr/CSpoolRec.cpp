// Decoding works on one owned copy of the record and reuses the object's members from record to record; a
// record names its databases afresh, so no record is ever qualified against an earlier one's database.
#include "hvAPICtr/CSpoolRec.h"

#include <quillo/nquillo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "hvnrt/hvLog.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/text.h"
#include "settings.h"

namespace {
// Turns the delimited text of one hooked call into typed members and answers which database,
// server, user and program the call concerned. Decoding has two stages: a header common to all
// records, then the fields that decodeEvent picks by event id. A caller can run both at once, or
// stop after the header and finish later with the DecodeSpoolRec that takes no text, because the
// work copy and read position stay in the object. The field readers throw when the text runs out;
// the decoders catch that, set hookId to 0 and log it at a limited rate, so callers must check
// hookId first.
constexpr char kField = '\x1E';
// Splits the entries of a list held in one field; kSize then splits an attachment entry into name
// and size. A value containing kField would shift every field after it.
constexpr char kEntry = '\x1F';
constexpr char kSize = '\x1A';

// Leading digits as a decimal number (an optional sign as the C conversion takes it); 0 for none.
template <class T>
T leadingNumber(std::string_view text) {
  // Reading stops at the first character that is not a digit, so "12ab" gives 12. Leading blanks
  // are not skipped: " 12" gives 0.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  // The sum is unsigned, so too many digits wrap round instead of being undefined. "-1" becomes
  // 2^64 - 1 here and 4294967295 once cast to 32 bits.
  if (negative) v = ~v + 1;
  return static_cast<T>(v);
}

// Records that are rejected, and time fields too short to read, are reported at most once a second with
// the number seen since the last report, so that a damaged ring cannot flood the log.
struct Limited {
  std::atomic<std::uint64_t> last{0};
  std::atomic<std::uint64_t> count{0};
  // The count to report now, 0 when it is not yet time.
  std::uint64_t due() {
    // Counting comes before the time check so that the present event is part of the reported
    // number. If 41 events arrive while the gate is closed and the 42nd opens it, that call
    // returns 42 and the count restarts from 0.
    count.fetch_add(1, std::memory_order_relaxed);
    return apictr::onceASecond(last) ? count.exchange(0, std::memory_order_relaxed) : 0;
  }
};
Limited gRejected;
// Kept apart from gRejected so that a flood of one kind of trouble does not use up the other's
// turn to report.
Limited gShortTimes;

void exceptLine(const std::string& text) {
  LogMessageLookUpLogDir(text.c_str(), "hvexcept.log");
}

CHvHookCtApp theApp;
}  // namespace

// Describe is reached through this pointer, and GetModuleDesc accepts null here by falling back to
// the bare program name.
CHvHookCtApp* CSpoolRec::hvHookCtApp = &theApp;

// ---- the module table

CHvHookCtApp::CHvHookCtApp() {
  HV_GUARD_BEGIN
  static const struct {
    const char* program;
    std::uint32_t message;
  } kPrograms[] = {
      // The platform's server, its tasks and its client.
      {"qclrepl", 30018},
      {"qreplica", 30019},
      {"qindex", 30020},
      {"qamgr", 30021},
      {"qlquillo", 30022},
      {"qcollect", 30023},
      {"qevent", 30024},
      {"qadminp", 30025},
      {"qrouter", 30026},
      {"qsched", 30027},
      {"qserver", 30028},
      {"qcalconn", 30029},
      {"qhttp", 30030},
      {"qsmtp", 30031},
      {"qpop3", 30032},
      {"qimap", 30033},
      {"qldap", 30034},
      {"qstats", 30039},
      {"qbilling", 30040},
      {"qreport", 30041},
      {"qchronos", 30043},
      {"qobject", 30044},
      {"qdesign", 30045},
      {"qupdall", 30046},
      {"qcompact", 30047},
      {"qfixup", 30048},
      {"qcatalog", 30049},
      {"qconvert", 30050},
      {"qmaps", 30051},
      {"qclmgr", 30052},
      {"qdomidx", 30054},
      {"qadmin", 30059},
      {"qservice", 30061},
      {"qlogasio", 30062},
      // The suite's own programs.
      {"nhvagent", 30035},
      {"hvcrdet", 30042},
      {"nhvhub", 30053},
      {"hvlookout", 30055},
      {"nhvtrace", 30056},
      {"nhvcoord", 30057},
      {"nhvstatg", 30058},
      {"nhvlookout", 30060},
      {"nhvazl", 30064},
      {"hvjre", 30065},
      {"hvjrew", 30065},
      {"nhvinfo", 30066},
  };
  // The table is filled while the static theApp is constructed, so HVCLog::GetMsg has to work that
  // early. Keys must be in lower case, because GetModuleDesc looks them up with the lowered name
  // from GetModuleName.
  for (const auto& p : kPrograms) m_modules[p.program] = HVCLog::GetMsg(p.message);
  HV_GUARD_END
}

// Returns a pointer into the table instead of a copy, and null for a program that is not listed.
const std::string* CHvHookCtApp::Describe(const std::string& program) const {
  auto it = m_modules.find(program);
  return it == m_modules.end() ? nullptr : &it->second;
}

// ---- construction

CSpoolRec::CSpoolRec() = default;

// The text is only read, since decoding copies it first. With full false just the header is
// decoded, and the event's fields wait for DecodeSpoolRec().
CSpoolRec::CSpoolRec(char* text, bool full) {
  DecodeSpoolRec(static_cast<const char*>(text), full);
}

// A memberwise copy is enough even between the two decoding stages: the read position is an index
// into m_work, not a pointer, so the copy can go on decoding by itself.
CSpoolRec::CSpoolRec(const CSpoolRec&) = default;
CSpoolRec& CSpoolRec::operator=(const CSpoolRec&) = default;
CSpoolRec::~CSpoolRec() = default;

// ---- field readers

std::string_view CSpoolRec::NextField() {
  // m_pos rests on the separator in front of the next field, or at the end of the text when
  // nothing is left. A missing field throws, while an empty one (two separators in a row, or one
  // at the very end) is valid and yields empty text.
  if (!m_hasWork || m_pos >= m_work.size() || m_work[m_pos] != kField) throw CSpoolRecBadFormat(2);
  std::size_t from = m_pos + 1;
  std::size_t to = m_work.find(kField, from);
  if (to == std::string::npos) to = m_work.size();
  m_pos = to;
  // The view points into m_work, so callers must copy or convert it before the work copy changes.
  return std::string_view(m_work).substr(from, to - from);
}

std::uint32_t CSpoolRec::iNextField() {
  // Repeats the check of NextField so that a missing number throws kind 1 rather than kind 2. Text
  // without leading digits is no error and reads as 0.
  if (!m_hasWork || m_pos >= m_work.size() || m_work[m_pos] != kField) throw CSpoolRecBadFormat(1);
  return leadingNumber<std::uint32_t>(NextField());
}

void CSpoolRec::DecodeEventTime(bool second) {
  // When the begin time is absent, beginTime keeps whatever an earlier record left there, so
  // hasBeginTime must be tested before it is used.
  if (second) {
    // An after-call record whose before-call half was not seen simply ends here.
    hasBeginTime = m_hasWork && m_pos < m_work.size();
    if (!hasBeginTime) return;
  }
  CSpoolTime& t = second ? beginTime : callTime;
  std::string_view f = NextField();
  // The last three characters are the milliseconds, so anything shorter cannot be split. The
  // current time stands in for it and decoding goes on; for a begin time, hasBeginTime stays true
  // even then.
  if (f.size() < 3) {
    os::clock::WallTime now = os::clock::now();
    t.seconds = now.seconds;
    t.millis = 0;
    if (std::uint64_t n = gShortTimes.due()) {
      std::string line = "SpoolRec atoi,msec(" + std::string(f) + "), sec(), current time " +
                         std::to_string(now.seconds) + " is set";
      if (n > 1) line += " (" + std::to_string(n) + " such fields since the last report)";
      exceptLine(line);
    }
    return;
  }
  // For example "1700000000123" gives 1700000000 seconds and 123 milliseconds. A field of exactly
  // three digits gives 0 seconds.
  t.seconds = leadingNumber<std::int64_t>(f.substr(0, f.size() - 3));
  t.millis = leadingNumber<std::int32_t>(f.substr(f.size() - 3));
}

void CSpoolRec::DecodeInternal(CSpoolDb& target) {
  target.handle = iNextField();
  target.path = NextField();
  target.server = NextField();
  std::string_view user = NextField();
  // The word NULL stands for no user. Emptying it lets GetFCurUser fall through to the next group
  // instead of returning the word itself.
  if (user == "NULL") user = {};
  target.user = user;
}

void CSpoolRec::DecodeInternal(CSpoolOID& target) {
  target.first = NextField();
  target.second = NextField();
  target.number = iNextField();
  target.third = NextField();
}

void CSpoolRec::DecodeInternal(std::uint32_t& count) {
  count = iNextField();
}

void CSpoolRec::DecodeDbHandle() {
  DecodeInternal(db);
}

void CSpoolRec::DecodeNoteHandle() {
  // The database group sits inside the note group, so this takes seven fields: the handle, four
  // for the database, the class and the title.
  note.noteHandle = iNextField();
  DecodeInternal(note.database);
  note.noteClass = iNextField();
  note.title = NextField();
}

void CSpoolRec::DecodeOID() {
  DecodeInternal(oid);
}

void CSpoolRec::DecodeUNID() {
  unid.file = NextField();
  unid.note = NextField();
}

void CSpoolRec::DecodeDBID() {
  dbId = NextField();
}

void CSpoolRec::DecodeNoteID() {
  noteId = iNextField();
}

void CSpoolRec::DecodeCollectionPos() {
  collectionPos = iNextField();
}

void CSpoolRec::DecodeItemTable() {
  itemTable.length = iNextField();
  itemTable.items = iNextField();
}

void CSpoolRec::DecodeItemDefTable() {
  itemDefTable = iNextField();
}

void CSpoolRec::DecodeIDTable() {
  DecodeInternal(idTableCount);
}

void CSpoolRec::DecodeFTIndexStats() {
  // Takes as many fields as the array has elements, so changing the array's size changes the
  // record format this expects.
  for (auto& v : ftIndexStats) v = iNextField();
}

void CSpoolRec::DecodeReplicaInfo() {
  replica.id = NextField();
  replica.flags = iNextField();
  replica.cutoffInterval = iNextField();
  replica.cutoff = NextField();
}

void CSpoolRec::DecodeDbInfo() {
  for (auto& t : dbInfo) t = NextField();
}

void CSpoolRec::DecodeTextList(std::vector<std::string>& target) {
  target.clear();
  std::string_view f = NextField();
  // An empty field means an empty list, whatever split would make of empty text. The list was
  // cleared first because the object is reused.
  if (!f.empty()) target = os::text::split(f, kEntry);
}

void CSpoolRec::DecodeNumList(std::vector<std::uint32_t>& target) {
  target.clear();
  std::string_view f = NextField();
  if (f.empty()) return;
  for (const std::string& piece : os::text::split(f, kEntry))
    target.push_back(leadingNumber<std::uint32_t>(piece));
}

void CSpoolRec::DecodeAttachType() {
  attachTypes.clear();
  std::string_view f = NextField();
  if (f.empty()) return;
  for (const std::string& entry : os::text::split(f, kEntry)) {
    std::size_t cut = entry.find(kSize);
    // An entry without a size mark is skipped and the rest of the list is still read.
    if (cut == std::string::npos) continue;
    // Entries of the same name add up: two "pdf" entries of 100 and 50 end as count 2 and total
    // 150.
    attachType& a = attachTypes[entry.substr(0, cut)];
    a.count += 1;
    a.total += leadingNumber<std::uint32_t>(std::string_view(entry).substr(cut + 1));
  }
}

// ---- decoding

void CSpoolRec::decodeBegin() {
  DecodeEventTime(true);
}

// In an after-call record: the note group when the call succeeded, then the begin time.
void CSpoolRec::noteAndBegin() {
  if (!afterCall) return;
  // A failed call has no note group in its record, so the next field is already the begin time.
  // Reading the group regardless would take the time for a note handle.
  if (status == 0) DecodeNoteHandle();
  decodeBegin();
}

void CSpoolRec::decodeEvent() {
  // The order of the reads in each case is the record's format: one read too many or too few
  // shifts all that follow. Members that a case does not read can still hold an earlier record's
  // values, apart from those DecodeSpoolRec clears, so use only the ones that belong to hookId.
  const bool after = afterCall != 0;
  switch (hookId) {
    case 1:
    case 2:
      DecodeDbHandle();
      if (after) decodeBegin();
      break;
    case 3:
      targetPath = NextField();
      targetValue3 = iNextField();
      value0 = iNextField();
      break;
    case 4:
      targetPath = NextField();
      break;
    case 5:
      DecodeDbHandle();
      value17 = iNextField();
      value0 = iNextField();
      noteAndBegin();
      break;
    case 6:
      DecodeNoteHandle();
      if (after) decodeBegin();
      break;
    case 7:
      DecodeDbHandle();
      noteAndBegin();
      break;
    case 8:
      DecodeDbHandle();
      value17 = iNextField();
      value0 = iNextField();
      break;
    case 10:
      DecodeDbHandle();
      value0 = iNextField();
      noteAndBegin();
      break;
    case 11:
      DecodeDbHandle();
      text5 = NextField();
      break;
    case 12:
      DecodeDbHandle();
      value0 = iNextField();
      text6 = NextField();
      if (after) DecodeFTIndexStats();
      break;
    case 13:
      DecodeDbHandle();
      text7 = NextField();
      value0 = iNextField();
      value4 = iNextField();
      if (after) {
        DecodeIDTable();
        value5 = iNextField();
      }
      break;
    case 14:
      DecodeItemTable();
      value0 = iNextField();
      if (after) {
        DecodeCollectionPos();
        value5 = iNextField();
      }
      break;
    case 15:
      text7 = NextField();
      value0 = iNextField();
      if (after) {
        DecodeCollectionPos();
        value5 = iNextField();
      }
      break;
    case 18:
      DecodeCollectionPos();
      value0 = iNextField();
      value2 = iNextField();
      value3 = iNextField();
      value4 = iNextField();
      value1 = iNextField();
      break;
    case 22:
      DecodeDbHandle();
      value9 = iNextField();
      value10 = iNextField();
      value12 = iNextField();
      if (after) value11 = iNextField();
      break;
    case 23:
      // Path and server go to the target members and the user to db.user; GetDbPath, GetDbServer
      // and GetFCurUser then find each through their fallbacks.
      targetPath = NextField();
      targetServer = NextField();
      value0 = iNextField();
      db.user = NextField();
      if (db.user == "NULL") db.user.clear();
      if (after) decodeBegin();
      break;
    case 24:
      DecodeDbHandle();
      DecodeIDTable();
      break;
    case 26:
      DecodeDbHandle();
      value0 = iNextField();
      text0 = NextField();
      if (after) text1 = NextField();
      break;
    case 29:
      DecodeDbHandle();
      value17 = iNextField();
      if (after) {
        DecodeOID();
        text2 = NextField();
        value16 = iNextField();
      }
      break;
    case 30:
      DecodeDbHandle();
      DecodeUNID();
      break;
    case 31:
      DecodeDbHandle();
      value11 = iNextField();
      value15 = iNextField();
      if (after) {
        value9 = iNextField();
        value10 = iNextField();
        value13 = iNextField();
      }
      break;
    case 32:
      DecodeDbHandle();
      value0 = iNextField();
      if (after) value17 = iNextField();
      break;
    case 33:
      DecodeDbHandle();
      if (after) DecodeDbInfo();
      break;
    case 34:
      DecodeDbHandle();
      DecodeDbInfo();
      break;
    case 36:
      DecodeDbHandle();
      if (after) {
        text3 = NextField();
        text4 = NextField();
      }
      break;
    case 37:
    case 45:
      DecodeDbHandle();
      value11 = iNextField();
      value14 = iNextField();
      value9 = iNextField();
      break;
    case 39:
      DecodeDbHandle();
      value11 = iNextField();
      value9 = iNextField();
      break;
    case 40:
      DecodeDbHandle();
      if (after) DecodeReplicaInfo();
      break;
    case 41:
      DecodeDbHandle();
      DecodeReplicaInfo();
      break;
    case 42:
      DecodeDbHandle();
      if (after) {
        targetValue1 = iNextField();
        targetValue2 = iNextField();
      }
      break;
    case 47:
      // A before-call record has no fields read here, so it yields only its header and the
      // qualifiers return empty database and user names.
      if (after) {
        DecodeDbHandle();
        DecodeNoteHandle();
        value0 = iNextField();
        decodeBegin();
      }
      break;
    case 50:
      DecodeDbHandle();
      // The second database goes to db2, which the qualifiers consult last, so the first one wins
      // wherever both have a value.
      DecodeInternal(db2);
      value17 = iNextField();
      value0 = iNextField();
      DecodeIDTable();
      if (after) {
        DecodeUNID();
        value7 = iNextField();
        value8 = iNextField();
      }
      break;
    case 52:
      DecodeDbHandle();
      if (after) targetValue4 = iNextField();
      break;
    case 56:
      DecodeDbHandle();
      DecodeItemDefTable();
      break;
    case 63: {
      targetPath = NextField();
      targetServer = NextField();
      value0 = iNextField();
      text2 = NextField();
      std::uint32_t day = iNextField();
      std::uint32_t ticks = iNextField();
      qcTimeFromParts(day, ticks, &argTime);
      // Before the call there is no database group yet, so db stays empty and GetDbPath answers
      // with targetPath.
      if (after) {
        DecodeDbHandle();
        text3 = NextField();
        text4 = NextField();
        decodeBegin();
      }
      break;
    }
    case 73:
    case 74:
      value6 = iNextField();
      break;
    case 302:
    case 303:
    case 304:
    case 305:
      targetPath = NextField();
      db.user = NextField();
      if (db.user == "NULL") db.user.clear();
      // Read whatever afterCall says, unlike in the cases above; the record may still end here.
      decodeBegin();
      // This field follows the begin time, so a 305 record that stops before its begin time is
      // rejected, while 302 to 304 accept that.
      if (hookId == 305) extraText = NextField();
      break;
    case 306:
      mailSender = NextField();
      attachmentBytes = iNextField();
      attachmentCount = iNextField();
      messageBytes = iNextField();
      DecodeAttachType();
      break;
    case 307:
      mailRecipient = NextField();
      attachmentBytes = iNextField();
      attachmentCount = iNextField();
      messageBytes = iNextField();
      break;
    case 308:
      routeServer = NextField();
      routeRecipient = NextField();
      routeTime = iNextField();
      break;
    case 309:
      depositSender = NextField();
      depositServer = NextField();
      depositAttachmentBytes = iNextField();
      depositAttachmentCount = iNextField();
      depositMessageBytes = iNextField();
      break;
    case 310:
      db.handle = iNextField();
      db.path = NextField();
      value0 = iNextField();
      db.user = NextField();
      if (db.user == "NULL") db.user.clear();
      decodeBegin();
      break;
    case 311:
      extText2 = NextField();
      extValue0 = iNextField();
      extValue1 = iNextField();
      extText0 = NextField();
      extText1 = NextField();
      extValue2 = iNextField();
      extValue3 = iNextField();
      extValue4 = iNextField();
      break;
    case 312:
    case 313:
    case 314:
      extText2 = NextField();
      extValue0 = iNextField();
      extValue1 = iNextField();
      extText0 = NextField();
      DecodeTextList(extList1);
      DecodeNumList(extNumbers);
      // The count comes from the list just read, not from a field of its own as in event 311, so
      // it always matches extList1.
      extValue2 = static_cast<std::uint32_t>(extList1.size());
      extValue3 = iNextField();
      if (hookId == 314) {
        extText3 = NextField();
        // Event 314 carries a single text in place of a list, hence the fixed count of 1.
        extValue4 = 1;
      } else {
        DecodeTextList(extList0);
        extValue4 = static_cast<std::uint32_t>(extList0.size());
      }
      break;
    case 315:
      extText1 = NextField();
      // Only the low 16 bits are kept: 65537 would become 1.
      extShort = static_cast<std::uint16_t>(iNextField());
      break;
    default:
      // An id within range but without a case is not rejected: hookId and the header stay valid
      // and any further fields are ignored.
      break;
  }
}

void CSpoolRec::reject(int kind) {
  // Zero marks the record as unusable. It also makes a later DecodeSpoolRec() skip the event's
  // fields, whose position in the text can no longer be relied on.
  hookId = 0;
  if (std::uint64_t n = gRejected.due()) {
    std::string line = "SpoolRec rejected " + std::to_string(n) + " record(s) since the last report";
    line += kind == 0 ? " (last: event id outside 1 to 320)" : " (last: a field missing)";
    exceptLine(line);
  }
}

void CSpoolRec::DecodeStd(const char* text) {
  HV_GUARD_BEGIN
  DecodeSpoolRec(text, false);
  HV_GUARD_END
}

void CSpoolRec::DecodeSpoolRec(const char* text, bool full) {
  // Null is treated as empty text. That reads as event id 0, then fails on the missing
  // before/after flag, so the record is rejected and nothing is dereferenced.
  DecodeSpoolRec(std::string_view(text ? text : ""), full);
}

void CSpoolRec::DecodeSpoolRec(std::string_view text, bool full) {
  HV_GUARD_BEGIN
  // Every member that the qualifiers fall back on is the record's own or empty.
  db.clear();
  db2.clear();
  note.clear();
  targetPath.clear();
  targetServer.clear();
  try {
    try {
      // The extra separator in front lets NextField read the first field like any other: "5"
      // becomes separator plus "5", and reading starts at position 0.
      m_work.assign(1, kField);
      m_work.append(text);
    } catch (const std::bad_alloc&) {
      // Running out of memory for the copy ends the whole process with exit code 1; it is not
      // handled as a rejected record.
      std::puts(HVCLog::GetMsg(20002).c_str());
      std::exit(1);
    }
    m_pos = 0;
    m_hasWork = true;
    hasBeginTime = false;
    hookId = iNextField();
    afterCall = iNextField();
    // Only after-call records carry a status field. Reading one from a before-call record would
    // take its time for the status.
    status = afterCall ? iNextField() : 0;
    DecodeEventTime(false);
    module = NextField();
    threadId = iNextField();
    // Tested after the header is read, so time, module and thread are filled in even for a
    // rejected id. A negative id wraps to a huge number and fails the upper bound.
    if (hookId == 0 || hookId > kMaxHookId) {
      reject(0);
      return;
    }
    if (full) {
      // With full false the work copy is kept, and m_pos stays on the first event field for
      // DecodeSpoolRec() to continue from.
      decodeEvent();
      dropWork();
    }
  } catch (const CSpoolRecBadFormat& bad) {
    reject(bad.kind);
  }
  HV_GUARD_END
}

void CSpoolRec::DecodeSpoolRec() {
  HV_GUARD_BEGIN
  if (!m_hasWork) return;
  try {
    // A record whose header was rejected has hookId 0: nothing more is decoded, but its work copy
    // is still dropped.
    if (hookId != 0) decodeEvent();
    dropWork();
  } catch (const CSpoolRecBadFormat& bad) {
    reject(bad.kind);
  }
  HV_GUARD_END
}

// ---- what qualifiers ask

std::string CSpoolRec::GetDbPath() const {
  // The first group with a path wins: the record's database, the note's, the target, then the
  // second database. Event 6, for example, fills only the note group. Path, server and user are
  // each looked up separately, so they can come from different groups.
  HV_GUARD_BEGIN
  if (!db.path.empty()) return db.path;
  if (!note.database.path.empty()) return note.database.path;
  if (!targetPath.empty()) return targetPath;
  return db2.path;
  HV_GUARD_END
}

std::string CSpoolRec::GetDbServer() const {
  // An empty server name also counts as not given, so the search moves on and may end with an
  // empty result.
  HV_GUARD_BEGIN
  if (!db.server.empty()) return db.server;
  if (!note.database.server.empty()) return note.database.server;
  if (!targetServer.empty()) return targetServer;
  return db2.server;
  HV_GUARD_END
}

std::string CSpoolRec::GetFCurUser() const {
  // There is no target step here, because the events that name a target path store their user, if
  // any, in db.user.
  HV_GUARD_BEGIN
  if (!db.user.empty()) return db.user;
  if (!note.database.user.empty()) return note.database.user;
  return db2.user;
  HV_GUARD_END
}

std::string CSpoolRec::GetModuleName() const {
  HV_GUARD_BEGIN
  std::size_t cut = module.find_last_of("\\/");
  // Cuts at the last slash of either kind, so "C:\Bin\QINDEX" gives "qindex". An extension is
  // kept, and such a name would not match the module table.
  return os::text::lower(cut == std::string::npos ? std::string_view(module)
                                                  : std::string_view(module).substr(cut + 1));
  HV_GUARD_END
}

std::string CSpoolRec::GetModuleDesc() const {
  HV_GUARD_BEGIN
  std::string name = GetModuleName();
  const std::string* desc = hvHookCtApp ? hvHookCtApp->Describe(name) : nullptr;
  return desc ? *desc : name;
  HV_GUARD_END
}
