// The version questions of the setup library on a machine whose server is configured but not running: the
// version comes from the settings, and the server cannot be asked.
#include <gtest/gtest.h>

#include "hvnsetup/hvnsetup.h"
#include "testing/quillo.h"

namespace {

class ServerDown : public hvtest::GroupwareRootTest {
 protected:
  ServerDown() {
    options_.start = hvtest::GroupwareOptions::Start::Nothing;
    options_.settings = {{"ServerBuild", "140"}};
  }
  void SetUp() override {
    GroupwareRootTest::SetUp();
    char error[kSetupErrorTextSize] = "";
    ASSERT_EQ(InitQuilloIni(ini_.c_str(), error), 0) << error;
  }
  void TearDown() override {
    TermQuilloIni();
    GroupwareRootTest::TearDown();
  }
};

TEST_F(ServerDown, TheVersionIsTheSettingsBuildAndAServerThatDoesNotAnswerIs102) {
  EXPECT_EQ(GetQuilloVersion(""), 45);  // build 140
  EXPECT_EQ(IsQuillo41(), 102);
  char out[256] = "";
  EXPECT_EQ(GetServerName("", out), 0);
  EXPECT_STREQ(out, "Alpha/Acme");
}

}  // namespace
