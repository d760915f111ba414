// The network front of the console request server: its status line, the listening message socket on the
// console port, and one console conversation at a time, each request read whole and handed to the handler
// manager, the reply sent back on the request's header.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <memory>
#include <string>

#include "hvrt/hvsocket.h"
#include "server/manager.h"

namespace hvinfo {

// The largest request body a console may send; a larger one ends its conversation.
inline constexpr std::uint32_t kMaxRequestBody = 1024 * 1024;
// A read of a body that was longer than kMaxRequestBody.
inline constexpr std::int32_t kBodyTooLong = -2;

class serviceDispatch {
 public:
  explicit serviceDispatch(OQQuilloSession& session);
  ~serviceDispatch();
  serviceDispatch(const serviceDispatch&) = delete;
  serviceDispatch& operator=(const serviceDispatch&) = delete;

  // 0; 0x30006, 0x30007 (no listening socket), or -1 when the platform fails.
  std::int32_t Init();
  // 0 when the server asks the task to stop; -1 after more than five accept failures in a row.
  std::int32_t Run();
  std::int32_t Term();

  std::int32_t ReadMessage(std::string& body);
  static const char* GetMessageText(std::uint32_t code);
  std::int32_t LogSocketError();
  std::uint16_t port() const { return port_; }

 private:
  void converse();
  void log(const std::string& text);
  void reply(const std::string& body);

  OQQuilloSession& session_;
  OQServerAddin addin_;
  std::unique_ptr<MsgHeader> header_;
  std::unique_ptr<MessageSocket> socket_;
  std::unique_ptr<handlerManager> manager_;
  std::uint16_t port_ = 0;
};

}  // namespace hvinfo
