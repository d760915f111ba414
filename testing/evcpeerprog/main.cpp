// hvevcpeer [-a address] [-p port] [-o file] [-r]: stands in for the event console's server, which is outside
// the suite. Listens on the address (127.0.0.1) and port (a free one), registers the port with the portmapper
// with -r, and appends every event it reads to the file (standard output without one), its terminator byte
// shown as ^A, until it is told to stop (SIGTERM, SIGINT).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testing/evcpeer.h"

namespace {
volatile sig_atomic_t gStop = 0;

void onSignal(int) {
  gStop = 1;
}

std::string shown(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\x01' ? std::string("^A") : std::string(1, c);
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1", file;
  long port = 0;
  bool reg = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-a" || a == "-p" || a == "-o") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "-a") address = v;
      if (a == "-p") port = std::strtol(v.c_str(), nullptr, 10);
      if (a == "-o") file = v;
    } else if (a == "-r") {
      reg = true;
    } else {
      std::fprintf(stderr, "usage: hvevcpeer [-a address] [-p port] [-o file] [-r]\n");
      return 2;
    }
  }
  ::signal(SIGTERM, onSignal);
  ::signal(SIGINT, onSignal);
  hvtest::EventConsolePeer peer(address, static_cast<std::uint16_t>(port));
  if (!peer.listening()) {
    std::fprintf(stderr, "hvevcpeer: cannot listen on %s:%ld\n", address.c_str(), port);
    return 1;
  }
  if (reg && !peer.registerWithPortmapper()) std::fprintf(stderr, "hvevcpeer: no portmapper took the port\n");
  std::printf("hvevcpeer listening on %s:%u\n", address.c_str(), peer.port());
  std::fflush(stdout);
  std::FILE* out = file.empty() ? stdout : std::fopen(file.c_str(), "a");
  if (!out) {
    std::fprintf(stderr, "hvevcpeer: cannot open %s\n", file.c_str());
    return 1;
  }
  std::size_t written = 0;
  while (!gStop) {
    const std::vector<std::string> events = peer.events();
    for (; written < events.size(); ++written)
      std::fprintf(out, "event %zu (%zu bytes):\n%s\n", written + 1, events[written].size(),
                   shown(events[written]).c_str());
    std::fflush(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (out != stdout) std::fclose(out);
  return 0;
}
