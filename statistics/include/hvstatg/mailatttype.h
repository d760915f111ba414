// The attachment type statistic (type 18): the attachments of the messages routed through the server by
// file type (the text after the last "." of the file name, lower-cased), their bytes and number, published
// as <type>.Size and <type>.Count while above the size and count thresholds. The free-text qualifiers choose
// the types counted; a type they refuse is skipped and the types after it still count.
#pragma once
#include <string>

#include "hvstatg/export.h"
#include "hvstatg/mailcollector.h"
#include "hvstatg/statistic.h"

// Values of a type: 0 the bytes (".Size"), 1 the attachments (".Count").
class HVSTATG_API CCollectorMailAttType : public CCollectorMailCounts<2> {
 public:
  CCollectorMailAttType(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                        CQualifierContainer* qualifiers, std::string name,
                        const std::vector<std::string>& subStats, unsigned writeDb);
  // 1 when the record lists attachments.
  int IsInterested(CSpoolRec* record) override;
  int ProcessSpoolEntry(CSpoolRec* record) override;

 protected:
  const char* Unit() const override { return "CollectorMailAttType"; }

 private:
  std::string m_type;  // the type being counted
};

class HVSTATG_API CStatMailAttType : public CStatisticOf<CStatMailAttType, CCollectorMailAttType> {
 public:
  static constexpr const char* kUnit = "StatMailAttType";
  using CStatisticOf::CStatisticOf;
};
