// HVParamCInterface: the console's way to the suite's parameters. Each call opens a parameter store of its
// own, does one operation and releases it. Values of secret settings (a parameter whose name contains
// "password", case ignored) leave as the mask text; setting the mask keeps the stored secret.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <list>
#include <string>

#include "hvnrt/export.h"
#include "hvnrt/nparamdb.h"

// What a listing shows in place of a secret value that is not empty.
inline constexpr const char* HVPARAM_SECRET_MASK = "********";

class HVNRT_API HVParamCInterface {
 public:
  explicit HVParamCInterface(OQQuilloSession& session);
  HVParamCInterface(const HVParamCInterface& other);
  HVParamCInterface& operator=(const HVParamCInterface&) = delete;
  ~HVParamCInterface();

  // A new record the caller owns and frees with delete, or null.
  PARAM_DATA* getParameter(std::string category, std::string parameter, std::int16_t component);
  // 1 stored, 0 failed; the server "Local" writes the registry, any other a parameter document.
  std::int32_t setParameter(std::string category, std::string parameter, std::string value,
                            std::string server, std::int16_t component);
  std::int32_t setParameter(std::string category, std::string parameter, std::uint32_t value,
                            std::string server, std::int16_t component);
  // Replaces the list; 1 listed, 0 failed (the list then keeps what was gathered).
  std::int32_t getAllParameters(std::int16_t component, std::list<CATEGORY>& categories);

  // The last failure, read by the caller after a call gave null or 0.
  std::uint32_t m_status;
  std::string m_errorText;

 private:
  template <typename Value>
  std::int32_t write(const std::string& category, const std::string& parameter, const Value& value,
                     const std::string& server, std::int16_t component);

  OQQuilloSession& m_session;
};
