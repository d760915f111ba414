// HVParamCInterface: one parameter store per call; secret values masked on the way out.
#include "hvnrt/HVParamCInterface.h"

#include <cctype>
#include <memory>

#include "hvnrt/HVParamDb.h"
#include "hvrt/hvlogs.h"

namespace {
// Gives callers access to stored parameters, opening an HVParamDb on the session for the length of
// each read or write. A failure the store reports is copied into the object's status and text by
// settle; a platform status thrown on the way goes through failPlatform, and both end in a null or
// 0 result. Other exceptions are logged and passed on. A name containing "password" in any letter
// case marks a secret, which leaves only as the mask text.
bool isSecret(const char* parameter) {
  std::string lower;
  for (const char* p = parameter; *p; ++p)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  return lower.find("password") != std::string::npos;
}

// The console never sees a stored secret; an empty one shows as empty, since it hides nothing.
void mask(PARAM_DATA& record) {
  if (isSecret(record.paramName) && record.value[0] != '\0')
    ParamCopyField(record.value, HVPARAM_SECRET_MASK);
}
}  // namespace

HVParamCInterface::HVParamCInterface(OQQuilloSession& session)
    : m_status(HVPARAM_NO_ERROR), m_errorText("hvparmdb no error"), m_session(session) {}

HVParamCInterface::HVParamCInterface(const HVParamCInterface& other) = default;

HVParamCInterface::~HVParamCInterface() = default;

// The caller gets the one general code HVPARAM_QUILLO_ERROR; which platform status it was survives
// only in the message text.
void HVParamCInterface::failPlatform(OQSTATUS status) {
  char buf[512] = {};
  OQGetErrorMessageText(status, buf, sizeof buf, 0);
  m_status = HVPARAM_QUILLO_ERROR;
  m_errorText = buf;
}

namespace {
// Takes the store's failure when it has one; true when the store reports none.
bool settle(HVParamDb& store, std::uint32_t& status, std::string& text) {
  // With no failure the status and text given in stay untouched, so success here doesn't clear an
  // earlier error.
  std::uint32_t code = store.getStatus();
  if (code == HVPARAM_NO_ERROR) return true;
  status = code;
  text = store.getErrorText();
  return false;
}
}  // namespace

// The caller owns the returned record. Null means either a failure or no record: in the second
// case m_status is HVPARAM_NO_ERROR.
PARAM_DATA* HVParamCInterface::getParameter(std::string category, std::string parameter,
                                            std::int16_t component) {
  try {
    try {
      HVParamDb store(m_session);
      if (!settle(store, m_status, m_errorText)) return nullptr;
      std::unique_ptr<PARAM_DATA> record(store.getParameter(category, parameter, component));
      if (!settle(store, m_status, m_errorText)) return nullptr;
      m_status = HVPARAM_NO_ERROR;
      if (record) mask(*record);
      return record.release();
    } catch (OQSTATUS status) {
      failPlatform(status);
      return nullptr;
    }
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw;
  }
}

std::int32_t HVParamCInterface::setParameter(std::string category, std::string parameter, std::string value,
                                             std::string server, std::int16_t component) {
  try {
    try {
      HVParamDb store(m_session);
      if (!settle(store, m_status, m_errorText)) return 0;
      // The mask comes back when the console saves a listing unchanged: the stored secret stays.
      if (isSecret(parameter.c_str()) && value == HVPARAM_SECRET_MASK) return 1;
      std::int32_t stored = store.setParameter(category, parameter, value, server, component);
      // A store result of 0 is explained by the store's own status, so it must be asked before the
      // store goes out of scope.
      if (!stored) settle(store, m_status, m_errorText);
      return stored;
    } catch (OQSTATUS status) {
      failPlatform(status);
      return 0;
    }
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw;
  }
}

std::int32_t HVParamCInterface::setParameter(std::string category, std::string parameter, std::uint32_t value,
                                             std::string server, std::int16_t component) {
  try {
    try {
      HVParamDb store(m_session);
      if (!settle(store, m_status, m_errorText)) return 0;
      std::int32_t stored = store.setParameter(category, parameter, value, server, component);
      if (!stored) settle(store, m_status, m_errorText);
      return stored;
    } catch (OQSTATUS status) {
      failPlatform(status);
      return 0;
    }
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw;
  }
}

std::int32_t HVParamCInterface::getAllParameters(std::int16_t component, std::list<CATEGORY>& categories) {
  try {
    try {
      HVParamDb store(m_session);
      if (!settle(store, m_status, m_errorText)) return 0;
      categories = store.getAllParameters(component);
      // Masking comes before the last status check because the caller's list is already replaced:
      // even when 0 is returned, what it holds has its secrets covered.
      for (CATEGORY& category : categories)
        for (PARAM_DATA& record : category.parameters) mask(record);
      return settle(store, m_status, m_errorText) ? 1 : 0;
    } catch (OQSTATUS status) {
      failPlatform(status);
      return 0;
    }
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw;
  }
}
