// The scratch installation of the statistics benchmarks: a directory of its own under /tmp with its own root
// (so that its shared blocks and mutexes are its own), a data directory holding halvern/, and a settings
// file naming the server Alpha/Acme, on which the session is initialised. Aborts when any of it fails.
#pragma once
#include <quillo/ocppq801.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace statbench {
// The directory's path; prefix names it under /tmp.
inline std::string makeScratch(const std::string& prefix, OQQuilloSession& session) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  const std::string dir = tmpl;
  setenv("HALVERN_ROOT", (dir + "/root").c_str(), 1);
  setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  std::filesystem::create_directories(dir + "/data/halvern");
  std::filesystem::create_directories(dir + "/root");
  std::ofstream(dir + "/quillo.ini") << "[Quillo]\nDirectory=" << dir << "/data\nServerName=Alpha/Acme\n";
  if (session.Initialize(801, 0, nullptr, 1, (dir + "/quillo.ini").c_str())) std::abort();
  return dir;
}
}  // namespace statbench
