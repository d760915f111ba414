// A real snmptrapd on a loopback UDP port with its own configuration, logging the traps it receives to a
// file: what the suite's trap agent sends is checked where a trap manager sees it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace hvtest {

class TrapReceiver {
 public:
  static constexpr char kProgram[] = "/usr/sbin/snmptrapd";
  // True when snmptrapd is installed (tests skip without it).
  static bool available();

  // Starts snmptrapd with its configuration, persistent directory and output in dir.
  explicit TrapReceiver(const std::string& dir);
  ~TrapReceiver();
  TrapReceiver(const TrapReceiver&) = delete;
  TrapReceiver& operator=(const TrapReceiver&) = delete;

  // Waits until the output holds `text` (or the receiver ended), at most `ms` real milliseconds.
  bool waitFor(const std::string& text, int ms);
  // The receiver has started listening (its banner is out), within `ms`.
  bool ready(int ms = 5000) { return waitFor("NET-SNMP version", ms); }
  bool running();
  std::string output() const;
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", as a trap destination names it.
  std::string destination() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string out_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace hvtest
