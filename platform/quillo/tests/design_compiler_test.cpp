// The design compiler: access list entries (the user type reaches the entry's flags, where the readers of
// access lists take it from), and definitions of the wrong shape, refused whole with the field named.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/design.h"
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

// Well-formed JSON of the wrong shape: each is refused with 266 and a message that names the field, and the
// database keeps what it had (no design note, access entry or document of the definition is written).
TEST_F(DesignAcl, DefinitionsOfTheWrongShapeChangeNothing) {
  struct Case {
    const char* definition;
    const char* field;  // the message begins with it
  } cases[] = {
      {R"({"format": []})", "format"},
      {R"({"format": "1"})", "format"},
      {R"([1])", ""},
      {R"({"format": 1, "acl": 5})", "acl"},
      {R"({"format": 1, "acl": [5]})", "acl[0]"},
      {R"({"format": 1, "acl": [{"level": 3}]})", "acl[0].name"},
      {R"({"format": 1, "acl": [{"name": "X", "level": 3000000000}]})", "acl[0].level"},
      {R"({"format": 1, "acl": [{"name": "X", "level": 7}]})", "acl[0].level"},
      {R"({"format": 1, "acl": [{"name": "X", "level": 2.5}]})", "acl[0].level"},
      {R"({"format": 1, "acl": [{"name": "X", "userType": -1}]})", "acl[0].userType"},
      {R"({"format": 1, "acl": [{"name": "X", "level": 18446744073709551615}]})", "acl[0].level"},
      {R"({"format": 1, "forms": {"name": "F"}})", "forms"},
      {R"({"format": 1, "forms": [{"name": "F", "aliases": "A"}]})", "forms[0].aliases"},
      {R"({"format": 1, "forms": [{"name": "F", "items": [{"name": 1}]}]})", "forms[0].items[0].name"},
      {R"({"format": 1, "forms": [{"name": "F", "include": [{"group": "none"}]}]})",
       "forms[0].include[0].group"},
      {R"({"format": 1, "itemGroups": {"g": 3}})", "itemGroups.g"},
      {R"({"format": 1, "views": [{"name": "V", "columns": [{"item": "A", "sort": 1}]}]})",
       "views[0].columns[0].sort"},
      {R"({"format": 1, "views": [{"name": "V", "columns": [{"item": "A", "categorized": "yes"}]}]})",
       "views[0].columns[0].categorized"},
      {R"({"format": 1, "views": [{"name": "V", "selection": null}]})", "views[0].selection"},
      {R"({"format": 1, "template": "x.qtf"})", "template"},
      {R"({"format": 1, "about": 7})", "about"},
      {R"({"format": 1, "replicationFormulas": [{"sourceServers": [1]}]})",
       "replicationFormulas[0].sourceServers[0]"},
      {R"({"format": 1, "documents": [{"items": [{"name": "A", "value": {"x": 1}}]}]})",
       "documents[0].items[0].value"},
      {R"({"format": 1, "documents": [{"items": [{"name": "A", "value": [[1]]}]}]})",
       "documents[0].items[0].value[0]"},
      {R"({"format": 1, "documents": [{"items": [{"value": "x"}]}]})", "documents[0].items[0].name"},
  };
  ASSERT_EQ(QSFDbCreate("shape.qsf", 0xFF01, 0), 0);
  auto counts = [] {
    QDBHANDLE db = 0;
    EXPECT_EQ(QSFDbOpen("shape.qsf", &db), 0);
    std::vector<std::string> out;
    QHANDLE acl = 0;
    EXPECT_EQ(DbReadACL(db, &acl), 0);
    qcAclEnumEntries(
        acl,
        [](void* ctx, const char* name, uint16_t, const uint8_t*, uint16_t) -> QSTATUS {
          static_cast<std::vector<std::string>*>(ctx)->push_back(name);
          return 0;
        },
        &out);
    qcMemFree(acl);
    QSFSearch(
        db, 0, nullptr, 0, 0xFFFF, nullptr,
        [](void* ctx, const QSEARCHMATCH* m, const void*) -> QSTATUS {
          static_cast<std::vector<std::string>*>(ctx)->push_back(std::to_string(m->noteId));
          return 0;
        },
        &out, nullptr);
    QSFDbClose(db);
    return out;
  };
  const std::vector<std::string> before = counts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen("shape.qsf", &db), 0);
    std::string err;
    EXPECT_EQ(quillo::store::applyDesign(db, c.definition, true, &err), QERR_BAD_ARG);
    QSFDbClose(db);
    EXPECT_EQ(err.rfind(std::string(c.field) + ":", 0), 0u) << err;
    EXPECT_EQ(counts(), before);
  }
}

// A database made from a bad definition is not left behind, neither through the API nor through qadmin,
// which says what is wrong and exits with its failure code.
TEST_F(DesignAcl, CreateFromABadDefinitionLeavesNoFile) {
  std::string err;
  EXPECT_EQ(quillo::admin::CreateDatabase("half.qsf", "Half", R"({"format": 1, "acl": [{"name": 5}]})", &err),
            QERR_BAD_ARG);
  EXPECT_EQ(err, "acl[0].name: must be a text");
  EXPECT_FALSE(std::filesystem::exists(data_ + "/half.qsf"));
  EXPECT_EQ(quillo::admin::CreateDatabase("half.qsf", "Half", R"({"format": 1, "acl": [{"name": "A"}]})"), 0);
  EXPECT_TRUE(std::filesystem::exists(data_ + "/half.qsf"));
}

}  // namespace
