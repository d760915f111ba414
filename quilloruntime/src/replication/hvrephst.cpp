// ReplicationHistory: the minutes since the last replication with each partner, read from the replication
// history the platform keeps in a database.
#include "hvnrt/hvrephst.h"
#include <quillo/qhandles.h>
#include <quillo/qlecode.h>

#include <algorithm>
#include <cstring>

#include "hvnrt/hvnab.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvserverinfo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
constexpr float kNone = -1.0f;
constexpr std::uint16_t kDirectionSent = QREPLHIST_SENT;
constexpr std::uint16_t kDirectionReceived = QREPLHIST_RECEIVED;

// A null name gives the empty key. Entries are stored and looked up through this one function, so
// "Hub/Org" and "HUB/ORG" meet in the same entry.
std::string lowered(const char* name) {
  return os::text::asciiLower(name ? name : "");
}

// Whole minutes as the callers read them: truncated toward zero, so the -1 of "none" stays -1.
int whole(float minutes) {
  return static_cast<int>(minutes);
}

}  // namespace

// Only the given direction gets the minutes; the other stays at kNone until
// SetMinutesSinceReplication fills it in.
ServerTimes::ServerTimes(const char* name, float minutes, int direction)
    : m_serverName{}, m_minutesReceived(kNone), m_minutesSent(kNone), m_updated(true) {
  HV_GUARD_BEGIN
  if (name) os::text::copyTo(m_serverName, name);
  if (direction == kDirectionReceived)
    m_minutesReceived = minutes;
  else if (direction == kDirectionSent)
    m_minutesSent = minutes;
  HV_GUARD_END
}

// Any direction other than received is stored as sent, so the caller has to filter the directions
// first, as Lookup does.
void ServerTimes::SetMinutesSinceReplication(int direction, float minutes) {
  if (direction == kDirectionReceived)
    m_minutesReceived = minutes;
  else
    m_minutesSent = minutes;
  m_updated = true;
}

float ServerTimes::GetMinutesSinceReplication(int direction) const {
  return direction == kDirectionReceived ? m_minutesReceived : m_minutesSent;
}

// The cursor starts at the end, so GetNextServer returns 1 until a Lookup has found a server. The
// initialiser reads m_servers, which must therefore be declared before m_cursor.
ReplicationHistory::ReplicationHistory(OQQuilloSession& session, const char* databasePath)
    : m_databasePath{}, m_cursor(m_servers.end()), m_session(session) {
  HV_GUARD_BEGIN
  os::text::copyTo(m_databasePath, databasePath);
  HV_GUARD_END
}

ReplicationHistory::~ReplicationHistory() = default;

// Returns 0 or the platform status. Servers from earlier calls stay in the map with their old
// minutes, and the update mark tells which ones this call met again. A failure returns before the
// cursor is set, so a listing under way keeps its place.
std::uint16_t ReplicationHistory::Lookup() {
  HV_GUARD_BEGIN
  for (auto& entry : m_servers) entry.second->ClearUpdate();
  quillo::DbHandle db;
  QSTATUS status = hvQSFDbOpen(m_databasePath, db.put());
  if (status) {
    db.release();
    return status;
  }
  std::uint32_t count = 0;
  quillo::MemHandle block;
  status = qcDbReplHistory(db.get(), QREPLHIST_BYNAME, block.put(), &count);
  if (status) return status;
  const quillo::MemLock lock(block.get());
  const unsigned char* base = lock.as<unsigned char>();
  const std::uint32_t size = base ? qcMemSize(block.get()) : 0;
  for (std::uint32_t i = 0; base && i < count; ++i) {
    // The product is taken in 64 bits so that a large count cannot wrap past the size check below.
    const std::uint64_t at = static_cast<std::uint64_t>(i) * QREPLHIST_ENTRY_SIZE;
    if (at + QREPLHIST_ENTRY_SIZE > size) break;
    const unsigned char* entry = base + at;
    const std::uint16_t direction = quillo::getU16(entry + 12);
    if (direction != kDirectionSent && direction != kDirectionReceived) continue;
    const std::uint32_t offset = quillo::getU32(entry + 16);
    std::uint32_t length = quillo::getU16(entry + 20);
    // The offset is tested first so that size - offset cannot wrap. With size 1000, offset 990 and
    // length 20, 20 > 10 skips the entry.
    if (offset > size || length > size - offset) continue;
    length = std::min<std::uint32_t>(length, 255);
    // The history holds platform text; every name below is native.
    char name[512] = "";
    hvnrt_text::toNative(reinterpret_cast<const char*>(base + offset), length, name, 256);
    std::string full;
    // The name is expanded to its full form, then abbreviated, because the abbreviated form
    // becomes the map key. If either step fails, the name stays as it was before that step.
    if (hvLookupFullServerName(m_session, name, full)) os::text::copyTo(name, 257, full.c_str());
    char abbreviated[257] = "";
    if (hvDNAbbreviate(0, nullptr, name, abbreviated, sizeof abbreviated, nullptr) == 0)
      os::text::copyTo(name, abbreviated);
    TIMEDATE time{};
    time.lo = quillo::getU32(entry);
    time.hi = quillo::getU32(entry + 4);
    AddToServerList(name, direction, time);
  }
  if (!m_servers.empty()) m_cursor = m_servers.begin();
  return 0;
  HV_GUARD_END
}

// The first spelling met is kept for display. A further entry for the same server and direction
// replaces the minutes.
void ReplicationHistory::AddToServerList(const char* name, int direction, TIMEDATE time) {
  HV_GUARD_BEGIN
  const std::string key = lowered(name);
  const float minutes = MinutesSinceReplication(time);
  auto found = m_servers.find(key);
  if (found == m_servers.end())
    m_servers.emplace(key, std::make_unique<ServerTimes>(name, minutes, direction));
  else
    found->second->SetMinutesSinceReplication(direction, minutes);
  HV_GUARD_END
}

float ReplicationHistory::MinutesSinceReplication(TIMEDATE time) {
  HV_GUARD_BEGIN
  TIMEDATE now{};
  qcTimeNow(&now);
  const double seconds = qcTimeDiffFloat(&now, &time);
  // A time ahead of the clock counts as 0, since a negative result could be read as "none". 90
  // seconds give 1.5, which callers see as 1.
  return static_cast<float>(std::max(seconds, 0.0) / 60.0);
  HV_GUARD_END
}

// A null or empty name steps through the list, so a caller reusing its buffer must empty it before
// each call. An unknown name still returns 0, with -1 for both times and updated false.
short ReplicationHistory::GetServerInfo(char* name, int* received, int* sent, bool* updated) {
  HV_GUARD_BEGIN
  if (!name || !name[0]) return GetNextServer(name, received, sent, updated);
  auto found = m_servers.find(lowered(name));
  const bool known = found != m_servers.end();
  if (received) *received = known ? whole(found->second->GetMinutesSinceReplication(kDirectionReceived)) : -1;
  if (sent) *sent = known ? whole(found->second->GetMinutesSinceReplication(kDirectionSent)) : -1;
  if (updated) *updated = known && found->second->IsUpdated();
  return 0;
  HV_GUARD_END
}

// Returns 1 at the end and leaves the outputs untouched; only Lookup moves the cursor back to the
// start. The name buffer must hold 512 characters.
short ReplicationHistory::GetNextServer(char* name, int* received, int* sent, bool* updated) {
  HV_GUARD_BEGIN
  if (m_servers.empty() || m_cursor == m_servers.end()) return 1;
  ServerTimes& times = *m_cursor->second;
  if (name) os::text::copyTo(name, 512, times.GetServerName());
  if (received) *received = whole(times.GetMinutesSinceReplication(kDirectionReceived));
  if (sent) *sent = whole(times.GetMinutesSinceReplication(kDirectionSent));
  if (updated) *updated = times.IsUpdated();
  ++m_cursor;
  return 0;
  HV_GUARD_END
}
