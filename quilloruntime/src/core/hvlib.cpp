// General groupware functions shared by the suite's programs.
#include "hvnrt/hvlib.h"
#include <quillo/qhandles.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hvnrt/hvlnstring.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/ui.h"

namespace {
// The build number reported as long as no database has given a real one.
constexpr std::uint16_t kDefaultBuild = 147;

// At most n bytes of a text, null counting as empty.
std::string bounded(const char* text, std::size_t n) {
  // Reads at most n bytes while looking for the NUL, so a text without a terminator in that range
  // is still cut at n.
  if (!text) return {};
  return std::string(text, strnlen(text, n));
}

// Holds the default until the one lookup in HVGetQuilloVersion succeeds. It is atomic because it
// is read outside the once-block.
std::atomic<std::uint16_t> g_build{kDefaultBuild};
std::once_flag g_buildOnce;
}  // namespace

// Tells whether moment lies in the window from start to end, both ends included. When start is
// later than end the window runs over midnight, and it is enough to be after start or before end:
// for 22:00 to 06:00 on one date, 23:00 and 05:00 give 1 and 12:00 gives 0.
HVNRT_C int CompareTimes(TIMEDATE start, TIMEDATE end, TIMEDATE moment) {
  HV_GUARD_BEGIN
  if (qcTimeCompare(&start, &end) > 0)
    return qcTimeCompare(&moment, &start) >= 0 || qcTimeCompare(&moment, &end) <= 0 ? 1 : 0;
  return qcTimeCompare(&moment, &start) >= 0 && qcTimeCompare(&moment, &end) <= 0 ? 1 : 0;
  HV_GUARD_END
}

// Formats a time of today, given in minutes after midnight, into out, which needs 81 bytes. A null
// out is returned as it came.
HVNRT_C char* CreateTimeStringFromMinutes(int minutes, char* out) {
  HV_GUARD_BEGIN
  if (!out) return out;
  TIMEDATE now{}, at{};
  qcTimeNow(&now);
  std::uint32_t day = qcTimeDatePart(&now);
  // The time part counts hundredths of a second, 6,000 to the minute: 90 minutes become 540,000,
  // which is 01:30.
  qcTimeFromParts(day, static_cast<std::uint32_t>(minutes) * 6000u, &at);
  qcTimeDateConvert(&at, 1);
  std::uint16_t len = 0;
  out[0] = 0;
  hvConvertTIMEDATEToText(nullptr, nullptr, &at, out, 81, &len);
  // The reported length is held to 80 so that the terminator stays inside the 81 bytes.
  out[std::min<std::uint16_t>(len, 80)] = 0;
  return out;
  HV_GUARD_END
}

// Parses a date and time text, null counting as empty, and returns the platform's status, 0
// meaning that out was filled.
HVNRT_C QSTATUS ConvertStringToQuilloTime(const char* text, TIMEDATE* out) {
  HV_GUARD_BEGIN
  char* p = const_cast<char*>(text ? text : "");
  // The cast does not lead to a write into the caller's text: the wrapper parses a translated copy
  // of its own.
  return hvConvertTextToTIMEDATE(nullptr, nullptr, &p, static_cast<std::uint16_t>(std::strlen(p)), out);
  HV_GUARD_END
}

// Splits the seconds since 1970 into local calendar fields and lets the platform build the time
// from them. If either step fails, out keeps its former value, so the caller should set it
// beforehand.
HVNRT_C void ConvertTimeTToQuilloTime(const std::int64_t* seconds, TIMEDATE* out) {
  HV_GUARD_BEGIN
  if (!seconds || !out) return;
  std::time_t t = static_cast<std::time_t>(*seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return;
  QTIME q{};
  // The C library counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes year
  // 2024, month 1.
  q.year = local.tm_year + 1900;
  q.month = local.tm_mon + 1;
  q.day = local.tm_mday;
  q.weekday = local.tm_wday;
  q.hour = local.tm_hour;
  q.minute = local.tm_min;
  q.second = local.tm_sec;
  q.hundredth = 0;
  // A negative tm_isdst means that daylight saving is unknown, and it is taken as not in force.
  q.dst = local.tm_isdst > 0 ? 1 : 0;
  q.zone = qcTimeZoneGet(nullptr);
  if (qcTimeFieldsToTimeDate(&q) == 0) *out = q.td;
  HV_GUARD_END
}

// Out needs 44 bytes: four numbers of up to 10 digits, three colons and the NUL.
HVNRT_C void ConvertUNIDToText(QUNID unid, char* out) {
  HV_GUARD_BEGIN
  if (!out) return;
  std::snprintf(out, 44, "%lu:%lu:%lu:%lu", static_cast<unsigned long>(unid.w[0]),
                static_cast<unsigned long>(unid.w[1]), static_cast<unsigned long>(unid.w[2]),
                static_cast<unsigned long>(unid.w[3]));
  HV_GUARD_END
}

HVNRT_C void ConvertTextToUNID(const char* text, QUNID* out) {
  HV_GUARD_BEGIN
  if (!out) return;
  unsigned long w[4] = {};
  // Fewer than four numbers, or a null text, sets the whole id to zero, so no mixture of old and
  // new words is left in out.
  if (!text || std::sscanf(text, "%lu:%lu:%lu:%lu", &w[0], &w[1], &w[2], &w[3]) != 4) {
    *out = QUNID{};
    return;
  }
  for (int i = 0; i < 4; ++i) out->w[i] = static_cast<std::uint32_t>(w[i]);
  HV_GUARD_END
}

HVNRT_C void ConvertDoubleToIEEE(const double* in, double* out) {
  // The eight bytes are copied unchanged, since no reordering is done between the two forms; a
  // null on either side makes the call do nothing.
  HV_GUARD_BEGIN
  if (in && out) std::memcpy(out, in, sizeof *out);
  HV_GUARD_END
}

HVNRT_C void ConvertIEEEToDouble(const double* in, double* out) {
  HV_GUARD_BEGIN
  if (in && out) std::memcpy(out, in, sizeof *out);
  HV_GUARD_END
}

// Puts the abbreviated form of the current user name from the id into out, which must have room
// for 256 bytes. A failed name lookup returns its status before out is touched.
HVNRT_C int GetServerName(char* out) {
  HV_GUARD_BEGIN
  char name[256] = {};
  std::uint32_t extra = 0;
  QSTATUS st = hvSECKFMUserInfo(SECKFM_USERINFO_NAME, name, &extra);
  if (st) return QERR(st);
  if (out) out[0] = 0;
  hvDNAbbreviate(0, nullptr, name, out, 256, nullptr);
  return 0;
  HV_GUARD_END
}

// Asks the local server's database for its build number on the first call and answers from g_build
// afterwards. Concurrent first callers wait in call_once until the lookup has ended.
HVNRT_C std::uint16_t HVGetQuilloVersion(void) {
  HV_GUARD_BEGIN
  std::call_once(g_buildOnce, [] {
    QDBHANDLE h = 0;
    QSTATUS st = hvQSFDbOpen("", &h);
    // Returning normally completes the once-block, so a failed lookup is not repeated: the default
    // stays for the life of the process.
    if (st) {
      LogQsfMessage(3, "Could not retrieve server version, defaulting to v4.6", "", st);
      return;
    }
    std::uint16_t build = 0;
    st = qcDbBuildNumber(h, &build);
    // The database is closed before the status is looked at, so success and failure both release
    // the handle.
    QSFDbClose(h);
    if (st) {
      LogQsfMessage(1, "Could not retrieve server version, defaulting to v4.6", "", st);
      return;
    }
    g_build = build;
  });
  return g_build.load();
  HV_GUARD_END
}

// Unlike HVGetQuilloVersion this opens the database anew on each call and reports failure as 0
// instead of a default. A nonzero flag asks the empty path and ignores path.
HVNRT_C std::uint16_t hvlibGetQuilloVersion(int flag, const char* path) {
  HV_GUARD_BEGIN
  if (!flag && !path) return 0;
  QDBHANDLE h = 0;
  if (hvQSFDbOpen(flag ? "" : path, &h)) return 0;
  std::uint16_t build = 0;
  QSTATUS st = qcDbBuildNumber(h, &build);
  QSFDbClose(h);
  return st ? 0 : build;
  HV_GUARD_END
}

HVNRT_C int hvlibGetQuilloDataDir(char* out) {
  // The wrapper is told the size is 256, so out must have that much room.
  HV_GUARD_BEGIN
  return hvOSGetEnvironmentString("Directory", out, 256);
  HV_GUARD_END
}

HVNRT_C QSTATUS GetDatabaseTitle(const char* path, char* title) {
  HV_GUARD_BEGIN
  QDBHANDLE h = 0;
  QSTATUS st = hvQSFDbOpen(path, &h);
  // When the open fails there is no handle to close, and the status goes back as it came.
  if (st) return st;
  char info[QDBINFO_SIZE] = {};
  // The info block holds several fields in one buffer, so the title has to be parsed out of it;
  // title needs 128 bytes.
  st = hvQSFDbInfoGet(h, info);
  if (st) {
    QSFDbClose(h);
    return QERR(st);
  }
  hvQSFDbInfoParse(info, QDBINFO_TITLE, title, 128);
  QSFDbClose(h);
  return 0;
  HV_GUARD_END
}

HVNRT_C std::int16_t RunFormula(const char* formula, QNOTEHANDLE note) {
  HV_GUARD_BEGIN
  QMEMHANDLE hFormula = 0;
  std::uint16_t flen = 0, line = 0, column = 0, offset = 0, length = 0;
  QSTATUS compileError = 0;
  const char* text = formula ? formula : "";
  // The length is held to 0xFFFE because 0xFFFF tells the wrapper to look for the NUL itself.
  QSTATUS st = hvQSFFormulaCompile(
      nullptr, 0, text, static_cast<std::uint16_t>(std::min<std::size_t>(std::strlen(text), 0xFFFE)),
      &hFormula, &flen, &compileError, &line, &column, &offset, &length);
  if (st) {
    // A failed compilation may still have set the handle, so it is freed when it is not zero.
    if (hFormula) qcMemFree(hFormula);
    return static_cast<std::int16_t>(QERR(st));
  }
  // The evaluation ends before its formula is unlocked and freed, on every path.
  void* compiled = qcMemLock(hFormula);
  QHANDLE hCompute = 0;
  st = QSFComputeStart(0, compiled, &hCompute);
  QSTATUS stop = 0;
  // Evaluate and stop run only after a successful start, since hCompute is valid only then.
  if (st == 0) {
    QBOOL selected = 0, deleteNote = 0, modified = 0;
    st = QSFComputeEvaluate(hCompute, note, nullptr, nullptr, &selected, &deleteNote, &modified);
    stop = QSFComputeStop(hCompute);
  }
  qcMemUnlock(hFormula);
  qcMemFree(hFormula);
  return static_cast<std::int16_t>(QERR(st ? st : stop));
  HV_GUARD_END
}

// Builds one log line from the two texts and the status according to kind, then passes it to the
// add-in log. Kinds that carry an error also pass the reduced code as the log call's status; the
// others pass 0. Unknown kinds fall to the plain two-text line.
HVNRT_C void LogQsfMessage(int kind, const char* text1, const char* text2, std::uint32_t status) {
  HV_GUARD_BEGIN
  // Each text keeps at most what its 1,024-byte platform buffer held.
  std::string a = bounded(text1, 1023), b = bounded(text2, 1023);
  // Only the low 14 bits are kept as the error code, so flags in the upper bits do not change the
  // printed number: 0x4103 is logged as 259.
  int code = static_cast<int>(status & 0x3FFF);
  std::string line;
  QSTATUS statusArg = 0;
  // Formats into 512 bytes first and, when snprintf reports a longer result, once more into a
  // buffer of exactly that length plus the NUL. Two texts of 1,023 bytes therefore come out whole.
  auto format = [&](const char* f, auto... args) {
    std::vector<char> buf(512);
    int n = std::snprintf(buf.data(), buf.size(), f, args...);
    // A formatting error leaves the line empty; it is still logged, along with any status.
    if (n < 0) return;
    if (static_cast<std::size_t>(n) >= buf.size()) {
      buf.resize(static_cast<std::size_t>(n) + 1);
      std::snprintf(buf.data(), buf.size(), f, args...);
    }
    line.assign(buf.data(), static_cast<std::size_t>(n));
  };
  switch (kind) {
    case 0:
      format("%s %s", a.c_str(), b.c_str());
      break;
    case 1:
    case 3:
      statusArg = static_cast<QSTATUS>(code);
      format("Halvern Monitor error: %d %s", code, a.c_str());
      break;
    case 2:
      line = a;
      break;  // the caller's text is data, never a format
    case 4:
      line = "Halvern Monitor";
      break;
    case 5:
      line = "Version 4.5";
      break;
    case 6:
      format("Halvern Monitor : %s command executed: %s", a.c_str(), b.c_str());
      break;
    case 7:
      format("Halvern Monitor : >>>>> %s trigger: %s", a.c_str(), b.c_str());
      break;
    case 8:
      format("Halvern Monitor : evaluating %s trigger: %s", a.c_str(), b.c_str());
      break;
    case 9:
      statusArg = static_cast<QSTATUS>(code);
      format("Halvern Monitor error message: %d  %s", code, a.c_str());
      break;
    case 10:
      format("Halvern Monitor pager explanation : %s  %s", a.c_str(), b.c_str());
      break;
    case 11:
      statusArg = static_cast<QSTATUS>(code);
      format("Halvern Monitor error number     : %d", code);
      break;
    case 12:
      format("Halvern Monitor error explanation: %s", a.c_str());
      break;
    case 13:
      statusArg = static_cast<QSTATUS>(code);
      format("Halvern Monitor OS error: %d %s", code, a.c_str());
      break;
    case 14:
      format("Halvern Monitor : evaluated to true: %s trigger: %s", a.c_str(), b.c_str());
      break;
    default:
      format("Halvern Monitor : %s %s", a.c_str(), b.c_str());
      break;
  }
  hvAddInLogMessageText(line.c_str(), statusArg);
  HV_GUARD_END
}

// Tells whether the present time lies in a daily window given as two clock times, and stores the
// difference between the window's end and now in seconds. It returns 0 when a bound is missing or
// cannot be parsed.
HVNRT_C int IdleTime(const char* start, const char* end, std::int32_t* seconds) {
  HV_GUARD_BEGIN
  TIMEDATE now{};
  qcTimeNow(&now);
  char text[81] = {};
  std::uint16_t len = 0;
  hvConvertTIMEDATEToText(nullptr, nullptr, &now, text, sizeof text, &len);
  std::string today(text);
  std::size_t blank = today.find(' ');
  // Keeps the date part of the current time with its blank, so that "03/15/2024 10:20:00" gives
  // "03/15/2024 " and a start of "22:00" can be appended. Without a blank the prefix is empty and
  // the bounds are parsed as they stand.
  today = blank == std::string::npos ? std::string() : today.substr(0, blank + 1);
  if (!start || !*start || !end || !*end) return 0;
  TIMEDATE from{}, to{};
  // Both bounds get today's date, so a night window arrives with start later than end, the case
  // CompareTimes treats as running over midnight.
  if (ConvertStringToQuilloTime((today + start).c_str(), &from)) return 0;
  if (ConvertStringToQuilloTime((today + end).c_str(), &to)) return 0;
  // Written before the comparison, so seconds is set even when the answer is 0, but it stays
  // untouched when a bound was missing or failed to parse.
  if (seconds) *seconds = qcTimeDiff(&to, &now);
  return CompareTimes(from, to, now);
  HV_GUARD_END
}

// Prepares the runtime for a program: picks the partition, finds the ini path and starts the
// platform with it. Returns 1 on success; each failure shows a message box and returns 0.
HVNRT_C int InitQuillo(void) {
  HV_GUARD_BEGIN
  char partition[32] = "";
  // A partition number that is already set, 1 or more, wins over the one found in the text. This
  // comes before the parameter lookup, whose error message names the partition as a possible
  // cause.
  if (IsPartitionedString(partition) && hvGetPartition() < 1) hvSetPartitionExt(std::atoi(partition));
  char ini[256] = "";
  GetParamStringEx("Quillo.ini Location", ini, "Quillo", HV_COMPONENT_BREVANT);
  // The last byte is forced to NUL so that the test and the translation below stay within the
  // array.
  ini[sizeof ini - 1] = 0;
  if (!ini[0]) {
    os::ui::messageBox(
        "\"Quillo.ini Location\" variable not set.\nIf this is a partitioned server, make sure the "
        "environment variable \"QUILLOPARTITION\" is set to the appropriate value.",
        "Error", os::ui::Buttons::Ok, os::ui::Icon::Error, os::ui::Answer::Ok);
    return 0;
  }
  if (qcRuntimeInit(hvnrt_text::platformText(ini).c_str()) != 0) {
    os::ui::messageBox("Could not initialize quillo.\nCannot continue.", "Error", os::ui::Buttons::Ok,
                       os::ui::Icon::Error, os::ui::Answer::Ok);
    return 0;
  }
  return 1;
  HV_GUARD_END
}

HVNRT_C int SetQuilloExeDir(void) {
  return 1;
}

HVNRT_C void ReplaceStarsWithQuotes(char* text) {
  HV_GUARD_BEGIN
  if (!text) return;
  for (char* p = text; *p; ++p)
    if (*p == '*') *p = '"';
  HV_GUARD_END
}

OQDbList::OQDbList() = default;

// The list owns its databases and deletes them from the last to the first.
OQDbList::~OQDbList() {
  HV_GUARD_BEGIN
  while (!m_dbs.empty()) {
    delete m_dbs.back();
    m_dbs.pop_back();
  }
  HV_GUARD_END_NOTHROW
}

void OQDbList::push_back(OQDatabase* db) {
  HV_GUARD_BEGIN
  std::unique_ptr<OQDatabase> owned(db);
  // The unique_ptr owns db until the vector has stored it. If growing the vector throws, the
  // database is deleted and not leaked, so the caller gives up ownership in either case.
  m_dbs.push_back(owned.get());
  owned.release();
  HV_GUARD_END
}

// The index is checked by at(), which throws for a value outside the list instead of reading past
// it. The reference is valid while the list lives.
OQDatabase& OQDbList::operator[](std::uint32_t index) {
  HV_GUARD_BEGIN
  return *m_dbs.at(index);
  HV_GUARD_END
}

std::uint32_t OQDbList::GetCount() const {
  return static_cast<std::uint32_t>(m_dbs.size());
}

// Appends one unopened database object to list for each address book the platform names; an empty
// server asks with a null name. A failed listing is returned as a status, but a failed GetDatabase
// is thrown as OQSTATUS, so callers have to handle both. Books appended before the throw stay in
// the list.
HVNRT_API std::uint32_t hvGetAddressBooks(OQQuilloSession& session, OQDbList& list, const OQString& server) {
  HV_GUARD_BEGIN
  quillo::MemHandle block;
  std::uint16_t count = 0;
  std::uint32_t length = 0;
  QSTATUS st =
      qcAddressBookList(server.IsEmpty() ? nullptr : server.GetText(), 0, block.put(), &count, &length);
  if (st) return QERR(st);
  // No books is a success with nothing appended.
  if (count == 0 || !block) return 0;
  // Declared after block, so the lock is released before the memory it covers.
  const quillo::MemLock lock(block.get());
  const char* paths = lock.as<char>();
  if (!paths) return 0;
  std::uint32_t offset = 0;
  // The paths lie one after another, each with its NUL. Both count and length bound the walk: for
  // "names.qsf" followed by "b.qsf" the offset goes from 0 to 10 to 16, and a count that is too
  // high stops at length.
  for (std::uint16_t i = 0; i < count && offset < length; ++i) {
    std::size_t n = strnlen(paths + offset, length - offset);
    // The object interface takes the platform's own text, so the path is handed over as the list gives it.
    OQString path(std::string(paths + offset, n));
    offset += static_cast<std::uint32_t>(n) + 1;
    auto db = std::make_unique<OQDatabase>();
    OQSTATUS status = session.GetDatabase(*db, path, "");
    if (status) throw status;
    // Ownership passes to the list here; until then the unique_ptr frees the object if GetDatabase
    // fails.
    list.push_back(db.release());
  }
  return 0;
  HV_GUARD_END
}

// Looks for the server in the "$ServersLookup" view of each address book in turn and returns 1
// with the first text of the item from the first match. Returns 0 when no book yields it, and
// value is then unchanged.
HVNRT_API std::int32_t hvGetTextItemFromServerDoc(OQQuilloSession& session, const std::string& server,
                                                  const OQString& item, OQString& value) {
  HV_GUARD_BEGIN
  try {
    OQDbList books;
    // The empty name asks for the address books of the local environment; server serves only as
    // the search key.
    if (hvGetAddressBooks(session, books, OQString("")) != 0) return 0;
    OQString key = hvnrt_text::platformOf(server);
    // The view and document are declared inside the loop, so each book starts with fresh objects
    // and they are destroyed before the books list.
    for (std::uint32_t i = 0; i < books.GetCount(); ++i) {
      OQDatabase& book = books[i];
      OQViewFolder view;
      OQDocument doc;
      try {
        hvnrt_text::throwOnStatus(book.Open());
        hvnrt_text::throwOnStatus(book.GetViewFolder("$ServersLookup", view));
        hvnrt_text::throwOnStatus(view.Open());
        OQVFNavigator found;
        // A key that is not there is a warning, not a failure.
        if (view.Find(key, found) == 0 && found.GetEntryCount() > 0) {
          OQVFEntry entry;
          hvnrt_text::throwOnStatus(found.GetEntry(0, entry));
          hvnrt_text::throwOnStatus(entry.GetDocument(doc));
          hvnrt_text::throwOnStatus(doc.Open());
          OQItem it;
          hvnrt_text::throwOnStatus(doc.GetItem(item, it));
          OQString text;
          hvnrt_text::throwOnStatus(it.GetFirstText(text));
          // Assigned only after each step has succeeded, so a book that fails halfway leaves
          // nothing in value.
          value = text;
          doc.Close();
          view.Close();
          book.Close();
          return 1;
        }
      } catch (OQSTATUS) {
        // this book fails: the next one may know the server
      }
      // Reached when the key was not found or a step threw, so the document and view may or may
      // not be open and are asked first. They close before the book that contains them.
      if (doc.IsOpen()) doc.Close();
      if (view.IsOpen()) view.Close();
      book.Close();
    }
  } catch (OQSTATUS) {
    return 0;
  }
  return 0;
  HV_GUARD_END
}

HVNRT_API std::int32_t hvLookupFullServerName(OQQuilloSession& session, const std::string& server,
                                              std::string& full) {
  HV_GUARD_BEGIN
  OQString value;
  // Any failure to find the server document ends here with full untouched.
  if (!hvGetTextItemFromServerDoc(session, server, OQString("ServerName"), value)) return 0;
  full = hvnrt_text::nativeOf(value);
  return 1;
  HV_GUARD_END
}

// Runs a key search in one view of every address book and hands each hit to processSelection,
// which the derived class supplies. True means that the books were gone through, not that
// something matched; false means that the list of books could not be had.
bool hvProcessNABView::processView(OQQuilloSession& session, const std::string& viewName,
                                   const std::string& key, const OQVFFindOptions* options) {
  HV_GUARD_BEGIN
  try {
    OQDbList books;
    if (hvGetAddressBooks(session, books, OQString("")) != 0) return false;
    OQString platformKey = hvnrt_text::platformOf(key), platformView = hvnrt_text::platformOf(viewName);
    for (std::uint32_t i = 0; i < books.GetCount(); ++i) {
      OQDatabase& book = books[i];
      OQViewFolder view;
      try {
        hvnrt_text::throwOnStatus(book.Open());
        hvnrt_text::throwOnStatus(book.GetViewFolder(platformView, view));
        hvnrt_text::throwOnStatus(view.Open());
        OQVFNavigator found;
        // The result of processSelection is not looked at, so a selection that fails does not stop
        // the remaining books.
        if (view.Find(platformKey, found, options) == 0 && found.GetEntryCount() > 0)
          processSelection(session, found, view);
      } catch (OQSTATUS) {
        // go on with the next book
      }
      if (view.IsOpen()) view.Close();
      book.Close();
    }
  } catch (OQSTATUS) {
    return false;
  }
  return true;
  HV_GUARD_END
}

// Walks the descendants that the view reports and passes each to processChildEntry. It works from
// the view and leaves the navigator of found entries unused. The first entry that cannot be read
// ends the walk with false.
bool hvProcessNABViewChildren::processSelection(OQQuilloSession& session, OQVFNavigator&,
                                                OQViewFolder& view) {
  HV_GUARD_BEGIN
  try {
    OQVFNavigator children;
    hvnrt_text::throwOnStatus(view.GetDescendants(1, children));
    for (DWORD i = 0; i < children.GetEntryCount(); ++i) {
      OQVFEntry entry;
      hvnrt_text::throwOnStatus(children.GetEntry(i, entry));
      processChildEntry(session, entry);
    }
    return true;
  } catch (OQSTATUS) {
    return false;
  }
  HV_GUARD_END
}

// Adds the text of column 1 of a main topic to the server names. Other entries are skipped and
// count as success.
bool hvProcessNABViewCluster::processChildEntry(OQQuilloSession&, OQVFEntry& entry) {
  HV_GUARD_BEGIN
  try {
    if (!entry.IsMainTopic()) return true;
    OQItem column;
    hvnrt_text::throwOnStatus(entry.GetColumnItem(1, column));
    OQString text;
    hvnrt_text::throwOnStatus(column.GetFirstText(text));
    m_serverNames.push_back(hvnrt_text::nativeOf(text));
    return true;
  } catch (OQSTATUS) {
    return false;
  }
  HV_GUARD_END
}

bool hvProcessNABViewCluster::processView(OQQuilloSession& session, const std::string& cluster) {
  // Cleared first, so one object can be used for several clusters without mixing their names. The
  // base class then fills the list through processSelection and processChildEntry, across all
  // books that hold the cluster.
  HV_GUARD_BEGIN
  m_serverNames.clear();
  OQVFFindOptions options;
  options.SetFlag(1, 0);
  return hvProcessNABView::processView(session, "$Clusters", cluster, &options);
  HV_GUARD_END
}

void hvProcessNABViewCluster::getServerNames(std::vector<std::string>& out) const {
  // Replaces whatever out held with a copy, so later searches do not change it.
  HV_GUARD_BEGIN
  out = m_serverNames;
  HV_GUARD_END
}
