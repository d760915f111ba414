// The handler of task 15: every performance object of this machine with its counters and instances, read
// from the os layer's performance data on each request, in one reply (Get All, command 0).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "handler.h"
#include "records/performanceobject.h"

namespace hvinfo {

class HVPerformanceMessage : public HandlerCache {
 public:
  HVPerformanceMessage(OQQuilloSession& session, handlerManager* manager);
  ~HVPerformanceMessage() override;

  const char* GetCommandName() override;
  int Init(const char* logPath, std::uint32_t debugLevel) override;
  int CanProcess() override { return 1; }
  void dumpData() override {}
  int SetRequest(std::uint8_t formatVersion, std::uint8_t command, std::uint8_t subVersion,
                 std::uint8_t flags) override;
  int ReadRequest(const char* data, std::uint32_t length) override;
  int ProcessRequest() override;
  int serialize(std::string& reply) override;
  int EndRequest() override { return 1; }

  static constexpr std::uint8_t kGetAll = 0, kUnknown = 1, kVersionIndex = 2, kHighestFormat = 2;

 private:
  std::uint32_t getAll();
  void debugLog(const std::string& text) const;

  char computerName_[16] = "";
  std::vector<PerformanceObject> objects_;
};

}  // namespace hvinfo
