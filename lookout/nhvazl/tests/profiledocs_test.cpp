// Profile documents of the Lookout database written from the console's text forms and read back into the
// lists, their refusals, and the assignment of profiles to servers: which profile fires at which step,
// which maintenance windows apply, for every server or only for new ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lookout_fixture.h"
#include "profiledocs.h"
#include "settingsdoc.h"
#include "testing/addressbook.h"

namespace {
using lookouttest::Item;
constexpr char kSep = '\x1f';
namespace book = hvtest::addressbook;

// Joins the values with kSep between neighbours. A value's meaning is its place, so an empty
// string still takes up a field, and an empty vector gives "".
std::string fields(const std::vector<std::string>& f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) out += (i ? std::string(1, kSep) : "") + f[i];
  return out;
}

// The list under test is built on the session the base class prepares, so it is made after the
// base SetUp and released before the base TearDown. The address book option is set in the
// constructor, which runs before SetUp.
class ProfileDocs : public lookouttest::LookoutDbTest {
 protected:
  ProfileDocs() { options_.sharedBook = true; }
  void SetUp() override {
    LookoutDbTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // list would be built on a session that was not set up.
    if (HasFatalFailure()) return;
    list_ = std::make_unique<CServerList>(session_, true);
    ASSERT_TRUE(list_->Init());
  }
  void TearDown() override {
    list_.reset();
    LookoutDbTest::TearDown();
  }
  // The notification profiles as the hub's list, which reads every document, replies them.
  std::string notificationText() {
    // A new list per call, separate from list_, so the text shows what the documents hold at that
    // moment, whenever list_ last ran Update.
    CServerList hub(session_, false);
    EXPECT_TRUE(hub.Init());
    std::string reply;
    EXPECT_EQ(hub.GetNotificationProfilesText(reply), 0u);
    return reply;
  }
  std::unique_ptr<CServerList> list_;
};

TEST_F(ProfileDocs, NotificationProfileWrittenFromTextAndReadBack) {
  // The fields in order: id, name, server group, retries, channels, mail address, pager, trap
  // priority, restart priority, program, busy-up. The first argument of the call selects the
  // document, and 0 makes a new one; the "0" inside the text selects nothing, as the update
  // further down sends it too.
  const std::string text = fields({"0", "Night", "CN=Beta/O=Test,Servers", "2", "Email,NT Event Log",
                                   "ann@acme", "555", "3", "6", "/bin/true", "0"});
  ASSERT_EQ(list_->SetNotificationProfileDoc(0, text), 0u);
  std::vector<QNOTEID> ids = docsOf("Notification Profile");
  ASSERT_EQ(ids.size(), 1u);
  QNOTEID id = ids[0];
  EXPECT_EQ(textOf(id, "Profile_Name"), "Night");
  EXPECT_EQ(textOf(id, "Server_Group"), "CN=Beta/O=Test;Servers");  // a text list, one value per name
  EXPECT_EQ(textOf(id, "Notifications"), "Email,NT Event Log");
  EXPECT_EQ(textOf(id, "Busy_Up"), "False");
  // In these items 81 is off and 82 is on. Busy-up was "0" in the text and Page is not among the
  // channels, so both give 81.
  EXPECT_EQ(number(id, "busy_up_display"), 81);
  EXPECT_EQ(number(id, "email_display"), 82);
  EXPECT_EQ(number(id, "page_display"), 81);
  EXPECT_EQ(number(id, "nt_log_display"), 82);
  EXPECT_EQ(textOf(id, "Email_Addr_List"), "ann@acme");
  EXPECT_EQ(textOf(id, "Page_Addr_List"), "");  // only enabled channels' items are written
  EXPECT_EQ(number(id, "Priority"), 0);
  EXPECT_EQ(number(id, "Number_of_Retries"), 2);
  EXPECT_EQ(textOf(id, "Severity"), "");

  list_->Update();
  CNotificationProfile* p = list_->NotificationProfiles().Find(id);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->serverGroup, "CN=Beta/O=Test,Servers");
  EXPECT_EQ(p->channels, kChannelMail | kChannelEventLog);
  EXPECT_FALSE(p->busyUp);
  EXPECT_EQ(p->trapPriority.priority, 1u);  // the trap channel is off: a new profile's priorities
  EXPECT_EQ(p->trapPriority.restartPriority, 4u);
  // Written and read text differ where a channel is off: pager 555 and /bin/true come back empty,
  // and the priorities 3 and 6 come back as 1 and 4. The leading 0 has become the document's id.
  EXPECT_EQ(notificationText(), fields({std::to_string(id), "Night", "CN=Beta/O=Test,Servers", "2",
                                        "Email,NT Event Log", "ann@acme", "", "1", "4", "", "0"}));

  // An update of the document reaches the listed profile on the next pass.
  ASSERT_EQ(list_->SetNotificationProfileDoc(
                id, fields({"0", "Night", "*", "1", "Page", "", "777", "1", "4", "", "1"})),
            0u);
  list_->Update();
  EXPECT_EQ(list_->NotificationProfiles().Find(id)->pagerId, "777");
  EXPECT_EQ(list_->NotificationProfiles().Find(id)->retries, 1);
}

TEST_F(ProfileDocs, NotificationDocumentsThatAreNoProfiles) {
  // This document is complete enough to be listed; of the next two, one lacks the name and the
  // other the retry count.
  std::vector<Item> full = {{"Profile_Name", std::string("ok")},
                            {"Number_of_Retries", 1.0},
                            {"snmp_display", 81.0},
                            {"Priority", 9.0},
                            {"email_display", 82.0},
                            {"Email_Addr_List", std::string("x@y")}};
  QNOTEID ok = addDoc("Notification Profile", full);
  QNOTEID nameless = addDoc("Notification Profile", {{"Number_of_Retries", 1.0}});
  QNOTEID noRetries = addDoc("Notification Profile", {{"Profile_Name", std::string("broken")}});
  list_->Update();
  CNotificationProfile* p = list_->NotificationProfiles().Find(ok);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->channels, kChannelMail);  // no nt_log_display: off; snmp 81: off
  // The document's Priority of 9 is passed over because snmp_display is off, so a new profile's 1
  // stays.
  EXPECT_EQ(p->trapPriority.priority, 1u);
  EXPECT_TRUE(p->busyUp);  // no busy_up_display: on
  EXPECT_EQ(list_->NotificationProfiles().Find(nameless), nullptr);
  EXPECT_EQ(list_->NotificationProfiles().Find(noRetries), nullptr);
  EXPECT_EQ(notificationText().find('\x1e'), std::string::npos);  // one record
}

TEST_F(ProfileDocs, MaintenanceDocumentsByKind) {
  struct Case {
    std::uint32_t kind, days;
    const char* dow;
    const char* dom;
    const char* wom;
  };
  // How the days number is read depends on the kind. For kind 2 it is weekday bits: 65 is 64
  // (Sunday) plus 1 (Monday). For kind 8 a week bit joins them: 0x1000 is the last week and 16 is
  // Friday. For kind 4 it is a day of the month, and 32 means the last one.
  const std::vector<Case> cases = {
      {2, 65, "Sunday,Monday", "", ""},
      {8, 0x1000 | 16, "Friday", "", "Last"},
      {4, 32, "", "Last", ""},
  };
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each case adds a document and none is removed, so the count is compared with the one before,
    // and the new document is taken as the last id that docsOf gives.
    std::size_t before = docsOf("Maintenance Profile").size();
    ASSERT_EQ(list_->SetMaintenanceProfileDoc(0, fields({"0", "Nightly", "*", " 22:30 ", "240",
                                                         std::to_string(c.kind), std::to_string(c.days)})),
              0u);
    std::vector<QNOTEID> ids = docsOf("Maintenance Profile");
    ASSERT_EQ(ids.size(), before + 1);
    QNOTEID id = ids.back();
    EXPECT_EQ(textOf(id, "DOW"), c.dow);
    EXPECT_EQ(textOf(id, "DOM"), c.dom);
    EXPECT_EQ(textOf(id, "WOM"), c.wom);
    EXPECT_EQ(number(id, "Interval"), c.kind & 15);
    EXPECT_EQ(number(id, "Duration"), 240);
    list_->Update();
    CMaintenanceProfile* p = list_->MaintenanceProfiles().Find(id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->start.GetMinuteOfDay(), 22 * 60 + 30);
    // 22:30 plus 240 minutes ends at 02:30 on the next day.
    EXPECT_EQ(p->crossesMidnight, 1u);
    if (c.kind == 2) {
      // The text carries just the kind, 2; the stored flags have 0x20 added to it.
      EXPECT_EQ(p->flags, 0x22u);
      EXPECT_EQ(textOf(id, "Interval_Select"), "Weekly");
    }
    if (!expected.empty()) expected += '\x1e';
    expected += p->ProfileToText();
  }
  // The hub's list reads every document on every pass.
  CServerList hub(session_, false);
  ASSERT_TRUE(hub.Init());
  std::string reply;
  EXPECT_EQ(hub.GetMaintenanceProfilesText(reply), 0u);
  EXPECT_EQ(reply, expected);

  // A document without Profile_Name is skipped; a group of two values is joined by one comma.
  QNOTEID nameless = addDoc("Maintenance Profile", {{"Interval", 1.0}});
  list_->Update();
  EXPECT_EQ(list_->MaintenanceProfiles().Find(nameless), nullptr);
  reply.clear();
  // The reply was cleared first, so a match can come only from this call: the nameless document
  // adds neither a record nor a stray separator.
  hub.GetMaintenanceProfilesText(reply);
  EXPECT_EQ(reply, expected);
}

TEST_F(ProfileDocs, AssignmentPrecedence) {
  struct P {
    std::uint32_t id;
    const char* group;
    int step;
  };
  struct Case {
    const char* what;
    std::vector<P> profiles;
    std::map<int, std::uint32_t> assigned;  // step -> profile id, for Alpha
  };
  const std::string alpha = book::kAlpha;  // a member of the servers group of the address book
  // An explicit name wins over a group, and a group over "*"; between equals the first, lower id
  // wins. The lower-case "cn=alpha/o=acme" still matches, and a name inside a comma list counts as
  // explicit. Precedence is settled per step: in "steps 0 and 2" both defaults are assigned,
  // because they do not compete for one step.
  const std::vector<Case> cases = {
      {"two defaults: the lower id", {{10, "*", 0}, {11, "*", 0}}, {{0, 10}}},
      {"explicit beats the default, either order",
       {{10, "*", 0}, {11, "cn=alpha/o=acme", 0}, {12, "*", 0}},
       {{0, 11}}},
      {"explicit beats a group", {{10, book::kServers, 0}, {11, "CN=Alpha/O=Acme", 0}}, {{0, 11}}},
      {"explicit first, then a group",
       {{10, "Other,CN=Alpha/O=Acme", 0}, {11, book::kServers, 0}},
       {{0, 10}}},
      {"two groups: the first", {{10, book::kServers, 1}, {11, book::kServers, 1}}, {{1, 10}}},
      {"a group beats the default", {{10, "*", 0}, {11, book::kServers, 0}}, {{0, 11}}},
      {"steps 0 and 2", {{10, "*", 0}, {11, "*", 2}}, {{0, 10}, {2, 11}}},
      {"nothing matches", {{10, "CN=Beta/O=Acme", 0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CServerList list(session_, false);
    list.SetServer(alpha, 500, true);
    for (const P& p : c.profiles) {
      CNotificationProfile profile("p" + std::to_string(p.id), p.id);
      profile.serverGroup = p.group;
      // The profile's retries value is the step it fires at, and comes back as the key in
      // stepProfiles.
      profile.retries = p.step;
      ASSERT_TRUE(list.AddOrUpdate(profile));
    }
    list.SetNotificationProfiles();
    std::map<int, std::uint32_t> got;
    for (const auto& [step, profile] : list.FindServer(500)->stepProfiles) got[step] = profile.id;
    EXPECT_EQ(got, c.assigned);
    EXPECT_EQ(list.FindServer(500)->notifyThreshold, 0);
    // The assignment lowers the changed flag, so the next call does not take these profiles for
    // new ones.
    EXPECT_FALSE(list.NotificationProfiles().changed);
  }
}

TEST_F(ProfileDocs, UnchangedProfilesGoToNewServersOnly) {
  CServerList list(session_, false);
  list.SetServer("CN=Old/O=Acme", 1, true);
  CNotificationProfile everyone("all", 10);
  everyone.serverGroup = "*";
  list.AddOrUpdate(everyone);
  CMaintenanceProfile window("w", "*", 0x21, 0, CDateTime(0.0), CDateTimeSpan(0, 0, 1440, 0), 20);
  list.AddOrUpdate(window);
  list.SetNotificationProfiles();
  list.SetMaintenanceProfiles();
  EXPECT_EQ(list.FindServer(1)->stepProfiles.size(), 1u);
  EXPECT_EQ(list.FindServer(1)->maintenanceProfiles, (std::set<std::uint32_t>{20}));

  // A profile listed without the changed flag (as after a pass that changed nothing) and a new server.
  CNotificationProfile later("later", 11);
  // Step 3 is not the step of the first profile, so a server given both holds two entries instead
  // of one displacing the other.
  later.serverGroup = "*";
  later.retries = 3;
  list.NotificationProfiles().Add(later);
  // Add raises the flag. Left up, the next assignment would take the profile for a change and give
  // it to the old server too.
  list.NotificationProfiles().changed = false;
  list.SetServer("CN=New/O=Acme", 2, true);
  list.SetNotificationProfiles();
  list.SetMaintenanceProfiles();
  EXPECT_EQ(list.FindServer(1)->stepProfiles.size(), 1u);
  EXPECT_EQ(list.FindServer(2)->stepProfiles.size(), 2u);
  EXPECT_EQ(list.FindServer(2)->maintenanceProfiles, (std::set<std::uint32_t>{20}));
}

TEST_F(ProfileDocs, MaintenanceWindowsOfTheWatchingListPutServersInMaintenance) {
  QNOTEID in = serverDoc(book::kAlpha);
  QNOTEID out = serverDoc("CN=Elsewhere/O=Acme");
  // Daily, all day long, for the servers group; one that is never in its window for everybody.
  addDoc("Maintenance Profile", {{"Profile_Name", std::string("all day")},
                                 {"Server_Group", std::string(book::kServers)},
                                 {"Interval", 1.0},
                                 {"Sub_Interval", 0.0},
                                 {"Duration", 1440.0}});
  list_->Update();  // the document lacks Down_At: not applied
  EXPECT_TRUE(list_->MaintenanceProfiles().profiles.empty());
  QNOTEID w = docsOf("Maintenance Profile")[0];
  // Rewrites the same document, now with a start. From 0:00 for 1440 minutes the window covers the
  // whole day, so the result does not depend on the hour at which the test runs.
  ASSERT_EQ(
      list_->SetMaintenanceProfileDoc(w, fields({"0", "all day", book::kServers, "0:00", "1440", "1", "0"})),
      0u);
  list_->Update();
  ASSERT_EQ(list_->MaintenanceProfiles().profiles.size(), 1u);
  ASSERT_NE(list_->FindServer(in), nullptr);
  EXPECT_EQ(list_->FindServer(in)->maintenanceProfiles.size(), 1u);
  EXPECT_TRUE(list_->FindServer(in)->IsInMaintenance());
  EXPECT_FALSE(list_->FindServer(out)->IsInMaintenance());
  list_->FindServer(in)->Check();
  EXPECT_EQ(list_->FindServer(in)->checkedState, kStateScheduled);

  // The profile's document deleted: the profile leaves the list.
  deleteDoc(w);
  list_->Update();
  EXPECT_TRUE(list_->MaintenanceProfiles().profiles.empty());
}
}  // namespace
