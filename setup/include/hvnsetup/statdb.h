// CStatDatabase: a database of the analyzer conversion, with one selection formula, the result of its last
// search, and readers of the documents found that tell a missing value from one of another type.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>

#include "hvnrt/IQuilloDb.h"
#include "hvnsetup/hvnsetup.h"

class HVNSETUP_API CStatDatabase : public CIQuilloDb {
 public:
  // Results of the readers.
  enum Read { kRead = 0, kNoItem = 1, kOtherType = 2, kNoEntry = 3, kFailed = 4 };

  // Opens `path` on `server` (null: local) through the session; a database that does not open stays closed
  // (IsOpen false), nothing is thrown.
  CStatDatabase(OQQuilloSession& session, const char* path, const char* server, std::int32_t value = 0);
  ~CStatDatabase() override;

  // Sets the selection formula: 1, or 0 when the database is not open.
  int select(const char* formula);
  // Searches with the formula: the number found, -1 when the database is not open.
  int search();
  // The number of documents of the last search; 0 when the database is not open.
  int count() const;
  // Binds `out` to the document at `index` of the last search and opens it; true when it is open.
  bool openDocument(int index, OQNote& out);

  // The text at `index` of a text item.
  Read readText(OQNote& note, const char* item, int index, std::string& out);
  // The first time of a time item, or a text item's first entry read as a time (2 when it is none, 3 when
  // empty).
  Read readDatetime(OQNote& note, const char* item, OQDatetime& out);
  // The number at `index` of a number item.
  Read readNumber(OQNote& note, const char* item, int index, double& out);

  const OQDatetime& created() const { return m_created; }
  const OQInternational& international() const { return m_international; }

 private:
  // Prints "Error: <text>" for a platform failure inside an operation.
  static void reportFailure(OQSTATUS status);
  bool findItem(OQNote& note, const char* item, OQItem& out, Read& result);

  OQDatetime m_created;
  OQFormula m_formula;
  OQNoteArray m_result;
  [[maybe_unused]] std::int32_t m_unused = 0;
  OQInternational m_international;  // 24-hour times
  std::int32_t m_found = 0;
  [[maybe_unused]] std::int32_t m_value;  // kept from the constructor, read by nothing yet
};
