/*
 * Writes a statistic definition as one record of eighteen fields and reads it back. The type comes
 * first, as it decides on both sides how the tenth and eleventh fields are handled: counter names,
 * a single number, a database or lists. Writer and reader must keep the same order of fields. The
 * reader sets what it can in the definition itself and hands sub-statistic names back to its
 * caller in a separate structure; a field with the wrong ending throws, with the fields before it
 * already set.
 */
#include "records/statrecord.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "fields.h"

namespace hvinfo {
namespace {

// A separator byte inside a text would shift every later field: it goes as a blank.
void appendText(std::string& out, const std::string& text) {
  // Blanks are put only into the part added here; the separators already in out must stay.
  const std::size_t start = out.size();
  out += text;
  // One unsigned comparison finds kFieldSep and the two byte values after it, as a lower byte
  // wraps round to a large number: one below gives 255.
  for (std::size_t i = start; i < out.size(); ++i)
    if (static_cast<unsigned char>(out[i] - kFieldSep) < 3) out[i] = ' ';
}
// A number and the separator after it (none for 0).
void appendNumber(std::string& out, long value, char sep) {
  // The longest 64-bit number, with its sign, takes 20 characters, so the conversion always fits.
  // to_chars writes no terminator; r.ptr marks the end.
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, value);
  out.append(text, r.ptr);
  if (sep) out += sep;
}
void appendList(std::string& out, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += kItemSep;
    appendText(out, items[i]);
  }
}
void endField(std::string& out) {
  out += kListSep;
}

void expectList(char sep) {
  if (sep != kListSep) throw BadParamError();
}

template <typename T>
T readNumber(const char*& pos, const char* end) {
  T value{};
  expectList(ReadField(value, pos, end));
  return value;
}
std::string readText(const char*& pos, const char* end) {
  std::string value;
  expectList(ReadField(value, pos, end));
  return value;
}
std::vector<std::string> readItems(const char*& pos, const char* end) {
  std::vector<std::string> items;
  expectList(ReadFieldList(items, pos, end, kItemSep));
  return items;
}

// A counter's object, counter and instance keep their places: an empty item stays (one empty item is none).
std::vector<std::string> readPlaces(const char*& pos, const char* end) {
  // A counter without an instance arrives as object, counter and an empty third item, which has to
  // stay.
  std::vector<std::string> items;
  char sep = 0;
  do {
    std::string item;
    sep = ReadRawField(item, pos, end);
    items.push_back(std::move(item));
  } while (sep == kItemSep);
  expectList(sep);
  if (items.size() == 1 && items[0].empty()) items.clear();
  return items;
}

// The types whose field 10 carries something else than sub-statistics, or sub-statistics only to be shown.
bool subStatsShownOnly(HVBPM_STAT_TYPE type) {
  switch (type) {
    case HVBPM_MAIL_SIZE_SUMMARY:
    case HVBPM_ADDIN_PERFORMANCE:
    case HVBPM_REPLICATION_DELAY:
    case HVBPM_MAIL_SIZE_USER_REPORT:
    case HVBPM_MAIL_SIZE_SERVER_REPORT:
      return true;
    default:
      return false;
  }
}

}  // namespace

void WriteStatRecord(const hvBPMStatDef& d, std::string& out) {
  appendNumber(out, d.getType(), kListSep);
  appendNumber(out, static_cast<long>(d.getNoteID()), kListSep);
  appendText(out, d.getName());
  endField(out);
  appendText(out, d.getDesc());
  endField(out);
  appendList(out, d.getServerList());
  endField(out);
  appendNumber(out, d.getWriteLS(), kListSep);
  appendNumber(out, d.getWriteDb(), kListSep);
  appendNumber(out, d.getPublishInterval(), kListSep);
  appendNumber(out, d.getKessraVersionMask(), kListSep);
  switch (d.getType()) {
    case HVBPM_NT_COUNTER:
      appendList(out, {d.getCtrObjName(), d.getCtrCtrName(), d.getCtrInstName()});
      break;
    case HVBPM_VIEW_PERFORMANCE:
      // No separator here: the endField after the switch closes the field for every type.
      appendNumber(out, d.getViewType(), 0);
      break;
    case HVBPM_MAIL_DELIVERY:
      appendNumber(out, d.getMailDeliveryRpt(), 0);
      break;
    default:
      if (!d.getHVSubStats().empty() || !d.getQuilloSubStats().empty() || !d.getAPISubStatStr().empty()) {
        std::vector<std::string> names;
        d.getAllSubStats(names);
        appendList(out, names);
      }
  }
  endField(out);
  // This type has one database in the field where the others have a list.
  if (d.getType() == HVBPM_REPLICATION_DELAY)
    appendText(out, d.getReplDelayDatabase());
  else
    appendList(out, d.getDbQuals());
  endField(out);
  for (const auto* list : {&d.getViewQuals(), &d.getUserQuals(), &d.getAddinQuals(), &d.getMiscQuals()}) {
    appendList(out, *list);
    endField(out);
  }
  appendNumber(out, d.getThreshold(), kListSep);
  appendNumber(out, d.getSizeThreshold(), kListSep);
  appendNumber(out, d.getCntThreshold(), 0);
}

void ReadStatRecord(hvBPMStatDef& d, StatRecordRest& rest, const char*& pos, const char* end) {
  // Clears what an earlier record left, since subStats is filled for some types only.
  rest = StatRecordRest{};
  const auto type = static_cast<HVBPM_STAT_TYPE>(readNumber<int>(pos, end));
  d.setType(type);
  d.setNoteID(static_cast<std::uint32_t>(readNumber<unsigned long>(pos, end)));
  d.setName(readText(pos, end));
  d.setDesc(readText(pos, end));
  d.setServerList(readItems(pos, end));
  d.setWriteLS(readNumber<int>(pos, end));
  d.setWriteDb(readNumber<int>(pos, end));
  d.setPublishInterval(readNumber<int>(pos, end));
  d.setKessraVersionMask(static_cast<std::uint16_t>(readNumber<int>(pos, end)));
  // Only a counter needs its empty items kept, because its names are told apart by place.
  std::vector<std::string> field10 = type == HVBPM_NT_COUNTER ? readPlaces(pos, end) : readItems(pos, end);
  // An empty field leaves the definition's values as they were. A counter with any names needs at
  // least object and counter, while the instance may be absent.
  if (!field10.empty()) {
    if (type == HVBPM_NT_COUNTER) {
      if (field10.size() < 2) throw BadParamError();
      d.setCtrObjName(field10[0]);
      d.setCtrCtrName(field10[1]);
      d.setCtrInstName(field10.size() > 2 ? field10[2] : std::string());
    } else if (type == HVBPM_VIEW_PERFORMANCE) {
      d.setViewType(static_cast<HVBPM_VP_TYPE>(std::strtol(field10[0].c_str(), nullptr, 10)));
    } else if (type == HVBPM_MAIL_DELIVERY) {
      d.setMailDeliveryRpt(static_cast<std::int32_t>(std::strtol(field10[0].c_str(), nullptr, 10)));
    }
  }
  // For the remaining types the names go to the caller, not into d; those of the shown-only types
  // are read and dropped, which keeps pos in step.
  if (type != HVBPM_NT_COUNTER && type != HVBPM_VIEW_PERFORMANCE && type != HVBPM_MAIL_DELIVERY &&
      !subStatsShownOnly(type)) {
    rest.subStats = std::move(field10);
    rest.sortSubStats = !rest.subStats.empty();
  }
  std::vector<std::string> dbQuals = readItems(pos, end);
  // The one database is the first item; the whole list is still stored as qualifiers below.
  if (type == HVBPM_REPLICATION_DELAY && !dbQuals.empty()) d.setReplDelayDatabase(dbQuals[0]);
  d.setDbQuals(dbQuals);
  d.setViewQuals(readItems(pos, end));
  d.setUserQuals(readItems(pos, end));
  d.setAddinQuals(readItems(pos, end));
  d.setMiscQuals(readItems(pos, end));
  d.setThreshold(static_cast<std::int32_t>(readNumber<long>(pos, end)));
  d.setSizeThreshold(static_cast<std::int32_t>(readNumber<long>(pos, end)));
  long count = 0;
  ReadField(count, pos, end);  // the last field ends at whatever separator comes
  d.setCntThreshold(static_cast<std::int32_t>(count));
}

}  // namespace hvinfo
