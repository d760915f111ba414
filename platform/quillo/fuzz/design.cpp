// Design definitions: any text is refused with the field it names or checked whole; what is accepted applies
// to a database.
#include <quillo/nquillo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "os/testing.h"
#include "store/design.h"

namespace {
QDBHANDLE g_db = 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static os::testing::TempRoot root;  // HALVERN_ROOT, removed at exit
  std::string data = root.path() + "/data", ini = root.path() + "/quillo.ini";
  ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  if (::mkdir(data.c_str(), 0700) != 0) std::abort();
  std::ofstream(ini) << "[Quillo]\nDirectory=" << data << "\nServerName=Fuzz/Acme\n";
  if (qcRuntimeInit(ini.c_str()) != 0) std::abort();
  if (QSFDbCreate("fuzz.qsf", 0xFF01, 0) != 0 || QSFDbOpen("fuzz.qsf", &g_db) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string definition(reinterpret_cast<const char*>(data), size);
  std::string error;
  QSTATUS checked = quillo::store::checkDesign(definition, &error);
  if (checked != 0) {
    if (checked != QERR_BAD_ARG || error.empty()) std::abort();  // refused without saying why
    return 0;
  }
  error.clear();
  QSTATUS applied = quillo::store::applyDesign(g_db, definition, false, &error);
  if (applied == QERR_BAD_ARG) std::abort();  // accepted by the check, refused by the compiler
  return 0;
}
