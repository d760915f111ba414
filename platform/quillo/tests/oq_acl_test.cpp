// Access lists and names through the object interface.
#include <gtest/gtest.h>
#include <quillo/ocppq801.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/fixture.h"

namespace {

class OQAcl : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    const std::string data = rootPath() + "/data";
    std::filesystem::create_directories(data);
    const std::string ini = rootPath() + "/quillo.ini";
    std::ofstream(ini) << "[Quillo]\nDirectory=" << data << "\nServerName=Alpha/Acme\n";
    ASSERT_EQ(session_.Initialize(801, 0, nullptr, 1, ini.c_str()), 0u);
    ASSERT_EQ(QSFDbCreate("acl.qsf", 0xFF01, 0), 0);
    ASSERT_EQ(session_.GetDatabase(db_, "acl.qsf"), 0u);
    ASSERT_EQ(db_.Open(), 0u);
  }
  void TearDown() override {
    db_.Close();
    session_.Term();
    RootTest::TearDown();
  }
  OQQuilloSession session_;
  OQDatabase db_;
};

TEST_F(OQAcl, NamesOfTheSession) {
  OQString s;
  ASSERT_EQ(session_.GetUserName(s), 0u);
  EXPECT_EQ(s.str(), "CN=Alpha/O=Acme");
  ASSERT_EQ(session_.CanonicalizeName("Jane Smith/Sales/Acme", s), 0u);
  EXPECT_EQ(s.str(), "CN=Jane Smith/OU=Sales/O=Acme");
  ASSERT_EQ(session_.AbbreviateName("CN=Jane Smith/OU=Sales/O=Acme", s), 0u);
  EXPECT_EQ(s.str(), "Jane Smith/Sales/Acme");
  EXPECT_EQ(session_.AbbreviateName("", s), OQSTATUS(QERR_BAD_NAME));
}

TEST_F(OQAcl, EntriesLevelsAndSave) {
  OQACL acl;
  ASSERT_EQ(db_.GetACL(acl), 0u);
  OQACLEntry e;
  ASSERT_EQ(acl.CreateEntry("CN=Jane Smith/O=Acme", OQACL_EDITOR, &e), 0u);
  EXPECT_EQ(e.GetAccessLevel(), OQACL_EDITOR);
  EXPECT_EQ(acl.CreateEntry("Jane Smith/Acme", OQACL_READER), OQSTATUS(QERR_ACL_EXISTS));
  ASSERT_EQ(acl.CreateEntry("Admins", OQACL_MANAGER, &e), 0u);
  ASSERT_EQ(e.SetUserType(OQACL_PERSON_GROUP), 0u);
  EXPECT_TRUE(e.IsGroup());

  OQACLLEVEL level = OQACL_NOACCESS;
  ASSERT_EQ(acl.GetAccessLevel("jane smith/acme", level), 0u);  // another form of the same name
  EXPECT_EQ(level, OQACL_EDITOR);
  EXPECT_EQ(acl.GetAccessLevel("Nobody/Acme", level), OQSTATUS(QERR_ACL_NOT_FOUND));

  OQACLEntryArray all;
  ASSERT_EQ(acl.GetEntries(OQACL_NOACCESS, all), 0u);
  ASSERT_GE(all.GetCount(), 3u);
  OQString first;
  all[0].GetName(first);
  EXPECT_EQ(first.str(), "-Default-");
  OQACLEntryArray high;
  ASSERT_EQ(acl.GetEntries(OQACL_EDITOR, high), 0u);
  for (DWORD i = 0; i < high.GetCount(); ++i) EXPECT_GE(high[i].GetAccessLevel(), OQACL_EDITOR);

  ASSERT_EQ(acl.GetEntry("Jane Smith/Acme", e), 0u);
  ASSERT_EQ(e.SetAccessLevel(OQACL_READER), 0u);
  ASSERT_EQ(acl.Save(), 0u);

  // A fresh read sees what was stored.
  OQACL again;
  ASSERT_EQ(db_.GetACL(again), 0u);
  ASSERT_EQ(again.GetAccessLevel("CN=Jane Smith/O=Acme", level), 0u);
  EXPECT_EQ(level, OQACL_READER);
  ASSERT_EQ(again.GetEntry("Admins", e), 0u);
  EXPECT_EQ(e.GetUserType(), OQACL_PERSON_GROUP);
  ASSERT_EQ(again.DeleteEntry("Jane Smith/Acme"), 0u);
  ASSERT_EQ(again.Save(), 0u);
  OQACL third;
  ASSERT_EQ(db_.GetACL(third), 0u);
  EXPECT_EQ(third.GetAccessLevel("Jane Smith/Acme", level), OQSTATUS(QERR_ACL_NOT_FOUND));
}

TEST_F(OQAcl, ListOutlivesItsDatabaseObjectAndUnboundFails) {
  OQACL acl;
  ASSERT_EQ(db_.GetACL(acl), 0u);
  db_.Close();
  OQACLLEVEL level;
  EXPECT_EQ(acl.GetAccessLevel("-Default-", level), 0u);
  EXPECT_EQ(acl.Save(), 0u);
  OQACL unbound;
  EXPECT_EQ(unbound.GetAccessLevel("x", level), OQ_ERR_NOT_BOUND);
  EXPECT_EQ(db_.GetACL(acl), OQ_ERR_NOT_OPEN);
  ASSERT_EQ(QSFDbCreate("noacl.qsf", 0xFF01, QDBCREATE_NOACL), 0);
  OQDatabase plain;
  ASSERT_EQ(session_.GetDatabase(plain, "noacl.qsf"), 0u);
  ASSERT_EQ(plain.Open(), 0u);
  EXPECT_EQ(plain.GetACL(acl), OQSTATUS(QERR_NOT_RECORDED));
}

}  // namespace
