// The replication history of one database: per partner server, the minutes since the last replication in each
// direction (direction code 2 received, 1 sent) and whether the last reading saw that server.
#pragma once
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "hvnrt/export.h"

// The figures of one partner: -1 for a direction never recorded.
class HVNRT_API ServerTimes {
 public:
  // Direction 2 sets the received minutes, 1 the sent minutes, any other leaves both at -1; updated.
  ServerTimes(const char* name, float minutes, int direction);
  ~ServerTimes() = default;
  ServerTimes(const ServerTimes&) = default;
  ServerTimes& operator=(const ServerTimes&) = default;

  // Direction 2 writes the received minutes, any other value the sent minutes; updated.
  void SetMinutesSinceReplication(int direction, float minutes);
  // Direction 2 gives the received minutes, any other value the sent minutes.
  float GetMinutesSinceReplication(int direction) const;
  char* GetServerName() { return m_serverName; }
  void ClearUpdate() { m_updated = false; }
  bool IsUpdated() const { return m_updated; }

 private:
  char m_serverName[512];
  float m_minutesReceived;
  float m_minutesSent;
  bool m_updated;
};

class HVNRT_API ReplicationHistory {
 public:
  // The session is the caller's and must outlive the object; the path is kept up to 511 characters.
  ReplicationHistory(OQQuilloSession& session, const char* databasePath);
  ~ReplicationHistory();
  ReplicationHistory(const ReplicationHistory&) = delete;
  ReplicationHistory& operator=(const ReplicationHistory&) = delete;

  // Reads the history again: every partner first marked not updated, then each entry of direction 1 or 2
  // stored under the partner's abbreviated full name; 0, or the platform status of a failed open or read.
  std::uint16_t Lookup();
  // A partner by name (case ignored): its minutes truncated to whole numbers, -1, -1 and false when
  // unknown; 0. An empty name hands out the next partner of the walk instead (the name buffer then holds
  // 512 bytes); 1 after the last.
  short GetServerInfo(char* name, int* received, int* sent, bool* updated);

 private:
  void AddToServerList(const char* name, int direction, TIMEDATE time);
  float MinutesSinceReplication(TIMEDATE time);
  short GetNextServer(char* name, int* received, int* sent, bool* updated);

  using ServerMap = std::map<std::string, std::unique_ptr<ServerTimes>>;
  char m_databasePath[512];
  ServerMap m_servers;
  ServerMap::iterator m_cursor;
  OQQuilloSession& m_session;
};
