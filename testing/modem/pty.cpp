/*
 * Lets a test play the device on a serial line. The constructor opens a raw pseudo-terminal pair
 * at 1200 baud, mapAs publishes the slave's path under a COM name in the registry, and write and
 * readFor work the master end.
 */
#include "testing/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "os/reg.h"

namespace hvtest {

PtyPair::PtyPair() {
  int m = -1, s = -1;
  char name[128] = "";
  termios raw{};
  cfmakeraw(&raw);
  cfsetispeed(&raw, B1200);
  cfsetospeed(&raw, B1200);
  if (::openpty(&m, &s, name, &raw, nullptr) != 0)
    throw std::runtime_error("openpty: " + std::to_string(errno));
  master_.reset(m);
  slave_.reset(s);
  slavePath_ = name;
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
}

bool PtyPair::mapAs(std::string_view comName) const {
  os::reg::Key key;
  return os::reg::Key::create(os::reg::Root::LocalMachine, "SYSTEM\\Platform\\SerialPorts", os::reg::Write,
                              key) == os::err::kOk &&
         key.setText(comName, slavePath_) == os::err::kOk;
}

bool PtyPair::write(std::string_view bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string PtyPair::readFor(int ms) const {
  std::string got;
  pollfd p{master_.get(), POLLIN, 0};
  int wait = ms;
  while (::poll(&p, 1, wait) == 1) {
    char buf[512];
    const ssize_t n = ::read(master_.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    // The caller's wait covers just the first chunk; after it, 50 ms of silence ends the read. A
    // reply that keeps coming can therefore run past ms.
    wait = 50;
  }
  return got;
}

}  // namespace hvtest
