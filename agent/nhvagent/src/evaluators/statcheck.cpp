// The Statistic trigger.
#include "evaluators/statcheck.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent.h"
#include "evalutil.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvunit.h"
#include "os/fs.h"
#include "os/text.h"
#include "outcome.h"
#include "params.h"

namespace {
// A statistic's name and value as text.
struct Rendered {
  char name[99] = "";
  char value[99] = "";
};
}  // namespace

namespace detail {
// One row of the server's statistic table, copied so that it outlives the platform's walk. The
// cached text and number belong to this copy and go with the snapshot that holds it.
struct StatRowCopy {
  std::string facility, name;
  std::uint16_t type = 0;
  // The raw bytes as the platform gave them plus one zero byte, so the vector is never empty. The
  // address of its data also identifies the row in snapshotRow, so it must not be reallocated
  // while a walk is handing it out.
  std::vector<std::uint8_t> value;
  // Its text, rendered by the first condition of the cycle that reads it, and its reading as a number.
  bool rendered = false;
  Rendered text;
  // numberRead with isNumber false means the text is known to be no number; with isNumber true,
  // the value is in number.
  bool numberRead = false, isNumber = false;
  double number = 0;
};

// The table as one scope on one thread sees it, filled by the first walk that can use it. It is
// not refreshed, so the conditions evaluated within a scope compare against the same values.
struct StatisticsSnapshot {
  bool read = false;
  bool plainNames = true;  // every facility and name ASCII: matched here as the platform matches them
  std::vector<StatRowCopy> rows;
  // The rows by facility and name folded as the wildcard match folds them ("facility\0name"), in table order;
  // made when a name without wildcards is first looked up.
  bool indexed = false;
  // Holds positions in rows, which stay valid because rows gets no more entries once the table has
  // been read.
  std::unordered_map<std::string, std::vector<std::size_t>> byName;
  // The separators of the numbers the cycle's conditions compare, read once.
  bool separatorsRead = false;
  char group = ',', decimal = '.';
};
}  // namespace detail

namespace {
// Null outside a StatisticsSnapshotScope; walks then go straight to the platform and the
// separators are read anew on each call.
thread_local detail::StatisticsSnapshot* t_snapshot = nullptr;
// The snapshot's row a walk hands to its routine right now.
thread_local detail::StatRowCopy* t_row = nullptr;
}  // namespace

namespace {
// What CheckStatistic shares with the routines it passes to the walks: the percent form's first
// walk leaves the base here for the second, and the "not contains" form counts its rows here for a
// verdict after the walk.
struct StatContext {
  trigger_info* trigger = nullptr;
  int thread = 0;
  const char* slotDatabase = "";
  std::int32_t containsCount = 0;
  double baseValue = 0;
  std::int32_t baseFound = 0;
};

struct Separators {
  char group = ',';
  char decimal = '.';
};

// The platform's digit-group and decimal separators (their first characters, native).
Separators readSeparators() {
  Separators s;
  QINTL intl{};
  // Without the platform's settings the comma and the point stand.
  if (qcIntlSettingsGet(&intl) != 0) return s;
  auto first = [](const char* field, std::size_t size, char fallback) {
    char native[16] = "";
    // The field is measured with strnlen because it may fill its array with no terminator; a
    // failed conversion gives the fallback.
    return hvnrt_text::toNative(field, strnlen(field, size), native, sizeof native - 1) ? native[0]
                                                                                        : fallback;
  };
  s.group = first(intl.thousandSep, sizeof intl.thousandSep, ',');
  s.decimal = first(intl.decimalSep, sizeof intl.decimalSep, '.');
  return s;
}

Separators separators() {
  detail::StatisticsSnapshot* snap = t_snapshot;
  if (!snap) return readSeparators();
  if (!snap->separatorsRead) {
    const Separators s = readSeparators();
    snap->group = s.group;
    snap->decimal = s.decimal;
    snap->separatorsRead = true;
  }
  Separators s;
  s.group = snap->group;
  s.decimal = snap->decimal;
  return s;
}

// A condition standing alone fires at once. One that is part of a compound only notes that it held
// in this cycle.
void fire(StatContext& c) {
  trigger_info* t = c.trigger;
  if (t->compoundFlag == 0)
    TriggerFired(t, c.thread, c.slotDatabase);
  else if (t->currentState)
    t->currentState->trueThisCycle = 1;
}

double numericOf(char* field, std::size_t size) {
  std::string text = field;
  NormalizeStatNumber(text);
  os::text::copyTo(field, size, text);
  return leadingNumber(field);
}

template <std::size_t N>
double numericOf(char (&field)[N]) {
  return numericOf(field, N);
}

// The row of the snapshot a walk hands over with this value; null for a row of the server's table.
detail::StatRowCopy* snapshotRow(const void* value) {
  detail::StatRowCopy* row = t_row;
  // The address decides, not the name: a row passed directly by the platform while t_row is set
  // has a different address, and so neither reads nor fills the cache of the wrong row.
  return row && value == row->value.data() ? row : nullptr;
}

// A row of the cycle's snapshot is rendered once for all the conditions that read it.
Rendered render(const char* facility, const char* name, std::uint16_t type, const void* value) {
  detail::StatRowCopy* row = snapshotRow(value);
  const bool cached = row != nullptr;
  if (cached && row->rendered) return row->text;
  Rendered r;
  hvStatToText(facility, name, type, value, r.name, sizeof r.name, r.value, sizeof r.value);
  r.name[sizeof r.name - 1] = r.value[sizeof r.value - 1] = 0;
  if (cached) {
    row->text = r;
    row->rendered = true;
  }
  return r;
}

// Judges one row and returns 0 so that the walk goes on; with a wildcard name each matching row
// that meets the condition calls fire. The "not contains" form only counts here, since one row
// cannot settle it.
QSTATUS CompareStatistic(void* ctx, const char* facility, const char* name, std::uint16_t type,
                         const void* value) {
  HV_GUARD_BEGIN
  StatContext& c = *static_cast<StatContext*>(ctx);
  STATISTIC_TRIGGER_INFO& s = c.trigger->condition.statistic;
  Rendered r = render(facility, name, type, value);
  if (agentSettings()->debug) debugTrace(formatText("Processing Stat %s = %s.", r.name, r.value));
  // The value as a number, read once for the cycle's conditions when it comes from the snapshot.
  detail::StatRowCopy* row = snapshotRow(value);
  std::string text;
  // When the snapshot already holds the reading, text stays empty and must not be used; number and
  // found then come from the row.
  if (!row || !row->numberRead) text = r.value;
  const bool number = row && row->numberRead ? row->isNumber : IsStatNumber(text);
  // For a number the flag has to wait until the value is converted below. Set here, it would make
  // the next condition take the initial 0 as the reading.
  if (row && !number) row->numberRead = true;  // no number: nothing more to keep
  bool hit = false;
  double found = 0;
  if (s.condition == HV_COND_CONTAINS) {
    hit = stristr(r.value, s.StatValue) != nullptr;
  } else if (s.condition == HV_COND_NOT_CONTAINS) {
    // A row that contains the text rules out the firing for the whole pattern, whatever the other
    // rows hold. The last row without it leaves its value as the one reported.
    if (stristr(r.value, s.StatValue)) {
      ++c.containsCount;
      s.foundValue[0] = 0;
    } else {
      os::text::copyTo(s.foundValue, r.value);
    }
    return 0;
  } else if (s.condition < HV_COND_EQUAL || s.condition > HV_COND_RANGE) {
    debugTrace("Error - invalid condition test!\n");
    return 0;
  } else if (number) {
    if (row && row->numberRead) {
      found = row->number;
    } else {
      // IsStatNumber has already written out an exponent form in text, with the platform's decimal
      // separator, so this step must follow it.
      NormalizeStatNumber(text);
      found = leadingNumber(text.c_str());
      if (row) {
        row->numberRead = true;
        row->isNumber = true;
        row->number = found;
      }
    }
    // The limits are scaled by their units to bytes, while the statistic is compared as it stands.
    // The units come back in only when the found value is reported.
    const double threshold = SizeToBytes(numericOf(s.StatValue), s.ValueUnits);
    const double low = SizeToBytes(numericOf(s.from), s.BetweenUnits);
    const double high = SizeToBytes(numericOf(s.to), s.AndUnits);
    hit = compareNumber(s.condition, found, threshold, low, high, false);
  } else {
    // Values that are no number compare as text without regard to case.
    switch (s.condition) {
      case HV_COND_EQUAL:
        hit = os::text::iequal(r.value, s.StatValue);
        break;
      case HV_COND_NOT_EQUAL:
        hit = !os::text::iequal(r.value, s.StatValue);
        break;
      case HV_COND_GREATER:
        hit = os::text::icompare(r.value, s.StatValue) > 0;
        break;
      case HV_COND_LESS:
        hit = os::text::icompare(r.value, s.StatValue) < 0;
        break;
      default:
        // Both ends belong to the range, and the strict comparisons leave them out, hence the two
        // equality tests. From "b" to "d", the values "C" and "D" hit and "da" does not.
        hit = (os::text::icompare(r.value, s.from) > 0 && os::text::icompare(r.value, s.to) < 0) ||
              os::text::iequal(r.value, s.from) || os::text::iequal(r.value, s.to);
        break;
    }
  }
  if (!hit) return 0;
  if (number && s.condition != HV_COND_CONTAINS) {
    if (s.condition == HV_COND_RANGE) {
      os::text::copyTo(s.foundValue, formatText("%.1f", BytesToUnits(found, s.BetweenUnits)));
      // The found value was just expressed in the range's lower unit, so ValueUnits has to name
      // that unit too.
      os::text::copyTo(s.ValueUnits, s.BetweenUnits);
    } else {
      os::text::copyTo(s.foundValue, formatText("%.1f", BytesToUnits(found, s.ValueUnits)));
    }
  } else {
    os::text::copyTo(s.foundValue, r.value);
  }
  fire(c);
  return 0;
  HV_GUARD_END_AS("ssearch")
}

// Keeps the base for the percent form. If several rows match, the last number read wins; if none
// is a number, baseFound stays 0 and CheckStatistic skips the second walk.
QSTATUS ReadBaseStatistic(void* ctx, const char* facility, const char* name, std::uint16_t type,
                          const void* value) {
  StatContext& c = *static_cast<StatContext*>(ctx);
  std::string text = render(facility, name, type, value).value;
  if (!IsStatNumber(text)) return 0;
  NormalizeStatNumber(text);
  c.baseValue = leadingNumber(text.c_str());
  c.baseFound = 1;
  return 0;
}

QSTATUS ComparePercentStatistic(void* ctx, const char* facility, const char* name, std::uint16_t type,
                                const void* value) {
  StatContext& c = *static_cast<StatContext*>(ctx);
  STATISTIC_TRIGGER_INFO& s = c.trigger->condition.statistic;
  std::string text = render(facility, name, type, value).value;
  if (!IsStatNumber(text)) return 0;
  // A base of 0 gives no percentage.
  if (c.baseValue == 0) return 0;
  NormalizeStatNumber(text);
  // A value of 30 on a base of 120 gives 25, which is compared with the limits as plain numbers,
  // without unit scaling.
  const double percent = leadingNumber(text.c_str()) * 100.0 / c.baseValue;
  if (s.condition < HV_COND_EQUAL || s.condition > HV_COND_RANGE) {
    debugTrace("Error - invalid condition test!\n");
    return 0;
  }
  const double threshold = numericOf(s.StatValue);
  if (!compareNumber(s.condition, percent, threshold, numericOf(s.from), numericOf(s.to), false)) return 0;
  os::text::copyTo(s.foundValue, formatText("%.1f", BytesToUnits(percent, s.ValueUnits)));
  fire(c);
  return 0;
}

// Facility and name of "facility.name"; false (with the messages) when there is no ".".
bool splitStatName(const trigger_info* t, const char* full, std::string& facility, std::string& name) {
  // The split is at the first point, so "A.B.C" gives facility "A" and name "B.C".
  const char* dot = std::strchr(full, '.');
  if (!dot) {
    debugTrace(
        std::string("Error: unable to locate stat facility from Quillo field in Halvern Monitor DB. ") +
        full);
    LogQsfMessage(
        2, formatText("Halvern Monitor : Trigger %s, stat facility not found!", t->basic.Description).c_str(),
        "", 0);
    return false;
  }
  facility.assign(full, dot);
  name = dot + 1;
  return true;
}
}  // namespace

// Checks the characters, not the grammar: "1.2.3" passes where the point is a separator. It may
// change text, writing an exponent form out as plain digits, so callers pass a copy and go on with
// what it leaves.
bool IsStatNumber(std::string& text) {
  HV_GUARD_BEGIN
  if (text.empty()) return false;
  const Separators sep = separators();
  const bool modern = HVGetQuilloVersion() >= 161;
  if (!std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != '-') return false;
  std::size_t e = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (std::isdigit(static_cast<unsigned char>(ch))) continue;
    if (i == 0 && ch == '-') continue;
    if (!modern) {
      if (ch == ',' || ch == '.') continue;
      return false;
    }
    if (e == std::string::npos && (ch == sep.group || ch == sep.decimal)) continue;
    // Only "E+" is accepted, and after it only digits; "1E-5" is no number.
    if (ch == 'E' && e == std::string::npos && i + 1 < text.size() && text[i + 1] == '+') {
      e = i;
      ++i;
      continue;
    }
    return false;
  }
  if (e != std::string::npos) {
    const int n = std::atoi(text.c_str() + e + 2);
    // Exponents above 62 are refused as no number, which bounds how far the text can grow.
    if (n < 0 || static_cast<std::size_t>(n) + 2 > 64) return false;
    if (text.size() < static_cast<std::size_t>(n) + 2) text.resize(static_cast<std::size_t>(n) + 2, '0');
    // The mantissa is taken to be one digit, a separator and the decimals. The decimals move one
    // place left over the separator and zeros fill the rest: "1.234E+05" becomes "123400." and
    // "1.23456E+02" becomes "123.456". Each step reads ahead of where it writes, so the shift can
    // be done in place.
    for (int k = 0; k < n; ++k) text[k + 1] = static_cast<std::size_t>(k + 2) < e ? text[k + 2] : '0';
    // The platform's separator, not a fixed point: NormalizeStatNumber runs next and would drop a
    // point where that is the digit-group separator.
    text[n + 1] = sep.decimal;
    text.resize(static_cast<std::size_t>(n) + 2 < e ? e : static_cast<std::size_t>(n) + 2);
  }
  return true;
  HV_GUARD_END
}

// Drops the group separators and makes the decimal separator a point, the form leadingNumber is
// given. With "." for groups and "," for decimals, "1.234,5" becomes "1234.5".
void NormalizeStatNumber(std::string& text) {
  Separators sep = separators();
  if (HVGetQuilloVersion() < 161) sep = Separators{};
  std::string out;
  for (char ch : text) {
    // If both separators are the same character, it counts as the decimal one and is kept.
    if (ch == sep.group && sep.group != sep.decimal) continue;
    out += ch == sep.decimal ? '.' : ch;
  }
  text = out;
}

// Picks one of two paths: the percent form walks the table for the base and then for the
// statistic, the other form walks it once. A name without a point ends the evaluation with no
// firing.
void CheckStatistic(trigger_info* t, int thread, const char* slotDatabase) {
  HV_GUARD_BEGIN
  STATISTIC_TRIGGER_INFO& s = t->condition.statistic;
  std::string facility, name;
  if (!splitStatName(t, s.currentName, facility, name)) return;
  if (agentSettings()->debug)
    debugTrace(
        formatText("Evaluating Statistic Facility: %s  Stat Name: %s.", facility.c_str(), name.c_str()));
  StatContext c;
  c.trigger = t;
  c.thread = thread;
  c.slotDatabase = slotDatabase ? slotDatabase : "";
  const bool percent =
      (s.condition == HV_COND_RANGE &&
       (std::strcmp(s.BetweenUnits, "%") == 0 || std::strcmp(s.AndUnits, "%") == 0)) ||
      (s.condition >= HV_COND_EQUAL && s.condition <= HV_COND_LESS && std::strcmp(s.ValueUnits, "%") == 0);
  if (percent) {
    std::string baseFacility, baseName;
    if (!splitStatName(t, s.ComStats, baseFacility, baseName)) return;
    TraverseStatisticTable(baseFacility.c_str(), baseName.c_str(), ReadBaseStatistic, &c);
    // The base must be complete before this walk starts, since each row is divided by it.
    if (c.baseFound) TraverseStatisticTable(facility.c_str(), name.c_str(), ComparePercentStatistic, &c);
    return;
  }
  TraverseStatisticTable(facility.c_str(), name.c_str(), CompareStatistic, &c);
  // Only now have the matching rows been seen. A pattern that matched no row also leaves the count
  // at 0 and fires.
  if (s.condition == HV_COND_NOT_CONTAINS && c.containsCount == 0) fire(c);
  HV_GUARD_END
}

namespace {
struct StatisticNames {
  std::set<std::string> names;
};

QSTATUS collectStatisticName(void* ctx, const char* facility, const char* name, std::uint16_t, const void*) {
  static_cast<StatisticNames*>(ctx)->names.insert(std::string(facility ? facility : "") + "." +
                                                  (name ? name : ""));
  return 0;
}
}  // namespace

// Gives each "facility.name" once, in sorted order; a pattern without a point gives an empty set
// and walks nothing.
std::set<std::string> MatchingStatisticNames(const std::string& pattern) {
  std::size_t dot = pattern.find('.');
  if (dot == std::string::npos) return {};
  StatisticNames found;
  TraverseStatisticTable(pattern.substr(0, dot).c_str(), pattern.substr(dot + 1).c_str(),
                         collectStatisticName, &found);
  return found.names;
}

namespace {
using detail::StatisticsSnapshot;
using detail::StatRowCopy;

// Atomic because snapshots belong to threads while this count is shared by the process.
std::atomic<std::uint64_t> g_snapshotReads{0};

using os::text::isAscii;

// Bytes to copy for a value: 4 for a number, the text with its terminator, 8 for other types, and
// 0 for a null pointer.
std::size_t valueSize(std::uint16_t type, const void* value) {
  if (!value) return 0;
  if (type == STAT_TYPE_NUMBER) return 4;
  if (type == STAT_TYPE_TEXT) return std::strlen(static_cast<const char*>(value)) + 1;
  return 8;
}

QSTATUS copyRow(void* ctx, const char* facility, const char* name, std::uint16_t type, const void* value) {
  auto* snap = static_cast<StatisticsSnapshot*>(ctx);
  StatRowCopy row;
  row.facility = facility ? facility : "";
  row.name = name ? name : "";
  row.type = type;
  const auto* bytes = static_cast<const std::uint8_t*>(value);
  row.value.assign(bytes, bytes + valueSize(type, value));
  // Even a null value thus gets an address of its own, which snapshotRow needs.
  row.value.push_back(0);
  // One such name turns off matching in the snapshot for the whole scope, and walks go to the
  // platform instead.
  if (!isAscii(row.facility) || !isAscii(row.name)) snap->plainNames = false;
  snap->rows.push_back(std::move(row));
  return 0;
}

bool hasWildcard(const char* pattern) {
  return std::strpbrk(pattern, "*?") != nullptr;
}

// The zero byte keeps the two parts apart: "a" with "bc" and "ab" with "c" would otherwise share a
// key.
std::string nameKey(std::string_view facility, std::string_view name) {
  std::string key = os::text::asciiLower(facility);
  key += '\0';
  key += os::text::asciiLower(name);
  return key;
}

// A pattern the snapshot judges as the server's table would: ASCII, where both fold alike, and not the one
// pattern the file matcher takes for everything.
bool plainPattern(const char* pattern) {
  return pattern && isAscii(pattern) && std::strcmp(pattern, "*.*") != 0;
}
}  // namespace

// Scopes nest: an inner one starts with an empty snapshot and its end brings the outer one back.
// Since the pointer is thread-local, a scope must end on the thread that opened it, innermost
// first.
StatisticsSnapshotScope::StatisticsSnapshotScope()
    : previous_(t_snapshot), own_(new detail::StatisticsSnapshot) {
  t_snapshot = own_;
}

StatisticsSnapshotScope::~StatisticsSnapshotScope() {
  t_snapshot = previous_;
  delete own_;
}

// Hands the routine each row matching both patterns until it returns nonzero, from the snapshot
// where that gives the platform's own matches, else from the server's table.
void TraverseStatisticTable(const char* facility, const char* name, QSTATROUTINE routine, void* ctx) {
  HV_GUARD_BEGIN
  StatisticsSnapshot* snap = t_snapshot;
  if (!snap || !plainPattern(facility) || !plainPattern(name)) {
    hvStatTraverse(facility, name, routine, ctx);
    return;
  }
  if (!snap->read) {
    // Set before the walk, so the table is asked for once per scope even if the walk yields
    // nothing.
    snap->read = true;
    ++g_snapshotReads;
    hvStatTraverse(nullptr, nullptr, copyRow, snap);
  }
  if (!snap->plainNames) {
    hvStatTraverse(facility, name, routine, ctx);
    return;
  }
  // Puts t_row back even when the routine throws, so it cannot go on pointing into a snapshot that
  // is later deleted. Keeping the outer row lets a routine start a walk of its own.
  struct RowScope {
    StatRowCopy* outer = t_row;
    ~RowScope() { t_row = outer; }
  } scope;
  const auto hand = [&](StatRowCopy& row) {
    t_row = &row;
    const QSTATUS stop = routine(ctx, row.facility.c_str(), row.name.c_str(), row.type, row.value.data());
    t_row = scope.outer;
    return stop != 0;
  };
  if (!hasWildcard(facility) && !hasWildcard(name)) {
    // Without wildcards a pattern matches the names equal to it (ASCII case aside).
    if (!snap->indexed) {
      for (std::size_t i = 0; i < snap->rows.size(); ++i)
        snap->byName[nameKey(snap->rows[i].facility, snap->rows[i].name)].push_back(i);
      snap->indexed = true;
    }
    auto found = snap->byName.find(nameKey(facility, name));
    if (found == snap->byName.end()) return;
    // Several rows may share a key; they are handed out in table order, as in the wildcard walk
    // below.
    for (std::size_t i : found->second)
      if (hand(snap->rows[i])) break;
    return;
  }
  for (StatRowCopy& row : snap->rows) {
    if (!os::fs::matchWildcard(row.facility, facility) || !os::fs::matchWildcard(row.name, name)) continue;
    if (hand(row)) break;
  }
  HV_GUARD_END
}

std::uint64_t StatisticsSnapshotReads() {
  return g_snapshotReads.load();
}
