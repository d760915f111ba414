/*
 * Turns alerts into the text records the console reads and supplies the orderings a server's list
 * is sorted by. The setters change an alert in place, and its length estimate follows its texts,
 * so a holder that sums estimates takes the old one off before a change and adds the new one
 * after. ToRecord gets its date and clock fields from SplitTimeText.
 */
#include "hub/message.h"

#include "hvnrt/hvquillo.h"

namespace {
constexpr std::size_t kHalfMax = 29;
}

Message::Message(const char* text, std::uint32_t priority, const TIMEDATE& time, std::uint32_t noteId,
                 bool hasHistory)
    : priority_(ClampPriority(priority)),
      noteId_(noteId),
      text_(text ? text : ""),
      time_(time),
      hasHistory_(hasHistory) {}

void Message::SetDbName(const char* name) {
  if (name)
    dbName_ = name;
  else
    dbName_.reset();
}

void Message::SetTriggerUid(const char* uid) {
  if (uid)
    triggerUid_ = uid;
  else
    triggerUid_.reset();
}

void Message::SetTriggerInfo(const char* dbName, const char* triggerUid, std::uint32_t triggerType) {
  SetDbName(dbName);
  SetTriggerUid(triggerUid);
  triggerType_ = triggerType;
}

std::uint32_t Message::GetRecordLength() const {
  // With a text of 10 characters, a database name of 8 and no trigger uid this is 29 + 10 + 8 =
  // 47; an absent field counts 0, like an empty one.
  return static_cast<std::uint32_t>(29 + text_.size() + (dbName_ ? dbName_->size() : 0) +
                                    (triggerUid_ ? triggerUid_->size() : 0));
}

std::string Message::ToRecord() const {
  std::string date, clock;
  SplitTimeText(time_, date, clock);
  const char sep = kHubFieldSeparator;
  std::string out;
  out.reserve(GetRecordLength() + 64);
  // The console reads the trigger type with "%d": the agent-down alerts' -1 stays -1.
  out += std::to_string(noteId_) + sep + text_ + sep + date + sep + clock + sep + std::to_string(priority_) +
         sep + (hasHistory_ ? "1" : "0") + sep + dbName_.value_or("") + sep +
         std::to_string(static_cast<std::int32_t>(triggerType_)) + sep + triggerUid_.value_or("") + sep;
  return out;
}

bool CompareByTime(const Message& a, const Message& b) {
  const int c = qcTimeCompare(&a.time(), &b.time());
  // Equal alerts must compare false both ways, since std::sort needs a strict ordering, hence >
  // and not >=.
  if (c != 0) return c > 0;
  return a.priority() > b.priority();
}

bool CompareByPriority(const Message& a, const Message& b) {
  if (a.priority() != b.priority()) return a.priority() > b.priority();
  return qcTimeCompare(&a.time(), &b.time()) > 0;
}

bool CompareByNoteId(const Message& a, const Message& b) {
  return a.noteId() < b.noteId();
}

void SplitTimeText(const TIMEDATE& time, std::string& date, std::string& clock) {
  date.clear();
  clock.clear();
  char text[81] = "";
  std::uint16_t len = 0;
  if (hvConvertTIMEDATEToText(nullptr, nullptr, &time, text, 80, &len) != 0) return;
  std::string all(text, std::min<std::size_t>(len, 80));
  const std::size_t blank = all.find(' ');
  date = all.substr(0, blank).substr(0, kHalfMax);
  // Only the first blank splits: "05/03/2024 10:15:00 PM" gives "05/03/2024" and "10:15:00 PM". A
  // text without a blank goes to the date and leaves the clock empty.
  if (blank != std::string::npos) clock = all.substr(blank + 1).substr(0, kHalfMax);
}
