// The upgrade library on databases of a test root: release numbers in titles, inherited template names, and
// the old parameter documents converted into one document per setting.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "testing/fixture.h"
#include "testing/quillo.h"
#include "upgrade/upgrade.h"

namespace {

namespace qa = quillo::admin;

// Every helper that reads a database opens the Quillo runtime and closes it again before
// returning, so no helper leaves it open for the upgrade call a test makes next.
class Upgrade : public hvtest::GroupwareRootTest {
 protected:
  // Set in the constructor because gtest constructs the fixture before it calls SetUp, so the
  // choice is in place when the base class sets up.
  Upgrade() { options_.start = hvtest::GroupwareOptions::Start::Nothing; }

  // Reads one field of the database's info buffer, such as its title or the template it inherits.
  // The result stays empty if the callback never runs. EXPECT is used since gtest's ASSERT macros
  // cannot return from a function with a result.
  std::string info(const std::string& file, uint16_t field) {
    std::string out;
    EXPECT_EQ(qcRuntimeInit(ini_.c_str()), 0);
    hvtest::withDb(data_ + "/" + file, [&](QDBHANDLE db) {
      char buffer[QDBINFO_SIZE] = "", value[128] = "";
      QSFDbInfoGet(db, buffer);
      QSFDbInfoParse(buffer, field, value, sizeof value);
      out = value;
    });
    qcRuntimeTerm();
    return out;
  }

  // (Category, Parameter, Value) of every new document, and the old items each carries.
  using Row = std::tuple<std::string, std::string, std::string>;
  // Rows come in the order forEachDoc visits the documents. When servers is given, it gets one
  // "ServerName|Owner" entry for each row, so both vectors share their indexes.
  std::vector<Row> converted(const std::string& file, std::vector<std::string>* servers = nullptr) {
    std::vector<Row> rows;
    EXPECT_EQ(qcRuntimeInit(ini_.c_str()), 0);
    hvtest::forEachDoc(data_ + "/" + file, [&](QNOTEHANDLE n) {
      if (hvtest::itemText(n, "Form") != "Parameters Form") return;
      rows.emplace_back(hvtest::itemText(n, "Category"), hvtest::itemText(n, "Parameter"),
                        hvtest::itemText(n, "Value"));
      if (servers) servers->push_back(hvtest::itemText(n, "ServerName") + "|" + hvtest::itemText(n, "Owner"));
    });
    qcRuntimeTerm();
    return rows;
  }
  // Counts the form "Parameters" of the old documents; the converted ones have the form
  // "Parameters Form" and are not counted. The comparison adds 1 or 0 for each document.
  size_t oldDocuments(const std::string& file) {
    size_t n = 0;
    EXPECT_EQ(qcRuntimeInit(ini_.c_str()), 0);
    hvtest::forEachDoc(data_ + "/" + file,
                       [&](QNOTEHANDLE note) { n += hvtest::itemText(note, "Form") == "Parameters"; });
    qcRuntimeTerm();
    return n;
  }
  // Writes one old-style document whose settings all sit in a single text item, separated by
  // semicolons. A failed ASSERT here leaves only this helper, and the calling test goes on.
  void oldParameters(const std::string& text) {
    TIMEDATE now{};
    qcTimeNow(&now);
    ASSERT_EQ(qa::WriteDocument(data_ + "/old.qsf", "Parameters",
                                {{"ServerName", qa::ItemValue::text("Alpha/Acme")},
                                 {"Description", qa::ItemValue::text("old settings")},
                                 {"Owner", qa::ItemValue::text("Pat")},
                                 {"ParameterTime", qa::ItemValue::time(now)},
                                 {"Parameters", qa::ItemValue::text(text)}}),
              0);
  }
};

TEST_F(Upgrade, TheReleaseNumberInATitleIsReset) {
  struct Case {
    const char* title;
    int result;
    const char* after;
  };
  // Only the one digit after "6." changes: 6.28 becomes 6.08, with the 8 kept. A title that ends
  // in "6." gains the 0, and one without "6." is left alone and gives 1.
  const Case cases[] = {
      {"HV Statistics 6.1", 0, "HV Statistics 6.0"},
      {"Release 6.28 build", 0, "Release 6.08 build"},
      {"Ends in 6.", 0, "Ends in 6.0"},
      {"No release here", 1, "No release here"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string file = "title" + std::to_string(i++) + ".qsf";
    ASSERT_EQ(qa::CreateDatabase(data_ + "/" + file, c.title, ""), 0);
    EXPECT_EQ(UpdateDBTitle(ini_.c_str(), data_.c_str(), file.c_str()), c.result) << c.title;
    EXPECT_EQ(info(file, QDBINFO_TITLE), c.after);
  }
  EXPECT_EQ(UpdateDBTitle(ini_.c_str(), data_.c_str(), "missing.qsf"), QERR_NOEXIST);
  // title0.qsf exists from the loop above, so this error comes from the missing ini file and not
  // from the database.
  EXPECT_EQ(UpdateDBTitle((rootPath() + "/none.ini").c_str(), data_.c_str(), "title0.qsf"), QERR_NOEXIST);
}

TEST_F(Upgrade, TheParameterDatabaseInheritsItsOwnTemplateAndEveryOtherTheMonitorsOne) {
  ASSERT_EQ(qa::CreateDatabase(data_ + "/HVPARAM.QSF", "Params", ""), 0);
  ASSERT_EQ(qa::CreateDatabase(data_ + "/hvserver.qsf", "Server MA", ""), 0);
  EXPECT_EQ(UpdateTemplateTitle(ini_.c_str(), data_.c_str(), "HVPARAM.QSF"), 0);
  EXPECT_EQ(UpdateTemplateTitle(ini_.c_str(), data_.c_str(), "hvserver.qsf"), 0);
  EXPECT_EQ(info("HVPARAM.QSF", QDBINFO_INHERIT), "Halvern Parameters Template");
  EXPECT_EQ(info("hvserver.qsf", QDBINFO_INHERIT), "Halvern MA Template");
  EXPECT_EQ(UpdateTemplateTitle(ini_.c_str(), data_.c_str(), "missing.qsf"), QERR_NOEXIST);
}

TEST_F(Upgrade, EveryKnownSettingBecomesItsOwnDocumentAndTheOldDocumentGoes) {
  ASSERT_EQ(
      qa::CreateDatabase(data_ + "/old.qsf", "Old", hvtest::sourceFile("testing/designs/oldparam.json")), 0);
  ASSERT_EQ(qa::CreateDatabase(data_ + "/new.qsf", "New", hvtest::designFile("hvparam")), 0);
  // Counts the documents of this form that the design itself brings, so that they can be cut off
  // before the comparison.
  const size_t seeded = converted("new.qsf").size();
  // The blank before $TipOfTheDay does no harm, while the unknown name and the bare word yield no
  // document.
  oldParameters("$SaveMail=yes; $TipOfTheDay=On;$Unknown=1;word");
  // The first two settings map to the same parameter and still give two documents, 30 and then 20.
  // The last is split at its first equals sign, so its value is "a=b".
  oldParameters("$ServerStartupTime=30;$HVMonInit=20;$disablepager=YES;$DisableSNMP=no;$ThisServer=a=b");
  ASSERT_EQ(UpdateParametersDB(ini_.c_str(), "old.qsf", "new.qsf"), 0);

  std::vector<std::string> carried;
  std::vector<Row> rows = converted("new.qsf", &carried);
  // Relies on the walk visiting the design's documents before the new ones; both vectors are cut
  // by the same count to stay aligned.
  rows.erase(rows.begin(), rows.begin() + static_cast<long>(seeded));
  carried.erase(carried.begin(), carried.begin() + static_cast<long>(seeded));
  const std::vector<Row> expected = {
      {"Mail", "Save Mail", "1"},
      {"Mail", "Send Tip of the Day", "1"},
      {"HVAgent", "Server Init Time (seconds)", "30"},
      {"HVAgent", "Server Init Time (seconds)", "20"},
      {"Paging", "Enabled", "1"},
      {"SNMP", "Enabled", "0"},
      {"Quillo", "Server Name", "a=b"},
  };
  EXPECT_EQ(rows, expected);
  for (const std::string& c : carried) EXPECT_EQ(c, "Alpha/Acme|Pat");
  EXPECT_EQ(oldDocuments("old.qsf"), 0u);
}

TEST_F(Upgrade, AnOldDocumentStaysWhenItsSettingsCouldNotBeSaved) {
  ASSERT_EQ(
      qa::CreateDatabase(data_ + "/old.qsf", "Old", hvtest::sourceFile("testing/designs/oldparam.json")), 0);
  oldParameters("$SaveMail=yes");
  // the empty path is the server itself: no document can be created there
  EXPECT_EQ(UpdateParametersDB(ini_.c_str(), "old.qsf", ""), 0);
  EXPECT_EQ(oldDocuments("old.qsf"), 1u);
  // A missing source database, by contrast, is reported through the result.
  EXPECT_EQ(UpdateParametersDB(ini_.c_str(), "missing.qsf", ""), QERR_NOEXIST);
}

}  // namespace
