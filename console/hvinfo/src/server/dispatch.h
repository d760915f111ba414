// The network front of the console request server: its status line, the serving loop on the console port
// (hvrt/hvserve.h: several conversations at once, none held by a silent or slow console), each request read
// whole and handed to the handler manager under one lock, the reply sent back on the request's header.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hvrt/hvserve.h"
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

  static const char* GetMessageText(std::uint32_t code);
  std::uint16_t port() const { return port_; }

 private:
  // One request of a conversation and its reply: false ends the conversation.
  bool turn(hvserve::Conversation& conversation);
  // Hands one request to the handler manager: the reply's body and code; end: the conversation ends after it.
  void handle(const std::string& peer, MsgHeader& header, std::string& body, bool& end);
  void log(const std::string& text);

  OQQuilloSession& session_;
  OQServerAddin addin_;
  std::unique_ptr<hvserve::Server> server_;
  std::unique_ptr<handlerManager> manager_;
  // The handler manager and its handlers serve one request at a time.
  std::mutex handlerLock_;
  std::uint16_t port_ = 0;
};

}  // namespace hvinfo
