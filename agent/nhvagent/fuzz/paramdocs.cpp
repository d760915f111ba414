// The agent's parameter documents: documents of hvparam.qsf with any items (those the form declares and any
// other, of any kind and length) copied into the settings as the agent loads them, and the settings read
// back. Whatever the documents say, the settings that name a directory, a file, a database or a server keep
// their values, and what the agent reads stays within its bounds.
//
// Input: item records, each a byte choosing the item (its low 3 bits: ServerName, Section, Category,
// Parameter, Value, Form, Description) and the document (bit 3: the first or the second), a kind (0 a text,
// 1 a text list of the lines, 2 a number), a length of two bytes (little end first) and the value.
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent.h"
#include "docsearch.h"
#include "hvrt/hvparam.h"
#include "os/text.h"
#include "params.h"
#include "testing/fuzzroot.h"

namespace qa = quillo::admin;

namespace {

constexpr int kBrevant = HV_COMPONENT_BREVANT, kMonitor = HV_COMPONENT_MONITOR;

struct Setting {
  const char* name;
  const char* section;
  int component;
  std::string value;
};
// Set before the first input; no parameter document may change them.
std::vector<Setting> g_kept;
std::string g_data, g_params;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "paramdocs: %s\n", what);
  std::abort();
}

qa::ItemValue valueOf(int kind, const std::string& value) {
  if (kind == 1) return qa::ItemValue::textList(os::text::split(value, '\n'));
  if (kind == 2) return qa::ItemValue::number(std::strtod(value.c_str(), nullptr));
  return qa::ItemValue::text(value);
}

std::string current(const Setting& s) {
  char buf[1024] = "";
  return GetParamStringEx(s.name, buf, s.section, s.component) ? std::string(buf) : std::string("<none>");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_data = hvtest::fuzzRoot() + "/data";
  ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  ::setenv("HVQUILLOPARTITION", "0", 1);
  check(::mkdir(g_data.c_str(), 0700) == 0, "data directory");
  const std::string ini = g_data + "/quillo.ini";
  std::ofstream(ini) << "[Quillo]\nDirectory=" << g_data << "\nServerName=CN=Fuzz/O=Acme\n";
  check(qcRuntimeInit(ini.c_str()) == 0, "runtime");
  SetSolution(kMonitor, 1);
  g_kept = {{"Server Name", "Quillo", kBrevant, "Fuzz/Acme"},
            {"Data Directory", "Quillo", kBrevant, g_data},
            {"Log Database", "Quillo", kBrevant, "log.qsf"},
            {"Databases Always Open", "Quillo", kBrevant, "keep.qsf"},
            {"Logs Directory", "Logs", kBrevant, hvtest::fuzzRoot() + "/logs"},
            {"Mail Server", "Mail", kBrevant, "Fuzz/Acme"},
            {"Mail Database", "Mail", kBrevant, "hvmail.qsf"},
            {"MA Database List", "HVAgent", kMonitor, "hvserver.qsf"},
            {"Monitor Database Directory", "HVAgent", kMonitor, g_data},
            {"Attach File Name", "Mail", kMonitor, "report.txt"},
            {"Import File Name", "Mail", kMonitor, "import.txt"},
            {"Hub Server", "HVAZL", kMonitor, "Hub/Acme"},
            {"Paging Server (TCP/IP Name)", "Paging", kMonitor, "localhost"},
            {"Comm Port", "Paging", kMonitor, "COM1"},
            {"Host name", "SNMP", kMonitor, "localhost"}};
  for (const Setting& s : g_kept)
    check(SetParamStringEx(s.name, s.value.c_str(), s.section, s.component) == 1, "setting");
  g_params = g_data + "/hvparam.qsf";
  check(qa::CreateDatabase(g_params, "Parameters",
                           std::string(HV_SOURCE_DIR) + "/setup/designs/hvparam.json") == 0,
        "hvparam.qsf");
  check(QSFDbCreate("hvserver.qsf", 0xFF01, 0) == 0, "hvserver.qsf");
  requestAgentStop(false);
  documentHandlers().readParameters = ReadParameters;
  check(ReadAgentParameters() == 0, "the first reading");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kItems[] = {"ServerName", "Section", "Category",   "Parameter",
                                       "Value",      "Form",    "Description"};
  qa::Items items[2];
  bool formGiven[2] = {false, false};
  for (std::size_t at = 0; at + 4 <= size;) {
    const int item = data[at] & 7, doc = (data[at] >> 3) & 1, kind = data[at + 1] % 3;
    std::size_t length = data[at + 2] | std::size_t{data[at + 3]} << 8;
    at += 4;
    length = std::min(length, size - at);
    const std::string value(reinterpret_cast<const char*>(data) + at, length);
    at += length;
    if (item >= 7) continue;
    formGiven[doc] = formGiven[doc] || item == 5;
    items[doc].push_back({kItems[item], valueOf(kind, value)});
  }
  std::vector<QNOTEID> written;
  for (int d = 0; d < 2; ++d) {
    if (items[d].empty()) continue;
    if (!formGiven[d]) items[d].push_back({"Form", qa::ItemValue::text("Parameters Form")});
    QNOTEID id = 0;
    if (qa::WriteDocument(g_params, "", items[d], &id) == 0) written.push_back(id);
  }
  resetParameterPrecedence();
  LoadParameterDocuments(1, nullptr);
  for (const Setting& s : g_kept) check(current(s) == s.value, s.name);
  check(ReadAgentParameters() == 0, "the settings do not read");
  auto s = agentSettings();
  check(s->serverName == "Fuzz/Acme" && s->dataDirectory == g_data && s->maDatabaseList == "hvserver.qsf" &&
            s->mailServer == "Fuzz/Acme" && s->hubServer == "Hub/Acme" && s->mailDatabase == "hvmail.qsf",
        "a kept setting read otherwise");
  check(s->monitoringFrequency >= 5, "monitoring frequency");
  check(s->maxProgramsPerCycle >= 1 && s->maxProgramsPerCycle <= 300, "programs per cycle");
  check(s->maxThreads >= 10 && s->maxThreads <= 1000, "threads");
  check(s->availabilityPrecision >= 1 && s->availabilityPrecision <= 10, "precision");
  check(s->maxPageLength <= 511, "page length");
  for (const auto& [text, most] : {std::pair{&s->beginIdleTime, 24u},
                                   {&s->endIdleTime, 24u},
                                   {&s->calculationTime, 24u},
                                   {&s->pagingNumber, 31u},
                                   {&s->pagerId, 31u},
                                   {&s->initString, 31u},
                                   {&s->dialType, 31u},
                                   {&s->community, 59u}})
    check(text->size() <= most, "a text longer than its field");
  QDBHANDLE db = 0;
  check(QSFDbOpen(g_params.c_str(), &db) == 0, "hvparam.qsf reopened");
  for (QNOTEID id : written) check(QSFNoteDelete(db, id, QDELETE_NOSTUB) == 0, "document removed");
  QSFDbClose(db);
  return 0;
}
