// Name matching against lists with nested groups, and access levels read from a database's access list.
#include "hvnrt/hvgroup.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <string>
#include <vector>

#include "testing/addressbook.h"
#include "testing/nativeroot.h"

namespace {
namespace qa = quillo::admin;

// Groups of their own (no people, so no password digests): a member list with look-alike names, nesting
// through a loop, a group named with an asterisk, one whose name needs translating, one of bare names.
class Matching : public nrttest::QuilloTest {
 protected:
  void SetUp() override {
    nrttest::QuilloTest::SetUp();
    if (HasFatalFailure()) return;
    std::string names = data_ + "/names.qsf";
    ASSERT_EQ(qa::CreateDatabase(names, "Names", "names"), 0);
    const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        {"Sales Team", {"CN=John Smith/OU=Sales/O=Acme", "John Smithers/Acme", "Inner"}},
        {"Inner", {"CN=Mia Moss/O=Acme", "Loop"}},
        {"Loop", {"Inner", "Loop", "CN=Lee Loop/O=Acme"}},
        {"*/Acme", {"CN=Star Member/O=Acme"}},
        {"Flat Names", {"John Smith"}},
        {"Other Org", {"CN=Ann Archer/O=Other"}},
        {"Outer", {nrttest::kPlatformName}},
        {nrttest::kPlatformName, {"CN=Uwe Umlaut/O=Acme"}},
    };
    for (const auto& [name, members] : groups) ASSERT_EQ(qa::AddGroup(names, name, members), 0) << name;
  }
};

TEST_F(Matching, NamesAndGroupsCompareWholeNamesInOneForm) {
  struct Case {
    const char* list;
    const char* probe;
    int expected;
  };
  const Case cases[] = {
      {"Server1/Acme", "server1/acme", 1},
      {"CN=Server1/O=Acme", "Server1/Acme", 1},
      {"Server1/Acme", "CN=Server1/O=Acme", 1},
      {"Server2/Acme;  Server1/Acme", "Server1/Acme", 1},
      {"Server2/Acme,Server1/Acme", "Server1/Acme", 1},
      // Compared in abbreviated form, which has no trailing blanks.
      {"Server1/Acme ", "Server1/Acme", 1},
      {"Sales Team", "CN=John Smith/OU=Sales/O=Acme", 1},
      {"sales team", "John Smithers/Acme", 1},
      // A bare common name is not the hierarchical member, nor a prefix of a longer one.
      {"Sales Team", "John Smith", 0},
      {"Sales Team", "John Smith/Acme", 0},
      {"Flat Names", "john smith", 1},
      {"Flat Names", "John Smith/Sales/Acme", 0},
      // Nested groups, through a loop of groups that contain each other and themselves.
      {"Sales Team", "Mia Moss/Acme", 1},
      {"Sales Team", "CN=Lee Loop/O=Acme", 1},
      {"Loop", "Nobody/Acme", 0},
      // The same common name in another organisation.
      {"Other Org", "Ann Archer/Acme", 0},
      {"Other Org", "Ann Archer/Other", 1},
      // An asterisk is part of a name, not a wildcard.
      {"*/Acme", "Ann Archer/Acme", 0},
      {"*/Acme", "*/Acme", 1},
      {"*/Acme", "Star Member/Acme", 1},
      // A member group whose name is not plain ASCII is looked up under its own name.
      {"Outer", "Uwe Umlaut/Acme", 1},
      {"Unknown Group", "Server1/Acme", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NameInList(c.list, c.probe, 1, 0), c.expected) << c.list << " / " << c.probe;
}

TEST_F(Matching, EmptyListsNullProbesAndTheProcesssOwnName) {
  EXPECT_EQ(NameInList("", "Server1/Acme", 1, 0), 0);
  EXPECT_EQ(NameInList(nullptr, "Server1/Acme", 1, 0), 0);
  EXPECT_EQ(NameInList(";, ;", "Server1/Acme", 1, 0), 0);
  // Flag 0: the probe is not read; the process runs as CN=Alpha/O=Acme.
  EXPECT_EQ(NameInList("Server1/Acme, Alpha/Acme", nullptr, 0, 0), 1);
  EXPECT_EQ(NameInList("Server1/Acme, Alpha/Acme", "Server1/Acme", 0, 7), 1);
  EXPECT_EQ(NameInList("Server1/Acme", "Server1/Acme", 0, 0), 0);
  EXPECT_EQ(NameInList("Server1/Acme", nullptr, 1, 0), 0);
}

TEST_F(Matching, OversizedInputsAreRefused) {
  std::string longName(512, 'x');
  EXPECT_EQ(NameInList(longName.c_str(), longName.c_str(), 1, 0), 0);
  EXPECT_EQ(NameInList((longName + "; Server1/Acme").c_str(), "Server1/Acme", 1, 0), 0);
  std::string fits(511, 'x');
  EXPECT_EQ(NameInList(fits.c_str(), fits.c_str(), 1, 0), 1);
  std::string list;
  while (list.size() < 4090) list += "Server9/Acme;";
  list += "Server1/Acme";
  ASSERT_GT(list.size(), 4095u);
  EXPECT_EQ(NameInList(list.c_str(), "Server1/Acme", 1, 0), 0);
}

TEST_F(Matching, NamesBeyondOneLookupCycleAreLookedUpInTheNext) {
  // About 3,900 bytes of entries: more than one directory lookup takes, the group at the very end.
  std::string list;
  for (int i = 0; list.size() < 3880; ++i) list += "Unknown Group " + std::to_string(1000 + i) + ";";
  list += "Sales Team";
  ASSERT_LE(list.size(), 4095u);
  EXPECT_EQ(NameInList(list.c_str(), "Mia Moss/Acme", 1, 0), 1);
  EXPECT_EQ(NameInList(list.c_str(), "Nobody/Acme", 1, 0), 0);
}

TEST_F(Matching, CacheBracketsDoNothing) {
  OQQuilloSession session;
  EXPECT_EQ(InitGroupCache(session), 0);
  TermGroupCache();
  EXPECT_EQ(NameInList("Sales Team", "Mia Moss/Acme", 1, 0), 1);
}

// The shared address book: Ann in Admins, inside Staff, inside Everyone; Bob in Staff; Cid in Everyone.
class AccessLevel : public nrttest::QuilloSessionTest {
 protected:
  void SetUp() override {
    sharedBook_ = true;
    nrttest::QuilloSessionTest::SetUp();
  }

  struct Entry {
    const char* name;
    std::uint16_t level;
    std::uint16_t userType;
  };
  // A database whose access list holds the entries (and its creator, Alpha, as manager).
  std::string database(const std::string& name, const std::vector<Entry>& entries) {
    std::string path = data_ + "/" + name + ".qsf";
    EXPECT_EQ(qa::CreateDatabase(path, name, ""), 0);
    for (const auto& e : entries) EXPECT_EQ(qa::SetAcl(path, e.name, e.level, e.userType), 0) << e.name;
    return name + ".qsf";
  }
};

TEST_F(AccessLevel, OwnEntryGroupsAndDefaultEntries) {
  using namespace hvtest::addressbook;
  struct Case {
    const char* what;
    std::vector<Entry> acl;
    std::vector<std::string> names;
    std::int32_t found;
    ACCESS_TYPE type;
  };
  const std::string annForms[] = {kAnn, "Ann Archer/Acme", "Ann Archer"};
  const std::vector<std::string> ann(std::begin(annForms), std::end(annForms));
  const Case cases[] = {
      {"own entry", {{"-Default-", 0, 5}, {kAnn, 4, 0}}, ann, 1, HV_ACCESS_AUTHOR},
      {"own manager", {{"-Default-", 0, 5}, {kAnn, 6, 0}}, ann, 1, HV_ACCESS_MANAGER},
      {"depositor is no access", {{"-Default-", 0, 5}, {kAnn, 1, 0}}, ann, 1, HV_ACCESS_NONE},
      {"nested group", {{"-Default-", 0, 5}, {kEveryone, 2, 3}}, ann, 1, HV_ACCESS_READER},
      {"highest group", {{"-Default-", 0, 5}, {kEveryone, 2, 3}, {kStaff, 5, 3}}, ann, 1, HV_ACCESS_AUTHOR},
      // A later name form listed exactly wins over the groups: the group pass does not run.
      {"exact before groups",
       {{"-Default-", 0, 5}, {kAnn, 2, 0}, {kAdmins, 4, 3}},
       {"Nobody/Acme", kAnn},
       1,
       HV_ACCESS_READER},
      {"default only", {{"-Default-", 3, 5}}, {kBob}, 1, HV_ACCESS_AUTHOR},
      {"anonymous beats default", {{"-Default-", 6, 5}, {"anonymous", 2, 0}}, {kBob}, 1, HV_ACCESS_READER},
      // Same common name, other organisation: no access through Admins.
      {"other organisation",
       {{"-Default-", 0, 5}, {kAdmins, 6, 3}},
       {"CN=Ann Archer/O=Other"},
       1,
       HV_ACCESS_NONE},
      {"bare name", {{"-Default-", 0, 5}, {kAdmins, 6, 3}}, {"Ann Archer"}, 1, HV_ACCESS_NONE},
      {"flat member", {{"-Default-", 0, 5}, {kEveryone, 3, 3}}, {kCid}, 1, HV_ACCESS_AUTHOR},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = database("case" + std::to_string(n++), c.acl);
    OQDatabase db;
    ASSERT_EQ(session_.GetDatabase(db, path), 0u);
    std::vector<std::string> names = c.names;
    ACCESS_TYPE type = HV_ACCESS_MANAGER;
    std::string error;
    EXPECT_EQ(hvGetAccessLevel(db, names, type, error), c.found) << c.what;
    EXPECT_EQ(type, c.type) << c.what << ": " << error;
    EXPECT_FALSE(db.IsOpen()) << c.what;
  }
}

// With every failure thrown, the missing own entry still leads to the scan, and other failures to their text.
TEST_F(AccessLevel, ThrownStatusesOfTheObjectInterface) {
  using namespace hvtest::addressbook;
  OQSetThrowAllErrorsGlobal(1);
  struct Reset {
    ~Reset() { OQSetThrowAllErrorsGlobal(0); }
  } reset;
  OQDatabase db, missing;
  ASSERT_EQ(session_.GetDatabase(db, database("thrown", {{"-Default-", 0, 5}, {kStaff, 6, 3}})), 0u);
  ASSERT_EQ(session_.GetDatabase(missing, "missing.qsf"), 0u);
  std::vector<std::string> names = {kAnn};
  ACCESS_TYPE type = HV_ACCESS_NONE;
  std::string error;
  EXPECT_EQ(hvGetAccessLevel(db, names, type, error), 1);
  EXPECT_EQ(type, HV_ACCESS_MANAGER);
  EXPECT_EQ(hvGetAccessLevel(missing, names, type, error), 0);
  EXPECT_EQ(type, HV_ACCESS_NONE);
  EXPECT_EQ(error, "Quillo exception caught in getAccessLevel: File does not exist");
}

TEST_F(AccessLevel, DatabaseOpenBeforeIsClosedAfterwards) {
  OQDatabase db;
  ASSERT_EQ(session_.GetDatabase(db, database("open", {{"-Default-", 3, 5}})), 0u);
  ASSERT_EQ(db.Open(), 0u);
  std::vector<std::string> names = {hvtest::addressbook::kBob};
  ACCESS_TYPE type = HV_ACCESS_NONE;
  std::string error;
  EXPECT_EQ(hvGetAccessLevel(db, names, type, error), 1);
  EXPECT_EQ(type, HV_ACCESS_AUTHOR);
  EXPECT_FALSE(db.IsOpen());
}

TEST_F(AccessLevel, NoNamesLeavesTheDatabaseAlone) {
  OQDatabase db;
  ASSERT_EQ(session_.GetDatabase(db, database("none", {{"-Default-", 6, 5}})), 0u);
  ASSERT_EQ(db.Open(), 0u);
  std::vector<std::string> names;
  ACCESS_TYPE type = HV_ACCESS_MANAGER;
  std::string error;
  EXPECT_EQ(hvGetAccessLevel(db, names, type, error), 0);
  EXPECT_EQ(type, HV_ACCESS_NONE);
  EXPECT_EQ(error, "Error: No user names sent to getAccessLevel()");
  EXPECT_TRUE(db.IsOpen());
}

TEST_F(AccessLevel, PlatformFailureGivesItsText) {
  OQDatabase db;
  ASSERT_EQ(session_.GetDatabase(db, "missing.qsf"), 0u);
  std::vector<std::string> names = {hvtest::addressbook::kBob};
  ACCESS_TYPE type = HV_ACCESS_MANAGER;
  std::string error;
  EXPECT_EQ(hvGetAccessLevel(db, names, type, error), 0);
  EXPECT_EQ(type, HV_ACCESS_NONE);
  EXPECT_EQ(error, "Quillo exception caught in getAccessLevel: File does not exist");
  EXPECT_FALSE(db.IsOpen());
}

}  // namespace
