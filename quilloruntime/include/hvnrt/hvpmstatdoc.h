// The documents of the statistic-definition database as the store reads and writes them: a definition
// document into a record and back, creating and rewriting definition documents, string-list items, and the
// global parameters document. The store (CHvpmstat) holds one of these beside its message table and API
// counter map; every routine reports failures by a result code and by the store's messages, inserted at the
// front of the caller's error list (newest first).
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "hvnrt/export.h"
#include "hvnrt/hvBPMStatDef.h"
#include "hvnrt/hvapiref.h"
#include "hvnrt/hvpmlang.h"

namespace hvpm_items {
class DocItems;
}

// Forms and views of the statistic-definition database.
inline constexpr const char* HVPM_FORM_STATDEF = "StatDef";
inline constexpr const char* HVPM_FORM_GLOBAL = "GlobalStatParams";
inline constexpr const char* HVPM_FORM_API_COUNTER = "API Counter Definition";
inline constexpr const char* HVPM_FORM_PUBLISHER = "Publisher Configuration";
inline constexpr const char* HVPM_VIEW_DEFINITIONS = "($Statistic Definitions)";
inline constexpr const char* HVPM_VIEW_GLOBAL = "Global Parameters";

class HVNRT_API CHvpmStatDocs {
 public:
  // Both must outlive this object: the store's message table and its API counter map.
  CHvpmStatDocs(CHvpmLang& messages, const CAPIStr2Ref& apiStr2Ref);
  CHvpmStatDocs(const CHvpmStatDocs&) = delete;
  CHvpmStatDocs& operator=(const CHvpmStatDocs&) = delete;

  // Reads an open definition document into the record; items the document lacks keep the record's values.
  // 0, or 83 when the platform failed (messages 138 with the name read so far, and the platform error); the
  // record keeps what was read before the failure.
  std::int32_t fillInFromDoc(hvBPMStatDef* record, OQDocument& doc, std::vector<std::string>& errors);
  // The same from the items of the document read before (null: read them here).
  std::int32_t fillInFromItems(hvBPMStatDef* record, OQDocument& doc, const hvpm_items::DocItems* items,
                               std::vector<std::string>& errors);
  // The same from items read elsewhere (a search summary) for the document of that note id.
  std::int32_t fillInFromItems(hvBPMStatDef* record, QNOTEID noteId, const hvpm_items::DocItems& items,
                               std::vector<std::string>& errors);
  // True when the items hold everything the reader takes from a definition document this writer wrote: the
  // summary of such a document reads as the whole document does. Other documents are read whole.
  static bool readsWhole(const hvpm_items::DocItems& items);
  // Writes every item of the record into the open document (not saved). 0; 54 type without text (100); 31 a
  // list not written (the list's message, 47, platform error); 46 difference ordering outside 0..3 (75); 82
  // no known version bit (136); 47 another platform failure (76, platform error).
  std::int32_t writeFieldsToDoc(const hvBPMStatDef& record, OQDocument& doc,
                                std::vector<std::string>& errors);
  // One text item with an entry per list element (one empty text for an empty list), replacing any item of
  // that name. 0, or 31 on a platform failure (47, platform error).
  std::int32_t writeStringList(OQDocument& doc, const std::string& item, const std::vector<std::string>& list,
                               std::vector<std::string>& errors);
  // The item's elements into the target (one empty element gives an empty list). 0, or 8 when the item is
  // absent (target untouched).
  std::int32_t getGlobalStringList(OQDocument& doc, const std::string& item, std::vector<std::string>& target,
                                   std::vector<std::string>& errors);
  // Binds doc (not opened) to the single document of view "Global Parameters". 0; 3 when the view does not
  // hold exactly one entry; 32 on a platform failure (48, platform error).
  std::int32_t getGlobalDocument(OQDatabase& database, OQDocument& doc, std::vector<std::string>& errors);
  // Reads the open global parameters document in item order; the first item missing (or, for the two
  // intervals, not a number) ends it with 9 AddinTaskNames, 10 AddinTaskDescriptions, 11 QuilloStats, 12
  // DBWriteInterval or 13 InMemUpdateInterval, the values read before it kept. A platform failure is thrown
  // as its status.
  std::int32_t loadGlobalDocumentFields(OQDocument& doc, std::vector<std::string>& addinTaskNames,
                                        std::vector<std::string>& addinTaskDescriptions,
                                        std::vector<std::string>& quilloStats, std::int32_t& dbWriteInterval,
                                        std::int32_t& inMemUpdateInterval, std::vector<std::string>& errors);
  // A new "StatDef" document in the open database with the record written and saved, closed afterwards; doc
  // keeps its note id. 0; the writer's code (96 before its messages); 73 when the save failed (124); 51 on a
  // platform failure (97, platform error).
  std::int32_t createStatInDatabase(OQDatabase& database, const hvBPMStatDef& record, OQDocument& doc,
                                    std::vector<std::string>& errors);
  // The document of the record's note id rewritten and saved, closed afterwards. 0; the writer's code (77
  // before its messages); 72 when the save failed (123); 45 on a platform failure (78, platform error).
  std::int32_t updateStatInDatabase(OQDatabase& database, const hvBPMStatDef& record, OQDocument& doc,
                                    std::vector<std::string>& errors);

  // Message 7 for a platform status: the status and the platform's text for it.
  std::string platformError(OQSTATUS status);
  // The texts in front of the list, in the order given.
  static void insertFront(std::vector<std::string>& errors, std::initializer_list<std::string> texts);

  // The type text the writer stores; "" for a type without text.
  static std::string typeText(HVBPM_STAT_TYPE type);

 private:
  // 83 with message 138 (the name read so far) and the platform error.
  std::int32_t unreadable(std::string name, OQSTATUS status, std::vector<std::string>& errors);

  CHvpmLang& m_messages;
  const CAPIStr2Ref& m_apiStr2Ref;
};
