// The mail size statistics and their collectors: over all users, per user and per destination server.
#include "hvstatg/mailsize.h"

#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/hvLog.h>
#include <hvrt/hvunit.h>

#include "hvstatg/hvStatsApp.h"

namespace {
// The words of the values and of the streams.
constexpr std::uint32_t kMaxWord = 22096, kAvgWord = 22097, kCountWord = 22094, kSentWord = 22099,
                        kRecvWord = 22098, kOutgoingWord = 22108;

}  // namespace

void MailSizeStats::Account(double size) {
  if (size > largest[0]) largest[0] = size;
  if (count[0] == 0) {
    mean[0] = size;
  } else {
    const double n = static_cast<double>(count[0]);
    mean[0] = (size / n + mean[0]) / (1 / n + 1);
  }
  ++count[0];
}

void MailSizeStats::Fold() {
  for (int i = 1; i <= 2; ++i) {
    const std::uint64_t n = count[0] + count[i];
    if (largest[0] > largest[i]) largest[i] = largest[0];
    mean[i] = n == 0 ? 0.0
                     : mean[0] / static_cast<double>(n) * static_cast<double>(count[0]) +
                           mean[i] / static_cast<double>(n) * static_cast<double>(count[i]);
    count[i] = n;
  }
  Clear(0);
}

void MailSizeStats::Clear(int slot) {
  largest[slot] = 0;
  mean[slot] = 0;
  count[slot] = 0;
}

CCollectorMailSizeBase::CCollectorMailSizeBase(OQQuilloSession& session, CStatistic* statistic,
                                               unsigned interval, CQualifierContainer* qualifiers,
                                               std::string name, const std::vector<std::string>& subStats,
                                               unsigned writeDb)
    : CCollectorMail(session, statistic, interval, qualifiers, std::move(name), subStats, writeDb),
      m_max("." + MailWord(kMaxWord)),
      m_avg("." + MailWord(kAvgWord)),
      m_count("." + MailWord(kCountWord)) {}

const std::string& CCollectorMailSizeBase::NameOf(const CSpoolRec& record) const {
  return record.hookId == mailrec::kSent ? record.mailSender : record.mailRecipient;
}

int CCollectorMailSizeBase::IsInterested(CSpoolRec* record) {
  HV_GUARD_BEGIN
  if (!m_active || !IsMyRecord(*record)) return 0;
  return AcceptsUser(NameOf(*record));
  HV_GUARD_END_AS(Unit())
}

void CCollectorMailSizeBase::PublishStream(const std::string& prefix, MailSizeStats& stats) {
  // The threshold is read as a signed number: a negative one publishes every period, zeros included.
  const bool above = stats.largest[2] > static_cast<double>(m_sizeThreshold);
  PublishOrDelete(above, stats.largest[2], SubName(prefix, m_max));
  PublishOrDelete(above, stats.mean[2], SubName(prefix, m_avg));
  PublishOrDelete(above, static_cast<double>(stats.count[2]), SubName(prefix, m_count));
  stats.Clear(2);
}

bool CCollectorMailSizeBase::WriteStream(const std::string& prefix, MailSizeStats& stats, TIMEDATE when,
                                         OQDatabase& database) {
  bool written = WriteSample(stats.largest[1], when, database, SubName(prefix, m_max));
  written = WriteSample(stats.mean[1], when, database, SubName(prefix, m_avg)) && written;
  written =
      WriteSample(static_cast<double>(stats.count[1]), when, database, SubName(prefix, m_count)) && written;
  stats.Clear(1);
  return written;
}

void CCollectorMailSizeBase::DeleteStream(const std::string& prefix) {
  for (const std::string* word : {&m_max, &m_avg, &m_count}) StatDelete(SubName(prefix, *word).c_str());
}

CCollectorMailSize::CCollectorMailSize(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                                       CQualifierContainer* qualifiers, std::string name,
                                       const std::vector<std::string>& subStats, unsigned writeDb)
    : CCollectorMailSizeBase(session, statistic, interval, qualifiers, std::move(name), subStats, writeDb),
      m_sentPrefix(MailWord(kSentWord)),
      m_recvPrefix(MailWord(kRecvWord)) {}

CCollectorMailSize::~CCollectorMailSize() {
  HV_GUARD_BEGIN
  DeleteStream(m_sentPrefix);
  DeleteStream(m_recvPrefix);
  HV_GUARD_END_NOTHROW
}

int CCollectorMailSize::ProcessSpoolEntry(CSpoolRec* record) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  (record->hookId == mailrec::kSent ? m_sent : m_received).Account(record->messageBytes);
  return 0;
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailSize::Update() {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  m_sent.Fold();
  m_received.Fold();
  return 0;
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailSize::Publish() {
  HV_GUARD_BEGIN
  CCollectorTimeEvent::Publish();
  std::lock_guard<std::mutex> hold(m_lock);
  PublishStream(m_sentPrefix, m_sent);
  PublishStream(m_recvPrefix, m_received);
  return 0;
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailSize::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  const bool sent = WriteStream(m_sentPrefix, m_sent, when, database);
  const bool received = WriteStream(m_recvPrefix, m_received, when, database);
  return sent && received ? 0 : 1;
  HV_GUARD_END_AS(Unit())
}

void CCollectorMailSize::Stop() {
  HV_GUARD_BEGIN
  CCollectorTimeEvent::Stop();
  DeleteStream(m_sentPrefix);
  DeleteStream(m_recvPrefix);
  HV_GUARD_END_AS(Unit())
}

std::uint32_t CCollectorMailSizeTable::SizeOf(const CSpoolRec& record) const {
  return record.messageBytes;
}

int CCollectorMailSizeTable::ProcessSpoolEntry(CSpoolRec* record) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  KeyOf(*record, m_key);
  const std::uint32_t size = SizeOf(*record);
  m_table.Get(m_key).Account(size);
  Accounted(m_key, size);
  return 0;
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailSizeTable::Update() {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  for (auto& [key, stats] : m_table) stats->Fold();
  return 0;
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailSizeTable::Publish() {
  HV_GUARD_BEGIN
  CCollectorTimeEvent::Publish();
  std::lock_guard<std::mutex> hold(m_lock);
  for (auto& [key, stats] : m_table) PublishStream(key, *stats);
  return 0;
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailSizeTable::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  int result = 0;
  for (auto& [key, stats] : m_table)
    if (!WriteStream(key, *stats, when, database)) result = 1;
  return result;
  HV_GUARD_END_AS(Unit())
}

void CCollectorMailSizeTable::Stop() {
  HV_GUARD_BEGIN
  CCollectorTimeEvent::Stop();
  for (auto& entry : m_table) DeleteStream(entry.first);
  m_table.clear();
  HV_GUARD_END_AS(Unit())
}

void CCollectorMailSizeUserRpt::KeyOf(const CSpoolRec& record, std::string& key) const {
  if (record.hookId == mailrec::kSent)
    key.assign("Sent.").append(record.mailSender);
  else
    key.assign("Received.").append(record.mailRecipient);
}

CCollectorMailSizeRpt::CCollectorMailSizeRpt(OQQuilloSession& session, CStatistic* statistic,
                                             unsigned interval, CQualifierContainer* qualifiers,
                                             std::string name, const std::vector<std::string>& subStats,
                                             unsigned writeDb)
    : CCollectorMailSizeTable(session, statistic, interval, qualifiers, std::move(name), subStats, writeDb),
      m_outgoing(MailWord(kOutgoingWord) + ".") {}

const std::string& CCollectorMailSizeRpt::NameOf(const CSpoolRec& record) const {
  return record.depositServer;
}

void CCollectorMailSizeRpt::KeyOf(const CSpoolRec& record, std::string& key) const {
  key.assign(m_outgoing).append(record.depositServer);
}

std::uint32_t CCollectorMailSizeRpt::SizeOf(const CSpoolRec& record) const {
  return record.depositMessageBytes;
}

void CCollectorMailSizeRpt::Accounted(const std::string& key, std::uint32_t size) {
  hvstatg_detail::moduleLog().LogMsg(22072, 8, key.c_str(), static_cast<unsigned long>(size));
}
