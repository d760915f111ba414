// Port probe: whether a host accepts TCP connections on a port within a time-out, and the service names
// under which trigger documents and the console show ports.
#pragma once
#include <cstdint>

#include "hvnrt/export.h"

// Results of PingPort.
enum {
  HV_PING_OK = 0,          // connected within the time-out, or told to stop while waiting
  HV_PING_NO_LIBRARY = 1,  // the socket library did not start
  HV_PING_NO_SOCKET = 2,   // no socket was created
  HV_PING_NO_CONNECT = 3,  // no connection within the time-out
  HV_PING_NO_HOST = 4,     // the host name was not resolved
  HV_PING_EMPTY_HOST = 5,  // the host name is empty
};
// What PingPort writes into its error text at most, terminator included; a long host name is cut.
inline constexpr int HV_PING_ERROR_SIZE = 256;

// Tries to connect once a second until more than timeoutSeconds have passed; error (HV_PING_ERROR_SIZE
// bytes) receives the failure's text, empty on success. With watchStop nonzero a stop request of the task
// ends the wait with 0. With verbose nonzero progress goes to standard output.
HVNRT_C int PingPort(const char* host, std::uint16_t port, std::uint32_t timeoutSeconds, int verbose,
                     char* error, int watchStop);
// The port of a service name ("SMTP", "HTTP (SSL)", ... without regard to case), else the leading decimal
// digits kept to 16 bits (0 without any).
HVNRT_C std::uint16_t ConvertPortStringToNum(const char* text);
// The service name of a listed port, else its decimal number; out holds at least 11 bytes.
HVNRT_C void ConvertPortNumToString(std::uint16_t port, char* out);
