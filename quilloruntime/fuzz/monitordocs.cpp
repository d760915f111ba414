// Trigger, command and statistic-definition documents: a document of any trigger or command form, or a
// definition, with any items (those its form declares, of the declared or any other kind, of any length)
// reads into its record, triggers and commands for editing and for the agent, within the record's fixed
// fields; what the record owns is released.
//
// Input: one byte chooses the form (its low 5 bits: the trigger forms, the command forms, the definition
// form) and the reading (bit 5); then items, each an index into the form's declared items, a kind (0 as
// declared, 1 to 6 a text, a text list, a number, a number list, a time, a time list), a length of two bytes
// (little end first) and the value.
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hvnrt/hvBPMStatDef.h"
#include "hvnrt/hvapiref.h"
#include "hvnrt/hvcommand.h"
#include "hvnrt/hvpmlang.h"
#include "hvnrt/hvpmstatdoc.h"
#include "hvnrt/hvtrigdoc.h"
#include "hvnrt/hvtrigger.h"
#include "hvrt/hvparam.h"
#include "testing/fuzzroot.h"

namespace qa = quillo::admin;

namespace {
constexpr std::int32_t kTriggerKinds = 14, kCommandKinds = 18;
struct Database {
  std::string path;
  QDBHANDLE handle = 0;
};
Database g_triggers, g_commands, g_definitions;
enum class Kind { Trigger, Command, Definition };
struct Form {
  Kind kind;
  std::string name;
  std::vector<std::pair<std::string, std::string>> items;  // (item, kind) as declared
};
std::vector<Form> g_forms;
OQDatabase* g_session = nullptr;  // the definition database through the object interface

std::string designFile(const char* name) {
  return std::string(HV_SOURCE_DIR) + "/setup/designs/" + name + ".json";
}

void open(Database& db, const std::string& data, const char* design, const char* file) {
  db.path = data + "/" + file;
  if (qa::CreateDatabase(db.path, design, designFile(design)) != 0 || QSFDbOpen(file, &db.handle) != 0)
    std::abort();
}

// The items a form declares, from its design note's $Fields ("name<TAB>kind<TAB>..."); a kind without a form
// in the design (nothing that documents can carry) is left out.
void loadFields(Kind of, const char* form) {
  const Database& db = of == Kind::Trigger ? g_triggers : of == Kind::Command ? g_commands : g_definitions;
  QNOTEID id = 0;
  QNOTEHANDLE n = 0;
  if (!form || QIFFindDesignNote(db.handle, form, QNOTE_CLASS_FORM, &id) != 0 ||
      QSFNoteOpen(db.handle, id, 0, &n) != 0)
    return;
  Form out{of, form, {}};
  for (std::uint16_t i = 0, count = QSFItemGetTextListEntries(n, "$Fields"); i < count; ++i) {
    char buf[1024];
    std::string entry(buf, QSFItemGetTextListEntry(n, "$Fields", i, buf, sizeof buf));
    std::size_t tab = entry.find('\t'), tab2 = entry.find('\t', tab + 1);
    if (tab != std::string::npos)
      out.items.emplace_back(entry.substr(0, tab), entry.substr(tab + 1, tab2 - tab - 1));
  }
  QSFnoteClose(n);
  if (!out.items.empty()) g_forms.push_back(out);
}

std::vector<std::string> lines(const std::string& value) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = value.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(value.substr(at, nl - at));
  out.push_back(value.substr(at));
  return out;
}

TIMEDATE timeOf(const std::string& value) {
  TIMEDATE t{};
  std::memcpy(&t, value.data(), std::min(value.size(), sizeof t));
  return t;
}

qa::ItemValue valueOf(int kind, const std::string& declared, const std::string& value) {
  if (kind == 0) kind = declared == "textlist" ? 2 : declared == "number" ? 3 : declared == "time" ? 5 : 1;
  switch (kind) {
    case 2:
      return qa::ItemValue::textList(lines(value));
    case 3:
      return qa::ItemValue::number(std::strtod(value.c_str(), nullptr));
    case 4: {
      std::vector<double> numbers;
      for (const std::string& l : lines(value)) numbers.push_back(std::strtod(l.c_str(), nullptr));
      return qa::ItemValue::numberList(numbers);
    }
    case 5:
      return qa::ItemValue::time(timeOf(value));
    case 6: {
      std::vector<TIMEDATE> times;
      for (std::size_t at = 0; at < value.size(); at += sizeof(TIMEDATE))
        times.push_back(timeOf(value.substr(at)));
      return qa::ItemValue::timeList(times);
    }
    default:
      return qa::ItemValue::text(value);
  }
}

bool terminated(const char* field, std::size_t size) {
  return std::memchr(field, '\0', size) != nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string data = hvtest::fuzzRoot() + "/data";
  ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  ::setenv("HVQUILLOPARTITION", "0", 1);
  if (::mkdir(data.c_str(), 0700) != 0) std::abort();
  // Bracket variables that documents may name: a short one and one longer than every field.
  if (SetParamString("SHORT", "7", "User") != 1 ||
      SetParamString("LONG", std::string(700, 'v').c_str(), "User") != 1)
    std::abort();
  const std::string ini = data + "/quillo.ini";
  std::ofstream(ini) << "[Quillo]\nDirectory=" << data << "\nServerName=CN=Fuzz/O=Acme\n";
  if (qcRuntimeInit(ini.c_str()) != 0) std::abort();
  open(g_triggers, data, "hvmon", "hvmon.qsf");
  open(g_commands, data, "hvcmd", "hvcmd.qsf");
  open(g_definitions, data, "hvpmstat", "hvpmstat.qsf");
  for (std::int32_t k = 0; k < kTriggerKinds; ++k) loadFields(Kind::Trigger, TriggerFormName(k));
  for (std::int32_t k = 0; k < kCommandKinds; ++k) loadFields(Kind::Command, CommandFormName(k));
  loadFields(Kind::Definition, HVPM_FORM_STATDEF);
  if (g_forms.size() < kTriggerKinds + 1) std::abort();  // the designs lost their forms
  if (std::getenv("HV_FUZZ_FORMS"))
    for (std::size_t i = 0; i < g_forms.size(); ++i)
      std::fprintf(stderr, "%zu %s\n", i, g_forms[i].name.c_str());
  static OQQuilloSession session;
  if (session.Initialize(801, 0, nullptr, 0, ini.c_str()) != 0) std::abort();
  static OQDatabase definitions;
  if (session.GetDatabase(definitions, OQString("hvpmstat.qsf"), OQString("")) != 0 ||
      definitions.Open() != 0)
    std::abort();
  g_session = &definitions;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Form& form = g_forms[(data[0] & 0x7F) % g_forms.size()];
  const std::int32_t reading = data[0] >> 7;
  const bool trigger = form.kind == Kind::Trigger;
  const auto& declared = form.items;
  qa::Items items;
  for (std::size_t at = 1; at + 4 <= size;) {
    const auto& [name, itemKind] = declared[data[at] % declared.size()];
    const int valueKind = data[at + 1] % 7;
    std::size_t length = data[at + 2] | std::size_t{data[at + 3]} << 8;
    at += 4;
    length = std::min(length, size - at);
    items.push_back(
        {name, valueOf(valueKind, itemKind, std::string(reinterpret_cast<const char*>(data) + at, length))});
    at += length;
  }
  Database& db = trigger ? g_triggers : form.kind == Kind::Command ? g_commands : g_definitions;
  QNOTEID id = 0;
  if (qa::WriteDocument(db.path, form.name, items, &id) != 0)
    return 0;  // an item the platform refuses to store
  if (trigger) {
    auto* record = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
    InitTriggerInfo(record);
    char title[129] = "";
    if (ReadTriggerFields(record, db.handle, id, reading, title) != 0) std::abort();
    if (!terminated(title, sizeof title) || !terminated(record->UniqueID, sizeof record->UniqueID))
      std::abort();
    FreeTriggerInfo(record, 1, 1, 1);
  } else if (form.kind == Kind::Definition) {
    static CHvpmLang messages;
    static CAPIStr2Ref counters;
    static CHvpmStatDocs docs(messages, counters);
    OQDocument doc;
    if (g_session->GetDocument(id, doc) != 0 || doc.Open() != 0) std::abort();
    hvBPMStatDef record;
    std::vector<std::string> errors;
    docs.fillInFromDoc(&record, doc, errors);
    for (const std::string& e : errors)
      if (e.size() > 511) std::abort();  // a message longer than the store's message buffers
  } else {
    COMMAND_INFO record{};
    if (ReadCommandFields(&record, id, db.handle, reading) != 0) std::abort();
    if (!terminated(record.UniqueID, sizeof record.UniqueID) ||
        !terminated(record.Description, sizeof record.Description))
      std::abort();
    if (!reading && CommandFormName(record.kind)) {  // a Form item of the input may name no command
      // Saving takes what editing read to the stored form (an unknown code becomes the default one); from
      // there a save and a read change nothing.
      COMMAND_INFO saved = record;
      for (int round = 0; round < 2; ++round) {
        if (SaveCommandFields("", "", db.handle, &saved) != 0) std::abort();
        COMMAND_INFO again{};
        if (ReadCommandFields(&again, id, db.handle, 0) != 0) std::abort();
        if (round == 1 &&
            (again.kind != saved.kind || std::strcmp(again.Description, saved.Description) != 0 ||
             std::memcmp(&again.fields, &saved.fields, sizeof saved.fields) != 0)) {
          std::fprintf(stderr, "command %s changed through a second save\n", form.name.c_str());
          std::abort();
        }
        saved = again;
      }
    }
  }
  if (QSFNoteDelete(db.handle, id, 0) != 0) std::abort();
  return 0;
}
