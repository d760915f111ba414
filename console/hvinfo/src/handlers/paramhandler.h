// The handler of task 3: lists, reads and sets the suite's parameters, in the registry of this server
// ("Local") or in the parameter documents of hvparam.qsf, through the parameter interface. Set commands
// reach only the settings that a parameter document may set, with texts that read back whole.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "handler.h"
#include "hvnrt/nparamdb.h"

namespace hvinfo {

inline constexpr std::uint32_t kParamInvalid = 0x50001;

class HVParamMessage : public HandlerCache {
 public:
  HVParamMessage(OQQuilloSession& session, handlerManager* manager);
  ~HVParamMessage() override;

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

  // The commands: the index of the version command and of the unknown one.
  static constexpr std::uint8_t kGetAll = 0, kGet = 1, kSetString = 2, kSetDword = 3, kUnknown = 4,
                                kVersionIndex = 5, kHighestFormat = 3;

 private:
  bool parse();
  void fail(std::uint32_t code, const std::string& text);
  bool mayBeSet() const;
  // Why a set would not read back whole ("" when it would).
  std::string tooLong() const;

  std::list<CATEGORY> categories_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  std::int16_t component_ = 0;
  std::uint32_t number_ = 0;
  std::string category_, parameter_, value_, server_;
  std::unique_ptr<PARAM_DATA> record_;
};

}  // namespace hvinfo
