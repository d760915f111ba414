// The console's text form of one trigger record: a head (identity, description, schedule, servers, the
// trigger statistic), the fields of the trigger kind's condition, and the actions of the three escalation
// levels. Every field ends with the field separator except the record's last one. A message is made for one
// write or one read and destroyed; the texts a read puts into the record belong to the record.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>
#include <memory>
#include <string>

#include "hvnrt/hvtrigger.h"

namespace hvinfo {

class HVIMessage;

class TriggerMsgBase {
 public:
  TriggerMsgBase(trigger_info* trigger, HVIMessage* handler) : trigger_(trigger), handler_(handler) {}
  explicit TriggerMsgBase(HVIMessage* handler) : handler_(handler) {}
  virtual ~TriggerMsgBase() = default;
  TriggerMsgBase(const TriggerMsgBase&) = delete;
  TriggerMsgBase& operator=(const TriggerMsgBase&) = delete;

  void SetSeparators(char record, char field, char item) {
    recordSep_ = record;
    fieldSep_ = field;
    itemSep_ = item;
  }

  // Appends the record; the reply's length afterwards.
  virtual std::uint32_t Serialize(std::string& reply);
  // The record's fields after its kind, which the caller has read. 1, or 0 with the error text set.
  virtual int Deserialize(const char*& pos, const char* end);
  virtual const char* GetName() const = 0;
  virtual const std::string& GetErrorText() const { return errorText_; }
  virtual void SerializeCondition(std::string& reply) = 0;
  // Throws BadParamError on a field that does not end with the field separator.
  virtual void DeserializeCondition(const char*& pos, const char* end) = 0;

  // Day names of the record ("Mon; Wed") to digits ("1; 3") and back, cut to the record's 59 characters.
  static std::string DaysToDigits(const std::string& days);
  static std::string DigitsToDays(const std::string& digits);
  // Minutes after midnight of a time stamp, -1 when it has no time; and back to a time without a date.
  static std::int32_t TimeToMinutes(const TIMEDATE& time);
  static TIMEDATE MinutesToTime(std::int32_t minutes);

  char fieldSeparator() const { return fieldSep_; }
  // The request's format version; that of this server's console without a request or handler.
  int formatVersion() const;

 protected:
  void SerializeHead(std::string& reply);
  void DeserializeHead(const char*& pos, const char* end);
  void SerializeActions(std::string& reply);
  void DeserializeActions(const char*& pos, const char* end);

  trigger_info* trigger_ = nullptr;
  HVIMessage* handler_ = nullptr;
  std::string errorText_;
  char recordSep_ = 0x1C, fieldSep_ = 0x1D, itemSep_ = 0x1E;
};

// The message of a trigger kind (0 to 13) on a whole record, else null; separators set to the defaults.
std::unique_ptr<TriggerMsgBase> CreateTriggerMessage(std::int32_t kind, trigger_info* trigger,
                                                     HVIMessage* handler);
// The condition message of a kind on a condition record (no message for Compound), else null.
std::unique_ptr<TriggerMsgBase> CreateConditionMessage(std::int32_t kind, TRIGGER_CONDITION* condition,
                                                       HVIMessage* handler);

// The File trigger's date texts as minutes since 1970 and back (empty for -1 or a number with no date).
std::int32_t DateTextToMinutes(const std::string& text);
std::string DateNumberToText(long minutes);

}  // namespace hvinfo
