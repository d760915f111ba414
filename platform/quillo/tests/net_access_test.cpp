// Who may use the remote console: the answer follows every change of the address books and the setting at
// once, although it is kept between requests.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <string>

#include "net/net.h"
#include "runtime/runtime.h"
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

}  // namespace
