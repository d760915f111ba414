// HVParamDb: a component's parameters in the registry and in the parameter database behind one interface.
// Reads prefer an applying parameter document, writes go to the registry for the server "Local" and to a
// parameter document otherwise, the listing lays the documents of Monitor and Brevant over the registry.
// The parameter database is the one the monitor agent copies its settings from (hvmonitordb.h).
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "hvnrt/export.h"
#include "hvnrt/nparamdb.h"

namespace os::reg {
class Key;
}

class HVNRT_API HVParamDb {
 public:
  // Opens the parameter database; the status tells whether that succeeded (a missing file is no failure:
  // the registry serves, and writes of parameter documents are refused naming the file).
  explicit HVParamDb(OQQuilloSession& session);
  HVParamDb(const HVParamDb&) = delete;
  HVParamDb& operator=(const HVParamDb&) = delete;
  ~HVParamDb();

  // The applying document's value, else the registry value; the caller owns the record.
  PARAM_DATA* getParameter(std::string category, std::string parameter, std::int16_t component);
  std::int32_t setParameter(std::string category, std::string parameter, std::string value,
                            std::string server, std::int16_t component);
  std::int32_t setParameter(std::string category, std::string parameter, std::uint32_t value,
                            std::string server, std::int16_t component);
  std::list<CATEGORY> getAllParameters(std::int16_t component);

  // A parameter status code or a Windows error code; both calls reset the status to HVPARAM_NO_ERROR.
  std::uint32_t getStatus();
  const std::string& getErrorText();

  // The parameter database: hvparam.qsf in the monitor directory, where the agent reads it.
  static std::string databasePath();
  // A parameter database where earlier setups kept it (the Setup "Database Directory", default Halvern)
  // when that is another file and it exists: the agent never reads it.
  static std::optional<std::string> strayDatabasePath();

 private:
  std::list<CATEGORY> getRegistryCategories(std::int16_t component);
  std::list<CATEGORY> enumerateCategories(const os::reg::Key& key);
  std::list<PARAM_DATA> enumerateValues(const os::reg::Key& key, const std::string& subkey);
  void failRegistry(std::uint32_t code);
  // The result of a write; a failure takes its status from the side that failed.
  std::int32_t written(std::int32_t result, bool registry);
  // 0, a parameter document cannot be written without the database: the status and a text that names it.
  std::int32_t missingDatabase();

  OQQuilloSession& m_session;
  std::unique_ptr<CHVQuilloParamDb> m_pParamDb;
  std::uint32_t m_status = HVPARAM_NO_ERROR;
  std::string m_errorText = "hvparmdb no error";
};
