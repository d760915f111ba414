// HVParamCInterface: one parameter store per call; secret values masked on the way out.
#include "hvnrt/HVParamCInterface.h"

#include <memory>
#include <type_traits>

#include "hvnrt/HVParamDb.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
bool isSecret(const char* parameter) {
  return os::text::asciiLower(parameter).find("password") != std::string::npos;
}

// The console never sees a stored secret; an empty one shows as empty, since it hides nothing.
void mask(PARAM_DATA& record) {
  if (isSecret(record.paramName) && record.value[0] != '\0')
    ParamCopyField(record.value, HVPARAM_SECRET_MASK);
}

// Takes the store's failure when it has one; true when the store reports none.
bool settle(HVParamDb& store, std::uint32_t& status, std::string& text) {
  std::uint32_t code = store.getStatus();
  if (code == HVPARAM_NO_ERROR) return true;
  status = code;
  text = store.getErrorText();
  return false;
}

// One operation on a store of its own. A store whose database did not open refuses every operation, the
// registry ones too; a platform status that reaches here is the quillo error.
template <typename Result, typename Operation>
Result withStore(OQQuilloSession& session, std::uint32_t& status, std::string& text, Result failure,
                 Operation operation) {
  try {
    HVParamDb store(session);
    if (!settle(store, status, text)) return failure;
    return operation(store);
  } catch (OQSTATUS platform) {
    status = HVPARAM_QUILLO_ERROR;
    text = hvnrt_text::statusText(platform);
    return failure;
  }
}
}  // namespace

HVParamCInterface::HVParamCInterface(OQQuilloSession& session)
    : m_status(HVPARAM_NO_ERROR), m_errorText("hvparmdb no error"), m_session(session) {}

HVParamCInterface::HVParamCInterface(const HVParamCInterface& other) = default;

HVParamCInterface::~HVParamCInterface() = default;

PARAM_DATA* HVParamCInterface::getParameter(std::string category, std::string parameter,
                                            std::int16_t component) {
  HV_GUARD_BEGIN
  return withStore(m_session, m_status, m_errorText, static_cast<PARAM_DATA*>(nullptr),
                   [&](HVParamDb& store) -> PARAM_DATA* {
                     std::unique_ptr<PARAM_DATA> record(store.getParameter(category, parameter, component));
                     if (!settle(store, m_status, m_errorText)) return nullptr;
                     m_status = HVPARAM_NO_ERROR;
                     if (record) mask(*record);
                     return record.release();
                   });
  HV_GUARD_END
}

std::int32_t HVParamCInterface::setParameter(std::string category, std::string parameter, std::string value,
                                             std::string server, std::int16_t component) {
  HV_GUARD_BEGIN
  return write(category, parameter, value, server, component);
  HV_GUARD_END
}

std::int32_t HVParamCInterface::setParameter(std::string category, std::string parameter, std::uint32_t value,
                                             std::string server, std::int16_t component) {
  HV_GUARD_BEGIN
  return write(category, parameter, value, server, component);
  HV_GUARD_END
}

template <typename Value>
std::int32_t HVParamCInterface::write(const std::string& category, const std::string& parameter,
                                      const Value& value, const std::string& server, std::int16_t component) {
  return withStore(m_session, m_status, m_errorText, std::int32_t{0}, [&](HVParamDb& store) {
    // The mask comes back when the console saves a listing unchanged: the stored secret stays.
    if constexpr (std::is_same_v<Value, std::string>) {
      if (isSecret(parameter.c_str()) && value == HVPARAM_SECRET_MASK) return std::int32_t{1};
    }
    std::int32_t stored = store.setParameter(category, parameter, value, server, component);
    if (!stored) settle(store, m_status, m_errorText);
    return stored;
  });
}

std::int32_t HVParamCInterface::getAllParameters(std::int16_t component, std::list<CATEGORY>& categories) {
  HV_GUARD_BEGIN
  return withStore(m_session, m_status, m_errorText, std::int32_t{0}, [&](HVParamDb& store) {
    categories = store.getAllParameters(component);
    for (CATEGORY& category : categories)
      for (PARAM_DATA& record : category.parameters) mask(record);
    return settle(store, m_status, m_errorText) ? std::int32_t{1} : std::int32_t{0};
  });
  HV_GUARD_END
}
