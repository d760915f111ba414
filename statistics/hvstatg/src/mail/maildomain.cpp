// The mail domain statistic and its collector.
#include "hvstatg/maildomain.h"

#include <hvAPICtr/CSpoolRec.h>
#include <hvrt/hvunit.h>

#include "os/text.h"

namespace {
constexpr std::uint32_t kOutgoingWord = 22108, kIncomingWord = 22125, kSizeWord = 22082, kCountWord = 22083;

// The name a record counts under: the sender of the message once, each recipient once.
const std::string& nameOf(const CSpoolRec& record) {
  return record.hookId == mailrec::kSent ? record.mailSender : record.mailRecipient;
}
}  // namespace

CCollMailDomain::CCollMailDomain(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                                 CQualifierContainer* qualifiers, std::string name,
                                 const std::vector<std::string>& subStats, unsigned writeDb)
    : CCollectorMailCounts(session, statistic, interval, qualifiers, std::move(name), subStats, writeDb) {
  const std::string out = MailWord(kOutgoingWord) + ".", in = MailWord(kIncomingWord) + ".";
  const std::string size = MailWord(kSizeWord), count = MailWord(kCountWord);
  m_names = {MailValueName{out, size, true}, MailValueName{out, count, false}, MailValueName{in, size, true},
             MailValueName{in, count, false}};
  m_stopOrder = {kIncomingSize, kIncomingCount, kOutgoingSize, kOutgoingCount};
}

bool CCollMailDomain::DomainOf(const std::string& name, std::string& domain) {
  const std::size_t at = name.find('@');
  if (at == std::string::npos || at + 1 == name.size()) return false;
  os::text::lower(std::string_view(name).substr(at + 1), domain);
  return true;
}

int CCollMailDomain::IsInterested(CSpoolRec* record) {
  return nameOf(*record).find('@') != std::string::npos ? 1 : 0;
}

int CCollMailDomain::ProcessSpoolEntry(CSpoolRec* record) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  if (!DomainOf(nameOf(*record), m_domain) || !AcceptsText(m_domain)) return 0;
  const bool incoming = record->hookId == mailrec::kSent;
  Counters& domain = Counted(m_domain);
  domain.value[incoming ? kIncomingSize : kOutgoingSize].current += record->messageBytes;
  ++domain.value[incoming ? kIncomingCount : kOutgoingCount].current;
  return 0;
  HV_GUARD_END_AS(Unit())
}
