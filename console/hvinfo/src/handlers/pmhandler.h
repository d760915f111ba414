// The handler of task 10: the performance manager's configuration, that is the statistic definitions, the
// add-in tasks, the server statistics offered as sub-statistics, the database write interval and the API
// counters, read and changed through the statistic-definition store, which is the only state it keeps.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handler.h"
#include "hvnrt/hvBPMStatDef.h"

class CHvpmstat;

namespace hvinfo {

inline constexpr std::uint32_t kPMInvalid = 0x90001, kPMQuilloError = 0x90004, kPMOtherError = 0x90006;

class HVPMMessage : public HandlerCache {
 public:
  HVPMMessage(OQQuilloSession& session, handlerManager* manager);
  ~HVPMMessage() override;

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

  static constexpr std::uint8_t kGetStatistics = 0, kSetStatistic = 1, kDeleteStatistic = 2,
                                kGetAddinTasks = 3, kSetAddinTasks = 4, kGetQuilloStats = 5,
                                kSetQuilloStats = 6, kGetDbWriteInterval = 7, kSetDbWriteInterval = 8,
                                kGetQuilloAPICalls = 9, kUnknown = 10, kVersionIndex = 11, kFormat = 6;

 private:
  bool ReadStatDefs();
  bool ReadStatDef(hvBPMStatDef& definition);
  void WriteStatDefs(std::string& reply) const;
  bool SplitTaskPairs(const std::vector<std::string>& items);
  std::int32_t MergeTaskLists(std::vector<std::string>& errors);
  std::int32_t process(std::vector<std::string>& errors);
  void fail(std::uint32_t code, const std::string& text);

  std::unique_ptr<CHvpmstat> store_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  std::int32_t writeInterval_ = 0;
  std::uint32_t noteId_ = 0;
  std::vector<std::string> quilloStats_, taskNames_, taskDescriptions_, replyItems_;
  std::vector<hvBPMStatDef> statDefs_;
};

}  // namespace hvinfo
