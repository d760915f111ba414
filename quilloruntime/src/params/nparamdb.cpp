// CHVQuilloParamDb: parameter documents found by selection search, written through the object interface.
#include "hvnrt/nparamdb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "hvnrt/hvgroup.h"
#include "hvnrt/hvlnstring.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"

namespace {
// The texts stand in the order of the HVPARAM codes, because ParamStatusText takes the distance
// from HVPARAM_NO_ERROR as the index. A code added between the first and the last needs its text
// at the same position.
const char* const kStatusTexts[] = {"hvparmdb no error", "hvparmdb quillo error",
                                    "hvparmdb invalid parameter type", "hvparmdb not supported",
                                    "hvparmdb unknown error"};
const char* const kForm = "Parameters Form";
// One byte less than the 256-byte record fields, which leaves room for the terminating NUL.
constexpr std::size_t kRecordText = 255;
constexpr WORD kItemFlags = 4;           // summary
constexpr DWORD kItemOptions = 0x20000;  // replace items of the same name

// Builds one more condition for a selection, with the joining " & " already in front. Item
// Category and text Mail give  & @UpperCase(Category) = @UpperCase("Mail"). Both sides are
// upper-cased, so the letter case of the stored item does not matter, and the text goes in through
// formulaLiteral so that it stands as a literal.
std::string equalsUpper(const char* item, const OQString& text) {
  return std::string(" & @UpperCase(") + item + ") = @UpperCase(" + hvnrt_text::formulaLiteral(text.str()) +
         ")";
}

// The texts of an item, several values joined by ";".
std::string itemText(OQNote& note, const char* item) {
  OQString text;
  hvnrt_text::throwOnStatus(note.GetItemText(item, text, ";"));
  return hvnrt_text::nativeOf(text);
}

// Closes a note however the operation ends.
struct NoteCloser {
  OQNote& note;
  ~NoteCloser() {
    // The test lets a closer be set up before Open is called: if Open throws, there is nothing to
    // close here.
    if (note.IsOpen()) note.Close();
  }
};

// Guards the two reading methods. setParameter has its own mapping, which also takes component 3.
bool servesComponent(std::int16_t component) {
  return component == 0 || component == 4;
}
}  // namespace

// Returns a string literal, so the caller frees nothing; a code outside the range gives an empty
// text, never null.
HVNRT_API const char* ParamStatusText(std::uint32_t code) {
  if (code < HVPARAM_NO_ERROR || code > HVPARAM_UNKNOWN_ERROR) return "";
  return kStatusTexts[code - HVPARAM_NO_ERROR];
}

bool ParamTextsEqualFolded(const std::string& a, const std::string& b) {
  return OQStringCompare(hvnrt_text::platformOf(a.c_str()), hvnrt_text::platformOf(b.c_str()), 0) == 0;
}

// Keeps the bytes up to the first NUL or the 255th, whichever comes first, and terminates them. A
// text of 300 bytes leaves 255 in the field and the NUL in field[255].
void ParamCopyField(char (&field)[256], std::string_view text) {
  std::size_t n = std::min(text.size(), kRecordText);
  if (const void* nul = std::memchr(text.data(), '\0', n)) n = static_cast<const char*>(nul) - text.data();
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Returns the end iterator when no category has the name; getAllParameters uses that to decide
// whether to add one.
std::list<CATEGORY>::iterator ParamFindCategory(std::list<CATEGORY>& categories, const std::string& name) {
  return std::find_if(categories.begin(), categories.end(),
                      [&](const CATEGORY& c) { return ParamTextsEqualFolded(c.categoryName, name); });
}

// The number is written as a signed one: 7 gives "7", but 4294967295 gives "-1". The longest
// result, "-2147483648", takes 11 characters and the NUL, so 16 bytes are enough.
std::string ParamDecimal(std::uint32_t number) {
  char text[16];
  std::snprintf(text, sizeof text, "%ld", static_cast<long>(static_cast<std::int32_t>(number)));
  return text;
}

CHVQuilloParamDb::CHVQuilloParamDb(OQQuilloSession& session)
    : CIQuilloDb(session, std::string(), std::string()), m_session(session) {}

CHVQuilloParamDb::~CHVQuilloParamDb() = default;

// Code and text are set together here, but the getters clear only the code; the text stays until
// the next failure replaces it.
void CHVQuilloParamDb::fail(std::uint32_t status, const std::string& text) {
  m_status = status;
  m_errorText = text;
}

void CHVQuilloParamDb::failPlatform(OQSTATUS status) {
  fail(HVPARAM_QUILLO_ERROR, hvnrt_text::statusText(status));
}

// Takes the session's own user name as the server's name, so the answer fits only a session that
// runs under the server's identity. A platform failure is thrown as OQSTATUS for the caller to
// catch.
OQString CHVQuilloParamDb::thisServer() {
  OQString canonical, abbreviated;
  hvnrt_text::throwOnStatus(m_session.GetUserName(canonical));
  hvnrt_text::throwOnStatus(m_session.AbbreviateName(canonical, abbreviated));
  return abbreviated;
}

// Returns a new record that the caller owns. Null with the status at HVPARAM_NO_ERROR means that
// no document applied; null with another status means a failure.
PARAM_DATA* CHVQuilloParamDb::getParameter(std::string category, std::string parameter,
                                           std::int16_t component) {
  HV_GUARD_BEGIN
  m_status = HVPARAM_NO_ERROR;
  if (!servesComponent(component)) {
    fail(HVPARAM_QUILLO_ERROR, ParamStatusText(HVPARAM_QUILLO_ERROR));
    return nullptr;
  }
  std::unique_ptr<PARAM_DATA> record;
  try {
    std::string selection = std::string("SELECT Form = ") + hvnrt_text::formulaLiteral(kForm) +
                            equalsUpper("Category", hvnrt_text::platformOf(category.c_str())) +
                            equalsUpper("Parameter", hvnrt_text::platformOf(parameter.c_str()));
    OQNoteArray found;
    OQSTATUS st = Search(OQString(selection), found);
    // This status counts as an ordinary empty result, so it must be tested before throwOnStatus,
    // which would turn it into a reported error.
    if (st == 0xD0000137) return nullptr;
    hvnrt_text::throwOnStatus(st);
    for (DWORD i = 0; i < found.GetCount(); ++i) {
      OQNote& note = found[i];
      // Lives for one pass of the loop, so the note is closed on each continue, on the return and
      // on a throw.
      NoteCloser closer{note};
      hvnrt_text::throwOnStatus(note.Open());
      if (!note.HasItem("ServerName")) continue;
      std::string server = itemText(note, "ServerName");
      // The first applicable document in search order wins. A document for "*" found first is
      // taken even if a later one names this server itself.
      if (!appliesToThisServer(server)) continue;
      record = std::make_unique<PARAM_DATA>();
      ParamCopyField(record->serverName, server);
      record->valueType = 0;
      ParamCopyField(record->value, note.HasItem("Value") ? itemText(note, "Value") : std::string());
      ParamCopyField(record->paramName, parameter);
      // Until this point the unique_ptr frees the record if reading an item throws.
      return record.release();
    }
    return nullptr;
  } catch (OQSTATUS status) {
    failPlatform(status);
    return nullptr;
  }
  HV_GUARD_END
}

// Updates the document whose ServerName equals the given server text, or creates one; returns 1
// when saved and 0 on failure. The server is compared as text only: with "*" the document for "*"
// is changed, not one that merely applies to this server.
std::int32_t CHVQuilloParamDb::setParameter(std::string category, std::string parameter, std::string value,
                                            std::string server, std::int16_t component) {
  HV_GUARD_BEGIN
  m_status = HVPARAM_NO_ERROR;
  // The section is not part of the search below. It is written only into a new document, and an
  // existing one keeps the Section it has.
  const char* section = component == 0   ? "Monitor"
                        : component == 3 ? "Analyzer"
                        : component == 4 ? "Brevant"
                                         : nullptr;
  if (!section) {
    fail(HVPARAM_QUILLO_ERROR, ParamStatusText(HVPARAM_QUILLO_ERROR));
    return 0;
  }
  try {
    OQString pCategory = hvnrt_text::platformOf(category.c_str()),
             pParameter = hvnrt_text::platformOf(parameter.c_str()),
             pServer = hvnrt_text::platformOf(server.c_str());
    OQString pValue = hvnrt_text::platformOf(value.c_str());
    std::string selection = std::string("SELECT Form = ") + hvnrt_text::formulaLiteral(kForm) +
                            equalsUpper("ServerName", pServer) + equalsUpper("Category", pCategory) +
                            equalsUpper("Parameter", pParameter);
    OQNoteArray found;
    OQSTATUS st = Search(OQString(selection), found);
    // The status that getParameter treats as an empty result is let through here too, and leads on
    // to the creation of a document.
    if (st != 0xD0000137) hvnrt_text::throwOnStatus(st);
    if (st == 0 && found.GetCount() > 0) {
      OQNote& note = found[0];
      NoteCloser closer{note};
      hvnrt_text::throwOnStatus(note.Open());
      OQItem item;
      // A document without a Value item gets one as a new document would have it.
      if (note.HasItem("Value") && note.GetItem("Value", item) == 0)
        hvnrt_text::throwOnStatus(item.SetValue(OQText(pValue)));
      else
        hvnrt_text::throwOnStatus(note.CreateItem("Value", OQText(pValue), kItemFlags, kItemOptions));
      hvnrt_text::throwOnStatus(note.Save(0));
      return 1;
    }
    OQDocument doc;
    NoteCloser closer{doc};
    hvnrt_text::throwOnStatus(CreateDocument(doc));
    // CreateDocument may leave the document open already, so it is opened only when needed.
    if (!doc.IsOpen()) hvnrt_text::throwOnStatus(doc.Open());
    const std::pair<const char*, OQString> items[] = {{"Form", OQString(kForm)},      {"ServerName", pServer},
                                                      {"Section", OQString(section)}, {"Category", pCategory},
                                                      {"Parameter", pParameter},      {"Value", pValue}};
    for (const auto& [name, text] : items)
      hvnrt_text::throwOnStatus(doc.CreateItem(name, OQText(text), kItemFlags, kItemOptions));
    hvnrt_text::throwOnStatus(doc.Save(0));
    return 1;
  } catch (OQSTATUS status) {
    failPlatform(status);
    return 0;
  }
  HV_GUARD_END
}

// Hands over to the text overload, so the signed form made by ParamDecimal is what gets stored.
std::int32_t CHVQuilloParamDb::setParameter(std::string category, std::string parameter, std::uint32_t value,
                                            std::string server, std::int16_t component) {
  HV_GUARD_BEGIN
  return setParameter(std::move(category), std::move(parameter), ParamDecimal(value), std::move(server),
                      component);
  HV_GUARD_END
}

// Collects the parameters of one section that apply to this server, grouped by category in the
// order in which the categories are first met.
std::list<CATEGORY> CHVQuilloParamDb::getAllParameters(std::int16_t component) {
  HV_GUARD_BEGIN
  m_status = HVPARAM_NO_ERROR;
  std::list<CATEGORY> result;
  if (!servesComponent(component)) {
    fail(HVPARAM_QUILLO_ERROR, ParamStatusText(HVPARAM_QUILLO_ERROR));
    return result;
  }
  const char* section = component == 0 ? "Monitor" : "Brevant";
  try {
    OQNoteArray docs;
    // Walks all documents that GetDocuments returns instead of searching with a formula, so each
    // one has to prove by its items that it is a parameter document.
    hvnrt_text::throwOnStatus(GetDocuments(docs));
    for (DWORD i = 0; i < docs.GetCount(); ++i) {
      OQNote& note = docs[i];
      NoteCloser closer{note};
      hvnrt_text::throwOnStatus(note.Open());
      if (!note.HasItem("Section")) continue;
      OQString sectionText;
      hvnrt_text::throwOnStatus(note.GetItemText("Section", sectionText, ";"));
      if (OQStringCompare(sectionText, OQString(section), 0) != 0) continue;
      if (!note.HasItem("ServerName")) continue;
      std::string server = itemText(note, "ServerName");
      if (!appliesToThisServer(server)) continue;
      // Stricter than getParameter, which returns an empty value for a document without a Value
      // item; here such a document is left out.
      if (!note.HasItem("Parameter") || !note.HasItem("Value") || !note.HasItem("Category")) continue;
      PARAM_DATA record{};
      ParamCopyField(record.serverName, server);
      ParamCopyField(record.paramName, itemText(note, "Parameter"));
      ParamCopyField(record.value, itemText(note, "Value"));
      record.valueType = 0;
      std::string category = itemText(note, "Category");
      // Documents whose categories compare equal share one entry, which keeps the name from the
      // first of them.
      auto same = ParamFindCategory(result, category);
      if (same == result.end()) {
        ParamCopyField(result.emplace_back().categoryName, category);
        same = std::prev(result.end());
      }
      same->parameters.push_back(record);
    }
    return result;
  } catch (OQSTATUS status) {
    failPlatform(status);
    // What was gathered before the failure is dropped, so an empty list has to be told from a
    // failure by getStatus.
    return {};
  }
  HV_GUARD_END
}

// Reading resets the code, so a second call reports no error. Call this before getErrorText, which
// resets it as well.
std::uint32_t CHVQuilloParamDb::getStatus() {
  std::uint32_t status = m_status;
  m_status = HVPARAM_NO_ERROR;
  return status;
}

const std::string& CHVQuilloParamDb::getErrorText() {
  m_status = HVPARAM_NO_ERROR;
  return m_errorText;
}

// Tries the tests from cheap to costly: "*" needs no platform call, the server's own name needs
// the session, and the list needs a name lookup. On a platform failure it records the status and
// returns false, so the calling loops skip the document and go on with the status still set.
bool CHVQuilloParamDb::appliesToThisServer(std::string serverName) {
  HV_GUARD_BEGIN
  try {
    OQString text = hvnrt_text::platformOf(serverName.c_str());
    if (OQStringCompare(text, OQString("*"), 0) == 0) return true;
    OQString self = thisServer();
    if (OQStringCompare(text, self, 0) == 0) return true;
    return isServerInList(serverName, hvnrt_text::nativeOf(self));
  } catch (OQSTATUS status) {
    failPlatform(status);
    return false;
  }
  HV_GUARD_END
}

// Tells whether name is covered by namesList. The group cache is set up and ended within the call,
// so nothing cached carries over from one document to the next.
bool CHVQuilloParamDb::isServerInList(std::string namesList, std::string name) {
  HV_GUARD_BEGIN
  InitGroupCache(m_session);
  std::int32_t found = NameInList(namesList.c_str(), name.c_str(), 1, 0);
  TermGroupCache();
  return found == 1;
  HV_GUARD_END
}
