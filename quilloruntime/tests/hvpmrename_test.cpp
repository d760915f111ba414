// A statistic's new name carried into analyzer Statistic documents and monitor Statistic Trigger documents of
// databases made from the suite's designs, through the store's update and directly.
#include "hvnrt/hvpmrename.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hvrt/hvparam.h"
#include "statstore_fixture.h"

namespace {

using statdeftest::FailingCall;
using statdeftest::Names;

TEST(RenamedValue, WholeNamesAndTheirSubValues) {
  // Without the facility flag the first part of the value is compared; with it the value must
  // start with "hvStats." and the part after that is compared. Case is ignored, and the part must
  // match up to a dot or the end, so "MailVolume" stays. The rest is kept as written:
  // "HVSTATS.mail" becomes "HVSTATS.Post".
  const struct {
    const char* value;
    bool facility;
    const char* expected;  // nullptr: not renamed
  } cases[] = {
      {"Mail", false, "Post"},
      {"mAIL", false, "Post"},
      {"MailVolume", false, nullptr},
      {"Mail.Count", false, "Post.Count"},
      {"mail.Max.Hour", false, "Post.Max.Hour"},
      {"MailVolume.Count", false, nullptr},
      {"hvStats.Mail.Max", true, "hvStats.Post.Max"},
      {"hvStats.mail.*", true, "hvStats.Post.*"},
      {"hvStats.MailVolume.Max", true, nullptr},
      {"Mail.Max", true, nullptr},  // a trigger's bare "<a>.<b>" is a server statistic
      {"Big Mail", false, nullptr},
      {"hvStats.Mail", false, nullptr},
      {"hvStats.Mail", true, "hvStats.Post"},
      {"HVSTATS.mail", true, "HVSTATS.Post"},
      {"hvStats.MailVolume", true, nullptr},
      {"Server.Mail", true, nullptr},
      {"hvStats.", true, nullptr},
      {"", true, nullptr},
  };
  for (const auto& c : cases) {
    const auto renamed = hvpmRenamedValue(c.value, "Mail", "Post", c.facility);
    if (c.expected) {
      // Stops the test before an empty result is dereferenced.
      ASSERT_TRUE(renamed.has_value()) << c.value;
      EXPECT_EQ(*renamed, c.expected);
    } else {
      EXPECT_FALSE(renamed.has_value()) << c.value << " gave " << renamed.value_or("");
    }
  }
}

class StatRename : public statdeftest::StatStoreTest {
 protected:
  // The folder has to exist before the database is made in it. A failed ASSERT leaves this helper
  // only, and the calling test runs on.
  void create(const std::string& relative, const char* designName) {
    std::filesystem::create_directories(std::filesystem::path(data_ + "/" + relative).parent_path());
    ASSERT_EQ(statdeftest::qa::CreateDatabase(
                  data_ + "/" + relative, designName,
                  statdeftest::sourceFile(std::string("setup/designs/") + designName + ".json")),
              0u);
  }
  // The analyzer and the one monitor database where they are found without settings.
  void createDefaultDatabases() {
    create(analyzer, "analyzer");
    create(monitor, "hvmon");
  }
  QNOTEID report(const std::string& relative, const Names& statisticName, const char* title) {
    return write(relative.c_str(), "Statistic",
                 {{"StatisticName", texts(statisticName)}, {"StatisticTitle", texts({title})}});
  }
  // The form can be replaced, to make a document that holds the same item but must be left alone.
  QNOTEID trigger(const std::string& relative, const Items& items, const char* form = "Statistic Trigger") {
    return write(relative.c_str(), form, items);
  }
  // The texts of an item of a document, by note id.
  Names item(const std::string& relative, QNOTEID id, const char* name) {
    OQDatabase db = open(relative.c_str());
    OQDocument doc;
    EXPECT_EQ(db.GetDocument(id, doc), 0u);
    EXPECT_EQ(doc.Open(), 0u);
    return read(doc).texts(name);
  }

  const std::string analyzer = "halvern/analyzer.qsf";
  // The agent's monitor database without settings: in the data directory.
  const std::string monitor = "hvserver.qsf";
};

TEST_F(StatRename, UpdateCarriesTheNameIntoReportsAndTriggers) {
  createDefaultDatabases();
  define("Mail");
  define("MailVolume");
  const QNOTEID exact = report(analyzer, {"Mail"}, "Mail per hour");
  // Only the first value of a report's name is carried: "mAIL" becomes "Post", and the second
  // value stays "Mail" though it would match.
  const QNOTEID other = report(analyzer, {"mAIL", "Mail"}, "Case and second value");
  const QNOTEID longer = report(analyzer, {"MailVolume"}, "Volume");
  const QNOTEID count = report(analyzer, {"Mail.Count"}, "Mail count");
  const QNOTEID both =
      trigger(monitor, {{"StatName", texts({"hvStats.Mail"})}, {"ComStats", texts({"hvStats.mail"})}});
  // A name without prefix or dot is renamed in a trigger too.
  const QNOTEID bare = trigger(monitor, {{"StatName", texts({"Mail"})}});
  // The two items are judged apart: the first names a longer statistic and stays, the second is
  // renamed.
  const QNOTEID prefix =
      trigger(monitor, {{"StatName", texts({"hvStats.MailVolume"})}, {"ComStats", texts({"hvStats.Mail"})}});
  // Without the prefix, a name with a dot belongs to a server statistic, so neither half is
  // touched.
  const QNOTEID server = trigger(monitor, {{"StatName", texts({"Mail.Mail"})}});
  const QNOTEID subValues =
      trigger(monitor, {{"StatName", texts({"hvStats.Mail.Max"})}, {"ComStats", texts({"hvStats.Mail.*"})}});
  // Matches by its item but has another form, so the update must pass it by.
  const QNOTEID otherForm = trigger(monitor, {{"StatName", texts({"Mail"})}}, "Database Trigger");

  hvBPMStatDef mail;
  Names errors = {"earlier"};
  ASSERT_EQ(store().getStatDef("Mail", mail, errors), 0);
  mail.setName("Post");
  EXPECT_EQ(store().updateStatDef(mail, errors, 0), 0);
  // A successful rename also empties the messages the caller passed in.
  EXPECT_TRUE(errors.empty());

  EXPECT_EQ(item(analyzer, exact, "StatisticName"), Names{"Post"});
  EXPECT_EQ(item(analyzer, other, "StatisticName"), (Names{"Post", "Mail"}));
  EXPECT_EQ(item(analyzer, longer, "StatisticName"), Names{"MailVolume"});
  EXPECT_EQ(item(analyzer, count, "StatisticName"), Names{"Post.Count"});
  EXPECT_EQ(item(monitor, both, "StatName"), Names{"hvStats.Post"});
  EXPECT_EQ(item(monitor, both, "ComStats"), Names{"hvStats.Post"});
  EXPECT_EQ(item(monitor, bare, "StatName"), Names{"Post"});
  // The rename must not add an item that the trigger did not have.
  EXPECT_EQ(item(monitor, bare, "ComStats"), Names{});
  EXPECT_EQ(item(monitor, prefix, "StatName"), Names{"hvStats.MailVolume"});
  EXPECT_EQ(item(monitor, prefix, "ComStats"), Names{"hvStats.Post"});
  EXPECT_EQ(item(monitor, server, "StatName"), Names{"Mail.Mail"});
  EXPECT_EQ(item(monitor, subValues, "StatName"), Names{"hvStats.Post.Max"});
  EXPECT_EQ(item(monitor, subValues, "ComStats"), Names{"hvStats.Post.*"});
  EXPECT_EQ(item(monitor, otherForm, "StatName"), Names{"Mail"});

  Names names;
  EXPECT_EQ(store().getStatisticNames(names, errors), 0);
  // The definition is renamed in place and keeps its position before MailVolume.
  EXPECT_EQ(names, (Names{"Post", "MailVolume"}));
}

TEST_F(StatRename, NothingIsCarriedWhenTheDefinitionStays) {
  createDefaultDatabases();
  define("Mail");
  define("Post");
  const QNOTEID reportId = report(analyzer, {"Mail"}, "Mail");
  const QNOTEID triggerId = trigger(monitor, {{"StatName", texts({"hvStats.Mail"})}});
  hvBPMStatDef mail;
  Names errors;
  ASSERT_EQ(store().getStatDef("Mail", mail, errors), 0);

  // The new name is taken.
  mail.setName("Post");
  // Post is already defined, so the update is refused with 39 before any other database is
  // touched.
  EXPECT_EQ(store().updateStatDef(mail, errors, 0), 39);
  // The definition document cannot be rewritten.
  mail.setName("Letters");
  {
    // Makes every document update fail with 518 until the end of this block, so the definition
    // cannot be saved.
    FailingCall saves(QEVT_NOTEUPDATE, 518);
    errors.clear();
    EXPECT_EQ(store().updateStatDef(mail, errors, 0), 43);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], fmt(65, "Letters"));
  }
  // The name is carried only after the definition is stored. The other way round, a failed save
  // would leave reports and triggers naming a statistic that does not exist.
  EXPECT_EQ(item(analyzer, reportId, "StatisticName"), Names{"Mail"});
  EXPECT_EQ(item(monitor, triggerId, "StatName"), Names{"hvStats.Mail"});
}

TEST_F(StatRename, DatabasesFromTheSettings) {
  ASSERT_EQ(SetParamStringEx("Database Directory", "reports", "Setup", HV_COMPONENT_SETUP), 1);
  // The directory is given with a backslash at its end, and the databases in it must be found all
  // the same.
  ASSERT_EQ(SetParamString("Monitor Database Directory", "monitors\\", "HVAgent"), 1);
  create("reports/analyzer.qsf", "analyzer");
  create("monitors/hvnet.qsf", "hvmon");
  create("monitors/hvsmtp.qsf", "hvmon");
  const QNOTEID reportId = report("reports/analyzer.qsf", {"Mail"}, "Mail");
  const QNOTEID net = trigger("monitors/hvnet.qsf", {{"StatName", texts({"hvStats.Mail"})}});
  const QNOTEID smtp = trigger("monitors/hvsmtp.qsf", {{"ComStats", texts({"Mail"})}});

  EXPECT_EQ(UpdateAnalyzerStatName("Mail", "Post", session_), 0u);
  EXPECT_EQ(item("reports/analyzer.qsf", reportId, "StatisticName"), Names{"Post"});

  // A database that cannot be opened stops the walk: the ones after it are not reached.
  ASSERT_EQ(SetParamString("MA Database List", "hvnet.qsf,missing.qsf,hvsmtp.qsf", "HVAgent"), 1);
  EXPECT_NE(UpdateMonitorStatName("Mail", "Post", session_), 0u);
  EXPECT_EQ(item("monitors/hvnet.qsf", net, "StatName"), Names{"hvStats.Post"});
  EXPECT_EQ(item("monitors/hvsmtp.qsf", smtp, "ComStats"), Names{"Mail"});

  // An empty entry between two commas is skipped and does not end the walk. The first database
  // already says Post, so this call has only the second left to change.
  ASSERT_EQ(SetParamString("MA Database List", "hvnet.qsf,,hvsmtp.qsf", "HVAgent"), 1);
  EXPECT_EQ(UpdateMonitorStatName("Mail", "Post", session_), 0u);
  EXPECT_EQ(item("monitors/hvsmtp.qsf", smtp, "ComStats"), Names{"Post"});
  // A list longer than a fixed field of the settings is read whole.
  const std::string longList = "hvnet.qsf" + std::string(300, ',') + "hvsmtp.qsf";
  ASSERT_EQ(SetParamString("MA Database List", longList.c_str(), "HVAgent"), 1);
  EXPECT_EQ(UpdateMonitorStatName("Post", "Letters", session_), 0u);
  EXPECT_EQ(item("monitors/hvsmtp.qsf", smtp, "ComStats"), Names{"Letters"});

  // Without an analyzer database the renamed definition is still stored; the failure is reported apart.
  ASSERT_EQ(SetParamStringEx("Database Directory", "elsewhere", "Setup", HV_COMPONENT_SETUP), 1);
  define("Old");
  hvBPMStatDef old;
  Names errors;
  ASSERT_EQ(store().getStatDef("Old", old, errors), 0);
  old.setName("New");
  HvpmNameCarry carried;
  // The result speaks for the definition alone, and the two carry codes tell about the other
  // databases. No trigger names Old, and finding nothing to rename is no failure, so the monitor's
  // code is 0.
  EXPECT_EQ(store().updateStatDef(old, errors, 0, &carried), 0);
  EXPECT_NE(carried.analyzer, 0u);
  EXPECT_EQ(carried.monitor, 0u);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], msg(134));
  EXPECT_EQ(errors[1].rfind("Quillo returned error ", 0), 0u);
  hvBPMStatDef renamed;
  EXPECT_EQ(store().getStatDef("New", renamed, errors), 0);
}

TEST_F(StatRename, ARenameStoredButNotCarriedEverywhereIsReportedStored) {
  // When both fail, the monitor's message 135 stands before the analyzer's 134, since later
  // messages go to the front.
  const struct {
    const char* what;
    bool analyzer, monitor;  // which databases exist
    Names messages;          // the propagation's, each followed by its platform error
  } cases[] = {
      {"no analyzer database", false, true, {msg(134)}},
      {"no monitor database", true, false, {msg(135)}},
      {"neither", false, false, {msg(135), msg(134)}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder of its own keeps each round from finding the databases of the rounds before it.
    const std::string folder = "round" + std::to_string(++round);
    ASSERT_EQ(SetParamStringEx("Database Directory", folder.c_str(), "Setup", HV_COMPONENT_SETUP), 1);
    ASSERT_EQ(SetParamString("Monitor Database Directory", folder.c_str(), "HVAgent"), 1);
    const std::string reports = folder + "/analyzer.qsf", triggers = folder + "/hvserver.qsf";
    QNOTEID reportId = 0, triggerId = 0;
    if (c.analyzer) {
      create(reports, "analyzer");
      reportId = report(reports, {"Mail"}, "Mail");
    }
    if (c.monitor) {
      create(triggers, "hvmon");
      triggerId = trigger(triggers, {{"StatName", texts({"hvStats.Mail"})}});
    }
    define("Mail");
    hvBPMStatDef mail;
    Names errors = {"earlier"};
    ASSERT_EQ(store().getStatDef("Mail", mail, errors), 0);
    mail.setName("Post");
    HvpmNameCarry carried;
    EXPECT_EQ(store().updateStatDef(mail, errors, 0, &carried), 0);
    // Each code must be set exactly when its own database is absent; a failure on one side must
    // not show up on the other.
    EXPECT_EQ(carried.analyzer != 0, !c.analyzer);
    EXPECT_EQ(carried.monitor != 0, !c.monitor);
    // The errors the caller held went with the free name; what is left is the propagation's.
    ASSERT_EQ(errors.size(), 2 * c.messages.size());
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(errors[2 * i], c.messages[i]);
      EXPECT_EQ(errors[2 * i + 1].rfind("Quillo returned error ", 0), 0u);
    }
    // Where a database was there, its documents carry the new name, whatever became of the other one.
    if (c.analyzer) {
      EXPECT_EQ(item(reports, reportId, "StatisticName"), Names{"Post"});
    }
    if (c.monitor) {
      EXPECT_EQ(item(triggers, triggerId, "StatName"), Names{"hvStats.Post"});
    }
    hvBPMStatDef renamed;
    EXPECT_EQ(store().getStatDef("Post", renamed, errors), 0);
    // The same note id shows that the rename rewrote the existing document and did not create a
    // second one.
    EXPECT_EQ(renamed.getNoteID(), mail.getNoteID());
    // The next round names its own statistic.
    renamed.setName("Done " + folder);
    store().updateStatDef(renamed, errors, 0);
  }
}

}  // namespace
