// The design compiler's access list entries: the user type reaches the entry's flags, where the readers of
// access lists take it from.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <map>
#include <string>

#include "store_fixture.h"

namespace {

class DesignAcl : public qtest::StoreTest {};

TEST_F(DesignAcl, UserTypeOfAnEntryIsKeptInItsFlags) {
  const char* design = R"({"format": 1, "acl": [
      { "name": "-Default-", "level": 2 },
      { "name": "LocalDomainServers", "level": 6, "userType": 4 },
      { "name": "Crew/Acme", "level": 3, "userType": 0 } ]})";
  ASSERT_EQ(QSFDbCreate("acl.qsf", 0xFF01, 0), 0);
  ASSERT_EQ(quillo::admin::ApplyDesign("acl.qsf", design), 0);
  ASSERT_EQ(quillo::admin::ApplyDesign("acl.qsf", design), 0);  // applied again: entries replaced, not added
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("acl.qsf", &db), 0);
  QHANDLE acl = 0;
  ASSERT_EQ(DbReadACL(db, &acl), 0);
  std::map<std::string, std::pair<uint16_t, uint16_t>> got;  // name -> level, flags
  qcAclEnumEntries(
      acl,
      [](void* ctx, const char* name, uint16_t level, const uint8_t*, uint16_t flags) -> QSTATUS {
        (*static_cast<decltype(got)*>(ctx))[name] = {level, flags};
        return 0;
      },
      &got);
  qcMemFree(acl);
  QSFDbClose(db);
  using P = std::pair<uint16_t, uint16_t>;
  EXPECT_EQ(got["-Default-"], P(2, 0));  // no type given: unspecified
  EXPECT_EQ(got["LocalDomainServers"], P(6, 5));
  EXPECT_EQ(got["CN=Crew/O=Acme"], P(3, 1));
  EXPECT_EQ(got.size(), 4u);  // with the creator's entry
}

}  // namespace
