// A machine root with a settings file and a data directory, the platform runtime started on it, and the
// native character set forced to ISO-8859-1 so that a text that skips translation shows.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hvrt/hvparam.h"
#include "os/env.h"
#include "testing/quillo.h"

namespace nrttest {

// Texts in both sets: the native one (ISO-8859-1) and its UTF-8 form as the platform keeps it.
inline constexpr const char* kNativeName = "Gr\xfc\xdf";  // "Gruss" with u-umlaut and sharp s
inline constexpr const char* kPlatformName = "Gr\xc3\xbc\xc3\x9f";

// The root alone: settings of the suite (no partition, a logs directory, the platform data directory) and a
// quillo.ini in the data directory, the platform runtime not started. Set extraSettings_ (further variables
// of quillo.ini) and sharedBook_ (the shared test address book as names.qsf) before SetUp.
class QuilloRoot : public hvtest::GroupwareRootTest {
 protected:
  QuilloRoot() {
    options_.start = hvtest::GroupwareOptions::Start::Nothing;
    options_.server = "CN=Alpha/O=Acme";
    options_.iniInData = true;
  }
  void SetUp() override {
    options_.settings = extraSettings_;
    options_.sharedBook = sharedBook_;
    hvtest::GroupwareRootTest::SetUp();
  }
  void prepareRoot() override {
    // The native set is settled once per process, before the platform runtime first translates.
    os::env::set("QUILLO_NATIVE_CHARSET", "ISO-8859-1");
    os::env::set("HVQUILLOPARTITION", "0");
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    ASSERT_EQ(SetParamStringEx("Logs Directory", logs_.c_str(), "Logs", 4), 1);
  }

  // The whole of a log file of the logs directory ("" when absent).
  std::string readLog(const std::string& name) const {
    std::ifstream in(logs_ + "/" + name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
  }

  std::string logs_;
  hvtest::Settings extraSettings_;
  bool sharedBook_ = false;
};

class QuilloTest : public QuilloRoot {
 protected:
  QuilloTest() { options_.start = hvtest::GroupwareOptions::Start::Runtime; }

  // The raw platform text of an item.
  static std::string platformText(QNOTEHANDLE n, const char* item) { return hvtest::itemText(n, item); }

  static std::vector<std::string> serverLog() { return hvtest::serverLog(); }
};

// The root with a session of the object interface opened on its settings file, which starts the platform
// runtime.
class QuilloSessionTest : public QuilloRoot {
 protected:
  QuilloSessionTest() { options_.start = hvtest::GroupwareOptions::Start::Session; }
};

}  // namespace nrttest
