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
#include "testing/addressbook.h"
#include "testing/fixture.h"
#include "testing/hive.h"

namespace nrttest {

// Texts in both sets: the native one (ISO-8859-1) and its UTF-8 form as the platform keeps it.
inline constexpr const char* kNativeName = "Gr\xfc\xdf";  // "Gruss" with u-umlaut and sharp s
inline constexpr const char* kPlatformName = "Gr\xc3\xbc\xc3\x9f";

// The root alone: settings of the suite (no partition, a logs directory, the platform data directory) and a
// quillo.ini in the data directory, the platform runtime not started.
class QuilloRoot : public hvtest::RootTest {
 protected:
  void SetUp() override {
    hvtest::RootTest::SetUp();
    // The native set is settled once per process, before the platform runtime first translates.
    os::env::set("QUILLO_NATIVE_CHARSET", "ISO-8859-1");
    os::env::set("QUILLO_NO_EXTENSIONS", "1");
    os::env::set("HVQUILLOPARTITION", "0");
    data_ = rootPath() + "/data";
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    ASSERT_EQ(SetParamStringEx("Logs Directory", logs_.c_str(), "Logs", 4), 1);
    std::vector<std::pair<std::string, std::string>> vars = {{"Directory", data_},
                                                             {"ServerName", "CN=Alpha/O=Acme"}};
    vars.insert(vars.end(), extraSettings_.begin(), extraSettings_.end());
    ini_ = hvtest::writeQuilloIni(data_, vars);
    ASSERT_FALSE(ini_.empty());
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

  // Every entry of the server log (log.qsf), as the platform keeps them.
  static std::vector<std::string> serverLog() {
    std::vector<std::string> out;
    QDBHANDLE db = 0;
    if (QSFDbOpen("log.qsf", &db)) return out;
    const char* f = "SELECT Form = \"Events\"";
    QMEMHANDLE h = 0;
    uint16_t flen = 0, line = 0, col = 0, off = 0, len = 0;
    QSTATUS err = 0;
    std::vector<QNOTEID> ids;
    if (QSFFormulaCompile(nullptr, 0, f, static_cast<uint16_t>(std::strlen(f)), &h, &flen, &err, &line, &col,
                          &off, &len) == 0) {
      auto collect = [](void* ctx, const QSEARCHMATCH* m, const void*) -> QSTATUS {
        static_cast<std::vector<QNOTEID>*>(ctx)->push_back(m->noteId);
        return 0;
      };
      QSFSearch(db, h, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, collect, &ids, nullptr);
      qcMemFree(h);
    }
    for (QNOTEID id : ids) {
      QNOTEHANDLE n = 0;
      if (QSFNoteOpen(db, id, 0, &n)) continue;
      uint16_t count = QSFItemGetTextListEntries(n, "EventList");
      for (uint16_t i = 0; i < count; ++i) {
        char buf[2048];
        uint16_t l = QSFItemGetTextListEntry(n, "EventList", i, buf, sizeof buf);
        out.emplace_back(buf, l);
      }
      QSFnoteClose(n);
    }
    QSFDbClose(db);
    return out;
  }

  std::string data_, logs_, ini_;
  std::vector<std::pair<std::string, std::string>> extraSettings_;
};

class QuilloTest : public QuilloRoot {
 protected:
  void SetUp() override {
    QuilloRoot::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(qcRuntimeInit(ini_.c_str()), 0);
    started_ = true;
  }
  void TearDown() override {
    if (started_) qcRuntimeTerm();
    hvtest::RootTest::TearDown();
  }

  QDBHANDLE createAndOpen(const char* name) {
    EXPECT_EQ(QSFDbCreate(name, 0xFF01, 0), 0);
    QDBHANDLE h = 0;
    EXPECT_EQ(QSFDbOpen(name, &h), 0);
    return h;
  }

  // The raw platform text of an item.
  static std::string platformText(QNOTEHANDLE n, const char* item) {
    std::string buf(65535, '\0');
    uint16_t len = QSFItemGetText(n, item, buf.data(), 65535);
    return buf.substr(0, len);
  }

  bool started_ = false;
};

// The root with a session of the object interface opened on its settings file, which starts the platform
// runtime; with sharedBook_ set before SetUp, the shared test address book is built as names.qsf.
class QuilloSessionTest : public QuilloRoot {
 protected:
  void SetUp() override {
    QuilloRoot::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(session_.Initialize(801, 0, nullptr, 1, ini_.c_str()), 0u);
    if (sharedBook_) {
      ASSERT_EQ(hvtest::addressbook::Build(data_ + "/names.qsf"), 0);
    }
  }
  void TearDown() override {
    session_.Term();
    QuilloRoot::TearDown();
  }

  OQQuilloSession session_;
  bool sharedBook_ = false;
};

}  // namespace nrttest
