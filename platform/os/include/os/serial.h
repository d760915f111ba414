// Serial ports: a COM port by name (mapped through the hive to a device), its line settings and time-outs,
// non-blocking reads of what is waiting and writes bounded in time. One owner per port: moved, never copied.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "os/err.h"
#include "os/fd.h"

namespace os::serial {
enum class Parity { None, Odd, Even };
struct Line {
  std::uint32_t baud = 1200;
  std::uint8_t dataBits = 7;
  Parity parity = Parity::Even;
  std::uint8_t stopBits = 1;
  bool binary = true;
  bool parityCheck = true;
};
// The defaults are a modem line's: reads return at once with what is waiting, writes end within 5 s.
struct Timeouts {
  std::uint32_t readIntervalMs = 0xFFFFFFFF;
  std::uint32_t readTotalMs = 0;
  std::uint32_t writeTotalMs = 5000;
};

class OS_API Port {
 public:
  Port() = default;
  ~Port();
  Port(Port&&) noexcept = default;
  Port& operator=(Port&&) noexcept = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Opens the device of `name` for reading and writing, not shared: 0; 2 when no such device exists; 5 when
  // another holder has it or the device is not permitted. `out` is closed first.
  static Result open(std::string_view name, Port& out);
  Result getLine(Line&) const;
  // 0; 1530 when the system refuses the line or keeps another speed (a speed outside 300 to 115,200 is
  // refused). A pseudo-terminal takes the speed and stays 8-bit without parity: not a refusal.
  Result setLine(const Line&);
  Result setTimeouts(const Timeouts&);
  Result bytesWaiting(std::uint32_t& count) const;
  // Reads what is waiting, at most `max` bytes (with a read total, waits up to it for the first byte).
  Result read(void* buffer, std::uint32_t max, std::uint32_t& got);
  // Writes all bytes within the write total: 0, or 1528 with `written` telling how many went out.
  Result write(const void* data, std::uint32_t length, std::uint32_t& written);
  // Clears bit 8 of every byte read and written (a 7-bit line on a device that passes 8 bits).
  void setMask7(bool on) { mask7_ = on; }
  bool isPseudoTerminal() const;
  // 0, or the close's failure (6 when nothing is open).
  Result close();
  bool valid() const { return static_cast<bool>(fd_); }

 private:
  Fd fd_;
  Timeouts timeouts_;
  bool mask7_ = false;
};

// The device of a port name: "COMn" (any case, an optional "\\.\" prefix dropped) is the text of value "COMn"
// in SYSTEM\Platform\SerialPorts, else /dev/ttyS<n-1>; a name beginning with "/" is a device path as it
// stands; any other name gives "" (no device).
OS_API std::string devicePath(std::string_view name);
}  // namespace os::serial
