// Small helpers of the Lookout's tests: a notification profile at a step, a file's text, counts in a text,
// and the documents of a form with chosen items, as a server test reads them.
#pragma once
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "os/env.h"
#include "serverinfo.h"
#include "testing/fixture.h"
#include "testing/quillo.h"

namespace lookouttest {
using hvtest::startFastClock;
// The databases a Lookout task reads in <data>/halvern, made from the setup's designs: the Lookout database
// (and its archive when `archive`) and the statistics database. False when one could not be made.
inline bool makeLookoutDatabases(const std::string& data, bool archive) {
  namespace qa = quillo::admin;
  std::filesystem::create_directories(data + "/halvern");
  const std::string lookout = hvtest::sourceFile("setup/designs/hvazl.json");
  return qa::CreateDatabase(data + "/halvern/hvazl.qsf", "HV Advanced Lookout", lookout) == 0 &&
         (!archive ||
          qa::CreateDatabase(data + "/halvern/hvazlbk.qsf", "HV Advanced Lookout", lookout) == 0) &&
         qa::CreateDatabase(data + "/halvern/hvstats.qsf", "HV Statistics",
                            hvtest::sourceFile("setup/designs/hvstats.json")) == 0;
}
// A notification program that appends its argument count, first argument, QUILLO_STATUS and QUILLO_SERVER
// as one line "n|arg|status|server" to `record`.
inline void writeRecorder(const std::string& script, const std::string& record) {
  std::ofstream(script)
      << "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$QUILLO_STATUS\" \"$QUILLO_SERVER\" >> '"
      << record << "'\n";
  ::chmod(script.c_str(), 0755);
}
inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Eight hex digits, as a dword of a hive text.
inline std::string hex(unsigned v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// The settings a Lookout task of the server tests reads: the logs and data directories, the task's log level
// and port, and loopback as the server's interface. A test adds its own sections after it.
inline std::string hubHive(const std::string& logs, const std::string& data, unsigned port) {
  const std::string h = "[Software\\Tarnwell\\Halvern\\";
  return h + "Brevant\\Logs]\n\"Logs Directory\"=\"" + logs + "\"\n" + h +
         "Brevant\\Quillo]\n\"Data Directory\"=\"" + data + "\"\n" + h +
         "Monitor\\HVAZL]\n\"Log Level\"=dword:00000003\n\"Port\"=dword:" + hex(port) + "\n" + h +
         "Brevant\\Network]\n\"Server NIC\"=\"127.0.0.1\"\n";
}
// The pieces of a reply split at sep; the empty piece after a trailing separator is dropped.
inline std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}
inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

// A document as its items' first texts (numbers as "%g"); "<none>" for an item it lacks.
struct Doc {
  QNOTEID id = 0;
  std::map<std::string, std::string> items;
  std::string operator[](const std::string& name) const {
    auto it = items.find(name);
    return it == items.end() ? "<none>" : it->second;
  }
};
inline std::vector<Doc> docsOfForm(const std::string& path, const std::string& form,
                                   const std::vector<const char*>& names) {
  std::vector<Doc> out;
  hvtest::forEachDoc(path, [&](QNOTEHANDLE n) {
    if (hvtest::itemText(n, "Form") != form) return;
    Doc d;
    qcNoteHeaderGet(n, QHDR_ID, &d.id);
    for (const char* name : names) {
      if (!hvtest::hasItem(n, name)) continue;
      double v = 0;
      if (QSFItemGetNumber(n, name, &v)) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v);
        d.items[name] = b;
      } else {
        d.items[name] = hvtest::itemText(n, name);
      }
    }
    out.push_back(d);
  });
  return out;
}

inline void addStep(CServerInfo& server, int step, bool busyUp, std::uint32_t channels = 0) {
  CNotificationProfile p("step " + std::to_string(step), static_cast<std::uint32_t>(100 + step));
  p.retries = step;
  p.busyUp = busyUp;
  p.channels = channels;
  server.AddNotificationProfile(&p);
}
}  // namespace lookouttest
