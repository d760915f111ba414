// A database of Alpha's data directory and its replica in Beta's, on the two servers of ServerPairTest (not
// started), this process working as Alpha. On the platform's public headers only.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "testing/servers.h"

namespace hvtest {

// Sequence times count hundredths: waits until the clock reached the next one, so the next edit is stamped
// later than the previous one.
void nextHundredth();
// A note's sequence time may run ahead of the clock (writes in quick succession to one file take the next
// hundredths): waits until the clock has passed that of note `id` of `path`, so that an edit made then, in
// any file, is stamped later (a failure when it has not within 30 s).
void pastSequenceTime(const std::string& path, QNOTEID id);
// The live documents of a file by Subject, with "conflict of <$Ref>" for conflict documents ("" otherwise).
std::multimap<std::string, std::string> docsBySubject(const std::string& path);
// The UNID of a note as 32 hexadecimal digits.
std::string unidText(const std::string& path, QNOTEID id);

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
