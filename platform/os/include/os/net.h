// Sockets: TCP over IPv4 with the error numbers the suite logs and compares (10000 + errno, 10048 for
// address-in-use); every socket is close-on-exec and a send never raises SIGPIPE.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/err.h"

namespace os::net {
using Socket = int;
inline constexpr Socket kInvalid = -1;

inline constexpr int kInterrupted = 10004, kWouldBlock = 10011, kBrokenPipe = 10032, kAddrInUse = 10048,
                     kAddrNotAvail = 10099, kNetUnreach = 10101, kConnReset = 10104, kNotConnected = 10107,
                     kTimedOut = 10110, kConnRefused = 10111, kInProgress = 10115;
inline constexpr int kHostNotFound = 10901, kTryAgain = 10902;

// Error number of the calling thread's last failed socket call, and its text.
OS_API int lastError();
OS_API std::string errorText(int);
// The socket number for an errno value (EADDRINUSE gives 10048).
OS_API int fromErrno(int e);

// Counted start and release of the socket library; nothing to start on Linux, always 0 (but under a
// StartupFailure: kSysNotReady, not counted).
OS_API int startup();
OS_API int cleanup();
inline constexpr int kSysNotReady = 10091;
// In-process fault for tests, like os::clock::Fake: while one exists, startup() fails, so that the callers'
// handling of a library that did not start can be tried.
class OS_API StartupFailure {
 public:
  StartupFailure();
  ~StartupFailure();
  StartupFailure(const StartupFailure&) = delete;
  StartupFailure& operator=(const StartupFailure&) = delete;
};

OS_API Socket tcp();
OS_API bool setNonBlocking(Socket, bool on);
OS_API bool setReuseAddress(Socket);
// Sends each write at once instead of holding small ones back until the peer acknowledges the last.
OS_API bool setNoDelay(Socket);
OS_API int receiveBufferSize(Socket);
// Addresses are IPv4 in network byte order; 0 binds to every interface.
OS_API bool bind(Socket, std::uint32_t ipv4, std::uint16_t port);
OS_API bool listen(Socket, int backlog);
// kInvalid with lastError() == kWouldBlock when nobody waits on a non-blocking listener.
OS_API Socket accept(Socket, std::uint32_t* peer = nullptr);
// timeoutMs -1 blocks as long as the system's connect does.
OS_API bool connect(Socket, std::uint32_t ipv4, std::uint16_t port, int timeoutMs = -1);
OS_API long send(Socket, const void*, std::size_t);
// 0: the peer closed its side.
OS_API long recv(Socket, void*, std::size_t);
// 1 ready, 0 time-out, -1 error.
OS_API int waitReadable(Socket, int ms);
// True when the peer has closed its side and nothing it sent is left to read (looks without waiting).
OS_API bool peerClosed(Socket);
OS_API int waitWritable(Socket, int ms);
OS_API bool shutdownBoth(Socket);
OS_API bool close(Socket);

// A dotted text is taken as it is; "localhost" and the computer name always resolve; else the first IPv4
// address of the name.
OS_API std::optional<std::uint32_t> resolveIPv4(std::string_view nameOrDotted);
OS_API std::optional<std::string> reverseName(std::uint32_t ipv4);
OS_API std::string hostName();
OS_API std::string dotted(std::uint32_t ipv4);
OS_API bool isDotted(std::string_view);
// The port a socket is bound to (0 when unknown); lets tests listen on an ephemeral port.
OS_API std::uint16_t localPort(Socket);
}  // namespace os::net
