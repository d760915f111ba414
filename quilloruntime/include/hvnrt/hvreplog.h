// The replication documents of the server log summed per source server: the figures of the replications
// found since the previous search and the failure events among them.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hvnrt/export.h"

// The figures of one source server. Index 0 counts the lines pulled from the partner, index 1 the lines
// pushed to it.
struct REPLICA_STATS {
  std::uint32_t documents[2];  // added + deleted + updated
  double kbReceived[2];
  double kbSent[2];
  double minutes;           // finish time less start time of the documents
  std::uint32_t completed;  // left 0 by the log search
  std::uint32_t missed;     // event lines naming a disabled or failed replication
};

class ReplicationLogServerMap;

class HVNRT_API ReplicationLog {
 public:
  // The session is the caller's and must outlive the object. With database patterns given, only the
  // replication lines whose database matches one of them (wildcards, case ignored) add their counts.
  ReplicationLog(OQQuilloSession& session, const std::vector<std::string>& databasePatterns);
  ~ReplicationLog();
  ReplicationLog(const ReplicationLog&) = delete;
  ReplicationLog& operator=(const ReplicationLog&) = delete;

  // Zeroes every server's figures and sums the "Replication" documents of log.qsf written since the previous
  // search (the first search: since now less the minutes); 0. Platform failures arrive as exceptions.
  std::uint32_t Search(int minutes);
  // The next server of the last search: its abbreviated name (name holds 256 bytes) and figures; 0, or 1
  // after the last with the outputs unchanged.
  short GetServerInfo(char* name, REPLICA_STATS* stats);
  // Forgets every server.
  void Clear();

 private:
  OQQuilloSession& m_session;
  std::vector<std::string> m_patterns;
  std::unique_ptr<OQDatetime> m_lastSearch;
  std::unique_ptr<ReplicationLogServerMap> m_servers;
  // Documents of the last search written at or after the next begin time, so that the next search, which
  // sees them again, does not count them twice.
  std::map<QNOTEID, TIMEDATE> m_countedLate;
};
