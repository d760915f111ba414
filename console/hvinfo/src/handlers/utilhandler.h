// The handler of task 6: tests the alert paths of this server and restarts servers. It sends a page through
// the paging server that the request names, raises an SNMP trap through the trap file, and recycles servers:
// another server by loading its recycle task through the remote console, this one by starting the recycle
// program. It keeps nothing between requests.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "handler.h"
#include "hvrt/hvpage.h"

namespace hvinfo {

inline constexpr std::uint32_t kUtilInvalid = 0x70001, kUtilUnknownError = 0x70003;
// A remote console command whose status counts as success.
inline constexpr std::uint32_t kRemoteConsoleDone = 0x49B3;

class HVUtilityMessage : public HandlerCache {
 public:
  HVUtilityMessage(OQQuilloSession& session, handlerManager* manager);
  ~HVUtilityMessage() override;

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

  static constexpr std::uint8_t kSendPage = 0, kSendTrap = 1, kRemoteRecycle = 2, kUnknown = 3,
                                kVersionIndex = 4, kFormat = 2;

 private:
  void ReadCommandFields();
  int SendPage();
  int SendSnmpTrap();
  int RemoteRecycle();
  void fail(std::uint32_t code, const std::string& text);

  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  std::unique_ptr<PageRequest> page_;
  std::string trapText_;
  std::int32_t trapPriority_ = 0;
};

}  // namespace hvinfo
