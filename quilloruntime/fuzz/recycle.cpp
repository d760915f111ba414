// The recycle's parameters: any parameter file (its first 812 bytes, a shorter one is refused) and any
// switches (the bytes after it, one per line) give a set whose starter command line parses back to the
// same set, as the recycle starter reads it (but for the two run flags, which the texts imply there).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "hvnrt/srvrcycl.h"
#include "os/proc.h"
#include "testing/fuzzroot.h"

namespace {
std::string g_file;

int parse(std::vector<std::string> args) {
  args.insert(args.begin(), "hvrecycl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return parseParameters(static_cast<int>(argv.size()), argv.data());
}

void expectSame(const char* what, long long sent, long long got, const std::string& line) {
  if (sent == got) return;
  std::fprintf(stderr, "%s: %lld became %lld through\n%s\n", what, sent, got, line.c_str());
  std::abort();
}
void expectSame(const char* what, const std::string& sent, const std::string& got, const std::string& line) {
  if (sent == got) return;
  std::fprintf(stderr, "%s: [%s] became [%s] through\n%s\n", what, sent.c_str(), got.c_str(), line.c_str());
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = hvtest::fuzzRoot() + "/logs/recycle.msg";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t fileSize = std::min(size, sizeof(RecycleMessage));
  {
    std::ofstream(g_file, std::ios::binary | std::ios::trunc)
        .write(input.data(), static_cast<long>(fileSize));
  }
  if (::chmod(g_file.c_str(), 0600) != 0) std::abort();
  std::vector<std::string> switches;
  for (std::size_t at = fileSize; at < size;) {
    std::size_t end = input.find_first_of(std::string_view("\n\0", 2), at);
    if (end == std::string_view::npos) end = size;
    switches.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }

  GetRecycleParameters() = RecycleParameters{};
  ReadParametersFromFile();
  if (::access(g_file.c_str(), F_OK) == 0) {
    if (fileSize == sizeof(RecycleMessage)) std::abort();  // a whole file read and left behind
    ::unlink(g_file.c_str());
  }
  if (parse(switches) != 0) return 0;  // "/?": the usage
  const RecycleParameters sent = GetRecycleParameters();
  const std::string line = RecycleStarterCommandLine();

  GetRecycleParameters() = RecycleParameters{};
  std::vector<std::string> words = os::proc::splitCommandLine(line);
  if (words.empty()) std::abort();
  words.erase(words.begin());  // the starter's program
  if (parse(words) != 0) std::abort();
  const RecycleParameters& got = GetRecycleParameters();
  expectSame("check interval", sent.checkInterval, got.checkInterval, line);
  expectSame("retries", sent.retries, got.retries, line);
  expectSame("stop wait", sent.stopWait, got.stopWait, line);
  expectSame("restart wait", sent.restartWait, got.restartWait, line);
  expectSame("send pages", sent.sendPages, got.sendPages, line);
  expectSame("send traps", sent.sendTraps, got.sendTraps, line);
  expectSame("trap priority", sent.trapPriority, got.trapPriority, line);
  expectSame("reboot", sent.reboot, got.reboot, line);
  expectSame("service flag", sent.serviceFlag, got.serviceFlag, line);
  expectSame("restart lookout", sent.restartLookout, got.restartLookout, line);
  expectSame("notification level", sent.notificationLevel, got.notificationLevel, line);
  expectSame("program timeout", sent.programTimeout, got.programTimeout, line);
  expectSame("action program", sent.actionProgram, got.actionProgram, line);
  expectSame("program", sent.program, got.program, line);
  // The line carries no flags of their own for the two programs: a non-empty text sets them, as /B: and /H:
  // do.
  return 0;
}
