/*
 * Checks HVParamCInterface from the caller's side: results, status code and error text of reading,
 * writing and listing parameters. Values saved for "Local" are checked in the registry hive, and
 * those for "*" or a server name in the documents of the parameter database, which win when both
 * hold a parameter. The fixture supplies the session, the database and the hive, and each test
 * fills them before it calls the interface. Further tests cover a damaged database, how long a
 * status lasts, and the masking of secrets.
 */
#include "hvnrt/HVParamCInterface.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hvrt/hvparam.h"
#include "os/err.h"
#include "param_fixture.h"
#include "testing/hive.h"

namespace {
using paramtest::kDbPath;
const std::string kMonitor = std::string(paramtest::kSuiteKey) + "\\Monitor";

std::string valueOf(const std::list<CATEGORY>& all, const std::string& category,
                    const std::string& parameter) {
  for (const auto& c : all)
    if (category == c.categoryName)
      for (const auto& p : c.parameters)
        if (parameter == p.paramName) return p.value;
  return "<none>";
}

class Interface : public paramtest::ParamTest {
 protected:
  // Folds a result into "server|value|type", where type 0 is text and 1 a number. The caller owns
  // the returned record, hence the unique_ptr.
  std::string get(HVParamCInterface& api, const std::string& category, const std::string& parameter,
                  std::int16_t component = 0) {
    std::unique_ptr<PARAM_DATA> r(api.getParameter(category, parameter, component));
    return r ? std::string(r->serverName) + "|" + r->value + "|" + std::to_string(r->valueType) : "<null>";
  }
  // Leaves the file in place with unusable content, which is another case than a missing file.
  void damageDatabase() {
    std::ofstream(data_ + "/" + kDbPath, std::ios::binary | std::ios::trunc) << "not a database at all";
  }
};

TEST_F(Interface, ReadsWritesAndListsThroughAStorePerCall) {
  HVParamCInterface api(session_);
  EXPECT_EQ(api.m_status, HVPARAM_NO_ERROR);
  EXPECT_EQ(api.m_errorText, "hvparmdb no error");
  ASSERT_EQ(api.setParameter("Paging", "Modem", "COM1", "Local", 0), 1);
  ASSERT_EQ(api.setParameter("Paging", "Retries", 3u, "Local", 0), 1);
  EXPECT_EQ(get(api, "Paging", "Modem"), "Local|COM1|0");
  EXPECT_EQ(get(api, "Paging", "Retries"), "Local|3|1");
  ASSERT_EQ(api.setParameter("Paging", "Modem", "COM2", "*", 0), 1);
  ASSERT_EQ(api.setParameter("Paging", "Retries", 4294967295u, "Alpha/Acme", 0), 1);
  EXPECT_EQ(get(api, "Paging", "Modem"), "*|COM2|0");
  // A document keeps its value as text, so the number comes back with type 0, and 4294967295 reads
  // as the signed -1.
  EXPECT_EQ(get(api, "Paging", "Retries"), "Alpha/Acme|-1|0");
  // The document now hides the registry value but has not overwritten it.
  EXPECT_EQ(hvtest::readHiveText(kMonitor + "\\Paging", "Modem"), "COM1");

  std::list<CATEGORY> all(1);  // former content is discarded
  ASSERT_EQ(api.getAllParameters(0, all), 1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(valueOf(all, "Paging", "Modem"), "COM2");
  EXPECT_EQ(valueOf(all, "Paging", "Retries"), "-1");
  EXPECT_EQ(api.m_status, HVPARAM_NO_ERROR);
}

TEST_F(Interface, UnopenableDatabaseFailsEveryOperationRegistryOnesIncluded) {
  damageDatabase();
  HVParamCInterface api(session_);
  std::list<CATEGORY> all;
  const std::string text = "Database is damaged or is not a database";
  EXPECT_EQ(api.getParameter("Paging", "Modem", 0), nullptr);
  EXPECT_EQ(api.m_status, HVPARAM_QUILLO_ERROR);
  EXPECT_EQ(api.m_errorText, text);
  // The status is reset by hand before each call, so that the next check cannot pass on the code
  // left by the call before.
  api.m_status = HVPARAM_NO_ERROR;
  EXPECT_EQ(api.setParameter("Paging", "Modem", "COM1", "Local", 0), 0);
  EXPECT_EQ(api.m_status, HVPARAM_QUILLO_ERROR);
  api.m_status = HVPARAM_NO_ERROR;
  EXPECT_EQ(api.setParameter("Paging", "Retries", 1u, "Local", 0), 0);
  EXPECT_EQ(api.m_status, HVPARAM_QUILLO_ERROR);
  api.m_status = HVPARAM_NO_ERROR;
  EXPECT_EQ(api.getAllParameters(1, all), 0);
  EXPECT_EQ(api.m_status, HVPARAM_QUILLO_ERROR);
  EXPECT_EQ(api.m_errorText, text);
  // The write for "Local" needs no document, yet it failed before it reached the registry.
  EXPECT_EQ(hvtest::readHiveText(kMonitor + "\\Paging", "Modem"), std::nullopt);
}

TEST_F(Interface, FailuresReportTheirCodeAndText) {
  HVParamCInterface api(session_);
  EXPECT_EQ(api.getParameter("Paging", "Missing", 0), nullptr);
  EXPECT_EQ(api.m_status, HVPARAM_INVALID_TYPE);
  EXPECT_EQ(api.m_errorText, "hvparmdb parameter not found");

  // Component 1 is not served by documents, so a value for a named server has nowhere to go.
  EXPECT_EQ(api.setParameter("C", "P", "v", "Beta/Acme", 1), 0);
  EXPECT_EQ(api.m_status, HVPARAM_QUILLO_ERROR);
  EXPECT_EQ(api.m_errorText, "hvparmdb quillo error");
  EXPECT_TRUE(documents().empty());

  {
    // The hive refuses writes only inside this block, which turns a write for "Local" into the
    // unknown error.
    paramtest::ScopedEnv readOnly("HALVERN_HIVE_READONLY", "1");
    EXPECT_EQ(api.setParameter("C", "P", "v", "Local", 0), 0);
    EXPECT_EQ(api.m_status, HVPARAM_UNKNOWN_ERROR);
    EXPECT_EQ(api.m_errorText, "hvparmdb unknown error");
  }
}

TEST_F(Interface, AComponentWithoutSettingsListsNothingAndTheDocuments) {
  addDoc("*", "Monitor", "Agent", "Cycle", "5");
  HVParamCInterface api(session_);
  std::list<CATEGORY> all;
  EXPECT_EQ(api.getAllParameters(0, all), 1);
  EXPECT_EQ(api.m_status, HVPARAM_NO_ERROR);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(valueOf(all, "Agent", "Cycle"), "5");

  // The list still holds the Agent category from the call above; an empty result must clear it and
  // still count as success.
  EXPECT_EQ(api.getAllParameters(HV_COMPONENT_TRACER, all), 1);
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(api.m_status, HVPARAM_NO_ERROR);
}

TEST_F(Interface, StatusDescribesTheLastFailureAndCopiesCarryIt) {
  HVParamCInterface api(session_);
  ASSERT_EQ(api.getParameter("C", "Missing", 0), nullptr);
  // A successful write leaves the earlier failure's status and text in place.
  ASSERT_EQ(api.setParameter("C", "P", "v", "Local", 0), 1);
  EXPECT_EQ(api.m_status, HVPARAM_INVALID_TYPE);
  EXPECT_EQ(api.m_errorText, "hvparmdb parameter not found");

  HVParamCInterface copy(api);
  EXPECT_EQ(copy.m_status, HVPARAM_INVALID_TYPE);
  EXPECT_EQ(copy.m_errorText, "hvparmdb parameter not found");
  // This resets the status of the copy only; the original gets its own reset from its own read
  // below.
  EXPECT_EQ(get(copy, "C", "P"), "Local|v|0");  // works on the same session

  EXPECT_EQ(get(api, "C", "P"), "Local|v|0");
  EXPECT_EQ(api.m_status, HVPARAM_NO_ERROR);
  // A successful read resets the code but not the text, so the text has a meaning only while the
  // status is an error.
  EXPECT_EQ(api.m_errorText, "hvparmdb parameter not found");
}

TEST_F(Interface, SecretValuesLeaveOnlyAsTheMask) {
  ASSERT_TRUE(hvtest::writeHiveText(kMonitor + "\\Mail", "Password", "reg-secret"));
  ASSERT_TRUE(hvtest::writeHiveText(kMonitor + "\\Mail", "SMTPPASSWORD", ""));
  ASSERT_TRUE(hvtest::writeHiveText(kMonitor + "\\Mail", "User", "mailer"));
  addDoc("*", "Monitor", "Mail", "ProxyPassword", "doc-secret");
  HVParamCInterface api(session_);

  // The lookup ignores case, and the value comes back as eight asterisks whatever its real length.
  EXPECT_EQ(get(api, "Mail", "password"), "Local|********|0");
  EXPECT_EQ(get(api, "Mail", "ProxyPassword"), "*|********|0");
  EXPECT_EQ(get(api, "Mail", "SMTPPASSWORD"), "Local||0");  // an empty secret shows empty
  EXPECT_EQ(get(api, "Mail", "User"), "Local|mailer|0");

  // The listing has to mask on its own account, for registry values and for documents alike.
  std::list<CATEGORY> all;
  ASSERT_EQ(api.getAllParameters(0, all), 1);
  EXPECT_EQ(valueOf(all, "Mail", "Password"), "********");
  EXPECT_EQ(valueOf(all, "Mail", "ProxyPassword"), "********");
  EXPECT_EQ(valueOf(all, "Mail", "SMTPPASSWORD"), "");
  EXPECT_EQ(valueOf(all, "Mail", "User"), "mailer");

  // Saving the mask keeps what is stored; a new value replaces it.
  EXPECT_EQ(api.setParameter("Mail", "Password", HVPARAM_SECRET_MASK, "Local", 0), 1);
  EXPECT_EQ(api.setParameter("Mail", "ProxyPassword", HVPARAM_SECRET_MASK, "*", 0), 1);
  // The call reported success although nothing was changed, so a form can send back the mask it
  // was shown without destroying the secret.
  EXPECT_EQ(hvtest::readHiveText(kMonitor + "\\Mail", "Password"), "reg-secret");
  EXPECT_EQ(documents()[0].text["Value"], "doc-secret");
  EXPECT_EQ(api.setParameter("Mail", "Password", "new-secret", "Local", 0), 1);
  EXPECT_EQ(api.setParameter("Mail", "ProxyPassword", "new-doc", "*", 0), 1);
  EXPECT_EQ(hvtest::readHiveText(kMonitor + "\\Mail", "Password"), "new-secret");
  EXPECT_EQ(documents()[0].text["Value"], "new-doc");
  // The mask is an ordinary text for other parameters.
  EXPECT_EQ(api.setParameter("Mail", "User", HVPARAM_SECRET_MASK, "Local", 0), 1);
  EXPECT_EQ(hvtest::readHiveText(kMonitor + "\\Mail", "User"), HVPARAM_SECRET_MASK);
}
}  // namespace
