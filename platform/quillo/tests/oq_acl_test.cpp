// Access lists and names through the object interface.
#include <gtest/gtest.h>
#include <quillo/ocppq801.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testing/quillo.h"

namespace {

// Runs access lists through the object interface against a real database file. SetUp creates
// acl.qsf with the C call, binds db_ to it through the session and opens it, so a test starts with
// an open database that already has a list. Tests read that list into an OQACL, change its entries
// in memory and call Save; a second GetACL then shows what was stored. One test reads the saved
// list back through the C calls, which holds both layers to the same flag bits. TearDown closes
// db_ before the base fixture takes down what it set up.
class OQAcl : public hvtest::GroupwareRootTest {
 protected:
  OQAcl() { options_.start = hvtest::GroupwareOptions::Start::Session; }
  void SetUp() override {
    GroupwareRootTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be looked for here before the session is used.
    if (HasFatalFailure()) return;
    ASSERT_EQ(QSFDbCreate("acl.qsf", 0xFF01, 0), 0);
    ASSERT_EQ(session_.GetDatabase(db_, "acl.qsf"), 0u);
    ASSERT_EQ(db_.Open(), 0u);
  }
  void TearDown() override {
    db_.Close();
    GroupwareRootTest::TearDown();
  }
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

// Both interfaces must agree on how the user type sits in the entry flags.
TEST_F(OQAcl, UserTypesMeanTheSameInBothInterfaces) {
  OQACL acl;
  ASSERT_EQ(db_.GetACL(acl), 0u);
  OQACLEntry e;
  ASSERT_EQ(acl.CreateEntry("CN=Jane Smith/O=Acme", OQACL_EDITOR, &e), 0u);
  // The entry object filled by CreateEntry writes into the list it came from: Save stores this
  // type although e is bound to another entry two lines later.
  ASSERT_EQ(e.SetUserType(OQACL_PERSON), 0u);
  ASSERT_EQ(acl.CreateEntry("CN=Beta/O=Acme", OQACL_MANAGER, &e), 0u);
  ASSERT_EQ(e.SetUserType(OQACL_SERVER), 0u);
  ASSERT_EQ(acl.Save(), 0u);

  QDBHANDLE h = 0;
  ASSERT_EQ(QSFDbOpen("acl.qsf", &h), 0);
  QHANDLE hAcl = 0;
  ASSERT_EQ(DbReadACL(h, &hAcl), 0);
  std::map<std::string, uint16_t> typeBits;
  // The lambda captures nothing, so it converts to the plain function pointer the C call takes;
  // the map therefore has to travel through ctx.
  auto collect = [](void* ctx, const char* name, uint16_t, const uint8_t*, uint16_t flags) -> QSTATUS {
    (*static_cast<std::map<std::string, uint16_t>*>(ctx))[name] = flags & ACL_FLAGS_USERTYPE_MASK;
    return 0;
  };
  ASSERT_EQ(qcAclEnumEntries(hAcl, collect, &typeBits), 0);
  qcMemFree(hAcl);
  QSFDbClose(h);
  EXPECT_EQ(typeBits["CN=Jane Smith/O=Acme"], 1u);  // person: type 0 plus one
  EXPECT_EQ(typeBits["CN=Beta/O=Acme"], 2u);        // server: type 1 plus one

  OQACL again;
  ASSERT_EQ(db_.GetACL(again), 0u);
  ASSERT_EQ(again.GetEntry("CN=Beta/O=Acme", e), 0u);
  EXPECT_EQ(e.GetUserType(), OQACL_SERVER);
  ASSERT_EQ(again.GetEntry("CN=Jane Smith/O=Acme", e), 0u);
  EXPECT_EQ(e.GetUserType(), OQACL_PERSON);
}

TEST_F(OQAcl, EntriesLevelsAndSave) {
  OQACL acl;
  ASSERT_EQ(db_.GetACL(acl), 0u);
  OQACLEntry e;
  ASSERT_EQ(acl.CreateEntry("CN=Jane Smith/O=Acme", OQACL_EDITOR, &e), 0u);
  EXPECT_EQ(e.GetAccessLevel(), OQACL_EDITOR);
  // The abbreviated name means the entry made above, so this is a duplicate. The refused call
  // leaves the old entry alone: the level read below is still editor, not reader.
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
  // The default entry and the two created here make three; a new list may hold more.
  ASSERT_GE(all.GetCount(), 3u);
  OQString first;
  all[0].GetName(first);
  EXPECT_EQ(first.str(), "-Default-");
  OQACLEntryArray high;
  // The level is a lower bound, so the manager entry comes back along with the editors, while
  // OQACL_NOACCESS above lets all levels through.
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
  // The list was read in full by GetACL, and Save still reaches the file, so neither call depends
  // on db_ staying open.
  EXPECT_EQ(acl.GetAccessLevel("-Default-", level), 0u);
  EXPECT_EQ(acl.Save(), 0u);
  OQACL unbound;
  EXPECT_EQ(unbound.GetAccessLevel("x", level), OQ_ERR_NOT_BOUND);
  EXPECT_EQ(db_.GetACL(acl), OQ_ERR_NOT_OPEN);
  // With this flag the file gets no list at all, and GetACL reports that as an error instead of
  // handing out an empty list.
  ASSERT_EQ(QSFDbCreate("noacl.qsf", 0xFF01, QDBCREATE_NOACL), 0);
  OQDatabase plain;
  ASSERT_EQ(session_.GetDatabase(plain, "noacl.qsf"), 0u);
  ASSERT_EQ(plain.Open(), 0u);
  EXPECT_EQ(plain.GetACL(acl), OQSTATUS(QERR_NOT_RECORDED));
}

}  // namespace
