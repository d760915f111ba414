// A pseudo-terminal pair standing for a serial line: the code under test opens the slave as a COM port, the
// test (or a ModemPeer) talks on the master.
//
//   hvtest::PtyPair pty;                 // raw, both ends open
//   pty.mapAs("COM7");                   // SYSTEM\Platform\SerialPorts "COM7" = the slave's path
//   os::serial::Port port; os::serial::Port::open("COM7", port);
//   pty.write("OK\r\n"); pty.readFor(1000);
#pragma once
#include <string>
#include <string_view>

#include "os/fd.h"

namespace hvtest {

class PtyPair {
 public:
  // Opens the pair in raw mode (no echo, no line editing); it keeps one descriptor of the slave open, so that
  // the master never sees the line drop between two opens of the port. Throws std::runtime_error when it
  // cannot.
  PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int master() const { return master_.get(); }
  const std::string& slavePath() const { return slavePath_; }
  // Maps the COM name to the slave in the current machine root's hive: true when written.
  bool mapAs(std::string_view comName) const;
  // Writes all bytes on the master: true when they went.
  bool write(std::string_view bytes) const;
  // What the master receives within ms (at least one byte, then what follows within 50 ms); "" on time-out.
  std::string readFor(int ms) const;

 private:
  os::Fd master_, slave_;
  std::string slavePath_;
};

}  // namespace hvtest
