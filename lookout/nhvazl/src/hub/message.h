// One alert of the hub: the record of an alert document ("input") of the Lookout database, its orderings,
// its length estimate and the console record it travels in.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>
#include <optional>
#include <string>

constexpr char kHubFieldSeparator = '\x1f';
constexpr char kHubRecordSeparator = '\x1e';

class Message {
 public:
  // A priority outside 0 to 3 (a negative one too) is stored as 2.
  Message(const char* text, std::uint32_t priority, const TIMEDATE& time, std::uint32_t noteId,
          bool hasHistory);

  static std::uint32_t ClampPriority(std::uint32_t priority) { return priority <= 3 ? priority : 2; }

  void SetText(const char* text) { text_ = text ? text : ""; }
  void SetPriority(std::uint32_t priority) { priority_ = ClampPriority(priority); }
  void SetTime(const TIMEDATE& time) { time_ = time; }
  void SetHasHistory(bool on) { hasHistory_ = on; }
  // Null leaves the field absent.
  void SetDbName(const char* name);
  void SetTriggerUid(const char* uid);
  void SetTriggerInfo(const char* dbName, const char* triggerUid, std::uint32_t triggerType);

  // 29 and the lengths of the three texts.
  std::uint32_t GetRecordLength() const;
  // The console record: "%d%c%s%c%s%c%s%c%d%c%d%c%s%c%d%c%s%c" with 0x1F as every separator; date and time
  // are the two halves of the platform's text of the time, each at most 29 characters.
  std::string ToRecord() const;

  std::uint32_t priority() const { return priority_; }
  std::uint32_t noteId() const { return noteId_; }
  const std::string& text() const { return text_; }
  const TIMEDATE& time() const { return time_; }
  bool hasHistory() const { return hasHistory_; }
  const std::optional<std::string>& dbName() const { return dbName_; }
  const std::optional<std::string>& triggerUid() const { return triggerUid_; }
  std::uint32_t triggerType() const { return triggerType_; }

 private:
  std::uint32_t priority_;
  std::uint32_t noteId_;
  std::string text_;
  TIMEDATE time_;
  bool hasHistory_;
  std::optional<std::string> dbName_, triggerUid_;
  std::uint32_t triggerType_ = 0;
};

// Strict orderings of a server's list: later first (then higher priority); higher priority first (then
// later); lower note id first.
bool CompareByTime(const Message& a, const Message& b);
bool CompareByPriority(const Message& a, const Message& b);
bool CompareByNoteId(const Message& a, const Message& b);

// The date and the time of day of a time stamp as the platform writes it (the text before and after its
// first blank, each cut to 29 characters); both empty when the conversion fails.
void SplitTimeText(const TIMEDATE& time, std::string& date, std::string& clock);
