// Statistic-definition documents: the reader and writer of a definition's items, definition documents
// created and rewritten, and the global parameters document.
#include "hvnrt/hvpmstatdoc.h"

#include <optional>

#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "statdefs/hvpmitems.h"

using hvnrt_text::platformOf;
using hvnrt_text::throwOnFailure;

namespace {
// Every item the store writes replaces the item of that name, as a summary item.
constexpr WORD kItemFlags = 4;
constexpr DWORD kItemReplace = 0x20000;

// The written table is searched both ways, by text in typeOfText and by type in typeText, so a
// type must stand in it once. The older table is searched by text alone.
struct TypeText {
  const char* text;
  HVBPM_STAT_TYPE type;
};
// The texts the writer stores; the reader takes these and the older texts below.
constexpr TypeText kWrittenTypes[] = {
    {"Server Event Count", HVBPM_SERVER_EVENT_COUNT},
    {"Delta", HVBPM_DELTA},
    {"Mail Outgoing Size Summary", HVBPM_MAIL_SIZE_SUMMARY},
    {"Difference", HVBPM_DIFFERENCE},
    {"Summation", HVBPM_SUMMATION},
    {"Average", HVBPM_AVERAGE},
    {"Addin Performance", HVBPM_ADDIN_PERFORMANCE},
    {"View Performance", HVBPM_VIEW_PERFORMANCE},
    {"NT Performance Counter", HVBPM_NT_COUNTER},
    {"Mail Outgoing Server Volume", HVBPM_MAIL_SERVER_VOLUME},
    {"Mail Outgoing Server Attachment Percentage", HVBPM_MAIL_ATTACH_PERCENT},
    {"Mail Incoming Delivery", HVBPM_MAIL_DELIVERY},
    {"Replication", HVBPM_REPLICATION},
    {"Replication Delay", HVBPM_REPLICATION_DELAY},
    {"Mail Outgoing Attachment Type", HVBPM_MAIL_ATTACH_TYPE},
    {"Mail Outgoing Size User Report", HVBPM_MAIL_SIZE_USER_REPORT},
    {"Mail Outgoing Size Server Report", HVBPM_MAIL_SIZE_SERVER_REPORT},
    {"File System Information Type", HVBPM_FILE_SYSTEM_INFO},
    {"Mail Domain", HVBPM_MAIL_DOMAIN},
};
// Accepted on reading but not written back. A definition read as "Mail Volume" gets
// HVBPM_MAIL_SERVER_VOLUME, and its next write stores "Mail Outgoing Server Volume".
constexpr TypeText kOlderTypes[] = {
    {"Mail Size Summary", HVBPM_MAIL_SIZE_SUMMARY},
    {"Mail Volume", HVBPM_MAIL_SERVER_VOLUME},
    {"Mail Percent Attachments", HVBPM_MAIL_ATTACH_PERCENT},
    {"Mail Attachment Type", HVBPM_MAIL_ATTACH_TYPE},
    {"Mail Size User Report", HVBPM_MAIL_SIZE_USER_REPORT},
    {"Mail Size Server Report", HVBPM_MAIL_SIZE_SERVER_REPORT},
};
// The two mail delivery time texts also choose the report; the second reports times, so it has no threshold.
constexpr const char* kDeliveryExceeds = "Mail Delivery Time Exceeds";
// Neither delivery time text is written again. A definition read under this one is stored as "Mail
// Incoming Delivery", with MailDeliveryDetails "TRUE" and Threshold -1 carrying what the text used
// to say.
constexpr const char* kDeliveryTime = "Mail Delivery Time";

// Indexed by HVBPM_DIFFERENCE_ORDERING, so the order here must follow the enum. The texts are
// stored in documents and compared exactly, so a changed spelling would make stored definitions
// with the old one fall to the reader's default.
constexpr const char* kOrderingTexts[] = {"BOTH_IN_HVSUBSTATS", "BOTH_IN_QUILLOUBSTATS",
                                          "FIRST_IN_HVSUBSTATS", "FIRST_IN_QUILLOSUBSTATS"};

// The items the writer stores for every definition (writeFieldsToDoc); a document that holds them all as
// summary items was written by it, so its summary holds whatever the reader takes.
constexpr const char* kWrittenAlways[] = {"Name",
                                          "Description",
                                          "Type",
                                          "Form",
                                          "ServerList",
                                          "SubStats",
                                          "QuilloSubstats",
                                          "APISubStat",
                                          "APICountRef",
                                          "WriteToDB",
                                          "WriteToLS",
                                          "ViewType",
                                          "DatabaseQualifiers",
                                          "UserQualifiers",
                                          "MiscQualifiers",
                                          "ViewQualifiers",
                                          "AddinQualifiers",
                                          "Ordering",
                                          "NTCtrObjName",
                                          "NTCtrInstName",
                                          "NTCtrCounterName",
                                          "Threshold",
                                          "SizeThreshold",
                                          "CountThreshold",
                                          "PublishInterval",
                                          "KessraVersions"};

// Counters that definitions name by an older description: the reference is fixed, the name is the map's.
constexpr const char* kDatabaseClose = "Database Close (Close an open database.)";
// Matched without regard to ASCII case and in full, description included. Both belong to
// definitions of the "StatDef" form, the only ones whose counter text is turned into a reference.
constexpr const char* kDatabaseOpen = "Database Open (Open an existing Quillo database or directory.)";

// Compares exactly, case included. An empty or unknown text gives HVBPM_INVALID_TYPE, for which
// typeText has no text, so the writer later refuses such a record.
HVBPM_STAT_TYPE typeOfText(const std::string& text) {
  for (const TypeText& t : kWrittenTypes)
    if (text == t.text) return t.type;
  for (const TypeText& t : kOlderTypes)
    if (text == t.text) return t.type;
  // Both texts give the same type; applyTypeText looks at the text again to tell the two reports
  // apart.
  if (text == kDeliveryExceeds || text == kDeliveryTime) return HVBPM_MAIL_DELIVERY;
  return HVBPM_INVALID_TYPE;
}

// Sets the type and, for the two delivery time texts, the report they imply. It has to run before
// MailDeliveryDetails and Threshold are read, because the first may override the report and the
// second is skipped once the threshold is -1.
void applyTypeText(hvBPMStatDef& record, const std::string& text) {
  record.setType(typeOfText(text));
  if (text == kDeliveryExceeds) {
    record.setMailDeliveryRpt(0);
  } else if (text == kDeliveryTime) {
    record.setMailDeliveryRpt(1);
    // The -1 doubles as a mark for fillInFromItems, which then leaves the document's Threshold
    // item alone.
    record.setThreshold(-1);
  }
}

using hvpm_items::DocItems;

using hvpm_items::RawItem;

std::string first(const RawItem& item) {
  return hvpm_items::firstText(item);
}

// A list item; one empty element stands for the empty list.
std::vector<std::string> list(const RawItem& item) {
  std::vector<std::string> values = hvpm_items::texts(item);
  // Undoes what writeStringList does for an empty list. Only a lone empty element counts: {""}
  // becomes {}, while {"", "a"} keeps both elements.
  if (values.size() == 1 && values.front().empty()) values.clear();
  return values;
}

// A number item as a 32-bit integer; an item of another kind gives the fallback.
std::int32_t number(const RawItem& item, std::int32_t fallback) {
  // The fallback is the caller's choice: the thresholds use 0, the publish interval 60.
  double value = 0;
  return hvpm_items::firstNumber(item, value) ? hvpm_items::toInt32(value) : fallback;
}

// A refused item leaves as a thrown OQSTATUS, so writeFieldsToDoc can list its items without
// checking each one and handle the failure in a single catch.
void putText(OQDocument& doc, const char* item, const std::string& text) {
  throwOnFailure(doc.CreateItem(OQString(item), OQText(platformOf(text)), kItemFlags, kItemReplace));
}

void putNumber(OQDocument& doc, const char* item, double value) {
  throwOnFailure(doc.CreateItem(OQString(item), OQNumbers(value), kItemFlags, kItemReplace));
}

const char* trueFalse(bool on) {
  return on ? "TRUE" : "FALSE";
}

// The save status, also when the platform throws it.
OQSTATUS saved(OQDocument& doc) {
  // Both ways of failing end as a return value, so create and update can report a failed save with
  // its own code (73 and 72) instead of falling into their general catch (51 and 45).
  try {
    return doc.Save(0);
  } catch (OQSTATUS status) {
    return status;
  }
}
}  // namespace

CHvpmStatDocs::CHvpmStatDocs(CHvpmLang& messages, const CAPIStr2Ref& apiStr2Ref)
    : m_messages(messages), m_apiStr2Ref(apiStr2Ref) {}

std::string CHvpmStatDocs::platformError(OQSTATUS status) {
  HV_GUARD_BEGIN
  return hvpmFormatMsg(m_messages, 7, static_cast<long>(status), hvnrt_text::statusText(status).c_str());
  HV_GUARD_END
}

// Puts texts ahead of those already there, keeping their own order, so each caller adds its wider
// context in front. When the server list cannot be written during a create, the result is message
// 96, then 66, then 47, then the platform's error.
void CHvpmStatDocs::insertFront(std::vector<std::string>& errors, std::initializer_list<std::string> texts) {
  HV_GUARD_BEGIN
  errors.insert(errors.begin(), texts.begin(), texts.end());
  HV_GUARD_END
}

// Looks only at the written table, so the result is the current text even if the definition was
// read under an older one. Both mail delivery reports give "Mail Incoming Delivery".
std::string CHvpmStatDocs::typeText(HVBPM_STAT_TYPE type) {
  HV_GUARD_BEGIN
  for (const TypeText& t : kWrittenTypes)
    if (t.type == type) return t.text;
  // The empty text means the type cannot be stored; writeFieldsToDoc turns it into return code 54.
  return "";
  HV_GUARD_END
}

std::int32_t CHvpmStatDocs::fillInFromDoc(hvBPMStatDef* record, OQDocument& doc,
                                          std::vector<std::string>& errors) {
  return fillInFromItems(record, doc, nullptr, errors);
}

// Takes items the caller has already read, or reads them itself when read is null. Both ways end
// in the overload that works on a note id and items.
std::int32_t CHvpmStatDocs::fillInFromItems(hvBPMStatDef* record, OQDocument& doc, const DocItems* read,
                                            std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  if (read) return fillInFromItems(record, doc.GetNoteID(), *read, errors);
  // Optional so that only the reading of the items lies inside the try; the overload called
  // afterwards handles its own failures.
  std::optional<DocItems> own;
  try {
    own.emplace(doc);
  } catch (OQSTATUS status) {
    // The record still gets its note id, so the caller can tell which document failed although no
    // item was read.
    if (record) record->setNoteID(doc.GetNoteID());
    return unreadable("<UNKNOWN>", status, errors);
  }
  return fillInFromItems(record, doc.GetNoteID(), *own, errors);
  HV_GUARD_END
}

// Reports a definition that could not be read: message 138 with the name, then the platform's
// error, and code 83 for the caller to return.
std::int32_t CHvpmStatDocs::unreadable(std::string name, OQSTATUS status, std::vector<std::string>& errors) {
  // The formatted text must fit 512 bytes.
  const std::size_t room = 511 - m_messages.GetStringPtr(138).size();
  // The message's own length is taken off first. With a message of 61 bytes, 450 remain, and a
  // longer name is cut to its first 450 bytes.
  if (name.size() > room) name.resize(room);
  insertFront(errors, {hvpmFormatMsg(m_messages, 138, name.c_str()), platformError(status)});
  return 83;
}

// Tells whether the items hold everything the writer stores. One missing item is enough for false.
// The loop also guarantees that Form and Type are there, which is why they are dereferenced below
// without a check.
bool CHvpmStatDocs::readsWhole(const DocItems& items) {
  HV_GUARD_BEGIN
  for (const char* item : kWrittenAlways)
    if (!items.find(item)) return false;
  // The items the writer adds for two types only; the type text is the form's or, for "StatDef", Type's.
  std::string type = hvpm_items::firstText(*items.find("Form"));
  // Must choose the type text as fillInFromItems does, or the check for the two type-dependent
  // items would be made for the wrong type.
  if (type == HVPM_FORM_STATDEF) type = hvpm_items::firstText(*items.find("Type"));
  const HVBPM_STAT_TYPE kind = typeOfText(type);
  if (kind == HVBPM_MAIL_DELIVERY && !items.find("MailDeliveryDetails")) return false;
  if (kind == HVBPM_REPLICATION_DELAY && !items.find("ReplDelayDatabase")) return false;
  return true;
  HV_GUARD_END
}

// Copies the items into the record. For most fields a missing item leaves the record's value as it
// was; the type, WriteDb, WriteLS and the view type are set in any case. On failure the fields set
// so far stay set, so a record must not be used after a return of 83.
std::int32_t CHvpmStatDocs::fillInFromItems(hvBPMStatDef* record, QNOTEID noteId, const DocItems& items,
                                            std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  std::string nameRead = "<UNKNOWN>";
  try {
    // Thrown into this function's own catch, so a null record is reported like an unreadable
    // document, with code 83 and the name "<UNKNOWN>".
    if (!record) throw static_cast<OQSTATUS>(OQ_ERR_BAD_ARG);
    hvBPMStatDef& r = *record;
    r.setNoteID(noteId & QNOTEID_MASK);
    if (const RawItem* item = items.find("Name")) {
      // Kept outside the try as well, so that a failure in a later item can be reported with the
      // definition's name.
      nameRead = first(*item);
      r.setName(nameRead);
    }
    std::string formText;
    if (const RawItem* item = items.find("Form")) formText = first(*item);
    // The writer stores the type text in Form too, so Form normally names the type. Only under the
    // "StatDef" form does the Type item decide, and if that is missing the type becomes invalid.
    const bool statDef = formText == HVPM_FORM_STATDEF;
    std::string typeName = formText;
    if (statDef) {
      const RawItem* item = items.find("Type");
      typeName = item ? first(*item) : "";
    }
    applyTypeText(r, typeName);

    if (const RawItem* item = items.find("MailDeliveryDetails"))
      r.setMailDeliveryRpt(os::text::asciiEqual(first(*item), "TRUE") ? 1 : 0);
    if (const RawItem* item = items.find("Description")) r.setDesc(first(*item));
    if (const RawItem* item = items.find("Ordering")) {
      const std::string text = first(*item);
      // The last ordering is the default, so the loop stops before it: its own text and an unknown
      // one both end here.
      HVBPM_DIFFERENCE_ORDERING ordering = FIRST_IN_QUILLOSUBSTATS;
      for (int i = BOTH_IN_HVSUBSTATS; i < FIRST_IN_QUILLOSUBSTATS; ++i)
        if (text == kOrderingTexts[i]) ordering = static_cast<HVBPM_DIFFERENCE_ORDERING>(i);
      r.setOrdering(ordering);
    }
    if (const RawItem* item = items.find("ServerList")) r.setServerList(list(*item));
    if (const RawItem* item = items.find("SubStats")) r.setHVSubStats(list(*item));
    if (const RawItem* item = items.find("QuilloSubStats")) r.setQuilloSubStats(list(*item));

    if (const RawItem* item = items.find("APISubStat")) {
      std::string counter = first(*item);
      // Only under the "StatDef" form is the counter text looked up. For the two older
      // descriptions the reference is set directly, 2 for close and 17 for open, and the map then
      // replaces the text with its own name. Any other text is looked up as it stands, and an
      // unknown one gives reference 0 but is kept as text.
      if (statDef) {
        std::uint16_t reference = 0;
        const bool close = os::text::asciiEqual(counter, kDatabaseClose);
        if (close || os::text::asciiEqual(counter, kDatabaseOpen)) {
          reference = close ? 2 : 17;
          m_apiStr2Ref.GetStringFromRef(reference, counter);
        } else if (!m_apiStr2Ref.GetRefFromString(counter, reference)) {
          reference = 0;
        }
        r.setAPISubStat(reference);
      }
      r.setAPISubStatStr(counter);
    }
    // The number items that fall back because they are no number lists, for the task to warn of.
    std::vector<std::string> mistyped;
    // Notes the name of an item of the wrong kind but still returns it, so the field takes its
    // fallback instead of keeping the record's earlier value. A missing item is not noted.
    auto numberItem = [&](const char* name) {
      const RawItem* item = items.find(name);
      if (item && item->type != QTYPE_NUMBER_RANGE) mistyped.emplace_back(name);
      return item;
    };
    // Read after APISubStat on purpose: when present, this reference replaces the one found from
    // the text. The text is replaced too, but only if the reference is not 0 and the map knows it;
    // otherwise the text from APISubStat stays.
    if (const RawItem* item = numberItem("APICountRef")) {
      double value = 0;
      const std::uint16_t reference = hvpm_items::firstNumber(*item, value) ? hvpm_items::low16(value) : 0;
      r.setAPISubStat(reference);
      std::string counter;
      if (reference != 0 && m_apiStr2Ref.GetStringFromRef(reference, counter)) r.setAPISubStatStr(counter);
    }

    const RawItem* writeToDb = items.find("WriteToDB");
    // The two switches lean differently. A missing WriteToDB means on, but when present anything
    // other than exactly "TRUE" means off. WriteToLS is on unless it reads "false", in any case.
    r.setWriteDb(writeToDb ? (first(*writeToDb) == "TRUE" ? 1 : 0) : 1);
    // A missing item and any text other than "0" or "2" give HVBPM_VP_1, which the writer stores
    // as "1".
    HVBPM_VP_TYPE viewType = HVBPM_VP_1;
    if (const RawItem* item = items.find("ViewType")) {
      const std::string text = first(*item);
      if (text == "0") viewType = HVBPM_VP_0;
      if (text == "2") viewType = HVBPM_VP_2;
    }
    r.setViewType(viewType);
    // Set before the item is looked at, so the default holds if the read throws. The inner catch
    // keeps that failure from reaching the outer one, which would reject the whole definition.
    r.setWriteLS(1);
    try {
      const RawItem* item = items.find("WriteToLS");
      if (item && os::text::asciiEqual(first(*item), "false")) r.setWriteLS(0);
    } catch (OQSTATUS) {
      // An unreadable switch leaves publishing on.
    }

    if (const RawItem* item = items.find("ReplDelayDatabase")) r.setReplDelayDatabase(first(*item));
    if (const RawItem* item = items.find("DatabaseQualifiers")) r.setDbQuals(list(*item));
    if (const RawItem* item = items.find("UserQualifiers")) r.setUserQuals(list(*item));
    if (const RawItem* item = items.find("MiscQualifiers")) r.setMiscQuals(list(*item));
    if (const RawItem* item = items.find("ViewQualifiers")) r.setViewQuals(list(*item));
    if (const RawItem* item = items.find("AddinQualifiers")) r.setAddinQuals(list(*item));
    if (const RawItem* item = items.find("NTCtrObjName")) r.setCtrObjName(first(*item));
    if (const RawItem* item = items.find("NTCtrInstName")) r.setCtrInstName(first(*item));
    if (const RawItem* item = items.find("NTCtrCounterName")) r.setCtrCtrName(first(*item));
    // A delivery time report (threshold -1) has no threshold of its own.
    if (r.getThreshold() != -1) {
      // When the threshold is already -1 this item is not looked at, so it is not listed as
      // mistyped either.
      if (const RawItem* item = numberItem("Threshold")) r.setThreshold(number(*item, 0));
    }
    if (const RawItem* item = numberItem("SizeThreshold")) r.setSizeThreshold(number(*item, 0));
    if (const RawItem* item = numberItem("CountThreshold")) r.setCntThreshold(number(*item, 0));
    if (const RawItem* item = numberItem("PublishInterval")) r.setPublishInterval(number(*item, 60));
    // Set even when the list is empty, so names from an earlier read into the same record do not
    // linger.
    r.setMistypedNumbers(mistyped);

    if (const RawItem* item = items.find("KessraVersions")) {
      // Starts from nothing, so an item with no known version text leaves a mask of 0, which the
      // writer refuses with code 82.
      std::uint16_t mask = 0;
      for (const std::string& version : hvpm_items::texts(*item)) {
        if (os::text::asciiEqual(version, "R4 Only")) {
          mask |= HVBPM_VERSION_R4;
          // Overrides WriteToDB and WriteToLS, so the versions have to be read after both
          // switches.
          r.setWriteDb(0);
          r.setWriteLS(0);
        } else if (os::text::asciiEqual(version, "Kessra 5")) {
          mask |= HVBPM_VERSION_5;
        } else if (os::text::asciiEqual(version, "Kessra 6")) {
          mask |= HVBPM_VERSION_6;
        } else if (os::text::asciiEqual(version, "R5 and up") || os::text::asciiEqual(version, "All")) {
          // Assigns instead of adding a bit: one such element covers all versions, whatever came
          // before it.
          mask = HVBPM_VERSION_ALL;
        }
      }
      r.setKessraVersionMask(mask);
    }
    return 0;
  } catch (OQSTATUS status) {
    return unreadable(nameRead, status, errors);
  }
  HV_GUARD_END
}

// Stores the values as the elements of one text list item. Returns 0, or 31 with message 47 and
// the platform's error; the caller adds which list it was.
std::int32_t CHvpmStatDocs::writeStringList(OQDocument& doc, const std::string& item,
                                            const std::vector<std::string>& values,
                                            std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  try {
    OQText text;
    for (const std::string& value : values) throwOnFailure(text.Append(platformOf(value)));
    // Gives an empty list one empty element, so the item exists for readsWhole and list() reads it
    // back as empty.
    if (values.empty()) throwOnFailure(text.Append(OQString("")));
    throwOnFailure(doc.CreateItem(OQString(item), text, kItemFlags, kItemReplace));
    return 0;
  } catch (OQSTATUS status) {
    insertFront(errors, {m_messages.GetStringPtr(47), platformError(status)});
    return 31;
  }
  HV_GUARD_END
}

// Puts the record's fields into the open document without saving it. It stops at the first
// failure, leaving the items written so far in place, so the callers close the document unsaved on
// any return but 0. An item added here for every definition belongs in kWrittenAlways too.
std::int32_t CHvpmStatDocs::writeFieldsToDoc(const hvBPMStatDef& record, OQDocument& doc,
                                             std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  try {
    putText(doc, "Name", record.getName());
    putText(doc, "Description", record.getDesc());
    const std::string type = typeText(record.getType());
    if (type.empty()) {
      insertFront(errors, {m_messages.GetStringPtr(100)});
      return 54;
    }
    putText(doc, "Type", type);
    // Replaces the "StatDef" form that createStatInDatabase starts with, so the reader takes the
    // type of a written document from Form.
    putText(doc, "Form", type);

    struct ListItem {
      const char* item;
      // A reference, not a copy: these entries serve only during the writeLists call they are
      // built for.
      const std::vector<std::string>& values;
      std::int32_t message;
    };
    // Writes the lists in order and stops at the first that fails, putting that list's message in
    // front of those from writeStringList and passing its code on.
    auto writeLists = [&](std::initializer_list<ListItem> lists) -> std::int32_t {
      for (const ListItem& l : lists) {
        if (std::int32_t rc = writeStringList(doc, l.item, l.values, errors)) {
          insertFront(errors, {m_messages.GetStringPtr(l.message)});
          return rc;
        }
      }
      return 0;
    };
    if (std::int32_t rc = writeLists({{"ServerList", record.getServerList(), 66},
                                      {"SubStats", record.getHVSubStats(), 68},
                                      {"QuilloSubstats", record.getQuilloSubStats(), 69}}))
      return rc;

    putText(doc, "APISubStat", record.getAPISubStatStr());
    putNumber(doc, "APICountRef", record.getAPISubStat());
    putText(doc, "WriteToDB", trueFalse(record.getWriteDb() == 1));
    putText(doc, "WriteToLS", trueFalse(record.getWriteLS() == 1));
    const HVBPM_VP_TYPE viewType = record.getViewType();
    putText(doc, "ViewType", viewType == HVBPM_VP_0 ? "0" : viewType == HVBPM_VP_2 ? "2" : "1");

    // The free-text qualifiers have no message of their own and share the user qualifiers' one.
    if (std::int32_t rc = writeLists({{"DatabaseQualifiers", record.getDbQuals(), 71},
                                      {"UserQualifiers", record.getUserQuals(), 72},
                                      {"MiscQualifiers", record.getMiscQuals(), 72},
                                      {"ViewQualifiers", record.getViewQuals(), 73},
                                      {"AddinQualifiers", record.getAddinQuals(), 74}}))
      return rc;

    // Every definition gets an Ordering item, but only a difference has an ordering of its own;
    // the others store this first text and their record's value is not checked.
    std::string ordering = kOrderingTexts[BOTH_IN_HVSUBSTATS];
    if (record.getType() == HVBPM_DIFFERENCE) {
      const HVBPM_DIFFERENCE_ORDERING o = record.getOrdering();
      // Has to come before the lookup, since the value is used as an index into kOrderingTexts.
      if (o < BOTH_IN_HVSUBSTATS || o > FIRST_IN_QUILLOSUBSTATS) {
        insertFront(errors, {m_messages.GetStringPtr(75)});
        return 46;
      }
      ordering = kOrderingTexts[o];
    }
    putText(doc, "Ordering", ordering);

    putText(doc, "NTCtrObjName", record.getCtrObjName());
    putText(doc, "NTCtrInstName", record.getCtrInstName());
    putText(doc, "NTCtrCounterName", record.getCtrCtrName());
    putNumber(doc, "Threshold", record.getThreshold());
    putNumber(doc, "SizeThreshold", record.getSizeThreshold());
    putNumber(doc, "CountThreshold", record.getCntThreshold());
    putNumber(doc, "PublishInterval", record.getPublishInterval());
    // These two items depend on the type, and readsWhole asks for them under the same two types.
    // Keep both places in step.
    if (record.getType() == HVBPM_REPLICATION_DELAY)
      putText(doc, "ReplDelayDatabase", record.getReplDelayDatabase());
    else if (record.getType() == HVBPM_MAIL_DELIVERY)
      putText(doc, "MailDeliveryDetails", trueFalse(record.getMailDeliveryRpt() != 0));

    const std::uint16_t mask = record.getKessraVersionMask();
    std::vector<std::string> versions;
    // The full mask is stored as the single text "All"; a partial one as one element per version.
    // The bits for 5 and 6 alone give "Kessra 5" and "Kessra 6".
    if (mask == HVBPM_VERSION_ALL) {
      versions = {"All"};
    } else {
      if (mask & HVBPM_VERSION_R4) versions.push_back("R4 Only");
      if (mask & HVBPM_VERSION_5) versions.push_back("Kessra 5");
      if (mask & HVBPM_VERSION_6) versions.push_back("Kessra 6");
    }
    // A mask with none of the known bits would leave a definition that applies to no version, so
    // it is refused and not stored.
    if (versions.empty()) {
      insertFront(errors, {m_messages.GetStringPtr(136)});
      return 82;
    }
    OQText text;
    for (const std::string& v : versions) throwOnFailure(text.Append(OQString(v)));
    throwOnFailure(doc.CreateItem(OQString("KessraVersions"), text, kItemFlags, kItemReplace));
    return 0;
  } catch (OQSTATUS status) {
    insertFront(errors, {m_messages.GetStringPtr(76), platformError(status)});
    return 47;
  }
  HV_GUARD_END
}

// Returns 8 and leaves the target untouched if the document lacks the item. Because that is
// checked first, the find below has an item to return. loadGlobalDocumentFields replaces the 8
// with a code for the item concerned.
std::int32_t CHvpmStatDocs::getGlobalStringList(OQDocument& doc, const std::string& item,
                                                std::vector<std::string>& target,
                                                std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  if (!doc.HasItem(OQString(item))) return 8;
  const DocItems items(doc);
  target = list(*items.find(item));
  return 0;
  HV_GUARD_END_PASS_STATUS
}

// Finds the global parameters document through its view. Platform failures give 32 with messages.
std::int32_t CHvpmStatDocs::getGlobalDocument(OQDatabase& database, OQDocument& doc,
                                              std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  try {
    OQViewFolder view;
    throwOnFailure(database.GetViewFolder(OQString(HVPM_VIEW_GLOBAL), view));
    throwOnFailure(view.Open(0));
    // The view must hold exactly one document. With none, or with two, there is no telling which
    // parameters apply, so the result is 3, and no message is added.
    if (view.GetEntryCount() != 1) return 3;
    OQVFEntry entry;
    throwOnFailure(view.GetEntry(0, entry));
    throwOnFailure(entry.GetDocument(doc));
    return 0;
  } catch (OQSTATUS status) {
    insertFront(errors, {m_messages.GetStringPtr(48), platformError(status)});
    return 32;
  }
  HV_GUARD_END
}

// Reads the lists and then the intervals, stopping at the first that is missing; the codes 9 to 13
// follow the order of the reads and tell which one it was. Outputs read before the failure are
// already overwritten, so use them only after a return of 0.
std::int32_t CHvpmStatDocs::loadGlobalDocumentFields(
    OQDocument& doc, std::vector<std::string>& addinTaskNames,
    std::vector<std::string>& addinTaskDescriptions, std::vector<std::string>& quilloStats,
    std::int32_t& dbWriteInterval, std::int32_t& inMemUpdateInterval, std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  if (getGlobalStringList(doc, "AddinTaskNames", addinTaskNames, errors)) return 9;
  if (getGlobalStringList(doc, "AddinTaskDescriptions", addinTaskDescriptions, errors)) return 10;
  if (getGlobalStringList(doc, "QuilloStats", quilloStats, errors)) return 11;
  // An interval that is no number is as good as none: the store must not run on a made-up period.
  double value = 0;
  if (!doc.HasItem(OQString("DBWriteInterval")) || !hvpm_items::firstNumber(doc, "DBWriteInterval", value))
    return 12;
  // Assigned only after the number was read, so on return 12 the caller's interval keeps its
  // value.
  dbWriteInterval = hvpm_items::toInt32(value);
  if (!doc.HasItem(OQString("InMemUpdateInterval")) ||
      !hvpm_items::firstNumber(doc, "InMemUpdateInterval", value))
    return 13;
  inMemUpdateInterval = hvpm_items::toInt32(value);
  return 0;
  HV_GUARD_END_PASS_STATUS
}

// Creates a document, fills it through writeFieldsToDoc and saves it. Nothing is saved if a field
// fails. The writer's own code is passed on; 73 means the save failed and 51 that the platform
// threw elsewhere.
std::int32_t CHvpmStatDocs::createStatInDatabase(OQDatabase& database, const hvBPMStatDef& record,
                                                 OQDocument& doc, std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  try {
    throwOnFailure(database.CreateDocument(doc, OQString(HVPM_FORM_STATDEF)));
    if (std::int32_t rc = writeFieldsToDoc(record, doc, errors)) {
      insertFront(errors, {m_messages.GetStringPtr(96)});
      doc.Close();
      return rc;
    }
    if (OQSTATUS status = saved(doc)) {
      // Message 124 takes the status and its text itself, so no separate platformError line is
      // added.
      insertFront(errors, {hvpmFormatMsg(m_messages, 124, static_cast<long>(status),
                                         hvnrt_text::statusText(status).c_str())});
      doc.Close();
      return 73;
    }
    doc.Close();
    return 0;
  } catch (OQSTATUS status) {
    insertFront(errors, {m_messages.GetStringPtr(97), platformError(status)});
    return 51;
  }
  HV_GUARD_END
}

// Rewrites the document that the record's note id names, so the record must have been read from it
// or given its id. Only the items the writer names are replaced; others in the document stay,
// including a type-dependent one left from an earlier type.
std::int32_t CHvpmStatDocs::updateStatInDatabase(OQDatabase& database, const hvBPMStatDef& record,
                                                 OQDocument& doc, std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  try {
    throwOnFailure(database.GetDocument(record.getNoteID(), doc));
    throwOnFailure(doc.Open(0));
    if (std::int32_t rc = writeFieldsToDoc(record, doc, errors)) {
      insertFront(errors, {m_messages.GetStringPtr(77)});
      doc.Close();
      return rc;
    }
    // Until this save the changes are only in the open document; the failure path above closes it
    // without saving, so the stored definition stays as it was.
    if (OQSTATUS status = saved(doc)) {
      insertFront(errors, {hvpmFormatMsg(m_messages, 123, static_cast<long>(status),
                                         hvnrt_text::statusText(status).c_str())});
      doc.Close();
      return 72;
    }
    doc.Close();
    return 0;
  } catch (OQSTATUS status) {
    insertFront(errors, {m_messages.GetStringPtr(78), platformError(status)});
    return 45;
  }
  HV_GUARD_END
}
