// Registrations are reference counts, so that several statistics of several processes can ask for one hook
// independently; a registration also raises the no-encode counters of the hooks it depends on, so that
// those run (for the extension's bookkeeping) without adding records.
#include "hvAPICtr/CHookCont.h"

#include <string>

#include "hvAPICtr/records.h"
#include "hvnrt/hvLog.h"
#include "hvrt/SharedMemory.h"
#include "hvrt/hvunit.h"
#include "settings.h"

namespace {
constexpr std::uint32_t kTableBytes = 648;
constexpr std::uint16_t kCounterMax = 0xFFFF;
}  // namespace

CHookCont::CHookCont() = default;

CHookCont::~CHookCont() {
  HV_GUARD_BEGIN
  unmap();
  m_mutex.close();
  m_log.reset();
  HV_GUARD_END_NOTHROW
}

int CHookCont::Init(int partition, CSharedMemory* memory, unsigned long offset) {
  HV_GUARD_BEGIN
  m_initialised = 0;
  if (!memory) return 0;
  m_log = std::make_unique<HVCLog>();
  m_log->SetLogFile(HVCLog::GetMsg(apictr::kTableLogFile));
  m_log->SetLogLevel(apictr::logLevel(apictr::kTableSection).c_str());
  std::string name = "V3HookCont" + std::to_string(partition);
  if (os::sync::Mutex::create(name, m_mutex) != os::err::kOk) {
    m_log->LogMsg(20091, 1, name.c_str());
    return 0;
  }
  for (int k = 0; k < 4; ++k) {
    void* p = nullptr;
    std::uint64_t at = std::uint64_t{offset} + std::uint64_t{kTableBytes} * static_cast<unsigned>(k);
    if (at > 0x7FFFFFFF || !memory->GetDataPtr(static_cast<int>(at), &p, static_cast<int>(kTableBytes)))
      return 0;
    m_tables[k] = static_cast<std::uint16_t*>(p);
  }
  m_cut = memory->CutFlag();
  if (!m_cut) return 0;
  m_cutLogged.store(false);
  m_initialised = 1;
  return 1;
  HV_GUARD_END
}

int CHookCont::cutShort() const noexcept {
  try {
    if (!m_cutLogged.exchange(true) && m_log) m_log->LogMsg(26008, 1);
  } catch (...) {
    HV_LOG_EXCEPTION();
  }
  return 0;
}

void CHookCont::unmap() noexcept {
  m_initialised = 0;
  for (auto*& t : m_tables) t = nullptr;
  m_memory.reset();
}

unsigned CHookCont::GetCounter(int table, int eventId) const noexcept {
  if (!m_initialised || static_cast<unsigned>(table) > 3 || static_cast<unsigned>(eventId) > kMaxEventId)
    return 0;
  return load(m_tables[table], eventId);
}

// Counters stop at their maximum rather than wrap to 0, which would silently drop every registration.
void CHookCont::raise(int table, int eventId) noexcept {
  std::atomic_ref<std::uint16_t> c(m_tables[table][eventId]);
  std::uint16_t v = c.load(std::memory_order_relaxed);
  if (v < kCounterMax) c.store(static_cast<std::uint16_t>(v + 1), std::memory_order_relaxed);
}

void CHookCont::lower(int table, int eventId) noexcept {
  std::atomic_ref<std::uint16_t> c(m_tables[table][eventId]);
  std::uint16_t v = c.load(std::memory_order_relaxed);
  if (v > 0) c.store(static_cast<std::uint16_t>(v - 1), std::memory_order_relaxed);
}

void CHookCont::RegisterNoEncode(int eventId, unsigned long kind) noexcept {
  if (kind & Before) raise(BeforeNoEncode, eventId);
  if (kind & After) raise(AfterNoEncode, eventId);
}

void CHookCont::DeregisterNoEncode(int eventId, unsigned long kind) noexcept {
  if (kind & Before) lower(BeforeNoEncode, eventId);
  if (kind & After) lower(AfterNoEncode, eventId);
}

// The hooks a registration depends on: a before-call record needs the after-call hook of the same id (to
// pair the two halves), and the reverse; database events also need the open watch (63), and note closes
// and the view records also need note opens (5).
void CHookCont::companions(int eventId, bool afterSide, bool up) noexcept {
  auto apply = [&](int id, unsigned long kind) {
    if (up)
      RegisterNoEncode(id, kind);
    else
      DeregisterNoEncode(id, kind);
  };
  using apictr::records::Id;
  constexpr auto id = [](Id record) { return static_cast<int>(apictr::records::number(record)); };
  const unsigned long other = afterSide ? Before : After;
  switch (eventId) {
    case id(Id::DbCloseSession):
    case id(Id::DbClose):
      apply(id(Id::DbOpen), Both);
      apply(eventId, other);
      break;
    case id(Id::NoteClose):
    case id(Id::Event313):
    case id(Id::Event314):
      apply(id(Id::NoteOpen), Both);
      apply(id(Id::DbOpen), Both);
      apply(eventId, other);
      break;
    case id(Id::DbCreate):
    case id(Id::DbDelete):
    case id(Id::NoteOpen):
    case id(Id::NoteCreate):
    case id(Id::NoteDelete):
    case id(Id::NoteOpenByUnid):
    case id(Id::DbCompact):
    case id(Id::NoteUpdate):
    case id(Id::DbOpen):
      apply(eventId, other);
      break;
    default:
      break;
  }
}

void CHookCont::Register(int eventId, unsigned long kind) {
  HV_GUARD_BEGIN
  if (!m_initialised) return;
  m_log->LogMsg(26001, 8, static_cast<unsigned long>(static_cast<unsigned>(eventId)), kind);
  os::sync::Wait w = m_mutex.wait(os::sync::kInfinite);
  if (w != os::sync::Wait::Signaled && w != os::sync::Wait::Abandoned) return;
  if (static_cast<unsigned>(eventId) <= kMaxEventId) {
    if (kind & Before) {
      raise(BeforeEncode, eventId);
      companions(eventId, false, true);
    }
    if (kind & After) {
      raise(AfterEncode, eventId);
      companions(eventId, true, true);
    }
  }
  m_mutex.release();
  HV_GUARD_END
}

void CHookCont::Deregister(int eventId, unsigned long kind) {
  HV_GUARD_BEGIN
  if (!m_initialised) return;
  m_log->LogMsg(26002, 8, static_cast<unsigned long>(static_cast<unsigned>(eventId)), kind);
  os::sync::Wait w = m_mutex.wait(os::sync::kInfinite);
  if (w != os::sync::Wait::Signaled && w != os::sync::Wait::Abandoned) return;
  if (static_cast<unsigned>(eventId) <= kMaxEventId) {
    // A side whose count is already 0 lowers nothing, so extra deregistrations leave the companions alone.
    if ((kind & Before) && load(m_tables[BeforeEncode], eventId) > 0) {
      lower(BeforeEncode, eventId);
      companions(eventId, false, false);
    }
    if ((kind & After) && load(m_tables[AfterEncode], eventId) > 0) {
      lower(AfterEncode, eventId);
      companions(eventId, true, false);
    }
  }
  m_mutex.release();
  HV_GUARD_END
}

void CHookCont::SetLogHeader(const char* text) {
  HV_GUARD_BEGIN
  if (m_initialised && m_log) m_log->SetLogHeader(text ? text : "");
  HV_GUARD_END
}

void CHookCont::LogSMError(int code, const char* segment) {
  HV_GUARD_BEGIN
  if (m_initialised && m_log) apictr::logSharedMemoryError(*m_log, code, segment);
  HV_GUARD_END
}
