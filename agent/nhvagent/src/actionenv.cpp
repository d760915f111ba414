// The action environment of a firing.
#include "actionenv.h"

#include <cstring>
#include <string>

#include "agent.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvunit.h"
#include "os/env.h"
#include "params.h"
#include "plugins.h"

namespace {
// These are set once per firing with an empty suffix, so clearing the bare name is enough.
const char* const kClearedAlone[] = {
    "MESSAGE", "EXPLANATION", "ESCALATION_INDEX", "MONITORING_FREQUENCY", "TRIGGER_TYPE", "MA", "EVENTCLASS"};
// A compound firing sets these once per half, with "1" or "2" appended. A builder that sets a
// further name needs it listed here, or its value lasts into later firings that do not set it.
const char* const kClearedWithSuffixes[] = {"APPLICATION",
                                            "APPLICATION_STATE",
                                            "APP_INSTANCES",
                                            "RANGE_FROM",
                                            "RANGE_TO",
                                            "DATABASE",
                                            "DATABASE_SCOPE",
                                            "DATABASE_FIELD",
                                            "DATABASE_CONDITION",
                                            "DATABASE_VALUE",
                                            "DATABASE_OCCURRENCES",
                                            "DATABASE_OCCURRENCES_FOUND",
                                            "FILE",
                                            "FILE_TRIGGER_TYPE",
                                            "FILE_CONDITION",
                                            "FILE_VALUE",
                                            "STATISTIC",
                                            "STATISTIC_CONDITION",
                                            "STATISTIC_VALUE",
                                            "USER_EXIT_STATUS",
                                            "WHITE_SPACE_CONDITION",
                                            "WHITE_SPACE_VALUE",
                                            "DOC_COUNT_CONDITION",
                                            "DOC_COUNT_VALUE",
                                            "THRESHOLD",
                                            "DOCUMENT_ID",
                                            "DOC_TIMEOUT_CONDITION",
                                            "FIELD_CONDITION",
                                            "FIELD_NAME",
                                            "FIELD_VALUE",
                                            "ACTIVITY_CONDITION",
                                            "ACTIVITY_SCOPE",
                                            "ACTIVITY_TYPE",
                                            "ACTIVITY_VALUE",
                                            "ACL_CONDITION",
                                            "ACL_USER_LIST",
                                            "ACL_VALUE",
                                            "QUILLO_DB1",
                                            "QUILLO_DB2",
                                            "QUILLO_SERV1",
                                            "QUILLO_SERV2",
                                            "PROTOCOL",
                                            "PORT",
                                            "USER",
                                            "SERVER",
                                            "MAILUSER",
                                            "VALUE"};

// The trigger kind is the index, so the order must follow the kind numbers. A new kind needs its
// word here too: a missing entry would be a null pointer, which SetActionEnvironment turns into a
// std::string.
const char* const kTypeWords[HV_TRIGGER_KINDS] = {
    "Application", "Database",   "File",       "Statistic", "User",         "WhiteSpace",   "DocCount",
    "DocTimeout",  "DbActivity", "ACLHistory", "Compound",  "Availability", "RepIntegrity", "RepReadiness"};

std::string quotedValue(const std::string& value) {
  return "\"" + value + "\"";
}

// Text that does not fit is cut to leave room for the terminator: a buffer of 8 keeps 7
// characters. A buffer of size zero is left alone, and an empty text clears the buffer.
void copyInto(std::vector<char>& buffer, const std::string& text) {
  if (buffer.empty()) return;
  std::size_t n = std::min(text.size(), buffer.size() - 1);
  std::memcpy(buffer.data(), text.data(), n);
  buffer[n] = 0;
}

// The builders of the agent's own kinds; the other kinds' builders plug in through agentServices().
void applicationEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* suffix) {
  const APPLICATION_TRIGGER_INFO& a = c->application;
  SetActionVariable("APPLICATION", suffix, a.AppName);
  // Zero gives LESS_THAN; every other state gives GREATER_THAN.
  SetActionVariable("APPLICATION_STATE", suffix, a.AppState == 0 ? "LESS_THAN" : "GREATER_THAN");
  // The field names and variable names cross here: APP_INSTANCES comes from appWork, while
  // Instances goes out as THRESHOLD.
  SetActionVariable("APP_INSTANCES", suffix, std::to_string(a.appWork));
  SetActionVariable("THRESHOLD", suffix, std::to_string(a.Instances));
}

void userEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* suffix) {
  const USER_TRIGGER_INFO& u = c->user;
  // The name is put in quotes here, unlike in applicationEnvironment; SubstituteVariables takes
  // the outer pair off again when a message uses it.
  SetActionVariable("APPLICATION", suffix, u.AppName, true);
  SetActionVariable("USER_EXIT_STATUS", suffix, std::to_string(u.AppReturnState));
}
}  // namespace

// The suffix is appended directly: "APPLICATION" with "2" sets APPLICATION2, and an empty suffix
// sets the bare name.
void SetActionVariable(const std::string& name, const std::string& suffix, const std::string& value,
                       bool quoted) {
  os::env::set(name + suffix, quoted ? quotedValue(value) : value);
}

// A kind out of range gives an empty string, not null, so the result can go straight into a
// std::string.
const char* TriggerTypeWord(std::int32_t kind) {
  return kind >= 0 && kind < HV_TRIGGER_KINDS ? kTypeWords[kind] : "";
}

// A null argument leaves its variable untouched. SetActionEnvironment passes null for both, so
// THIS_SERVER and DATA_DIR survive the clearing before each firing.
int ClearActionEnvironment(const char* thisServer, const char* dataDirectory) {
  HV_GUARD_BEGIN
  for (const char* n : kClearedAlone) os::env::unset(n);
  // For "FILE" this removes FILE, FILE1 and FILE2, so a plain firing after a compound one does not
  // see the halves' values.
  for (const char* n : kClearedWithSuffixes) {
    os::env::unset(n);
    os::env::unset(std::string(n) + "1");
    os::env::unset(std::string(n) + "2");
  }
  if (thisServer) os::env::set("THIS_SERVER", thisServer);
  if (dataDirectory) os::env::set("DATA_DIR", dataDirectory);
  return 0;
  HV_GUARD_END
}

void SetServerEnvironment() {
  HV_GUARD_BEGIN
  auto s = agentSettings();
  os::env::set("THIS_SERVER", s->serverName);
  os::env::set("DATA_DIR", s->dataDirectory);
  HV_GUARD_END
}

// Replaces each <NAME> in place by the variable's value, or by nothing if it is unset. With FILE
// set to "a.txt" in quotes, "Lost <FILE>!" becomes "Lost a.txt!".
void SubstituteVariables(char* text, std::size_t capacity) {
  HV_GUARD_BEGIN
  if (!text || capacity == 0) return;
  // The length is bounded by the capacity, so a buffer without a terminator is not read past its
  // end.
  std::string in(text, strnlen(text, capacity - 1));
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t open = in.find('<', i);
    if (open == std::string::npos) break;
    std::size_t close = in.find('>', open + 1);
    std::size_t inner = in.find('<', open + 1);
    // Without a closing bracket nothing more can be replaced; the rest is copied unchanged after
    // the loop.
    if (close == std::string::npos) break;
    // Another '<' before the '>' makes the first one ordinary text. In "a < b <FILE>" the part "a
    // < b " is copied and the search resumes at "<FILE>".
    if (inner != std::string::npos && inner < close) {
      out.append(in, i, inner - i);
      i = inner;
      continue;
    }
    out.append(in, i, open - i);
    std::string value = os::env::get(in.substr(open + 1, close - open - 1)).value_or("");
    // The cut comes before the quotes are taken off, so a longer quoted value loses its closing
    // quote here and its opening one below.
    if (value.size() > 2048) value.resize(2048);
    if (!value.empty() && value.front() == '"') value.erase(0, 1);
    // The second emptiness check matters for a value that is a single quote: the line above has
    // already emptied it.
    if (!value.empty() && value.back() == '"') value.pop_back();
    out += value;
    // The scan resumes after the bracket in the input, so a <NAME> inside an inserted value is not
    // replaced in turn.
    i = close + 1;
  }
  out.append(in, i, std::string::npos);
  std::size_t n = std::min(out.size(), capacity - 1);
  std::memcpy(text, out.data(), n);
  text[n] = 0;
  HV_GUARD_END
}

// Builds the variables for one firing: clear, choose the message, set the variables of the trigger
// and its kind, then fill in the message and export it. When the agent is stopping or there is no
// trigger, the previous firing's environment stays as it is.
void SetActionEnvironment(trigger_info* trigger, int choice, const char* title) {
  HV_GUARD_BEGIN
  if (agentShouldStop() || !trigger) return;
  Agent& a = agent();
  auto s = agentSettings();
  ClearActionEnvironment(nullptr, nullptr);
  // Both buffers belong to the agent and outlive the firing, so they are emptied before anything
  // new is chosen.
  copyInto(a.actionValue, "");
  copyInto(a.actionMessage, "");
  int level = trigger->currentState ? trigger->currentState->level : 0;
  std::string message;
  // Levels 1 to 3 pick entries 0 to 2. Any other level, including the 0 used when there is no
  // current state, leaves the message empty.
  if (level >= 1 && level <= 3 && trigger->action.Message[level - 1]) {
    // Choice 2 takes the general message, 1 the failure text, and any other value the success
    // text.
    const char* chosen = choice == 2   ? trigger->action.Message[level - 1]
                         : choice == 1 ? trigger->action.MessageFailure[level - 1]
                                       : trigger->action.MessageSuccess[level - 1];
    if (chosen) message = chosen;
  }
  copyInto(a.actionMessage, message);
  std::string ma;
  // Spaces are dropped, so the title "Disk Check" gives MA the value "DiskCheck"; a null title
  // gives an empty value.
  for (const char* p = title ? title : ""; *p; ++p)
    if (*p != ' ') ma += *p;
  SetActionVariable("MA", "", ma);
  // The trigger's own frequency wins; zero means it has none and the agent's general setting
  // applies.
  std::uint32_t frequency = trigger->monitor.MonitorFrequency
                                ? static_cast<std::uint32_t>(trigger->monitor.MonitorFrequency)
                                : s->monitoringFrequency;
  SetActionVariable("MONITORING_FREQUENCY", "", std::to_string(frequency));
  std::int32_t kind = trigger->basic.kind;
  SetActionVariable("TRIGGER_TYPE", "", TriggerTypeWord(kind));
  if (kind == COMPOUND_TRIGGER && trigger->compoundFlag) {
    const COMPOUND_TRIGGER_INFO& c = trigger->condition.compound;
    const std::int32_t kinds[2] = {c.conditionType1, c.conditionType2};
    const TRIGGER_CONDITION* records[2] = {c.condition1, c.condition2};
    for (int i = 0; i < 2; ++i) {
      // The range is checked before the kind is used as an index. A half that is itself compound
      // is skipped, so nesting is not followed.
      if (!records[i] || kinds[i] < 0 || kinds[i] >= HV_TRIGGER_KINDS || kinds[i] == COMPOUND_TRIGGER)
        continue;
      // The first half gets suffix "1" and the second "2": an application and a user condition
      // together set APPLICATION1 and APPLICATION2. A kind without a builder adds nothing.
      if (auto build = agentServices().kindEnvironment[kinds[i]]) build(kinds[i], records[i], i ? "2" : "1");
    }
  } else if (kind >= 0 && kind < HV_TRIGGER_KINDS) {
    // A compound trigger without its flag also ends up here and gets whatever builder is
    // registered for its own kind.
    if (auto build = agentServices().kindEnvironment[kind]) build(kind, &trigger->condition, "");
  }
  copyInto(a.actionValue, formatText("Server %s - %s", s->serverName.c_str(), ""));
  std::string explanation = trigger->basic.Explanation;
  // The value is about to be put in quotes, so quotes inside it become spaces.
  for (char& c : explanation)
    if (c == '"') c = ' ';
  SetActionVariable("EXPLANATION", "", explanation, true);
  SetActionVariable("ESCALATION_INDEX", "",
                    std::to_string(trigger->currentState ? trigger->currentState->passes : 0));
  // Stopping here leaves MESSAGE unset, since the clearing above removed it.
  if (agentShouldStop()) return;
  // This has to follow the builders, because the message may name variables they set. MESSAGE
  // itself is still unset, so <MESSAGE> in the text turns into nothing.
  SubstituteVariables(a.actionMessage.data(), a.actionMessage.size());
  // The prefix and the message join into one text, such as "Server Alpha/Acme - Disk full".
  std::string whole = std::string(a.actionValue.data()) + a.actionMessage.data();
  // Line breaks and quotes become spaces, which keeps MESSAGE on one line with just its outer pair
  // of quotes.
  for (char& c : whole)
    if (c == '\r' || c == '\n' || c == '"') c = ' ';
  SetActionVariable("MESSAGE", "", whole, true);
  HV_GUARD_END
}

// A slot that is already filled is kept, so a builder plugged in earlier takes precedence and a
// repeated call changes nothing.
void RegisterActionEnvironment() {
  AgentServices& s = agentServices();
  if (!s.kindEnvironment[APPLICATION_TRIGGER])
    s.kindEnvironment[APPLICATION_TRIGGER] = applicationEnvironment;
  if (!s.kindEnvironment[USER_TRIGGER]) s.kindEnvironment[USER_TRIGGER] = userEnvironment;
}
