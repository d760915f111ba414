// What the console client's tests share: a machine root whose cache file lies in it, the configuration
// read from lines, a fast fake clock for the client's waits, and numbered event texts.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "gateway/evcconfig.h"
#include "gateway/evctext.h"
#include "os/clock.h"
#include "testing/fixture.h"

namespace evctest {

// An event text of the gateway's form whose message names `n`; `size` pads the message to that many bytes
// of text (0: as short as it comes).
inline std::string event(int n, std::size_t size = 0) {
  evc::EventFields f;
  f.eventClass = "HV_TEST_EVENT";
  f.hostName = "mail1";
  f.message = "event " + std::to_string(n);
  std::string text = evc::eventText(f);
  if (size > text.size()) {
    f.message += std::string(size - text.size(), '.');
    text = evc::eventText(f);
  }
  return text;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClientTest : public hvtest::RootTest {
 protected:
  // The configuration of `lines`, with the cache file in the root unless the lines name one.
  void configure(const std::string& lines) {
    const bool path = lines.find("BufEvtPath=") != std::string::npos;
    evc::configuration().readText(lines + (path ? "" : "BufEvtPath=" + cache() + "\n"), nullptr);
  }
  std::string cache() const { return rootPath() + "/cache.dat"; }
  std::string cached() const { return slurp(cache()); }
  void writeCache(const std::string& bytes) const { std::ofstream(cache(), std::ios::binary) << bytes; }
  // Layer milliseconds passed on the fake clock since the test began.
  std::uint64_t elapsedMs() const { return os::clock::steadyMs() - start_; }

  os::clock::Fake clock_{{1700000000, 0}};
  std::uint64_t start_ = os::clock::steadyMs();
};

}  // namespace evctest
