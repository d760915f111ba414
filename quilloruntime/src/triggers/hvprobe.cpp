// Mail probe: the traced probe memo, and the passes that look for its trace report and its answer.
#include "hvnrt/hvprobe.h"

#include <quillo/nquillo.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "hvnrt/hvmemo.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvsrvlog.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

using hvnrt_text::formulaLiteral;

namespace {
constexpr const char* kNotFound = "NOT FOUND";
constexpr int kReplyPrefix = 333;  // "Re:"

struct ProbeResult {
  std::uint16_t code;
  std::int32_t traceDelay;
  std::int32_t replyDelay;
};

std::string brevantSetting(const char* name, const char* section) {
  char value[256] = "";
  GetParamStringEx(name, value, section, HV_COMPONENT_BREVANT);
  return value;
}

std::uint32_t passMs() {
  int ms = 0;
  GetParamIntEx("Probe Pass Wait", &ms, "Mail", HV_COMPONENT_BREVANT);
  return ms > 0 ? static_cast<std::uint32_t>(ms) : HV_PROBE_PASS_MS;
}

std::string abbreviated(const std::string& name) {
  char out[256] = "";
  if (hvDNAbbreviate(0, nullptr, name.c_str(), out, sizeof out, nullptr) != 0) return name;
  return out;
}

// Whether the note was written by the server: its MailServer, abbreviated, names it.
bool IsFromServer(QNOTEHANDLE note, const std::string& server) {
  char mailServer[256] = "";
  hvQSFItemGetText(note, "MailServer", mailServer, sizeof mailServer);
  return mailServer[0] && os::text::iequal(abbreviated(mailServer), abbreviated(server));
}

// What the note callbacks of one search share.
struct Search {
  QDBHANDLE db = 0;
  TIMEDATE sent{};
  std::string smtpServer;
  ProbeResult* result = nullptr;
  bool answered = false;  // the answer was found in an earlier search
  bool found = false;     // this search took a note
};

std::int32_t delayOf(QNOTEHANDLE note, const TIMEDATE& sent) {
  TIMEDATE modified{};
  qcNoteHeaderGet(note, QHDR_MODIFIED, &modified);
  return qcTimeDiff(&modified, &sent);
}

// The first trace report of the SMTP server counts.
QSTATUS NoteTraceReport(void* ctx, QNOTEID id) {
  auto& s = *static_cast<Search*>(ctx);
  if (s.found) return 0;
  QNOTEHANDLE note = 0;
  if (QSFNoteOpen(s.db, id, 0, &note) != 0) return 0;
  if (IsFromServer(note, s.smtpServer)) {
    s.found = true;
    s.result->traceDelay = delayOf(note, s.sent);
    if (!s.answered) s.result->code = HV_PROBE_NO_ANSWER;
  }
  QSFnoteClose(note);
  return 0;
}

// Every answer is taken; the last in the order of the search's ids counts.
QSTATUS NoteReply(void* ctx, QNOTEID id) {
  auto& s = *static_cast<Search*>(ctx);
  QNOTEHANDLE note = 0;
  if (QSFNoteOpen(s.db, id, 0, &note) != 0) return 0;
  s.found = true;
  s.result->code = HV_PROBE_ANSWERED;
  s.result->replyDelay = delayOf(note, s.sent);
  QSFnoteClose(note);
  return 0;
}

QSTATUS CollectMatchingNote(void* ctx, const QSEARCHMATCH* match, const void*) {
  if (!(match->flags & QMATCH_SELECTED)) return 0;
  if (QSTATUS st = IDInsert(*static_cast<QHANDLE*>(ctx), match->noteId, nullptr)) {
    LogQsfMessage(1, "IDInsert/AddIDUninque", "", st);
    LogQsfMessage(0, hvnrt_text::statusText(st).c_str(), "", 0);
  }
  return 0;
}

// The documents changed since `since` that the formula selects, handed to the callback one by one: 0 when
// it took a note, 1 when not, else the failing status.
QSTATUS SearchProbeDb(QDBHANDLE db, const std::string& formulaText, const TIMEDATE& since,
                      QIDROUTINE callback, Search& search) {
  QMEMHANDLE formula = 0;
  QSTATUS st = hvCompileFormulaText(formulaText.c_str(), formulaText.size(), &formula);
  if (st) return st;
  QHANDLE table = 0;
  st = IDCreateTable(sizeof(QNOTEID), &table);
  if (!st)
    st = hvQSFSearch(db, formula, nullptr, 0, QNOTE_CLASS_DOCUMENT, &since, CollectMatchingNote, &table,
                     nullptr);
  search.found = false;
  if (!st) st = IDEnumerate(table, callback, &search);
  if (table) qcMemFree(table);
  qcMemFree(formula);
  if (st) return st;
  return search.found ? 0 : 1;
}

// The owner of the probe mail file when none is known yet, then the probe memo: its subject is the sending
// time and the address. 0 sent, 6001 no owner, else the status of sending.
std::uint16_t SendProbeMemo(const std::string& thisServer, const std::string& mailServer,
                            const char* mailFile, char* userName, const char* address, std::string& subject,
                            TIMEDATE& sent) {
  if (!userName[0]) {
    char dataDirectory[256] = "";
    hvOSGetEnvironmentString("Directory", dataDirectory, sizeof dataDirectory);
    DetermineMailUser(mailFile, userName, dataDirectory, mailServer.c_str());
  }
  if (os::text::iequal(userName, kNotFound)) return HV_PROBE_NO_USER;
  qcTimeNow(&sent);
  char when[81] = "";
  std::uint16_t len = 0;
  hvConvertTIMEDATEToText(nullptr, nullptr, &sent, when, 80, &len);
  subject = std::string(when) + " " + address;
  char from[256];
  std::snprintf(from, sizeof from, "%s", userName);
  std::vector<char> subjectBuffer(subject.begin(), subject.end());
  subjectBuffer.push_back(0);
  return SendMemo(from, address, "", subjectBuffer.data(), subject.c_str(), "", "", mailServer.c_str(),
                  mailFile, thisServer.c_str(), 1, nullptr, 3);
}

// Longest sleep of a pass without a lock between two looks at the server's stop request.
constexpr std::uint32_t kStopLookMs = 1000;

// One pass of the wait: waits for the lock, whose owner releases it only to stop the probe, or without a lock
// sleeps, looking at the server's stop request. True when the probe is to stop.
bool waitOnePass(HVHANDLE* lock, std::uint32_t ms) {
  if (!lock || !*lock) {
    for (std::uint32_t left = ms; left > 0;) {
      if (qcTaskShouldStop()) return true;
      const std::uint32_t step = std::min(left, kStopLookMs);
      GenSleep(step);
      left -= step;
    }
    return qcTaskShouldStop() != 0;
  }
  if (MutexBegin(lock, ms) != 0) return false;
  MutexEnd(lock);
  return true;
}

ProbeResult WaitForProbeReplies(const std::string& probeDb, const TIMEDATE& sent, const std::string& subject,
                                std::int32_t traceStart, std::int32_t timeoutSeconds,
                                const std::string& address, const std::string& smtpServer, HVHANDLE* lock) {
  ProbeResult result{HV_PROBE_NOTHING, traceStart, timeoutSeconds};
  const std::string reply = std::string(GetStringPtr(kReplyPrefix)) + " " + subject;
  const std::size_t at = address.find('@');
  const std::string domain = at == std::string::npos ? address : address.substr(at);
  const std::string traceFormula = "SELECT Form = \"Trace Report\" & Subject = " + formulaLiteral(subject) +
                                   " | Subject = " + formulaLiteral(reply);
  const std::string answerFormula = "SELECT @Matches(From; " + formulaLiteral("*" + domain + "*") +
                                    ") & Subject = " + formulaLiteral(subject) +
                                    " | Subject = " + formulaLiteral(reply);
  const std::uint32_t pass = passMs();
  const std::int64_t limitMs = static_cast<std::int64_t>(timeoutSeconds) * 1000;
  TIMEDATE since = sent;
  std::int64_t elapsedMs = 0;
  bool traced = false, answered = false;
  for (;;) {
    if (waitOnePass(lock, pass)) {
      result.code = HV_PROBE_STOPPING;
      break;
    }
    elapsedMs += pass;
    QDBHANDLE db = 0;
    TIMEDATE changed = since;
    if (hvQSFDbOpenExtended(probeDb.c_str(), 0, 0, &since, &db, &changed, nullptr) == 0) {
      Search search;
      search.db = db;
      search.sent = sent;
      search.smtpServer = smtpServer;
      search.result = &result;
      search.answered = answered;
      if (!traced) traced = SearchProbeDb(db, traceFormula, since, NoteTraceReport, search) == 0;
      if (!answered) answered = SearchProbeDb(db, answerFormula, since, NoteReply, search) == 0;
      qcDbClose(db);
      since = changed;
    }
    if (elapsedMs > limitMs || (traced && answered)) break;
  }
  return result;
}
}  // namespace

HVNRT_C std::uint16_t MailProbe(const char* smtpServer, const char* probeMailFile, char* userName,
                                std::int32_t traceStart, std::int32_t timeoutSeconds, const char* address,
                                std::int32_t* traceDelay, std::int32_t* replyDelay, std::int32_t purge,
                                HVHANDLE* lock) {
  HV_GUARD_BEGIN
  const char* mailFile = probeMailFile ? probeMailFile : "";
  const char* to = address ? address : "";
  const std::string thisServer = brevantSetting("Server Name", "Quillo");
  const std::string mailServer = GetMailServerName();
  std::string probeDb = mailFile;
  if (!os::text::iequal(thisServer, mailServer)) {
    char net[QMAXPATH] = "";
    if (hvOSPathNetConstruct(nullptr, mailServer.c_str(), mailFile, net) == 0) probeDb = net;
  }
  char ownBuffer[256] = "";
  if (!userName) userName = ownBuffer;
  std::string subject;
  TIMEDATE sent{};
  const std::uint16_t sendResult =
      SendProbeMemo(thisServer, mailServer, mailFile, userName, to, subject, sent);
  ProbeResult result{};
  if (sendResult == 0)
    result = WaitForProbeReplies(probeDb, sent, subject, traceStart, timeoutSeconds, to,
                                 smtpServer ? smtpServer : "", lock);
  if (purge) DeleteAllMailDocuments(probeDb.c_str(), 0);
  if (sendResult) return sendResult;
  if (traceDelay) *traceDelay = result.traceDelay;
  if (replyDelay) *replyDelay = result.replyDelay;
  return result.code;
  HV_GUARD_END
}
