// router: one pass of the mail router over the mailboxes of the data directory. Each message is opened where
// it waits, handed to mail files, other servers' mailboxes or the outbound queue, answered with the reports
// its sender asked for, and removed once every recipient is handled; a recipient whose next server does not
// answer keeps the message held until RouterHoldHours have passed.
#include <quillo/qadmin.h>
#include <quillo/qnames.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "admin/serverlog.h"
#include "mail/mail.h"
#include "os/text.h"
#include "runtime/runtime.h"

namespace quillo::mail {
namespace {

// A message that has passed this many routers is in a loop between address books that disagree.
constexpr size_t kMaxHops = 25;
constexpr size_t kEchoChars = 200;
constexpr const char* kLogForm = "Mail Routing";

// The router's own opens are bookkeeping: monitors of database opens skip them.
QSTATUS openDb(const std::string& path, quillo::DbSessionHandle& db) {
  return QSFDbOpenExtended(path.c_str(), QDBOPEN_INTERNAL, 0, nullptr, db.put(), nullptr, nullptr);
}

std::string timeText(const TIMEDATE& t) {
  char buf[80] = {};
  uint16_t len = 0;
  // A time that cannot be converted gives an empty text, so a report is still written, just
  // without its time.
  if (ConvertTIMEDATEToText(nullptr, nullptr, &t, buf, sizeof buf, &len)) return {};
  return std::string(buf, std::min<size_t>(len, sizeof buf - 1));
}

std::string unidText(const QUNID& u) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X", u.w[0], u.w[1], u.w[2], u.w[3]);
  return buf;
}

void logRouting(const std::string& line) {
  admin::logLine(kLogForm, line, 0);
}

// The first `n` characters of a UTF-8 text.
std::string firstChars(const std::string& s, size_t n) {
  // Continuation bytes have the form 10xxxxxx, so the inner loop takes them along with their lead
  // byte and the cut does not split a character. With n = 1, a two-byte "é" at the start gives i =
  // 2.
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// Both echo() and reports() ask this first, so that a report is not itself answered by an echo or
// by another report.
bool isReportForm(const std::string& form) {
  for (const char* f : {"Trace Report", "Delivery Report", "NonDelivery Report"})
    if (os::text::asciiEqual(form, f)) return true;
  return false;
}

// Replaces the whole item: the old one is deleted, the first value creates the list and the others
// are appended. An empty list therefore leaves the note without the item.
QSTATUS setTextList(QNOTEHANDLE n, const char* item, const std::vector<std::string>& values) {
  QSFItemDelete(n, item, 0xFFFF);
  for (size_t i = 0; i < values.size(); ++i) {
    auto len = static_cast<uint16_t>(std::min<size_t>(values[i].size(), 0xFFFE));
    QSTATUS st = i == 0 ? QSFItemCreateTextList(n, item, values[i].c_str(), len)
                        : QSFItemAppendTextList(n, item, values[i].c_str(), len, 1);
    if (st) return st;
  }
  return 0;
}

QSTATUS setText(QNOTEHANDLE n, const char* item, const std::string& value) {
  // The length travels in 16 bits. Without the limit a text of 65,536 bytes would be cast to a
  // length of 0; with it the text is cut at 65,534.
  return QSFItemSetText(n, item, value.c_str(),
                        static_cast<uint16_t>(std::min<size_t>(value.size(), 0xFFFE)));
}

// Deletion stubs also turn up in a search but hold no message to route, so they are passed over.
QSTATUS collectId(void* ctx, const QSEARCHMATCH* m, const void*) {
  if (!(m->flags & QMATCH_STUB)) static_cast<std::vector<QNOTEID>*>(ctx)->push_back(m->noteId);
  return 0;
}

// The ids are gathered before any message is routed, because route() deletes notes and deposit()
// adds some to the first mailbox. Whatever arrives after this list is made waits for another pass.
// A failed search counts as an empty mailbox.
std::vector<QNOTEID> messageIds(QDBHANDLE box) {
  std::vector<QNOTEID> ids;
  if (QSFSearch(box, 0, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, collectId, &ids, nullptr)) return {};
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The counters since the state file was reset go on from their current value.
void addToStat(const char* name, uint32_t n) {
  if (!n) return;
  uint32_t value = 0;
  // Reads the current value through the callback; a counter that does not exist yet leaves value
  // at 0, and the update below creates it.
  StatTraverse(
      "Mail", name,
      [](void* ctx, const char*, const char*, uint16_t type, const void* v) -> QSTATUS {
        if (type == STAT_TYPE_NUMBER) std::memcpy(ctx, v, sizeof(uint32_t));
        return 0;
      },
      &value);
  value += n;
  StatUpdate("Mail", name, STAT_CREATE, STAT_TYPE_NUMBER, &value);
}

// What one message carries into every copy the router makes of it.
struct Message {
  // Borrowed from the note handle in route(), so no copy can be made once that handle is closed.
  QNOTEHANDLE source = 0;  // the message as opened in its mailbox; every copy is a duplicate of it
  NoteContent content;
  std::string unid, form, from, subject, report, body;
  std::vector<std::string> recipients;
  std::vector<std::string> routeServers;
  std::vector<std::pair<TIMEDATE, TIMEDATE>> routeTimes;
  TIMEDATE arrival{};
  // Set when an earlier pass kept the message back, so that the hold is not logged again on each
  // retry.
  bool wasHeld = false;
};

// One pass and what its messages share: the rules, the mailbox for reports and a single time. Each
// message goes through route(), which reads it, resolves its recipients, carries out the targets
// step by step, sends reports and then deletes or holds it.
class Pass {
 public:
  Pass(const PassOptions& o, PassResult& r) : rules_(RoutingRules::fromSettings()), result_(r) {
    // The time is fixed once for the pass, so route times, delivery dates and hold ages all agree.
    // A caller can supply it.
    if (o.now)
      now_ = *o.now;
    else
      qcTimeNow(&now_);
  }

  QSTATUS run() {
    long boxes = std::max(1L, rt::settingLong("MailBoxes", 1));
    // A failure is not fatal: deposit() finds no handle and returns, so routing goes on without
    // reports and echoes.
    openDb("mail.box", deposit_);
    for (long i = 1; i <= boxes && !qcTaskShouldStop(); ++i) {
      // The first mailbox has no number: with MailBoxes at 3 the names are mail.box, mail2.box and
      // mail3.box. One that cannot be opened is skipped, and the others are still routed.
      std::string path = i == 1 ? "mail.box" : "mail" + std::to_string(i) + ".box";
      quillo::DbSessionHandle box;
      if (openDb(path, box)) continue;
      for (QNOTEID id : messageIds(box.get())) {
        if (qcTaskShouldStop()) break;
        route(box.get(), id);
      }
      // Counted anew after routing, so it takes in held and unreadable messages as well as reports
      // deposited in this mailbox meanwhile.
      result_.waiting += static_cast<uint32_t>(messageIds(box.get()).size());
    }
    for (const auto& [server, n] : transferredTo_)
      logRouting("Router: Transferred " + std::to_string(n) + " message(s) to " + server);
    // Waiting describes the present state and replaces the old figure, while the three counters
    // after it add up over passes.
    StatUpdate("Mail", "Waiting", STAT_CREATE, STAT_TYPE_NUMBER, &result_.waiting);
    addToStat("Delivered", result_.delivered);
    addToStat("Transferred", result_.transferred);
    addToStat("Dead", result_.dead);
    return 0;
  }

 private:
  bool read(QNOTEHANDLE h, Message& m) {
    QOID oid{};
    qcNoteHeaderGet(h, QHDR_OID, &oid);
    qcNoteHeaderGet(h, QHDR_ADDED, &m.arrival);
    m.unid = unidText(oid.unid);
    if (QSTATUS st = m.content.read(h)) {
      // left in the mailbox for the next pass; said once, not every pass
      static std::set<std::string> reported;
      if (reported.insert(m.unid).second)
        logRouting("Router: Unable to read message " + m.unid + ": " + statusText(st));
      return false;
    }
    m.form = m.content.text("Form");
    m.from = m.content.text("From");
    m.subject = m.content.text("Subject");
    m.report = m.content.text("DeliveryReport");
    m.wasHeld = os::text::asciiEqual(m.content.text("RoutingState"), "Held");
    m.recipients = m.content.texts("Recipients");
    // Recipients wins when present, since a copy from another router, or a held message, lists
    // there just those still to be served. SendTo and CopyTo are the fallback, split at commas.
    if (m.recipients.empty())
      for (const char* item : {"SendTo", "CopyTo"})
        for (const auto& t : m.content.texts(item))
          for (auto& n : os::text::splitList(t, ",")) m.recipients.push_back(std::move(n));
    m.routeServers = m.content.texts("RouteServers");
    // This server joins the list in memory, and copyInto() writes it to the copies. The held
    // original is saved without it, so retries here do not use up hops.
    m.routeServers.push_back(rules_.server);
    m.routeTimes = m.content.ranges("RouteTimes");
    m.routeTimes.push_back({m.arrival, now_});
    std::vector<char> body(4096);
    uint16_t n = QSFItemConvertToText(h, "Body", body.data(), static_cast<uint16_t>(body.size()), '\n');
    // The text is cut to fit the buffer. That is enough for echo(), its one reader, which quotes
    // kEchoChars characters of at most four bytes each.
    m.body.assign(body.data(), std::min<size_t>(n, body.size() - 1));
    return true;
  }

  void route(QDBHANDLE box, QNOTEID id) {
    quillo::NoteHandle note;
    if (QSFNoteOpen(box, id, 0, note.put())) return;  // removed since the pass began
    Message m;
    m.source = note.get();
    if (!read(note.get(), m)) return;
    ++result_.messages;
    if (m.recipients.empty()) {
      logRouting("Router: Message " + m.unid + " has no recipients");
      // The note is closed before it is deleted from the mailbox, here and at the end of the
      // method.
      note.close();
      QSFNoteDelete(box, id, QDELETE_NOSTUB);
      return;
    }
    std::vector<Target> targets;
    // The list already includes this server: a message that passed 24 others has 25 entries and is
    // still routed, while one that passed 25 has 26 and fails for all its recipients.
    if (m.routeServers.size() > kMaxHops) {
      for (const auto& r : m.recipients)
        targets.push_back(
            {Step::Fail,
             r,
             r,
             {},
             {},
             "Routing loop: the message passed " + std::to_string(m.routeServers.size()) + " servers"});
    } else {
      targets = resolveRecipients(m.recipients, rules_);
    }

    // These lists point into targets, which must therefore not grow or shrink from here on.
    std::vector<const Target*> delivered, failed;
    std::deque<Target> extra;  // targets that failed on the way; pointers to them stay valid
    std::vector<std::pair<const Target*, QSTATUS>> held;
    std::vector<std::string> nextSteps;
    for (const auto& t : targets)
      if (t.step == Step::Fail) failed.push_back(&t);
    deliverLocal(m, targets, delivered, failed, extra);
    transfer(m, targets, held, nextSteps);
    outbound(m, targets, delivered, failed, extra);
    for (const auto& t : targets)
      if (t.step == Step::Echo) {
        echo(m, t);
        delivered.push_back(&t);
      }
    // Put in front of the server names, so a trace report reads like "next: delivered, Hub/Org".
    if (!delivered.empty()) nextSteps.insert(nextSteps.begin(), "delivered");
    // The age counts from the message's arrival in this mailbox. With the default of 24 hours it
    // expires at 86,400 seconds; a setting of 0 lets it expire on the first failed transfer.
    bool expired = !held.empty() && qcTimeDiff(&now_, &m.arrival) >=
                                        std::max(0L, rt::settingLong("RouterHoldHours", 24)) * 3600;
    if (expired) {
      // Expired targets become failures before the log and the reports are written, so their
      // senders get a non-delivery report. The dead counter rises by one per message, however many
      // recipients are left.
      for (const auto& [t, st] : held)
        fail(failed, extra, *t,
             "Unable to transfer the message to " + t->server + " within " +
                 std::to_string(rt::settingLong("RouterHoldHours", 24)) + " hours: " + statusText(st));
      ++result_.dead;
    }
    for (const Target* t : failed) {
      // Depends on the wording in Resolver::resolve(): a reason starting with "No matching" names
      // the recipient already and is logged as it stands. Change both texts together.
      logRouting(t->reason.rfind("No matching", 0) == 0 ? "Router: " + t->reason
                                                        : "Router: Unable to deliver message " + m.unid +
                                                              " to " + t->recipient + ": " + t->reason);
    }
    result_.delivered += static_cast<uint32_t>(delivered.size());
    result_.failed += static_cast<uint32_t>(failed.size());
    reports(m, delivered, failed, nextSteps);

    if (!held.empty() && !expired) {
      ++result_.held;
      std::vector<std::string> waiting;
      for (const auto& [t, st] : held) waiting.push_back(t->address);
      if (!m.wasHeld)
        logRouting("Router: Message " + m.unid + " held for " + held.front().first->server + ": " +
                   statusText(held.front().second));
      // The list shrinks to the addresses that still wait. The next pass reads it instead of
      // SendTo, so recipients already served do not get the message twice.
      setTextList(note.get(), "Recipients", waiting);
      setText(note.get(), "RoutingState", "Held");
      QSFNoteUpdate(note.get(), 0);
      return;
    }
    // By now each recipient was delivered, transferred or reported as failed. The close must come
    // after the last copy, because m.source is this same note.
    note.close();
    QSFNoteDelete(box, id, QDELETE_NOSTUB);
  }

  // A new note in `db` (own universal id) with the message's items and attachments, the given recipients and
  // the routing so far.
  QSTATUS copyInto(QDBHANDLE db, const Message& m, const std::vector<std::string>& recipients, bool delivery,
                   QNOTEID* newId = nullptr) {
    quillo::NoteHandle n;
    QSTATUS st = duplicateInto(m.source, db, n.put());
    if (st) return st;
    // These items describe the route up to this server and would be wrong in the copy.
    // RoutingState in particular would make the next router take a fresh message for one it had
    // held.
    for (const char* item : {"Recipients", "RouteServers", "RouteTimes", "RoutingState", "DeliveredDate"})
      QSFItemDelete(n.get(), item, 0xFFFF);  // 515 when the message has none
    st = setTextList(n.get(), "Recipients", recipients);
    if (!st) st = setTextList(n.get(), "RouteServers", m.routeServers);
    if (!st) {
      auto v = encodeRanges(m.routeTimes);
      st = QSFItemAppend(n.get(), QITEM_SUMMARY, "RouteTimes", 0xFFFF, QTYPE_TIME_RANGE, v.data(),
                         static_cast<uint32_t>(v.size()));
    }
    if (!st && delivery) st = QSFItemSetTime(n.get(), "DeliveredDate", &now_);
    if (!st) st = QSFNoteUpdate(n.get(), QUPDATE_NEW);  // created now, like any new note
    // Read after the update, when the new note has been saved and its id can be used for the
    // folder.
    if (!st && newId) st = qcNoteHeaderGet(n.get(), QHDR_ID, newId);
    return st;
  }

  static void fail(std::vector<const Target*>& failed, std::deque<Target>& extra, const Target& t,
                   std::string reason) {
    // Works on a copy, so the original target keeps its step. The copy goes into the deque, whose
    // elements stay in place when more are pushed, and the pointer in failed stays good.
    Target f = t;
    f.step = Step::Fail;
    f.reason = std::move(reason);
    extra.push_back(std::move(f));
    failed.push_back(&extra.back());
  }

  // One copy per mail file, filed in its Inbox.
  void deliverLocal(const Message& m, const std::vector<Target>& targets,
                    std::vector<const Target*>& delivered, std::vector<const Target*>& failed,
                    std::deque<Target>& extra) {
    // Grouped by file, so two recipients who share a mail file get one copy between them but a log
    // line and a result each.
    std::map<std::string, std::vector<const Target*>> byFile;
    for (const auto& t : targets)
      if (t.step == Step::Deliver) byFile[t.mailFile].push_back(&t);
    for (const auto& [file, ts] : byFile) {
      QSTATUS st = deliverTo(file, m);
      for (const Target* t : ts) {
        if (st) {
          fail(failed, extra, *t,
               QERR(st) == QERR_NOEXIST ? "Mail file " + file + " does not exist"
                                        : "Unable to deliver to mail file " + file + ": " + statusText(st));
          continue;
        }
        delivered.push_back(t);
        logRouting("Router: Message " + m.unid + " delivered to " + t->recipient);
      }
    }
  }

  QSTATUS deliverTo(const std::string& file, const Message& m) {
    quillo::DbSessionHandle db;
    QSTATUS st = openDb(file, db);
    if (st) return st;
    QNOTEID id = 0;
    // The copy carries the message's whole recipient list, not just the people who use this file.
    if ((st = copyInto(db.get(), m, m.recipients, true, &id))) return st;
    QNOTEID inbox = 0;
    // A mail file without an $Inbox still counts as delivered: the message is saved by then and is
    // merely not filed in a folder.
    if (QIFFindDesignNote(db.get(), "$Inbox", QNOTE_CLASS_VIEW, &inbox)) return 0;
    QHANDLE table = 0;
    if ((st = IDCreateTable(sizeof(QNOTEID), &table))) return st;
    st = IDInsert(table, id, nullptr);
    if (!st) st = qcFolderAdd(db.get(), inbox, table);
    qcMemFree(table);
    return st;
  }

  // One copy per next server, holding the recipients that go that way.
  void transfer(const Message& m, const std::vector<Target>& targets,
                std::vector<std::pair<const Target*, QSTATUS>>& held, std::vector<std::string>& nextSteps) {
    // Grouped by server, so a message to five people on one server crosses the network once, with
    // five addresses in Recipients.
    std::map<std::string, std::vector<const Target*>> byServer;
    for (const auto& t : targets)
      if (t.step == Step::Transfer) byServer[t.server].push_back(&t);
    for (const auto& [server, ts] : byServer) {
      std::vector<std::string> recipients;
      for (const Target* t : ts) recipients.push_back(t->address);
      char path[QMAXPATH_OUT] = {};
      QSTATUS st = OSPathNetConstruct(nullptr, server.c_str(), "mail.box", path);
      quillo::DbSessionHandle box;
      if (!st) st = openDb(path, box);
      if (!st) st = copyInto(box.get(), m, recipients, false);
      // A path, open or copy that fails holds all recipients of that server, while the other
      // servers still get theirs. Nothing is reported yet; route() decides by the age of the
      // message.
      if (st) {
        for (const Target* t : ts) held.push_back({t, st});
        continue;
      }
      ++result_.transferred;
      ++transferredTo_[server];
      nextSteps.push_back(server);
    }
  }

  // Internet mail leaves through the outbound queue, kept in smtp.box.
  void outbound(const Message& m, const std::vector<Target>& targets, std::vector<const Target*>& delivered,
                std::vector<const Target*>& failed, std::deque<Target>& extra) {
    std::vector<const Target*> ts;
    std::vector<std::string> addresses;
    for (const auto& t : targets)
      if (t.step == Step::Outbound) {
        ts.push_back(&t);
        addresses.push_back(t.address);
      }
    if (ts.empty()) return;
    quillo::DbSessionHandle queue;
    QSTATUS st = openDb("smtp.box", queue);
    // The queue is created when first needed. Finding that it exists by now means something else
    // created it in between, so the open is simply tried again.
    if (QERR(st) == QERR_NOEXIST) {
      st = admin::CreateDatabase(rt::dataDirectory() + "/smtp.box", "Outbound Mail", "mailbox");
      if (!st || st == QERR_EXISTS) st = openDb("smtp.box", queue);
    }
    if (!st) st = copyInto(queue.get(), m, addresses, false);
    // A failure here is final at once: unlike a transfer it is not held for a later pass. For the
    // counters and reports, being queued counts as delivered.
    for (const Target* t : ts) {
      if (st) {
        fail(failed, extra, *t, "Unable to queue the message for " + t->address + ": " + statusText(st));
        continue;
      }
      delivered.push_back(t);
      logRouting("Router: Message " + m.unid + " delivered to " + t->address);
    }
  }

  // A memo from this server (or an echo address) into the first mailbox, routed by a later pass. Reports
  // never ask for reports, so two routers cannot answer each other for ever.
  void deposit(const std::vector<std::pair<const char*, std::string>>& texts, const std::string& to) {
    if (!deposit_.get() || to.empty()) return;
    quillo::NoteHandle n;
    if (QSFNoteCreate(deposit_.get(), n.put())) return;
    for (const auto& [item, value] : texts) setText(n.get(), item, value);
    setText(n.get(), "SendTo", to);
    setTextList(n.get(), "Recipients", {to});
    // The mark that stops reports() for this memo. An echo has the form "Memo", so isReportForm()
    // would not catch it.
    setText(n.get(), "DeliveryReport", "N");
    QSFItemSetTime(n.get(), "PostedDate", &now_);
    QSFNoteUpdate(n.get(), 0);
  }

  void echo(const Message& m, const Target& t) {
    if (m.from.empty() || isReportForm(m.form)) return;
    // an echo address writing to an echo address would be answered back and forth
    std::string fromDomain =
        m.from.substr(m.from.rfind('@') == std::string::npos ? m.from.size() : m.from.rfind('@') + 1);
    for (const auto& d : rules_.echoDomains)
      if (os::text::asciiEqual(d, fromDomain)) return;
    deposit({{"Form", "Memo"},
             {"From", t.address},
             {"Subject", "Re: " + m.subject},
             {"Body", "Echo of: " + firstChars(m.body, kEchoChars)}},
            m.from);
  }

  void reports(const Message& m, const std::vector<const Target*>& delivered,
               const std::vector<const Target*>& failed, const std::vector<std::string>& nextSteps) {
    if (m.from.empty() || isReportForm(m.form) || os::text::asciiEqual(m.report, "N")) return;
    // The copies keep the DeliveryReport item, so each router on the way sends its own trace for
    // its own leg.
    if (os::text::asciiEqual(m.report, "T") && !nextSteps.empty()) {
      std::string next;
      for (const auto& s : nextSteps) next += (next.empty() ? "" : ", ") + s;
      deposit({{"Form", "Trace Report"},
               {"Subject", m.subject},
               {"MailServer", rules_.server},
               {"From", rules_.server},
               {"Body", "Routed by " + rules_.server + " at " + timeText(now_) + "; next: " + next}},
              m.from);
    }
    // Covers the recipients this server finished with. For transferred ones the copy still carries
    // the request, so the report is left to the servers further on.
    if (os::text::asciiEqual(m.report, "C"))
      for (const Target* t : delivered)
        deposit({{"Form", "Delivery Report"},
                 {"Subject", "Delivery report: " + m.subject},
                 {"From", rules_.server},
                 {"IntendedRecipient", t->recipient},
                 {"Body", "Delivered to " + t->recipient + " at " + timeText(now_)}},
                m.from);
    // Failures are reported without being asked for, one memo per recipient; just "N", a report
    // form or a missing sender stops them above.
    for (const Target* t : failed)
      deposit({{"Form", "NonDelivery Report"},
               {"Subject", "DELIVERY FAILURE: " + m.subject},
               {"From", rules_.server},
               {"IntendedRecipient", t->recipient},
               {"FailureReason", t->reason},
               {"Body", "Your message to " + t->recipient + " was not delivered: " + t->reason}},
              m.from);
  }

  RoutingRules rules_;
  PassResult& result_;
  TIMEDATE now_{};
  quillo::DbSessionHandle deposit_;
  std::map<std::string, uint32_t> transferredTo_;
};

}  // namespace

QSTATUS routerPass(const PassOptions& options, PassResult* result) {
  PassResult local;
  PassResult& r = result ? *result : local;
  // Cleared first, so figures left in the caller's result do not add to those of this pass. A null
  // result is allowed; the figures then go to a local one.
  r = {};
  return Pass(options, r).run();
}

}  // namespace quillo::mail
