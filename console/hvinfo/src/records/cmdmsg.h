// The console's text form of one command record: the kind, Description, UniqueID, universal id and conflict
// flag, then the fields of the command kind, all separated by the list separator (none after the last).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "hvnrt/hvcommand.h"

namespace hvinfo {

class CommandMsgBase {
 public:
  explicit CommandMsgBase(COMMAND_INFO* record) : record_(record) {}
  virtual ~CommandMsgBase() = default;
  CommandMsgBase(const CommandMsgBase&) = delete;
  CommandMsgBase& operator=(const CommandMsgBase&) = delete;

  void SetSeparators(char field, char list, char item) {
    fieldSep_ = field;
    listSep_ = list;
    itemSep_ = item;
  }
  // Appends the record; the output's length afterwards.
  virtual std::uint32_t Write(std::string& out);
  // The fields after the kind, which the caller has read. 1, or 0 with the error text set.
  virtual int Read(const char*& pos, const char* end);
  virtual const char* Name() const = 0;
  virtual const std::string& ErrorText() const { return errorText_; }
  virtual void WriteKind(std::string& out) = 0;
  virtual void ReadKind(const char*& pos, const char* end) = 0;

 protected:
  COMMAND_INFO* record_;
  std::string errorText_;
  char fieldSep_ = 0x1C, listSep_ = 0x1D, itemSep_ = 0x1E;
};

// The message of a command kind (0 to 3, 6 to 20), else null.
std::unique_ptr<CommandMsgBase> CreateCommandMessage(std::int32_t kind, COMMAND_INFO* record);

// The ACL command's texts as the console's numbers, compared without regard to case, and back.
int AclLevelNumber(const char* text);
const char* AclLevelText(int number);
int AclTypeNumber(const char* text);
const char* AclTypeText(int number);

}  // namespace hvinfo
