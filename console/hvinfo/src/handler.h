// The console request handler: the operations the manager calls for every request of a task, in the order
// SetRequest, ReadRequest, ProcessRequest, serialize (stopping at the first that returns 0), then always
// EndRequest. A handler reports a failure through its error code and text and a 0 result.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hvsearch.h"
#include "os/text.h"

namespace hvinfo {

class handlerManager;

// Result codes of the protocol and of the request format.
inline constexpr std::uint32_t kResultVersionSupport = 0x20000, kResultNoHandler = 0x20001,
                               kResultBadCommand = 0x20002, kResultNotAuthorized = 0x20003,
                               kResultFormatTooNew = 0x21000, kResultFormatTooOld = 0x21001;
// The command that asks a handler for its version; it carries no credentials.
inline constexpr std::uint8_t kVersionCommand = 0x7f;

class HVIMessage {
 public:
  HVIMessage(OQQuilloSession& session, handlerManager* manager);
  virtual ~HVIMessage() = default;
  HVIMessage(const HVIMessage&) = delete;
  HVIMessage& operator=(const HVIMessage&) = delete;

  virtual const char* GetCommandName() = 0;
  // 0: the handler cannot serve.
  virtual int Init(const char* logPath, std::uint32_t debugLevel) = 0;
  virtual int CanProcess() = 0;
  virtual void dumpData() = 0;
  virtual std::uint32_t GetErrorCode() { return errorCode; }
  virtual const std::string& GetErrorText() { return errorText; }
  virtual int SetRequest(std::uint8_t formatVersion, std::uint8_t command, std::uint8_t subVersion,
                         std::uint8_t flags);
  virtual int ReadRequest(const char* data, std::uint32_t length) = 0;
  virtual int ProcessRequest() = 0;
  virtual int serialize(std::string& reply) = 0;
  virtual int EndRequest() = 0;
  // The format version of the current request.
  std::uint8_t GetFormatVersion() const { return formatVersion; }
  // The canonical name of the user the manager verified for the current request; empty for the version
  // command, which carries no credentials. Set before SetRequest.
  void SetRequestUser(std::string user) { requestUser = std::move(user); }
  const std::string& RequestUser() const { return requestUser; }

 protected:
  // The common start of SetRequest: stores the bytes, maps the command onto 0..versionIndex and refuses a
  // format above highest (0x21000, the text highest in decimal). 1, or 0 when refused.
  int setRequestCommon(std::uint8_t formatVersion, std::uint8_t command, std::uint8_t subVersion,
                       std::uint8_t flags, std::uint8_t versionIndex, std::uint8_t highestFormat);

  std::uint32_t errorCode = 0;
  std::string errorText;
  std::uint8_t formatVersion = 0, subVersion = 0, command = 0, flags = 0;
  const char* requestData = nullptr;
  std::uint32_t requestLength = 0;
  std::string logPath;
  std::uint32_t debugLevel = 0;
  std::string requestUser;
  OQQuilloSession& session;
  handlerManager* manager;
};

struct FoldedLess {
  bool operator()(const std::string& a, const std::string& b) const { return os::text::icompare(a, b) < 0; }
};

struct HandlerCacheEntry {
  HandlerCacheEntry(OQQuilloSession& session, const std::string& path, const std::string& formula)
      : search(session, std::string(), path, formula) {}
  HVSearch search;
  std::map<QNOTEID, std::string> records;
};

// A handler with a cache of serialised documents per database and selection formula.
class HandlerCache : public HVIMessage {
 public:
  using HVIMessage::HVIMessage;

  // Created when missing; path and formula compare without regard to case.
  HandlerCacheEntry* GetCache(const std::string& path, const std::string& formula);
  HandlerCacheEntry* FindCache(const std::string& path, const std::string& formula);
  // Runs the entry's search: the modified ids for the caller to read and store; a record whose document the
  // search no longer selects goes (all of them when the file at the path is another one). 0x44001 without an
  // entry; a failed search keeps the cache and its window.
  std::uint32_t RefreshCache(HandlerCacheEntry* entry, std::vector<QNOTEID>& modified);
  // 1 and the record appended to out when cached.
  int GetCachedRecord(HandlerCacheEntry* entry, QNOTEID id, std::string& out);
  void SetCachedRecord(HandlerCacheEntry* entry, QNOTEID id, const std::string& text);
  int RemoveCachedRecord(HandlerCacheEntry* entry, QNOTEID id);
  int RemoveCachedRecord(QNOTEID id);
  // The records in ascending note id order, sep between two.
  void JoinCachedRecords(HandlerCacheEntry* entry, std::string& out, char sep);

 private:
  std::map<std::string, std::unique_ptr<HandlerCacheEntry>, FoldedLess> cache_;
};

inline constexpr std::uint32_t kResultNoCacheEntry = 0x44001;

}  // namespace hvinfo
