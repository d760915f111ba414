// The handler of task 2: whether this machine's performance counters can be used, and its performance
// objects from the runtime's counter tables, optionally with their counters and instances. The command byte
// is a set of bits: 0x01 every object, 0x02 the one named by the data, 0x04 with counters, 0x08 with
// instances; 0 asks whether counters are supported.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "handler.h"
#include "records/hvperfobject.h"

namespace hvinfo {

// The counter library is initialised once per run of the task; the task entry forgets it at start and end.
void ForgetCounterLibrary();
// Whether a task-2 command is valid by its bits; dataEmpty counts only for bit 0x02.
bool PerfCommandValid(std::uint8_t command, bool dataEmpty);

class HVPerfInfo : public HandlerCache {
 public:
  HVPerfInfo(OQQuilloSession& session, handlerManager* manager);
  ~HVPerfInfo() override;

  const char* GetCommandName() override { return "HVPerfInfo"; }
  // 0 (code 0x40004) when the counter library cannot be initialised.
  int Init(const char* logPath, std::uint32_t debugLevel) override;
  int CanProcess() override { return 1; }
  void dumpData() override;
  int SetRequest(std::uint8_t formatVersion, std::uint8_t command, std::uint8_t subVersion,
                 std::uint8_t flags) override;
  int ReadRequest(const char* data, std::uint32_t length) override;
  int ProcessRequest() override;
  int serialize(std::string& reply) override;
  int EndRequest() override;

  static constexpr std::uint8_t kHighestFormat = 2;

 private:
  void refuseCommand();
  PerfLog log() const { return {logPath, debugLevel}; }
  void debugLog(const std::string& text) const;

  std::string objectName_;
  std::vector<HVPerfObject> objects_;
};

}  // namespace hvinfo
