// The server list for the remote console.
#include "hvnrt/hvServerList.h"

#include "directory/nabwalk.h"
#include "hvrt/hvunit.h"

hvServerList::hvServerList(OQQuilloSession& session) : m_session(session) {}

// The copy starts with the servers the other object has seen and gathers its own from then on.
hvServerList::hvServerList(const hvServerList& other) : m_session(other.m_session) {
  HV_GUARD_BEGIN
  m_servers = other.m_servers;
  HV_GUARD_END
}

hvServerList::~hvServerList() {
  HV_GUARD_BEGIN
  DeleteAll();
  HV_GUARD_END_NOTHROW
}

// A nonzero status from the walk is returned before the hand-out, so names is left alone. Servers
// added before that failure remain in m_servers and appear in the next successful list.
std::int32_t hvServerList::GetServerList(std::vector<std::string>& names, std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  // Names of earlier calls stay: the object lists every server it has seen.
  if (std::int32_t status = processAllNABs(errors)) return status;
  hvNabHandOut(m_servers, names);
  return 0;
  HV_GUARD_END
}

std::int32_t hvServerList::processAllNABs(std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  return hvNabForEach(m_session, [&](OQDatabase& book) { return BuildServerList(book, errors); });
  HV_GUARD_END
}

std::int32_t hvServerList::BuildServerList(OQDatabase& book, std::vector<std::string>&) {
  HV_GUARD_BEGIN
  hvNabCollectColumn(m_session, book, "$Servers", 0, true, m_servers);
  return 0;
  HV_GUARD_END
}

// GetServerList does not call this, so the collected names last until the destructor or another
// explicit call.
void hvServerList::DeleteAll() {
  m_servers.clear();
}
