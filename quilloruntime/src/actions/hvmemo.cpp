// Memo sending, the owner of a mail file, and the emptying of the suite's mail database.
#include "hvnrt/hvmemo.h"

#include <quillo/nquillo.h>
#include <quillo/qnet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvsrvlog.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
// Upper limit, with the terminator, for the open-failure text built in SendMemo and for the first
// cut in copyError.
constexpr std::size_t kErrorSize = 300;
// Longest error text handed to a caller, without its terminator, so an errorText buffer must hold
// at least 256 bytes.
constexpr std::size_t kCallerErrorMax = 255;
// Given both to the converted body text and to the compound text of an import, so the two use the
// same font value.
constexpr std::uint32_t kDefaultFont = 0x0A000001;
// DetermineMailUser writes this before any lookup and findMailOwner returns it on failure, so a
// caller can't tell a failed lookup from a file without an owner.
constexpr const char* kNotFound = "NOT FOUND";

// Serialises the memos and mail-database clearings of callers that ask for it.
std::mutex& mailLock() {
  // A function-local static is created at the first call, and C++ guarantees that this happens
  // once even with several threads.
  static std::mutex lock;
  return lock;
}

// The names of a list separated by ","; white space before a name is skipped, empty names are dropped.
std::vector<std::string> namesOf(const char* list) {
  std::vector<std::string> out;
  for (const std::string& part : os::text::split(list ? list : "", ',')) {
    // A part made only of white space has no such position and is dropped: "a, ,b" gives "a" and
    // "b". White space after a name stays part of it.
    std::size_t start = part.find_first_not_of(" \t\r\n");
    if (start != std::string::npos) out.push_back(part.substr(start));
  }
  return out;
}

// The stored name of an attachment: the path after its last separator or drive colon.
std::string bareFileName(const std::string& path) {
  // "C:\dir\a.txt" and "C:a.txt" both give "a.txt"; a path without any of the three characters is
  // returned whole.
  std::size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Codes 0, 2 and 3 have a letter of their own; every other code, 1 included, gives "Basic".
const char* DeliveryReportText(std::uint16_t code) {
  switch (code) {
    case 0:
      return "N";
    case 2:
      return "C";
    case 3:
      return "T";
    default:
      return "Basic";
  }
}

// Decides in sendOpened between local routing and a deposit in the other server's mailbox. Only
// name is abbreviated; thisServer is compared as given. A name that can't be abbreviated counts as
// another server.
bool IsSameServer(const char* name, const char* thisServer) {
  char abbreviated[256] = "";
  if (hvDNAbbreviate(0, nullptr, name, abbreviated, sizeof abbreviated, nullptr) != 0) return false;
  std::string a = abbreviated;
  std::string self = thisServer ? thisServer : "";
  if (os::text::iequal(a, self)) return true;
  // Covers a thisServer without its organisation: "Mail1/Org" matches "Mail1". Two full names that
  // differ after the slash, such as "Mail1/Org" and "Mail1/Unit", match in none of the three
  // tests.
  if (os::text::iequal(a.substr(0, a.find('/')), self)) return true;
  // A server given by its common name alone names this server when that is its first component.
  return a.find('/') == std::string::npos && os::text::iequal(a, self.substr(0, self.find('/')));
}

// One memo being composed: the failure it ends with, and the error text for the caller.
struct Memo {
  // Set from logAndLock in SendMemo, so the same flag turns on both the log lines and the mail
  // lock.
  bool log = false;
  std::string error;

  // The status masked as the caller receives it, after the texts were set.
  std::uint16_t fail(const char* text, QSTATUS status, const char* second = nullptr) {
    // The caller's text reads "text second platform", or "text platform" without a second part. In
    // the log the platform text then takes a line of its own, since the second argument is already
    // used.
    std::string platform = hvnrt_text::statusText(status);
    error = std::string(text) + " " + (second ? std::string(second) + " " : std::string()) + platform;
    if (log) {
      LogQsfMessage(0, text, second ? second : platform.c_str(), 0);
      if (second) LogQsfMessage(0, platform.c_str(), "", 0);
    }
    // Clears the two high bits, so 0x4203 comes back as 0x0203. Callers treat any value but 0 as a
    // failure.
    return static_cast<std::uint16_t>(status & 0x3FFF);
  }
};

// The platform status is reduced to yes or no here, which is why composeMemo reports QERR_MEMORY
// for these items whatever the real cause was.
bool setText(QNOTEHANDLE note, const char* item, const std::string& value) {
  return hvQSFItemSetText(note, item, value.c_str(), 0xFFFF) == 0;
}

QSTATUS WriteBodyFromFile(QNOTEHANDLE note, const char* path) {
  QHANDLE ctx = 0;
  QSTATUS st = hvCompoundTextCreate(note, "Body", &ctx);
  // Nothing was created yet, so there is no context to discard on this path.
  if (st) return st;
  QCOMPOUNDSTYLE style;
  qcCompoundStyleInit(&style);
  std::uint32_t styleId = 0;
  st = hvCompoundTextDefineStyle(ctx, "", &style, &styleId);
  if (!st) st = hvCompoundTextAddTextExt(ctx, styleId, kDefaultFont, path, 0, "\r\n", 1, nullptr);
  if (!st) st = qcCompoundTextFinish(ctx);
  // After a successful create the context is either finished or discarded; each step above is
  // skipped once st is set, so the first failure is the one returned.
  if (st) qcCompoundTextDiscard(ctx);
  return st;
}

// 1 when the file cannot be read, else the status of the import with its two high bits cleared.
QSTATUS ImportFileIntoBody(QNOTEHANDLE note, const std::string& path, Memo& memo) {
  // The stream is opened only to test that the file can be read. It is a temporary, so it is
  // closed again before WriteBodyFromFile runs.
  if (!std::ifstream(path, std::ios::binary)) {
    if (memo.log) LogQsfMessage(0, "Halvern Mail Error: unable to import file.", path.c_str(), 0);
    memo.error = "Halvern Mail Error: unable to import file [" + path + "]";
    // Not a platform status but a marker for composeMemo, which then returns at once and keeps the
    // error text set here.
    return 1;
  }
  QSTATUS st = WriteBodyFromFile(note, path.c_str());
  if (st) {
    // composeMemo calls fail for this case too, so this text is later replaced by one that also
    // names the path.
    memo.error = hvnrt_text::statusText(st);
    if (memo.log) LogQsfMessage(0, memo.error.c_str(), "", 0);
  }
  return st & 0x3FFF;
}

// The body text as the memo's rich-text Body, through the temporary text item.
std::uint16_t writeBody(QNOTEHANDLE note, const char* body, Memo& memo) {
  // The text takes a detour: it is stored as TempBody, its value is located, converted to a
  // composite and appended as Body. A null body becomes an empty text. If a step fails, TempBody
  // stays on the note, but sendOpened doesn't save a note whose composition failed.
  if (hvQSFItemSetText(note, "TempBody", body ? body : "", 0xFFFF) != 0)
    return memo.fail("Halvern Mail Error: unable to set TEMP_BODY item into memo", QERR_MEMORY);
  QBLOCKID item{}, value{};
  std::uint16_t type = 0;
  std::uint32_t len = 0;
  // value refers to the data of TempBody inside the note, so that item must stay until the
  // conversion has read it.
  QSTATUS st = hvQSFItemInfo(note, "TempBody", 0xFFFF, &item, &type, &value, &len);
  if (st) return memo.fail("Halvern Mail Error: unable to set TEMP_BODY2 item into memo", st);
  QMEMHANDLE composite = 0;
  std::uint32_t compositeLen = 0;
  st = hvConvertItemToComposite(value, len, kDefaultFont, "\n", 0, &composite, &compositeLen, 0, nullptr, 0,
                                0);
  if (st) return memo.fail("Halvern Mail Error: unable to convert text body to composite", st);
  st = hvQSFItemAppend(note, 0, "Body", 0xFFFF, QTYPE_COMPOSITE, qcMemLock(composite), compositeLen);
  // The composite is unlocked and freed before st is examined, so a failed append releases it as
  // well.
  qcMemUnlock(composite);
  qcMemFree(composite);
  if (st) return memo.fail("Halvern Mail Error: unable to append MAIL_BODY to note.", st);
  // Without this step the saved memo would carry the plain text a second time, beside the
  // rich-text Body.
  st = hvQSFItemDelete(note, "TempBody", 0xFFFF);
  if (st) return memo.fail("Halvern Mail Error: unable to delete TEMP_MAIL_BODY from note.", st);
  return 0;
}

// Fills the items of a note that exists only in memory and saves nothing. Returns 0, or a nonzero
// code with memo.error set, at the first item that fails. The recipient, import and attachment
// lists may be null; from and subject may not, because setText makes strings of them.
std::uint16_t composeMemo(QNOTEHANDLE note, const char* from, const char* sendTo, const char* copyTo,
                          const char* subject, const char* body, const char* attach, const char* import,
                          const TIMEDATE& composed, std::uint16_t deliveryReport, Memo& memo) {
  if (!setText(note, "Form", "Memo"))
    return memo.fail("Halvern Mail Error: unable to set item into memo", QERR_MEMORY);
  if (!setText(note, "SendTo", sendTo ? sendTo : "") || !setText(note, "CopyTo", copyTo ? copyTo : ""))
    return memo.fail("Halvern Mail Error: unable to set sendto item into memo", QERR_MEMORY);
  // SendTo and CopyTo keep the caller's text as one string, while Recipients gets one entry per
  // name, first from sendTo and then from copyTo. Duplicates stay: "Ann, Bob" with a copy to "Bob"
  // gives three entries.
  std::vector<std::string> recipients = namesOf(sendTo);
  for (const std::string& name : namesOf(copyTo)) recipients.push_back(name);
  bool first = true;
  for (const std::string& name : recipients) {
    char canonical[256] = "";
    // A name that can't be made canonical is used as the caller wrote it, cut to 255 characters,
    // instead of failing the memo.
    if (hvDNCanonicalize(0, nullptr, name.c_str(), canonical, sizeof canonical, nullptr) != 0)
      std::snprintf(canonical, sizeof canonical, "%s", name.c_str());
    // The first name creates the list item and the later ones are appended to it. Without any
    // names no Recipients item is made.
    QSTATUS st = first ? hvQSFItemCreateTextList(note, "Recipients", canonical, 0xFFFF)
                       : hvQSFItemAppendTextList(note, "Recipients", canonical, 0xFFFF, 0);
    if (st) return memo.fail("Halvern Mail Error: unable to set recipient item into memo", st);
    first = false;
  }
  if (!setText(note, "From", from))
    return memo.fail("Halvern Mail Error: unable to set MAIL_FROM item into memo", QERR_MEMORY);
  if (!setText(note, "Subject", subject))
    return memo.fail("Halvern Mail Error: unable to set item MAIL_SUBJECT item into memo", QERR_MEMORY);
  if (!setText(note, "DeliveryPriority", "Normal"))
    return memo.fail("Halvern Mail Error: unable to set MAIL_DELIVERYPRIORITY item into form", QERR_MEMORY);
  if (!setText(note, "DeliveryReport", DeliveryReportText(deliveryReport)))
    return memo.fail("Halvern Mail Error: unable to set MAIL_DELIVERYREPORT item into form", QERR_MEMORY);
  if (!setText(note, "ReturnReceipt", "No"))
    return memo.fail("Halvern Mail Error: unable to set MAIL_RETURNRECEIPT item into form", QERR_MEMORY);
  if (QSTATUS st = hvQSFItemSetTime(note, "ComposedDate", &composed))
    return memo.fail("Halvern Mail Error: unable to set MAIL_COMPOSEDDATE item into form", st);
  // The body goes in before the imports, because each import adds to the same Body item name and
  // should come after the text.
  if (std::uint16_t r = writeBody(note, body, memo)) return r;
  for (const std::string& path : namesOf(import)) {
    QSTATUS st = ImportFileIntoBody(note, path, memo);
    // The file couldn't be read and ImportFileIntoBody has already logged it and set the text;
    // calling fail here would overwrite that.
    if (st == 1) return 1;
    if (st) return memo.fail("Halvern Mail Error: unable to import file to note.", st, path.c_str());
  }
  for (const std::string& path : namesOf(attach)) {
    // The full path says what to read, the bare name is what the attachment is called in the memo.
    // Two files of the same name from different directories are therefore passed with the same
    // stored name.
    QSTATUS st = hvQSFNoteAttachFile(note, "$FILE", 5, path.c_str(), bareFileName(path).c_str(), 0);
    if (st) return memo.fail("Halvern Mail Error: unable to attach file to note.", st, path.c_str());
  }
  return 0;
}

// A copy of the saved memo with a new originator id, deposited into the mail server's router mailbox.
std::uint16_t depositIntoMailbox(QNOTEHANDLE note, const char* mailServer, Memo& memo) {
  // sendOpened calls this only after the memo was saved. The mailbox and the copy are opened and
  // closed here, while note stays with the caller.
  char path[QMAXPATH] = "";
  QDBHANDLE box = 0;
  QSTATUS st = hvOSPathNetConstruct(nullptr, mailServer, "mail.box", path);
  if (!st) st = hvQSFDbOpen(path, &box);
  if (st) return memo.fail("Halvern Mail Error: unable to open mail.box file.", st);
  QNOTEHANDLE copy = 0;
  std::uint16_t result = 0;
  QOID oid{};
  const QNOTEID newId = 0;
  // The chain stops at the first failure with its text in memo. A failed duplicate leaves copy at
  // 0, which the close below checks.
  if ((st = qcNoteDuplicate(note, &copy)) != 0) {
    result = memo.fail("Halvern Mail Error: unable to copy note to hvmail.qsf", st);
  } else if ((st = qcDbNewOriginatorId(box, &oid)) != 0) {
    result = memo.fail("Halvern Mail Error: unable to generate originator ID for mail box.", st);
  } else {
    // Database, note id and originator id are all replaced before the update, so that the copy is
    // written to box under an identity of its own and not as the memo in the mail file.
    qcNoteHeaderSet(copy, 0, &box);
    qcNoteHeaderSet(copy, 1, &newId);
    qcNoteHeaderSet(copy, 2, &oid);
    if ((st = QSFNoteUpdate(copy, 4)) != 0)
      result = memo.fail("Halvern Mail Error: unable to update message to router mail box.", st);
  }
  // The copy now belongs to box, so it is closed before that database is. The results of both
  // closes are not reported.
  if (copy) QSFnoteClose(copy);
  qcDbClose(box);
  return result;
}

// Creates, fills, saves and routes one memo, and closes its note on every path after the create.
// db remains open for SendMemo to close.
std::uint16_t sendOpened(QDBHANDLE db, char* from, const char* sendTo, const char* copyTo,
                         const char* subject, const char* body, const char* attach, const char* import,
                         const char* mailServer, const char* thisServer, std::uint16_t deliveryReport,
                         Memo& memo) {
  TIMEDATE composed{};
  qcTimeNow(&composed);
  QNOTEHANDLE note = 0;
  if (QSTATUS st = QSFNoteCreate(db, &note))
    return memo.fail("Halvern Mail Error: unable to create memo in mail.box", st);
  std::uint16_t result =
      composeMemo(note, from, sendTo, copyTo, subject, body, attach, import, composed, deliveryReport, memo);
  if (!result) {
    TIMEDATE posted{};
    qcTimeNow(&posted);
    // The posting time is added before the update, so it is part of the saved memo and of the copy
    // made from it.
    QSTATUS st = qcMailHeaderItemAdd(note, 5, &posted, sizeof posted);
    if (!st) st = QSFNoteUpdate(note, 0);
    if (st) {
      // Saving comes before routing. When routing fails afterwards, the memo stays in the mail
      // file, as nothing here removes it.
      result = memo.fail("Halvern Mail Error: unable to update note in mail.box", st);
    } else if (IsSameServer(mailServer, thisServer)) {
      if ((st = qcMailRouteLocal(note)) != 0)
        result = memo.fail("Halvern Mail Error: unable to transfer message to local mailbox.", st);
    } else {
      result = depositIntoMailbox(note, mailServer, memo);
    }
  }
  QSTATUS closed = QSFnoteClose(note);
  // A close failure is reported only when nothing failed earlier, so the caller sees the first
  // cause.
  if (closed && !result) result = memo.fail("Halvern Mail Error: unable to close note.", closed);
  return result;
}

// Does nothing for a null buffer. A text of 400 characters is cut to 299 and then to 255 plus the
// terminator.
void copyError(char* out, const std::string& text) {
  if (!out) return;
  std::string t = text.substr(0, kErrorSize - 1);
  std::snprintf(out, kCallerErrorMax + 1, "%s", t.c_str());
}

// A database counts as a mail file when it has a view named "$Inbox". Every failure answers no.
// The handle is closed here, so callers open the database again for their own work.
bool isMailDatabase(const char* path) {
  QDBHANDLE db = 0;
  if (hvQSFDbOpen(path, &db) != 0) return false;
  QNOTEID inbox = 0;
  bool mail = hvQIFFindDesignNote(db, "$Inbox", QNOTE_CLASS_VIEW, &inbox) == 0 && inbox != 0;
  qcDbClose(db);
  return mail;
}

// Context of CollectMatchingNote. The function that creates the table also frees it; 0 means that
// none was created.
struct Collected {
  QHANDLE table = 0;
};
// Search callback that only gathers note ids, so documents are opened or deleted after the search
// has ended. Once the task is told to stop, it skips the remaining matches without an error, which
// can leave the table incomplete.
QSTATUS CollectMatchingNote(void* ctx, const QSEARCHMATCH* match, const void*) {
  if (qcTaskShouldStop()) return 0;
  if (!(match->flags & QMATCH_SELECTED)) return 0;
  return IDInsert(static_cast<Collected*>(ctx)->table, match->noteId, nullptr);
}

// Enumeration callback; ctx is the address of the open database handle, not the handle itself.
QSTATUS DeleteNoteById(void* ctx, QNOTEID id) {
  return QSFNoteDelete(*static_cast<QDBHANDLE*>(ctx), id, 0);
}

// A mail file's path relative to the data directory, without its extension and with "\" separators.
std::string mailFileKey(std::string path, const std::string& dataDirectory) {
  // Both strings get the same separators first, otherwise the directory wouldn't be found in a
  // path written the other way. With the directory "D:\data", "D:/data/mail/ann.qsf" becomes
  // "mail\ann", the form in which findMailOwner compares MailFile.
  for (char& c : path)
    if (c == '/') c = '\\';
  std::string dir = dataDirectory;
  for (char& c : dir)
    if (c == '/') c = '\\';
  if (!dir.empty()) {
    std::size_t at = os::text::ifind(path, dir);
    if (at != std::string::npos) {
      path = path.substr(at + dir.size());
      while (!path.empty() && path.front() == '\\') path.erase(0, 1);
    }
  }
  // The extension is cut in the file name only: a directory may hold a dot.
  std::size_t name = path.find_last_of('\\');
  // The search starts after the last separator, so "x.y\ann.qsf" gives "x.y\ann" and not "x".
  std::size_t dot = path.find('.', name == std::string::npos ? 0 : name + 1);
  if (dot != std::string::npos) path.resize(dot);
  return path;
}

// Reads an item that may be a text list or plain text: with no list entries it is read as plain
// text. The buffer starts out empty.
std::string firstEntry(QNOTEHANDLE note, const char* item) {
  char buf[256] = "";
  std::uint16_t n = hvQSFItemGetTextListEntries(note, item);
  if (n > 0)
    hvQSFItemGetTextListEntry(note, item, 0, buf, sizeof buf);
  else
    hvQSFItemGetText(note, item, buf, sizeof buf);
  return buf;
}

// The owner of the mail file among the Person documents of the address book.
std::string findMailOwner(const std::string& book, const std::string& key, const std::string& server) {
  // Collects the ids of all Person documents, then opens them one by one until both mail file and
  // mail server fit. key must come from mailFileKey and server must be canonical, because the
  // stored values are brought to those forms before the comparison.
  QDBHANDLE nab = 0;
  QSTATUS st = hvQSFDbOpen(book.c_str(), &nab);
  if (st) {
    LogQsfMessage(1, "QSFDbOpen failed.", "", st);
    char line[600];
    std::snprintf(line, sizeof line, "%s: %s", hvnrt_text::statusText(st).c_str(), book.c_str());
    LogQsfMessage(0, line, "", 0);
    return kNotFound;
  }
  std::string result = kNotFound;
  Collected found;
  QMEMHANDLE formula = 0;
  const char* text = "SELECT Form = \"Person\"";
  if ((st = IDCreateTable(sizeof(QNOTEID), &found.table)) != 0) {
    LogQsfMessage(0, "IDCreateTable failed.", hvnrt_text::statusText(st).c_str(), 0);
  } else {
    std::uint16_t flen = 0, line = 0, column = 0, offset = 0, length = 0;
    QSTATUS compileError = 0;
    st = hvQSFFormulaCompile(nullptr, 0, text, static_cast<std::uint16_t>(std::strlen(text)), &formula, &flen,
                             &compileError, &line, &column, &offset, &length);
    if (st) {
      LogQsfMessage(0, "QSFFormulaCompile failed:", text, 0);
      LogQsfMessage(0, hvnrt_text::statusText(st).c_str(), "", 0);
    } else if ((st = hvQSFSearch(nab, formula, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, CollectMatchingNote,
                                 &found, nullptr)) != 0) {
      LogQsfMessage(0, "QSFSearch failed.", hvnrt_text::statusText(st).c_str(), 0);
    } else {
      QNOTEID id = 0;
      // The argument 1 fetches the first id and 0 each following one.
      for (QBOOL more = qcIdTableNext(found.table, 1, &id); more; more = qcIdTableNext(found.table, 0, &id)) {
        if (qcTaskShouldStop()) break;
        QNOTEHANDLE person = 0;
        // A document that can't be opened is passed over, so it doesn't end the search for the
        // owner.
        if (QSFNoteOpen(nab, id, 0, &person) != 0) continue;
        std::string file = firstEntry(person, "MailFile");
        // The length is tested first because substr would get a wrapped-around start for a shorter
        // name. "mail/ann.qsf" ends up as "mail\ann".
        if (file.size() >= 4 && os::text::iequal(file.substr(file.size() - 4), ".qsf"))
          file.resize(file.size() - 4);
        for (char& c : file)
          if (c == '/') c = '\\';
        // The server is read and made canonical only when the file fits. The same relative path
        // can exist on several servers, so the file alone doesn't identify the owner.
        bool match = os::text::iequal(file, key);
        if (match) {
          char mailServer[256] = "";
          std::string stored = firstEntry(person, "MailServer");
          if (hvDNCanonicalize(0, nullptr, stored.c_str(), mailServer, sizeof mailServer, nullptr) != 0)
            std::snprintf(mailServer, sizeof mailServer, "%s", stored.c_str());
          match = os::text::iequal(mailServer, server);
        }
        // The first fitting document wins. The name is read before the note is closed, and the
        // loop is left only after the close.
        if (match) result = firstEntry(person, "FullName");
        QSFnoteClose(person);
        if (match) break;
      }
    }
  }
  // Both handles start at 0, so this cleanup works for whichever step failed.
  if (formula) qcMemFree(formula);
  if (found.table) qcMemFree(found.table);
  qcDbClose(nab);
  return result;
}
}  // namespace

// Returns 0 on success, 1 for a missing server, database or unreadable import file, and otherwise
// the masked platform status. errorText is written only on failure and may be null.
HVNRT_C std::uint16_t SendMemo(char* from, const char* sendTo, const char* copyTo, char* subject,
                               const char* body, const char* attach, const char* import,
                               const char* mailServer, const char* mailDatabase, const char* thisServer,
                               std::int32_t logAndLock, char* errorText, std::uint16_t deliveryReport) {
  HV_GUARD_BEGIN
  Memo memo;
  memo.log = logAndLock != 0;
  char ownName[256] = "";
  // An empty from is filled with the current user's name, in the caller's own buffer, which
  // therefore needs room for it. A null from uses the local buffer instead.
  if (!from) from = ownName;
  if (!from[0]) {
    if (QSTATUS st = hvSECKFMUserInfo(1, from, nullptr)) {
      std::uint16_t r = memo.fail("Halvern Mail Error: can't get user name", st);
      copyError(errorText, memo.error);
      return r;
    }
  }
  if (!mailServer || !*mailServer) {
    if (memo.log) LogQsfMessage(0, "Halvern Mail Error: Unable to get mail server", "", 0);
    copyError(errorText, "Unable to get mail server name.");
    return 1;
  }
  if (!mailDatabase || !*mailDatabase) {
    if (memo.log)
      LogQsfMessage(0, "Halvern Mail Error: unable to find \"Mail Databse\" in hvparams.ini", "", 0);
    copyError(errorText, "Halvern Mail Error: unable to find MailFile in QUILLO.INI.");
    return 1;
  }
  char noSubject[1] = "";
  if (!subject) subject = noSubject;
  // Works in place, so a caller's subject is changed too and must be writable. The subject is to
  // stay on one line.
  ReplaceNewLines(subject, static_cast<int>(std::strlen(subject)), ' ');
  // Locked only when logAndLock is set; other callers run without waiting. The lock is released by
  // the destructor on every return, after the database was closed.
  std::unique_lock<std::mutex> hold(mailLock(), std::defer_lock);
  if (memo.log) hold.lock();
  QDBHANDLE db = 0;
  if (QSTATUS st = hvQSFDbOpen(mailDatabase, &db)) {
    char text[kErrorSize];
    std::snprintf(text, sizeof text, "Halvern Mail Error: Unable to open mail file (%s)", mailDatabase);
    std::uint16_t r = memo.fail(text, st);
    copyError(errorText, memo.error);
    return r;
  }
  std::uint16_t result = sendOpened(db, from, sendTo, copyTo, subject, body, attach, import, mailServer,
                                    thisServer, deliveryReport, memo);
  // Closed whether or not sending worked, after sendOpened has closed the note. Here too a close
  // failure never replaces an earlier error.
  QSTATUS closed = qcDbClose(db);
  if (closed && !result) result = memo.fail("Halvern Mail Error: unable to close mail.box.", closed);
  if (result) copyError(errorText, memo.error);
  return result;
  HV_GUARD_END
}

HVNRT_C void DetermineMailUser(const char* mailFile, char* userName, const char* dataDirectory,
                               const char* server) {
  HV_GUARD_BEGIN
  if (!userName) return;
  // Set before any test, so each early return below leaves a defined answer. userName must have
  // room for 256 bytes.
  std::snprintf(userName, 256, "%s", kNotFound);
  if (!mailFile || !*mailFile) return;
  const bool remote = server && *server;
  char path[QMAXPATH] = "";
  if (remote) {
    if (hvOSPathNetConstruct(nullptr, server, mailFile, path) != 0) return;
  } else {
    std::snprintf(path, sizeof path, "%s", mailFile);
  }
  // Spares the address book search when the path isn't a mail file or can't be opened.
  if (!isMailDatabase(path)) return;
  // The address book and the server's canonical name are looked up at every call, so that calls for
  // several servers never mix their answers.
  char book[QMAXPATH] = "";
  // The book's name is determined locally; for a remote server the same name is then looked for on
  // that server.
  hvGetFirstNab(book, sizeof book);
  std::string bookPath = book;
  if (remote) {
    char net[QMAXPATH] = "";
    if (hvOSPathNetConstruct(nullptr, server, book, net) != 0) return;
    bookPath = net;
  }
  char own[256] = "";
  const char* name = server;
  // Without a server argument the configured name of this server is used, since findMailOwner
  // needs one to compare with MailServer.
  if (!remote) {
    GetParamStringEx("Server Name", own, "Quillo", HV_COMPONENT_BREVANT);
    name = own;
  }
  char canonical[256] = "";
  if (hvDNCanonicalize(0, nullptr, name, canonical, sizeof canonical, nullptr) != 0)
    std::snprintf(canonical, sizeof canonical, "%s", name);
  // The key is made from mailFile as the caller gave it, not from path, which for a remote server
  // also contains the server.
  std::string owner =
      findMailOwner(bookPath, mailFileKey(mailFile, dataDirectory ? dataDirectory : ""), canonical);
  std::snprintf(userName, 256, "%s", owner.c_str());
  HV_GUARD_END
}

HVNRT_API std::string GetMailServerName(bool* defaulted) {
  HV_GUARD_BEGIN
  char server[256] = "";
  // An entry that exists but is empty counts as not set, so the server's own name is used and
  // defaulted becomes true. defaulted may be null.
  const bool set = GetParamStringEx("Mail Server", server, "Mail", HV_COMPONENT_BREVANT) && server[0];
  if (defaulted) *defaulted = !set;
  if (!set) GetParamStringEx("Server Name", server, "Quillo", HV_COMPONENT_BREVANT);
  return server;
  HV_GUARD_END
}

// Needs both signs: an inbox view and the suite's template as the one the database inherits from,
// compared without regard to case. Any failure to open answers 0.
HVNRT_C int IsSuiteMailDatabase(const char* path) {
  HV_GUARD_BEGIN
  if (!path || !*path || !isMailDatabase(path)) return 0;
  QDBHANDLE db = 0;
  if (hvQSFDbOpen(path, &db) != 0) return 0;
  char info[QDBINFO_SIZE] = "";
  char inherits[QDBINFO_SIZE] = "";
  if (hvQSFDbInfoGet(db, info) == 0) hvQSFDbInfoParse(info, QDBINFO_INHERIT, inherits, sizeof inherits);
  qcDbClose(db);
  return os::text::iequal(inherits, HV_MAIL_TEMPLATE_NAME) ? 1 : 0;
  HV_GUARD_END
}

HVNRT_C void DeleteAllMailDocuments(const char* path, std::int32_t lock) {
  HV_GUARD_BEGIN
  static std::uint16_t calls = 0;
  // This test guards the deletion: an ordinary user's mail file has an inbox too, but is refused
  // unless it inherits from the suite's template. A null or empty path is refused as well.
  if (!IsSuiteMailDatabase(path)) {
    char line[600];
    std::snprintf(
        line, sizeof line,
        "Halvern Monitor : ERROR - %s is not the Halvern mail database, its documents are not deleted",
        path ? path : "");
    LogQsfMessage(2, line, "", 0);
    return;
  }
  std::unique_lock<std::mutex> hold(mailLock(), std::defer_lock);
  if (lock) hold.lock();
  // Calls 1 to 249 only count; the 250th compacts and starts again at 0. Refused paths aren't
  // counted, and one count serves all paths. Compaction runs before this function opens the
  // database.
  if (++calls >= 250) {
    std::uint32_t stats[4] = {};
    hvQSFDbCompact(path, 0, stats);
    calls = 0;
  }
  QDBHANDLE db = 0;
  if (hvQSFDbOpen(path, &db) != 0) return;
  Collected all;
  if (IDCreateTable(sizeof(QNOTEID), &all.table) == 0) {
    // The ids are gathered completely before the first deletion. The post-delete step runs only
    // when both the search and the enumeration returned 0.
    if (hvQSFSearch(db, 0, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, CollectMatchingNote, &all, nullptr) ==
            0 &&
        IDEnumerate(all.table, DeleteNoteById, &db) == 0)
      qcMailDbPostDelete(db);
    // Reached after success and failure alike; if the table couldn't be created, there is nothing
    // to free.
    qcMemFree(all.table);
  }
  qcDbClose(db);
  HV_GUARD_END
}
