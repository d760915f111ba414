// The request log scanner and the web request statistic with its collector.
#include "hvstatg/keslog.h"

#include <hvnrt/UserQualifiers.h>
#include <hvnrt/qualifiers.h>
#include <hvrt/hvunit.h>

#include <new>

#include "hvstatg/hvStatsApp.h"

namespace {
// Reads the documents of a request log database and counts the successful requests that match a
// statistic's qualifiers. Scan turns log documents into entries of user and path. Update fetches
// these entries through Controls and adds the matches to two totals. Publish and WakeupDb each use
// up their own total, so neither shortens the other's count. Init has to bind the database and set
// the start time before Scan can read anything.
constexpr OQSTATUS kNoSuchFile = 259;

// A platform call whichever way the platform reports its status: returned, or thrown.
template <class F>
OQSTATUS call(F&& f) {
  try {
    return f();
  } catch (OQSTATUS thrown) {
    // Only a thrown OQSTATUS becomes a result; an exception of another type goes on to the caller.
    return thrown;
  }
}
}  // namespace

KesLogScan::KesLogScan() = default;

KesLogScan::~KesLogScan() {
  m_entries.clear();
}

void KesLogScan::logPlatformError(OQSTATUS status) {
  char text[512] = "";
  OQGetErrorMessageText(status, text, sizeof text, 0);
  m_log.LogMsg(20094, 2, "Update");
  m_log.LogMsg(20015, 2, text);
}

bool KesLogScan::Init(OQQuilloSession& session, const std::string& path, const OQDatetime& start,
                      const HVCLog& log) {
  HV_GUARD_BEGIN
  m_log = log;
  m_log.SetLogHeader("KesLog Scan");
  const OQSTATUS st = call([&] { return session.GetDatabase(m_database, OQString(path.c_str()), ""); });
  if (st != 0) {
    char text[512] = "";
    OQGetErrorMessageText(st, text, sizeof text, 0);
    m_log.LogMsg(20094, 2, "Init");
    m_log.LogMsg(20015, 2, text);
    return false;
  }
  // Set only once the database was obtained; until then Scan returns false at once.
  m_bound = true;
  m_lastScan = start;
  const bool scanned = Scan();
  if (!scanned) m_log.LogMsg(22120, 2);
  return scanned;
  HV_GUARD_END
}

std::string KesLogScan::RequestPath(std::string request) {
  // "GET /index.html HTTP/1.1" first loses its method up to the first blank, then the protocol
  // from the last " HTTP/", which leaves "/index.html". Text with neither mark is returned
  // unchanged.
  if (const auto blank = request.find(' '); blank != std::string::npos) request.erase(0, blank + 1);
  if (const auto protocol = request.rfind(" HTTP/"); protocol != std::string::npos) request.erase(protocol);
  return request;
}

bool KesLogScan::Scan() {
  HV_GUARD_BEGIN
  if (!m_bound) return false;
  if (!m_database.IsOpen()) {
    const OQSTATUS st = call([&] { return m_database.Open(); });
    if (st == kNoSuchFile) {
      // The flag limits this message to one, however often a missing log is scanned.
      if (m_warnMissing) {
        m_log.LogMsg(22122, 2);
        m_warnMissing = false;
      }
      // A log that does not exist counts as a scan without entries, so Init succeeds too.
      return true;
    }
    if (st != 0) {
      logPlatformError(st);
      return false;
    }
  }
  OQNoteArray notes;
  const OQSTATUS found = call([&] { return m_database.GetModifiedNotes(m_lastScan, 1, notes); });
  if (found != 0) {
    logPlatformError(found);
    // Closed after a failed search, so that the next Scan opens the database anew instead of using
    // this handle.
    call([&] { return m_database.Close(); });
    return false;
  }
  for (DWORD i = 0; i < notes.GetCount(); ++i) {
    OQNote& note = notes[i];
    if (note.IsDeleted()) continue;
    const OQSTATUS st = call([&]() -> OQSTATUS {
      if (OQSTATUS opened = note.Open(0); opened != 0) return opened;
      OQString form;
      // Only a Form of another name rules a document out; one without a Form item is still judged
      // by the three items below.
      if (note.HasItem("Form")) {
        if (OQSTATUS read = note.GetItemText("Form", form); read != 0) return read;
        if (OQStringCompare(form, "LogEntry", 0) != 0) return 0;
      }
      if (!note.HasItem("StatusCode") || !note.HasItem("AuthenticatedUser") || !note.HasItem("Request"))
        return 0;
      double code = 0;
      // Other success codes, such as 206, are dropped as well, and so is a code that cannot be
      // read as a number.
      if (note.GetItemNumber("StatusCode", code) != 0 || code != 200.0) return 0;
      OQString user, request;
      if (OQSTATUS read = note.GetItemText("AuthenticatedUser", user); read != 0) return read;
      if (OQSTATUS read = note.GetItemText("Request", request); read != 0) return read;
      // Reached only when both texts were read, so no half-filled entry is stored.
      m_entries.push_back(KesLogEntry{user.str(), RequestPath(request.str())});
      return 0;
    });
    (void)st;  // a document the platform could not read is passed over
    // The lambda has many early exits, so the note is closed here, where they all meet.
    if (note.IsOpen()) call([&] { return note.Close(); });
  }
  return true;
  HV_GUARD_END
}

void KesLogScan::GetEntries(std::vector<KesLogEntry*>& out) {
  // Appends to what the caller's vector holds already. The pointers lead into m_entries and must
  // not be used after Clear.
  for (KesLogEntry& e : m_entries) out.push_back(&e);
}

bool KesLogScan::Clear() {
  m_entries.clear();
  return true;
}

CCollector* CStatKesLog::CreateCollector(OQQuilloSession& session, CQualifierContainer* qualifiers,
                                         std::string name, int writeDb, int publish, int interval) {
  HV_GUARD_BEGIN
  auto* made =
      new (std::nothrow) CCollKesLog(session, this, static_cast<unsigned>(interval), qualifiers, name,
                                     std::vector<std::string>{}, static_cast<unsigned>(writeDb));
  if (!made) hvstatg_detail::outOfMemory();
  made->SetWriteLS(static_cast<unsigned>(publish));
  SetCollector(made);
  return made;
  HV_GUARD_END
}

int CCollKesLog::Update() {
  HV_GUARD_BEGIN
  KesLogScan* scan = Controls.GetKesLogScan();
  // Without a scan or qualifiers nothing is counted, and this is not reported as an error.
  if (!scan || !m_qualifiers) return 0;
  std::vector<KesLogEntry*> entries;
  scan->GetEntries(entries);
  HVCLog& log = hvstatg_detail::moduleLog();
  for (const KesLogEntry* e : entries) {
    CUserQualifier user(e->user, &log);
    // An entry has to pass both tests, first the user and then the path.
    if (!m_qualifiers->TestQualifier("CurUser", &user)) continue;
    CMiscStrQualifier path(e->path, &log);
    if (!m_qualifiers->TestQualifier("MiscStr", &path)) continue;
    m_publishTotal += 1;
    m_dbTotal += 1;
  }
  return 0;
  HV_GUARD_END
}

int CCollKesLog::Publish() {
  HV_GUARD_BEGIN
  if (m_publishArmed) {
    const double value = m_publishTotal;
    StatUpdateNumber(&value, nullptr);
  }
  // Reset whether or not a value went out. What was counted before arming is thus dropped, and the
  // first published number covers only the time since the previous call.
  m_publishTotal = 0;
  if (Controls.isKesLogScanValid()) m_publishArmed = true;
  return 0;
  HV_GUARD_END
}

int CCollKesLog::WakeupDb(TIMEDATE when, OQDatabase& database) {
  // Same arming as in Publish but with its own flag: the first call with a valid scan only resets
  // the total, and a later one writes.
  HV_GUARD_BEGIN
  if (m_storeArmed) WriteDbEntry(m_dbTotal, when, database, "");
  m_dbTotal = 0;
  if (Controls.isKesLogScanValid()) m_storeArmed = true;
  return 0;
  HV_GUARD_END
}

void CCollKesLog::Wakeup(std::int64_t* now) {
  HV_GUARD_BEGIN
  WakeupRule(*now, true);
  HV_GUARD_END
}
