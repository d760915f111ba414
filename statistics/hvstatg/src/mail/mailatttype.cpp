// The attachment type statistic and its collector.
#include "hvstatg/mailatttype.h"

#include <hvAPICtr/CSpoolRec.h>
#include <hvrt/hvunit.h>

#include "os/text.h"

namespace {
// Adds up the size and number of mail attachments for each attachment type. IsInterested turns
// away records without attachments, and ProcessSpoolEntry adds the others to the counters of their
// type while holding m_lock.
constexpr std::uint32_t kSizeWord = 22082, kCountWord = 22083;
}  // namespace

CCollectorMailAttType::CCollectorMailAttType(OQQuilloSession& session, CStatistic* statistic,
                                             unsigned interval, CQualifierContainer* qualifiers,
                                             std::string name, const std::vector<std::string>& subStats,
                                             unsigned writeDb)
    : CCollectorMailCounts(session, statistic, interval, qualifiers, std::move(name), subStats, writeDb) {
  // The order is tied to the value indexes in ProcessSpoolEntry: 0 is the size, 1 the count.
  m_names = {MailValueName{"", MailWord(kSizeWord), true}, MailValueName{"", MailWord(kCountWord), false}};
  m_stopOrder = {0, 1};
}

int CCollectorMailAttType::IsInterested(CSpoolRec* record) {
  return record->attachTypes.empty() ? 0 : 1;
}

int CCollectorMailAttType::ProcessSpoolEntry(CSpoolRec* record) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  for (auto it = record->attachTypes.begin(); it != record->attachTypes.end();
       CSpoolRec::incrementMailIterator(it)) {
    // Lower case makes "PDF" and "pdf" share one counter. m_type is a member reused for each
    // attachment, so it may be touched only under the lock.
    os::text::lower(it->first, m_type);
    if (!AcceptsText(m_type)) continue;
    Counters& type = Counted(m_type);
    type.value[0].current += it->second.total;
    type.value[1].current += it->second.count;
  }
  return 0;
  HV_GUARD_END_AS(Unit())
}
