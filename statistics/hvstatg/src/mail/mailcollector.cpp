// The mail collectors' common base: the publish rule, the sample writes and the qualifier tests.
#include "hvstatg/mailcollector.h"

#include <hvnrt/UserQualifiers.h>
#include <hvnrt/hvLog.h>
#include <hvnrt/qualifiers.h>
#include <hvrt/hvunit.h>

// Gives the mail collectors their shared helpers: publishing a value or removing its statistic,
// writing a sample, testing names against the qualifiers and joining statistic names. The joined
// name lives in one member buffer, so it has to be used before the next one is built.
void CCollectorMail::PublishOrDelete(bool above, double value, const std::string& subName) {
  if (above)
    StatUpdateNumber(&value, subName.c_str());
  else
    StatDelete(subName.c_str());
}

bool CCollectorMail::WriteSample(double value, TIMEDATE when, OQDatabase& database,
                                 const std::string& subName) {
  // Turns the nonzero result of a successful write into true.
  return WriteDbEntry(value, when, database, subName) != 0;
}

int CCollectorMail::AcceptsUser(const std::string& name) {
  // A collector without qualifiers accepts nothing, rather than everything.
  if (!m_qualifiers) return 0;
  // Lent, not copied: a qualifier reads a borrowed text and never changes it.
  CUserQualifier user(&hvstatg_detail::moduleLog());
  user.SetQualStr(const_cast<std::string*>(&name), 1);
  return m_qualifiers->TestQualifier(HVQUAL_USER, &user);
}

int CCollectorMail::AcceptsText(const std::string& text) {
  if (!m_qualifiers) return 0;
  CMiscStrQualifier misc(&hvstatg_detail::moduleLog());
  misc.SetQualStr(const_cast<std::string*>(&text), 1);
  return m_qualifiers->TestQualifier(HVQUAL_MISC, &misc);
}

const std::string& CCollectorMail::SubName(const std::string& first, const std::string& second) {
  // Both overloads return the same m_sub, so a second call overwrites the first result. Don't pass
  // m_sub as a later argument, as assign has replaced it by then.
  m_sub.assign(first).append(second);
  return m_sub;
}

const std::string& CCollectorMail::SubName(const std::string& first, const std::string& second,
                                           const std::string& third) {
  m_sub.assign(first).append(second).append(third);
  return m_sub;
}

std::string MailWord(std::uint32_t message) {
  return HVCLog::GetMsg(message);
}
