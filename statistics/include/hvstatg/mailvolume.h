// The mail volume statistic (type 12): per destination server of the router's transfers, the bytes and the
// messages, published as <server>.Volume and <server>.Count while above the size and count thresholds.
#pragma once
#include <string>

#include "hvstatg/export.h"
#include "hvstatg/mailcollector.h"
#include "hvstatg/statistic.h"

// Values of a server: 0 the bytes (".Volume"), 1 the messages (".Count").
class HVSTATG_API CCollectorMailVol : public CCollectorMailCounts<2> {
 public:
  CCollectorMailVol(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                    CQualifierContainer* qualifiers, std::string name,
                    const std::vector<std::string>& subStats, unsigned writeDb);
  // 1 when a user qualifier accepts the destination server.
  int IsInterested(CSpoolRec* record) override;
  int ProcessSpoolEntry(CSpoolRec* record) override;

 protected:
  const char* Unit() const override { return "CollectorMailVol"; }
};

class HVSTATG_API CStatMailVol : public CStatisticOf<CStatMailVol, CCollectorMailVol> {
 public:
  static constexpr const char* kUnit = "StatMailVol";
  using CStatisticOf::CStatisticOf;
};
