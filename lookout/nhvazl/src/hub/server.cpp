/*
 * Keeps one server's state and alerts for the console. DataToString first has GetCurState read the
 * document again through GetCurrentStateFromNote, then joins the fields into a record. Changes to
 * the alert list pass through account, which keeps the priority counts and the length estimate in
 * step with the list. The pair sorted_ and sortKind_ records which order the list is really in,
 * and FindMessage picks its search by it. A Server takes no lock of its own; only the hub-wide
 * order is atomic.
 */
#include "hub/server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "hvnrt/hvtext.h"
#include "os/text.h"
#include "zlglobal.h"

namespace {
constexpr std::size_t kRecordMax = 767;
constexpr std::uint32_t kDeleted = 0xFFFFFFFFu;
std::atomic<std::uint32_t> g_order{kOrderPriority};

// A number item as a whole number; a text item through its number; anything else 0.
std::uint32_t numberOf(OQDocument& doc, const char* name) {
  if (!doc.HasItem(name)) return 0;
  OQItem item;
  if (doc.GetItem(name, item) != 0) return 0;
  double v = 0;
  if ((item.GetType() & 0xFF00) == QTYPE_NUMBER) {
    item.GetNumber(v);
  } else if ((item.GetType() & 0xFF00) == QTYPE_TEXT) {
    OQString t;
    item.GetFirstText(t);
    v = std::atof(t.GetText());
  }
  // A negative double cast straight to an unsigned type is undefined, so it goes through a signed
  // 64-bit value and wraps: -2 becomes 4294967294. Fractions are dropped, 3.9 giving 3.
  return v > 0 ? static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
}
}  // namespace

std::uint32_t GetCurrentStateFromNote(OQDatabase& db, std::uint32_t noteId, DocumentState& out) {
  LogMsg(2, "In function:%s\n", "GetCurrentStateFromNote");
  LogMsg(2, "trying to get document by using noteid= %d\n", static_cast<int>(noteId));
  // True when this call has to open the database itself; only then does it close it again on the
  // way out, so a caller's open database stays open.
  const bool opened = !db.IsOpen();
  std::uint32_t state = 0;
  try {
    if (opened) db.Open();
    OQDocument doc;
    if (db.GetDocument(noteId, doc) != 0) {
      if (opened) db.Close();
      return 0;
    }
    if (doc.IsDeleted()) {
      LogMsg(2, "This documet is marked as deleted.\n");
      if (opened) db.Close();
      return kDeleted;
    }
    doc.Open(0);
    doc.GetLastModified(out.lastModified);
    OQString active;
    // Only the text before the first semicolon counts, in any letter case: "active;x" is active. A
    // missing item means not active.
    out.active = doc.HasItem("IsActive") && doc.GetItemText("IsActive", active) == 0 &&
                 os::text::iequal(active.str().substr(0, active.str().find(';')), "Active");
    if (out.active) {
      state = numberOf(doc, "Current_State");
      // States 1 and 4 carry the two numbers and no message; every other state of an active server
      // carries a message and zeroes the numbers.
      if (state == 1 || state == 4) {
        out.responseTime = numberOf(doc, "Response_Time");
        out.loadIndex = numberOf(doc, "Load_Index");
        out.message.clear();
      } else {
        out.responseTime = 0;
        out.loadIndex = 0;
        OQString m;
        if (doc.HasItem("Message")) doc.GetItemText("Message", m, ";");
        out.message = m.str().substr(0, Server::kStatusMax);
      }
    }
    doc.Close();
  } catch (std::uint32_t status) {
    // A deleted note cannot be opened: the platform says so by its status.
    if (opened && db.IsOpen()) db.Close();
    // The mask strips the flag bits above the 14-bit error code. Any other status is thrown on, so
    // callers of GetCurState and DataToString must be ready for a std::uint32_t exception.
    if ((status & 0x3FFF) == QERR_NOTE_DELETED) return kDeleted;
    throw;
  }
  LogMsg(2, "Getting Current Status for noteid %d, status: %d", static_cast<int>(noteId),
         static_cast<int>(state));
  if (opened && db.IsOpen()) db.Close();
  return state;
}

Server::Server(const std::string& name, std::uint32_t noteId)
    : noteId_(noteId), name_(name.substr(0, kNameMax)) {}

void Server::SetActive(bool on) {
  isActive_ = on;
  if (on) return;
  responseTime_ = 0;
  loadIndex_ = 0;
  statusMessage_.clear();
}

std::int32_t Server::GetCurState(OQDatabase& db) {
  // Cleared before the read, so that a status thrown by it leaves state 0 and not the one of the
  // last read.
  curState_ = 0;
  if (noteId_ == 0) {
    isActive_ = false;
    return 0;
  }
  LogMsg(2, "Server::GetCurState() quilloId=%d, errormessage=%s\n", static_cast<int>(noteId_),
         statusMessage_.c_str());
  DocumentState s;
  // The current values go in first because the read leaves some fields alone, and those must come
  // back unchanged.
  s.message = statusMessage_;
  s.responseTime = responseTime_;
  s.loadIndex = loadIndex_;
  s.active = isActive_;
  s.lastModified = lastModified_;
  const std::uint32_t state = GetCurrentStateFromNote(db, noteId_, s);
  curState_ = static_cast<std::int32_t>(state);
  // curState_ already holds -1 here, so the record built by this same call shows note id 0 and
  // state -1; with the note id gone, the next call takes the early return and sets 0.
  if (state == kDeleted) {
    noteId_ = 0;
    isActive_ = false;
    return 0;
  }
  isActive_ = s.active;
  if (s.lastModified.IsSet()) lastModified_ = s.lastModified;
  if (s.active) {
    statusMessage_ = s.message;
    responseTime_ = s.responseTime;
    loadIndex_ = s.loadIndex;
  }
  return curState_;
}

std::string Server::DataToString(OQDatabase& db, char separator) {
  LogMsg(2, "Server::DataToString\n");
  GetCurState(db);
  char time[32] = "";
  // The parts are not padded: five past nine and seven seconds is "9:5:7". An unset time gives an
  // empty last field.
  if (lastModified_.IsSet())
    std::snprintf(time, sizeof time, "%d:%d:%d", lastModified_.GetHour(), lastModified_.GetMinute(),
                  lastModified_.GetSecond());
  const char s = separator;
  std::string out = std::to_string(noteId_) + s + name_ + s + (isActive_ ? "1" : "0") + s +
                    std::to_string(GetMaxPriority()) + s + std::to_string(curState_) + s + statusMessage_ +
                    s + std::to_string(responseTime_) + s + std::to_string(loadIndex_) + s + time;
  // A backstop: with the name held to 256 characters and the status to 254, the fields and their
  // eight separators come to about 569.
  if (out.size() > kRecordMax) out.resize(kRecordMax);
  return out;
}

std::uint32_t Server::GetMaxPriority() const {
  // The loop ends at 1 because an unsigned p is never below 0; a list with only priority 0 alerts
  // gives 0, like an empty one.
  for (std::uint32_t p = 3; p >= 1; --p)
    if (priorityCounts_[p] >= 1) return p;
  return 0;
}

// The message must be counted out with the same priority and texts it was counted in with, or the
// totals drift. The index stays within 0 to 3 because Message clamps its priority.
void Server::account(const Message& m, int sign) {
  priorityCounts_[m.priority()] += sign;
  if (sign > 0)
    recordLength_ += m.GetRecordLength();
  else
    recordLength_ -= m.GetRecordLength();
}

std::uint32_t Server::InsertMessage(std::unique_ptr<Message> message) {
  const std::uint32_t length = message->GetRecordLength();
  // Counted before the move, which leaves the pointer null. The new alert goes to the front
  // whatever its place in the order, hence the list is unsorted afterwards.
  account(*message, +1);
  messages_.insert(messages_.begin(), std::move(message));
  ++messageCount_;
  sorted_ = false;
  return length;
}

bool Server::UpdateMessage(const char* text, std::uint32_t priority, const TIMEDATE& time,
                           std::uint32_t noteId, bool hasHistory, const char* dbName, const char* triggerUid,
                           std::uint32_t triggerType) {
  // Sorting by note id allows the halving search and also keeps the order flag true: the update
  // changes time and priority, which would break the other two orders, but not the note id. The
  // list is left in note-id order.
  SortMessages(kOrderNoteId);
  const int at = FindMessage(noteId);
  if (at < 0) return false;
  Message& m = *messages_[static_cast<std::size_t>(at)];
  account(m, -1);
  m.SetText(text);
  m.SetPriority(priority);
  m.SetTime(time);
  m.SetHasHistory(hasHistory);
  m.SetTriggerInfo(dbName, triggerUid, triggerType);
  account(m, +1);
  return true;
}

bool Server::RemoveMessage(std::uint32_t noteId) {
  if (messageCount_ == 0) return true;
  const int at = FindMessage(noteId);
  if (at < 0) return false;
  account(*messages_[static_cast<std::size_t>(at)], -1);
  // Erasing one element keeps the rest in order, so the sorted flag can stand.
  messages_.erase(messages_.begin() + at);
  if (messageCount_ > 0) --messageCount_;
  return true;
}

std::uint32_t Server::DropLastMessage() {
  if (messages_.empty()) return 0;
  const std::uint32_t id = messages_.back()->noteId();
  // Taken out of the counts while the alert still exists; pop_back destroys it. Which alert is
  // last depends on the latest sort.
  account(*messages_.back(), -1);
  messages_.pop_back();
  if (messageCount_ > 0) --messageCount_;
  return id;
}

int Server::FindMessage(std::uint32_t noteId) const {
  // Halving needs the note-id order; in any other order the list is walked, so that a message is always
  // found.
  if (IsSortedBy(kOrderNoteId)) {
    auto it = std::lower_bound(
        messages_.begin(), messages_.end(), noteId,
        [](const std::unique_ptr<Message>& m, std::uint32_t id) { return m->noteId() < id; });
    // The search stops at the first id not below the wanted one, which may be a higher id, so
    // equality is checked as well.
    return it != messages_.end() && (*it)->noteId() == noteId ? static_cast<int>(it - messages_.begin()) : -1;
  }
  for (std::size_t i = 0; i < messages_.size(); ++i)
    if (messages_[i]->noteId() == noteId) return static_cast<int>(i);
  return -1;
}

void Server::SortMessages(std::uint32_t kind) {
  if (kind < kOrderTime || kind > kOrderNoteId) kind = CurrentOrder();
  if (IsSortedBy(kind)) return;
  auto by = kind == kOrderTime ? CompareByTime : kind == kOrderPriority ? CompareByPriority : CompareByNoteId;
  std::sort(
      messages_.begin(), messages_.end(),
      [by](const std::unique_ptr<Message>& a, const std::unique_ptr<Message>& b) { return by(*a, *b); });
  sortKind_ = kind;
  sorted_ = true;
}

void Server::SetCurrentOrder(std::uint32_t kind) {
  // Other values are ignored, so the fallback in SortMessages finds a valid kind. A list already
  // sorted keeps its order until its next SortMessages.
  if (kind >= kOrderTime && kind <= kOrderNoteId) g_order = kind;
}

std::uint32_t Server::CurrentOrder() {
  return g_order.load();
}
