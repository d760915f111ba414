// The parameter database: parameter documents ("Parameters Form") that give one value of one setting to a
// server, a names list of servers and groups, or every server; and the records the parameter interfaces hand
// out.
#pragma once
#include <quillo/ocppq801.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

#include "hvnrt/IQuilloDb.h"
#include "hvnrt/export.h"

// Parameter status codes; their texts are ParamStatusText(code).
inline constexpr std::uint32_t HVPARAM_NO_ERROR = 0x40000;
inline constexpr std::uint32_t HVPARAM_QUILLO_ERROR = 0x40001;
inline constexpr std::uint32_t HVPARAM_INVALID_TYPE = 0x40002;
inline constexpr std::uint32_t HVPARAM_NOT_SUPPORTED = 0x40003;
inline constexpr std::uint32_t HVPARAM_UNKNOWN_ERROR = 0x40004;

// The texts of a HVPARAM_INVALID_TYPE that has no value of another type behind it: nothing of that
// category and name, or a text longer than a record's value holds.
inline constexpr const char* HVPARAM_NOT_FOUND_TEXT = "hvparmdb parameter not found";
inline constexpr const char* HVPARAM_TOO_LONG_TEXT = "hvparmdb value longer than 255 characters";

// One parameter value. The layout crosses to the console request server, so its texts keep their fixed
// size: the console sets no value longer than HVPARAM_VALUE_MAX, and a longer registry value is left out of
// a listing and refused by a read rather than handed out cut.
struct PARAM_DATA {
  char serverName[256];  // the document's ServerName, or "Local" for a registry value
  char paramName[256];
  char value[256];
  std::int32_t valueType;  // 0 text, 1 number (value then in signed decimal)
};
inline constexpr std::size_t HVPARAM_VALUE_MAX = sizeof(PARAM_DATA::value) - 1;

// One category (registry section) with its parameters in insertion order.
struct CATEGORY {
  char categoryName[256];
  std::list<PARAM_DATA> parameters;
};

// The fixed text of a parameter status code; "" for a code outside 0x40000..0x40004.
HVNRT_API const char* ParamStatusText(std::uint32_t code);

// Inside hvnrt (not exported), shared by the parameter database and the parameter store:
// two native texts equal without regard to case, folded as the platform folds names;
bool ParamTextsEqualFolded(const std::string& a, const std::string& b);
// at most 255 bytes of a text, up to its first NUL, into a record field;
void ParamCopyField(char (&field)[256], std::string_view text);
// a 32-bit number in signed decimal ("%ld" of the signed value);
std::string ParamDecimal(std::uint32_t number);
// the category of that name in a list, case ignored, or the list's end;
std::list<CATEGORY>::iterator ParamFindCategory(std::list<CATEGORY>& categories, const std::string& name);

// The parameter database. Finds the value that applies to this server, stores a value for a named server and
// lists a component's parameters. The owner names the database (SetDatabaseName). Texts are native. A
// failed operation leaves its status and text until getStatus or getErrorText reads them.
class HVNRT_API CHVQuilloParamDb : public CIQuilloDb {
 public:
  explicit CHVQuilloParamDb(OQQuilloSession& session);
  CHVQuilloParamDb(const CHVQuilloParamDb&) = delete;
  CHVQuilloParamDb& operator=(const CHVQuilloParamDb&) = delete;
  ~CHVQuilloParamDb() override;

  // The first document of category and parameter that applies to this server (components 0 and 4), or null.
  // The caller owns the record.
  PARAM_DATA* getParameter(std::string category, std::string parameter, std::int16_t component);
  // Rewrites the Value of the server's document or creates one (components 0, 3 and 4); 1 stored, 0 failed.
  std::int32_t setParameter(std::string category, std::string parameter, std::string value,
                            std::string server, std::int16_t component);
  // The number as signed decimal text.
  std::int32_t setParameter(std::string category, std::string parameter, std::uint32_t value,
                            std::string server, std::int16_t component);
  // Every document of the component (0 Monitor, 4 Brevant) that applies to this server, by category.
  std::list<CATEGORY> getAllParameters(std::int16_t component);

  // Both reset the status to HVPARAM_NO_ERROR; the text stays until the next failure.
  std::uint32_t getStatus();
  const std::string& getErrorText();

  // "*", this server's name (case ignored), or a names list that holds this server, groups opened up.
  bool appliesToThisServer(std::string serverName);
  bool isServerInList(std::string namesList, std::string name);

 private:
  void fail(std::uint32_t status, const std::string& text);
  void failPlatform(OQSTATUS status);
  OQString thisServer();

  OQQuilloSession& m_session;
  std::uint32_t m_status = HVPARAM_NO_ERROR;
  std::string m_errorText = "hvparmdb no error";
};
