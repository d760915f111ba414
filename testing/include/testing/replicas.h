// A database of Alpha's data directory and its replica in Beta's, on the two servers of ServerPairTest (not
// started), this process working as Alpha. On the platform's public headers only.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "testing/servers.h"

namespace hvtest {

class ReplicaPairTest : public ServerPairTest {
 protected:
  // `localRel` below Alpha's data directory, `remoteRel` below Beta's; `settings` for both servers.
  ReplicaPairTest(std::string localRel, std::string remoteRel, Settings settings = {})
      : ServerPairTest(std::move(settings)),
        localRel_(std::move(localRel)),
        remoteRel_(std::move(remoteRel)) {}
  void SetUp() override;

  // The "Replication" documents of Alpha's log (log.qsf), oldest first: their texts ("Server",
  // "SourceServer", "Body", "Events") and "yes" for each time it holds ("StartTime", "FinishTime").
  std::vector<std::map<std::string, std::string>> logDocs();

  std::string localRel_, remoteRel_;
  std::string alphaIni_, betaIni_, alphaData_, betaData_, local_, remote_;
};

}  // namespace hvtest
