// CIQuilloDb and HVException.
#include "hvnrt/IQuilloDb.h"

#include <cstdlib>
#include <cstring>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"

// Keeps an OQDatabase bound to a session and to one path and server pair. The constructors with a
// path and the two SetDatabaseName overloads lead to the same steps: compare with the stored name,
// close what is open, get and open the new database, store the name, then read the version from
// the design. The session is held by pointer and not owned, so it must outlive the object.
CIQuilloDb::CIQuilloDb(OQQuilloSession& session, const std::string& path, const std::string& server)
    : m_pSession(&session) {
  HV_GUARD_BEGIN
  SetDatabaseName(path, server);
  HV_GUARD_END
}

CIQuilloDb::CIQuilloDb(OQQuilloSession& session, const char* path, const char* server)
    : m_pSession(&session) {
  HV_GUARD_BEGIN
  SetDatabaseName(path, server);
  HV_GUARD_END
}

// The copy shares the session pointer and takes over the version already read, without evaluating
// the form again.
CIQuilloDb::CIQuilloDb(const CIQuilloDb& other)
    : OQDatabase(other),
      m_dbPath(other.m_dbPath),
      m_pSession(other.m_pSession),
      m_version(other.m_version),
      m_server(other.m_server) {}

// Closing may throw, and an exception must not leave a destructor, hence the no-throw end of the
// guard.
CIQuilloDb::~CIQuilloDb() {
  HV_GUARD_BEGIN
  if (IsOpen()) Close();
  HV_GUARD_END_NOTHROW
}

// An empty path changes nothing, and neither does the pair already stored. Both names are compared
// in the platform's character set, the one they are opened with.
void CIQuilloDb::SetDatabaseName(const std::string& path, const std::string& server) {
  HV_GUARD_BEGIN
  if (path.empty()) return;
  OQString newPath = hvnrt_text::platformOf(path), newServer = hvnrt_text::platformOf(server);
  if (!m_dbPath.empty() && OQStringCompare(hvnrt_text::platformOf(m_dbPath), newPath, 0) == 0 &&
      OQStringCompare(hvnrt_text::platformOf(m_server), newServer, 0) == 0)
    return;
  if (IsOpen()) Close();
  hvnrt_text::throwOnStatus(m_pSession->GetDatabase(*this, newPath, newServer));
  hvnrt_text::throwOnStatus(Open());
  // Stored only now: a failed open leaves the old name, so the same name can be tried again.
  m_dbPath = path;
  m_server = server;
  CheckDatabaseVersion();
  HV_GUARD_END
}

void CIQuilloDb::SetDatabaseName(const char* path, const char* server) {
  HV_GUARD_BEGIN
  if (!path || !*path) return;
  SetDatabaseName(std::string(path), std::string(server ? server : ""));
  HV_GUARD_END
}

// Finds the form "Version", searches its "$Fields" list for the field "Version" and evaluates that
// field's value formula against the form. The version stays 0 when the form, the field or a
// numeric result is missing.
void CIQuilloDb::CheckDatabaseVersion() {
  HV_GUARD_BEGIN
  m_version = 0;
  OQNote form;
  try {
    QNOTEID id = 0;
    if (QIFFindDesignNote(GetHandle(), "Version", QNOTE_CLASS_FORM, &id) != 0) return;
    hvnrt_text::throwOnStatus(GetNote(id, form));
    hvnrt_text::throwOnStatus(form.Open());
    OQItem fields;
    hvnrt_text::throwOnStatus(form.GetItem("$Fields", fields));
    OQText entries;
    hvnrt_text::throwOnStatus(fields.GetValue(entries));
    std::string formula;
    bool found = false;
    for (DWORD i = 0; i < entries.GetCount() && !found; ++i) {
      OQString entry;
      hvnrt_text::throwOnStatus(entries.GetEntry(i, entry));
      // name TAB type TAB value formula
      const std::string& e = entry.str();
      // For "Version", TAB, "x", TAB, "7", tab1 is 7 and tab2 is 9, so the formula is "7". The
      // name must match whole and in case.
      std::size_t tab1 = e.find('\t');
      if (tab1 == std::string::npos || e.compare(0, tab1, "Version") != 0) continue;
      std::size_t tab2 = e.find('\t', tab1 + 1);
      if (tab2 == std::string::npos) continue;
      formula = e.substr(tab2 + 1);
      found = true;
    }
    if (found && !formula.empty()) {
      OQFormula f;
      hvnrt_text::throwOnStatus(f.SetFormula(formula));
      OQItem result;
      hvnrt_text::throwOnStatus(f.Evaluate(&form, result));
      double number = 0;
      // The cast drops the fraction: 8.5 becomes 8.
      if (result.GetNumber(number, 0) == 0) m_version = static_cast<std::int32_t>(number);
    }
  } catch (OQSTATUS) {
    m_version = 0;
  }
  // Reached after a caught status too, so a form opened before the failure is still closed.
  if (form.IsOpen()) form.Close();
  HV_GUARD_END
}

HVException::HVException(const std::string& functionName, std::int32_t status, const std::string& message)
    : m_functionName(functionName), m_status(status), m_message(message) {}

HVException::HVException(const HVException& other) = default;

HVException& HVException::operator=(const HVException& other) {
  HV_GUARD_BEGIN
  if (this != &other) {
    m_functionName = other.m_functionName;
    m_status = other.m_status;
    m_message = other.m_message;
  }
  return *this;
  HV_GUARD_END
}

HVException::~HVException() = default;

std::string HVException::getFunctionName() const {
  return m_functionName;
}
std::int32_t HVException::getStatusCode() const {
  return m_status;
}
std::string HVException::getMessage() const {
  return m_message;
}
// Returns 1 just for the status codes -20 and -21, otherwise 0.
std::int32_t HVException::parameterException() const {
  return m_status == -20 || m_status == -21 ? 1 : 0;
}
