// stats: the server statistics of the process's data directory, kept in its state file so that every
// process of the server (and of the tests) sees the same values.
#include "admin/stats.h"

#include <quillo/nquillo.h>
#include <quillo/qnames.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "admin/statefile.h"
#include "base/fold.h"
#include "base/wildcard.h"
#include "os/text.h"
#include "runtime/handles.h"

using namespace quillo;

namespace {

// Stores typed statistics as raw bytes through StateFile and turns them back into values or text.
// StatUpdate encodes the caller's value by its type before anything is written. The readers first
// copy all rows out, then filter them by wildcard and wrap each in a ValueView, which is passed to
// a callback or formatted by valueText under the international settings. No state is kept here
// between calls, so each call sees what other processes have committed.
constexpr size_t kMaxText = 1024;

// Numbers take 4 bytes and times and doubles 8, in the machine's own layout; memcpy spares the
// caller any alignment. Text is stored without its NUL and cut at kMaxText bytes. An unknown type
// returns false, which StatUpdate reports as QERR_BAD_ARG.
bool encodeValue(uint16_t type, const void* value, std::vector<uint8_t>& out) {
  out.clear();
  switch (type) {
    case STAT_TYPE_NUMBER:
      out.resize(4);
      std::memcpy(out.data(), value, 4);
      return true;
    case STAT_TYPE_TEXT: {
      auto t = static_cast<const char*>(value);
      out.assign(t, t + strnlen(t, kMaxText));
      return true;
    }
    case STAT_TYPE_TIME:
    case STAT_TYPE_DOUBLE:
      out.resize(8);
      std::memcpy(out.data(), value, 8);
      return true;
    default:
      return false;
  }
}

// The value as a routine receives it: numbers and times by address, texts NUL-terminated.
struct ValueView {
  std::vector<uint8_t> bytes;
  explicit ValueView(const admin::StatRow& s) : bytes(s.value) {
    size_t want = s.type == STAT_TYPE_NUMBER ? 4 : s.type == STAT_TYPE_TEXT ? bytes.size() : 8;
    // Pads a stored value shorter than its type needs with zeros, so reading 4 or 8 bytes stays
    // inside the buffer, and never shortens one. The extra zero byte ends a text: 5 stored bytes
    // become 6.
    bytes.resize(std::max(want, bytes.size()), 0);
    bytes.push_back(0);
  }
  const void* get() const { return bytes.data(); }
};

std::string grouped(unsigned long long v, const std::string& sep) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in wherever a multiple of three digits remains: for 1234567 that is before
    // index 1 (6 left) and index 4 (3 left), giving 1,234,567 with a comma. An empty separator
    // leaves the digits ungrouped.
    if (i && (digits.size() - i) % 3 == 0) out += sep;
    out += digits[i];
  }
  return out;
}

// The value as text under the international settings `intl` (read once by callers that format many).
std::string valueText(uint16_t type, const void* value, const QINTL& intl) {
  // The length is bounded by the array because a separator may fill it without a NUL.
  std::string ts(intl.thousandSep, strnlen(intl.thousandSep, sizeof intl.thousandSep));
  std::string ds(intl.decimalSep, strnlen(intl.decimalSep, sizeof intl.decimalSep));
  if (ds.empty()) ds = ".";
  switch (type) {
    case STAT_TYPE_NUMBER: {
      uint32_t v;
      std::memcpy(&v, value, 4);
      return grouped(v, ts);
    }
    case STAT_TYPE_TEXT:
      return std::string(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), kMaxText));
    case STAT_TYPE_TIME: {
      TIMEDATE td;
      std::memcpy(&td, value, 8);
      char buf[80] = {};
      uint16_t len = 0;
      if (ConvertTIMEDATEToText(&intl, nullptr, &td, buf, sizeof buf, &len)) return {};
      return std::string(buf, len);
    }
    case STAT_TYPE_DOUBLE: {
      double v;
      std::memcpy(&v, value, 8);
      if (!std::isfinite(v)) return "0";
      std::string sign = v < 0 ? "-" : "";
      double a = std::fabs(v);
      // Below this limit the value times 100 stays under 1e17 and fits the integer that llround
      // returns. Larger values are written with an exponent, such as 2.5000E+15.
      if (a >= 1e15) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.4E", a);
        std::string s = buf;
        size_t dot = s.find('.');
        if (dot != std::string::npos) s.replace(dot, 1, ds);
        return sign + s;
      }
      // Rounding to hundredths before splitting carries into the whole part: 1.999 becomes 200 and
      // prints as 2. With comma and point as separators, 1234.5 becomes 123450, then 1234 and 50,
      // and prints as 1,234.5.
      auto hundredths = static_cast<unsigned long long>(std::llround(a * 100.0));
      unsigned long long whole = hundredths / 100, frac = hundredths % 100;
      // A small negative such as -0.004 rounds to 0 and would otherwise print as -0.
      if (hundredths == 0) sign.clear();
      std::string out = sign + grouped(whole, ts);
      if (frac) {
        char f[4];
        std::snprintf(f, sizeof f, "%02llu", frac);
        std::string fs = f;
        // The fraction is not 0 here, so at most one trailing zero can go: 50 becomes 5, while 05
        // keeps its leading zero.
        if (fs.back() == '0') fs.pop_back();
        out += ds + fs;
      }
      return out;
    }
    default:
      return {};
  }
}

QINTL intlNow() {
  QINTL intl{};
  qcIntlSettingsGet(&intl);
  return intl;
}

}  // namespace

extern "C" {

QUILLO_API QSTATUS StatUpdate(const char* facility, const char* name, uint16_t flags, uint16_t type,
                              const void* value) {
  if (!facility || !name || !value || !*facility || !*name) return QERR_BAD_ARG;
  std::vector<uint8_t> bytes;
  if (!encodeValue(type, value, bytes)) return QERR_BAD_ARG;
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return admin::StateFile().putStat(facility, name, type, bytes, flags & STAT_CREATE, now);
}

QUILLO_API void StatDelete(const char* facility, const char* name) {
  if (!facility || !name) return;
  admin::StateFile sf;
  if (!sf) return;
  // One name: the table's own folded comparison finds it, without reading every statistic first (collectors
  // delete their quiet values every period).
  if (!std::strchr(name, '*')) {
    sf.deleteStat(facility, name);
    return;
  }
  // Matches are collected from one snapshot and then deleted one write at a time, so a matching
  // statistic added meanwhile stays. Only the name may hold a wildcard; the facility is compared
  // whole, ignoring case as the folding does.
  std::vector<std::pair<std::string, std::string>> doomed;
  for (const auto& st : sf.stats())
    if (equalFolded(st.facility, facility) &&
        (std::strchr(name, '*') ? wildcardMatch(name, st.name) : equalFolded(st.name, name)))
      doomed.emplace_back(st.facility, st.name);
  for (const auto& [f, n] : doomed) sf.deleteStat(f, n);
}

QUILLO_API void StatToText(const char*, const char* name, uint16_t type, const void* value, char* nameOut,
                           uint16_t nameSize, char* valueOut, uint16_t valueSize) {
  os::text::copyTo(nameOut, nameSize, name);
  os::text::copyTo(valueOut, valueSize, value ? valueText(type, value, intlNow()) : std::string());
}

QUILLO_API void StatTraverse(const char* facility, const char* name, QSTATROUTINE routine, void* ctx) {
  if (!routine) return;
  // The rows are copied and the connection is back in the pool before the first callback, so the
  // routine may update or delete statistics without disturbing the walk. A null filter matches
  // everything.
  std::vector<admin::StatRow> all = admin::StateFile().stats();
  for (const auto& st : all) {
    if (facility && !wildcardMatch(facility, st.facility)) continue;
    if (name && !wildcardMatch(name, st.name)) continue;
    ValueView v(st);
    // The pointers handed over are good only during the call, since the view ends with each turn
    // of the loop. A nonzero return stops the traversal.
    if (routine(ctx, st.facility.c_str(), st.name.c_str(), st.type, v.get())) break;
  }
}

QUILLO_API QSTATUS qcStatsDumpText(const char* header, const char* namePrefix, const char* valuePrefix,
                                   const char* lineSuffix, QMEMHANDLE* h) {
  if (!h) return QERR_BAD_ARG;
  *h = 0;
  std::vector<admin::StatRow> all;
  {
    admin::StateFile sf;
    // Tested apart from the read because stats returns an empty list for a file that did not open;
    // an open file without statistics gives just the header.
    if (!sf) return QERR_FILE_IO;
    all = sf.stats();
  }
  std::string text = header ? header : "";
  const QINTL intl = intlNow();
  for (const auto& st : all) {
    ValueView v(st);
    text += namePrefix ? namePrefix : "";
    text += st.facility + "." + st.name;
    text += valuePrefix ? valuePrefix : "";
    text += valueText(st.type, v.get(), intl);
    text += lineSuffix ? lineSuffix : "";
  }
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // The block ends in a NUL, so it can be read as a C string and is never empty.
  bytes.push_back(0);
  *h = rt::newBlock(std::move(bytes));
  return *h ? 0 : QERR_MEMORY;
}

}  // extern "C"

namespace quillo::admin {

std::string statisticsText(const char* facility, const char* name) {
  std::string out;
  std::vector<StatRow> all = StateFile().stats();
  const QINTL intl = intlNow();
  // As a caller of StatToText with buffers of 1,100 bytes would have them.
  constexpr size_t kShown = 1099;
  for (const auto& st : all) {
    if (facility && !wildcardMatch(facility, st.facility)) continue;
    if (name && !wildcardMatch(name, st.name)) continue;
    ValueView v(st);
    std::string value = valueText(st.type, v.get(), intl);
    out += st.facility;
    out += '.';
    out.append(st.name, 0, kShown);
    out += " = ";
    out.append(value, 0, kShown);
    out += '\n';
  }
  return out;
}

}  // namespace quillo::admin
