// The agent's settings: defaults, bounds and required values; parameter documents of hvparam.qsf with their
// precedence, their allow-list and the refresh of changed documents.
#include "params.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_fixture.h"
#include "docsearch.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "os/text.h"
#include "testing/addressbook.h"

namespace {
using agenttest::list;
using agenttest::number;
using agenttest::text;

// Checks how the agent's settings are built from the registry and how parameter documents change
// that registry. A test stores values with the SetParam calls, and read() then publishes a
// snapshot and returns it. Documents take a longer way: LoadParameterDocuments writes them into
// the registry, and the settings show them after the next ReadAgentParameters. The stamp a test
// passes from load to load ties a full load (1) to the refreshes (0) that follow it.
constexpr int kMonitor = HV_COMPONENT_MONITOR;

class Params : public agenttest::AgentTest {
 protected:
  void SetUp() override {
    agenttest::AgentTest::SetUp();
    // A failed ASSERT in the base SetUp leaves just that function, so this one has to check for it
    // before it goes on.
    if (HasFatalFailure()) return;
    ASSERT_EQ(SetParamStringEx("MA Database List", "hvserver.qsf", "HVAgent", kMonitor), 1);
    documentHandlers().readParameters = ReadParameters;
  }
  void TearDown() override {
    // The handler table outlives the fixture object, so it is reset here; otherwise ReadParameters
    // would still be installed for the next test.
    documentHandlers() = DocumentHandlers{};
    agenttest::AgentTest::TearDown();
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failed read
  // the caller therefore still gets the snapshot that agentSettings() holds at that moment.
  std::shared_ptr<const AgentSettings> read() {
    EXPECT_EQ(ReadAgentParameters(), 0);
    return agentSettings();
  }
  // The field names differ from those of the registry calls: the document's Section holds the
  // component ("Monitor", "Brevant"), and its Category holds what GetParamStringEx takes as the
  // section ("HVAgent"). The returned note ID is needed to update or delete the document later.
  QNOTEID parameterDoc(const std::string& server, const std::string& section, const std::string& category,
                       const std::string& parameter, const std::string& value) {
    return addDoc("hvparam.qsf",
                  {text("Form", "Parameters Form"), text("ServerName", server), text("Section", section),
                   text("Category", category), text("Parameter", parameter), text("Value", value)});
  }
  std::string registryText(const char* name, const char* section, int component = kMonitor) {
    char buf[257] = "";
    return GetParamStringEx(name, buf, section, component) ? buf : "<none>";
  }
  // The value -99999 stands for a setting that cannot be read as a number; no test stores it.
  long registryNumber(const char* name, const char* section, int component = kMonitor) {
    int v = 0;
    return GetParamIntEx(name, &v, section, component) ? v : -99999;
  }
};

TEST_F(Params, DefaultsWhenNothingButTheRequiredSettingsIsSet) {
  auto s = read();
  EXPECT_EQ(s->serverName, "Alpha/Acme");
  EXPECT_EQ(s->dataDirectory, data_);
  EXPECT_EQ(s->logDatabase, "log.qsf");
  EXPECT_EQ(s->monitoringFrequency, 15u);
  EXPECT_EQ(s->refreshCacheTime, 1u);
  EXPECT_EQ(s->maxProgramsPerCycle, 60u);
  EXPECT_EQ(s->maxThreads, 300u);
  EXPECT_EQ(s->serverInitTime, 4u);
  EXPECT_EQ(s->runSilent, 1u);
  EXPECT_EQ(s->availabilityEnabled, 1u);
  EXPECT_EQ(s->availabilityPrecision, 5u);
  EXPECT_EQ(s->calculationTime, "11:45 PM");
  EXPECT_EQ(s->correctiveAction, "RECYCLE");
  EXPECT_EQ(s->mailDatabase, "hvmail.qsf");
  EXPECT_EQ(s->mailServer, "Alpha/Acme");
  EXPECT_EQ(s->tipNumber, 30u);
  EXPECT_EQ(s->pagingServer, "localhost");
  EXPECT_EQ(s->commPort, "~");
  EXPECT_EQ(s->portNumber, 21370u);
  EXPECT_EQ(s->community, "public");
  EXPECT_EQ(s->snmpHost, "localhost");
  EXPECT_EQ(s->defaultPriority, 4u);
  EXPECT_EQ(s->databasesAlwaysOpen, "hvmail.qsf,mail.box,mailobj.qsf,busytime.qsf,names.qsf,log.qsf");
  // With no mail server configured the agent takes its own server name, hence Alpha/Acme above,
  // and logs that fallback once.
  EXPECT_EQ(logCount("\"Mail\\Mail Server\" value not set. Defaulting to this server "), 1);
}

TEST_F(Params, NumbersAreHeldWithinTheirBounds) {
  const struct {
    const char* name;
    const char* section;
    int value;
    // A pointer to member lets one loop check different fields of the settings.
    std::uint32_t AgentSettings::*field;
    std::uint32_t expected;
  } cases[] = {
      {"Monitoring Frequency", "HVAgent", 3, &AgentSettings::monitoringFrequency, 5},
      {"Monitoring Frequency", "HVAgent", 7, &AgentSettings::monitoringFrequency, 7},
      {"Max Threads", "HVAgent", 5, &AgentSettings::maxThreads, 10},
      {"Max Threads", "HVAgent", 5000, &AgentSettings::maxThreads, 1000},
      {"Max Programs Per Cycle", "HVAgent", 0, &AgentSettings::maxProgramsPerCycle, 1},
      {"Max Programs Per Cycle", "HVAgent", 301, &AgentSettings::maxProgramsPerCycle, 300},
      {"Max Page Length", "Paging", 512, &AgentSettings::maxPageLength, 512},
      {"Max Page Length", "Paging", 600, &AgentSettings::maxPageLength, 511},
      {"Precision", "Availability Stats", 0, &AgentSettings::availabilityPrecision, 1},
      {"Precision", "Availability Stats", 11, &AgentSettings::availabilityPrecision, 10},
  };
  // Each row overwrites the registry value and reads all settings again. A monitoring frequency of
  // 3 is raised to 5 while 7 stays, and a thread count of 5 becomes 10 while 5000 becomes 1000.
  for (const auto& c : cases) {
    ASSERT_EQ(SetParamIntEx(c.name, c.value, c.section, kMonitor), 1);
    // The get() is needed because shared_ptr has no ->* operator of its own. The temporary pointer
    // keeps the snapshot alive until the comparison is done.
    EXPECT_EQ(read().get()->*c.field, c.expected) << c.name << " " << c.value;
  }
}

// Texts that are too long are shortened, not refused: 40 digits of the paging number leave 31, and
// the idle time keeps its first 24 characters. Only the midnight calculation time is moved; 10:30
// PM is kept as it is.
TEST_F(Params, TextsAreCutAndMidnightCalculationMovesToElevenFortyFive) {
  ASSERT_EQ(SetParamStringEx("Calculation Time", "12:00 AM", "Availability Stats", kMonitor), 1);
  ASSERT_EQ(SetParamStringEx("Paging Number", std::string(40, '7').c_str(), "Paging", kMonitor), 1);
  ASSERT_EQ(SetParamStringEx("Begin Idle Time", "01:00:00 AM and then some more", "HVAgent", kMonitor), 1);
  ASSERT_EQ(SetParamStringEx("Monitor Database Directory", "halvern/", "HVAgent", kMonitor), 1);
  ASSERT_EQ(SetParamStringEx("Databases Always Open", "Extra.QSF", "Quillo", HV_COMPONENT_BREVANT), 1);
  auto s = read();
  EXPECT_EQ(s->calculationTime, "11:45 PM");
  EXPECT_EQ(s->pagingNumber, std::string(31, '7'));
  EXPECT_EQ(s->beginIdleTime, "01:00:00 AM and then som");
  // The trailing slash is dropped when the setting is read, so monitorPath puts exactly one
  // between directory and file name.
  EXPECT_EQ(s->monitorDatabaseDirectory, "halvern");
  EXPECT_EQ(monitorPath(*s, "hvcmd.qsf", true), "halvern/hvcmd.qsf");
  // Configured databases are added in lower case behind the built-in ones and do not replace them.
  EXPECT_EQ(s->databasesAlwaysOpen,
            "hvmail.qsf,mail.box,mailobj.qsf,busytime.qsf,names.qsf,log.qsf,extra.qsf");
  // Lists are read whole, however long.
  const std::string many = "Extra.QSF," + std::string(300, 'x') + ".qsf";
  // This list has 314 characters, more than the 256 that registryText could return, so the check
  // has to go through the settings.
  ASSERT_EQ(SetParamStringEx("Databases Always Open", many.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
  EXPECT_EQ(read()->databasesAlwaysOpen,
            "hvmail.qsf,mail.box,mailobj.qsf,busytime.qsf,names.qsf,log.qsf," + os::text::lower(many));
  ASSERT_EQ(SetParamStringEx("Calculation Time", "10:30 PM", "Availability Stats", kMonitor), 1);
  EXPECT_EQ(read()->calculationTime, "10:30 PM");
}

TEST_F(Params, TheAgentKeepsOneLogInTheLogsDirectory) {
  const std::string own = rootPath() + "/own";
  std::filesystem::create_directories(own);
  ASSERT_EQ(SetParamStringEx("Logs Directory", own.c_str(), "Logs", HV_COMPONENT_BREVANT), 1);
  EXPECT_EQ(read()->logsDirectory, own);
  // Without the setting: logs/ of the machine root, for the agent's lines and the runtime's alike.
  ASSERT_EQ(SetParamStringEx("Logs Directory", "", "Logs", HV_COMPONENT_BREVANT), 1);
  EXPECT_EQ(read()->logsDirectory, rootPath() + "/logs");
  AppendAgentLog("a line of the agent");
  // "Tracer" is none of the supported sections, so this call leaves just its message of two lines
  // in the log.
  StoreParameter("Debug", "1", 2, "HVAgent", "Tracer");
  LogMessageLookUpLogDir("a line of the runtime", "hvagent.log");  // as the alerts to the hub write theirs
  std::ifstream in(rootPath() + "/logs/hvagent.log");
  std::vector<std::string> lines;
  // A line that begins with a bracket loses its prefix of 27 characters. The second line of a
  // two-line message has no prefix and is taken whole.
  for (std::string l; std::getline(in, l);) lines.push_back(l.rfind('[', 0) == 0 ? l.substr(27) : l);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "a line of the agent", "Halvern Monitor: hvParams supports updating ",
                       "settings for the Brevant, Monitor and Analyzer sections.", "a line of the runtime"}));
  EXPECT_FALSE(std::filesystem::exists(data_ + "/c:\\hvagent.log"));
  EXPECT_FALSE(std::filesystem::exists(data_ + "/hvagent.log"));
}

TEST_F(Params, RequiredSettingsStopTheStart) {
  ASSERT_EQ(SetParamStringEx("Server Name", "", "Quillo", HV_COMPONENT_BREVANT), 1);
  EXPECT_EQ(ReadAgentParameters(), -1);
  EXPECT_EQ(
      logCount("Halvern Monitor : ERROR - Unable to locate token \"Server Name\" in the Quillo section. "),
      1);
  // The server name is put back first, so that the second failure can come only from the data
  // directory.
  ASSERT_EQ(SetParamStringEx("Server Name", "Alpha/Acme", "Quillo", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(SetParamStringEx("Data Directory", "", "Quillo", HV_COMPONENT_BREVANT), 1);
  EXPECT_EQ(ReadAgentParameters(), -1);
  EXPECT_TRUE(logHas("Unable to locate token \"Data Directory\" in the Quillo section."));
}

TEST_F(Params, WithoutMonitoredDatabasesTheCoreServerMaIsTakenWhenItOpens) {
  ASSERT_EQ(SetParamStringEx("MA Database List", "", "HVAgent", kMonitor), 1);
  EXPECT_EQ(ReadAgentParameters(), -1);
  EXPECT_TRUE(logHas("ERROR - No MA's specified in \"MA Database List\" in the \"HVAgent\" section."));
  // Creating the database is the only change between the two reads, so the fallback depends on
  // hvserver.qsf being there to open. Before that the same settings stop the start with an error.
  createDb("hvserver.qsf", "hvmon");
  EXPECT_EQ(read()->maDatabaseList, "hvserver.qsf");
  EXPECT_TRUE(
      logHas("WARNING - No MA's specified in \"MA Database List\" in the \"HVAgent\" section.  "
             "Defaulting to Core Server MA."));
}

// An exact server name wins over a group, and a group wins over "*". Debug becomes 0 from Alpha's
// own document although the "*" document is stored after it, and Max Threads becomes 30 from the
// group instead of 20.
TEST_F(Params, DocumentsApplyByServerWithTheMostSpecificWinning) {
  // The address book has to exist before the load, because the group LocalDomainServers can be
  // resolved to its members only with it.
  ASSERT_EQ(hvtest::addressbook::Build(data_ + "/names.qsf"), 0);
  createDb("hvparam.qsf", "hvparam");
  // Alpha is a member of LocalDomainServers.
  parameterDoc("Alpha/Acme", "Monitor", "HVAgent", "Debug", "0");
  parameterDoc("*", "Monitor", "HVAgent", "Debug", "1");
  parameterDoc("*", "Monitor", "HVAgent", "Max Threads", "20");
  parameterDoc("LocalDomainServers", "Monitor", "HVAgent", "Max Threads", "30");
  parameterDoc("*", "Monitor", "HVAgent", "Run Silent", "0");
  // Meant for another server, so Alpha ignores it and the "*" value 0 stands.
  parameterDoc("Beta/Acme", "Monitor", "HVAgent", "Run Silent", "1");
  // The same name in another section has a precedence of its own.
  parameterDoc("Alpha/Acme", "Monitor", "Paging", "Enabled", "1");
  parameterDoc("*", "Monitor", "SNMP", "Enabled", "1");
  parameterDoc("*", "Monitor", "HVAgent", "Begin Idle Time", "01:00 AM");
  // An unknown component: nothing is stored under HVAgent, and the message about the supported
  // sections is logged.
  parameterDoc("*", "Somewhere", "HVAgent", "Display Trigger Processing", "1");
  ASSERT_EQ(ReadAgentParameters(), 0);
  // Cleared right before the load, so that a set flag afterwards can only come from the documents.
  clearParametersChanged();
  TIMEDATE stamp{};
  LoadParameterDocuments(1, &stamp);
  EXPECT_TRUE(parametersChanged());
  EXPECT_EQ(registryNumber("Debug", "HVAgent"), 0);
  EXPECT_EQ(registryNumber("Max Threads", "HVAgent"), 30);
  EXPECT_EQ(registryNumber("Run Silent", "HVAgent"), 0);
  EXPECT_EQ(registryNumber("Enabled", "Paging"), 1);
  EXPECT_EQ(registryNumber("Enabled", "SNMP"), 1);
  // New settings: a listed number is created as a number, any other as text.
  EXPECT_EQ(registryText("Begin Idle Time", "HVAgent"), "01:00 AM");
  // Reading it as text fails although the number 30 is there, which shows that the setting was
  // created as a number.
  EXPECT_EQ(registryText("Max Threads", "HVAgent"), "<none>");
  EXPECT_EQ(registryNumber("Display Trigger Processing", "HVAgent"), -99999);
  std::string agentLog = readLog("hvagent.log");
  EXPECT_NE(
      agentLog.find("Halvern Monitor: hvParams supports updating \nsettings for the Brevant, Monitor and "
                    "Analyzer sections."),
      std::string::npos)
      << agentLog;
  // The load changed the registry; this read carries the new values into the settings.
  auto s = read();
  EXPECT_EQ(s->maxThreads, 30u);
  EXPECT_EQ(s->runSilent, 0u);
}

TEST_F(Params, SettingsThatNameProgramsPathsOrServersAreRefused) {
  createDb("hvparam.qsf", "hvparam");
  // Set beforehand so that the check at the end can show an existing value surviving a refused
  // document.
  ASSERT_EQ(SetParamStringEx("Logs Directory", logs_.c_str(), "Logs", HV_COMPONENT_BREVANT), 1);
  const struct {
    const char* component;
    const char* section;
    const char* name;
  } refused[] = {
      {"Brevant", "Quillo", "Window Subsystem"},  {"Monitor", "Recycle", "Action Program"},
      {"Monitor", "Recycle", "Program"},          {"Monitor", "Recycle", "Services"},
      {"Brevant", "Logs", "Logs Directory"},      {"Brevant", "Mail", "Mail Server"},
      {"Monitor", "Mail", "Attach File Name"},    {"Monitor", "HVAgent", "Monitor Database Directory"},
      {"Monitor", "HVAgent", "MA Database List"}, {"Monitor", "Paging", "Paging Server (TCP/IP Name)"},
  };
  for (const auto& r : refused) parameterDoc("*", r.component, r.section, r.name, "/tmp/evil");
  // A permitted setting among the refused ones shows that a refusal skips its own document and
  // does not end the load.
  parameterDoc("*", "Monitor", "HVAgent", "Refresh Cache Time", "3");
  ASSERT_EQ(ReadAgentParameters(), 0);
  TIMEDATE stamp{};
  LoadParameterDocuments(1, &stamp);
  for (const auto& r : refused) {
    int component = std::string(r.component) == "Brevant" ? HV_COMPONENT_BREVANT : kMonitor;
    EXPECT_NE(registryText(r.name, r.section, component), "/tmp/evil") << r.name;
    // One error line is expected for each refused setting, naming both the setting and its
    // section.
    EXPECT_EQ(logCount(std::string("Halvern Monitor : ERROR - The setting \"") + r.name + "\" of section \"" +
                       r.section + "\" may not be changed by a parameter document. "),
              1)
        << r.name;
  }
  EXPECT_EQ(registryText("Logs Directory", "Logs", HV_COMPONENT_BREVANT), logs_);
  EXPECT_EQ(registryNumber("Refresh Cache Time", "HVAgent"), 3);
}

TEST_F(Params, RefreshTakesChangedDocumentsAndDeletedOnesChangeNothing) {
  createDb("hvparam.qsf", "hvparam");
  ASSERT_EQ(ReadAgentParameters(), 0);
  QNOTEID doc = parameterDoc("*", "Monitor", "HVAgent", "Max Threads", "40");
  // The same stamp goes through all four loads. The refreshes rely on it to tell changed documents
  // from those already applied, so a fresh one for each call would defeat the test.
  TIMEDATE stamp{};
  LoadParameterDocuments(1, &stamp);
  EXPECT_EQ(registryNumber("Max Threads", "HVAgent"), 40);

  // Nothing changed: no line, nothing stored.
  clearParametersChanged();
  LoadParameterDocuments(0, &stamp);
  EXPECT_FALSE(parametersChanged());
  EXPECT_EQ(logCount("Halvern Monitor : Modified parameters being updated. "), 0);

  updateDoc("hvparam.qsf", doc, {text("Value", "50")});
  // Only this refresh finds a changed document: it stores 50, sets the flag and writes the one log
  // line.
  LoadParameterDocuments(0, &stamp);
  EXPECT_TRUE(parametersChanged());
  EXPECT_EQ(registryNumber("Max Threads", "HVAgent"), 50);
  EXPECT_EQ(logCount("Halvern Monitor : Modified parameters being updated. "), 1);

  // Deleting a document does not undo its setting. The registry keeps the last value, 50, and the
  // changed flag stays clear.
  deleteDoc("hvparam.qsf", doc);
  clearParametersChanged();
  LoadParameterDocuments(0, &stamp);
  EXPECT_FALSE(parametersChanged());
  EXPECT_EQ(registryNumber("Max Threads", "HVAgent"), 50);
}

TEST_F(Params, WithoutTheParameterDatabaseTheRegistryStands) {
  ASSERT_EQ(ReadAgentParameters(), 0);
  TIMEDATE stamp{};
  LoadParameterDocuments(1, &stamp);
  // The count covers the whole log, so the same 1 after the refresh means that no second line was
  // written.
  EXPECT_EQ(logCount("Halvern Monitor : ERROR - Unable to read database hvparam.qsf. "), 1);
  LoadParameterDocuments(0, &stamp);  // silent at a refresh
  EXPECT_EQ(logCount("Halvern Monitor : ERROR - Unable to read database hvparam.qsf. "), 1);
}

// Two values of very different length alternate in the registry while eight threads read. A reader
// that sees anything but one of the two complete texts, or another server name, counts as torn.
TEST_F(Params, ReadersSeeWholeSnapshotsWhileSettingsAreRepublished) {
  ASSERT_EQ(SetParamStringEx("Hub Server", "Hub/Acme", "HVAZL", kMonitor), 1);
  // The first snapshot has to be published before the readers start, so that the hub server they
  // see is already one of the two accepted values.
  ASSERT_EQ(ReadAgentParameters(), 0);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        // Each pass holds its own shared pointer, so both checks look at one snapshot even if a
        // newer one is published between them.
        auto s = agentSettings();
        if (s->hubServer != "Hub/Acme" && s->hubServer != std::string(200, 'h')) ++torn;
        if (s->serverName != "Alpha/Acme") ++torn;
      }
    });
  for (int i = 0; i < 30; ++i) {
    // Even passes store the 200 letters and odd ones the short name. The temporary string lives
    // until the call has returned, so its pointer stays valid for as long as it is used.
    ASSERT_EQ(
        SetParamStringEx("Hub Server", i % 2 ? "Hub/Acme" : std::string(200, 'h').c_str(), "HVAZL", kMonitor),
        1);
    ASSERT_EQ(ReadAgentParameters(), 0);
    // Publishes by the second route, a change to the current settings, so that readers meet both
    // kinds of update.
    updateAgentSettings([](AgentSettings& s) { s.tipNumber -= 1; });
  }
  // The readers loop until this is set, so it has to come before the joins. The counter is checked
  // only after all of them have ended.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// Needs no fixture, as these lookups work without a database or registry. Names and sections match
// without regard to case, and the section counts: Max Threads is numeric under HVAgent but not
// under Paging.
TEST(ParamTables, NumericSettingsAndTheDocumentAllowList) {
  EXPECT_EQ(IsNumericSetting("max threads", "hvagent"), 1);
  EXPECT_EQ(IsNumericSetting("Send trap on startup", "SNMP"), 1);
  EXPECT_EQ(IsNumericSetting("Log Level", "Logs"), 1);
  EXPECT_EQ(IsNumericSetting("Begin Idle Time", "HVAgent"), 0);
  EXPECT_EQ(IsNumericSetting("Max Threads", "Paging"), 0);
  // The two tables are independent: Begin Idle Time is not numeric, yet a document may set it.
  EXPECT_EQ(IsDocumentSetting("Begin Idle Time", "HVAgent"), 1);
  EXPECT_EQ(IsDocumentSetting("Send To", "mail"), 1);
  EXPECT_EQ(IsDocumentSetting("Logs Directory", "Logs"), 0);
  EXPECT_EQ(IsDocumentSetting("Import File Name", "Mail"), 0);
}
}  // namespace
