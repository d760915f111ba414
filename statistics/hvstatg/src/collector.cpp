// The collector bases: construction and the hook registration, the server statistic reads, publication
// under "hvStats", the wake-up rule and the sample writes with the process-wide stamp.
#include "hvstatg/collector.h"

#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/DbQualifiers.h>
#include <hvnrt/ModuleQualifiers.h>
#include <hvnrt/UserQualifiers.h>
#include <hvnrt/ViewQualifiers.h>
#include <hvnrt/hvLog.h>
#include <hvnrt/hvlib.h>
#include <hvnrt/hvquillo.h>
#include <hvnrt/hvwritestats.h>
#include <hvnrt/qualifiers.h>
#include <hvrt/hvunit.h>
#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "hvstatg/collectorlist.h"
#include "hvstatg/hvStatsApp.h"
#include "hvstatg/statistic.h"
#include "os/clock.h"
#include "os/text.h"

namespace {
// The first three frame a line of the dump as prefix, name, prefix, value, suffix. kJoin separates
// the values when several lines carry the same name.
constexpr char kNamePrefix = 0x18, kValuePrefix = 0x19, kLineSuffix = 0x1A, kJoin = 0x1F;

std::string facility() {
  return HVCLog::GetMsg(30037);
}

// Guards the stamp and the write counter below, which all collectors of the process share.
std::mutex g_stampMutex;
TIMEDATE g_stamp{0, 0};
std::uint32_t g_writes = 0;
// A day in hundredths of a second: 24 * 3600 * 100.
constexpr std::uint32_t kTicksPerDay = 8640000;
}  // namespace

namespace hvstatg_detail {
// The shared stamp moves up to a later time but never back to an earlier one, so samples asked for
// with an older time get the newest stamp. The counter is tested before it is incremented: 301
// calls pass, and the 302nd pushes the stamp on by a second and starts the count again.
TIMEDATE nextSampleStamp(const TIMEDATE& when) {
  std::lock_guard<std::mutex> hold(g_stampMutex);
  if (qcTimeCompare(&when, &g_stamp) > 0) g_stamp = when;
  if (g_writes++ > 300) {
    g_writes = 0;
    // One second later, the carry going into the day number.
    g_stamp.lo += 100;
    // For example, 8639950 + 100 = 8640050 becomes 50 on the next day. The masks keep the top byte
    // of hi as it is and let only the 24-bit day number count up.
    if (g_stamp.lo != 0xFFFFFFFFu && g_stamp.lo >= kTicksPerDay) {
      g_stamp.lo -= kTicksPerDay;
      g_stamp.hi = (g_stamp.hi & 0xFF000000u) | ((g_stamp.hi + 1) & 0x00FFFFFFu);
    }
  }
  return g_stamp;
}
// Finds each line of that name, ignoring ASCII case, and joins the values with kJoin. The values
// come from the folded copy, so their letters are upper case. An unknown name gives an empty
// string, and a last line without its suffix is ignored.
std::string statValues(std::string_view dump, std::string_view name) {
  // The dump is UTF-8: only ASCII letters fold, so a multi-byte character never splits.
  const std::string text = os::text::asciiUpper(dump);
  // Both framing characters belong to the key, so a name that is only the start or the end of a
  // longer one does not match.
  const std::string key =
      os::text::asciiUpper(std::string(1, kNamePrefix) + std::string(name) + kValuePrefix);
  std::string joined;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    const std::size_t begin = at + key.size();
    const std::size_t end = text.find(kLineSuffix, begin);
    if (end == std::string::npos) break;
    joined += kJoin;
    joined.append(text, begin, end - begin);
    at = end;
  }
  // Each value was added with a separator in front, so the first separator is surplus.
  if (!joined.empty()) joined.erase(0, 1);
  return joined;
}

// Works on its own copy and sets value only on success. With "." for thousands and "," for the
// decimal sign, "1.234,5" becomes "1234.5". The thousands separators must go first: once the
// decimal sign has been turned into ".", they could no longer be told apart from it.
bool statNumber(std::string text, const std::string& thousands, const std::string& decimal, double& value) {
  // The whole first value counts.
  if (const std::size_t cut = text.find(kJoin); cut != std::string::npos) text.erase(cut);
  if (!thousands.empty())
    for (std::size_t at = text.find(thousands); at != std::string::npos; at = text.find(thousands, at))
      text.erase(at, thousands.size());
  if (!decimal.empty())
    if (const std::size_t at = text.find(decimal); at != std::string::npos)
      text.replace(at, decimal.size(), ".");
  std::size_t begin = 0;
  while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  // from_chars accepts neither leading blanks nor a plus sign, so both are skipped here. It
  // ignores the process locale, which is why the decimal sign was made "." above.
  if (begin < text.size() && text[begin] == '+') ++begin;
  double parsed = 0.0;
  const auto [end, ec] = std::from_chars(text.data() + begin, text.data() + text.size(), parsed);
  // Only a missing or out-of-range number fails; text after the number is ignored, so "12 KB"
  // reads as 12.
  if (ec != std::errc() || end == text.data() + begin) return false;
  value = parsed;
  return true;
}

namespace {
// The innermost RecordValues alive on this thread; the others are reached through m_outer.
thread_local const RecordValues* t_values = nullptr;

// Gives each distinct combination of path, user, module and title a small number, so that
// collectors can keep their qualifier answers in an array indexed by it. Nothing here locks the
// table, so it relies on records being dispatched by one thread at a time.
struct Numbering {
  struct Values {
    std::string path, user, module, title;
  };
  // Open addressing by hash, at most an eighth full; equal hashes are told apart by the values.
  struct Slot {
    std::uint32_t hash = 0;  // its upper half
    std::uint32_t id = 0;    // the value's number plus one; 0 for a free slot
  };
  // The probe loop wraps with a mask of kSlots - 1, so this has to stay a power of two, and
  // therefore kKept as well.
  static constexpr std::size_t kSlots = 8 * RecordValues::kKept;
  std::vector<Slot> slots = std::vector<Slot>(kSlots);
  std::vector<Values> byId;
  // Starts at 1 because a collector's Answers start at 0: the first record then counts as a new
  // epoch and gets the answer array allocated.
  std::uint32_t epoch = 1;
};
Numbering& numbering() {
  static auto* n = new Numbering;  // lives until the process ends: records are dispatched until then
  return *n;
}

// A hash of multiplied words: every record is hashed, and the table compares the values on a match, so
// speed counts for more than strength. The words of a text up to 32 bytes are multiplied side by side, and
// the four texts apart from each other, so that the hash waits on few multiplications in a row.
constexpr std::uint64_t kMul[5] = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
                                   0xd6e8feb86659fd93ull, 0xff51afd7ed558ccdull};
// Copying the bytes allows a read at any alignment; the caller must have 8 readable bytes at p.
inline std::uint64_t word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline std::uint64_t textHash(const std::string& text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n <= 8) {
    // Its first and last four bytes, or its first, middle and last byte.
    std::uint64_t w = 0;
    // For 4 to 8 bytes the two halves may overlap but together cover the text. Shorter texts
    // repeat a byte: "ab" gives a, b, b. The length goes in below, so that "ab" and "abb" still
    // differ.
    if (n >= 4) {
      std::uint32_t first, last;
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + n - 4, 4);
      w = (std::uint64_t{first} << 32) | last;
    } else if (n > 0) {
      auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
      w = (byte(0) << 16) | (byte(n >> 1) << 8) | byte(n - 1);
    }
    return (w ^ n) * kMul[0];
  }
  // Words at both ends, overlapping where the text is shorter than they are together.
  if (n <= 16) return ((word(p) ^ n) * kMul[1]) ^ (word(p + n - 8) * kMul[2]);
  // The words at 0 and 8 cover the first 16 bytes and the other two the last 16, which together
  // reach every byte up to a length of 32.
  if (n <= 32)
    return ((word(p) ^ n) * kMul[1]) ^ (word(p + 8) * kMul[2]) ^ (word(p + n - 16) * kMul[3]) ^
           (word(p + n - 8) * kMul[4]);
  std::uint64_t h = n;
  // The last word is pulled back to end with the text: for 35 bytes the reads start at 0, 8, 16,
  // 24 and 27. The rotation makes the order of the words matter.
  for (std::size_t at = 0; at < n; at += 8)
    h = (((h << 5) | (h >> 59)) ^ word(p + std::min(at, n - 8))) * kMul[0];
  return h;
}
// by must lie between 1 and 63, since a shift by the full 64 bits is undefined.
inline std::uint64_t rotate(std::uint64_t h, int by) {
  return (h << by) | (h >> (64 - by));
}
std::uint64_t valuesHash(const std::string& path, const std::string& user, const std::string& module,
                         const std::string& title) {
  // Each text is rotated by its own amount, so the same text as user and as module does not cancel
  // out, and swapping the two changes the hash.
  std::uint64_t h = textHash(path) ^ rotate(textHash(user), 16) ^ rotate(textHash(module), 32) ^
                    rotate(textHash(title), 48);
  // The slot is taken from the low bits, so the high bits are folded down before and after the
  // multiplication.
  h = (h ^ (h >> 32)) * kMul[0];
  return h ^ (h >> 29);
}
}  // namespace

// Looks up or assigns the number of this record's four values and makes the object findable
// through Of while it lives.
RecordValues::RecordValues(const CSpoolRec& r)
    : record(r), path(r.DbPath()), user(r.FCurUser()), m_outer(t_values) {
  const std::string& module = r.module;
  const std::string& title = r.note.title;
  const std::uint64_t hash = valuesHash(path, user, module, title);
  const auto upper = static_cast<std::uint32_t>(hash >> 32);
  Numbering& n = numbering();
  // A full table is emptied rather than grown. The numbers are then handed out anew, and the
  // raised epoch tells collectors that answers kept under the old ones are void. It also
  // guarantees the probe loop below a free slot to stop at.
  if (n.byId.size() >= kKept) {
    std::fill(n.slots.begin(), n.slots.end(), Numbering::Slot{});
    n.byId.clear();
    ++n.epoch;
  }
  for (std::size_t at = hash & (Numbering::kSlots - 1);; at = (at + 1) & (Numbering::kSlots - 1)) {
    Numbering::Slot& slot = n.slots[at];
    if (slot.id == 0) {
      // At most kKept - 1, because the table was emptied above if it was full; collectors size
      // their answer arrays by that bound.
      id = static_cast<std::uint32_t>(n.byId.size());
      slot = Numbering::Slot{upper, id + 1};
      n.byId.push_back(Numbering::Values{path, user, module, title});
      break;
    }
    if (slot.hash != upper) continue;
    const Numbering::Values& v = n.byId[slot.id - 1];
    if (v.path == path && v.user == user && v.module == module && v.title == title) {
      id = slot.id - 1;
      break;
    }
  }
  epoch = n.epoch;
  t_values = this;
}

// Restores the enclosing object, so nested objects must be destroyed in the reverse order of their
// construction, as scopes do.
RecordValues::~RecordValues() {
  t_values = m_outer;
}

// Compares addresses, not contents: a copy of the dispatched record is not found.
const RecordValues* RecordValues::Of(const CSpoolRec& r) {
  for (const RecordValues* v = t_values; v; v = v->m_outer)
    if (&v->record == &r) return v;
  return nullptr;
}

// Lets the next stamp be earlier than the ones already given out, which nextSampleStamp alone
// would not.
void resetSampleStamp() {
  std::lock_guard<std::mutex> hold(g_stampMutex);
  g_stamp = TIMEDATE{0, 0};
  g_writes = 0;
}
}  // namespace hvstatg_detail

// Takes ownership of qualifiers, which the destructor deletes, but only counts a use of the
// statistic, which the destructor gives back.
CCollector::CCollector(OQQuilloSession& session, CStatistic* statistic, CQualifierContainer* qualifiers,
                       std::string keyName)
    : m_statistic(statistic),
      m_qualifiers(qualifiers),
      m_keyName(std::move(keyName)),
      m_session(session),
      m_serverName(Controls.GetServerName()) {
  if (m_statistic) m_statistic->AddUse();
}

CCollector::~CCollector() {
  HV_GUARD_BEGIN
  if (m_statistic) m_statistic->ReleaseUse();
  if (!m_name.empty()) hvStatDelete(facility().c_str(), m_name.c_str());
  delete m_qualifiers;
  HV_GUARD_END_NOTHROW
}

void CCollector::Start() {
  if (m_statistic) m_statistic->Start();
  // Set before the change of interest is announced, so that whoever reacts to it finds this
  // collector active.
  m_active = 1;
  hvstatg_detail::interestChanged();
}

void CCollector::Stop() {
  if (m_active && m_statistic) m_statistic->Stop();
}

// Returns 1 when the collector exists and 0 otherwise, leaving value untouched; the Update methods
// that call it use 1 for failure instead.
int CCollector::GetSubStatValue(const std::string& keyName, double& value) {
  CCollector* other = Controls.FindColl(keyName);
  if (!other) return 0;
  value = other->GetValue();
  return 1;
}

// Cuts to thousandths towards minus infinity: 1.2349 becomes about 1.234 and 0.0005 becomes 0.
// Negative input also comes out as 0.
double CCollector::RoundDown(double v) {
  const double r = std::floor(v / 0.001) * 0.001;
  return r < 0.0001 ? 0.0 : r;
}

// Returns 1 once the dump was obtained, even when the name is not in it; result is then empty. A 0
// means the dump itself failed.
int CCollector::QueryServerStat(const std::string& name, std::string& result, HVCLog& log) {
  HV_GUARD_BEGIN
  result.clear();
  const char prefix[2] = {kNamePrefix, 0}, value[2] = {kValuePrefix, 0}, suffix[2] = {kLineSuffix, 0};
  QMEMHANDLE h = 0;
  const QSTATUS st = qcStatsDumpText("", prefix, value, suffix, &h);
  if (st != 0) {
    log.LogMsg(20078, 1, static_cast<int>(st), name.c_str());
    return 0;
  }
  std::string dump;
  // The text is copied out before the handle is unlocked and freed; when the lock gives no
  // pointer, the dump counts as empty.
  if (const char* p = static_cast<const char*>(qcMemLock(h))) dump = p;
  qcMemUnlock(h);
  qcMemFree(h);
  result = hvstatg_detail::statValues(dump, name);
  return 1;
  HV_GUARD_END
}

int CCollector::QueryServerStatNumber(const std::string& name, double& value) {
  HV_GUARD_BEGIN
  HVCLog log(hvstatg_detail::moduleLog());
  std::string text;
  if (!QueryServerStat(name, text, log)) return 0;
  // A statistic that is absent or has an empty value counts as 0, not as a failure.
  if (text.empty()) {
    value = 0.0;
    return 1;
  }
  QINTL intl{};
  qcIntlSettingsGet(&intl);
  std::string thousands = ",", decimal = ".";
  if (HVGetQuilloVersion() >= 161) {
    // The separators are fixed-size arrays, so the length is bounded by the array in case no
    // terminator is found in it.
    thousands.assign(intl.thousandSep, strnlen(intl.thousandSep, sizeof intl.thousandSep));
    decimal.assign(intl.decimalSep, strnlen(intl.decimalSep, sizeof intl.decimalSep));
  }
  if (!hvstatg_detail::statNumber(std::move(text), thousands, decimal, value)) {
    // The status of 0 sets a value that is no number apart from a failed dump, which logs the same
    // message with its nonzero status.
    hvstatg_detail::moduleLog().LogMsg(20078, 1, 0, name.c_str());
    return 0;
  }
  return 1;
  HV_GUARD_END
}

int CCollector::IsMyRecord(const CSpoolRec& record) const {
  if (!m_statistic) return 0;
  return m_statistic->IsMyEvent(static_cast<int>(record.hookId),
                                record.afterCall ? HVHOOK_AFTER : HVHOOK_BEFORE);
}

struct CCollector::Answers {
  static constexpr std::int8_t kUnknown = -1;
  std::uint32_t epoch = 0;
  // By value id, twice: without and with the view title.
  std::vector<std::int8_t> byId;
};

// During a dispatch each combination of values is tested once per collector and epoch, and later
// records get the kept answer. A change to the qualifiers would therefore go unnoticed for
// combinations already answered.
int CCollector::PassesQualifiers(CSpoolRec& record, bool view) {
  if (!m_qualifiers) return 1;
  const hvstatg_detail::RecordValues* given = hvstatg_detail::RecordValues::Of(record);
  if (!given) {
    // Outside a dispatch nothing is numbered, so nothing is kept.
    std::string path = record.GetDbPath(), user = record.GetFCurUser();
    return TestQualifiers(path, user, record, view);
  }
  if (!m_answers) m_answers = std::make_unique<Answers>();
  Answers& answers = *m_answers;
  if (answers.epoch != given->epoch) {
    answers.epoch = given->epoch;
    answers.byId.assign(2 * hvstatg_detail::RecordValues::kKept, Answers::kUnknown);
  }
  // Value number 3 uses entry 6 without the view title and entry 7 with it.
  std::int8_t& known = answers.byId[2 * given->id + (view ? 1 : 0)];
  if (known != Answers::kUnknown) return known;
  // TestQualifiers takes its strings by non-const reference, so it gets copies and the values
  // shared by all collectors stay as they are.
  std::string path = given->path, user = given->user;
  const int answer = TestQualifiers(path, user, record, view);
  // Only answers that fit the entry and differ from kUnknown are kept; others are returned but
  // tested again next time.
  if (answer >= 0 && answer <= 127) known = static_cast<std::int8_t>(answer);
  return answer;
}

// The first qualifier that fails ends the test. The title is looked at last and only when asked
// for, and then the qualifier's own result is returned instead of a plain 1.
int CCollector::TestQualifiers(std::string& path, std::string& user, CSpoolRec& record, bool view) {
  HVCLog* log = &hvstatg_detail::moduleLog();
  CDbQualifier db(log);
  db.SetQualStr(&path, 1);
  if (!m_qualifiers->TestQualifier(HVQUAL_DBPATH, &db)) return 0;
  CUserQualifier cur(log);
  cur.SetQualStr(&user, 1);
  if (!m_qualifiers->TestQualifier(HVQUAL_USER, &cur)) return 0;
  CModuleQualifier module(log);
  module.SetQualStr(&record.module, 1);
  if (!m_qualifiers->TestQualifier(HVQUAL_MODULE, &module)) return 0;
  if (!view) return 1;
  CViewQualifier title(log);
  title.SetQualStr(&record.note.title, 1);
  return m_qualifiers->TestQualifier(HVQUAL_VIEW, &title);
}

CCollectorTimeEvent::CCollectorTimeEvent(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                                         CQualifierContainer* qualifiers, std::string name,
                                         const std::vector<std::string>& subStats, unsigned writeDb)
    : CCollector(session, statistic, qualifiers, name),
      m_interval(interval),
      m_subStats(subStats),
      m_writeDb(writeDb) {
  // The base received a copy of name as its key, so the parameter can be moved from only here.
  m_name = std::move(name);
}

CCollectorTimeEvent::~CCollectorTimeEvent() {
  m_subStats.clear();
}

void CCollectorTimeEvent::Start() {
  HV_GUARD_BEGIN
  std::int64_t interval = m_publish ? m_interval : 60;
  if (interval <= 0) interval = 60;
  const std::int64_t now = os::clock::now().seconds;
  const time_t t = static_cast<time_t>(now);
  struct tm local {};
  localtime_r(&t, &local);
  const std::int64_t s =
      ((static_cast<std::int64_t>(local.tm_mday) * 24 + local.tm_hour) * 60 + local.tm_min) * 60 +
      local.tm_sec;
  // Seconds since the last interval boundary, counted from local time. At 10:02:10 with an
  // interval of 300 this is 130, so the due time becomes now + 168, or 10:04:58, two seconds
  // before the next boundary.
  const std::int64_t r = s < interval ? s : s % interval;
  m_dueTime = now + interval - (r + 2);
  if (!m_active && m_statistic) m_statistic->Start();
  m_active = 1;
  hvstatg_detail::interestChanged();
  // Updating first gives the publication that follows a fresh value instead of the initial one.
  Update();
  Publish();
  HV_GUARD_END
}

void CCollectorTimeEvent::Stop() {
  CCollector::Stop();
}

int CCollectorTimeEvent::Update() {
  m_value = 0.0;
  for (auto it = m_subStats.rbegin(); it != m_subStats.rend(); ++it) {
    double v = 0.0;
    if (!GetSubStatValue(*it, v)) return 1;
    m_value += v;
  }
  // The totals grow only after every sub-statistic was found, so a failed update adds nothing to
  // them.
  m_dbTotal += m_value;
  m_publishTotal += m_value;
  return 0;
}

// Updating and deleting both build the name here, so a name cut at 1000 characters is also deleted
// under its cut form.
std::string CCollectorTimeEvent::StatName(const char* subName) const {
  std::string name = m_name;
  if (subName) {
    name += '.';
    name += subName;
  }
  if (name.size() > 1000) name.resize(1000);
  return name;
}

int CCollectorTimeEvent::StatUpdateNumber(const double* value, const char* subName) {
  HV_GUARD_BEGIN
  if (!m_publish) return 0;
  const std::string name = StatName(subName);
  const QSTATUS st = hvStatUpdate(facility().c_str(), name.c_str(), 1, 3, value);
  if (st != 0) {
    hvstatg_detail::moduleLog().LogMsg(20079, 1, static_cast<int>(st), name.c_str());
    return 1;
  }
  return 0;
  HV_GUARD_END
}

int CCollectorTimeEvent::StatDelete(const char* subName) {
  HV_GUARD_BEGIN
  hvStatDelete(facility().c_str(), StatName(subName).c_str());
  return 0;
  HV_GUARD_END
}

int CCollectorTimeEvent::WriteDbEntry(double value, TIMEDATE when, OQDatabase& database,
                                      const std::string& subName) {
  HV_GUARD_BEGIN
  const TIMEDATE stamp = hvstatg_detail::nextSampleStamp(when);
  std::string error;
  const int written =
      WriteStatEntryToDb(m_session, value, stamp, database, m_serverName, m_name, subName, error);
  // The text goes in as an argument, so a percent sign in it is not taken for a format.
  if (!written) hvstatg_detail::moduleLog().LogString("%s", error.c_str());
  return written;
  HV_GUARD_END
}

// Returns whether publication was due, even if it failed. The due time moves on from its old
// value, not from now, so the rhythm does not drift and missed intervals are made up one per call:
// due at 1000 with an interval of 60, four calls at 1190 publish and leave 1240.
bool CCollectorTimeEvent::WakeupRule(std::int64_t now, bool logFailure) {
  if (now <= m_dueTime) return false;
  if (Publish() == 1 && logFailure) hvstatg_detail::moduleLog().LogMsg(22069, 1, m_name.c_str());
  m_dueTime += GetInterval() > 0 ? GetInterval() : 60;
  return true;
}
