// Sample documents of the statistics database: the value writer, the record writer, the record itself and
// the unit conversion factor.
#include "hvnrt/hvwritestats.h"

#include <charconv>
#include <cstdio>
#include <utility>

#include "hvnrt/hvLog.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

using hvnrt_text::platformOf;
using hvnrt_text::throwOnFailure;

namespace {
// Item names run from a00 (12,960 in base 36) to 1004 (46,660).
constexpr std::uint32_t kFirstItem = 12960;
// Both ends are inclusive. Counting up from a00, the names reach zzz at 46,655 and go on with 1000
// at 46,656, so one document has room for 33,701 items.
constexpr std::uint32_t kLastItem = 46660;
constexpr std::size_t kServerNameMax = 256;
constexpr std::uint32_t kItemBudget = 12288;
constexpr WORD kHeaderItemFlags = 8;
constexpr WORD kValueItemFlags = 0;
constexpr DWORD kItemAppend = 0x10000;
constexpr DWORD kSaveForce = 0x100;

// The writer's current document. Only a stored document is worth remembering: one whose first save failed
// names no note, and later values for its time stamp must go into a new one.
struct Current {
  bool valid = false;
  TIMEDATE stamp{};
  std::string server;
  QNOTEID noteId = 0;
  std::uint32_t counter = 0;
};
// Each writer has its own remembered document, kept between calls. That is how separate calls with
// the same time stamp end up in one document, with the item counter going on from call to call.
Current gEntryDoc;
Current gRecordDoc;

// "%.16g" with a decimal point: to_chars never looks at the locale, so no thread's formatting changes.
std::string formatValue(double value) {
  char buf[64];
  // Precision 16 drops trailing zeros and turns to an exponent for large values: 1234.5 gives
  // 1234.5 and 1e20 gives 1e+20. to_chars writes no terminator, so the string is built from r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 16);
  return std::string(buf, r.ptr);
}

// The status of a call, also when the platform throws it.
template <class Call>
OQSTATUS statusOf(Call call) {
  try {
    return call();
  } catch (OQSTATUS status) {
    return status;
  }
}

void openIfClosed(OQDatabase& database) {
  // The status of the open is dropped here. The writers go on to fetch or create a document and
  // report the status of that call.
  if (!database.IsOpen()) statusOf([&] { return database.Open(); });
}

// The remembered document fetched and opened for this call; the error text when it cannot be.
bool reopen(OQDatabase& database, const Current& current, OQDocument& doc, std::string& error) {
  OQSTATUS status = statusOf([&] { return database.GetDocument(current.noteId, doc); });
  if (!status) status = statusOf([&] { return doc.Open(); });
  if (!status) return true;
  error = HVCLog::GetMsg(20040, static_cast<int>(status));
  std::printf("Error = %s\n", error.c_str());
  std::fflush(stdout);
  return false;
}

void createItem(OQDocument& doc, const std::string& name, const OQItemValue& value, WORD flags) {
  throwOnFailure(doc.CreateItem(OQString(name), value, flags, kItemAppend));
}

void itemFailed(OQSTATUS status, std::string& error) {
  error = HVCLog::GetMsg(20065, static_cast<int>(status));
  std::printf("Error caught! - %s\n", error.c_str());
  std::fflush(stdout);
}

// Saves and closes; 1, or 0 when the save failed. A new document that was not stored is forgotten.
int saveAndClose(OQDocument& doc, Current& current, bool fresh, std::string& error) {
  // A nonzero status is a failure. If the document was stored by an earlier call, current is kept,
  // because its note id still names that stored document.
  if (OQSTATUS status = statusOf([&] { return doc.Save(kSaveForce); })) {
    error = HVCLog::GetMsg(20046, static_cast<int>(status));
    if (fresh) current = Current{};
    doc.Close();
    return 0;
  }
  // Read only after a successful save, so a remembered id belongs to a stored document. The next
  // call with the same stamp hands it to reopen().
  current.noteId = doc.GetNoteID();
  // A failed close does not undo the save, so the result stays 1. A caller can therefore get 1
  // together with an error text.
  if (OQSTATUS status = statusOf([&] { return doc.Close(); }))
    error = HVCLog::GetMsg(20052, static_cast<int>(status));
  return 1;
}

struct Letters {
  const char* data;
  const char* units;  // one letter per unit of the data type, in unit order
  STATUNIT_TYPE firstUnit;
};
// The data type's value is the index into this table, so the rows must keep the order of
// STATDATA_TYPE. A unit's letter is found at its distance from firstUnit.
constexpr Letters kLetters[] = {{"T", "msMhd", STATUNIT_MILLISECONDS},
                                {"B", "bkmg", STATUNIT_BYTES},
                                {"N", "ohtm", STATUNIT_ONES},
                                {"P", "1h", STATUNIT_RANGE_0_1}};

// Sizes of the units in the smallest unit of their data type.
constexpr double kUnitSizes[] = {
    1, 1000, 60000, 3600000, 86400000, 1, 1024, 1024.0 * 1024, 1024.0 * 1024 * 1024,
    1, 100,  1000,  1000000, 100,      1};

// Must hold before kLetters or kUnitSizes is indexed with these values. The number of letters sets
// the range: time has five, so it accepts five units counted from STATUNIT_MILLISECONDS.
bool unitOf(STATDATA_TYPE type, STATUNIT_TYPE unit) {
  if (type < STATDATA_TIME || type > STATDATA_PERCENT) return false;
  const Letters& l = kLetters[type];
  const auto count = static_cast<int>(std::char_traits<char>::length(l.units));
  return unit >= l.firstUnit && unit < l.firstUnit + count;
}
}  // namespace

// ---- the record

StatRecord::StatRecord() = default;

StatRecord::StatRecord(const StatRecord& other) try { *this = other; }
HV_GUARD_HANDLER

StatRecord& StatRecord::operator=(const StatRecord& other) {
  HV_GUARD_BEGIN
  if (this == &other) return *this;
  m_name = other.m_name;
  m_statType = other.m_statType;
  m_value = other.m_value;
  m_type = other.m_type;
  m_dataType = other.m_dataType;
  m_unit = other.m_unit;
  m_is24Hour = other.m_is24Hour;
  m_entries = other.m_entries;
  m_lists = other.m_lists;
  return *this;
  HV_GUARD_END
}

StatRecord::~StatRecord() = default;

void StatRecord::SetName(const std::string& name) {
  HV_GUARD_BEGIN
  m_name = name;
  HV_GUARD_END
}

void StatRecord::SetStatType(const std::string& type) {
  HV_GUARD_BEGIN
  m_statType = type;
  HV_GUARD_END
}

// Counts only the container that belongs to the record's type, so a record holding just a value
// reports 0. WriteStatRecordToDb compares its batch size with this to find the last item.
std::uint32_t StatRecord::NumEntries() const {
  if (m_type == STATRECORD_ENTRIES) return static_cast<std::uint32_t>(m_entries.size());
  if (m_type == STATRECORD_LISTS) return static_cast<std::uint32_t>(m_lists.size());
  return 0;
}

// An entry of the wrong kind is refused with false and the record stays as it was. The overload
// for list entries works the same way with its own type.
bool StatRecord::PushBackEntry(const StatRecordEntry& entry) {
  HV_GUARD_BEGIN
  if (m_type != STATRECORD_ENTRIES) return false;
  m_entries.push_back(entry);
  return true;
  HV_GUARD_END
}

bool StatRecord::PushBackEntry(const StatRecordListEntry& entry) {
  HV_GUARD_BEGIN
  if (m_type != STATRECORD_LISTS) return false;
  m_lists.push_back(entry);
  return true;
  HV_GUARD_END
}

// Removes the oldest entry, so entries leave in the order they were added. On an empty container
// the result is false and entry is untouched. The check looks at the container and not at the
// record's type.
bool StatRecord::PopFrontEntry(StatRecordEntry& entry) {
  HV_GUARD_BEGIN
  if (m_entries.empty()) return false;
  entry = std::move(m_entries.front());
  m_entries.pop_front();
  return true;
  HV_GUARD_END
}

bool StatRecord::PopFrontEntry(StatRecordListEntry& entry) {
  HV_GUARD_BEGIN
  if (m_lists.empty()) return false;
  entry = std::move(m_lists.front());
  m_lists.pop_front();
  return true;
  HV_GUARD_END
}

bool StatRecord::GetFormattedHeader(std::string& header, std::uint32_t count) const {
  HV_GUARD_BEGIN
  if (m_type < STATRECORD_VALUE || m_type > STATRECORD_LISTS || !unitOf(m_dataType, m_unit)) return false;
  const Letters& l = kLetters[m_dataType];
  char text[64];
  // With type value 1, the second byte unit, a count of 4, the 24-hour flag and stat type X, the
  // header is 2#B#k#4#24#X#. The stat type is appended afterwards as a string, so its length does
  // not depend on this buffer.
  std::snprintf(text, sizeof text, "%d#%s#%c#%lu#%s#", static_cast<int>(m_type) + 1, l.data,
                l.units[m_unit - l.firstUnit], static_cast<unsigned long>(count), m_is24Hour ? "24" : "1");
  header = text + m_statType + "#";
  return true;
  HV_GUARD_END
}

// Counts how many entries from the front fit, stopping at the first that does not, so order is
// kept and nothing is skipped. With a budget of 100 and names of 10 characters, each entry costs
// 30 and the result is 3.
std::uint32_t StatRecord::NumEntriesFitIn(std::uint32_t budget) const {
  HV_GUARD_BEGIN
  std::uint64_t total = 0;
  std::uint32_t fit = 0;
  auto take = [&](std::uint64_t cost) {
    if (total + cost > budget) return false;
    total += cost;
    ++fit;
    return true;
  };
  if (m_type == STATRECORD_ENTRIES) {
    for (const StatRecordEntry& e : m_entries)
      if (!take(e.name.size() + 20)) break;
  } else if (m_type == STATRECORD_LISTS) {
    for (const StatRecordListEntry& e : m_lists) {
      // An estimate of the joined texts: 21 for each value, and each name's length plus one for
      // its separator.
      std::uint64_t cost = 21 * e.values.size();
      for (const std::string& name : e.names) cost += name.size() + 1;
      if (!take(cost)) break;
    }
  }
  return fit;
  HV_GUARD_END
}

// ---- the writers

int WriteStatEntryToDb(OQQuilloSession& session, double value, TIMEDATE stamp, OQDatabase& database,
                       std::string server, std::string statName, std::string subName, std::string& error) {
  HV_GUARD_BEGIN
  openIfClosed(database);
  Current& current = gEntryDoc;
  OQDocument doc;
  // A remembered document is continued only when both stamp and server agree; otherwise a new one
  // is started and replaces it.
  const bool fresh = !(current.valid && qcTimeCompare(&stamp, &current.stamp) == 0 &&
                       os::text::asciiEqual(server, current.server));
  if (!fresh) {
    if (!reopen(database, current, doc, error)) {
      // Gone for good (deleted, or never stored): the next value starts a new document.
      current = Current{};
      return 0;
    }
  } else if (OQSTATUS status =
                 statusOf([&] { return database.CreateDocument(doc, OQString("User Statistics")); })) {
    error = HVCLog::GetMsg(20050, static_cast<int>(status));
    return 0;
  }
  try {
    if (fresh) {
      createItem(doc, "Server.Name", OQText(platformOf(server)), kHeaderItemFlags);
      createItem(doc, "STATS.Time.Current", OQDatetimes(OQDatetime(stamp)), kHeaderItemFlags);
      // Set only once both header items exist. The note id stays 0 until saveAndClose() fills it
      // in, so each failure before that must reset current when the document is fresh.
      current = Current{true, stamp, server.substr(0, kServerNameMax), 0, kFirstItem};
    }
    // All names are used up once 1004 has been written. The call then returns 0 before adding an
    // item, and error keeps its previous content.
    if (current.counter > kLastItem) return 0;
    // The counter moves on before the item is created, so a failed attempt leaves a gap in the
    // names and its name is not handed out again.
    const std::string item = hvStatItemName(current.counter++);
    // Mem with the sub name Free becomes Mem.Free; without a sub name the label is just Mem.
    const std::string label = subName.empty() ? statName : statName + "." + subName;
    OQText pair;
    throwOnFailure(pair.Append(platformOf(label)));
    throwOnFailure(pair.Append(OQString(formatValue(value))));
    createItem(doc, item, pair, kValueItemFlags);
  } catch (OQSTATUS status) {
    itemFailed(status, error);
    if (fresh) current = Current{};
    return 0;
  }
  return saveAndClose(doc, current, fresh, error);
  HV_GUARD_END
}

// Empties the record while writing: entries are popped as they go into items, and they are not put
// back if a later step fails. A status caught while items are built is passed on to the caller
// after error is set, whereas WriteStatEntryToDb returns 0 there.
int WriteStatRecordToDb(StatRecord& record, OQQuilloSession& session, TIMEDATE stamp, OQDatabase& database,
                        std::string server, std::string& error) {
  HV_GUARD_BEGIN
  openIfClosed(database);
  Current& current = gRecordDoc;
  OQDocument doc;
  // Only the stamp decides here, so records from different servers with the same stamp share a
  // document. That is why the server is remembered as an empty string below.
  const bool fresh = !(current.valid && qcTimeCompare(&stamp, &current.stamp) == 0);
  if (!fresh) {
    if (!reopen(database, current, doc, error)) {
      // Gone for good (deleted, or never stored): the next value starts a new document.
      current = Current{};
      return 0;
    }
  } else if (OQSTATUS status =
                 statusOf([&] { return database.CreateDocument(doc, OQString("Reporter Statistics")); })) {
    error = HVCLog::GetMsg(20050, static_cast<int>(status));
    return 0;
  }
  try {
    if (fresh) {
      const OQDatetime when(stamp);
      char local[96];
      // The numbers are not padded, so a time of five past nine reads 9:5:0.
      std::snprintf(local, sizeof local, "%d/%d/%d %d:%d:%d", when.GetMonth(), when.GetDay(), when.GetYear(),
                    when.GetHour(), when.GetMinute(), when.GetSecond());
      createItem(doc, "Server.Name", OQText(platformOf(server)), kHeaderItemFlags);
      createItem(doc, "STATS.Time.Current", OQDatetimes(when), kHeaderItemFlags);
      createItem(doc, "STATS.Time.Local", OQText(OQString(local)), kHeaderItemFlags);
      current = Current{true, stamp, "", 0, kFirstItem};
    }
    // Leaves without saving. A fresh document has no stored note behind it and must be forgotten,
    // while one stored earlier stays current.
    auto notWritten = [&] {
      if (fresh) current = Current{};
      return 0;
    };
    // Runs at least once, so a record without entries still gets an item with its name and value.
    // With 500 entries whose names have 20 characters, each costs 40: the first item takes 307 and
    // the second the remaining 193.
    for (bool last = false; !last;) {
      if (current.counter > kLastItem) return notWritten();
      const std::string item = hvStatItemName(current.counter++);
      std::uint32_t n = record.NumEntriesFitIn(kItemBudget);
      // An entry larger than the budget goes into an item of its own rather than never being written.
      if (n == 0 && record.NumEntries() > 0) n = 1;
      // Must be worked out before the entries are popped, because popping changes NumEntries().
      last = n == record.NumEntries();
      std::string header;
      // The count is one more than the number of entries in this item, so a record without entries
      // carries 1. The call fails when the unit does not belong to the data type.
      if (!record.GetFormattedHeader(header, n + 1)) return notWritten();
      OQText elements;
      throwOnFailure(elements.Append(OQString(header)));
      throwOnFailure(elements.Append(platformOf(record.GetName())));
      throwOnFailure(elements.Append(OQString(formatValue(record.GetValue()))));
      for (std::uint32_t i = 0; i < n; ++i) {
        // The type fixes the layout after the header, name and value: two text elements for a
        // plain entry, three for a list entry.
        if (record.GetType() == STATRECORD_ENTRIES) {
          StatRecordEntry e;
          if (!record.PopFrontEntry(e)) break;
          throwOnFailure(elements.Append(platformOf(e.name)));
          throwOnFailure(elements.Append(OQString(formatValue(e.value))));
        } else {
          StatRecordListEntry e;
          if (!record.PopFrontEntry(e)) break;
          std::string names, values;
          // Names and values are each joined with colons into a single element, so a, b and c
          // become a:b:c.
          for (std::size_t k = 0; k < e.names.size(); ++k) names += (k ? ":" : "") + e.names[k];
          for (std::size_t k = 0; k < e.values.size(); ++k)
            values += (k ? ":" : "") + formatValue(e.values[k]);
          throwOnFailure(elements.Append(platformOf(names)));
          throwOnFailure(elements.Append(OQString(values)));
          throwOnFailure(elements.Append(OQString(formatValue(e.value))));
        }
      }
      createItem(doc, item, elements, kValueItemFlags);
    }
  } catch (OQSTATUS status) {
    itemFailed(status, error);
    if (fresh) current = Current{};
    throw;
  }
  return saveAndClose(doc, current, fresh, error);
  HV_GUARD_END
}

// Multiply a value in the from unit by factor to get it in the to unit: hours to minutes is
// 3600000 / 60000 = 60. If either unit does not belong to the data type, the result is 0 and
// factor stays 1.
int ConversionFactor(STATDATA_TYPE type, STATUNIT_TYPE from, STATUNIT_TYPE to, double& factor) {
  HV_GUARD_BEGIN
  factor = 1;
  if (!unitOf(type, from) || !unitOf(type, to)) return 0;
  factor = kUnitSizes[from] / kUnitSizes[to];
  return 1;
  HV_GUARD_END
}

// Takes the digits from the lowest up and puts each in front: 12960 yields 0, 0 and then a, which
// gives a00. The loop tests at the end so that 0 gives "0" and not an empty text.
std::string hvStatItemName(std::uint32_t n) {
  HV_GUARD_BEGIN
  constexpr const char* kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n);
  return text;
  HV_GUARD_END
}

// Affects only the document WriteStatEntryToDb is continuing. Starting a new document sets the
// counter back to kFirstItem.
void hvStatEntrySetItemCounter(std::uint32_t counter) {
  gEntryDoc.counter = counter;
}
