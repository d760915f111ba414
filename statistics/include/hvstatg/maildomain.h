// The mail domain statistic (type 22): per mail domain (the text after the first "@" of a name,
// lower-cased), the messages and bytes that went out to it, counted once per recipient from the
// received-mail records, and those that came in from it, counted once per message from the sender of its
// sent-mail record. Published as Outgoing.<domain>.Size, Outgoing.<domain>.Count, Incoming.<domain>.Size
// and Incoming.<domain>.Count while above the size and count thresholds; the free-text qualifiers choose
// the domains.
#pragma once
#include <string>

#include "hvstatg/export.h"
#include "hvstatg/mailcollector.h"
#include "hvstatg/statistic.h"

// Values of a domain: 0 outgoing bytes, 1 outgoing messages, 2 incoming bytes, 3 incoming messages.
class HVSTATG_API CCollMailDomain : public CCollectorMailCounts<4> {
 public:
  enum Value { kOutgoingSize, kOutgoingCount, kIncomingSize, kIncomingCount };
  CCollMailDomain(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                  CQualifierContainer* qualifiers, std::string name, const std::vector<std::string>& subStats,
                  unsigned writeDb);
  // 1 when the name the record counts under (a sent-mail record's sender, a received-mail record's
  // recipient) holds an "@".
  int IsInterested(CSpoolRec* record) override;
  int ProcessSpoolEntry(CSpoolRec* record) override;
  // The lower-cased text after the first "@"; false when there is none or the "@" ends the name.
  static bool DomainOf(const std::string& name, std::string& domain);

 protected:
  const char* Unit() const override { return "collmaildomain"; }

 private:
  std::string m_domain;  // the domain being counted
};

class HVSTATG_API CStatMailDomain : public CStatisticOf<CStatMailDomain, CCollMailDomain> {
 public:
  static constexpr const char* kUnit = "statmaildomain";
  using CStatisticOf::CStatisticOf;
};
