// Each entry is one line written with a single append under an exclusive flock, so entries of several
// processes never interleave and their record numbers stay unique and increasing.
#include "os/evlog.h"
#include "os/fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "os/clock.h"
#include "os/fs.h"
#include "os/reg.h"
#include "os/root.h"
#include "os/sys.h"
#include "os/text.h"

namespace os::evlog {
namespace {
// Size in bytes at which a log is rotated unless the registry says otherwise. A configured MaxSize
// of 0 turns rotation off, because report checks for a value above 0.
constexpr std::uint32_t kDefaultMaxSize = 16u * 1024 * 1024;

using ::os::Fd;

// A missing key, a missing value and any other registry error all give nullopt, so callers cannot
// tell them apart.
std::optional<reg::Value> setting(std::string_view key, std::string_view name) {
  reg::Key k;
  if (reg::Key::open(reg::Root::LocalMachine, key, reg::Read, k) != 0) return std::nullopt;
  reg::Value v;
  if (k.get(name, v) != 0) return std::nullopt;
  return v;
}

bool isLocalName(std::string_view server, const std::string& computer) {
  if (server.empty() || server == "." || text::asciiEqual(server, "localhost") ||
      text::asciiEqual(server, computer))
    return true;
  // The buffer is zeroed and its last byte is not offered to gethostname, so the name stays
  // terminated even if it is cut off.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return false;
  std::string_view h = host;
  // The full host name and its first label both count as local: for "web1.lan", "web1" matches
  // too. Without a dot, find gives npos and substr returns the whole name.
  return text::asciiEqual(server, h) || text::asciiEqual(server, h.substr(0, h.find('.')));
}

// The log a source is registered under in the local hive, else "Application".
std::string logOf(std::string_view source) {
  reg::Key base;
  if (reg::Key::open(reg::Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EventLog", reg::Read,
                     base) != 0)
    return "Application";
  for (const auto& log : base.subKeys()) {
    reg::Key logKey, src;
    // Sources are subkeys of their log, and the first log that has the source wins.
    if (base.openSub(log, reg::Read, logKey) == 0 && logKey.openSub(source, reg::Read, src) == 0) return log;
  }
  return "Application";
}

// Keeps text free of the tabs and newlines that separate fields and records. The backslash is
// doubled as well, so unescape can tell a backslash followed by t in the text from an escaped tab.
void escapeInto(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char n = s[++i];
    // Any other escaped character stands for itself, which is how a doubled backslash becomes one.
    out.push_back(n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n);
  }
  return out;
}

// Formats in UTC with three digits of milliseconds: second 0 with 5 ms gives
// "1970-01-01T00:00:00.005Z". parseIsoTime relies on this layout.
std::string isoTime(const clock::WallTime& t) {
  time_t secs = static_cast<time_t>(t.seconds);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.millis % 1000);
  return buf;
}

std::int64_t parseIsoTime(const std::string& s) {
  struct tm tm {};
  unsigned ms = 0;
  // All seven numbers must be present, otherwise the time is 0. The fraction is read as a plain
  // integer, which equals milliseconds because isoTime pads it to three digits.
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d.%uZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm takes the fields as UTC, where mktime would apply the local time zone.
  // "1970-01-01T00:00:01.005Z" gives 1005.
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

// Record number of the last complete line of a log file; 0 when it has none.
std::uint32_t lastRecord(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size == 0) return 0;
  const off_t size = st.st_size;
  const off_t want = size < 8192 ? size : 8192;
  std::string tail(static_cast<std::size_t>(want), '\0');
  if (pread(fd, tail.data(), tail.size(), size - want) != static_cast<ssize_t>(want)) return 0;
  // Without its closing newline, the tail's last remaining newline is the one just before the last
  // line.
  if (!tail.empty() && tail.back() == '\n') tail.pop_back();
  auto nl = tail.rfind('\n');
  std::string last = nl == std::string::npos ? tail : tail.substr(nl + 1);
  // The record number is the first field, so strtoul stops at the tab behind it.
  return static_cast<std::uint32_t>(std::strtoul(last.c_str(), nullptr, 10));
}

bool parseLine(const std::string& line, Entry& e) {
  auto f = text::split(line, '\t');
  // Ten fixed fields come first, the tenth being the number of strings; then the strings, then the
  // data in hex. An entry without strings has 11 fields and one with two strings has 13. Empty
  // fields must still be counted.
  if (f.size() < 11) return false;
  e.record = static_cast<std::uint32_t>(std::strtoul(f[0].c_str(), nullptr, 10));
  e.timeMs = parseIsoTime(f[1]);
  e.computer = unescape(f[2]);
  e.source = unescape(f[3]);
  e.type = static_cast<std::uint16_t>(std::strtoul(f[4].c_str(), nullptr, 10));
  e.category = static_cast<std::uint16_t>(std::strtoul(f[5].c_str(), nullptr, 10));
  e.eventId = static_cast<std::uint32_t>(std::strtoul(f[6].c_str(), nullptr, 10));
  e.pid = static_cast<std::uint32_t>(std::strtoul(f[7].c_str(), nullptr, 10));
  e.user = unescape(f[8]);
  const std::size_t count = std::strtoul(f[9].c_str(), nullptr, 10);
  // The count must agree exactly with the fields present, so a line with missing or extra fields
  // is rejected before its strings are read.
  if (f.size() != 11 + count) return false;
  for (std::size_t i = 0; i < count; ++i) e.strings.push_back(unescape(f[10 + i]));
  const std::string& hex = f.back();
  if (hex.size() % 2) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    // Each pair of hex digits is one byte: "0aff" gives 0x0a and 0xff.
    if (std::sscanf(hex.c_str() + i, "%2x", &v) != 1) return false;
    e.data.push_back(static_cast<std::byte>(v));
  }
  return true;
}

Result readFile(const std::string& path, std::vector<Entry>& out) {
  FILE* f = std::fopen(path.c_str(), "re");
  // A missing file is an ordinary state, so it is returned without storing a last error; read
  // turns it into an empty log.
  if (!f) return errno == ENOENT ? err::kNotFound : err::fail(errno);
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, f)) > 0) {
    std::string line(buf, static_cast<std::size_t>(n));
    if (line.back() != '\n') break;  // a line still being written
    line.pop_back();
    Entry e{};
    // A line that does not parse is skipped, so one damaged record does not hide the others.
    if (parseLine(line, e)) out.push_back(std::move(e));
  }
  // getline allocates and grows this buffer itself, and it has to be freed even when no line was
  // read.
  std::free(buf);
  std::fclose(f);
  return err::kOk;
}

int syslogPriority(std::uint16_t type) {
  switch (type) {
    case Error:
    case AuditFailure:
      return LOG_ERR;
    case Warning:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}
}  // namespace

Result Source::open(std::string_view rawServer, std::string_view source, Source& out) {
  // Closing first means that a failure further down does not leave out pointing at its previous
  // log.
  out.close();
  std::string_view server = rawServer;
  while (!server.empty() && server.front() == '\\') server.remove_prefix(1);
  const std::string computer = sys::computerName();
  std::string machineRoot;
  bool local = isLocalName(server, computer);
  if (local) {
    machineRoot = root::path();
  } else {
    // The key for another machine is looked up in upper case, so "web1" and "WEB1" reach the same
    // settings. Its Root value then takes the place of the local root, and entries are written as
    // files below it.
    std::string upper(server);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto v = setting("SYSTEM\\Platform\\RemoteMachines\\" + upper, "Root");
    if (!v || v->text().empty()) {
      err::setLast(err::kUnknownMachine);
      return err::kUnknownMachine;
    }
    machineRoot = v->text();
  }
  const std::string dir = machineRoot + "/eventlog";
  if (Result r = fs::createDirectories(dir)) return r;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err::fail(errno);
  // Root may write anywhere; a directory without write bits still counts as refusing entries.
  if (access(dir.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0) return err::fail(EACCES);
  out.dir_ = dir;
  // Sources are registered in this machine's hive, which says nothing about another machine, so
  // entries for one go to "Application".
  out.log_ = local ? logOf(source) : "Application";
  out.source_.assign(source);
  out.computer_ = local ? computer : std::string(server);
  out.local_ = local;
  return err::kOk;
}

void Source::close() {
  dir_.clear();
  source_.clear();
  log_ = "Application";
}

Result Source::report(std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                      const std::vector<std::string>& strings, std::span<const std::byte> data,
                      std::string_view user) {
  if (!valid()) return err::fail(EBADF);
  const std::string path = dir_ + "/" + log_ + ".log";
  const std::string rotated = dir_ + "/" + log_ + ".1.log";
  std::uint32_t maxSize = kDefaultMaxSize;
  bool toSyslog = false;
  // These settings are read on each call, so a change takes effect without reopening the source.
  // For another machine the defaults stay in force.
  if (local_) {
    if (auto v = setting("SYSTEM\\Platform\\EventLog", "MaxSize")) maxSize = v->number();
    if (auto v = setting("SYSTEM\\Platform\\EventLog", "Syslog")) toSyslog = v->number() == 1;
  }

  Fd fd;
  for (int attempt = 0;; ++attempt) {
    fd.reset(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0660));
    if (fd.get() < 0) return err::fail(errno);
    while (flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) return err::fail(errno);
    // Another writer may have rotated the file while this one waited for the lock.
    struct stat a {
    }, b{};
    if (fstat(fd.get(), &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino) break;
    // Attempts count from 0, so the twelfth mismatch in a row, at attempt 11, gives up.
    if (attempt > 10) return err::fail(EAGAIN);
  }
  // The umask may have removed bits from the mode passed to open, so the mode is set again
  // explicitly.
  fchmod(fd.get(), 0660);
  root::adoptGroup(fd.get());

  // Taken before any rotation, so that numbering carries on in the fresh file.
  std::uint32_t record = lastRecord(fd.get());
  struct stat st {};
  if (fstat(fd.get(), &st) == 0 && maxSize > 0 && static_cast<std::uint64_t>(st.st_size) >= maxSize) {
    // The rename replaces an earlier rotated file, so one older generation is kept. Size is tested
    // before appending, so a log can pass the limit by its last entry.
    if (::rename(path.c_str(), rotated.c_str()) != 0) return err::fail(errno);
    Fd fresh(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0660));
    if (fresh.get() < 0) return err::fail(errno);
    fchmod(fresh.get(), 0660);
    root::adoptGroup(fresh.get());
    // Keep the old file locked until the new one is in place; writers waiting on it re-check the path.
    std::swap(fd, fresh);
    while (flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) return err::fail(errno);
  } else if (record == 0) {
    // The current log has no entries, for instance when a writer rotated it and stopped before
    // appending. Numbering then continues from the rotated file: if that ends at 41, this entry is
    // 42.
    Fd old(::open(rotated.c_str(), O_RDONLY | O_CLOEXEC));
    if (old.get() >= 0) record = lastRecord(old.get());
  }

  std::string line = std::to_string(record + 1);
  line += '\t';
  line += isoTime(clock::now());
  line += '\t';
  escapeInto(line, computer_);
  line += '\t';
  escapeInto(line, source_);
  line += '\t' + std::to_string(type) + '\t' + std::to_string(category) + '\t' + std::to_string(eventId) +
          '\t' + std::to_string(getpid()) + '\t';
  escapeInto(line, user);
  line += '\t' + std::to_string(strings.size());
  for (const auto& s : strings) {
    line += '\t';
    escapeInto(line, s);
  }
  line += '\t';
  line += text::hex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  line += '\n';
  // The whole line goes out in one append. A short write sets no errno, so it is reported as EIO.
  ssize_t w = ::write(fd.get(), line.data(), line.size());
  if (w != static_cast<ssize_t>(line.size())) return err::fail(w < 0 ? errno : EIO);

  if (toSyslog) {
    std::string text;
    for (const auto& s : strings) text += (text.empty() ? "" : " ") + s;
    // The text is passed as an argument to %s, so percent signs in the strings are printed and not
    // interpreted.
    syslog(syslogPriority(type), "%s: %u %s", source_.c_str(), eventId, text.c_str());
  }
  return err::kOk;
}

Result read(std::string_view machineRoot, std::string_view log, std::vector<Entry>& out) {
  out.clear();
  const std::string base = (machineRoot.empty() ? root::path() : std::string(machineRoot)) + "/eventlog/" +
                           std::string(log.empty() ? std::string_view("Application") : log);
  // The rotated file holds the older entries, so reading it first leaves out in the order they
  // were written.
  Result rotated = readFile(base + ".1.log", out);
  Result current = readFile(base + ".log", out);
  if (current == err::kNotFound && rotated == err::kNotFound) return err::kOk;  // an empty log
  if (current != 0 && current != err::kNotFound) return current;
  return err::kOk;
}
}  // namespace os::evlog
