/*
 * Exercises opening, naming, switching and copying a CIQuilloDb, and reading back the fields of an
 * HVException. The fixture makes one database with a Version form and one without, so the reported
 * version, 2801 or 0, helps tell which is open. The cases turn on how the stored name and the open
 * handle stay in step: an equal name keeps the handle, and a failed open leaves the name as it
 * was.
 */
#include "hvnrt/IQuilloDb.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <cstdio>
#include <string>

#include "testing/nativeroot.h"

namespace {
const char* kVersioned = R"({"format": 1,
  "forms": [ { "name": "Version", "items": [ { "name": "Version", "type": "number", "formula": "2801" } ] } ]})";

class Databases : public nrttest::QuilloSessionTest {
 protected:
  void SetUp() override {
    nrttest::QuilloSessionTest::SetUp();
    // A fatal assertion in the base SetUp leaves that function alone, so without this check the
    // databases would be created on a failed setup.
    if (HasFatalFailure()) return;
    ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/versioned.qsf", "Versioned", kVersioned), 0);
    ASSERT_EQ(QSFDbCreate("plain.qsf", 0xFF01, 0), 0);
  }
};

TEST_F(Databases, EmptyPathLeavesItUnopenedUntilANameIsSet) {
  CIQuilloDb db(session_, "", "");
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(db.GetDatabaseName(), "");
  EXPECT_EQ(db.GetDatabaseVersion(), 0);
  EXPECT_EQ(db.GetQuilloSession(), &session_);
  CIQuilloDb fromNull(session_, static_cast<const char*>(nullptr), nullptr);
  EXPECT_FALSE(fromNull.IsOpen());
  db.SetDatabaseName("versioned.qsf", "");
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(db.GetDatabaseName(), "versioned.qsf");
  EXPECT_EQ(db.GetDatabaseVersion(), 2801);
}

TEST_F(Databases, WithoutAVersionFormTheVersionIsZero) {
  CIQuilloDb db(session_, "plain.qsf", "");
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(db.GetDatabaseVersion(), 0);
}

TEST_F(Databases, SamePathInOtherCaseDoesNotReopen) {
  CIQuilloDb db(session_, "versioned.qsf", "");
  QDBHANDLE before = db.GetHandle();
  db.SetDatabaseName("VERSIONED.QSF", "");
  // An equal handle shows that no second open took place; the name keeps its first letter case.
  EXPECT_EQ(db.GetHandle(), before);
  EXPECT_EQ(db.GetDatabaseName(), "versioned.qsf");
  db.SetDatabaseName("plain.qsf", "");
  EXPECT_NE(db.GetHandle(), 0u);
  EXPECT_EQ(db.GetDatabaseName(), "plain.qsf");
  EXPECT_EQ(db.GetDatabaseVersion(), 0);
}

TEST_F(Databases, FailedOpenKeepsTheOldNameSoItCanBeRetried) {
  CIQuilloDb db(session_, "", "");
  try {
    db.SetDatabaseName("later.qsf", "");
    ADD_FAILURE() << "no exception";
  } catch (OQSTATUS status) {
    EXPECT_EQ(status & 0x3FFF, QERR_NOEXIST);
  }
  // Had the failed name been stored, the retry below could pass for a repeated name and be
  // skipped.
  EXPECT_EQ(db.GetDatabaseName(), "");
  EXPECT_FALSE(db.IsOpen());
  ASSERT_EQ(QSFDbCreate("later.qsf", 0xFF01, 0), 0);
  db.SetDatabaseName("later.qsf", "");
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(db.GetDatabaseName(), "later.qsf");
}

TEST_F(Databases, NativePathIsTranslatedAndCopiesShareTheNameAndVersion) {
  ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/caf\xc3\xa9.qsf", "Cafe", kVersioned), 0);
  // The byte e9 is the accented e in Latin-1; the file was created under the UTF-8 form c3 a9, so
  // the path must be translated to be found.
  CIQuilloDb db(session_, "caf\xe9.qsf", "");
  ASSERT_TRUE(db.IsOpen());
  OQString path;
  db.GetFilepath(path);
  EXPECT_EQ(path.str(), "caf\xc3\xa9.qsf");
  CIQuilloDb copy(db);
  EXPECT_TRUE(copy.IsOpen());
  EXPECT_EQ(copy.GetDatabaseName(), db.GetDatabaseName());
  EXPECT_EQ(copy.GetDatabaseVersion(), 2801);
}

TEST(HVExceptionTest, FieldsAndParameterStatuses) {
  HVException e("ChangeACL", -20, "bad name");
  HVException copy(e);
  EXPECT_EQ(copy.getFunctionName(), "ChangeACL");
  EXPECT_EQ(copy.getStatusCode(), -20);
  EXPECT_EQ(copy.getMessage(), "bad name");
  HVException other("x", 0, "");
  other = e;
  EXPECT_EQ(other.getMessage(), "bad name");
  // Only -20 and -21 count here; -19 and -22 test both edges, 20 the sign.
  const struct {
    int status;
    int expected;
  } cases[] = {{-20, 1}, {-21, 1}, {-19, 0}, {-22, 0}, {0, 0}, {20, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(HVException("f", c.status, "m").parameterException(), c.expected) << c.status;
}
}  // namespace
