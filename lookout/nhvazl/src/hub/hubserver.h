// The hub thread's body: the hub's own server list, lists and logins, the serving loop on the hub's port
// (hvrt/hvserve.h: several conversations at once, none held by a silent or slow console) with its recovery
// from socket failures, and the dispatcher of the hub commands, which serves one request at a time.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hub/hubauth.h"
#include "hub/hublists.h"
#include "hvrt/hvserve.h"
#include "serverlist.h"

constexpr const char* kHubMajorVersion = "28.01";
constexpr int kHubMessageVersion = 5;
// A request is gathered up to this size; a larger one closes its connection.
constexpr std::uint32_t kHubMaxRequest = 1024 * 1024;
constexpr const char* kVersionOneText = "Error: Message version 2 does not support version 1 message format.";

// The command a request's header asks for: its number, or 16 for a header of another version than 2 and 17
// for a task other than 1 and 4.
std::uint8_t HubCommandOf(const MsgHeader& header);

// The server entry records of command 13 (0x1E between records, 0x1F between note id, name and active
// flag). fields is 3 only for a well-formed record.
struct ServerEntry {
  std::string record;
  int fields = 0;
  std::uint32_t noteId = 0;
  std::string name;
  bool active = false;
};
std::vector<ServerEntry> ParseServerEntries(const std::string& text);

// The writer of a "Server" document from a server entry record (data: const char*); it saves the document
// and lets the list's record follow.
bool NewServerDoc(OQDocument& doc, CServerList& list, void* data, bool isNew);
// Note id 0: a new document. 0 or the platform status.
std::uint32_t SaveServer(CServerList& list, std::uint32_t noteId, const std::string& record);

class Hub {
 public:
  // Builds the hub's server list (not watching) and reads it; the lists stay empty until Load.
  explicit Hub(OQQuilloSession& session, HvLoginPolicy policy = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Loads the lists and publishes them for the housekeeping.
  void Load();
  // header becomes the reply's header; body is the request's body (read up to its first NUL).
  void DispatchHvMessage(MsgHeader& header, std::string body, std::string& reply);
  std::uint32_t SetZLInfo(std::uint8_t command, const std::string& request, std::string& reply);
  // One request of a conversation and its reply; false when the conversation is over.
  bool Exchange(hvserve::Conversation& conversation);
  // A conversation silent for the hub's wait is sent the version-one text, as consoles expect.
  bool Quiet(hvserve::Conversation& conversation);
  // Serves until the shutdown flag is set; 0, or 1 after an unexpected failure (the task then stops).
  int DoNetWorkLoop();

  CServerList& ZL() { return *zl_; }
  HubLists& Lists() { return *lists_; }
  HubLogin& Login() { return *login_; }
  int MessageVersion() const { return messageVersion_; }

 private:
  bool openSocket(hvserve::Server& server);
  void waitSteps(int steps);
  // The reply to a request under the dispatcher's lock, with the conversation's own credentials.
  void dispatch(hvserve::Conversation& conversation, MsgHeader& header, const std::string& body,
                std::string& reply);
  std::uint32_t setServers(const std::string& request, std::string& reply);
  std::uint32_t setServer(const ServerEntry& entry);

  OQQuilloSession& session_;
  std::unique_ptr<CServerList> zl_;
  std::unique_ptr<HubLists> lists_;
  std::unique_ptr<HubLogin> login_;
  int messageVersion_ = 1;
  // The dispatcher, the logins and the lists serve one request at a time.
  std::mutex dispatchLock_;
};

// The hub thread's body: 0, or 4098 when its listen loop ended on an error.
int RealMain(OQQuilloSession& session);
// Plugs the hub into the task: the hub thread's body and the watch thread's housekeeping.
void InstallHub();
