// Event log: entries appended, one line each, to <machine root>/eventlog/<Log>.log; readable by tests and
// hvos.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/err.h"

namespace os::evlog {
enum Type : std::uint16_t { Error = 1, Warning = 2, Information = 4, AuditSuccess = 8, AuditFailure = 16 };

class OS_API Source {
 public:
  // server: empty, ".", "localhost" or a name of this host is the local machine; another name must be mapped
  // under SYSTEM\Platform\RemoteMachines\<NAME> "Root" (else 1529). 5 when the log directory cannot be
  // written.
  static Result open(std::string_view server, std::string_view source, Source& out);
  Result report(std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                const std::vector<std::string>& strings, std::span<const std::byte> data = {},
                std::string_view user = {});
  void close();
  bool valid() const { return !dir_.empty(); }

 private:
  std::string dir_;  // <machine root>/eventlog
  std::string log_ = "Application";
  std::string source_;
  std::string computer_;
  bool local_ = true;
};

struct Entry {
  std::uint32_t record;
  std::int64_t timeMs;
  std::string computer, source, user;
  std::uint16_t type, category;
  std::uint32_t eventId;
  std::uint32_t pid;
  std::vector<std::string> strings;
  std::vector<std::byte> data;
};
// Entries of a log, oldest first (the rotated file, then the current one). machineRoot empty: this machine.
OS_API Result read(std::string_view machineRoot, std::string_view log, std::vector<Entry>& out);
}  // namespace os::evlog
