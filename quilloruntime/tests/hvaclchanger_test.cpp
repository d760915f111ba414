/*
 * Runs HVAclChanger on a new database and compares the whole access list before and after. The
 * change helper captures what the changer prints, and stored reads the list back through a
 * separate database object, so only saved changes show. A name already in the list has its entry
 * changed, and any other name gets a new one. A database that cannot be opened gives a returned
 * status, while a failed add or change throws HVException.
 */
#include "hvnrt/hvaclchanger.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hvnrt/IQuilloDb.h"
#include "testing/nativeroot.h"

namespace {
const char* kDb = "acl.qsf";
const char* kZed = "CN=Zed Zimmer/O=Acme";
// One past the highest level, still a value the enumeration can hold.
const OQACLLEVEL kBeyondManager = static_cast<OQACLLEVEL>(OQACL_MANAGER + 1);

struct Entry {
  std::string name;
  OQACLLEVEL level;
  OQACLUSERTYPE type;
  // Compares name, level and type, so comparing two vectors also checks the number and order of
  // entries.
  bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.name << " " << e.level << " " << e.type;
}

class AclChanger : public nrttest::QuilloSessionTest {
 protected:
  void SetUp() override {
    nrttest::QuilloSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(QSFDbCreate(kDb, 0xFF01, 0), 0);
  }
  void TearDown() override {
    // A test may end with throw-all still on; it is switched off before the base class closes the
    // session.
    OQSetThrowAllErrorsGlobal(0);
    nrttest::QuilloSessionTest::TearDown();
  }

  // The access list as stored, read back on a database object of its own.
  std::vector<Entry> stored() {
    OQDatabase db;
    OQACL acl;
    OQACLEntryArray all;
    // EXPECT, not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(session_.GetDatabase(db, kDb), 0u);
    EXPECT_EQ(db.Open(), 0u);
    EXPECT_EQ(db.GetACL(acl), 0u);
    // Starting at no access also returns entries at that level, which the "lowered" case needs.
    EXPECT_EQ(acl.GetEntries(OQACL_NOACCESS, all), 0u);
    std::vector<Entry> out;
    for (DWORD i = 0; i < all.GetCount(); ++i) {
      OQString name;
      all[i].GetName(name);
      out.push_back({name.str(), all[i].GetAccessLevel(), all[i].GetUserType()});
    }
    return out;
  }

  // Runs the changer with its standard output captured.
  std::uint32_t change(const char* path, const char* name, OQACLUSERTYPE type, OQACLLEVEL level,
                       std::string& output) {
    testing::internal::CaptureStdout();
    std::uint32_t rc = 0;
    try {
      rc = HVAclChanger(session_, path, name, type, level);
    } catch (...) {
      // The capture has to end on this path too, since gtest allows only one at a time and the
      // next call starts another.
      output = testing::internal::GetCapturedStdout();
      throw;
    }
    output = testing::internal::GetCapturedStdout();
    return rc;
  }
};

TEST_F(AclChanger, SecondOfThreeEntriesChangedWritesTheProgressDots) {
  std::vector<Entry> before = stored();
  ASSERT_EQ(before.size(), 2u);  // "-Default-" and the creator
  ASSERT_EQ(quillo::admin::SetAcl(kDb, kZed, OQACL_READER, OQACL_PERSON), 0);
  before = stored();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(before[0].name, "-Default-");

  std::string out;
  EXPECT_EQ(change(kDb, before[1].name.c_str(), OQACL_SERVER, OQACL_EDITOR, out), 0u);
  // Nine dots in all. The first three are printed before the database is open, as the missing.qsf
  // test shows.
  EXPECT_EQ(out,
            "\n\nWorking......"
            "..."
            "\n\nACL Changed successfully\n");
  // The expected list is the old one with a single entry edited, so the comparison also proves
  // that the other two and the order are untouched.
  before[1].level = OQACL_EDITOR;
  before[1].type = OQACL_SERVER;
  EXPECT_EQ(stored(), before);
}

TEST_F(AclChanger, ExistingNameKeepsOneEntryWithLevelAndTypeReplaced) {
  struct Case {
    const char* label;
    OQACLLEVEL fromLevel;
    OQACLUSERTYPE fromType;
    const char* requested;  // the name as the caller writes it
    OQACLLEVEL level;
    OQACLUSERTYPE type;
  };
  const Case cases[] = {
      {"raised", OQACL_READER, OQACL_PERSON, kZed, OQACL_MANAGER, OQACL_PERSON},
      {"lowered", OQACL_MANAGER, OQACL_PERSON, kZed, OQACL_NOACCESS, OQACL_UNKNOWN},
      {"type only", OQACL_AUTHOR, OQACL_PERSON, kZed, OQACL_AUTHOR, OQACL_PERSON_GROUP},
      {"other letter case", OQACL_EDITOR, OQACL_SERVER, "cn=zed zimmer/o=ACME", OQACL_DEPOSITOR,
       OQACL_SERVER},
      // The list holds the canonical form; the command names the person as people write it.
      {"abbreviated form", OQACL_READER, OQACL_PERSON, "Zed Zimmer/Acme", OQACL_EDITOR, OQACL_PERSON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Puts the entry back to the case's starting state, so no case depends on the one before.
    ASSERT_EQ(quillo::admin::SetAcl(kDb, kZed, c.fromLevel, c.fromType), 0);
    std::vector<Entry> expected = stored();
    // The expected name stays in canonical form even when the request is "Zed Zimmer/Acme" or in
    // another letter case. No access is stored as a level and does not remove the entry.
    for (Entry& e : expected)
      if (e.name == kZed) e = {kZed, c.level, c.type};
    std::string out;
    EXPECT_EQ(change(kDb, c.requested, c.type, c.level, out), 0u);
    EXPECT_EQ(stored(), expected);
    EXPECT_NE(out.find("\nACL Changed successfully\n"), std::string::npos);
  }
}

TEST_F(AclChanger, NewNameGetsItsOwnEntryAndTheOthersStay) {
  std::vector<Entry> expected = stored();
  std::string out;
  EXPECT_EQ(change(kDb, "Staff", OQACL_PERSON_GROUP, OQACL_AUTHOR, out), 0u);
  // Two entries visited before the new one is added.
  EXPECT_EQ(out,
            "\n\nWorking......"
            ".."
            ".\n\nACL Changed successfully\n");
  std::vector<Entry> now = stored();
  ASSERT_EQ(now.size(), expected.size() + 1);
  expected.push_back({"Staff", OQACL_AUTHOR, OQACL_PERSON_GROUP});
  // "-Default-" stays first and the rest follow the platform's own string order, so only the part
  // after it is sorted.
  std::sort(expected.begin() + 1, expected.end(),
            [](const Entry& a, const Entry& b) { return OQStringCompare(a.name, b.name, 0) < 0; });
  EXPECT_EQ(now, expected);
}

TEST_F(AclChanger, NativeNameIsStoredInThePlatformSet) {
  std::string native = std::string("CN=") + nrttest::kNativeName + "/O=Acme";
  std::string out;
  EXPECT_EQ(change(kDb, native.c_str(), OQACL_PERSON, OQACL_READER, out), 0u);
  std::vector<Entry> now = stored();
  Entry want{std::string("CN=") + nrttest::kPlatformName + "/O=Acme", OQACL_READER, OQACL_PERSON};
  EXPECT_NE(std::find(now.begin(), now.end(), want), now.end());
  // The same native name again finds that entry instead of adding a second.
  EXPECT_EQ(change(kDb, native.c_str(), OQACL_PERSON, OQACL_MANAGER, out), 0u);
  want.level = OQACL_MANAGER;
  // An unchanged size rules out a second entry under the same name.
  EXPECT_EQ(stored().size(), now.size());
  now = stored();
  EXPECT_NE(std::find(now.begin(), now.end(), want), now.end());
}

TEST_F(AclChanger, DatabaseThatCannotBeOpenedReturnsItsStatus) {
  for (BOOL throwAll : {0, 1}) {
    SCOPED_TRACE(throwAll);
    // Even with throw-all on, the failed open must come back as a return value and leave the
    // exception log empty.
    OQSetThrowAllErrorsGlobal(throwAll);
    std::string out;
    EXPECT_EQ(change("missing.qsf", kZed, OQACL_PERSON, OQACL_READER, out), std::uint32_t{QERR_NOEXIST});
    EXPECT_EQ(out, "\n\nWorking...");
    EXPECT_EQ(readLog("hvexcept.log"), "");
  }
}

TEST_F(AclChanger, FailedStepThrowsItsNameAndPlatformText) {
  struct Case {
    const char* label;
    const char* name;
    OQACLLEVEL level;
    const char* step;
    std::uint32_t status;
  };
  // The name decides which step fails: Zed is not in this list, so the bad level reaches
  // AddACLEntry, while "-Default-" takes it to ChangeACLEntry.
  const Case cases[] = {
      {"empty name added", "", OQACL_READER, "AddACLEntry", QERR_BAD_NAME},
      {"new name, level out of range", kZed, kBeyondManager, "AddACLEntry", QERR_BAD_ARG},
      {"existing name, level out of range", "-Default-", kBeyondManager, "ChangeACLEntry", QERR_BAD_ARG},
  };
  const std::vector<Entry> before = stored();
  // Runs on over both modes because the log is never cleared between cases: 2 after the first, 12
  // after the sixth.
  int logged = 0;
  for (BOOL throwAll : {0, 1}) {
    OQSetThrowAllErrorsGlobal(throwAll);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (throwAll ? ", throw-all" : ""));
      std::string out;
      try {
        change(kDb, c.name, OQACL_PERSON, c.level, out);
        ADD_FAILURE() << "no exception";
      } catch (const HVException& e) {
        EXPECT_EQ(e.getFunctionName(), c.step);
        EXPECT_EQ(e.getStatusCode(), static_cast<std::int32_t>(c.status));
        char text[512] = "";
        // The expected wording comes from the platform itself; the check that it is not empty
        // keeps two empty texts from passing as equal.
        OQGetErrorMessageText(c.status, text, sizeof text, 0);
        EXPECT_STRNE(text, "");
        EXPECT_EQ(e.getMessage(), text);
      }
      EXPECT_EQ(out.find("ACL Changed successfully"), std::string::npos);
      // One snapshot serves all six runs, since a failed step must leave the stored list as it
      // was.
      EXPECT_EQ(stored(), before);
      // Recorded in the step and again on the way out.
      logged += 2;
      EXPECT_EQ(occurrences(readLog("hvexcept.log"), "File: hvaclchanger.cpp"), logged);
    }
  }
}

}  // namespace
