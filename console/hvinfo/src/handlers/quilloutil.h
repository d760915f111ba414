// The handler of task 5: the lists a console fills its choice boxes with (the servers, groups and people of
// the address books, this server's databases and the views of one of them), the network address of a
// server's TCP/IP port, and the versions of the groupware server and of the system. The views of a database
// are listed only to a user with at least reader access to it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "handler.h"

namespace hvinfo {

// The codes of GetTCPHostName are the indexes of their texts.
inline constexpr std::uint32_t kUtilInvalid = 0x60001, kUtilUnknownCommand = 0x60002, kUtilException = 4,
                               kUtilNoServerDocument = 5, kUtilLookupFailed = 6, kUtilNoTcpPort = 8;

class HVQuilloUtilMessage : public HandlerCache {
 public:
  HVQuilloUtilMessage(OQQuilloSession& session, handlerManager* manager);
  ~HVQuilloUtilMessage() override;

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

  static constexpr std::uint8_t kServers = 0, kGroups = 1, kTcpHost = 2, kDatabases = 3, kViews = 4,
                                kPeople = 5, kVersions = 6, kUnknown = 7, kVersionIndex = 8,
                                kHighestFormat = 3;

 private:
  std::int32_t getTcpHostName(std::vector<std::string>& errors);
  std::int32_t getViewList(std::vector<std::string>& errors);
  void getVersionInfo();
  bool mayReadDatabase(const std::string& path);

  std::vector<std::string> results_;
  std::string serverName_, databasePath_;
};

}  // namespace hvinfo
