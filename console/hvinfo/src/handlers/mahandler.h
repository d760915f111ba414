// The handler of task 8: the titles of the monitor databases, the trigger documents of one monitor database
// and the command documents of hvcmd.qsf as console records, saving triggers and commands, and deleting
// a trigger or command document. Every database it serves has a cache entry of serialised records, kept up
// to date by a search for documents modified since the previous one.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "handler.h"
#include "hvnrt/hvcommand.h"
#include "hvnrt/hvtrigger.h"
#include "records/cmdmsg.h"
#include "records/trigmsg.h"

namespace hvinfo {

inline constexpr std::uint32_t kMaInvalid = 0xA0001, kMaQuilloError = 0xA0004, kMaOpenFailed = 0xA0005,
                               kMaSaveTrigger = 0xA0007, kMaSaveCommand = 0xA0008, kMaNoList = 0xA000A,
                               kMaUnknown = 0xA000B;

// The selection formulas of the two caches, also their keys.
extern const char* const kCommandFormula;
extern const char* const kTriggerFormula;

// A database name as the console may give it: a plain file name of the monitor directory.
bool PlainDatabaseName(const std::string& name);

class HVMAMessage : public HandlerCache {
 public:
  HVMAMessage(OQQuilloSession& session, handlerManager* manager);
  ~HVMAMessage() override;

  const char* GetCommandName() override;
  int Init(const char* logPath, std::uint32_t debugLevel) override;
  int CanProcess() override { return 1; }
  void dumpData() override {}
  int SetRequest(std::uint8_t formatVersion, std::uint8_t command, std::uint8_t subVersion,
                 std::uint8_t flags) override;
  int ReadRequest(const char* data, std::uint32_t length) override;
  int ProcessRequest() override;
  int serialize(std::string& reply) override;
  int EndRequest() override;

  std::unique_ptr<TriggerMsgBase> CreateTriggerMsg(trigger_info* record);
  std::unique_ptr<CommandMsgBase> CreateCommandMsg(COMMAND_INFO* record);

  static constexpr std::uint8_t kGetMATitles = 0, kGetTriggers = 1, kGetCommands = 2, kSaveTriggers = 3,
                                kSaveCommand = 4, kDelete = 5, kUnknown = 6, kVersionIndex = 7, kFormat = 4;

 private:
  using TriggerPtr = std::unique_ptr<trigger_info, void (*)(trigger_info*)>;

  bool readFields();
  bool readTriggerRecord();
  bool readCommandRecord();
  // Past the record separator that ends a malformed record.
  void skipRecord();
  // The current entry's search: the ids modified since the last one, and when there are any the database
  // the search keeps open, to read them from (db stays 0 otherwise).
  std::uint32_t searchCurrent(std::vector<QNOTEID>& ids, std::string& text, QDBHANDLE& db);
  std::uint32_t refreshTriggers(std::string& text);
  std::uint32_t refreshCommands(std::string& text);
  std::uint32_t getMATitles();
  std::uint32_t getTriggers(std::list<std::string>& errors);
  std::uint32_t getCommands(std::list<std::string>& errors);
  std::uint32_t saveTriggers(std::list<std::string>& errors);
  std::uint32_t saveCommands(std::list<std::string>& errors);
  std::uint32_t deleteDocument(std::list<std::string>& errors);
  // The stored values of the fields a console record does not carry.
  void keepStoredTriggerFields(trigger_info& record);
  void keepStoredCommandFields(COMMAND_INFO& record);
  bool servedDatabase(const std::string& name) const;
  void logChange(const char* what, const std::string& kind, const char* uniqueId);
  std::string commandPath() const { return monitorDir_ + "hvcmd.qsf"; }

  std::vector<TriggerPtr> triggers_;
  std::vector<QNOTEID> triggerIds_;
  std::vector<std::unique_ptr<COMMAND_INFO>> commands_;
  std::vector<QNOTEID> commandIds_;
  // The messages' texts of the malformed records of a save request.
  std::vector<std::string> malformed_;
  HandlerCacheEntry* current_ = nullptr;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  std::string monitorDir_, dbName_, unidText_;
  std::vector<std::string> listed_;
  std::vector<std::string> titleNames_, titles_;
};

}  // namespace hvinfo
