// The mail volume statistic and its collector: bytes and messages per destination server.
#include "hvstatg/mailvolume.h"

#include <hvAPICtr/CSpoolRec.h>
#include <hvrt/hvunit.h>

namespace {
constexpr std::uint32_t kVolumeWord = 22084, kCountWord = 22081;
}  // namespace

CCollectorMailVol::CCollectorMailVol(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                                     CQualifierContainer* qualifiers, std::string name,
                                     const std::vector<std::string>& subStats, unsigned writeDb)
    : CCollectorMailCounts(session, statistic, interval, qualifiers, std::move(name), subStats, writeDb) {
  m_names = {MailValueName{"", MailWord(kVolumeWord), true}, MailValueName{"", MailWord(kCountWord), false}};
  m_stopOrder = {0, 1};
}

int CCollectorMailVol::IsInterested(CSpoolRec* record) {
  HV_GUARD_BEGIN
  return AcceptsUser(record->depositServer);
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailVol::ProcessSpoolEntry(CSpoolRec* record) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  Counters& server = Counted(record->depositServer);
  server.value[0].current += record->depositMessageBytes;
  ++server.value[1].current;
  return 0;
  HV_GUARD_END_AS(Unit())
}
