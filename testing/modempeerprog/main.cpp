// hvmodempeer [-c COMn] [-o file]: stands in for a modem and the TAP paging central behind it, which are
// outside the suite. Opens a pty, maps the COM name (COM7) to its slave in the machine root's hive, answers
// as a Hayes modem and a central that accepts every log-on and block, and appends every block it receives and
// every log-off and hang-up to the file (standard output without one), until it is told to stop (SIGTERM,
// SIGINT).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "os/text.h"
#include "testing/modempeer.h"
#include "testing/pty.h"

namespace {
volatile sig_atomic_t gStop = 0;

void onSignal(int) {
  gStop = 1;
}
}  // namespace

int main(int argc, char** argv) {
  std::string com = "COM7", file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-c" || a == "-o") && i + 1 < argc) {
      (a == "-c" ? com : file) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: hvmodempeer [-c COMn] [-o file]\n");
      return 2;
    }
  }
  ::signal(SIGTERM, onSignal);
  ::signal(SIGINT, onSignal);
  try {
    hvtest::PtyPair pty;
    if (!pty.mapAs(com)) {
      std::fprintf(stderr, "hvmodempeer: cannot map %s in the hive\n", com.c_str());
      return 1;
    }
    hvtest::ModemPeer peer(pty, {});
    std::printf("hvmodempeer answering on %s (%s)\n", com.c_str(), pty.slavePath().c_str());
    std::fflush(stdout);
    std::FILE* out = file.empty() ? stdout : std::fopen(file.c_str(), "a");
    if (!out) {
      std::fprintf(stderr, "hvmodempeer: cannot open %s\n", file.c_str());
      return 1;
    }
    std::size_t shown = 0;
    int logoffs = 0;
    std::size_t commandsSeen = 0;
    while (!gStop) {
      const std::vector<hvtest::PageBlock> pages = peer.pages();
      const std::vector<std::string> dials = peer.dials();
      for (; shown < pages.size(); ++shown) {
        std::fprintf(out, "dialled %s, pager %s: \"%s\" (checksum %s)\n",
                     dials.empty() ? "?" : dials.back().c_str(), pages[shown].pagerId.c_str(),
                     pages[shown].message.c_str(), pages[shown].checksumOk ? "good" : "bad");
        std::fflush(out);
      }
      for (; logoffs < peer.logoffs(); ++logoffs) {
        std::fprintf(out, "logged off\n");
        std::fflush(out);
      }
      const std::vector<std::string> commands = peer.commands();
      for (; commandsSeen < commands.size(); ++commandsSeen) {
        if (!os::text::asciiEqual(commands[commandsSeen].substr(0, 3), "ATH")) continue;
        std::fprintf(out, "hung up\n");
        std::fflush(out);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (out != stdout) std::fclose(out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hvmodempeer: %s\n", e.what());
    return 1;
  }
  return 0;
}
