// Who may use the remote console: the answer follows every change of the address books and the setting at
// once, although it is kept between requests.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/net.h"
#include "runtime/runtime.h"
#include "store/dbpool.h"
#include "store_fixture.h"

namespace qa = quillo::admin;

namespace {

class AccessTest : public qtest::StoreTest {
 protected:
  void SetUp() override {
    qtest::StoreTest::SetUp();
    ASSERT_EQ(QSFDbCreate(names().c_str(), 0xFF01, 0), 0);
  }
  std::string names() const { return data_ + "/names.qsf"; }
  QNOTEID write(const std::string& form, const qa::Items& items) {
    QNOTEID id = 0;
    EXPECT_EQ(qa::WriteDocument(names(), form, items, &id), 0u);
    return id;
  }
  void remove(QNOTEID id) {
    hvtest::withDb("names.qsf", [&](QDBHANDLE h) { EXPECT_EQ(QSFNoteDelete(h, id, 0), 0); });
  }
};

// Each step changes what the books or the setting say, then asks at once: a kept answer must never outlive
// the change (a revoked right above all).
TEST_F(AccessTest, TheAnswerFollowsEachChangeOfTheBooksAndTheSetting) {
  const std::string carol = "CN=Carol/O=Test", eve = "CN=Eve/O=Test";
  EXPECT_FALSE(quillo::net::isConsoleAdministrator(carol));
  EXPECT_FALSE(quillo::net::isConsoleAdministrator(""));

  OSSetEnvironmentVariable("Administrators", "Wardens");
  EXPECT_FALSE(quillo::net::isConsoleAdministrator(carol));  // the group is not there yet
  write("Group",
        {{"ListName", qa::ItemValue::text("Wardens")}, {"Members", qa::ItemValue::text("Night Watch")}});
  QNOTEID watch = write(
      "Group", {{"ListName", qa::ItemValue::text("Night Watch")}, {"Members", qa::ItemValue::text(carol)}});
  EXPECT_TRUE(quillo::net::isConsoleAdministrator(carol));  // through the nested group
  EXPECT_FALSE(quillo::net::isConsoleAdministrator(eve));
  remove(watch);
  EXPECT_FALSE(quillo::net::isConsoleAdministrator(carol));
  watch = write("Group",
                {{"ListName", qa::ItemValue::text("Night Watch")}, {"Members", qa::ItemValue::text(carol)}});
  EXPECT_TRUE(quillo::net::isConsoleAdministrator(carol));
  OSSetEnvironmentVariable("Administrators", "");
  EXPECT_FALSE(quillo::net::isConsoleAdministrator(carol));

  // The Server document of this server names its administrators too; another server's does not count.
  const std::string self = quillo::rt::identity(), other = "CN=Other/O=Test";
  write("Server", {{"ServerName", qa::ItemValue::text(other)}, {"Administrator", qa::ItemValue::text(eve)}});
  EXPECT_FALSE(quillo::net::isConsoleAdministrator(eve));
  QNOTEID own = write("Server", {{"ServerName", qa::ItemValue::text(self)},
                                 {"Administrator", qa::ItemValue::text("Wardens; " + eve)}});
  EXPECT_TRUE(quillo::net::isConsoleAdministrator(eve));
  EXPECT_TRUE(quillo::net::isConsoleAdministrator(carol));
  // Being a server, even this one, is no right: only a listing is.
  EXPECT_FALSE(quillo::net::isConsoleAdministrator(self));
  EXPECT_FALSE(quillo::net::isConsoleAdministrator(other));
  OSSetEnvironmentVariable("Administrators", other.c_str());
  EXPECT_TRUE(quillo::net::isConsoleAdministrator(other));
  OSSetEnvironmentVariable("Administrators", "");
  remove(own);
  EXPECT_FALSE(quillo::net::isConsoleAdministrator(eve));
  EXPECT_FALSE(quillo::net::isConsoleAdministrator(carol));
}

// A change that no handle of this process made is seen as soon: another connection's commit, and another
// book put in the place of the file.
TEST_F(AccessTest, TheAnswerFollowsChangesMadeAroundThisProcess) {
  const std::string carol = "CN=Carol/O=Test";
  OSSetEnvironmentVariable("Administrators", "Wardens");
  write("Group", {{"ListName", qa::ItemValue::text("Wardens")}, {"Members", qa::ItemValue::text(carol)}});
  EXPECT_TRUE(quillo::net::isConsoleAdministrator(carol));
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(names().c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_create_collation(c, "QCASE", SQLITE_UTF8, nullptr,
                           [](void*, int an, const void* a, int bn, const void* b) {
                             int d = std::memcmp(a, b, static_cast<size_t>(std::min(an, bn)));
                             return d ? d : an - bn;
                           });
  // the member's name only: no modified time, nothing the store itself would write with it
  EXPECT_EQ(sqlite3_exec(c, "UPDATE item SET value = CAST('CN=Nobody/O=Test' AS BLOB) WHERE name = 'Members'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_changes(c), 1);
  // at rest, so that the file put in its place below is not read with this one's log
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(c);
  EXPECT_FALSE(quillo::net::isConsoleAdministrator(carol));

  const std::string next = data_ + "/next.qsf";
  ASSERT_EQ(QSFDbCreate(next.c_str(), 0xFF01, 0), 0);
  ASSERT_EQ(
      qa::WriteDocument(
          next, "Group",
          {{"ListName", qa::ItemValue::text("Wardens")}, {"Members", qa::ItemValue::text(carol)}}, nullptr),
      0u);
  quillo::store::forgetConnections(next);
  ASSERT_EQ(std::rename(next.c_str(), names().c_str()), 0);
  EXPECT_TRUE(quillo::net::isConsoleAdministrator(carol));
}

}  // namespace
