// The event-console client's configuration: the key/value lines and the send and cache filters of one file,
// held as one process-wide set, and the attributes that the filters find in an event text.
//
//   evc::Configuration& c = evc::configuration();
//   if (c.read("/etc/halvern/evc.conf") != 0) ...;      // syntax errors are reported line by line
//   const std::string* where = c.find("ServerLocation");  // the first line of a key wins
//   if (c.discards(c.sendFilters(), text)) ...;           // the filter decision of a put
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace evc {

// Longer lines are cut there; the rest of such a line is skipped, never read as another line.
inline constexpr std::size_t kLineMax = 511;
// Read when no file is named (its absence is no error).
inline constexpr char kDefaultConfigFile[] = "/etc/Varenne/vrxad_evf.conf";
// The most servers "ServerLocation" (and the entries of any split value) can name.
inline constexpr std::size_t kMaxServers = 8;

struct Pair {
  std::string name, value;
};
// A filter matches an event when each of its pairs does.
using Filter = std::vector<Pair>;

// One attribute of an event text, a view into the text.
struct Attribute {
  std::string_view name, value;
};
// The attributes of an event text: "Class" (the text before the first ';'), then the tokens that end at a
// '=' or ';' outside single quotes, read alternately as name and value. A token that begins with a quote is
// quoted to the next one, and a quote right after a closing one quotes again. Names lose the blanks and line
// feeds before them, values are taken as they stand; reading ends at the end of the text or where the rest
// is "END\n\x01", and a name left without its value is dropped. False (and `out` empty) for a text without
// ';', which has no attributes and is never discarded.
bool readAttributes(std::string_view text, std::vector<Attribute>& out);
// True when every pair of the filter finds the event's first attribute of that name holding that value.
bool filterMatches(const Filter& filter, const std::vector<Attribute>& attributes);

class Configuration {
 public:
  // Results of read.
  static constexpr int kRead = 0, kCannotExamine = 2, kCannotOpen = 4;

  // Empties the set, then reads `path` (null: kDefaultConfigFile, whose absence gives kRead). kCannotExamine
  // when the file cannot be examined ("stat failed" and the system's message on standard error),
  // kCannotOpen when it cannot be opened ("<path>: Can not fopen" on `report`). Lines that yield nothing are
  // reported on `report` ("syntax error in configuration file, line N ignored") and skipped.
  int read(const char* path, std::FILE* report = stdout);
  // The same rules over a text in memory, after emptying the set.
  void readText(std::string_view text, std::FILE* report = stdout);
  void clear();

  // The value of the first line of `key` (compared exactly, blanks included); null when there is none.
  const std::string* find(std::string_view key) const;
  // The value of `key` split at ',' into at most kMaxServers entries; none when the key is missing.
  std::vector<std::string> list(std::string_view key) const;
  // A number key: its leading decimal digits when its value begins with a digit, else `fallback`.
  std::uint64_t number(std::string_view key, std::uint64_t fallback) const;
  // True for "yes" or "YES".
  bool yes(std::string_view key) const;

  const std::vector<Pair>& keys() const { return keys_; }
  const std::vector<Filter>& sendFilters() const { return send_; }
  const std::vector<Filter>& cacheFilters() const { return cache_; }
  // "FilterMode" "IN" or "in": only matching events pass; otherwise matching events are discarded.
  bool filterIn() const;
  // The filter decision over `list` (one of the two above): true when the event is to be discarded.
  bool discards(const std::vector<Filter>& list, std::string_view text) const;

 private:
  void addLine(std::string_view line, int number, std::FILE* report);

  std::vector<Pair> keys_;
  std::vector<Filter> send_, cache_;
};

// The process's one configuration, which the client's handles and the cache read at every operation.
Configuration& configuration();

}  // namespace evc
