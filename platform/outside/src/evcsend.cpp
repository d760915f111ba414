// evcsend [-f config file] [-m message] [-r severity] [name=value ...] class source: the event console's
// command-line sender, which the gateway starts for each event in its secure mode. Builds the event text the
// gateway's normal mode builds from the same fields and puts it through the console client, which sends it
// or keeps it in its cache file. Exit code 0 when the event was sent, kept or filtered out; 1 when it could
// not be; 2 for arguments that do not fit.
#include <cstdio>
#include <string>
#include <vector>

#include "gateway/evcclient.h"
#include "gateway/evcconfig.h"
#include "gateway/evctext.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const std::optional<evc::SenderCall> call = evc::readSenderArguments(args, error);
  if (!call) {
    std::fprintf(stderr,
                 "evcsend: %s\nusage: evcsend [-f config file] [-m message] [-r severity] [name=value ...] "
                 "class source\n",
                 error.c_str());
    return 2;
  }
  const char* config = call->configFile ? call->configFile->c_str() : nullptr;
  if (evc::configuration().read(config) != evc::Configuration::kRead) {
    std::fprintf(stderr, "evcsend: cannot read the configuration %s\n",
                 config ? config : evc::kDefaultConfigFile);
    return 1;
  }
  std::unique_ptr<evc::Handle> handle = evc::Handle::create(nullptr, 0, 0, evc::Mode::FromConfiguration);
  if (!handle) {
    std::fprintf(stderr, "evcsend: %s\n", evc::errorText(evc::lastError()).c_str());
    return 1;
  }
  const long r = handle->put(evc::eventText(evc::cleaned(call->fields)));
  if (r < 0) {
    std::fprintf(stderr, "evcsend: event not sent (%s)\n", evc::errorText(evc::lastError()).c_str());
    return 1;
  }
  evc::closeHandle(std::move(handle));
  return 0;
}
