/*
 * Exercises HVParamDb, which serves parameters from the registry and from the documents of a
 * database file. The tests prepare the hive and the documents through the fixture, run a store on
 * its session, and compare its records as text rows. They cover where the database is looked for,
 * which source wins for a single read and for a listing, and which value types and lengths are
 * accepted. The last ones show that a missing database still leaves the registry usable, while a
 * damaged one fails the store from the start.
 */
#include "hvnrt/HVParamDb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hvrt/hvparam.h"
#include "os/err.h"
#include "os/reg.h"
#include "param_fixture.h"
#include "testing/hive.h"

namespace {
using paramtest::kDbPath;
const std::string kMonitor = std::string(paramtest::kSuiteKey) + "\\Monitor";

// Writes a value of any registry type byte for byte. The size is that of the string, so a text
// needs its terminator included by the caller, as in std::string("t\0", 2). A failed assertion
// leaves only this helper, and the test goes on.
void writeValue(const std::string& key, const std::string& name, std::uint32_t type,
                const std::string& data) {
  os::reg::Key k;
  ASSERT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine, key, os::reg::AllAccess, k), 0u);
  ASSERT_EQ(k.set(name, type, data.data(), static_cast<std::uint32_t>(data.size())), 0u);
}

// "server|parameter|value|type" of every record of a category, or of the category list.
std::vector<std::string> rows(const CATEGORY& c) {
  std::vector<std::string> out;
  for (const auto& p : c.parameters)
    out.push_back(std::string(p.serverName) + "|" + p.paramName + "|" + p.value + "|" +
                  std::to_string(p.valueType));
  return out;
}
std::vector<std::string> names(const std::list<CATEGORY>& all) {
  std::vector<std::string> out;
  for (const auto& c : all) out.push_back(c.categoryName);
  return out;
}
// The pointer leads into the list passed in and is valid only as long as that list.
const CATEGORY* find(const std::list<CATEGORY>& all, const std::string& name) {
  for (const auto& c : all)
    if (name == c.categoryName) return &c;
  return nullptr;
}
std::vector<std::string> rows(const std::list<CATEGORY>& all, const std::string& name) {
  const CATEGORY* c = find(all, name);
  // A missing category gives a row that names it, so a failed comparison shows the cause and an
  // empty category is not mistaken for a missing one.
  return c ? rows(*c) : std::vector<std::string>{"<no category " + name + ">"};
}

class Store : public paramtest::ParamTest {
 protected:
  // Reads through a store of its own unless one is given, so a setting changed between two calls
  // is seen. A test passes its store when it wants to check the status afterwards. A failed read
  // shows the status number in the row.
  std::string get(const std::string& category, const std::string& parameter, std::int16_t component = 0,
                  HVParamDb* store = nullptr) {
    HVParamDb own(session_);
    HVParamDb& s = store ? *store : own;
    std::unique_ptr<PARAM_DATA> r(s.getParameter(category, parameter, component));
    if (!r) return "<null " + std::to_string(s.getStatus()) + ">";
    return std::string(r->serverName) + "|" + r->paramName + "|" + r->value + "|" +
           std::to_string(r->valueType);
  }
};

TEST_F(Store, DatabaseLiesWhereTheAgentReadsIt) {
  addDoc("*", "Monitor", "C", "P", "default place");
  EXPECT_EQ(HVParamDb::databasePath(), "hvparam.qsf");
  EXPECT_EQ(get("C", "P"), "*|P|default place|0");

  const struct {
    const char* directory;
    const char* file;
  } cases[] = {
      {"Custom", "Custom/hvparam.qsf"}, {"Slash/", "Slash/hvparam.qsf"}, {"Back\\", "Back/hvparam.qsf"}};
  for (const auto& c : cases) {
    createDatabase(c.file);
    // The document's value is the path of its own file, so the value read back tells which
    // database was opened.
    addDoc("*", "Monitor", "C", "P", c.file, c.file);
    // The three directories end in nothing, a slash and a backslash; each must lead to one
    // separator before the file name.
    ASSERT_EQ(SetParamStringEx("Monitor Database Directory", c.directory, "HVAgent", HV_COMPONENT_MONITOR),
              1);
    EXPECT_EQ(get("C", "P"), std::string("*|P|") + c.file + "|0") << c.directory;
  }
  // An empty setting counts as missing.
  ASSERT_EQ(SetParamStringEx("Monitor Database Directory", "", "HVAgent", HV_COMPONENT_MONITOR), 1);
  EXPECT_EQ(get("C", "P"), "*|P|default place|0");

  // Where earlier setups kept it is not read, but found and named.
  EXPECT_EQ(HVParamDb::strayDatabasePath(), std::nullopt);
  createDatabase("Halvern/hvparam.qsf");
  addDoc("*", "Monitor", "C", "P", "old place", "Halvern/hvparam.qsf");
  EXPECT_EQ(get("C", "P"), "*|P|default place|0");
  EXPECT_EQ(HVParamDb::strayDatabasePath(), "Halvern/hvparam.qsf");
  // The directory of the Setup component now decides which earlier place is named;
  // Custom/hvparam.qsf exists since the loop above.
  ASSERT_EQ(SetParamStringEx("Database Directory", "Custom", "Setup", HV_COMPONENT_SETUP), 1);
  EXPECT_EQ(HVParamDb::strayDatabasePath(), "Custom/hvparam.qsf");
  // Now the store reads the Custom file itself, so it is no stray one. The Halvern file still
  // exists but is not named either.
  ASSERT_EQ(SetParamStringEx("Monitor Database Directory", "Custom\\", "HVAgent", HV_COMPONENT_MONITOR), 1);
  EXPECT_EQ(HVParamDb::strayDatabasePath(), std::nullopt) << "the same file";
}

TEST_F(Store, GetParameterPrefersAnApplyingDocumentOverTheRegistry) {
  ASSERT_TRUE(hvtest::writeHiveText(kMonitor + "\\Paging", "Modem", "COM1"));
  EXPECT_EQ(get("Paging", "Modem"), "Local|Modem|COM1|0");
  // A document for another server does not apply here, so the registry value stays visible.
  addDoc("Beta/Acme", "Monitor", "Paging", "Modem", "COM8");
  EXPECT_EQ(get("Paging", "Modem"), "Local|Modem|COM1|0");
  // Server, category and parameter match without regard to case. The row shows the server as the
  // document spells it and the parameter as the caller asked for it. The section is Analyzer
  // although component 0 is read: a single read accepts it, while the listing leaves such
  // documents out.
  addDoc("alpha/acme", "Analyzer", "paging", "modem", "COM2");
  EXPECT_EQ(get("Paging", "Modem"), "alpha/acme|Modem|COM2|0");
}

TEST_F(Store, GetParameterReadsTheRegistryByType) {
  const std::string key = kMonitor + "\\Types";
  ASSERT_TRUE(hvtest::writeHiveText(key, "Text", "hello"));
  ASSERT_TRUE(hvtest::writeHiveText(key, "Empty", ""));
  ASSERT_TRUE(hvtest::writeHiveNumber(key, "Number", 42));
  // A registry number keeps type 1 and is printed signed, so 4294967295 becomes -1.
  ASSERT_TRUE(hvtest::writeHiveNumber(key, "AllOnes", 4294967295u));
  // Length 7 is the six characters of the text and its terminator.
  writeValue(key, "Expand", os::reg::ExpandText, std::string("%TEMP%\0", 7));
  writeValue(key, "Binary", os::reg::Binary, "\x01\x02");
  // 255 characters are the longest value a record takes; the next case has one more and is
  // refused.
  ASSERT_TRUE(hvtest::writeHiveText(key, "Whole", std::string(255, 'w')));
  ASSERT_TRUE(hvtest::writeHiveText(key, "Long", std::string(256, 'l')));
  const struct {
    const char* parameter;
    std::string expected, text;
  } cases[] = {{"Text", "Local|Text|hello|0", ""},
               {"Empty", "Local|Empty||0", ""},
               {"Number", "Local|Number|42|1", ""},
               {"AllOnes", "Local|AllOnes|-1|1", ""},
               {"Whole", "Local|Whole|" + std::string(255, 'w') + "|0", ""},
               // 0x40002, with a text that says why
               {"Expand", "<null 262146>", "hvparmdb invalid parameter type"},
               {"Binary", "<null 262146>", "hvparmdb invalid parameter type"},
               {"Missing", "<null 262146>", "hvparmdb parameter not found"},
               {"Long", "<null 262146>", "hvparmdb value longer than 255 characters"}};
  for (const auto& c : cases) {
    EXPECT_EQ(get("Types", c.parameter), c.expected) << c.parameter;
    // An empty text marks the cases that succeed. For the others a new store repeats the read,
    // since the one inside get is gone with its error text.
    if (c.text.empty()) continue;
    HVParamDb store(session_);
    EXPECT_EQ(store.getParameter("Types", c.parameter, 0), nullptr);
    EXPECT_EQ(store.getErrorText(), c.text) << c.parameter;
  }
  // A missing category gives the same status as a missing parameter.
  EXPECT_EQ(get("No such category", "Text"), "<null 262146>");

  HVParamDb store(session_);
  // Components the documents do not serve still read the registry, and the refusal is not reported.
  ASSERT_EQ(SetParamStringEx("Host", "h", "Net", HV_COMPONENT_PERFMGR), 1);
  EXPECT_EQ(get("Net", "Host", HV_COMPONENT_PERFMGR, &store), "Local|Host|h|0");
  EXPECT_EQ(store.getStatus(), HVPARAM_NO_ERROR);
}

TEST_F(Store, SetParameterWritesTheRegistryOnlyForLocal) {
  HVParamDb store(session_);
  ASSERT_EQ(store.getStatus(), HVPARAM_NO_ERROR);
  ASSERT_EQ(store.setParameter("Paging", "Modem", "COM4", "Local", 0), 1);
  ASSERT_EQ(store.setParameter("Paging", "Retries", 4294967295u, "Local", 0), 1);
  EXPECT_EQ(hvtest::readHiveText(kMonitor + "\\Paging", "Modem"), "COM4");
  EXPECT_EQ(hvtest::readHiveNumber(kMonitor + "\\Paging", "Retries"), 4294967295u);
  EXPECT_TRUE(documents().empty());

  // "Local" is matched exactly: with a small l it counts as a server name, so the value goes into
  // a document and the registry keeps COM4.
  ASSERT_EQ(store.setParameter("Paging", "Modem", "COM5", "local", 0), 1);
  // Component 4 is served by documents, under the section Brevant. The server need not be the one
  // running here for the value to be saved.
  ASSERT_EQ(store.setParameter("Paging", "Retries", 7u, "Beta/Acme", 4), 1);
  EXPECT_EQ(hvtest::readHiveText(kMonitor + "\\Paging", "Modem"), "COM4");
  auto docs = documents();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].text["ServerName"], "local");
  EXPECT_EQ(docs[0].text["Value"], "COM5");
  EXPECT_EQ(docs[1].text["Section"], "Brevant");
  // The number is stored in the document as text.
  EXPECT_EQ(docs[1].text["Value"], "7");
  EXPECT_EQ(store.getStatus(), HVPARAM_NO_ERROR);
}

TEST_F(Store, SetParameterFailuresCarryTheirStatus) {
  HVParamDb store(session_);
  // Component 1 has no documents, and the server is not "Local", so neither place can take the
  // value.
  EXPECT_EQ(store.setParameter("C", "P", "v", "Beta/Acme", 1), 0);
  EXPECT_EQ(store.getStatus(), HVPARAM_QUILLO_ERROR);
  EXPECT_EQ(store.getErrorText(), "hvparmdb quillo error");
  {
    paramtest::ScopedEnv readOnly("HALVERN_HIVE_READONLY", "1");
    EXPECT_EQ(store.setParameter("C", "P", "v", "Local", 0), 0);
    EXPECT_EQ(store.getStatus(), HVPARAM_UNKNOWN_ERROR);
    EXPECT_EQ(store.getErrorText(), "hvparmdb unknown error");
    // The number overload writes the registry on its own path and must report the same status as
    // the text one.
    EXPECT_EQ(store.setParameter("C", "P", 1u, "Local", 0), 0);
    EXPECT_EQ(store.getStatus(), HVPARAM_UNKNOWN_ERROR);
  }
  // Neither refused write may leave anything behind.
  EXPECT_EQ(hvtest::readHiveText(kMonitor + "\\C", "P"), std::nullopt);
}

TEST_F(Store, ListingGivesTheRegistryByCategoryWithTheDocumentsOverIt) {
  ASSERT_TRUE(hvtest::writeHiveText(kMonitor + "\\Network", "Host", "reg-host"));
  ASSERT_TRUE(hvtest::writeHiveNumber(kMonitor + "\\Network", "Port", 4294967295u));
  ASSERT_TRUE(hvtest::writeHiveText(kMonitor + "\\Paging", "Modem", "COM1"));
  addDoc("Alpha/Acme", "Monitor", "network", "PORT", "9");  // replaces the registry record's value
  addDoc("*", "Monitor", "NETWORK", "Extra", "e");          // joins the registry category
  addDoc("*", "Monitor", "Agent", "Cycle", "5");            // a category of its own
  addDoc("*", "Analyzer", "Paging", "Modem", "no");         // another component
  addDoc("Beta/Acme", "Monitor", "Paging", "Modem", "no");  // another server

  HVParamDb store(session_);
  auto all = store.getAllParameters(0);
  EXPECT_EQ(store.getStatus(), HVPARAM_NO_ERROR);
  // Registry categories come first, and a category known only from documents follows them.
  // "network" and "NETWORK" joined the existing one instead of making their own.
  EXPECT_EQ(names(all), (std::vector<std::string>{"Network", "Paging", "Agent"}));
  // Port went from the registry's -1 to the document's 9: it keeps its place and spelling but
  // takes the document's server and its type 0. Extra had no registry record and is added at the
  // end.
  EXPECT_EQ(rows(all, "Network"),
            (std::vector<std::string>{"Local|Host|reg-host|0", "Alpha/Acme|Port|9|0", "*|Extra|e|0"}));
  // Both Paging documents are left out, one for its section and one for its server.
  EXPECT_EQ(rows(all, "Paging"), (std::vector<std::string>{"Local|Modem|COM1|0"}));
  EXPECT_EQ(rows(all, "Agent"), (std::vector<std::string>{"*|Cycle|5|0"}));
}

TEST_F(Store, TheLastOfSeveralDocumentsForOneParameterWins) {
  ASSERT_TRUE(hvtest::writeHiveText(kMonitor + "\\Network", "Port", "1"));
  addDoc("*", "Monitor", "Network", "Port", "2");
  addDoc("Alpha/Acme", "Monitor", "Network", "Port", "3");
  HVParamDb store(session_);
  auto all = store.getAllParameters(0);
  ASSERT_EQ(all.size(), 1u);
  // The value goes from 1 to 2 to 3 within one record, so a single row remains and shows the
  // server of the last document.
  EXPECT_EQ(rows(all.front()), (std::vector<std::string>{"Alpha/Acme|Port|3|0"}));
}

TEST_F(Store, ListingSkipsValuesOfOtherTypes) {
  const std::string key = std::string(paramtest::kSuiteKey) + "\\Tracer\\Mixed";
  ASSERT_TRUE(hvtest::writeHiveText(key, "A", "a"));
  // Binary and expandable text cannot be held in a record; they are skipped, and the listing still
  // ends without an error.
  writeValue(key, "B", os::reg::Binary, "\x01\x02");
  writeValue(key, "C", os::reg::ExpandText, std::string("x\0", 2));
  ASSERT_TRUE(hvtest::writeHiveNumber(key, "D", 7));
  HVParamDb store(session_);
  auto all = store.getAllParameters(HV_COMPONENT_TRACER);
  EXPECT_EQ(store.getStatus(), HVPARAM_NO_ERROR);
  ASSERT_EQ(all.size(), 1u);
  auto got = rows(all.front());
  // Sorted so that the test does not depend on the order in which the registry returns its values.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Local|A|a|0", "Local|D|7|1"}));
}

TEST_F(Store, ComponentsWithoutDocumentsListTheRegistryOnly) {
  addDoc("*", "Monitor", "Net", "Doc", "d");
  addDoc("*", "Analyzer", "Net", "Doc", "d");
  addDoc("*", "Brevant", "Net", "Doc", "d");
  // The documents above exist for three sections, yet none of them may appear for these four
  // components.
  for (std::int16_t component : {1, 2, 3, 5}) {
    ASSERT_EQ(SetParamStringEx("Reg", "r", "Net", component), 1);
    HVParamDb store(session_);
    auto all = store.getAllParameters(component);
    EXPECT_EQ(rows(all, "Net"), (std::vector<std::string>{"Local|Reg|r|0"})) << component;
    EXPECT_EQ(store.getStatus(), HVPARAM_NO_ERROR) << component;
  }
  // Component 6 has no key of its own: the listing is that of the settings root.
  ASSERT_TRUE(hvtest::writeHiveText(std::string(paramtest::kSuiteKey) + "\\Global", "G", "g"));
  HVParamDb store(session_);
  // The keys directly below the suite key are then the categories, so Global shows up beside the
  // components.
  auto root = store.getAllParameters(6);
  EXPECT_EQ(rows(root, "Global"), (std::vector<std::string>{"Local|G|g|0"}));
  EXPECT_NE(find(root, "Brevant"), nullptr);  // the component keys are categories here
}

TEST_F(Store, AComponentWithoutSettingsListsNothingAndTheDocumentsStill) {
  addDoc("*", "Monitor", "Agent", "Cycle", "5");
  HVParamDb store(session_);
  auto all = store.getAllParameters(0);
  EXPECT_EQ(store.getStatus(), HVPARAM_NO_ERROR);
  ASSERT_EQ(names(all), (std::vector<std::string>{"Agent"}));
  EXPECT_EQ(rows(all.front()), (std::vector<std::string>{"*|Cycle|5|0"}));

  // With neither a key nor documents the listing is empty, and that is not an error.
  EXPECT_TRUE(store.getAllParameters(HV_COMPONENT_TRACER).empty());
  EXPECT_EQ(store.getStatus(), HVPARAM_NO_ERROR);
}

TEST_F(Store, OverlongRegistryNamesOrDataAreLeftOutOfTheListing) {
  // Each case in a component of its own, a good category listed before the long value and one after it.
  const struct {
    // The cases sit on both sides of each limit: names of 255 and 256 characters, and data of 256
    // and 257 bytes. The byte count includes the terminator, so 256 bytes hold a text of 255
    // characters.
    std::int16_t component;
    const char* key;
    std::string valueName;
    std::uint32_t dataBytes;
    bool listed;
  } cases[] = {{1, "Performance Manager", std::string(255, 'n'), 10, true},
               {2, "Tracer", std::string(256, 'n'), 10, false},
               {3, "Analyzer", "v", 256, true},
               {5, "Setup", "v", 257, false}};
  for (const auto& c : cases) {
    const std::string component = std::string(paramtest::kSuiteKey) + "\\" + c.key;
    ASSERT_TRUE(hvtest::writeHiveText(component + "\\First", "F", "f"));
    // One byte less than dataBytes is filled with letters, and the terminator makes up the rest.
    writeValue(component + "\\Long", c.valueName, os::reg::Text, std::string(c.dataBytes - 1, 'd') + '\0');
    // A second value in the same key shows that one overlong value is skipped alone, without
    // ending the category.
    ASSERT_TRUE(hvtest::writeHiveText(component + "\\Long", "zafter", "a"));
    ASSERT_TRUE(hvtest::writeHiveText(component + "\\Then", "T", "t"));
    HVParamDb store(session_);
    auto all = store.getAllParameters(c.component);
    EXPECT_EQ(store.getStatus(), HVPARAM_NO_ERROR) << c.key;
    EXPECT_EQ(names(all), (std::vector<std::string>{"First", "Long", "Then"})) << c.key;
    std::vector<std::string> expected = {"Local|zafter|a|0"};
    if (c.listed)
      expected.insert(expected.begin(),
                      "Local|" + c.valueName + "|" + std::string(c.dataBytes - 1, 'd') + "|0");
    auto got = rows(all, "Long");
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.key;
  }
  // With the documents of the Monitor laid over the registry part.
  ASSERT_TRUE(hvtest::writeHiveText(kMonitor + "\\Network", "Host", "h"));
  // The name of 300 characters is over the limit, so only Host remains from the registry before
  // the document's Port is added.
  writeValue(kMonitor + "\\Network", std::string(300, 'n'), os::reg::Text, std::string("t\0", 2));
  addDoc("*", "Monitor", "Network", "Port", "1");
  HVParamDb store(session_);
  auto all = store.getAllParameters(0);
  EXPECT_EQ(store.getStatus(), HVPARAM_NO_ERROR);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(rows(all.front()), (std::vector<std::string>{"Local|Host|h|0", "*|Port|1|0"}));
}

TEST_F(Store, MissingDatabaseFileLeavesTheRegistryServing) {
  // Removing the file differs from damaging it: the store still starts without an error and treats
  // the documents as empty.
  std::filesystem::remove(data_ + "/" + kDbPath);
  ASSERT_TRUE(hvtest::writeHiveText(kMonitor + "\\Paging", "Modem", "COM1"));
  HVParamDb store(session_);
  EXPECT_EQ(store.getStatus(), HVPARAM_NO_ERROR);
  EXPECT_EQ(get("Paging", "Modem", 0, &store), "Local|Modem|COM1|0");
  auto all = store.getAllParameters(0);
  EXPECT_EQ(store.getStatus(), HVPARAM_NO_ERROR);
  EXPECT_EQ(names(all), (std::vector<std::string>{"Paging"}));
  // Only saving a document needs the file, so this is the first call that reports its absence.
  EXPECT_EQ(store.setParameter("Paging", "Modem", "COM2", "*", 0), 0);
  EXPECT_EQ(store.getStatus(), HVPARAM_QUILLO_ERROR);
  EXPECT_EQ(store.getErrorText(), "The parameter database hvparam.qsf does not exist");
  // The failure before does not block the store; a write for "Local" still goes through.
  EXPECT_EQ(store.setParameter("Paging", "Modem", "COM2", "Local", 0), 1);
  // A file where earlier setups kept it is named, since it is not the one read.
  createDatabase("Halvern/hvparam.qsf");
  // The number overload is used here, so both ways of saving a document are seen to fail on the
  // missing file.
  EXPECT_EQ(store.setParameter("Paging", "Retries", 2u, "*", 0), 0);
  EXPECT_EQ(store.getErrorText(),
            "The parameter database hvparam.qsf does not exist; the monitor agent does not read "
            "Halvern/hvparam.qsf: move it to hvparam.qsf");
  // The old file is only named in the text; nothing was written to it.
  EXPECT_TRUE(documents("Halvern/hvparam.qsf").empty());
}

TEST_F(Store, DamagedDatabaseFailsTheStoreWithThePlatformsText) {
  std::ofstream(data_ + "/" + kDbPath, std::ios::binary | std::ios::trunc) << "not a database at all";
  // The damage is found when the store is created, before any parameter is asked for, and the
  // error text comes from the platform instead of the store's own set.
  HVParamDb store(session_);
  EXPECT_EQ(store.getStatus(), HVPARAM_QUILLO_ERROR);
  EXPECT_EQ(store.getErrorText(), "Database is damaged or is not a database");
}
}  // namespace
