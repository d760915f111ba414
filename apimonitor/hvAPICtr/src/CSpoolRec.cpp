// Decoding works on one owned copy of the record and reuses the object's members from record to record; a
// record names its databases afresh, so no record is ever qualified against an earlier one's database.
#include "hvAPICtr/CSpoolRec.h"

#include <quillo/nquillo.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>

#include "hvAPICtr/records.h"
#include "hvnrt/hvLog.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/text.h"
#include "settings.h"

namespace {
constexpr char kField = '\x1E';
constexpr char kEntry = '\x1F';
constexpr char kSize = '\x1A';

// Leading digits as a decimal number (an optional sign as the C conversion takes it); 0 for none.
template <class T>
T leadingNumber(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  if (negative) v = ~v + 1;
  return static_cast<T>(v);
}

// Records that are rejected, and time fields too short to read, are reported at most once a second with
// the number seen since the last report, so that a damaged ring cannot flood the log.
struct Limited {
  std::atomic<std::uint64_t> last{0};
  std::atomic<std::uint64_t> count{0};
  // The count to report now, 0 when it is not yet time.
  std::uint64_t due() {
    count.fetch_add(1, std::memory_order_relaxed);
    return apictr::onceASecond(last) ? count.exchange(0, std::memory_order_relaxed) : 0;
  }
};
Limited gRejected;
Limited gShortTimes;

void exceptLine(const std::string& text) {
  LogMessageLookUpLogDir(text.c_str(), "hvexcept.log");
}

CHvHookCtApp theApp;
}  // namespace

CHvHookCtApp* CSpoolRec::hvHookCtApp = &theApp;

// ---- the module table

CHvHookCtApp::CHvHookCtApp() {
  HV_GUARD_BEGIN
  static const struct {
    const char* program;
    std::uint32_t message;
  } kPrograms[] = {
      // The platform's server, its tasks and its client.
      {"qclrepl", 30018},
      {"qreplica", 30019},
      {"qindex", 30020},
      {"qamgr", 30021},
      {"qlquillo", 30022},
      {"qcollect", 30023},
      {"qevent", 30024},
      {"qadminp", 30025},
      {"qrouter", 30026},
      {"qsched", 30027},
      {"qserver", 30028},
      {"qcalconn", 30029},
      {"qhttp", 30030},
      {"qsmtp", 30031},
      {"qpop3", 30032},
      {"qimap", 30033},
      {"qldap", 30034},
      {"qstats", 30039},
      {"qbilling", 30040},
      {"qreport", 30041},
      {"qchronos", 30043},
      {"qobject", 30044},
      {"qdesign", 30045},
      {"qupdall", 30046},
      {"qcompact", 30047},
      {"qfixup", 30048},
      {"qcatalog", 30049},
      {"qconvert", 30050},
      {"qmaps", 30051},
      {"qclmgr", 30052},
      {"qdomidx", 30054},
      {"qadmin", 30059},
      {"qservice", 30061},
      {"qlogasio", 30062},
      // The suite's own programs.
      {"nhvagent", 30035},
      {"hvcrdet", 30042},
      {"nhvhub", 30053},
      {"hvlookout", 30055},
      {"nhvtrace", 30056},
      {"nhvcoord", 30057},
      {"nhvstatg", 30058},
      {"nhvlookout", 30060},
      {"nhvazl", 30064},
      {"hvjre", 30065},
      {"hvjrew", 30065},
      {"nhvinfo", 30066},
  };
  for (const auto& p : kPrograms) m_modules[p.program] = HVCLog::GetMsg(p.message);
  HV_GUARD_END
}

const std::string* CHvHookCtApp::Describe(const std::string& program) const {
  auto it = m_modules.find(program);
  return it == m_modules.end() ? nullptr : &it->second;
}

// ---- construction

CSpoolRec::CSpoolRec() = default;

CSpoolRec::CSpoolRec(char* text, bool full) {
  DecodeSpoolRec(static_cast<const char*>(text), full);
}

CSpoolRec::CSpoolRec(const CSpoolRec&) = default;
CSpoolRec& CSpoolRec::operator=(const CSpoolRec&) = default;
CSpoolRec::~CSpoolRec() = default;

// ---- field readers

std::string_view CSpoolRec::NextField() {
  if (!m_hasWork || m_pos >= m_work.size() || m_work[m_pos] != kField) throw CSpoolRecBadFormat(2);
  std::size_t from = m_pos + 1;
  std::size_t to = m_work.find(kField, from);
  if (to == std::string::npos) to = m_work.size();
  m_pos = to;
  return std::string_view(m_work).substr(from, to - from);
}

std::uint32_t CSpoolRec::iNextField() {
  if (!m_hasWork || m_pos >= m_work.size() || m_work[m_pos] != kField) throw CSpoolRecBadFormat(1);
  return leadingNumber<std::uint32_t>(NextField());
}

void CSpoolRec::DecodeEventTime(bool second) {
  if (second) {
    // An after-call record whose before-call half was not seen simply ends here.
    hasBeginTime = m_hasWork && m_pos < m_work.size();
    if (!hasBeginTime) return;
  }
  CSpoolTime& t = second ? beginTime : callTime;
  std::string_view f = NextField();
  if (f.size() < 3) {
    os::clock::WallTime now = os::clock::now();
    t.seconds = now.seconds;
    t.millis = 0;
    if (std::uint64_t n = gShortTimes.due()) {
      std::string line = "SpoolRec atoi,msec(" + std::string(f) + "), sec(), current time " +
                         std::to_string(now.seconds) + " is set";
      if (n > 1) line += " (" + std::to_string(n) + " such fields since the last report)";
      exceptLine(line);
    }
    return;
  }
  t.seconds = leadingNumber<std::int64_t>(f.substr(0, f.size() - 3));
  t.millis = leadingNumber<std::int32_t>(f.substr(f.size() - 3));
}

void CSpoolRec::DecodeInternal(CSpoolDb& target) {
  target.handle = iNextField();
  target.path = NextField();
  target.server = NextField();
  std::string_view user = NextField();
  if (user == "NULL") user = {};
  target.user = user;
}

void CSpoolRec::DecodeInternal(CSpoolOID& target) {
  target.first = NextField();
  target.second = NextField();
  target.number = iNextField();
  target.third = NextField();
}

void CSpoolRec::DecodeInternal(std::uint32_t& count) {
  count = iNextField();
}

void CSpoolRec::DecodeDbHandle() {
  DecodeInternal(db);
}

void CSpoolRec::DecodeNoteHandle() {
  note.noteHandle = iNextField();
  DecodeInternal(note.database);
  note.noteClass = iNextField();
  note.title = NextField();
}

void CSpoolRec::DecodeOID() {
  DecodeInternal(oid);
}

void CSpoolRec::DecodeUNID() {
  unid.file = NextField();
  unid.note = NextField();
}

void CSpoolRec::DecodeDBID() {
  dbId = NextField();
}

void CSpoolRec::DecodeNoteID() {
  noteId = iNextField();
}

void CSpoolRec::DecodeCollectionPos() {
  collectionPos = iNextField();
}

void CSpoolRec::DecodeItemTable() {
  itemTable.length = iNextField();
  itemTable.items = iNextField();
}

void CSpoolRec::DecodeItemDefTable() {
  itemDefTable = iNextField();
}

void CSpoolRec::DecodeIDTable() {
  DecodeInternal(idTableCount);
}

void CSpoolRec::DecodeFTIndexStats() {
  for (auto& v : ftIndexStats) v = iNextField();
}

void CSpoolRec::DecodeReplicaInfo() {
  replica.id = NextField();
  replica.flags = iNextField();
  replica.cutoffInterval = iNextField();
  replica.cutoff = NextField();
}

void CSpoolRec::DecodeDbInfo() {
  for (auto& t : dbInfo) t = NextField();
}

void CSpoolRec::DecodeTextList(std::vector<std::string>& target) {
  target.clear();
  std::string_view f = NextField();
  if (!f.empty()) target = os::text::split(f, kEntry);
}

void CSpoolRec::DecodeNumList(std::vector<std::uint32_t>& target) {
  target.clear();
  std::string_view f = NextField();
  if (f.empty()) return;
  for (const std::string& piece : os::text::split(f, kEntry))
    target.push_back(leadingNumber<std::uint32_t>(piece));
}

void CSpoolRec::DecodeAttachType() {
  attachTypes.clear();
  std::string_view f = NextField();
  if (f.empty()) return;
  for (const std::string& entry : os::text::split(f, kEntry)) {
    std::size_t cut = entry.find(kSize);
    if (cut == std::string::npos) continue;
    attachType& a = attachTypes[entry.substr(0, cut)];
    a.count += 1;
    a.total += leadingNumber<std::uint32_t>(std::string_view(entry).substr(cut + 1));
  }
}

// ---- decoding: one decoder per row of records.h, made of the row's fields

namespace apictr::detail {
struct Decode {
  template <records::When W, records::Kind K, auto Member, auto Source = nullptr>
  struct Field {};

  template <class... Fields>
  static void record(CSpoolRec& r) {
    (field(r, Fields{}), ...);
  }

 private:
  template <auto A, auto B>
  static constexpr bool same() {
    if constexpr (std::is_same_v<decltype(A), decltype(B)>)
      return A == B;
    else
      return false;
  }

  template <records::When W, records::Kind K, auto Member, auto Source>
  static void field(CSpoolRec& r, Field<W, K, Member, Source>) {
    using records::Kind;
    if (!records::read(W, r.afterCall != 0, r.status == 0)) return;
    auto& m = r.*Member;
    if constexpr (K == Kind::Number) {
      m = static_cast<std::remove_reference_t<decltype(m)>>(r.iNextField());
    } else if constexpr (K == Kind::Text) {
      m = r.NextField();
    } else if constexpr (K == Kind::Db || K == Kind::Oid) {
      r.DecodeInternal(m);
    } else if constexpr (K == Kind::DbHandle) {
      m.handle = r.iNextField();
    } else if constexpr (K == Kind::DbPath) {
      m.path = r.NextField();
    } else if constexpr (K == Kind::DbUser) {
      std::string_view user = r.NextField();
      m.user = user == "NULL" ? std::string_view() : user;
    } else if constexpr (K == Kind::TextList) {
      r.DecodeTextList(m);
    } else if constexpr (K == Kind::NumList) {
      r.DecodeNumList(m);
    } else if constexpr (K == Kind::DayTicks) {
      std::uint32_t day = r.iNextField();
      std::uint32_t ticks = r.iNextField();
      qcTimeFromParts(day, ticks, &m);
    } else if constexpr (K == Kind::CountOf) {
      m = static_cast<std::remove_reference_t<decltype(m)>>((r.*Source).size());
    } else if constexpr (K == Kind::One) {
      m = 1;
    } else {
      // The kinds of one member each, read by the member's own reader.
      constexpr bool known = (K == Kind::Note && same<Member, &CSpoolRec::note>()) ||
                             (K == Kind::Unid && same<Member, &CSpoolRec::unid>()) ||
                             (K == Kind::ItemTable && same<Member, &CSpoolRec::itemTable>()) ||
                             (K == Kind::FtStats && same<Member, &CSpoolRec::ftIndexStats>()) ||
                             (K == Kind::Replica && same<Member, &CSpoolRec::replica>()) ||
                             (K == Kind::DbInfo && same<Member, &CSpoolRec::dbInfo>()) ||
                             (K == Kind::Attach && same<Member, &CSpoolRec::attachTypes>()) ||
                             (K == Kind::Begin && same<Member, &CSpoolRec::beginTime>());
      static_assert(known, "a field of this kind is read into its own member");
      if constexpr (K == Kind::Note) r.DecodeNoteHandle();
      if constexpr (K == Kind::Unid) r.DecodeUNID();
      if constexpr (K == Kind::ItemTable) r.DecodeItemTable();
      if constexpr (K == Kind::FtStats) r.DecodeFTIndexStats();
      if constexpr (K == Kind::Replica) r.DecodeReplicaInfo();
      if constexpr (K == Kind::DbInfo) r.DecodeDbInfo();
      if constexpr (K == Kind::Attach) r.DecodeAttachType();
      if constexpr (K == Kind::Begin) r.DecodeEventTime(true);
    }
  }
};
}  // namespace apictr::detail

namespace {
using Decoder = void (*)(CSpoolRec&);

constexpr std::array<Decoder, CSpoolRec::kMaxHookId + 1> kDecoders = [] {
  using apictr::detail::Decode;
  using apictr::records::Kind;
  using apictr::records::When;
  std::array<Decoder, CSpoolRec::kMaxHookId + 1> decoders{};
#define F(when, kind, member) Decode::Field<When::when, Kind::kind, &CSpoolRec::member>
#define F2(when, kind, member, source) \
  Decode::Field<When::when, Kind::kind, &CSpoolRec::member, &CSpoolRec::source>
#define HVAPICTR_RECORD_DECODER(id, name, ...) decoders[id] = &Decode::record<__VA_ARGS__>;
  HVAPICTR_RECORDS(HVAPICTR_RECORD_DECODER)
#undef HVAPICTR_RECORD_DECODER
#undef F2
#undef F
  return decoders;
}();
}  // namespace

void CSpoolRec::decodeEvent() {
  if (hookId <= kMaxHookId && kDecoders[hookId]) kDecoders[hookId](*this);
}

void CSpoolRec::reject(int kind) {
  hookId = 0;
  if (std::uint64_t n = gRejected.due()) {
    std::string line = "SpoolRec rejected " + std::to_string(n) + " record(s) since the last report";
    line += kind == 0 ? " (last: event id outside 1 to 320)" : " (last: a field missing)";
    exceptLine(line);
  }
}

void CSpoolRec::DecodeStd(const char* text) {
  HV_GUARD_BEGIN
  DecodeSpoolRec(text, false);
  HV_GUARD_END
}

void CSpoolRec::DecodeSpoolRec(const char* text, bool full) {
  DecodeSpoolRec(std::string_view(text ? text : ""), full);
}

void CSpoolRec::DecodeSpoolRec(std::string_view text, bool full) {
  HV_GUARD_BEGIN
  // Every member that the qualifiers fall back on is the record's own or empty.
  db.clear();
  db2.clear();
  note.clear();
  targetPath.clear();
  targetServer.clear();
  try {
    try {
      m_work.assign(1, kField);
      m_work.append(text);
    } catch (const std::bad_alloc&) {
      std::puts(HVCLog::GetMsg(20002).c_str());
      std::exit(1);
    }
    m_pos = 0;
    m_hasWork = true;
    hasBeginTime = false;
    hookId = iNextField();
    afterCall = iNextField();
    status = afterCall ? iNextField() : 0;
    DecodeEventTime(false);
    module = NextField();
    threadId = iNextField();
    if (hookId == 0 || hookId > kMaxHookId) {
      reject(0);
      return;
    }
    if (full) {
      decodeEvent();
      dropWork();
    }
  } catch (const CSpoolRecBadFormat& bad) {
    reject(bad.kind);
  }
  HV_GUARD_END
}

void CSpoolRec::DecodeSpoolRec() {
  HV_GUARD_BEGIN
  if (!m_hasWork) return;
  try {
    if (hookId != 0) decodeEvent();
    dropWork();
  } catch (const CSpoolRecBadFormat& bad) {
    reject(bad.kind);
  }
  HV_GUARD_END
}

// ---- what qualifiers ask

std::string CSpoolRec::GetDbPath() const {
  HV_GUARD_BEGIN
  return DbPath();
  HV_GUARD_END
}

std::string CSpoolRec::GetDbServer() const {
  HV_GUARD_BEGIN
  if (!db.server.empty()) return db.server;
  if (!note.database.server.empty()) return note.database.server;
  if (!targetServer.empty()) return targetServer;
  return db2.server;
  HV_GUARD_END
}

std::string CSpoolRec::GetFCurUser() const {
  HV_GUARD_BEGIN
  return FCurUser();
  HV_GUARD_END
}

std::string CSpoolRec::GetModuleName() const {
  HV_GUARD_BEGIN
  std::size_t cut = module.find_last_of("\\/");
  return os::text::lower(cut == std::string::npos ? std::string_view(module)
                                                  : std::string_view(module).substr(cut + 1));
  HV_GUARD_END
}

std::string CSpoolRec::GetModuleDesc() const {
  HV_GUARD_BEGIN
  std::string name = GetModuleName();
  const std::string* desc = hvHookCtApp ? hvHookCtApp->Describe(name) : nullptr;
  return desc ? *desc : name;
  HV_GUARD_END
}
