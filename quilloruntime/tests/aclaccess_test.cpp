// Entries written by the access-list changer, read back as access types through the group lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hvnrt/hvaclchanger.h"
#include "hvnrt/hvgroup.h"
#include "testing/addressbook.h"
#include "testing/nativeroot.h"

namespace {
namespace ab = hvtest::addressbook;
const char* kDb = "projects.qsf";

class AclAccess : public nrttest::QuilloSessionTest {
 protected:
  void SetUp() override {
    sharedBook_ = true;
    nrttest::QuilloSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(QSFDbCreate(kDb, 0xFF01, 0), 0);
    // Without this the default entry (manager on a new database) would answer for everyone.
    ASSERT_EQ(change("-Default-", OQACL_UNKNOWN, OQACL_NOACCESS), 0u);
  }

  std::uint32_t change(const char* name, OQACLUSERTYPE type, OQACLLEVEL level) {
    testing::internal::CaptureStdout();
    std::uint32_t rc = HVAclChanger(session_, kDb, name, type, level);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nACL Changed successfully\n"), std::string::npos) << out;
    return rc;
  }

  // The access type of Ann, asked with her canonical name on a fresh database object.
  ACCESS_TYPE annAccess() {
    OQDatabase db;
    EXPECT_EQ(session_.GetDatabase(db, kDb), 0u);
    std::vector<std::string> names = {ab::kAnn};
    ACCESS_TYPE type = HV_ACCESS_MANAGER;
    std::string error;
    EXPECT_EQ(hvGetAccessLevel(db, names, type, error), 1) << error;
    EXPECT_FALSE(db.IsOpen());
    return type;
  }
};

TEST_F(AclAccess, PersonAddedAsReaderThenChangedToEditor) {
  ASSERT_EQ(change(ab::kAnn, OQACL_PERSON, OQACL_READER), 0u);
  EXPECT_EQ(annAccess(), HV_ACCESS_READER);
  ASSERT_EQ(change(ab::kAnn, OQACL_PERSON, OQACL_EDITOR), 0u);
  EXPECT_EQ(annAccess(), HV_ACCESS_AUTHOR);
}

TEST_F(AclAccess, ManagerGroupGrantsItsNestedMembers) {
  // Ann is a member of Admins, which sits in Staff, which sits in Everyone; she has no entry of her own.
  EXPECT_EQ(annAccess(), HV_ACCESS_NONE);
  ASSERT_EQ(change(ab::kEveryone, OQACL_PERSON_GROUP, OQACL_MANAGER), 0u);
  EXPECT_EQ(annAccess(), HV_ACCESS_MANAGER);
}

}  // namespace
