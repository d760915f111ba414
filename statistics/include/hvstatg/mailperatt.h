// The attachment share statistic (type 13): of the messages the router transfers to other servers, the
// percentage that carry attachments (more than 0 bytes of them), over all destination servers (published
// under the statistic's own name, every period) and per destination server (<server>, while above the
// threshold).
#pragma once
#include <cstdint>
#include <string>

#include "hvstatg/export.h"
#include "hvstatg/mailcollector.h"
#include "hvstatg/statistic.h"

struct HVSTATG_API MailPerAttCounters {
  Tally<std::uint64_t> messages;
  Tally<std::uint64_t> withAttachments;
  void Fold() {
    messages.Fold();
    withAttachments.Fold();
  }
  // The whole percentage of messages with attachments, truncated; 0 without messages.
  static double Percent(std::uint64_t messages, std::uint64_t withAttachments);
};

class HVSTATG_API CCollectorMailPerAtt : public CCollectorMail {
 public:
  using CCollectorMail::CCollectorMail;
  // 1 when a user qualifier accepts the destination server.
  int IsInterested(CSpoolRec* record) override;
  int ProcessSpoolEntry(CSpoolRec* record) override;
  int Update() override;
  // The totals' percentage is also the collector's value.
  int Publish() override;
  // 0 every sample written; 1 at the first failed write, which ends the walk.
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  void Stop() override;
  const MailPerAttCounters& Totals() const { return m_totals; }
  const MailPerAttCounters* Server(const std::string& name) const { return m_table.Find(name); }

 protected:
  const char* Unit() const override { return "CollectorMailPerAtt"; }

 private:
  MailPerAttCounters m_totals;
  MailTable<MailPerAttCounters> m_table;
};

class HVSTATG_API CStatMailPerAtt : public CStatisticOf<CStatMailPerAtt, CCollectorMailPerAtt> {
 public:
  static constexpr const char* kUnit = "StatMailPerAtt";
  using CStatisticOf::CStatisticOf;
};
