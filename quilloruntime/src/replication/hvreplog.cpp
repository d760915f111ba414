// ReplicationLog: the "Replication" documents of the server log summed per source server.
#include "hvnrt/hvreplog.h"

#include <quillo/nquillo.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>

#include "hvnrt/hvnab.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvserverinfo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

using hvnrt_text::nativeOf;
using hvnrt_text::platformOf;
using hvnrt_text::throwOnFailure;

// One source server: its abbreviated name (the case in which it was first found) and its sums.
class ReplicationLogServerRecord : public OQString {
 public:
  explicit ReplicationLogServerRecord(const OQString& name) : OQString(name) {
    const std::string& text = str();
    shortName = text.substr(0, text.find('/'));
    Zero();
  }
  void Zero() {
    for (int i = 0; i < 2; ++i) {
      firstCounts[i] = secondCounts[i] = thirdCounts[i] = 0;
      firstAmounts[i] = secondAmounts[i] = 0;
    }
    minutes = 0;
    failures = 0;
    spareCount = 0;
  }

  std::uint32_t firstCounts[2];
  std::uint32_t secondCounts[2];
  std::uint32_t thirdCounts[2];
  double firstAmounts[2];
  double secondAmounts[2];
  double minutes;
  std::uint32_t failures;
  std::uint32_t spareCount;
  std::string shortName;  // the name cut at its first "/", platform text
};

// Keyed by the lower-cased abbreviated name, in byte order of the key.
class ReplicationLogServerMap : public std::map<std::string, std::unique_ptr<ReplicationLogServerRecord>> {
 public:
  iterator cursor = end();
};

namespace {
constexpr std::uint16_t kOldBodyBuild = 164;

// The three event texts that mark a failed replication, read once per process (platform text).
struct FailureTexts {
  std::string disabled, unable, unableWithServer;
};
std::once_flag g_failureTextsOnce;
FailureTexts g_failureTexts;

std::string settingOrCatalogue(const char* name, int number) {
  char value[256] = "";
  if (GetParamString(name, value, "HVAgent") && value[0]) return value;
  const char* text = GetStringPtr(number);
  return text ? std::string(text, strnlen(text, 255)) : std::string();
}

const FailureTexts& failureTexts() {
  std::call_once(g_failureTextsOnce, [] {
    g_failureTexts.disabled = platformOf(settingOrCatalogue("Rep Disabled String", 403)).str();
    g_failureTexts.unable = platformOf(settingOrCatalogue("Unable Rep String", 404)).str();
    g_failureTexts.unableWithServer = platformOf(settingOrCatalogue("Unable Rep Server String", 405)).str();
  });
  return g_failureTexts;
}

// A count or amount field without the digit-group separator, read as the C library reads decimals (leading
// blanks skipped, digits up to the first other character, nothing readable gives 0) but independent of the
// process locale.
std::string withoutSeparator(std::string_view field, char separator) {
  std::string digits;
  for (char c : field)
    if (c != separator || !separator) digits += c;
  std::size_t start = digits.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : digits.substr(start);
}
std::uint32_t countOf(std::string_view field, char separator) {
  std::string text = withoutSeparator(field, separator);
  const char* begin = text.c_str();
  if (*begin == '+') ++begin;
  long long value = 0;
  std::from_chars(begin, text.c_str() + text.size(), value);
  return static_cast<std::uint32_t>(value);
}
double amountOf(std::string_view field, char separator) {
  std::string text = withoutSeparator(field, separator);
  const char* begin = text.c_str();
  if (*begin == '+') ++begin;
  double value = 0;
  std::from_chars(begin, text.c_str() + text.size(), value);
  return value;
}

char digitGroupSeparator() {
  QINTL intl{};
  if (qcIntlSettingsGet(&intl)) return ',';
  return reinterpret_cast<const char*>(&intl)[23];
}

// The build of the local server, asked of the server itself; the local settings' build when it does not
// answer, so that the body is read with the offset of the build that wrote it.
std::uint16_t localServerBuild() {
  char server[256] = "";
  std::uint16_t version = 0;
  if (GetServerName(server) == 0 && hvQSFGetServerLatency(server, 60000, nullptr, nullptr, &version) == 0 &&
      version)
    return version;
  return HVGetQuilloVersion();
}

OQString firstText(OQNote& note, const char* item) {
  OQItem found;
  OQString text;
  if (note.GetItem(OQString(item), found) == 0) found.GetFirstText(text);
  return text;
}

// True when the database text passes the pattern list (no patterns: every line counts).
bool matchesPatterns(const std::string& platformDb, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return true;
  const std::string db = nativeOf(OQString(platformDb));
  for (const std::string& pattern : patterns)
    if (WildCardMatch(db.c_str(), pattern.c_str(), 0)) return true;
  return false;
}

// The replication lines of one Body into the record's slots of their index.
void countBody(ReplicationLogServerRecord& record, const std::string& body, std::size_t start,
               const std::vector<std::string>& patterns) {
  const char separator = digitGroupSeparator();
  std::size_t pos = start;
  while (pos < body.size()) {
    // The platform ends each line with ")" and a line break of one or two characters.
    while (pos < body.size() && (body[pos] == '\r' || body[pos] == '\n')) ++pos;
    if (pos >= body.size()) break;
    const std::size_t blank = body.find(' ', pos);
    if (blank == std::string::npos) break;
    const int index =
        os::text::asciiEqual(std::string_view(body).substr(pos, blank - pos), record.shortName) ? 1 : 0;
    std::size_t tabs[8];
    std::size_t from = blank + 1;
    bool complete = true;
    for (std::size_t& tab : tabs) {
      tab = body.find('\t', from);
      if (tab == std::string::npos) {
        complete = false;
        break;
      }
      from = tab + 1;
    }
    if (!complete) break;
    const std::size_t close = body.find(')', tabs[6] + 1);
    if (close == std::string::npos) break;
    auto field = [&](int i) { return std::string_view(body).substr(tabs[i] + 1, tabs[i + 1] - tabs[i] - 1); };
    std::string database;
    if (index == 0) {
      database = body.substr(blank + 1, tabs[0] - blank - 1);
    } else {
      std::size_t end = std::min(tabs[7], close);
      std::string_view last = std::string_view(body).substr(tabs[6] + 1, end - tabs[6] - 1);
      std::size_t cut = last.rfind(' ');
      database = std::string(cut == std::string_view::npos ? last : last.substr(cut + 1));
    }
    if (matchesPatterns(database, patterns)) {
      record.firstCounts[index] += countOf(field(1), separator);
      record.secondCounts[index] += countOf(field(2), separator);
      record.thirdCounts[index] += countOf(field(3), separator);
      record.firstAmounts[index] += amountOf(field(4), separator);
      record.secondAmounts[index] += amountOf(field(5), separator);
    }
    pos = close + 2;
  }
}

void countEvents(ReplicationLogServerRecord& record, const std::string& events) {
  const FailureTexts& texts = failureTexts();
  std::size_t pos = 0;
  while (pos <= events.size()) {
    std::size_t end = events.find('\n', pos);
    if (end == std::string::npos) end = events.size();
    const std::string_view line = std::string_view(events).substr(pos, end - pos);
    if (!texts.disabled.empty() && line.find(texts.disabled) != std::string_view::npos)
      ++record.failures;
    else if (!texts.unable.empty() && line.find(texts.unable) != std::string_view::npos &&
             (texts.unableWithServer.empty() || line.find(texts.unableWithServer) == std::string_view::npos))
      ++record.failures;
    pos = end + 1;
  }
}
}  // namespace

ReplicationLog::ReplicationLog(OQQuilloSession& session, const std::vector<std::string>& databasePatterns)
    : m_session(session),
      m_patterns(databasePatterns),
      m_servers(std::make_unique<ReplicationLogServerMap>()) {}

ReplicationLog::~ReplicationLog() = default;

std::uint32_t ReplicationLog::Search(int minutes) {
  HV_GUARD_BEGIN
  for (auto& entry : *m_servers) entry.second->Zero();
  OQDatabase log;
  throwOnFailure(m_session.GetDatabase(log, OQString("log.qsf"), OQString("")));
  throwOnFailure(log.Open());
  if (!m_lastSearch) {
    m_lastSearch = std::make_unique<OQDatetime>();
    throwOnFailure(m_session.GetCurrentDatetime(*m_lastSearch));
    throwOnFailure(m_lastSearch->AdjustTime(0, -minutes, 0, 0));
  }
  // The next search begins where this one began, so that what is written while it runs is not lost.
  OQDatetime nextBegin;
  throwOnFailure(m_session.GetCurrentDatetime(nextBegin));
  // A search reports what changed after its date, so the date is one hundredth before the previous search
  // began: a document written in that hundredth after it began is found. One written there before it began
  // was counted then, and is known below by its time.
  OQDatetime since = *m_lastSearch;
  throwOnFailure(since.AdjustTime(0, 0, 0, -1));
  OQSearchOptions options;
  options.SetNoteType(QNOTE_CLASS_DOCUMENT);
  options.SetBeginDate(since);
  OQNoteArray found;
  throwOnFailure(log.Search(OQString("SELECT Form = \"Replication\""), found, &options));
  *m_lastSearch = nextBegin;
  const TIMEDATE begin = nextBegin.GetTimeDate();

  std::map<QNOTEID, TIMEDATE> countedLate;
  for (DWORD i = 0; i < found.GetCount(); ++i) {
    OQNote& note = found[i];
    OQDatetime modified;
    throwOnFailure(note.GetLastModified(modified));
    const TIMEDATE changed = modified.GetTimeDate();
    if (qcTimeCompare(&changed, &begin) >= 0) countedLate[note.GetNoteID()] = changed;
    auto seen = m_countedLate.find(note.GetNoteID());
    if (seen != m_countedLate.end() && qcTimeCompare(&seen->second, &changed) == 0) continue;

    throwOnFailure(note.Open());
    if (note.HasItem(OQString("FinishTime"))) {
      std::string source = nativeOf(firstText(note, "SourceServer"));
      std::string full;
      if (hvLookupFullServerName(m_session, source, full)) source = full;
      // A source that is no name the platform can abbreviate (the log holds what the other side said) is
      // summed as written; one such document does not end the search.
      OQString abbreviated;
      if (m_session.AbbreviateName(platformOf(source), abbreviated) != 0) abbreviated = platformOf(source);
      const std::string key = os::text::asciiLower(abbreviated.str());
      auto& slot = (*m_servers)[key];
      if (!slot) slot = std::make_unique<ReplicationLogServerRecord>(abbreviated);
      ReplicationLogServerRecord& record = *slot;

      OQDatetime started, finished;
      if (note.GetItemDatetime(OQString("StartTime"), started) == 0 &&
          note.GetItemDatetime(OQString("FinishTime"), finished) == 0)
        record.minutes += finished.TimeDifference(started) / 60.0;
      if (note.HasItem(OQString("Body"))) {
        const std::string body = firstText(note, "Body").str();
        countBody(record, body, localServerBuild() < kOldBodyBuild ? 2 : 0, m_patterns);
      }
      if (note.HasItem(OQString("Events"))) countEvents(record, firstText(note, "Events").str());
    }
    note.Close();
  }
  m_countedLate = std::move(countedLate);
  log.Close();
  m_servers->cursor = m_servers->begin();
  return 0;
  HV_GUARD_END
}

short ReplicationLog::GetServerInfo(char* name, REPLICA_STATS* stats) {
  HV_GUARD_BEGIN
  ReplicationLogServerMap& servers = *m_servers;
  if (servers.cursor == servers.end()) return 1;
  const ReplicationLogServerRecord& record = *servers.cursor->second;
  if (name) {
    const std::string native = nativeOf(record);
    const std::size_t n = std::min<std::size_t>(native.size(), 255);
    std::memcpy(name, native.data(), n);
    name[n] = 0;
  }
  if (stats) {
    for (int i = 0; i < 2; ++i) {
      stats->documents[i] = record.firstCounts[i] + record.secondCounts[i] + record.thirdCounts[i];
      stats->kbReceived[i] = record.firstAmounts[i];
      stats->kbSent[i] = record.secondAmounts[i];
    }
    stats->minutes = record.minutes;
    stats->completed = record.spareCount;
    stats->missed = record.failures;
  }
  ++servers.cursor;
  return 0;
  HV_GUARD_END
}

void ReplicationLog::Clear() {
  HV_GUARD_BEGIN
  m_servers->clear();
  m_servers->cursor = m_servers->end();
  HV_GUARD_END
}
