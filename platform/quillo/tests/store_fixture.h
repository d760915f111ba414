// A machine root with a settings file and a data directory (server Alpha/Acme), the runtime started on it.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>

#include <string>

#include "testing/quillo.h"

namespace qtest {

class StoreTest : public hvtest::GroupwareRootTest {
 protected:
  StoreTest() { options_.settings = {{"DbBusyTimeout", "20000"}}; }

  static std::string text(QNOTEHANDLE n, const char* item) { return hvtest::itemText(n, item); }
};

}  // namespace qtest
