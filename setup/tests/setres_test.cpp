// The resource library as the setup engine loads it: by name, every resource found by its id.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "os/dl.h"
#include "setres/setres.h"

TEST(SetRes, EveryResourceIsFoundByItsIdFromTheLoadedLibrary) {
  os::dl::Library lib;
  ASSERT_EQ(os::dl::Library::load("_setres.dll", lib), 0u) << lib.loadError();
  std::size_t count = 0;
  const setres::Resource* all = setres::resources(&count);
  ASSERT_GE(count, 15u);
  std::set<std::uint16_t> ids;
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(ids.insert(all[i].id).second) << all[i].name;
    EXPECT_EQ(setres::find(all[i].id), &all[i]) << all[i].name;
    EXPECT_NE(std::string(all[i].text), "");
  }
  EXPECT_EQ(setres::find(setres::kDlgWelcome)->kind, setres::Kind::Dialog);
  EXPECT_EQ(setres::find(0), nullptr);
  EXPECT_EQ(setres::find(12000), nullptr);
}
