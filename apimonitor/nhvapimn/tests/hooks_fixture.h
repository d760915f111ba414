// The extension's hooks in the test's own process: the runtime started on a data directory of the root (with
// extension loading off), the entry of the extension called directly, and a consumer of the block asking for
// records as a statistic does.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "apimn_fixture.h"
#include "os/env.h"
#include "os/proc.h"
#include "os/text.h"
#include "process.h"
#include "testing/fixture.h"
#include "testing/hive.h"

namespace apimntest {
class HooksTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    hvtest::RootTest::SetUp();
    os::env::set("QUILLO_NO_EXTENSIONS", "1");
    ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    // Capitals in the directory: the records carry paths in lower case.
    data_ = rootPath() + "/Data";
    std::filesystem::create_directories(data_);
    writeSettings(rootPath(), 0, data_);
    std::string ini = hvtest::writeQuilloIni(rootPath(), {{"Directory", data_}, {"ServerName", kAlpha}});
    ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
    ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/Work.qsf", "Work", kWorkDesign), 0);
    prepare();
    ASSERT_FALSE(HasFatalFailure());
    consumer_ = std::make_unique<Consumer>();
    ASSERT_TRUE(consumer_->ok());
    enter(moduleName());
  }
  // Databases a fixture needs before the extension enters, and the program it runs the extension as.
  virtual void prepare() {}
  virtual const char* moduleName() { return nullptr; }
  void TearDown() override {
    hvapimn::Detach();
    consumer_.reset();
    qcRuntimeTerm();
    hvtest::RootTest::TearDown();
  }

  // The extension's entry as the extension manager calls it, optionally under another module name.
  void enter(const char* module = nullptr) {
    QSTATUS result = 1;
    ASSERT_TRUE(hvapimn::Open(&result)) << result;
    if (module) hvapimn::current()->hook->SetModuleName(module);
    ASSERT_EQ(hvapimn::Register(), 0);
  }
  hvapimn::Process& process() { return *hvapimn::current(); }
  Consumer& consumer() { return *consumer_; }
  std::vector<Record> take() { return consumer_->take(); }
  bool apimnLogged(const std::string& text) { return logged(rootPath(), "hvapimn.log", text); }
  static std::string module() { return os::proc::currentProgramName(); }

  std::string data_;
  std::unique_ptr<Consumer> consumer_;
};

// A page that cannot be read, for arguments a caller got wrong.
struct BadPage {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ~BadPage() { munmap(page, 4096); }
  std::uint64_t slot() const { return reinterpret_cast<std::uintptr_t>(page); }
};
}  // namespace apimntest
