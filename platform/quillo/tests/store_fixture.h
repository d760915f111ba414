// A machine root with a settings file and a data directory, the runtime started on it.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fixture.h"

namespace qtest {

class StoreTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    hvtest::RootTest::SetUp();
    ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    data_ = rootPath() + "/data";
    std::filesystem::create_directories(data_);
    ini_ = rootPath() + "/quillo.ini";
    std::ofstream(ini_) << "[Quillo]\nDirectory=" << data_
                        << "\nServerName=Alpha/Acme\nDbBusyTimeout=20000\n";
    ASSERT_EQ(qcRuntimeInit(ini_.c_str()), 0);
  }
  void TearDown() override {
    qcRuntimeTerm();
    hvtest::RootTest::TearDown();
  }

  QDBHANDLE createAndOpen(const char* name) {
    EXPECT_EQ(QSFDbCreate(name, 0xFF01, 0), 0);
    QDBHANDLE h = 0;
    EXPECT_EQ(QSFDbOpen(name, &h), 0);
    return h;
  }

  // A saved document with the given text items; returns its note id.
  QNOTEID addDoc(QDBHANDLE db, const std::vector<std::pair<std::string, std::string>>& texts) {
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteCreate(db, &n), 0);
    for (const auto& [k, v] : texts)
      EXPECT_EQ(QSFItemSetText(n, k.c_str(), v.data(), static_cast<uint16_t>(v.size())), 0);
    EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    QNOTEID id = 0;
    qcNoteHeaderGet(n, QHDR_ID, &id);
    QSFnoteClose(n);
    return id;
  }

  std::string text(QNOTEHANDLE n, const char* item) {
    char buf[1024];
    uint16_t len = QSFItemGetText(n, item, buf, sizeof buf);
    return std::string(buf, len);
  }

  std::string data_, ini_;
};

}  // namespace qtest
