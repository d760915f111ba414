#include <gtest/gtest.h>

#include "os/dl.h"
#include "os/err.h"

namespace dl = os::dl;

TEST(Dl, MapName) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"hvrt.dll", "libhvrt.so"},
               {"HVSTATG.DLL", "libHVSTATG.so"},
               {"x", "libx.so"},
               {"libx.so.1", "libx.so.1"},
               {"/opt/lib/hvsetup.dll", "/opt/lib/libhvsetup.so"}};
  for (const auto& c : cases) EXPECT_EQ(dl::mapName(c.in), c.want) << c.in;
}

TEST(Dl, LoadSymbolUnload) {
  // The layer's own library lies in $HALVERN_LIB; the upper-case name finds it case-insensitively.
  dl::Library lib;
  ASSERT_EQ(dl::Library::load("PLATFORM_OS.DLL", lib), 0u) << lib.loadError();
  EXPECT_TRUE(lib.loaded());
  EXPECT_NE(lib.symbol("_ZN2os3err4lastEv"), nullptr);
  EXPECT_EQ(lib.symbol("no_such_symbol"), nullptr);
  EXPECT_EQ(os::err::last(), os::err::kSymbolNotFound);
  EXPECT_FALSE(lib.unload());  // this test program links it, so it stays
  EXPECT_FALSE(lib.loaded());

  dl::Library none;
  EXPECT_EQ(dl::Library::load("nosuchlibrary.dll", none), os::err::kNotFound);
  EXPECT_FALSE(none.loadError().empty());
  EXPECT_FALSE(none.loaded());
}
