// One participant of the API Collection block in a process of its own, for the tests that need several:
//   apictrprog init                         attach, report the result and what the objects answer, leave
//   apictrprog consume                      take a consumer id, report it, hold it until stdin closes
//   apictrprog write <writer> <count> <min> <max>   add count records of writer, lengths min..max
//   apictrprog holdlock                     hold "APIControlLock" until stdin closes
//   apictrprog holdring [partition]         hold the ring's lock word until stdin closes
//   apictrprog wait                         attach nothing, live until stdin closes
//   apictrprog handover <rounds>            per round: attach, add "child<round>", hold the ring's lock
//                                           word ("held"); on the line "go" let it go and detach
//                                           ("detached"), and begin the next on the line "next"; then
//                                           live until stdin closes
// Each prints "ready" once it holds what it was asked to hold.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hvAPICtr/CHookCont.h"
#include "hvAPICtr/CSpool.h"
#include "hvrt/hvsyncg.h"
#include "os/shm.h"
#include "os/sync.h"
#include "record_pattern.h"

namespace {
void waitForStdinEnd() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

void say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

// One line of standard input; false at its end.
bool readLine(std::string& line) {
  line.clear();
  char c;
  while (::read(0, &c, 1) == 1) {
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

std::atomic<std::uint32_t>& ringWord(os::shm::Block& block) {
  return *reinterpret_cast<std::atomic<std::uint32_t>*>(&reinterpret_cast<APICtrHeader*>(block.data())->lock);
}

// The holder of a hand-over: it lets the lock go and leaves the block while the other side still judges
// the wait that it outlasted.
int handOver(int rounds) {
  for (int round = 0; round < rounds; ++round) {
    CHookCont table;
    CSpool ring;
    if (InitAPICtr(&table, &ring, 0) != 0) return 3;
    const std::string text = "child" + std::to_string(round);
    if (ring.addAPIdata(text.data(), static_cast<int>(text.size())) != spoolAdded) return 4;
    {
      os::shm::Block block;
      if (os::shm::Block::openExisting("API Collection0", block) != 0) return 5;
      if (os::sync::lockWord(ringWord(block), 5000000) != os::sync::WordLock::Taken) return 6;
      say("held");
      std::string line;
      if (!readLine(line) || line != "go") return 7;
      os::sync::unlockWord(ringWord(block));
    }
    TermAPICtr(&table, &ring);
    say("detached");
    std::string line;
    if (round + 1 < rounds && (!readLine(line) || line != "next")) return 8;
  }
  waitForStdinEnd();
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "wait") {
    say("ready");
    waitForStdinEnd();
    return 0;
  }
  if (role == "holdlock") {
    HVHANDLE lock = hvGlobalMutexCreate("APIControlLock");
    if (!lock || hvGlobalMutexBegin(lock, 5000) != 0) return 2;
    say("ready");
    waitForStdinEnd();
    hvGlobalMutexEnd(lock);
    hvGlobalMutexDestroy(lock);
    return 0;
  }
  if (role == "handover" && argc == 3) return handOver(std::atoi(argv[2]));
  CHookCont table;
  CSpool ring;
  const int partition = role == "holdring" && argc > 2 ? std::atoi(argv[2]) : 0;
  int r = InitAPICtr(&table, &ring, partition);
  if (role == "init") {
    const char rec[] =
        "5\x1E"
        "0";
    say("init " + std::to_string(r) + " run " + std::to_string(table.run(0, 5)) + " add " +
        std::to_string(ring.addAPIdata(rec, 3)) + " consumer " + (ring.getConsumerID() ? "1" : "0"));
    TermAPICtr(&table, &ring);
    return 0;
  }
  if (r != 0) {
    say("init " + std::to_string(r));
    return 3;
  }
  if (role == "holdring") {
    // As a writer would hold it between taking the word and letting it go.
    os::shm::Block block;
    if (os::shm::Block::openExisting("API Collection" + std::to_string(partition), block) != 0) return 5;
    auto& word =
        *reinterpret_cast<std::atomic<std::uint32_t>*>(&reinterpret_cast<APICtrHeader*>(block.data())->lock);
    if (os::sync::lockWord(word, 5000000) != os::sync::WordLock::Taken) return 6;
    say("ready");
    waitForStdinEnd();
    os::sync::unlockWord(word);
    TermAPICtr(&table, &ring);
    return 0;
  }
  if (role == "consume") {
    void* id = ring.getConsumerID();
    say("consumer " + std::to_string(reinterpret_cast<std::uintptr_t>(id)));
    say("ready");
    waitForStdinEnd();
    TermAPICtr(&table, &ring);
    return 0;
  }
  if (role == "write" && argc == 6) {
    int writer = std::atoi(argv[2]), count = std::atoi(argv[3]);
    int lo = std::atoi(argv[4]), hi = std::atoi(argv[5]);
    std::string text;
    int failed = 0;
    for (int seq = 0; seq < count; ++seq) {
      apictrtest::makeRecord(writer, seq, lo, hi, text);
      if (ring.addAPIdata(text.data(), static_cast<int>(text.size())) != spoolAdded) ++failed;
    }
    say("wrote " + std::to_string(count - failed));
    TermAPICtr(&table, &ring);
    return failed ? 4 : 0;
  }
  return 1;
}
