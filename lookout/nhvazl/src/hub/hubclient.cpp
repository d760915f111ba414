/*
 * Sends one request to a hub over a socket and prints the answer. The arguments become a body of
 * user, password and data, the connection is tried repeatedly, and the reply is collected in
 * pieces before printable turns its separators into lines and bars.
 */
#include "hub/hubclient.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hub/hubauth.h"
#include "hub/message.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvsocket.h"

namespace {
constexpr int kConnectTries = 100;
constexpr int kWaitSeconds = 20;

// Records on lines of their own: 0x1E ends a server record, nine fields a message record.
std::string printable(const std::string& body, int command) {
  std::string out;
  int fields = 0;
  for (char c : body) {
    if (c == kHubRecordSeparator) {
      out += '\n';
      fields = 0;
    } else if (c == kHubFieldSeparator) {
      // For command 8 the ninth separator ends the line: nine fields come out with eight bars and
      // a newline, and the count starts again.
      if (command == 8 && ++fields == 9) {
        out += '\n';
        fields = 0;
      } else {
        out += '|';
      }
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}
}  // namespace

int HubConsoleClient(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: nhvazl /C host port user password command [data]\n");
    return 2;
  }
  const std::string host = argv[0];
  const int port = std::atoi(argv[1]);
  const int command = std::atoi(argv[4]);
  std::string data = argc > 5 ? argv[5] : "";
  for (char& c : data)
    if (c == '|') c = kHubFieldSeparator;
  // The separator after the password is written even when data is empty, so the password field
  // always has an end.
  std::string body =
      std::string("\x05\x01") + argv[2] + kCredentialSeparator + argv[3] + kCredentialSeparator + data;
  MessageSocket socket(host, static_cast<std::int16_t>(port), kWaitSeconds);
  bool connected = false;
  for (int i = 0; i < kConnectTries && !connected; ++i) {
    try {
      connected = socket.initSession(nullptr) == 0 && socket.isValid();
    } catch (int) {
      connected = false;
    }
    if (!connected) GenSleep(100);
  }
  if (!connected) {
    std::fprintf(stderr, "no hub at %s:%d: %s\n", host.c_str(), port, socket.getErrorString().c_str());
    return 1;
  }
  // The command goes out with its top bit set: 8 is sent as 0x88.
  MsgHeader header(2, 1, static_cast<std::uint8_t>(command | 0x80), 0);
  socket.setMessage(header, body);
  std::string reply;
  char buffer[4096];
  std::int32_t st = 0;
  try {
    do {
      std::uint32_t n = 0;
      st = socket.getMessage(header, buffer, sizeof buffer, n, kWaitSeconds);
      // Appended before the status is tested, so that the last piece, which ends the loop, is kept
      // too.
      reply.append(buffer, n);
    } while (st == HVSOCK_MORE_DATA);
  } catch (int) {
    st = -1;
  }
  socket.setEndMessage();
  if (st != 0) {
    std::fprintf(stderr, "no reply from the hub\n");
    return 1;
  }
  std::printf("result %u\n%s", header.getErrorCode(), printable(reply, command).c_str());
  return header.getErrorCode() == 0 ? 0 : 1;
}
