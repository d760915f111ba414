/*
 * Turns the bytes of a parameter request into calls on the parameter interface, and the result
 * into separated text. ReadRequest lets parse() move pos_ through the data towards end_ and fill
 * the name, value, server and component fields; ProcessRequest passes these fields on, and
 * serialize writes what came back. The steps switch on the same command value, so a new command
 * needs a case in parse(), ProcessRequest and, if it replies with data, serialize. Refusals go
 * through fail(), which sets the code and text together. EndRequest must come after serialize,
 * which still reads category_ from the request.
 */
#include "handlers/paramhandler.h"

#include <cstdlib>

#include "fields.h"
#include "hvnrt/HVParamCInterface.h"
#include "hvnrt/HVParamDb.h"
#include "hvnrt/hvparamrules.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace hvinfo {
namespace {
// Indexed by the command byte, so the order must follow the command constants of the class: entry
// 4 is kUnknown and entry 5 is kVersionIndex.
const char* const kNames[] = {
    "Param Msg Handler - GetAllParameters",   "Param Msg Handler - GetParameter",
    "Param Msg Handler - SetStringParameter", "Param Msg Handler - SetDwordParameter",
    "Param Msg Handler - Unknown Command",    "Param Msg Handler - Get Handler Version",
};
constexpr const char* kInvalidText = "Param Msg Handler - invalid parameter";

// Takes the separator that ReadField returned. Anything but kListSep means that the required next
// field does not follow, and the exception ends parse() with false.
void expectList(char sep) {
  if (sep != kListSep) throw BadParamError();
}
// A registry section or value name that could reach another key than its own.
bool plainName(const std::string& name) {
  return !name.empty() && name.find('\\') == std::string::npos && name.find('/') == std::string::npos;
}
char typeLetter(const PARAM_DATA& p) {
  return p.valueType == 0 ? 'S' : 'N';
}
}  // namespace

HVParamMessage::HVParamMessage(OQQuilloSession& s, handlerManager* m) : HandlerCache(s, m) {}

HVParamMessage::~HVParamMessage() = default;

const char* HVParamMessage::GetCommandName() {
  // A command byte above 5, such as 9, is shown as entry 4, so the index stays inside the six
  // names.
  return kNames[command <= kVersionIndex ? command : kUnknown];
}

int HVParamMessage::Init(const char* path, std::uint32_t level) {
  HV_GUARD_BEGIN
  logPath = path ? path : "";
  debugLevel = level;
  // A parameter database left where earlier setups kept it is named once, since the agent never reads it.
  if (auto stray = HVParamDb::strayDatabasePath())
    LogMessage(formatText("Halvern HVInfo: %s is not read by the monitor agent; parameter documents are kept "
                          "in %s.",
                          stray->c_str(), HVParamDb::databasePath().c_str())
                   .c_str(),
               logPath.c_str());
  return 1;
  HV_GUARD_END_AS("HVParamMessage")
}

int HVParamMessage::SetRequest(std::uint8_t format, std::uint8_t cmd, std::uint8_t sub, std::uint8_t fl) {
  return setRequestCommon(format, cmd, sub, fl, kVersionIndex, kHighestFormat);
}

void HVParamMessage::fail(std::uint32_t code, const std::string& text) {
  errorCode = code;
  errorText = text;
}

// Reads the fields in the fixed order of the request: component, category, parameter, then server,
// value and type for a set. Each field but the last must be followed by another one, hence
// expectList around all the reads but the final one. Fields are stored as they are read, so after
// a failure the earlier ones are already filled.
bool HVParamMessage::parse() {
  try {
    switch (command) {
      case kGetAll:
        ReadField(component_, pos_, end_);
        return true;
      case kGet:
        expectList(ReadField(component_, pos_, end_));
        expectList(ReadField(category_, pos_, end_));
        ReadField(parameter_, pos_, end_);
        return true;
      case kSetString:
      case kSetDword: {
        expectList(ReadField(component_, pos_, end_));
        expectList(ReadField(category_, pos_, end_));
        expectList(ReadField(parameter_, pos_, end_));
        expectList(ReadField(server_, pos_, end_));
        expectList(ReadField(value_, pos_, end_));
        // Runs for both set commands, though only kSetDword uses the number. Text without leading
        // digits gives 0, "12ab" gives 12, and "-1" becomes 4294967295 by the cast.
        number_ = static_cast<std::uint32_t>(std::strtol(value_.c_str(), nullptr, 10));
        int type = 0;
        ReadField(type, pos_, end_);  // the value's type: read and not used
        return true;
      }
      case kVersionIndex:
        return true;
      default:
        return false;
    }
  } catch (const BadParamError& e) {
    LogMessage(e.text(), logPath.c_str());
    return false;
  }
}

int HVParamMessage::ReadRequest(const char* data, std::uint32_t length) {
  HV_GUARD_BEGIN
  record_.reset();
  // EndRequest empties only the strings, so the number and the record of the request before are
  // dropped here.
  number_ = 0;
  requestData = data;
  requestLength = length;
  if (data && length) {
    pos_ = data;
    end_ = data + length;
    if (!parse()) {
      fail(kParamInvalid, kInvalidText);
      return 0;
    }
  } else if (command == kSetString || command == kSetDword) {
    // A set without fields would write a value without a name.
    fail(kParamInvalid, kInvalidText);
    return 0;
  }
  return 1;
  HV_GUARD_END_AS("HVParamMessage")
}

std::string HVParamMessage::tooLong() const {
  // What a set accepts reads back whole: from the record of a read, and from a parameter document by the
  // agent too.
  const auto longer = [](const std::string& text) { return text.size() > HVPARAM_VALUE_MAX; };
  if (longer(category_) || longer(parameter_) || longer(server_))
    return "a name is longer than 255 characters";
  // A number needs no such test: 32 bits print as ten digits at most.
  if (command == kSetString && longer(value_)) return "the value is longer than 255 characters";
  // Settings of "Local" go to the registry, so the limit of a parameter document does not apply.
  // The comparison is exact: "local" would still be measured as a document.
  if (server_ == "Local") return {};
  const std::string value = command == kSetString ? value_ : std::to_string(number_);
  // An empty result means that nothing would be cut; otherwise it is the start of the sentence
  // that is returned.
  const char* cut = hvParameterDocumentCut(category_.c_str(), parameter_.c_str(), value.c_str());
  return *cut ? std::string(cut) + " is longer than the monitor agent reads of a parameter document" : "";
}

// The order of the tests matters: the names are checked first, so that even the exception for a
// masked secret, which skips the component and the list of settings, cannot pass a name with a
// slash or backslash.
bool HVParamMessage::mayBeSet() const {
  if (!plainName(category_) || !plainName(parameter_)) return false;
  // A listing saved back unchanged carries the mask of a secret, which the interface keeps as it is.
  if (command == kSetString && value_ == HVPARAM_SECRET_MASK &&
      os::text::lower(parameter_).find("password") != std::string::npos)
    return true;
  if (component_ != HV_COMPONENT_MONITOR && component_ != HV_COMPONENT_ANALYZER &&
      component_ != HV_COMPONENT_BREVANT)
    return false;
  // The parameter comes before the category here, the reverse of the order used for setParameter
  // and getParameter.
  return hvIsDocumentSetting(parameter_.c_str(), category_.c_str()) != 0;
}

int HVParamMessage::ProcessRequest() {
  HV_GUARD_BEGIN
  HVParamCInterface params(session);
  std::int32_t ok = 1;
  switch (command) {
    case kGetAll:
      ok = params.getAllParameters(component_, categories_);
      break;
    case kGet:
      // record_ takes ownership of the returned record; a null one counts as failure and leads to
      // the status and text of params below.
      record_.reset(params.getParameter(category_, parameter_, component_));
      ok = record_ ? 1 : 0;
      break;
    case kSetString:
    case kSetDword:
      // Both tests run before anything is written, and a refusal by either returns without calling
      // setParameter.
      if (!mayBeSet()) {
        fail(kParamInvalid, kInvalidText);
        return 0;
      }
      if (const std::string why = tooLong(); !why.empty()) {
        fail(kParamInvalid, std::string(kInvalidText) + ": " + why);
        return 0;
      }
      // The type of the third argument picks the overload: value_ is stored as text, number_ as a
      // number.
      ok = command == kSetString ? params.setParameter(category_, parameter_, value_, server_, component_)
                                 : params.setParameter(category_, parameter_, number_, server_, component_);
      break;
    case kVersionIndex:
      return 1;
    default:
      fail(kResultBadCommand, "Param Msg Handler - unknown command");
      return 0;
  }
  if (!ok) {
    // params ends with this method, so its status and text are copied into the handler now.
    fail(params.m_status, params.m_errorText);
    return 0;
  }
  return 1;
  HV_GUARD_END_AS("HVParamMessage")
}

int HVParamMessage::serialize(std::string& reply) {
  HV_GUARD_BEGIN
  reply.clear();
  switch (command) {
    case kGetAll: {
      // Categories are divided by kFieldSep and each parameter is led by kListSep. A category A
      // with one parameter followed by an empty B gives A, kListSep, server, name, value, type
      // letter, kFieldSep, B.
      bool first = true;
      for (const CATEGORY& c : categories_) {
        if (!first) reply += kFieldSep;
        first = false;
        reply += c.categoryName;
        for (const PARAM_DATA& p : c.parameters) {
          reply += kListSep;
          AppendField(reply, p.serverName, kItemSep);
          AppendField(reply, p.paramName, kItemSep);
          AppendField(reply, p.value, kItemSep);
          reply += typeLetter(p);
        }
      }
      break;
    }
    case kGet:
      if (record_) {
        AppendField(reply, category_, kListSep);
        AppendField(reply, record_->serverName, kItemSep);
        AppendField(reply, record_->paramName, kItemSep);
        AppendField(reply, record_->value, kItemSep);
        reply += typeLetter(*record_);
      }
      // The record is given up once written, so a second serialize for the same request yields an
      // empty reply.
      record_.reset();
      break;
    case kVersionIndex:
      reply = "3";
      return 1;
    default:
      break;
  }
  // Values may be secrets: the log names the command only.
  if (debugLevel >= 1) LogMessage(GetCommandName(), logPath.c_str());
  return 1;
  HV_GUARD_END_AS("HVParamMessage")
}

int HVParamMessage::EndRequest() {
  category_.clear();
  parameter_.clear();
  value_.clear();
  server_.clear();
  return 1;
}

}  // namespace hvinfo
