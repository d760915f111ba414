/*
 * Tests reading, listing and writing of parameter documents through CHVQuilloParamDb on a database
 * built from the suite's design. Documents are mostly planted with addDoc and read back raw with
 * documents(), which both bypass the class, so its reads and writes are each checked from the
 * other side. The object works on the fixture's session and has to be gone before that session
 * ends. It keeps a status and an error text between calls, so the order in which a test reads them
 * matters. The last fixture repeats basic operations with the platform returning statuses instead
 * of throwing.
 */
#include "hvnrt/nparamdb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "param_fixture.h"
#include "testing/addressbook.h"

namespace {
using paramtest::kDbPath;

class ParamDb : public paramtest::ParamTest {
 protected:
  void SetUp() override {
    paramtest::ParamTest::SetUp();
    if (HasFatalFailure()) return;
    db_ = std::make_unique<CHVQuilloParamDb>(session_);
    db_->SetDatabaseName(kDbPath, "");
    ASSERT_TRUE(db_->IsOpen());
    EXPECT_EQ(db_->GetDatabaseVersion(), 2801);  // the design's "Version" form
  }
  void TearDown() override {
    // The base TearDown ends the session that db_ was built on, so db_ has to go first.
    db_.reset();
    paramtest::ParamTest::TearDown();
  }

  // getParameter's value, or "<null>".
  std::string lookup(const std::string& category, const std::string& parameter, std::int16_t component = 0) {
    // getParameter hands over ownership of its record, which the unique_ptr frees. "<null>" means
    // no record came back; a document without a value gives an empty text instead.
    std::unique_ptr<PARAM_DATA> r(db_->getParameter(category, parameter, component));
    return r ? std::string(r->value) : "<null>";
  }

  std::unique_ptr<CHVQuilloParamDb> db_;
};

// Codes beside the five known ones, such as 0x40005 and 2, give an empty string and not a null
// pointer.
TEST(ParamStatusTextTest, FixedTextsByCode) {
  EXPECT_STREQ(ParamStatusText(0x40000), "hvparmdb no error");
  EXPECT_STREQ(ParamStatusText(0x40001), "hvparmdb quillo error");
  EXPECT_STREQ(ParamStatusText(0x40002), "hvparmdb invalid parameter type");
  EXPECT_STREQ(ParamStatusText(0x40003), "hvparmdb not supported");
  EXPECT_STREQ(ParamStatusText(0x40004), "hvparmdb unknown error");
  EXPECT_STREQ(ParamStatusText(0x40005), "");
  EXPECT_STREQ(ParamStatusText(2), "");
}

TEST_F(ParamDb, GetParameterTakesTheFirstDocumentThatAppliesToThisServer) {
  // This server is Alpha/Acme.
  const struct {
    const char* name;
    std::optional<std::string> server, section, value;
    const char* expected;
  } cases[] = {
      {"star", "*", "Monitor", "s", "s"},
      {"ownNameOtherCase", "aLPHA/aCME", "Monitor", "own", "own"},
      {"otherServer", "Beta/Acme", "Monitor", "other", "<null>"},
      {"listWithOwnName", "Beta/Acme; alpha/acme", "Monitor", "list", "list"},
      {"noServerName", std::nullopt, "Monitor", "x", "<null>"},
      {"analyzerSection", "*", "Analyzer", "an", "an"},
      {"noSection", "*", std::nullopt, "conv", "conv"},
      {"noValue", "*", "Monitor", std::nullopt, ""},
  };
  // The parameter name differs per case, so each lookup can match just its own document. The
  // category is stored as "HVAgent" and asked for as "hvagent", which shows that case does not
  // count.
  for (const auto& c : cases) addDoc(c.server, c.section, "HVAgent", std::string(c.name), c.value);
  for (const auto& c : cases) {
    EXPECT_EQ(lookup("hvagent", c.name), c.expected) << c.name;
    EXPECT_EQ(db_->getStatus(), HVPARAM_NO_ERROR) << c.name;
  }
  // The section plays no part in getParameter: component 4 finds a "Monitor" document, just as
  // component 0 above finds one of "Analyzer" and one without a section.
  EXPECT_EQ(lookup("HVAgent", "star", 4), "s");
}

TEST_F(ParamDb, GetParameterRecordCarriesTheDocumentsServerAndTheCallersParameterName) {
  // The order of these three matters. Beta's document is passed over, and Alpha's is taken because
  // it comes before the "*" one, which would apply as well.
  addDoc("Beta/Acme", "Monitor", "Paging", "Modem", "COM9");
  addDoc("ALPHA/ACME", "Monitor", "Paging", "Modem", "COM2");
  addDoc("*", "Monitor", "Paging", "Modem", "COM1");
  std::unique_ptr<PARAM_DATA> r(db_->getParameter("PAGING", "modem", 0));
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->serverName, "ALPHA/ACME");
  EXPECT_STREQ(r->paramName, "modem");
  EXPECT_STREQ(r->value, "COM2");
  EXPECT_EQ(r->valueType, 0);
}

TEST_F(ParamDb, NoMatchingDocumentGivesNullWithoutError) {
  // A null result alone does not tell a missing parameter from a failure; the status has to be
  // read too.
  EXPECT_EQ(lookup("Nothing", "Here"), "<null>");
  EXPECT_EQ(db_->getStatus(), HVPARAM_NO_ERROR);
}

TEST_F(ParamDb, ComponentsThatAreNotServedFailWithTheQuilloError) {
  // This document would match, so the null below comes from the component alone. The operations
  // differ in what they accept: component 3 fails for reading but works for setParameter, which in
  // turn refuses 1.
  addDoc("*", "Analyzer", "C", "P", "v");
  EXPECT_EQ(lookup("C", "P", 3), "<null>");
  EXPECT_EQ(db_->getStatus(), HVPARAM_QUILLO_ERROR);
  EXPECT_EQ(db_->getErrorText(), "hvparmdb quillo error");

  EXPECT_TRUE(db_->getAllParameters(3).empty());
  EXPECT_EQ(db_->getStatus(), HVPARAM_QUILLO_ERROR);

  EXPECT_EQ(db_->setParameter("C", "New", "v", "*", 1), 0);
  EXPECT_EQ(db_->getStatus(), HVPARAM_QUILLO_ERROR);
  EXPECT_EQ(documents().size(), 1u);
}

// Reading either the status or the text sets the status back to no error, while the text of the
// failure stays. A caller that wants both must read the status first.
TEST_F(ParamDb, StatusIsStickyUntilReadAndTheTextStays) {
  lookup("C", "P", 2);
  lookup("C", "P", 0);  // a later success does not clear an unread failure's text
  EXPECT_EQ(db_->getErrorText(), "hvparmdb quillo error");
  EXPECT_EQ(db_->getStatus(), HVPARAM_NO_ERROR);  // getErrorText reset it
  lookup("C", "P", 2);
  EXPECT_EQ(db_->getStatus(), HVPARAM_QUILLO_ERROR);
  EXPECT_EQ(db_->getStatus(), HVPARAM_NO_ERROR);
  EXPECT_EQ(db_->getErrorText(), "hvparmdb quillo error");
}

TEST_F(ParamDb, SetParameterCreatesOneDocumentWithTheSixItems) {
  // The component chooses the section of a new document: 3 gives "Analyzer", 0 gives "Monitor".
  ASSERT_EQ(db_->setParameter("Paging", "Modem", "COM3", "Beta/Acme", 3), 1);
  auto docs = documents();
  ASSERT_EQ(docs.size(), 1u);
  const std::vector<std::string> order = {"Form", "ServerName", "Section", "Category", "Parameter", "Value"};
  EXPECT_EQ(docs[0].order, order);
  EXPECT_EQ(docs[0].text["Form"], "Parameters Form");
  EXPECT_EQ(docs[0].text["ServerName"], "Beta/Acme");
  EXPECT_EQ(docs[0].text["Section"], "Analyzer");
  EXPECT_EQ(docs[0].text["Category"], "Paging");
  EXPECT_EQ(docs[0].text["Parameter"], "Modem");
  EXPECT_EQ(docs[0].text["Value"], "COM3");
  for (const std::string& item : order) {
    EXPECT_EQ(docs[0].type[item], 0x0501) << item;
    EXPECT_EQ(docs[0].flags[item] & 0x0004, 0x0004) << item;
  }
  ASSERT_EQ(db_->setParameter("C", "P", "v", "*", 0), 1);
  ASSERT_EQ(db_->setParameter("C", "P", "v", "*", 4), 1);  // another section, but the same document
  docs = documents();
  ASSERT_EQ(docs.size(), 2u);
  // The second call matched on server, category and parameter, and left the section of the first
  // write in place.
  EXPECT_EQ(docs[1].text["Section"], "Monitor");
}

TEST_F(ParamDb, SetParameterRewritesOnlyTheValueOfTheMatchingDocument) {
  QNOTEID other = addDoc("Gamma/Acme", "Monitor", "Paging", "Modem", "COM5");
  // The call below differs from this document in the case of all three names and passes component
  // 0, yet the document keeps its spellings and its section. The Gamma document shows that the
  // server must match.
  QNOTEID mine = addDoc("Beta/Acme", "Brevant", "Paging", "Modem", "COM1");
  ASSERT_EQ(db_->setParameter("PAGING", "modem", "COM7", "beta/acme", 0), 1);
  auto docs = documents();
  ASSERT_EQ(docs.size(), 2u);
  for (auto& d : docs) {
    if (d.id == other) {
      EXPECT_EQ(d.text["Value"], "COM5");
    }
    if (d.id != mine) continue;
    EXPECT_EQ(d.text["Value"], "COM7");
    EXPECT_EQ(d.text["ServerName"], "Beta/Acme");
    EXPECT_EQ(d.text["Section"], "Brevant");
    EXPECT_EQ(d.text["Category"], "Paging");
  }
}

TEST_F(ParamDb, SetParameterGivesADocumentWithoutValueItsValue) {
  addDoc("*", "Monitor", "C", "P", std::nullopt);
  ASSERT_EQ(db_->setParameter("C", "P", "now", "*", 0), 1);
  auto docs = documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].text["Value"], "now");
  EXPECT_EQ(lookup("C", "P"), "now");
}

TEST_F(ParamDb, NumberFormStoresSignedDecimal) {
  // 4294967295 is 2^32-1, whose 32 bits read as a signed number are -1. The number is stored as
  // text, and its record has the same valueType 0 as a text parameter.
  ASSERT_EQ(db_->setParameter("C", "Big", 4294967295u, "*", 0), 1);
  ASSERT_EQ(db_->setParameter("C", "Small", 42u, "*", 0), 1);
  EXPECT_EQ(lookup("C", "Big"), "-1");
  EXPECT_EQ(lookup("C", "Small"), "42");
  std::unique_ptr<PARAM_DATA> r(db_->getParameter("C", "Big", 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->valueType, 0);
}

TEST_F(ParamDb, QuotesAndBackslashesInTextsStayInsideTheirLiterals) {
  addDoc("*", "Monitor", "Plain", "P", "plain");
  addDoc("*", "Monitor", "A\"B", "P", "quote");
  addDoc("*", "Monitor", "A\\B", "P", "backslash");
  // A backslash at the end is the hard case: unescaped, it would swallow the quote that closes the
  // literal.
  addDoc("*", "Monitor", "A\\", "P", "trailing");
  EXPECT_EQ(lookup("A\"B", "P"), "quote");
  EXPECT_EQ(lookup("A\\B", "P"), "backslash");
  EXPECT_EQ(lookup("A\\", "P"), "trailing");
  // A text that would close the literal and widen the selection finds nothing.
  EXPECT_EQ(lookup("x\") | @True | (\"", "P"), "<null>");
  // If its quotes ended the literal, this text would find the document planted under "Plain".
  EXPECT_EQ(lookup("x\" | Category = \"Plain", "P"), "<null>");
  EXPECT_EQ(db_->getStatus(), HVPARAM_NO_ERROR);

  // The server of a write is matched the same way: a new document, the others untouched.
  ASSERT_EQ(db_->setParameter("Plain", "P", "new", "x\" | ServerName = \"*", 0), 1);
  ASSERT_EQ(db_->setParameter("Plain", "P", "bs", "x\\", 0), 1);
  auto docs = documents();
  ASSERT_EQ(docs.size(), 6u);
  EXPECT_EQ(docs[0].text["Value"], "plain");
  EXPECT_EQ(docs[4].text["ServerName"], "x\" | ServerName = \"*");
  EXPECT_EQ(docs[5].text["ServerName"], "x\\");
  // The same server text must match the document just made and rewrite it, not add a seventh.
  ASSERT_EQ(db_->setParameter("Plain", "P", "bs2", "x\\", 0), 1);
  EXPECT_EQ(documents()[5].text["Value"], "bs2");
}

TEST_F(ParamDb, NativeTextsAreTranslatedBothWays) {
  std::string category = std::string("Cat") + nrttest::kNativeName;
  ASSERT_EQ(db_->setParameter(category, "P", nrttest::kNativeName, "*", 0), 1);
  // documents() returns the raw platform texts, so this checks the translation on writing; the
  // lookup and the listing below check the way back.
  auto docs = documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].text["Category"], std::string("Cat") + nrttest::kPlatformName);
  EXPECT_EQ(docs[0].text["Value"], nrttest::kPlatformName);
  EXPECT_EQ(lookup(category, "P"), nrttest::kNativeName);
  auto all = db_->getAllParameters(0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::string(all.front().categoryName), category);
}

TEST_F(ParamDb, LongTextsAreCutTo255Characters) {
  std::string longValue(300, 'v'), longParameter(300, 'p');
  addDoc("*", "Monitor", "C", longParameter, longValue);
  // The full 300-character name finds the document, so the cut applies to the returned record and
  // not to the search.
  std::unique_ptr<PARAM_DATA> r(db_->getParameter("C", longParameter, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->value), std::string(255, 'v'));
  EXPECT_EQ(std::string(r->paramName), std::string(255, 'p'));
}

TEST_F(ParamDb, GetAllParametersListsTheComponentsApplyingDocumentsByCategory) {
  // Unlike getParameter, the listing filters by section, ignoring case, and leaves out documents
  // that lack a section, category, parameter or value. Of these twelve, four remain for component
  // 0: two named Port, one Modem and one Host.
  addDoc("*", "Monitor", "Network", "Port", "1");
  addDoc("*", "monitor", "Paging", "Modem", "COM1");
  addDoc("Alpha/Acme", "Monitor", "NETWORK", "Host", "h");
  addDoc("*", "Monitor", "network", "Port", "2");  // a second record of the same name
  addDoc("Beta/Acme", "Monitor", "Network", "Other", "no");
  addDoc("*", "Analyzer", "Network", "An", "no");
  addDoc("*", std::nullopt, "Network", "Converted", "no");
  addDoc("*", "Brevant", "Network", "Brev", "b");
  addDoc(std::nullopt, "Monitor", "Network", "NoServer", "no");
  addDoc("*", "Monitor", std::nullopt, "NoCategory", "no");
  addDoc("*", "Monitor", "Network", std::nullopt, "no");
  addDoc("*", "Monitor", "Network", "NoValue", std::nullopt);

  auto all = db_->getAllParameters(0);
  EXPECT_EQ(db_->getStatus(), HVPARAM_NO_ERROR);
  ASSERT_EQ(all.size(), 2u);
  auto it = all.begin();
  // Categories that differ only in case are merged under the spelling of the first document, and
  // their parameters keep document order. Repeated names are kept as separate records.
  EXPECT_STREQ(it->categoryName, "Network");
  std::vector<std::string> got;
  for (const auto& p : it->parameters)
    got.push_back(std::string(p.serverName) + "|" + p.paramName + "|" + p.value + "|" +
                  std::to_string(p.valueType));
  EXPECT_EQ(got, (std::vector<std::string>{"*|Port|1|0", "Alpha/Acme|Host|h|0", "*|Port|2|0"}));
  ++it;
  EXPECT_STREQ(it->categoryName, "Paging");
  ASSERT_EQ(it->parameters.size(), 1u);
  EXPECT_STREQ(it->parameters.front().paramName, "Modem");

  auto brevant = db_->getAllParameters(4);
  ASSERT_EQ(brevant.size(), 1u);
  ASSERT_EQ(brevant.front().parameters.size(), 1u);
  EXPECT_STREQ(brevant.front().parameters.front().paramName, "Brev");
}

// Just a single "*" is a wildcard, and a name must match in full, so "Alpha" does not stand for
// Alpha/Acme. Lists may be split by a comma, or by a semicolon as in the lookup tests.
TEST_F(ParamDb, AppliesToThisServer) {
  const struct {
    const char* serverName;
    bool applies;
  } cases[] = {{"*", true},          {"Alpha/Acme", true},           {"alpha/ACME", true}, {"Alpha", false},
               {"Beta/Acme", false}, {"Beta/Acme,Alpha/Acme", true}, {"", false},          {"**", false}};
  for (const auto& c : cases) EXPECT_EQ(db_->appliesToThisServer(c.serverName), c.applies) << c.serverName;
  EXPECT_EQ(db_->getStatus(), HVPARAM_NO_ERROR);
}

TEST_F(ParamDb, DocumentsForAGroupThatHoldsThisServerApply) {
  // The groups are resolved through this address book, so it must exist before the lookups. A
  // group applies only if this server is in it, also when the group is one name of a list.
  ASSERT_EQ(hvtest::addressbook::Build(data_ + "/names.qsf"), 0);
  addDoc(hvtest::addressbook::kServers, "Monitor", "Net", "ToServers", "servers");
  addDoc(hvtest::addressbook::kStaff, "Monitor", "Net", "ToStaff", "staff");  // people only
  addDoc(std::string("Beta/Acme;") + hvtest::addressbook::kServers, "Monitor", "Net", "ToList", "list");
  EXPECT_EQ(lookup("Net", "ToServers"), "servers");
  EXPECT_EQ(lookup("Net", "ToStaff"), "<null>");
  EXPECT_EQ(lookup("Net", "ToList"), "list");
  auto all = db_->getAllParameters(0);
  ASSERT_EQ(all.size(), 1u);
  std::vector<std::string> listed;
  for (const auto& p : all.front().parameters) listed.push_back(p.paramName);
  EXPECT_EQ(listed, (std::vector<std::string>{"ToServers", "ToList"}));
  EXPECT_EQ(db_->getStatus(), HVPARAM_NO_ERROR);
}

TEST_F(ParamDb, PlatformFailureGivesTheQuilloErrorWithThePlatformsText) {
  CHVQuilloParamDb unopened(session_);  // no database named
  EXPECT_EQ(unopened.getParameter("C", "P", 0), nullptr);
  // The status is read before the text, since getErrorText would reset it. The text here is the
  // platform's own, not the fixed one for this code.
  EXPECT_EQ(unopened.getStatus(), HVPARAM_QUILLO_ERROR);
  EXPECT_EQ(unopened.getErrorText(), "Object is not open");
  EXPECT_EQ(unopened.setParameter("C", "P", "v", "*", 0), 0);
  EXPECT_EQ(unopened.getStatus(), HVPARAM_QUILLO_ERROR);
  EXPECT_TRUE(unopened.getAllParameters(0).empty());
  EXPECT_EQ(unopened.getStatus(), HVPARAM_QUILLO_ERROR);
}

// The same operations with the object interface returning statuses instead of throwing them.
class ParamDbReturningStatuses : public ParamDb {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which passes throwAll_ to the platform when it prepares the
    // session.
    throwAll_ = false;
    ParamDb::SetUp();
  }
};

TEST_F(ParamDbReturningStatuses, FailuresAreStillReported) {
  addDoc("*", "Monitor", "C", "P", "v");
  EXPECT_EQ(lookup("C", "P"), "v");
  EXPECT_EQ(db_->setParameter("C", "P", "w", "*", 0), 1);
  EXPECT_EQ(lookup("C", "P"), "w");
  CHVQuilloParamDb unopened(session_);
  EXPECT_EQ(unopened.setParameter("C", "P", "v", "*", 0), 0);
  EXPECT_EQ(unopened.getStatus(), HVPARAM_QUILLO_ERROR);
  EXPECT_EQ(unopened.getErrorText(), "Object is not open");
}
}  // namespace
