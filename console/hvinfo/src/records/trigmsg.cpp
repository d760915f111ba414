/*
 * Turns trigger records into separator-delimited text and back. One overloaded `fields` template
 * per condition record serves both directions: with a FieldWriter it appends the members, with a
 * FieldReader it fills them in the same order, and `Io::reading` picks the branch where the two
 * differ. The factory at the end maps a run-time kind to a message class. On a whole trigger,
 * Serialize and Deserialize run head, condition and actions in that order over one reply or one
 * read position, so a field added on one side has to be added on the other. A compound condition
 * creates two more messages for its sub-conditions and passes its separators on to them.
 */
#include "records/trigmsg.h"

#include <quillo/nquillo.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "handler.h"
#include "hvnrt/hvconvert.h"
#include "hvnrt/hvping.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtime.h"
#include "msgfields.h"
#include "os/text.h"

namespace hvinfo {
namespace {

// The index is the digit used in the text form, Sunday being 0. DaysToDigits compares whole tokens
// with these spellings, so "Tue" or "monday" matches none of them.
constexpr const char* kDays[] = {"Sun", "Mon", "Tues", "Wed", "Thurs", "Fri", "Sat"};
// The longest day list the record can hold, one character less than the array to leave room for
// the terminator.
constexpr std::size_t kDaysMax = sizeof(MON_INFO::DaysOfWeek) - 1;
// What formatVersion answers when there is no handler or the handler reports 0.
constexpr int kConsoleFormat = 4;

// Tokens between runs of ';' and ' '.
std::vector<std::string> dayTokens(const std::string& text) {
  // A token is pushed only when it has characters, so "Mon; Wed" gives two tokens: the ';' ends
  // "Mon" and the space after it finds nothing to push.
  std::vector<std::string> out;
  std::string token;
  for (char c : text) {
    if (c == ';' || c == ' ') {
      if (!token.empty()) out.push_back(std::move(token));
      // A moved-from string has unspecified contents; clearing it gives the next token a defined
      // start.
      token.clear();
    } else {
      token += c;
    }
  }
  // The last token usually has no separator after it and would be lost without this.
  if (!token.empty()) out.push_back(std::move(token));
  return out;
}

// A text the record owns (malloc); null for an empty one, as the record keeps them.
char* ownedText(const std::string& text) {
  if (text.empty()) return nullptr;
  // Allocated with malloc because replaceOwned releases these texts with free; the extra byte
  // holds the terminator.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) throw BadParamError();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Frees the record's old text before storing the new one. The slot is nulled in between because
// ownedText can throw, and the record would then still point at freed memory. An empty text leaves
// the slot null.
void replaceOwned(char*& slot, const std::string& text) {
  std::free(slot);
  slot = nullptr;
  slot = ownedText(text);
}

// A time of day travels as minutes after midnight, 08:30 as 510, and -1 stands for no time.
// Reading goes through a local number because the record keeps a TIMEDATE.
template <class Io>
void timeField(Io& io, TIMEDATE& time) {
  if constexpr (Io::reading) {
    std::int32_t minutes = 0;
    io.i32(minutes);
    time = TriggerMsgBase::MinutesToTime(minutes);
  } else {
    io.i32(TriggerMsgBase::TimeToMinutes(time));
  }
}

// The directory, database and sub-directory flag that most kinds begin with.
template <class Io, class C>
void location(Io& io, C& c) {
  io.text(c.Directory);
  io.text(c.dbname);
  io.i16(c.SubDirectorySearch);
}

// In this and the following overloads the order of the calls is the order of the fields in the
// text. Nothing in the text names a field, so moving a line changes the format for both
// directions.
template <class Io>
void fields(Io& io, APPLICATION_TRIGGER_INFO& c, const TriggerMsgBase&) {
  io.text(c.AppName);
  io.i16(c.QuilloPrefix);
  io.i32(c.AppState);
  io.lng(c.Instances);
}

// The two document times go through timeField, so they are numbers in the text although the record
// keeps time stamps.
template <class Io>
void fields(Io& io, DATABASE_TRIGGER_INFO& c, const TriggerMsgBase&) {
  io.text(c.dbname);
  io.text(c.FormName);
  io.text(c.fieldname);
  io.text(c.FieldValue);
  io.text(c.Between);
  io.text(c.And);
  io.text(c.ValueUnits);
  io.text(c.BetweenUnits);
  io.text(c.AndUnits);
  io.i32(c.Scope);
  io.i32(c.condition);
  timeField(io, c.DocBeginTime);
  timeField(io, c.DocEndTime);
  io.i16(c.occurrences);
}

// A date value of the File trigger travels as minutes since 1970 unless it is empty or a bracket variable.
bool travelsAsDate(const char* value) {
  return *value && *value != '[';
}

// The writer fills in just the values the condition uses: for watch types 0 and 1 either the
// single value or, for a range, the two bounds. The others go out as empty fields, which keeps the
// later fields in their places. The reader takes the three values as plain text first and converts
// them at the end.
template <class Io>
void fields(Io& io, FILE_TRIGGER_INFO& c, const TriggerMsgBase&) {
  io.text(c.Directory);
  io.text(c.FileName);
  if constexpr (Io::reading) {
    io.text(c.FieldValue);
    io.text(c.from);
    io.text(c.to);
  } else {
    const bool valued = c.WatchType == 0 || c.WatchType == 1;
    const bool range = valued && c.condition == HV_COND_RANGE;
    auto value = [&](const char* v, bool carried) {
      if (!carried) return io.empty();
      // For watch type 0 a date text becomes a number of minutes; an empty value or one such as
      // "[x]" stays text. Watch type 1 is not converted.
      if (c.WatchType == 0 && travelsAsDate(v)) return io.lng(DateTextToMinutes(v));
      io.text(v);
    };
    value(c.FieldValue, valued && !range);
    value(c.from, range);
    value(c.to, range);
  }
  io.text(c.ValueUnits);
  io.text(c.BetweenUnits);
  io.text(c.AndUnits);
  io.i16(c.SubDirectorySearch);
  io.i16(c.ChangeFieldValue);
  io.i32(c.WatchType);
  io.i32(c.condition);
  // WatchType and condition come after the values in the text, so whether a value is a date can be
  // decided only here, once both have been read.
  if constexpr (Io::reading) {
    if (c.WatchType != 0) return;
    auto back = [](char(&v)[50]) {
      // The number is turned back into date text in place. "-1" becomes an empty text, and 49
      // characters leave room for the terminator in the 50-character field.
      if (travelsAsDate(v)) os::text::copyTo(v, DateNumberToText(std::atol(v)).substr(0, 49));
    };
    if (c.condition == HV_COND_RANGE) {
      back(c.from);
      back(c.to);
    } else {
      back(c.FieldValue);
    }
  }
}

template <class Io>
void fields(Io& io, STATISTIC_TRIGGER_INFO& c, const TriggerMsgBase&) {
  io.text(c.StatName);
  io.text(c.StatValue);
  io.text(c.from);
  io.text(c.to);
  io.text(c.ValueUnits);
  io.text(c.BetweenUnits);
  io.text(c.AndUnits);
  io.text(c.ComStats);
  io.i32(c.condition);
}

template <class Io>
void fields(Io& io, USER_TRIGGER_INFO& c, const TriggerMsgBase&) {
  io.text(c.AppName, 1024);
  io.i16(c.AppReturnState);
}

// The value and the bounds are integers here, so they are written whatever the condition is; no
// field is left empty as in the File trigger.
template <class Io>
void fields(Io& io, WHITESPACE_TRIGGER_INFO& c, const TriggerMsgBase&) {
  location(io, c);
  io.i32(c.condition);
  io.i32(c.FieldValue);
  io.i32(c.from);
  io.i32(c.to);
}

template <class Io>
void fields(Io& io, DOCTIMEOUT_TRIGGER_INFO& c, const TriggerMsgBase&) {
  location(io, c);
  io.i32(c.condition);
  io.i32(c.DocValue);
  io.text(c.fieldname);
  io.text(c.FieldValue);
  io.i32(c.FieldCondition);
  io.i32(c.from);
  io.i32(c.to);
  io.text(c.ValueUnits);
  io.text(c.BetweenUnits);
  io.text(c.AndUnits);
}

template <class Io>
void fields(Io& io, DBACTIVITY_TRIGGER_INFO& c, const TriggerMsgBase&) {
  location(io, c);
  io.i32(c.condition);
  io.i32(c.ActivityScope);
  io.i32(c.ActivityType);
  io.i32(c.Value);
  io.i32(c.from);
  io.i32(c.to);
}

template <class Io>
void fields(Io& io, ACLHISTORY_TRIGGER_INFO& c, const TriggerMsgBase&) {
  location(io, c);
  io.text(c.Users, 1024);
  io.i32(c.Scope);
}

// The port is a number in the record but text in the message, so each direction converts it
// through a local buffer.
template <class Io>
void fields(Io& io, AVAILABILITY_TRIGGER_INFO& c, const TriggerMsgBase&) {
  location(io, c);
  if constexpr (Io::reading) {
    char port[256] = "";
    io.text(port);
    c.Port = ConvertPortStringToNum(port);
  } else {
    char port[16] = "";
    // The converter takes a 16-bit port, so just the low 16 bits of the record's number are
    // written.
    ConvertPortNumToString(static_cast<std::uint16_t>(c.Port & 0xFFFF), port);
    io.text(port);
  }
  io.text(c.SMTPServer);
  io.text(c.MailFile);
  io.text(c.Address);
  io.lng(c.Timeout);
  io.i32(c.Type);
}

// The mask in CheckedDoc is part of the text only from format version 3 on. Up to version 2 the
// writer leaves it out and the reader assumes HV_CHECK_ALL.
template <class Io>
void fields(Io& io, REPINTEGRITY_TRIGGER_INFO& c, const TriggerMsgBase& msg) {
  location(io, c);
  io.text(c.ReplicaServer);
  io.i16(c.SelectiveRep);
  io.i32(c.ReplicaThreshold);
  // Both directions must make the same test: a reader expecting the mask where none was written
  // would take the next field of the record for it.
  if (msg.formatVersion() <= 2) {
    if constexpr (Io::reading) c.CheckedDoc = HV_CHECK_ALL;
    return;
  }
  if constexpr (Io::reading) {
    // A mask without its separator stands for every element, without an error.
    io.last();
    // The mask is read into a local first, because whether it counts is known only from the
    // separator that ended it.
    std::int32_t mask = 0;
    io.i32(mask);
    c.CheckedDoc =
        io.lastSeparator() == msg.fieldSeparator() ? static_cast<std::uint32_t>(mask) : HV_CHECK_ALL;
  } else {
    io.i32(static_cast<std::int32_t>(c.CheckedDoc));
  }
}

// Pairs a digit of the text with the group of condition bits it stands for.
struct ReplDigit {
  char digit;
  std::uint32_t bits;
};
// The groups share no bit, so each digit can be set and tested on its own. The writer emits the
// digits in the order of this table.
constexpr ReplDigit kReplDigits[] = {{'1', 0x1E000}, {'2', 0x500}, {'3', 0xA00}, {'4', 0x1000},
                                     {'5', 0x4},     {'6', 0x10},  {'7', 0x40},  {'8', 0x80}};

// The conditions travel as a list of digits. Reading looks for each digit anywhere in the field,
// so order and commas do not matter: "1,5" gives 0x1E000 | 0x4 = 0x1E004. Writing emits a digit as
// soon as one bit of its group is set, so 0x100 goes out as "2" and would come back as 0x500.
template <class Io>
void fields(Io& io, REPREADINESS_TRIGGER_INFO& c, const TriggerMsgBase&) {
  location(io, c);
  io.text(c.ReplicaServer);
  if constexpr (Io::reading) {
    std::string digits;
    io.text(digits);
    c.ReplConditions = 0;
    for (const auto& d : kReplDigits)
      if (digits.find(d.digit) != std::string::npos) c.ReplConditions |= d.bits;
  } else {
    std::string digits;
    for (const auto& d : kReplDigits)
      if (c.ReplConditions & d.bits) digits += std::string(digits.empty() ? "" : ",") + d.digit;
    io.text(digits);
  }
  io.i32(c.ReplTime);
}

// Picks the condition member for a kind at compile time. The discarded branches do not take part
// in deducing the return type, so each kind yields its own record type, and that type selects the
// `fields` overload. Doc Count has no overload named after it, so its record must be one of the
// types handled above. Compound is absent because TriggerMsgCompound reaches its member directly.
template <int Kind>
auto& conditionOf(TRIGGER_CONDITION& c) {
  if constexpr (Kind == APPLICATION_TRIGGER) return c.application;
  if constexpr (Kind == DATABASE_TRIGGER) return c.database;
  if constexpr (Kind == FILE_TRIGGER) return c.file;
  if constexpr (Kind == STATISTIC_TRIGGER) return c.statistic;
  if constexpr (Kind == USER_TRIGGER) return c.user;
  if constexpr (Kind == WHITESPACE_TRIGGER) return c.whiteSpace;
  if constexpr (Kind == DOCCOUNT_TRIGGER) return c.docCount;
  if constexpr (Kind == DOCTIMEOUT_TRIGGER) return c.docTimeout;
  if constexpr (Kind == DBACTIVITY_TRIGGER) return c.dbActivity;
  if constexpr (Kind == ACLHISTORY_TRIGGER) return c.aclHistory;
  if constexpr (Kind == AVAILABILITY_TRIGGER) return c.availability;
  if constexpr (Kind == REPINTEGRITY_TRIGGER) return c.repIntegrity;
  if constexpr (Kind == REPREADINESS_TRIGGER) return c.repReadiness;
}

// GetName indexes this table with the kind, so the order has to follow the kind numbers.
constexpr const char* kNames[HV_TRIGGER_KINDS] = {
    "Application Trigger", "Database Trigger",    "File Trigger",      "Statistic Trigger",
    "User Trigger",        "White Space Trigger", "Doc Count Trigger", "Doc Timeout Trigger",
    "Db Activity Trigger", "ACL Trigger",         "Compound Trigger",  "Availability Trigger",
    "Repl Trigger",        "Repl Ready Trigger"};

// The message of one simple kind: the condition record is the trigger's or a compound's sub-condition.
template <int Kind>
class TriggerMsgOf final : public TriggerMsgBase {
 public:
  TriggerMsgOf(trigger_info* trigger, HVIMessage* handler)
      : TriggerMsgBase(trigger, handler), condition_(&conditionOf<Kind>(trigger->condition)) {}
  // Made on a bare condition, trigger_ stays null. The head and the actions dereference it, so on
  // such a message only SerializeCondition and DeserializeCondition may be called.
  TriggerMsgOf(TRIGGER_CONDITION* condition, HVIMessage* handler)
      : TriggerMsgBase(handler), condition_(&conditionOf<Kind>(*condition)) {}
  const char* GetName() const override { return kNames[Kind]; }
  void SerializeCondition(std::string& reply) override {
    FieldWriter w(reply, fieldSep_);
    fields(w, *condition_, *this);
  }
  void DeserializeCondition(const char*& pos, const char* end) override {
    FieldReader r(pos, end, fieldSep_);
    fields(r, *condition_, *this);
  }

 private:
  // The type is derived from conditionOf, so a new kind needs its record named in one place. The
  // message points into the caller's record and does not own it.
  std::remove_reference_t<decltype(conditionOf<Kind>(std::declval<TRIGGER_CONDITION&>()))>* condition_;
};

// Handles a condition made of two others. Each is written as its kind number followed directly by
// that kind's own fields, produced by a separate message on the sub-condition.
class TriggerMsgCompound final : public TriggerMsgBase {
 public:
  TriggerMsgCompound(trigger_info* trigger, HVIMessage* handler)
      : TriggerMsgBase(trigger, handler), condition_(&trigger->condition.compound) {}
  TriggerMsgCompound(TRIGGER_CONDITION* condition, HVIMessage* handler)
      : TriggerMsgBase(handler), condition_(&condition->compound) {}
  const char* GetName() const override { return kNames[COMPOUND_TRIGGER]; }

  void SerializeCondition(std::string& reply) override {
    FieldWriter w(reply, fieldSep_);
    for (int i = 0; i < 2; ++i) {
      const std::int32_t kind = i == 0 ? condition_->conditionType1 : condition_->conditionType2;
      TRIGGER_CONDITION* sub = i == 0 ? condition_->condition1 : condition_->condition2;
      w.i32(kind);
      // A missing sub-condition, an unknown kind and a nested compound all give null here. The
      // kind is still written, followed by one empty field in place of the condition.
      messages_[i] = sub ? CreateConditionMessage(kind, sub, handler_) : nullptr;
      if (!messages_[i]) {
        w.empty();
        continue;
      }
      // A new message starts with the default separators; without this a sub-condition would be
      // written with others than the text around it.
      messages_[i]->SetSeparators(recordSep_, fieldSep_, itemSep_);
      messages_[i]->SerializeCondition(reply);
    }
  }

  void DeserializeCondition(const char*& pos, const char* end) override {
    // The record owns the sub-conditions it is given from here on.
    if (trigger_) trigger_->compoundFlag = 1;
    FieldReader r(pos, end, fieldSep_);
    // The kind is read through r and the condition by the sub-message through pos, so both have to
    // advance the same position for the second round to start in the right place.
    for (int i = 0; i < 2; ++i) {
      std::int32_t& kind = i == 0 ? condition_->conditionType1 : condition_->conditionType2;
      TRIGGER_CONDITION*& sub = i == 0 ? condition_->condition1 : condition_->condition2;
      // The old sub-condition is released and its pointer nulled before anything below can throw,
      // so the record never keeps a freed pointer. The old message goes too, since it pointed into
      // that memory.
      std::free(sub);
      sub = nullptr;
      messages_[i].reset();
      r.i32(kind);
      // Checked before the allocation, so a bad kind leaves this sub-condition null. Compounds are
      // refused, which limits nesting to one level.
      if (kind < 0 || kind == COMPOUND_TRIGGER || kind >= HV_TRIGGER_KINDS) throw BadParamError();
      // Zeroed memory gives members that the reader does not set a defined value. From this
      // assignment on the record holds the block, also when reading its fields throws.
      sub = static_cast<TRIGGER_CONDITION*>(std::calloc(1, sizeof(TRIGGER_CONDITION)));
      if (!sub) throw BadParamError();
      messages_[i] = CreateConditionMessage(kind, sub, handler_);
      if (!messages_[i]) throw BadParamError();
      messages_[i]->SetSeparators(recordSep_, fieldSep_, itemSep_);
      messages_[i]->DeserializeCondition(pos, end);
    }
  }

 private:
  COMPOUND_TRIGGER_INFO* condition_;
  // Kept in step with the sub-conditions; the messages refer to those records but do not free
  // them.
  std::unique_ptr<TriggerMsgBase> messages_[2];
};

// Turns the run-time kind into a template argument. Target is either the whole trigger or a bare
// condition and thereby selects the constructor. A new simple kind needs a case here, a branch in
// conditionOf, a name in kNames and a fitting `fields` overload.
template <class Target>
std::unique_ptr<TriggerMsgBase> create(std::int32_t kind, Target* target, HVIMessage* handler) {
  switch (kind) {
    case APPLICATION_TRIGGER:
      return std::make_unique<TriggerMsgOf<APPLICATION_TRIGGER>>(target, handler);
    case DATABASE_TRIGGER:
      return std::make_unique<TriggerMsgOf<DATABASE_TRIGGER>>(target, handler);
    case FILE_TRIGGER:
      return std::make_unique<TriggerMsgOf<FILE_TRIGGER>>(target, handler);
    case STATISTIC_TRIGGER:
      return std::make_unique<TriggerMsgOf<STATISTIC_TRIGGER>>(target, handler);
    case USER_TRIGGER:
      return std::make_unique<TriggerMsgOf<USER_TRIGGER>>(target, handler);
    case WHITESPACE_TRIGGER:
      return std::make_unique<TriggerMsgOf<WHITESPACE_TRIGGER>>(target, handler);
    case DOCCOUNT_TRIGGER:
      return std::make_unique<TriggerMsgOf<DOCCOUNT_TRIGGER>>(target, handler);
    case DOCTIMEOUT_TRIGGER:
      return std::make_unique<TriggerMsgOf<DOCTIMEOUT_TRIGGER>>(target, handler);
    case DBACTIVITY_TRIGGER:
      return std::make_unique<TriggerMsgOf<DBACTIVITY_TRIGGER>>(target, handler);
    case ACLHISTORY_TRIGGER:
      return std::make_unique<TriggerMsgOf<ACLHISTORY_TRIGGER>>(target, handler);
    case COMPOUND_TRIGGER:
      // Decided at compile time: a bare condition gets no compound message, so a sub-condition
      // cannot itself be a compound.
      if constexpr (std::is_same_v<Target, trigger_info>)
        return std::make_unique<TriggerMsgCompound>(target, handler);
      else
        return nullptr;
    case AVAILABILITY_TRIGGER:
      return std::make_unique<TriggerMsgOf<AVAILABILITY_TRIGGER>>(target, handler);
    case REPINTEGRITY_TRIGGER:
      return std::make_unique<TriggerMsgOf<REPINTEGRITY_TRIGGER>>(target, handler);
    case REPREADINESS_TRIGGER:
      return std::make_unique<TriggerMsgOf<REPREADINESS_TRIGGER>>(target, handler);
    default:
      return nullptr;
  }
}

}  // namespace

// The replica integrity condition asks this to decide whether its mask field is part of the text.
int TriggerMsgBase::formatVersion() const {
  // Records cached before any request (at start-up) are written for the console of this server.
  const int version = handler_ ? handler_->GetFormatVersion() : 0;
  return version ? version : kConsoleFormat;
}

// The three parts follow each other without a mark between them; only the number of fields tells
// where one ends.
std::uint32_t TriggerMsgBase::Serialize(std::string& reply) {
  SerializeHead(reply);
  SerializeCondition(reply);
  SerializeActions(reply);
  return static_cast<std::uint32_t>(reply.size());
}

// Only BadParamError becomes a 0 result; other exceptions pass through. After a failure the record
// keeps the fields read up to that point and pos stays where reading stopped.
int TriggerMsgBase::Deserialize(const char*& pos, const char* end) {
  try {
    DeserializeHead(pos, end);
    DeserializeCondition(pos, end);
    DeserializeActions(pos, end);
    return 1;
  } catch (const BadParamError& e) {
    errorText_ = e.text();
    return 0;
  }
}

// Writes the kind first. DeserializeHead has no counterpart for it and starts with the
// description.
void TriggerMsgBase::SerializeHead(std::string& reply) {
  FieldWriter w(reply, fieldSep_);
  trigger_info& t = *trigger_;
  w.i16(t.basic.kind);
  w.text(t.basic.Description);
  w.text(t.basic.Explanation);
  w.text(t.basic.comments);
  w.text(t.UniqueID);
  char unid[64] = "";
  ConvertUNIDToText(t.UNID, unid);
  w.text(unid);
  w.i16(t.basic.conflict);
  w.i16(t.basic.enabled);
  w.text(t.basic.Categories);
  w.i16(t.monitor.MonitorFrequency);
  // The stored day list may fill its array without a terminator, so the length is bounded by the
  // array size, kDaysMax + 1.
  w.text(DaysToDigits(std::string(t.monitor.DaysOfWeek, strnlen(t.monitor.DaysOfWeek, kDaysMax + 1))));
  w.i32(TimeToMinutes(t.monitor.BeginTime));
  w.i32(TimeToMinutes(t.monitor.EndTime));
  w.text(t.monitor.serverList);
  // Just the fact that excludeLength is non-zero is sent, not the number itself.
  w.i16(t.monitor.excludeLength ? 1 : 0);
  w.u16(t.monitor.versionMask);
  w.i16(t.monitor.GenerateStatistic);
  w.text(t.monitor.StatisticID);
  w.text(t.monitor.statisticName);
}

void TriggerMsgBase::DeserializeHead(const char*& pos, const char* end) {
  FieldReader r(pos, end, fieldSep_);
  trigger_info& t = *trigger_;
  r.text(t.basic.Description);
  r.text(t.basic.Explanation);
  r.text(t.basic.comments);
  r.text(t.UniqueID, 49);
  char unid[256] = "";
  r.text(unid);
  ConvertTextToUNID(unid, &t.UNID);
  r.i16(t.basic.conflict);
  r.i16(t.basic.enabled);
  r.text(t.basic.Categories);
  r.i16(t.monitor.MonitorFrequency);
  std::string text;
  r.text(text);
  // DigitsToDays has already limited the list to what this array holds.
  os::text::copyTo(t.monitor.DaysOfWeek, DigitsToDays(text));
  std::int32_t minutes = 0;
  r.i32(minutes);
  t.monitor.BeginTime = MinutesToTime(minutes);
  r.i32(minutes);
  t.monitor.EndTime = MinutesToTime(minutes);
  r.text(text);
  // The server list is a separately allocated text, unlike the fixed arrays around it, so the old
  // one has to be freed.
  replaceOwned(t.monitor.serverList, text);
  std::int16_t exclude = 0;
  r.i16(exclude);
  // Reduced to the same 1 or 0 that the writer sends.
  t.monitor.excludeLength = exclude ? 1 : 0;
  r.u16(t.monitor.versionMask);
  r.i16(t.monitor.GenerateStatistic);
  r.text(t.monitor.StatisticID);
  // The field has to be consumed although its value is dropped, because the condition starts right
  // after it.
  r.text(text);  // the handler names the statistic again
}

// Writes three levels of six fields: a count, a flag, the selected ids and three messages, 18
// fields in total. Only the third level has a count, MaxFires; the first two leave that field
// empty.
void TriggerMsgBase::SerializeActions(std::string& reply) {
  FieldWriter w(reply, fieldSep_);
  ACTION_INFO& a = trigger_->action;
  // The record has no third NextExecution member; the third level's flag is kept in `spare`.
  const std::int16_t flags[3] = {a.NextExecution1, a.NextExecution2, a.spare};
  for (int level = 0; level < 3; ++level) {
    if (level < 2)
      w.empty();
    else
      w.i16(a.MaxFires);
    w.i16(flags[level]);
    w.text(a.SelectedIDs[level]);
    w.text(a.Message[level]);
    w.text(a.MessageSuccess[level]);
    // Has to come just before the final text, which is the one field written without a separator
    // after it.
    if (level == 2) w.last();
    w.text(a.MessageFailure[level]);
  }
}

void TriggerMsgBase::DeserializeActions(const char*& pos, const char* end) {
  FieldReader r(pos, end, fieldSep_);
  ACTION_INFO& a = trigger_->action;
  std::int16_t* flags[3] = {&a.NextExecution1, &a.NextExecution2, &a.spare};
  std::string text;
  for (int level = 0; level < 3; ++level) {
    std::int16_t count = 0;
    r.i16(count);
    // The counts of the first two levels are read to step over them and then dropped.
    if (level == 2) a.MaxFires = count;
    r.i16(*flags[level]);
    // These four texts belong to the record, so each slot is replaced through its address; an
    // empty field leaves it null.
    for (char** slot :
         {&a.SelectedIDs[level], &a.Message[level], &a.MessageSuccess[level], &a.MessageFailure[level]}) {
      // The record's final field may end without the field separator, as SerializeActions writes
      // it.
      if (level == 2 && slot == &a.MessageFailure[level]) r.last();
      r.text(text);
      replaceOwned(*slot, text);
    }
  }
}

// A name that matches no day adds no digit but keeps its separator: "Mon; Foo; Wed" gives "1; ;
// 3". Reading that back skips the gap, because dayTokens drops empty tokens.
std::string TriggerMsgBase::DaysToDigits(const std::string& days) {
  const auto tokens = dayTokens(days);
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    for (int d = 0; d < 7; ++d)
      if (tokens[i] == kDays[d]) out += static_cast<char>('0' + d);
    if (i + 1 < tokens.size()) out += "; ";
  }
  return out;
}

std::string TriggerMsgBase::DigitsToDays(const std::string& digits) {
  const auto tokens = dayTokens(digits);
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The remainder keeps the index inside the table: 8 becomes 1, and so does -1 once its sign is
    // dropped on the next line. A token without a number counts as 0, Sunday.
    const long n = std::strtol(tokens[i].c_str(), nullptr, 10) % 7;
    out += kDays[n < 0 ? -n : n];
    if (i + 1 < tokens.size()) out += "; ";
  }
  // The record holds 59 characters; a longer list keeps its whole leading entries.
  if (out.size() > kDaysMax) {
    // The seven days together take 36 characters, so only repeated entries get here. Nine times
    // "Thurs" is 61 characters; the first 59 end in "Thu", and cutting at the last "; " leaves
    // eight entries in 54.
    out.resize(kDaysMax);
    const auto cut = out.rfind("; ");
    out.resize(cut == std::string::npos ? 0 : cut);
  }
  return out;
}

// 13:05 gives 13 * 60 + 5 = 785. A stamp that cannot be split into fields gives -1, which
// MinutesToTime takes as no time.
std::int32_t TriggerMsgBase::TimeToMinutes(const TIMEDATE& time) {
  QTIME fields{};
  fields.td = time;
  if (qcTimeDateToFields(&fields) != 0) return -1;
  return fields.hour * 60 + fields.minute;
}

TIMEDATE TriggerMsgBase::MinutesToTime(std::int32_t minutes) {
  TIMEDATE td{};
  if (minutes == -1) {
    qcTimeSetSpecial(&td, 0);
    return td;
  }
  QTIME fields{};
  // The date parts are set to -1 to mark them as absent, so the result holds just a time of day.
  fields.year = fields.month = fields.day = -1;
  const std::int32_t hours = minutes / 60;
  fields.hour = hours < 0 ? 0 : hours;
  // Takes what is left after the whole hours: 785 gives 13 hours and 785 - 780 = 5 minutes.
  fields.minute = minutes - 60 * hours;
  if (qcTimeFieldsToTimeDate(&fields) != 0) {
    // A number that forms no valid time ends up as the same special value as -1.
    qcTimeSetSpecial(&td, 0);
    return td;
  }
  return fields.td;
}

std::unique_ptr<TriggerMsgBase> CreateTriggerMessage(std::int32_t kind, trigger_info* trigger,
                                                     HVIMessage* handler) {
  return trigger ? create(kind, trigger, handler) : nullptr;
}

std::unique_ptr<TriggerMsgBase> CreateConditionMessage(std::int32_t kind, TRIGGER_CONDITION* condition,
                                                       HVIMessage* handler) {
  return condition ? create(kind, condition, handler) : nullptr;
}

// Reads the text as local time. Without a usable date today's date is taken, and without a usable
// hour midnight; a text that cannot be converted therefore gives the start of today rather than an
// error.
std::int32_t DateTextToMinutes(const std::string& text) {
  std::string copy = text;
  // The conversion wants the address of a modifiable pointer, hence the copy and p.
  char* p = copy.data();
  TIMEDATE td{};
  QTIME parsed{};
  if (hvConvertTextToTIMEDATE(nullptr, nullptr, &p, static_cast<std::uint16_t>(copy.size()), &td) == 0) {
    parsed.td = td;
    // Setting the hour to -1 is enough for the time part, since minute and second are ignored
    // below when the hour is negative.
    if (qcTimeDateToFields(&parsed) != 0) parsed.year = parsed.month = parsed.day = parsed.hour = -1;
  } else {
    parsed.year = parsed.month = parsed.day = parsed.hour = -1;
  }
  QTIME now{};
  qcTimeNow(&now.td);
  qcTimeDateToFields(&now);
  // One unusable part discards the whole date: year, month and day are then taken together from
  // today, never mixed.
  const bool noDate = parsed.year < 1900 || parsed.month < 1 || parsed.day < 0;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = (noDate ? now.year : parsed.year) - 1900;
  tm.tm_mon = (noDate ? now.month : parsed.month) - 1;
  tm.tm_mday = noDate ? now.day : parsed.day;
  tm.tm_hour = parsed.hour < 0 ? 0 : parsed.hour;
  tm.tm_min = parsed.hour < 0 || parsed.minute < 0 ? 0 : parsed.minute;
  tm.tm_sec = parsed.hour < 0 || parsed.second < 0 ? 0 : parsed.second;
  // Lets mktime find out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  // Taken as unsigned, seconds past the signed 32-bit limit in 2038 stay positive. The largest
  // quotient is 71582788, which fits the result, and the division drops the seconds.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds) / 60);
}

std::string DateNumberToText(long minutes) {
  if (minutes == -1) return "";
  // Minutes since 1970, the unit the number was written in.
  const std::int64_t seconds = static_cast<std::int64_t>(static_cast<std::uint32_t>(minutes)) * 60;
  // The product was formed in 64 bits, so a large minute count does not overflow; 1440 gives 86400
  // seconds, one day after the start of 1970.
  TIMEDATE td{};
  ConvertTimeTToQuilloTime(&seconds, &td);
  static const TIMEDATE kUnset{};
  // A stamp that is still all zero after the conversion counts as no date.
  if (std::memcmp(&td, &kUnset, sizeof td) == 0) return "";
  char text[128] = "";
  // One byte less than the buffer is offered, so the last one stays zero and the text is
  // terminated.
  if (hvConvertTIMEDATEToText(nullptr, nullptr, &td, text, sizeof text - 1, nullptr) != 0) return "";
  return std::string(text).substr(0, 49);
}

}  // namespace hvinfo
