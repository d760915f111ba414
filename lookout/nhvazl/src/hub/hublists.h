// The hub's records of the servers and alerts of the Lookout database: loaded when the hub starts,
// refreshed from what changed since, and the list commands over them (server list, messages of a server,
// delete and archive of alerts). One lock serialises every operation on them: the hub thread serves the
// console while the watch thread's housekeeping deletes or archives alerts.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hub/server.h"
#include "serverlist.h"

// The ids of an id list (0x1F between them), read whole; a piece that is no decimal number is skipped
// with a log line.
std::vector<std::uint32_t> ParseIdList(const std::string& list);

// The message query of command 8 (at most 499 characters): maximum, order flag and server name, 0x1F
// between them; missing pieces read as 0 and "".
struct MessageQuery {
  long max = 0;
  long flag = 0;
  std::string server;
};
MessageQuery ParseMessageQuery(const std::string& query);

class HubLists {
 public:
  // zl: the hub's own server list (its Lookout database and its watched servers); paths: the hub's
  // database and archive paths for the C calls.
  HubLists(CServerList& zl, std::string databasePath, std::string archivePath);
  ~HubLists();
  HubLists(const HubLists&) = delete;
  HubLists& operator=(const HubLists&) = delete;

  std::recursive_mutex& lock() { return lock_; }

  Server* FindServer(const std::string& name);
  Server* FindServerByNoteId(std::uint32_t noteId);
  Server* FindServerOfMessage(std::uint32_t noteId);
  Server& InsertServer(std::unique_ptr<Server> server);
  bool RemoveServerRecord(const std::string& name);
  void SortAll(std::uint32_t order);
  std::uint32_t Order() const { return order_; }
  void SetOrder(std::uint32_t order);
  const std::map<std::string, std::unique_ptr<Server>>& Servers() const { return servers_; }
  const std::map<std::uint32_t, std::string>& MessageIds() const { return messageIds_; }
  OQDatetime& LastRefresh() { return lastRefresh_; }

  bool CreateNewMessage(Server& server, const char* text, std::uint32_t priority, const TIMEDATE& time,
                        std::uint32_t noteId, bool hasHistory, const char* dbName, const char* triggerUid,
                        std::uint32_t triggerType);
  // The record that held the message, or null.
  Server* RemoveMessage(std::uint32_t noteId);
  void AddMessage(OQDocument& doc, bool update);
  void ParseHubServerList(OQDocument& doc);
  void ParseZLServerList(OQDocument& doc);
  void DeletedDocument(std::uint32_t rawNoteId);

  // Start: the current time as the last refresh, the servers of the alerts and of the "Server"
  // documents, then the alerts, ordered by the current order.
  void Load();
  bool ReadModifiedFromDb();
  bool UpdateMessageListFromDB();
  std::uint32_t DeleteDatabaseEntry(std::uint32_t noteId);
  void Cleanup();

  // Commands 6 and 7, 8, 2 and 9. DeleteMessages and LogMessages give 0 or the platform status.
  std::uint32_t GetServerList(bool refresh, std::string& reply);
  std::uint32_t GetServersMessages(const std::string& query, std::string& reply);
  std::uint32_t DeleteMessages(const std::string& list, std::string& reply);
  // refresh: read what changed afterwards (the hub thread; the housekeeping leaves it to the hub).
  std::uint32_t LogMessages(const std::string& list, std::string& reply, bool refresh = true);

  CServerList& ZL() { return zl_; }

 private:
  using Visit = void (HubLists::*)(OQDocument&);
  // The map's key of a name: abbreviated, cut to 256 characters and lower-cased.
  std::string key(const std::string& name);
  // Runs body with the Lookout database open (opened and closed here when it was not).
  template <class F>
  void withDb(F body);
  void visitDocument(OQDocument& doc, Visit visit);
  void visitNotes(OQNoteArray& notes, Visit visit);
  void modifiedDocument(OQDocument& doc);
  // What the hub takes of an alert document.
  struct Alert {
    std::string server, text, uid, dbName;
    std::uint32_t priority = 0, type = 0, id = 0;
    bool hasServer = false, history = false, hasUid = false, hasDb = false;
    OQDatetime modified;
  };
  bool readAlert(OQDocument& doc, Alert& alert);
  bool readAlert(QNOTEHANDLE note, Alert& alert);
  void addAlert(const Alert& alert, bool update);
  void loadAlerts();
  bool readFormula(int formIndex, Visit visit);
  Server& newServer(const std::string& name, std::uint32_t noteId, const char* line);
  // The record's last message is gone: it goes unless its watched server is active; its document too.
  void dropEmpty(Server& server, bool swallow);

  CServerList& zl_;
  OQDatabase db_;
  std::string databasePath_, archivePath_;
  std::recursive_mutex lock_;
  std::map<std::string, std::unique_ptr<Server>> servers_;
  std::map<std::uint32_t, std::string> messageIds_;
  std::vector<std::uint32_t> deletedIds_;
  std::vector<Alert> loaded_;
  std::unordered_map<std::string, std::string> keys_;
  OQDatetime lastRefresh_;
  std::uint32_t order_ = kOrderPriority;
};

// The hub while it serves (null otherwise), for the watch thread's housekeeping.
void PublishHub(HubLists* hub);
// Runs fn with the published hub under its lock, or with null when there is none (under the publication's
// lock, so that the hub does not go meanwhile).
void WithHub(void (*fn)(HubLists* hub, void* data), void* data);

// The housekeeping pass of the watch thread: every agent-started document of the Lookout database is
// consumed; with the housekeeping switch on, the alerts of its server older than the agent's start are
// archived or deleted, as the housekeeping action says.
void HousekeepingPass(OQQuilloSession& session);
namespace lookout_detail {
void ResetHousekeepingReported();
}
