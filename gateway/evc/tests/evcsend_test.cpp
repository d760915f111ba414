// The console's command-line sender evcsend, run as the gateway's secure mode runs it: its words become the
// event text of the normal mode at the console peer, an event no server takes goes to the cache, and words or
// a configuration that do not fit end it with their codes.
#include <fstream>

#include "evctest.h"
#include "os/proc.h"
#include "testing/evcpeer.h"

namespace {

class Evcsend : public evctest::ClientTest {
 protected:
  // Runs evcsend (from the build's programs) with `args`; its exit code, -1 when it did not run.
  int run(const std::vector<std::string>& args) {
    const std::optional<std::string> program = os::proc::findProgram(evc::kSenderProgram);
    if (!program) return -1;
    std::vector<std::string> argv{*program};
    argv.insert(argv.end(), args.begin(), args.end());
    os::proc::StartOptions o;
    o.mode = os::proc::StartOptions::Mode::Wait;
    o.searchPath = false;
    int code = -1;
    return os::proc::start(argv, o, nullptr, &code) == os::err::kOk ? code : -1;
  }
  std::string writeConfig(const std::string& lines) {
    const std::string path = rootPath() + "/evc.conf";
    std::ofstream(path) << lines << "BufEvtPath=" << cache() << "\n";
    return path;
  }
  static evc::EventFields fields() {
    evc::EventFields f;
    f.eventClass = "HV_FILE_EVENT";
    f.subSource = "Monitor";
    f.hostName = "mail1";
    f.status = "OPEN";
    f.severity = "MINOR";
    f.message = "say \"hi\" & leave; now";
    f.slots = "file='/data/a b.qsf';\napplication='qserver';\n";
    return f;
  }
};

TEST_F(Evcsend, ItsWordsArriveAsTheTextOfTheNormalMode) {
  hvtest::EventConsolePeer peer;
  const std::string config =
      writeConfig("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) + "\n");
  ASSERT_EQ(run(evc::senderArguments(config, fields())), 0);
  ASSERT_EQ(run(evc::senderArguments(config, evc::EventFields{})), 0);
  EXPECT_EQ(peer.waitFor(2), (std::vector<std::string>{evc::eventText(fields()), evc::eventText({})}));
}

TEST_F(Evcsend, AnEventNoServerTakesIsCached) {
  hvtest::EventConsolePeer peer;
  peer.refuse();
  const std::string config =
      writeConfig("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) + "\n");
  ASSERT_EQ(run(evc::senderArguments(config, fields())), 0);
  EXPECT_EQ(cached(), evc::eventText(fields()));
  const std::string off = writeConfig("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(peer.port()) +
                                      "\nBufferEvents=no\n");
  EXPECT_EQ(run(evc::senderArguments(off, fields())), 1);
}

TEST_F(Evcsend, WordsOrAConfigurationThatDoNotFit) {
  EXPECT_EQ(run({"-f", writeConfig("ServerLocation=127.0.0.1\n"), "HV_FILE_EVENT"}), 2);
  EXPECT_EQ(run({"-f", rootPath() + "/missing.conf", "HV_FILE_EVENT", "Halvern"}), 1);
  EXPECT_EQ(run({"-f", writeConfig("ServerLocation=no.such.host.invalid\n"), "HV_FILE_EVENT", "Halvern"}), 1);
}

}  // namespace
