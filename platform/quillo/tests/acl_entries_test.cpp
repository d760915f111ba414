// Access lists: read, change, store with history, and the level of a name through nested groups.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "testing/addressbook.h"
#include "testing/pattern.h"

namespace ab = hvtest::addressbook;

namespace {

// Checks the access list calls against databases made by the store fixture. Each test reads a list
// into memory, changes that copy, stores it and reads it again, so that what is compared has been
// through the database. The helpers turn a list and its history into plain vectors, and refusals
// are compared with literal status numbers. The history texts show the scale of the levels: 0 is
// No Access, 2 Reader, 3 Author, 4 Editor, 5 Designer and 6 Manager.
struct Row {
  std::string name;
  uint16_t level, flags;
  bool operator==(const Row&) const = default;
};

// Rows keep the order in which the list gives them, and the tests compare that order as well.
// Privileges are left out, so no comparison covers them.
std::vector<Row> entries(QHANDLE acl) {
  std::vector<Row> out;
  qcAclEnumEntries(
      acl,
      [](void* ctx, const char* name, uint16_t level, const uint8_t*, uint16_t flags) -> QSTATUS {
        static_cast<std::vector<Row>*>(ctx)->push_back({name, level, flags});
        return 0;
      },
      &out);
  return out;
}

// The block holds count strings back to back, each with its own NUL, so the next one starts size +
// 1 bytes further on. EXPECT is used because ASSERT would need a void function.
std::vector<std::string> history(QDBHANDLE db) {
  QMEMHANDLE h = 0;
  uint16_t count = 0;
  EXPECT_EQ(qcAclHistoryGet(db, &h, &count), 0);
  std::vector<std::string> out;
  auto p = static_cast<const char*>(qcMemLock(h));
  for (uint16_t i = 0; i < count; ++i) {
    out.emplace_back(p);
    p += out.back().size() + 1;
  }
  qcMemUnlock(h);
  qcMemFree(h);
  return out;
}

class AclTest : public qtest::StoreTest {};

TEST_F(AclTest, NewDatabaseHasDefaultAndCreator) {
  QDBHANDLE db = createAndOpen("acl.qsf");
  QHANDLE acl = 0;
  ASSERT_EQ(DbReadACL(db, &acl), 0);
  EXPECT_EQ(entries(acl), (std::vector<Row>{{"-Default-", 6, 0}, {"CN=Alpha/O=Acme", 6, 0}}));
  qcMemFree(acl);
  QSFDbClose(db);

  // A database created with this flag has no list at all, which is a status of its own, 578, for
  // both the list and its history.
  ASSERT_EQ(QSFDbCreate("noacl.qsf", 0xFF01, QDBCREATE_NOACL), 0);
  ASSERT_EQ(QSFDbOpen("noacl.qsf", &db), 0);
  EXPECT_EQ(DbReadACL(db, &acl), 578);
  QMEMHANDLE h = 0;
  EXPECT_EQ(qcAclHistoryGet(db, &h, nullptr), 578);
  QSFDbClose(db);
}

TEST_F(AclTest, AddUpdateRemoveWithHistory) {
  QDBHANDLE db = createAndOpen("acl.qsf");
  QHANDLE acl = 0;
  ASSERT_EQ(DbReadACL(db, &acl), 0);
  const uint8_t priv[10] = {1, 2, 3};
  ASSERT_EQ(ACLAddEntry(acl, "Ann Archer/Acme", 4, priv, 1), 0);  // person
  // The same name as the line before in its full form, since names are stored in that form. The
  // refused call leaves the entry at level 4, as the comparison below shows.
  EXPECT_EQ(ACLAddEntry(acl, "CN=Ann Archer/O=Acme", 2, nullptr, 0), 1061);
  // The default entry is found whatever its case, and adding it again changes it, where any other
  // repeated name would be refused.
  ASSERT_EQ(ACLAddEntry(acl, "-default-", 2, nullptr, 0), 0);  // updates the default entry
  ASSERT_EQ(ACLAddEntry(acl, "Staff", 3, nullptr, 4), 0);
  EXPECT_EQ(
      entries(acl),
      (std::vector<Row>{
          {"-Default-", 2, 0}, {"CN=Alpha/O=Acme", 6, 0}, {"CN=Ann Archer/O=Acme", 4, 1}, {"Staff", 3, 4}}));
  ASSERT_EQ(DbStoreACL(db, acl, 0, 0), 0);
  qcMemFree(acl);

  ASSERT_EQ(DbReadACL(db, &acl), 0);
  EXPECT_EQ(qcAclEntryUpdate(acl, "Nobody/Acme", 2, nullptr, 1, nullptr, 0), 1060);
  // Mask 14 covers the level and the flags: the entry goes from level 4 with flags 1 to level 6
  // with flags 2.
  ASSERT_EQ(qcAclEntryUpdate(acl, "Ann Archer/Acme", 14, nullptr, 6, nullptr, 2), 0);
  // Mask 1 changes the name alone; the zeros for level and flags are ignored, so Crew keeps
  // Staff's 3 and 4.
  ASSERT_EQ(qcAclEntryUpdate(acl, "Staff", 1, "Crew", 0, nullptr, 0), 0);
  EXPECT_EQ(qcAclEntryRemove(acl, "Alpha/Acme"), 1060);  // compared as given
  ASSERT_EQ(qcAclEntryRemove(acl, "CN=Alpha/O=Acme"), 0);
  ASSERT_EQ(DbStoreACL(db, acl, 0, 0), 0);
  qcMemFree(acl);

  ASSERT_EQ(DbReadACL(db, &acl), 0);
  EXPECT_EQ(entries(acl),
            (std::vector<Row>{{"-Default-", 2, 0}, {"CN=Ann Archer/O=Acme", 6, 2}, {"Crew", 3, 4}}));
  qcMemFree(acl);

  auto lines = history(db);
  // Three lines from the first store and four from the second: a rename is recorded as one
  // deletion and one addition.
  ASSERT_EQ(lines.size(), 7u);
  // Matches the time and the user at the start of a line, so that replacing it leaves only the
  // text of the change.
  const hvtest::Pattern stamp(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d [AP]M Alpha/Acme )");
  // Newest first: the second store's lines, then the first store's.
  const char* expected[] = {"updated Ann Archer/Acme from Editor to Manager",
                            "added Crew as Author",
                            "deleted Alpha/Acme",
                            "deleted Staff",
                            "added Staff as Author",
                            "added Ann Archer/Acme as Editor",
                            "updated -Default- from Manager to Reader"};
  std::vector<std::string> bodies;
  for (const auto& l : lines) {
    EXPECT_TRUE(stamp.foundIn(l)) << l;
    bodies.push_back(stamp.replaced(l, ""));
  }
  // Sorts the four lines of the second store and the three of the first separately. The order
  // within one store is thus left open, while newest before oldest is still checked.
  std::sort(bodies.begin(), bodies.begin() + 4);
  std::sort(bodies.begin() + 4, bodies.end());
  std::vector<std::string> want(std::begin(expected), std::end(expected));
  std::sort(want.begin(), want.begin() + 4);
  std::sort(want.begin() + 4, want.end());
  EXPECT_EQ(bodies, want);
  QSFDbClose(db);
}

TEST_F(AclTest, StoringThroughAReadOnlyHandleIsRefused) {
  QDBHANDLE db = createAndOpen("acl.qsf");
  QSFDbClose(db);
  QDBHANDLE ro = 0;
  ASSERT_EQ(QSFDbOpenExtended("acl.qsf", QDBOPEN_READONLY, 0, nullptr, &ro, nullptr, nullptr), 0);
  QHANDLE acl = 0;
  ASSERT_EQ(DbReadACL(ro, &acl), 0);
  // The list is a copy in memory, so changing it works even here; the refusal comes at the store.
  ASSERT_EQ(ACLAddEntry(acl, "Eve/Acme", 6, nullptr, 0), 0);
  EXPECT_EQ(DbStoreACL(ro, acl, 0, 0), 518);
  qcMemFree(acl);
  QSFDbClose(ro);
}

TEST_F(AclTest, CopiesReplaceTheDestinationList) {
  QDBHANDLE templ = createAndOpen("base.qtf");
  QHANDLE acl = 0;
  ASSERT_EQ(DbReadACL(templ, &acl), 0);
  // The brackets matter: the template copy below turns this into a plain entry under the full
  // name, while the ordinary copy keeps it as it stands.
  ASSERT_EQ(ACLAddEntry(acl, "[Ann Archer/Acme]", 5, nullptr, 1), 0);
  // The new databases below start with this creator entry, so its absence after the copy proves
  // that their lists were replaced and not merged.
  ASSERT_EQ(qcAclEntryRemove(acl, "CN=Alpha/O=Acme"), 0);
  ASSERT_EQ(ACLAddEntry(acl, "-Default-", 0, nullptr, 0), 0);
  ASSERT_EQ(DbStoreACL(templ, acl, 0, 0), 0);
  qcMemFree(acl);

  QDBHANDLE a = createAndOpen("a.qsf"), b = createAndOpen("b.qsf");
  ASSERT_EQ(qcDbTemplateAclCopy(templ, a, 0), 0);
  ASSERT_EQ(qcDbAclCopy(templ, b), 0);
  ASSERT_EQ(DbReadACL(a, &acl), 0);
  EXPECT_EQ(entries(acl), (std::vector<Row>{{"-Default-", 0, 0}, {"CN=Ann Archer/O=Acme", 5, 1}}));
  qcMemFree(acl);
  ASSERT_EQ(DbReadACL(b, &acl), 0);
  EXPECT_EQ(entries(acl), (std::vector<Row>{{"-Default-", 0, 0}, {"[Ann Archer/Acme]", 5, 1}}));
  qcMemFree(acl);
  auto lines = history(a);
  ASSERT_EQ(lines.size(), 3u);  // default updated, creator deleted, Ann added
  // Each text must occur in exactly one line, in whatever order the lines come.
  for (const char* body : {"updated -Default- from Manager to No Access", "deleted Alpha/Acme",
                           "added Ann Archer/Acme as Designer"})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(body) != std::string::npos; }),
              1)
        << body;

  QDBHANDLE ro = 0;
  ASSERT_EQ(QSFDbOpenExtended("a.qsf", QDBOPEN_READONLY, 0, nullptr, &ro, nullptr, nullptr), 0);
  // A destination opened for reading only is refused with 2350, not the 518 that DbStoreACL gives.
  EXPECT_EQ(qcDbAclCopy(templ, ro), 2350);
  for (QDBHANDLE h : {templ, a, b, ro}) QSFDbClose(h);
}

TEST_F(AclTest, LevelThroughNestedGroups) {
  // Supplies the people and nested groups that the level lookups below depend on.
  ASSERT_EQ(ab::Build(data_ + "/names.qsf"), 0);
  QDBHANDLE db = createAndOpen("acl.qsf");
  QHANDLE acl = 0;
  ASSERT_EQ(DbReadACL(db, &acl), 0);
  ASSERT_EQ(ACLAddEntry(acl, "-Default-", 1, nullptr, 0), 0);
  ASSERT_EQ(ACLAddEntry(acl, ab::kStaff, 3, nullptr, 4), 0);
  ASSERT_EQ(ACLAddEntry(acl, ab::kAdmins, 5, nullptr, 4), 0);
  // Lower than the group levels 3 and 5 on purpose: a result of 2 shows that a name's own entry
  // wins over its groups, even when they would give more.
  ASSERT_EQ(ACLAddEntry(acl, "Bob Baker/Sales/Acme", 2, nullptr, 1), 0);
  struct Case {
    const char* name;
    uint16_t level;
  } cases[] = {
      {"Ann Archer/Acme", 5},  // Admins (5) and Staff through Admins (3): the higher
      {ab::kBob, 2},           // own entry before any group
      {"Cid Cole/Acme", 1},    // only in Everyone, which has no entry: -Default-
      {"Stranger/Acme", 1},   {"CN=Alpha/O=Acme", 6},
  };
  for (const auto& c : cases) {
    // 99 is no level used here, so a call that succeeds without writing the result fails the
    // comparison.
    uint16_t level = 99;
    ASSERT_EQ(qcAclNameLevel(acl, c.name, &level), 0) << c.name;
    EXPECT_EQ(level, c.level) << c.name;
  }
  // With its own entry, Everyone now lifts Cid from the default level 1 to 4.
  ASSERT_EQ(ACLAddEntry(acl, ab::kEveryone, 4, nullptr, 4), 0);
  uint16_t level = 0;
  ASSERT_EQ(qcAclNameLevel(acl, "Cid Cole/Acme", &level), 0);
  EXPECT_EQ(level, 4);
  ASSERT_EQ(qcAclNameLevel(acl, "Ann Archer/Acme", &level), 0);  // Everyone through Staff through Admins
  EXPECT_EQ(level, 5);
  qcMemFree(acl);
  EXPECT_EQ(qcAclNameLevel(acl, "Ann", &level), 267);
  QSFDbClose(db);
}

}  // namespace
