// HVParamDb: the registry side read through the settings store and the hive, the document side through
// CHVQuilloParamDb.
#include "hvnrt/HVParamDb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hvnrt/hvmonitordb.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/err.h"
#include "os/reg.h"

namespace {
// The listing's own component table: component 6 has no key of its own.
const char* const kComponentKeys[] = {
    "Monitor", "Performance Manager", "Tracer", "Analyzer", "Brevant", "Setup", ""};
constexpr std::uint32_t kNameBuffer = 256;
constexpr std::uint32_t kDataBuffer = 256;

PARAM_DATA* localRecord(const std::string& parameter, const std::string& value, std::int32_t type) {
  auto* record = new PARAM_DATA{};
  ParamCopyField(record->serverName, "Local");
  ParamCopyField(record->paramName, parameter);
  ParamCopyField(record->value, value);
  record->valueType = type;
  return record;
}

// Whether the database file exists, asked through the C interface: a failed open of the object interface is
// an exception, which its guard records, and a missing parameter database is no failure.
bool databaseExists(const std::string& path) {
  QDBHANDLE db = 0;
  const QSTATUS st = hvQSFDbOpen(path.c_str(), &db);
  if (st == 0) QSFDbClose(db);
  return QERR(st) != QERR_NOEXIST;
}

// Where earlier setups kept the database: the Setup "Database Directory" (default "Halvern").
std::string formerDatabasePath() {
  char dir[256] = "";
  const std::string folder =
      GetParamStringEx("Database Directory", dir, "Setup", HV_COMPONENT_SETUP) && dir[0] ? dir : "Halvern";
  return hvMonitorFile(folder, HV_PARAMETER_DATABASE);
}

// Paths name files as written, either separator standing for the other.
bool samePath(std::string a, std::string b) {
  std::replace(a.begin(), a.end(), '\\', '/');
  std::replace(b.begin(), b.end(), '\\', '/');
  return a == b;
}
}  // namespace

std::string HVParamDb::databasePath() {
  HV_GUARD_BEGIN
  return hvMonitorFile(hvMonitorDirectory(), HV_PARAMETER_DATABASE);
  HV_GUARD_END
}

std::optional<std::string> HVParamDb::strayDatabasePath() {
  HV_GUARD_BEGIN
  const std::string former = formerDatabasePath();
  if (samePath(former, databasePath()) || !databaseExists(former)) return std::nullopt;
  return former;
  HV_GUARD_END
}

HVParamDb::HVParamDb(OQQuilloSession& session) : m_session(session) {
  HV_GUARD_BEGIN
  m_pParamDb = std::make_unique<CHVQuilloParamDb>(m_session);
  const std::string path = databasePath();
  // Without a parameter database the registry alone serves.
  if (!databaseExists(path)) return;
  try {
    m_pParamDb->SetDatabaseName(path, "");
  } catch (OQSTATUS status) {
    // "File does not exist", should the file go between the two looks.
    if (QERR(status) != QERR_NOEXIST) {
      m_status = HVPARAM_QUILLO_ERROR;
      m_errorText = hvnrt_text::statusText(status);
    }
  }
  HV_GUARD_END
}

HVParamDb::~HVParamDb() = default;

PARAM_DATA* HVParamDb::getParameter(std::string category, std::string parameter, std::int16_t component) {
  HV_GUARD_BEGIN
  // Without a parameter database there is no document to look at.
  if (m_pParamDb->IsOpen()) {
    if (PARAM_DATA* record = m_pParamDb->getParameter(category, parameter, component)) return record;
    m_pParamDb->getStatus();
  }
  char buf[256] = {};
  int type = 0;
  GetParam(parameter.c_str(), buf, category.c_str(), component, &type);
  // An empty text is still a text value; only a value whose type could not be read is missing.
  if (type == HV_REG_TEXT) return localRecord(parameter, std::string(buf, strnlen(buf, sizeof buf - 1)), 0);
  if (type == HV_REG_NUMBER) {
    std::uint32_t number = 0;
    std::memcpy(&number, buf, sizeof number);
    return localRecord(parameter, ParamDecimal(number), 1);
  }
  // Nothing of another type, nothing at all, or a text the record cannot hold: each says which.
  m_status = HVPARAM_INVALID_TYPE;
  const std::optional<std::string> whole = GetParamText(parameter.c_str(), category.c_str(), component);
  if (type != 0)
    m_errorText = ParamStatusText(HVPARAM_INVALID_TYPE);
  else if (whole && whole->size() > HVPARAM_VALUE_MAX)
    m_errorText = HVPARAM_TOO_LONG_TEXT;
  else
    m_errorText = HVPARAM_NOT_FOUND_TEXT;
  return nullptr;
  HV_GUARD_END
}

std::int32_t HVParamDb::setParameter(std::string category, std::string parameter, std::string value,
                                     std::string server, std::int16_t component) {
  HV_GUARD_BEGIN
  if (server == "Local")
    return written(SetParamStringEx(parameter.c_str(), value.c_str(), category.c_str(), component), true);
  if (!m_pParamDb->IsOpen()) return missingDatabase();
  return written(m_pParamDb->setParameter(category, parameter, value, server, component), false);
  HV_GUARD_END
}

std::int32_t HVParamDb::setParameter(std::string category, std::string parameter, std::uint32_t value,
                                     std::string server, std::int16_t component) {
  HV_GUARD_BEGIN
  if (server == "Local")
    return written(SetParamIntEx(parameter.c_str(), static_cast<int>(value), category.c_str(), component),
                   true);
  if (!m_pParamDb->IsOpen()) return missingDatabase();
  return written(m_pParamDb->setParameter(category, parameter, value, server, component), false);
  HV_GUARD_END
}

std::int32_t HVParamDb::missingDatabase() {
  m_status = HVPARAM_QUILLO_ERROR;
  m_errorText = "The parameter database " + databasePath() + " does not exist";
  if (auto stray = strayDatabasePath())
    m_errorText += "; the monitor agent does not read " + *stray + ": move it to " + databasePath();
  return 0;
}

std::int32_t HVParamDb::written(std::int32_t result, bool registry) {
  if (result) return result;
  if (registry) {
    m_status = HVPARAM_UNKNOWN_ERROR;
    m_errorText = ParamStatusText(HVPARAM_UNKNOWN_ERROR);
  } else {
    m_status = m_pParamDb->getStatus();
    m_errorText = m_pParamDb->getErrorText();
  }
  return result;
}

std::list<CATEGORY> HVParamDb::getAllParameters(std::int16_t component) {
  HV_GUARD_BEGIN
  std::list<CATEGORY> result = getRegistryCategories(component);
  if (m_status != HVPARAM_NO_ERROR) result.clear();
  if (component != HV_COMPONENT_MONITOR && component != HV_COMPONENT_BREVANT) return result;
  if (!m_pParamDb->IsOpen()) return result;
  std::list<CATEGORY> documents = m_pParamDb->getAllParameters(component);
  if (m_pParamDb->getStatus() != HVPARAM_NO_ERROR) return result;
  for (CATEGORY& docCategory : documents) {
    auto same = ParamFindCategory(result, docCategory.categoryName);
    if (same == result.end()) {
      result.push_back(std::move(docCategory));
      continue;
    }
    for (const PARAM_DATA& doc : docCategory.parameters) {
      auto param = std::find_if(same->parameters.begin(), same->parameters.end(), [&](const PARAM_DATA& p) {
        return ParamTextsEqualFolded(p.paramName, doc.paramName);
      });
      if (param == same->parameters.end()) {
        same->parameters.push_back(doc);
        continue;
      }
      std::memcpy(param->serverName, doc.serverName, sizeof param->serverName);
      std::memcpy(param->value, doc.value, sizeof param->value);
      param->valueType = doc.valueType;
    }
  }
  return result;
  HV_GUARD_END
}

std::uint32_t HVParamDb::getStatus() {
  std::uint32_t status = m_status;
  m_status = HVPARAM_NO_ERROR;
  return status;
}

const std::string& HVParamDb::getErrorText() {
  m_status = HVPARAM_NO_ERROR;
  return m_errorText;
}

void HVParamDb::failRegistry(std::uint32_t code) {
  m_status = code;
  m_errorText = os::err::text(code);
}

std::list<CATEGORY> HVParamDb::getRegistryCategories(std::int16_t component) {
  // A component outside the table names no key.
  if (component < 0 || component > HV_COMPONENT_OLDUNIX) {
    failRegistry(os::err::kInvalidParameter);
    return {};
  }
  std::string path = os::reg::kSuiteKey;
  if (IsPartitioned(nullptr)) path += "\\Partition " + std::to_string(GetPartition());
  path += "\\";
  path += kComponentKeys[component];
  os::reg::Key key;
  if (os::Result r = os::reg::Key::open(os::reg::Root::LocalMachine, path, os::reg::Read, key)) {
    // A component without settings has nothing to list; that is no failure.
    if (r != os::err::kNotFound) failRegistry(r);
    return {};
  }
  std::list<CATEGORY> result = enumerateCategories(key);
  key.close();
  return result;
}

std::list<CATEGORY> HVParamDb::enumerateCategories(const os::reg::Key& key) {
  std::list<CATEGORY> result;
  for (std::uint32_t index = 0;; ++index) {
    char name[kNameBuffer];
    std::uint32_t size = kNameBuffer;
    os::Result r = key.enumKey(index, name, &size);
    if (r == os::err::kNoMoreItems) break;
    // A name longer than a record holds is left out; the categories after it are still listed.
    if (r == os::err::kMoreData) continue;
    if (r != os::err::kOk) {
      failRegistry(r);
      return {};
    }
    CATEGORY& category = result.emplace_back();
    ParamCopyField(category.categoryName, std::string_view(name, size));
    category.parameters = enumerateValues(key, std::string(name, size));
  }
  return result;
}

std::list<PARAM_DATA> HVParamDb::enumerateValues(const os::reg::Key& key, const std::string& subkey) {
  std::list<PARAM_DATA> result;
  os::reg::Key sub;
  if (key.openSub(subkey, os::reg::Read, sub) != os::err::kOk) return result;
  for (std::uint32_t index = 0;; ++index) {
    char name[kNameBuffer];
    unsigned char data[kDataBuffer];
    std::uint32_t nameSize = kNameBuffer, dataSize = kDataBuffer, type = 0;
    os::Result r = sub.enumValue(index, name, &nameSize, &type, data, &dataSize);
    if (r == os::err::kNoMoreItems) break;
    // A name or a value longer than a record holds is left out, as values of other types are: the rest of
    // the component stays readable.
    if (r == os::err::kMoreData) continue;
    if (r != os::err::kOk) {
      failRegistry(r);
      sub.close();
      return {};
    }
    PARAM_DATA record{};
    ParamCopyField(record.serverName, "Local");
    ParamCopyField(record.paramName, std::string_view(name, nameSize));
    if (type == os::reg::Text) {
      const char* text = reinterpret_cast<const char*>(data);
      ParamCopyField(record.value, std::string_view(text, strnlen(text, dataSize)));
      record.valueType = 0;
    } else if (type == os::reg::Number) {
      std::uint32_t number = 0;
      std::memcpy(&number, data, std::min<std::size_t>(dataSize, sizeof number));
      ParamCopyField(record.value, ParamDecimal(number));
      record.valueType = 1;
    } else {
      continue;
    }
    result.push_back(record);
  }
  sub.close();
  return result;
}
