// A full decode reads the caller's record in place, a header-only one keeps a copy of the rest; both reuse
// the object's members from record to record. A record names its databases afresh, so no record is ever
// qualified against an earlier one's database.
#include "hvAPICtr/CSpoolRec.h"

#include <quillo/nquillo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hvAPICtr/records.h"
#include "hvnrt/hvLog.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/text.h"
#include "settings.h"

namespace {
// A record is a run of fields with this byte between them. Inside a list field kEntry parts the
// entries, and inside an attachment entry kSize parts the name from its size.
constexpr char kField = '\x1E';
constexpr char kEntry = '\x1F';
constexpr char kSize = '\x1A';

// Leading digits as a decimal number (an optional sign as the C conversion takes it); 0 for none.
template <class T>
T leadingNumber(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  bool negative = false;
  // One sign at most is taken. "12ab" gives 12, and "ab", "-" and empty text all give 0.
  if (p != end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  std::uint64_t v = 0;
  for (; p != end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) break;
    v = v * 10 + digit;
  }
  // Negating in unsigned arithmetic has no overflow case. "-5" comes out as -5 for a signed 64-bit
  // T and as 4294967291 for std::uint32_t. Numbers too large for T wrap instead of failing.
  if (negative) v = ~v + 1;
  return static_cast<T>(v);
}

// A field's text into a member: the member keeps its capacity, and this is shorter than the general
// replacement that assigning takes.
void put(std::string& member, std::string_view text) {
  // The member is emptied before the text is read, so text must not be a view into the member
  // itself.
  member.clear();
  member.append(text);
}

// Eight digits at once, when all eight are (the first is the most significant).
bool eightDigits(const char* p, std::uint64_t& v) {
  // The caller guarantees eight readable bytes at p. The copy through memcpy makes any alignment
  // of p acceptable.
  std::uint64_t x = 0;
  std::memcpy(&x, p, 8);
  // The arithmetic below expects the first character in the lowest byte, as a little-endian load
  // leaves it.
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  // A byte below '0' borrows from the byte above it, but is itself left at 0xD0 or more. The
  // lowest bad byte therefore always shows a high nibble in the test below, whatever the borrow
  // did to the others.
  x -= 0x3030303030303030u;
  // A byte above 9 has a high nibble, at once or once 6 is added.
  if (((x | (x + 0x0606060606060606u)) & 0xF0F0F0F0F0F0F0F0u) != 0) return false;
  // Neighbours are joined in three steps: digits to pairs, pairs to fours, fours to the whole.
  // "12345678" becomes 12, 34, 56, 78, then 1234, 5678, then 12345678.
  x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFu;
  x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFu;
  v = (x * 10000 + (x >> 32)) & 0xFFFFFFFFu;
  return true;
}

// A field of 1 to 19 digits and nothing else, as its number.
bool allDigits(std::string_view f, std::uint64_t& v) {
  // Nineteen digits stay below 2^64, so v cannot overflow here, while twenty could. On false v may
  // hold a partial number and must not be used.
  if (f.empty() || f.size() > 19) return false;
  v = 0;
  std::size_t i = 0;
  // A 19-digit field takes two rounds of eight, and its last three digits go one by one in the
  // loop after this.
  for (std::uint64_t eight = 0; i + 8 <= f.size(); i += 8) {
    if (!eightDigits(f.data() + i, eight)) return false;
    v = v * 100000000 + eight;
  }
  for (; i < f.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(f[i]) - unsigned{'0'};
    if (digit > 9) return false;
    v = v * 10 + digit;
  }
  return true;
}

// The chunk size equals the number of bits in the mask, one bit for each byte. kNoChunk is no
// multiple of 64, so it never matches the start of a real chunk.
constexpr std::size_t kChunk = 64;
constexpr std::size_t kNoChunk = ~std::size_t{0};

// Bit i: the byte at + i of the text is a separator (bytes past its end are not).
std::uint64_t separators(const char* text, std::size_t at, std::size_t size) {
  // Needs at < size, since the subtraction is unsigned and would wrap.
  const std::size_t n = std::min(kChunk, size - at);
  const char* p = text + at;
  std::uint64_t mask = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i field = _mm_set1_epi8(kField);
  auto sixteen = [&](std::size_t from) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
    // The sixteen result bits are moved to the place of their bytes: a separator at byte 3 of the
    // second block becomes bit 19.
    return std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, field)))} << from;
  };
  if (n == kChunk) return sixteen(0) | sixteen(16) | sixteen(32) | sixteen(48);
  // A short last chunk takes whole sixteens only. The bytes left over go singly, so that no load
  // reaches past the end of the text.
  for (; i + 16 <= n; i += 16) mask |= sixteen(i);
#endif
  for (; i < n; ++i) mask |= std::uint64_t{p[i] == kField} << i;
  return mask;
}

// Records that are rejected, and time fields too short to read, are reported at most once a second with
// the number seen since the last report, so that a damaged ring cannot flood the log.
struct Limited {
  std::atomic<std::uint64_t> last{0};
  std::atomic<std::uint64_t> count{0};
  // The count to report now, 0 when it is not yet time.
  std::uint64_t due() {
    // Counting comes before the time check, so the event that triggers a report is included in it.
    // Taking the count with an exchange means that threads arriving together do not report the
    // same events twice.
    count.fetch_add(1, std::memory_order_relaxed);
    return apictr::onceASecond(last) ? count.exchange(0, std::memory_order_relaxed) : 0;
  }
};
// Each kind of trouble has its own limiter, so that a burst of one does not silence reports of the
// other.
Limited gRejected;
Limited gShortTimes;

void exceptLine(const std::string& text) {
  LogMessageLookUpLogDir(text.c_str(), "hvexcept.log");
}

// The constructor fetches its message texts during static initialization, so HVCLog::GetMsg has to
// work that early.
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
  // The keys are written in lower case because GetModuleName lowers the name before the lookup.
  // Two programs may share one message, as hvjre and hvjrew do.
  for (const auto& p : kPrograms) m_modules[p.program] = HVCLog::GetMsg(p.message);
  HV_GUARD_END
}

// The pointer leads into the table itself and is valid as long as the table is. A program that is
// not listed gives nullptr.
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

void CSpoolRec::readFrom(const char* text, std::size_t size, std::size_t pos) {
  m_text = text;
  m_size = size;
  m_pos = pos;
  // The cached mask belongs to the previous text and must be forgotten, even if the new text lies
  // at the same address.
  m_chunk = kNoChunk;
}

// Inlined into the field readers: the separators of the stretch are known mostly.
[[gnu::always_inline]] inline std::size_t CSpoolRec::fieldEnd(std::size_t from) {
  // The shift drops the separators before from, so the lowest bit left is the distance to the next
  // one. With from at 70 the chunk starts at 64. A separator at 75 is bit 11, the shift by 6 makes
  // it bit 5, and 70 + 5 gives 75.
  const std::size_t chunk = from - from % kChunk;
  if (chunk == m_chunk)
    if (const std::uint64_t later = m_mask >> (from - chunk)) return from + std::countr_zero(later);
  return laterFieldEnd(from);
}

std::size_t CSpoolRec::laterFieldEnd(std::size_t from) {
  while (from < m_size) {
    const std::size_t chunk = from - from % kChunk;
    if (chunk != m_chunk) {
      m_mask = separators(m_text, chunk, m_size);
      m_chunk = chunk;
    }
    if (const std::uint64_t later = m_mask >> (from - chunk)) return from + std::countr_zero(later);
    // The rest of this chunk holds no separator, so the field runs on into the next one.
    from = chunk + kChunk;
  }
  // The last field has no separator after it and ends with the text.
  return m_size;
}

std::string_view CSpoolRec::FirstField() {
  // The first field has no separator before it, unlike those that fieldText reads. m_pos is left
  // on the separator that ends the field, or at m_size, which is the state the other readers start
  // from.
  m_pos = fieldEnd(0);
  return {m_text, m_pos};
}

// The readers below and the decoders use these inline forms.
[[gnu::always_inline]] inline std::string_view CSpoolRec::fieldText() {
  // m_pos at the end means that the previous field was the last. A separator as the very last byte
  // still announces one more field, an empty one.
  if (m_pos >= m_size) throw CSpoolRecBadFormat(2);
  const std::size_t from = m_pos + 1;
  m_pos = fieldEnd(from);
  return {m_text + from, m_pos - from};
}

[[gnu::always_inline]] inline std::uint32_t CSpoolRec::fieldNumber() {
  // Tested here as well as in fieldText, so that a missing number is thrown as kind 1 and not as
  // kind 2.
  if (m_pos >= m_size) throw CSpoolRecBadFormat(1);
  const std::string_view f = fieldText();
  // Written as digits alone; a sign goes the general way.
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(f[i]) - unsigned{'0'};
    // Any other byte ends the number: "12x" gives 12, and "x" or an empty field gives 0. "-3" is
    // reread from its sign and gives 4294967293.
    if (digit > 9) return i == 0 && (f[0] == '-' || f[0] == '+') ? leadingNumber<std::uint32_t>(f) : v;
    v = v * 10 + digit;
  }
  return v;
}

std::string_view CSpoolRec::NextField() {
  return fieldText();
}

std::uint32_t CSpoolRec::iNextField() {
  return fieldNumber();
}

namespace {
// A time field too short to hold the milliseconds stands for now.
[[gnu::noinline]] void shortTime(std::string_view field, CSpoolTime& t) {
  os::clock::WallTime now = os::clock::now();
  t.seconds = now.seconds;
  t.millis = 0;
  if (std::uint64_t n = gShortTimes.due()) {
    std::string line = "SpoolRec atoi,msec(" + std::string(field) + "), sec(), current time " +
                       std::to_string(now.seconds) + " is set";
    if (n > 1) line += " (" + std::to_string(n) + " such fields since the last report)";
    exceptLine(line);
  }
}
}  // namespace

void CSpoolRec::DecodeEventTime(bool second) {
  if (second) {
    // An after-call record whose before-call half was not seen simply ends here.
    hasBeginTime = m_pos < m_size;
    if (!hasBeginTime) return;
  }
  CSpoolTime& t = second ? beginTime : callTime;
  std::string_view f = fieldText();
  // The last three characters are the milliseconds. "250" is just long enough and means 0 seconds
  // and 250 milliseconds.
  if (f.size() < 3) {
    shortTime(f, t);
    return;
  }
  // Written as digits alone (CSpoolRecWriter::Time): one number, cut in two.
  std::uint64_t v = 0;
  // "1700000000123" gives 1700000000 seconds and 123 milliseconds.
  if (allDigits(f, v)) {
    t.seconds = static_cast<std::int64_t>(v / 1000);
    t.millis = static_cast<std::int32_t>(v % 1000);
    return;
  }
  // Fields with a sign, with other characters or with more than 19 digits come here. "-5250" gives
  // -5 seconds and 250 milliseconds.
  t.seconds = leadingNumber<std::int64_t>(f.substr(0, f.size() - 3));
  t.millis = leadingNumber<std::int32_t>(f.substr(f.size() - 3));
}

void CSpoolRec::DecodeInternal(CSpoolDb& target) {
  // Takes four fields in exactly this order. A user written as "NULL" is stored as empty, so that
  // it counts as no user.
  target.handle = fieldNumber();
  put(target.path, fieldText());
  put(target.server, fieldText());
  std::string_view user = fieldText();
  if (user == "NULL") user = {};
  put(target.user, user);
}

void CSpoolRec::DecodeInternal(CSpoolOID& target) {
  put(target.first, fieldText());
  put(target.second, fieldText());
  // The number stands between the second and the third text in the record, so these reads cannot
  // be regrouped by type.
  target.number = fieldNumber();
  put(target.third, fieldText());
}

void CSpoolRec::DecodeInternal(std::uint32_t& count) {
  count = fieldNumber();
}

void CSpoolRec::DecodeDbHandle() {
  DecodeInternal(db);
}

void CSpoolRec::DecodeNoteHandle() {
  // Takes seven fields in all: the handle, the four of the database, then class and title.
  note.noteHandle = fieldNumber();
  DecodeInternal(note.database);
  note.noteClass = fieldNumber();
  put(note.title, fieldText());
}

void CSpoolRec::DecodeOID() {
  DecodeInternal(oid);
}

void CSpoolRec::DecodeUNID() {
  put(unid.file, fieldText());
  put(unid.note, fieldText());
}

void CSpoolRec::DecodeDBID() {
  put(dbId, fieldText());
}

void CSpoolRec::DecodeNoteID() {
  noteId = fieldNumber();
}

void CSpoolRec::DecodeCollectionPos() {
  collectionPos = fieldNumber();
}

void CSpoolRec::DecodeItemTable() {
  itemTable.length = fieldNumber();
  itemTable.items = fieldNumber();
}

void CSpoolRec::DecodeItemDefTable() {
  itemDefTable = fieldNumber();
}

void CSpoolRec::DecodeIDTable() {
  DecodeInternal(idTableCount);
}

void CSpoolRec::DecodeFTIndexStats() {
  // The size of the array decides how many fields are consumed.
  for (auto& v : ftIndexStats) v = fieldNumber();
}

void CSpoolRec::DecodeReplicaInfo() {
  put(replica.id, fieldText());
  replica.flags = fieldNumber();
  replica.cutoffInterval = fieldNumber();
  put(replica.cutoff, fieldText());
}

void CSpoolRec::DecodeDbInfo() {
  for (auto& t : dbInfo) put(t, fieldText());
}

void CSpoolRec::DecodeTextList(std::vector<std::string>& target) {
  // The vector is reused between records, so old entries have to go before an empty field can
  // stand for an empty list.
  target.clear();
  std::string_view f = fieldText();
  if (!f.empty()) target = os::text::split(f, kEntry);
}

void CSpoolRec::DecodeNumList(std::vector<std::uint32_t>& target) {
  target.clear();
  std::string_view f = fieldText();
  if (f.empty()) return;
  // A piece that does not start with a number is kept as 0, so positions in the list still match
  // those in the record.
  for (const std::string& piece : os::text::split(f, kEntry))
    target.push_back(leadingNumber<std::uint32_t>(piece));
}

void CSpoolRec::DecodeAttachType() {
  attachTypes.clear();
  std::string_view f = fieldText();
  if (f.empty()) return;
  for (const std::string& entry : os::text::split(f, kEntry)) {
    std::size_t cut = entry.find(kSize);
    if (cut == std::string::npos) continue;
    // Entries of the same name are summed. Two "pdf" entries of 100 and 200 give a count of 2 and
    // a total of 300. An entry without the size mark is skipped above and not counted.
    attachType& a = attachTypes[entry.substr(0, cut)];
    a.count += 1;
    a.total += leadingNumber<std::uint32_t>(std::string_view(entry).substr(cut + 1));
  }
}

// ---- decoding: one decoder per row of records.h, made of the row's fields

namespace apictr::detail {
struct Decode {
  // An empty tag that carries one field of a row in its type: when the field is present, how it is
  // read, which member takes it and, for CountOf, which container is counted.
  template <records::When W, records::Kind K, auto Member, auto Source = nullptr>
  struct Field {};

  template <class... Fields>
  static void record(CSpoolRec& r) {
    (field(r, Fields{}), ...);
  }

 private:
  // Pointers to members of unrelated types cannot be compared with ==, so the types are compared
  // first and a mismatch simply gives false.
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
    // A field whose condition does not hold is absent from the record, so nothing is consumed and
    // the next field is read from the same place. This relies on afterCall and status having been
    // decoded already.
    if (!records::read(W, r.afterCall != 0, r.status == 0)) return;
    auto& m = r.*Member;
    if constexpr (K == Kind::Number) {
      m = static_cast<std::remove_reference_t<decltype(m)>>(r.fieldNumber());
    } else if constexpr (K == Kind::Text) {
      put(m, r.fieldText());
    } else if constexpr (K == Kind::Db || K == Kind::Oid) {
      r.DecodeInternal(m);
    } else if constexpr (K == Kind::DbHandle) {
      // Only this part of the database is in the record. The other parts stay empty, as the header
      // decode cleared them.
      m.handle = r.fieldNumber();
    } else if constexpr (K == Kind::DbPath) {
      put(m.path, r.fieldText());
    } else if constexpr (K == Kind::DbUser) {
      std::string_view user = r.fieldText();
      put(m.user, user == "NULL" ? std::string_view() : user);
    } else if constexpr (K == Kind::TextList) {
      r.DecodeTextList(m);
    } else if constexpr (K == Kind::NumList) {
      r.DecodeNumList(m);
    } else if constexpr (K == Kind::DayTicks) {
      std::uint32_t day = r.fieldNumber();
      std::uint32_t ticks = r.fieldNumber();
      // One member is made from two fields, the day first and the ticks second.
      qcTimeFromParts(day, ticks, &m);
    } else if constexpr (K == Kind::CountOf) {
      // Consumes no field. The source container must come earlier in the same row, or the size
      // counted is that of a previous record.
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
      // The readers below write to fixed members and ignore Member. Without this check a row
      // naming a different member would compile and fill the wrong one.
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

// The table is built at compile time and indexed by event id. A row whose id lies beyond the array
// stops the build, since constant evaluation rejects the access.
constexpr std::array<Decoder, CSpoolRec::kMaxHookId + 1> kDecoders = [] {
  using apictr::detail::Decode;
  using apictr::records::Kind;
  using apictr::records::When;
  // The braces make every entry null, so an id without a row is recognised in decodeEvent.
  std::array<Decoder, CSpoolRec::kMaxHookId + 1> decoders{};
// The rows in records.h are written with F and F2, so both must be defined before the table is
// expanded.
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
  // An id within range but without a row is no error: the header stays valid and the remaining
  // fields are left unread.
  if (hookId <= kMaxHookId && kDecoders[hookId]) kDecoders[hookId](*this);
}

void CSpoolRec::reject(int kind) {
  // An id of 0 marks the record as rejected. Members read before the failure keep their values, so
  // callers have to check hookId before using them.
  hookId = 0;
  if (std::uint64_t n = gRejected.due()) {
    std::string line = "SpoolRec rejected " + std::to_string(n) + " record(s) since the last report";
    // Kind 0 comes from the range check on the id. The kinds thrown by the field readers both mean
    // that the record ended too early.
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
  // A null pointer is decoded as empty text. That has no second field, so it ends up rejected with
  // an id of 0.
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
  // Cleared before anything can fail, so that after a rejected header the deferred decode cannot
  // pick up the body of an earlier record.
  m_hasWork = false;
  try {
    // A full decode reads the caller's text in place; a header-only one keeps the rest for later.
    readFrom(text.data(), text.size(), 0);
    // Only a row with a begin time sets this flag, so it has to be reset for all other records.
    hasBeginTime = false;
    hookId = leadingNumber<std::uint32_t>(FirstField());
    afterCall = fieldNumber();
    // Only an after-call record carries a status field. Reading one for a before-call record would
    // take the time field as the status and shift everything after it.
    status = afterCall ? fieldNumber() : 0;
    DecodeEventTime(false);
    put(module, fieldText());
    threadId = fieldNumber();
    // Checked after the header is read, so a record with a bad id still has its module, thread and
    // time filled in.
    if (hookId == 0 || hookId > kMaxHookId) {
      reject(0);
      return;
    }
    if (full) {
      decodeEvent();
      return;
    }
    try {
      // The copy starts at the separator before the first body field, because fieldText steps over
      // one byte before it reads. If the record ends with the header the copy is empty, and any
      // field its row then needs is reported as missing.
      m_work.assign(m_text + m_pos, m_size - m_pos);
    } catch (const std::bad_alloc&) {
      std::puts(HVCLog::GetMsg(20002).c_str());
      std::exit(1);
    }
    // Set only once the copy is complete, as it is what lets the deferred decode run.
    m_hasWork = true;
  } catch (const CSpoolRecBadFormat& bad) {
    reject(bad.kind);
  }
  HV_GUARD_END
}

void CSpoolRec::DecodeSpoolRec() {
  HV_GUARD_BEGIN
  if (!m_hasWork) return;
  dropWork();
  readFrom(m_work.data(), m_work.size(), 0);
  try {
    // The row is chosen by hookId, and its conditional fields by afterCall and status, all from
    // the header decode. They must be unchanged since then, or the body is read with the wrong
    // layout.
    if (hookId != 0) decodeEvent();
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
  // The first server that is not empty wins, in the order db, note, target, db2. All four are
  // cleared for each record, so the result is empty when this record names none.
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
  // Either kind of slash ends the directory part: "/opt/bin/QServer" gives "qserver". A name
  // without a slash is used whole, and an extension is kept.
  return os::text::lower(cut == std::string::npos ? std::string_view(module)
                                                  : std::string_view(module).substr(cut + 1));
  HV_GUARD_END
}

std::string CSpoolRec::GetModuleDesc() const {
  HV_GUARD_BEGIN
  std::string name = GetModuleName();
  const std::string* desc = hvHookCtApp ? hvHookCtApp->Describe(name) : nullptr;
  // A program missing from the table is described by its own lowered file name.
  return desc ? *desc : name;
  HV_GUARD_END
}
