// The attachment share statistic and its collector.
#include "hvstatg/mailperatt.h"

#include <hvAPICtr/CSpoolRec.h>
#include <hvrt/hvunit.h>

namespace {
void count(MailPerAttCounters& counters, bool attachments) {
  ++counters.messages.current;
  if (attachments) ++counters.withAttachments.current;
}
}  // namespace

double MailPerAttCounters::Percent(std::uint64_t messages, std::uint64_t withAttachments) {
  return messages == 0 ? 0.0 : static_cast<double>(withAttachments * 100 / messages);
}

int CCollectorMailPerAtt::IsInterested(CSpoolRec* record) {
  HV_GUARD_BEGIN
  return AcceptsUser(record->depositServer);
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailPerAtt::ProcessSpoolEntry(CSpoolRec* record) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  const bool attachments = record->depositAttachmentBytes != 0;
  count(m_totals, attachments);
  count(m_table.Get(record->depositServer), attachments);
  return 0;
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailPerAtt::Update() {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  m_totals.Fold();
  for (auto& entry : m_table) entry.second->Fold();
  return 0;
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailPerAtt::Publish() {
  HV_GUARD_BEGIN
  CCollectorTimeEvent::Publish();
  std::lock_guard<std::mutex> hold(m_lock);
  m_value = MailPerAttCounters::Percent(m_totals.messages.publish, m_totals.withAttachments.publish);
  StatUpdateNumber(&m_value, nullptr);
  m_totals.messages.publish = m_totals.withAttachments.publish = 0;
  for (auto& [name, server] : m_table) {
    const double percent =
        MailPerAttCounters::Percent(server->messages.publish, server->withAttachments.publish);
    // The threshold is read as a signed number.
    PublishOrDelete(percent > static_cast<double>(m_threshold), percent, name);
    server->messages.publish = server->withAttachments.publish = 0;
  }
  return 0;
  HV_GUARD_END_AS(Unit())
}

int CCollectorMailPerAtt::WakeupDb(TIMEDATE when, OQDatabase& database) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  auto write = [&](MailPerAttCounters& counters, const std::string& subName) {
    if (!WriteSample(MailPerAttCounters::Percent(counters.messages.db, counters.withAttachments.db), when,
                     database, subName))
      return false;
    counters.messages.db = counters.withAttachments.db = 0;
    return true;
  };
  if (!write(m_totals, std::string())) return 1;
  for (auto& [name, server] : m_table)
    if (!write(*server, name)) return 1;
  return 0;
  HV_GUARD_END_AS(Unit())
}

void CCollectorMailPerAtt::Stop() {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> hold(m_lock);
  StatDelete(nullptr);
  for (auto& entry : m_table) StatDelete(entry.first.c_str());
  m_table.clear();
  HV_GUARD_END_AS(Unit())
}
