// The parameter database: parameter documents ("Parameters Form") that give one value of one setting to a
// server, a names list of servers and groups, or every server; and the records the parameter interfaces hand
// out.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <list>
#include <string>

#include "hvnrt/IQuilloDb.h"
#include "hvnrt/export.h"

// Parameter status codes; their texts are ParamStatusText(code).
inline constexpr std::uint32_t HVPARAM_NO_ERROR = 0x40000;
inline constexpr std::uint32_t HVPARAM_QUILLO_ERROR = 0x40001;
inline constexpr std::uint32_t HVPARAM_INVALID_TYPE = 0x40002;
inline constexpr std::uint32_t HVPARAM_NOT_SUPPORTED = 0x40003;
inline constexpr std::uint32_t HVPARAM_UNKNOWN_ERROR = 0x40004;

// One parameter value. The layout crosses to the console request server.
struct PARAM_DATA {
  char serverName[256];  // the document's ServerName, or "Local" for a registry value
  char paramName[256];
  char value[256];
  std::int32_t valueType;  // 0 text, 1 number (value then in signed decimal)
};

// One category (registry section) with its parameters in insertion order.
struct CATEGORY {
  char categoryName[256];
  std::list<PARAM_DATA> parameters;
};
