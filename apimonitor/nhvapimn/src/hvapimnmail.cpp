// hvapimnmail: the router's mail hooks and the lists of messages already reported. Mailboxes are the
// databases whose base name begins with "mail" and holds ".box" (mail.box, mail2.box, ...).
#include "hvapimnmail.h"

#include <quillo/nquillo.h>
#include <quillo/qnames.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "hvAPICtr/CHookCont.h"
#include "hvAPICtr/records.h"
#include "hvapimnbound.h"
#include "hvapimnrec.h"
#include "hvnrt/hvLog.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/text.h"
#include "process.h"

namespace {
// Longest wait for a list on a hooked call, before scaling; after it the list operation reports
// failure.
constexpr std::uint32_t kListLockMs = 5000;
constexpr std::size_t kNameBuf = 257;
// Budget in characters for the attachment list of one record; sizesOf subtracts each listed entry
// from it.
constexpr std::size_t kListRoom = 999;
constexpr std::size_t kEntryLimit = 253;
// Must stay within 16 bits, because the conversion call takes the buffer size as such a number.
constexpr std::uint16_t kRouteTimesBuf = 60000;
constexpr QSTATUS kGoOn = QERR_EM_CONTINUE;

void logMsg(std::uint32_t id, std::uint32_t level, auto... args) {
  if (HVCLog* l = hvapimnLog()) l->LogMsg(id, level, args...);
}
}  // namespace

// ---- the lists

bool CNhvMailList::lock() {
  // Tries without waiting first, then for a bounded time. On true the mutex is held, and the
  // caller must adopt it in a guard that releases it.
  return m_lock.try_lock() || m_lock.try_lock_for(std::chrono::milliseconds(os::clock::scaled(kListLockMs)));
}

// The result tells only whether the lock was obtained; on false, found is left untouched and must
// not be read.
bool CNhvMailList::Contains(std::uint32_t noteId, bool& found) {
  if (!lock()) return false;
  std::lock_guard g(m_lock, std::adopt_lock);
  found = m_ids.count(noteId) != 0;
  return true;
}

bool CNhvMailList::Add(std::uint32_t noteId) {
  if (!lock()) return false;
  std::lock_guard g(m_lock, std::adopt_lock);
  addLocked(noteId);
  return true;
}

// Test and addition happen under one lock, so of two threads bringing the same id just one gets
// inserted as true.
bool CNhvMailList::Insert(std::uint32_t noteId, bool& inserted) {
  if (!lock()) return false;
  std::lock_guard g(m_lock, std::adopt_lock);
  inserted = m_ids.count(noteId) == 0;
  if (inserted) addLocked(noteId);
  return true;
}

// The lock must be held. The steady clock keeps changes of the system time from altering an
// entry's age.
void CNhvMailList::addLocked(std::uint32_t noteId) {
  hvapimn::put(m_ids, noteId, Added{os::clock::steadyMs()}, m_limit, m_ageMs);
}

bool CNhvMailList::Remove(std::uint32_t noteId, bool& found) {
  if (!lock()) return false;
  std::lock_guard g(m_lock, std::adopt_lock);
  found = m_ids.erase(noteId) != 0;
  return true;
}

void CNhvMailList::SetLimits(std::size_t entries, std::uint64_t ageMs) {
  std::lock_guard g(m_lock);
  // A limit of 0 is raised to 1, so the list has room for at least one entry.
  m_limit = std::max<std::size_t>(entries, 1);
  m_ageMs = ageMs;
}

std::size_t CNhvMailList::Size() {
  std::lock_guard g(m_lock);
  return m_ids.size();
}

void CNhvMailList::Clear() {
  std::lock_guard g(m_lock);
  m_ids.clear();
}

namespace hvapimn {
namespace {
using apictr::records::Id;
using apictr::records::number;
constexpr std::uint32_t kRecMailSender = number(Id::MailSender);
constexpr std::uint32_t kRecMailRecipient = number(Id::MailRecipient);
constexpr std::uint32_t kRecRouteTime = number(Id::RouteTime);
constexpr std::uint32_t kRecDeposit = number(Id::Deposit);

// An empty result stands for failure; mailbox and mailSizeUpdate both stop on it.
std::string expandedPath(QDBHANDLE db) {
  char expanded[kNameBuf] = {};
  if (hvQSFDbPathGet(db, nullptr, expanded) != 0) return {};
  return expanded;
}

std::string itemText(QNOTEHANDLE note, const char* item) {
  char buf[kNameBuf] = {};
  // The result is not needed: the buffer starts zeroed, so if nothing is written the text is
  // empty. strnlen keeps the read inside the buffer.
  hvQSFItemGetText(note, item, buf, sizeof buf);
  return std::string(buf, strnlen(buf, sizeof buf));
}

std::string listEntry(QNOTEHANDLE note, const char* item, std::uint16_t index) {
  char buf[kNameBuf] = {};
  hvQSFItemGetTextListEntry(note, item, index, buf, sizeof buf);
  return std::string(buf, strnlen(buf, sizeof buf));
}

std::string abbreviatedOrSame(const std::string& name) {
  char out[kNameBuf] = {};
  std::uint16_t len = 0;
  // A name that cannot be abbreviated is returned unchanged.
  return hvDNAbbreviate(0, nullptr, name.c_str(), out, sizeof out, &len) == 0 ? std::string(out) : name;
}

// The name the records carry for a sender or recipient entry: resolved, else the entry itself.
std::string mailName(const std::string& raw) {
  char out[kNameBuf] = {};
  if (ResolveMailName(raw.c_str(), out) == 0) return out;
  logMsg(28019, 1, raw.c_str());
  return raw;
}

// Attachments of 1000 and 500 bytes with "Body" items of 200 and 50 give attachmentBytes 1500,
// attachmentCount 2 and total 1750.
struct Sizes {
  std::uint32_t attachmentBytes = 0, attachmentCount = 0, total = 0;
  // The attachments listed in the 306 record: file type and size.
  std::vector<std::pair<std::string, std::uint32_t>> listed;
};

// Attachments (with the list when asked for) and the value lengths of the "Body" items; false when the
// message has no "Body" item at all.
bool sizesOf(QNOTEHANDLE note, bool withList, Sizes& s) {
  std::size_t room = kListRoom;
  bool warned = false;
  QBLOCKID item{};
  char name[kNameBuf];
  std::uint32_t size = 0;
  // The name is cleared before each call so that nothing of the previous one remains; the first
  // index without an attachment ends the loop.
  for (std::uint16_t i = 0;
       std::memset(name, 0, sizeof name), qcMailAttachmentInfo(note, i, &item, name, &size); ++i) {
    s.attachmentBytes += size;
    ++s.attachmentCount;
    if (!withList) continue;
    std::string file = hvnrt_text::nativeText(std::string_view(name, strnlen(name, sizeof name)));
    // The type is what follows the last dot: "report.tar.gz" gives "gz", and a name without a dot
    // an empty type.
    std::size_t dot = file.rfind('.');
    std::string type = dot == std::string::npos ? std::string() : file.substr(dot + 1);
    const std::string sizeText = std::to_string(size);
    // An entry this long is left out of the list without a message, but its size and count are
    // already in the totals.
    if (type.size() + sizeText.size() >= kEntryLimit) continue;
    // Type, size and one character after each: "pdf" with 20480 bytes costs 3+1+5+1 = 10, leaving
    // 989 of 999. An entry that does not fit is skipped, while later shorter ones may still be
    // listed.
    const std::size_t entry = type.size() + 1 + sizeText.size() + 1;
    if (entry < room) {
      room -= entry;
      s.listed.emplace_back(std::move(type), size);
    } else if (!warned) {
      logMsg(28021, 2);
      warned = true;
    }
  }
  // Set before the search for "Body", so a caller that ignores a false result still has the
  // attachment total.
  s.total = s.attachmentBytes;
  QBLOCKID value{};
  std::uint16_t type = 0;
  std::uint32_t length = 0;
  if (hvQSFItemInfo(note, "Body", 4, &item, &type, &value, &length) != 0) return false;
  // The first item is already found, so its length is added before the next is sought; a message
  // may hold several.
  do s.total += length;
  while (hvQSFItemInfoNext(note, item, "Body", 4, &item, &type, &value, &length) == 0);
  return true;
}

// The three size fields of records 306, 307 and 309.
void writeSizes(CNhvRecord& rec, const Sizes& s) {
  rec.IntEncode(s.attachmentBytes, true);
  rec.IntEncode(s.attachmentCount, true);
  rec.IntEncode(s.total, true);
}

// Each non-empty entry of "Recipients", resolved, in list order; an empty one is logged and passed over.
template <class Each>
void forEachRecipient(QNOTEHANDLE note, Each&& each) {
  const std::uint16_t n = hvQSFItemGetTextListEntries(note, "Recipients");
  for (std::uint16_t i = 0; i < n; ++i) {
    std::string to = listEntry(note, "Recipients", i);
    if (to.empty()) {
      logMsg(20080, 1, "Recipients");
      continue;
    }
    each(mailName(to));
  }
}

// The sender of a message, resolved; empty (and logged) when it has none.
std::string senderOf(QNOTEHANDLE note) {
  std::string from = itemText(note, "From");
  if (from.empty()) {
    logMsg(20080, 4, "From");
    return {};
  }
  return mailName(from);
}

bool mailbox(QDBHANDLE db) {
  std::string path = expandedPath(db);
  return !path.empty() && isMailbox(path);
}

// The member pointer selects the list, so both delete hooks share this body. The lists are keyed
// by note id alone, and the mailbox check keeps a delete in another kind of database from removing
// an equal id.
QSTATUS removeFrom(CNhvMailList Process::*list, QEXTRECORD* r) {
  HV_GUARD_BEGIN
  Process* p = current();
  if (!p || !r) return kGoOn;
  const auto db = static_cast<QDBHANDLE>(r->args[0]);
  const auto id = static_cast<std::uint32_t>(r->args[1]);
  if (!mailbox(db)) return kGoOn;
  bool found = false;
  if ((p->*list).Remove(id, found) && found) logMsg(28016, 8, static_cast<unsigned long>(id));
  HV_GUARD_END_NOTHROW
  return kGoOn;
}

QNOTEHANDLE openedNote(const QEXTRECORD& r) {
  QNOTEHANDLE note = 0;
  if (!r.args[3] || !readCaller(r.args[3], note)) throw UnreadableArgument();
  return note;
}
}  // namespace

bool isMailbox(std::string_view path) {
  // Only the base name counts: "srv/mail2.box" is a mailbox, while "mail/clerk.box" is not, since
  // its base begins with "clerk".
  std::size_t slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.size() >= 4 && os::text::asciiEqual(base.substr(0, 4), "mail") &&
         os::text::ifind(base, ".box") != std::string_view::npos;
}

QSTATUS mailSizeDelete(QEXTRECORD* record) {
  return removeFrom(&Process::sizeList, record);
}

QSTATUS routeTimeDelete(QEXTRECORD* record) {
  return removeFrom(&Process::routeList, record);
}

QSTATUS mailSizeOpen(QEXTRECORD* r) {
  HV_GUARD_BEGIN
  Process* p = current();
  if (!p || !r) return kGoOn;
  CHookCont& table = *p->table;
  if (!table.run(1, kRecMailSender) && !table.run(1, kRecMailRecipient)) return kGoOn;
  // Only the low 14 bits decide on failure: a status of 0x4000 still passes, 0x4001 does not.
  if ((r->status & 0x3FFF) != 0) return kGoOn;
  const auto db = static_cast<QDBHANDLE>(r->args[0]);
  const auto id = static_cast<std::uint32_t>(r->args[1]);
  logMsg(28015, 8, static_cast<unsigned long>(id));
  bool found = false;
  // The list is asked before the mailbox test, which needs a path from the platform. If the lock
  // times out, the message is not reported.
  if (!p->sizeList.Contains(id, found)) return kGoOn;
  if (found) {
    logMsg(28017, 8, static_cast<unsigned long>(id));
    return kGoOn;
  }
  if (!mailbox(db)) return kGoOn;
  // Marked before the message is read, so one without a body or sender is not examined again at
  // its next open. A timeout here does not stop the report.
  if (p->sizeList.Add(id)) logMsg(28018, 8, static_cast<unsigned long>(id));
  const QNOTEHANDLE note = openedNote(*r);
  Sizes s;
  if (!sizesOf(note, true, s)) {
    logMsg(20080, 4, "Body");
    return kGoOn;
  }
  if (table.encode(1, kRecMailSender)) {
    const std::string from = senderOf(note);
    // Without a sender the handler ends here, so the recipient records are not written either.
    if (from.empty()) return kGoOn;
    CNhvRecord rec(*p);
    rec.Header(kRecMailSender, 1, r->status);
    rec.Text(from);
    writeSizes(rec, s);
    rec.AttachmentList(s.listed);
    rec.Add();
  }
  // Each recipient gets a record with the full sizes; they are not divided among them.
  if (table.encode(1, kRecMailRecipient))
    forEachRecipient(note, [&](const std::string& to) {
      CNhvRecord rec(*p);
      rec.Header(kRecMailRecipient, 1, r->status);
      rec.Text(to);
      writeSizes(rec, s);
      rec.Add();
    });
  HV_GUARD_END_NOTHROW
  return kGoOn;
}

QSTATUS routeTimeOpen(QEXTRECORD* r) {
  HV_GUARD_BEGIN
  Process* p = current();
  if (!p || !r) return kGoOn;
  if ((r->status & 0x3FFF) != 0) return kGoOn;
  const auto db = static_cast<QDBHANDLE>(r->args[0]);
  const auto id = static_cast<std::uint32_t>(r->args[1]);
  if (!mailbox(db)) return kGoOn;
  const QNOTEHANDLE note = openedNote(*r);
  // A message without route servers leaves before it is listed, so a later open looks at it again.
  if (hvQSFItemGetTextListEntries(note, "RouteServers") == 0) return kGoOn;
  std::string first = listEntry(note, "RouteServers", 0);
  if (first.empty()) {
    logMsg(20080, 1, "RouteServers");
    return kGoOn;
  }
  bool inserted = true;
  // If the lock times out, inserted is not consulted and the message is reported all the same.
  if (p->routeList.Insert(id, inserted)) {
    if (!inserted) {
      logMsg(28017, 8, static_cast<unsigned long>(id));
      return kGoOn;
    }
    logMsg(28018, 8, static_cast<unsigned long>(id));
  }
  std::vector<char> times(kRouteTimesBuf);
  std::uint16_t len = hvQSFItemConvertToText(note, "RouteTimes", times.data(), kRouteTimesBuf, 0);
  if (len == 0 || times[0] == 0) {
    logMsg(20093, 1, "RouteTimes");
    return kGoOn;
  }
  const int seconds = SumRouteTimes(times.data());
  // The record names only the first server of the list, although the seconds cover all the usable
  // spans.
  const std::string server = abbreviatedOrSame(first);
  forEachRecipient(note, [&](const std::string& to) {
    CNhvRecord rec(*p);
    rec.Header(kRecRouteTime, 1, r->status);
    rec.Text(server);
    rec.Text(to);
    rec.IntEncode(static_cast<std::uint32_t>(seconds), true);
    rec.Add();
  });
  HV_GUARD_END_NOTHROW
  return kGoOn;
}

QSTATUS mailSizeUpdate(QEXTRECORD* r) {
  HV_GUARD_BEGIN
  Process* p = current();
  if (!p || !r) return kGoOn;
  if (!p->table->run(1, kRecDeposit) || (r->status & 0x3FFF) != 0) return kGoOn;
  const auto note = static_cast<QNOTEHANDLE>(r->args[0]);
  QDBHANDLE db = 0;
  if (qcNoteHeaderGet(note, QHDR_DB, &db) != 0) return kGoOn;
  std::string path = expandedPath(db);
  if (path.empty()) return kGoOn;
  char server[kNameBuf] = {}, file[kNameBuf] = {};
  if (hvOSPathNetParse(path.c_str(), nullptr, server, file) != 0) return kGoOn;
  const std::string box = abbreviatedOrSame(server);
  // The parsed path must name both a server and a mailbox file; a path without a server gives no
  // record.
  if (!isMailbox(file) || box.empty()) return kGoOn;
  Sizes s;
  // The result is ignored: unlike in mailSizeOpen, a message without "Body" is still reported,
  // with its attachments as the total.
  sizesOf(note, false, s);
  const std::string from = senderOf(note);
  if (from.empty()) return kGoOn;
  CNhvRecord rec(*p);
  rec.Header(kRecDeposit, 1, r->status);
  rec.Text(from);
  rec.Text(box);
  writeSizes(rec, s);
  rec.Add();
  HV_GUARD_END_NOTHROW
  return kGoOn;
}

// out must hold kNameBuf bytes. It is emptied first, so on an error status it is an empty string
// and mailName falls back to the raw entry.
QSTATUS ResolveMailName(const char* name, char* out) {
  HV_GUARD_BEGIN
  if (out) out[0] = 0;
  if (!name || !out) return QERR_BAD_ARG;
  std::string text = name;
  char abbr[kNameBuf] = {};
  std::uint16_t len = 0;
  QSTATUS st = hvDNAbbreviate(0, nullptr, name, abbr, sizeof abbr, &len);
  if (st != 0)
    logMsg(20069, 1, static_cast<int>(st), name);
  else
    text = abbr;
  std::string domain;
  // Cut at the first '@', which stays with the domain: "clerk/Sales@Hub" becomes "clerk/Sales" and
  // "@Hub".
  if (std::size_t at = text.find('@'); at != std::string::npos) {
    domain = text.substr(at);
    text.resize(at);
  }
  char full[kNameBuf] = {};
  st = QERR(qcNameResolveFull(hvnrt_text::platformText(text).c_str(), full, sizeof full));
  auto put = [&](const std::string& s) {
    std::size_t n = std::min(s.size(), kNameBuf - 1);
    std::memcpy(out, s.data(), n);
    out[n] = 0;
  };
  switch (st) {
    case 0: {
      std::string found = hvnrt_text::nativeText(std::string_view(full, strnlen(full, sizeof full)));
      QSTATUS ab = hvDNAbbreviate(0, nullptr, found.c_str(), abbr, sizeof abbr, &len);
      if (ab != 0) {
        logMsg(20069, 1, static_cast<int>(ab), found.c_str());
        return ab;
      }
      put(abbr);
      return 0;
    }
    // These results keep the name as it was looked up and count as success. The domain returns
    // only to a name without a slash: "clerk@Hub" stays whole, "clerk/Sales@Hub" ends as
    // "clerk/Sales".
    case 817:
    case 4356:
    case 4357:
    case 4365:
      if (text.find('/') == std::string::npos) text += domain;
      put(text);
      return 0;
    default:
      logMsg(20082, 1, static_cast<int>(st), name);
      return st;
  }
  HV_GUARD_END
}

int SumRouteTimes(const char* text) {
  HV_GUARD_BEGIN
  if (!text) return 0;
  long long sum = 0;
  // Pieces have the form start-end, separated by semicolons; spans of 40 and 25 seconds add up to
  // 65. A piece without a dash, or with a time that does not convert, is passed over.
  for (const std::string& piece : os::text::split(text, ';')) {
    std::size_t dash = piece.find('-');
    if (dash == std::string::npos) continue;
    std::string parts[2] = {piece.substr(0, dash), piece.substr(dash + 1)};
    TIMEDATE times[2]{};
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i) {
      // The converter takes the address of a text pointer, so it gets a writable, terminated copy
      // and a pointer of its own.
      std::vector<char> buf(parts[i].begin(), parts[i].end());
      buf.push_back(0);
      char* at = buf.data();
      ok = hvConvertTextToTIMEDATE(nullptr, nullptr, &at,
                                   static_cast<std::uint16_t>(std::min<std::size_t>(parts[i].size(), 0xFFFE)),
                                   &times[i]) == 0;
    }
    if (!ok) continue;
    const std::int32_t diff = qcTimeDiff(&times[1], &times[0]);
    // A span that ends before it starts is left out, not subtracted.
    if (diff >= 0) sum += diff;
  }
  // The 64-bit sum is capped at the largest int before it is narrowed.
  return static_cast<int>(std::min<long long>(sum, 0x7FFFFFFF));
  HV_GUARD_END
}

}  // namespace hvapimn
