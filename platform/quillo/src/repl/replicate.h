// replicate: one local database with its replica on another server, for qcDbReplicate and the replicator
// tasks, which replicate several databases with one partner in one session.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/private.h"
#include "store/remote_db.h"

namespace quillo::store {
class Database;
}

namespace quillo::repl {

// The replica ids of the .qsf files below data directories, read once per directory.
class QUILLO_PRIVATE ReplicaIndex {
 public:
  // The replicator's index leaves out the files marked never to replicate; a lookup by replica id sees
  // them too, so that a check can tell that the replica exists but is marked.
  explicit ReplicaIndex(bool withNever = false) : withNever_(withNever) {}
  // The path of the file with that replica id relative to `datadir` ("/" separated); "" when none.
  std::string find(const std::string& datadir, const TIMEDATE& replicaId);
  // The same on another server, asked by replica id (its files are not read here); "" when it has none
  // (`st` QERR_NOEXIST) or the lookup failed (`st` its status).
  std::string findOn(const std::string& server, const TIMEDATE& replicaId, QSTATUS& st);

 private:
  bool withNever_;
  std::map<std::string, std::map<uint64_t, std::string>> dirs_;
  std::map<std::string, std::map<uint64_t, std::string>> servers_;
};

// The partner's side of a replication, also served to another server's replicator: the file's history
// entry of a replication with `partner`, and the bytes of a note's items (names and values).
QUILLO_PRIVATE QSTATUS writeHistory(store::Database& db, const std::string& partner, int direction,
                                    const TIMEDATE& time, const std::string& partnerPath);
QUILLO_PRIVATE uint64_t noteBytes(store::Database& db, QNOTEID id);
// A note's version by UNID (`out` empty: no such note), and the versions of the notes changed since a
// modified key, oldest change first: the replicator's view of a file, here and for the partner's verbs.
QUILLO_PRIVATE QSTATUS versionRow(store::Database& db, const QUNID& unid,
                                  std::optional<store::remote::ReplVersion>& out);
QUILLO_PRIVATE QSTATUS changedVersions(store::Database& db, int64_t since,
                                       const std::function<void(const store::remote::ReplVersion&)>& each);
// The .qtf files below a data directory, relative and in byte order.
QUILLO_PRIVATE std::vector<std::string> templateFiles(const std::string& datadir);

struct DbOutcome {
  std::string localPath, partnerPath;  // as the two servers name the files
  QREPLSTATS stats{};
  std::vector<std::string> events;  // failure lines
  QSTATUS status = 0;
  bool reached = false;  // both databases were open
};

// Replicates one local database with its replica on `partner` (flags as qcDbReplicate; no log document).
QUILLO_PRIVATE QSTATUS replicateDatabase(const std::string& partner, const std::string& localPath,
                                         uint16_t flags, ReplicaIndex& index, DbOutcome& out);
// The "Replication" document of one session with the partner (canonical) in this server's log.qsf.
QUILLO_PRIVATE QSTATUS writeReplicationLog(const std::string& partner, const TIMEDATE& start,
                                           const TIMEDATE& finish, const std::vector<DbOutcome>& outcomes);
// Adds one session to the replicator's statistics.
QUILLO_PRIVATE void countSession(bool successful, const std::vector<DbOutcome>& outcomes);
// The canonical name of a server the caller names in any form; "" when unknown.
QUILLO_PRIVATE std::string canonicalServer(const std::string& server);

// One session with a partner: each database (none = every local database with a replica there), one log
// document unless flags hold QREPLICATE_NOLOG, the statistics. The status of the first failure.
QUILLO_PRIVATE QSTATUS replicateWith(const std::string& partner, const std::vector<std::string>& databases,
                                     uint16_t flags, std::vector<DbOutcome>* outcomes = nullptr);

// A Connection document of the address books that schedules replication from this server.
struct Connection {
  std::string destination;
  double intervalMinutes = 0;  // 0: only on command
  std::vector<std::string> files;
  uint16_t flags = 0;  // QREPLICATE_PULL / QREPLICATE_PUSH; 0 both
};
QUILLO_PRIVATE std::vector<Connection> replicationConnections();

// The other members of this server's cluster (Server documents with its ClusterName), canonical.
QUILLO_PRIVATE std::vector<std::string> clusterMates();
// One pass of the cluster replicator: each local database with a replica on a member, changed since its
// last push there (`pushed` keeps the change keys between passes), is pushed to it.
QUILLO_PRIVATE void clusterPass(std::map<std::string, int64_t>& pushed);

}  // namespace quillo::repl
