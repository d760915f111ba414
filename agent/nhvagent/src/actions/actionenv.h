// The action environment: the variables of the agent's process that describe a firing (the programs that
// commands start inherit them, and command texts name them in <NAME> tokens), and the level message of the
// firing in the shared message buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "hvnrt/hvtrigger.h"

// Removes every action variable; with a server and data directory sets THIS_SERVER and DATA_DIR. 0.
int ClearActionEnvironment(const char* thisServer, const char* dataDirectory);
// THIS_SERVER and DATA_DIR from the settings.
void SetServerEnvironment();
// Every variable of one firing, the chosen level message in the message buffer and this server's line in
// the value buffer; choice 2 the firing message, 1 the failure message, else the success message. Called
// with the action lock held.
void SetActionEnvironment(trigger_info* trigger, int choice, const char* title);
// Replaces each token "<NAME>" (no '<' inside) by the variable NAME (empty when unset) within capacity
// bytes, terminator included; a value is never scanned for tokens itself.
void SubstituteVariables(char* text, std::size_t capacity);
// The kind's word in TRIGGER_TYPE ("Application", "WhiteSpace", ...); empty for an unknown kind.
const char* TriggerTypeWord(std::int32_t kind);
// Sets NAME (with the suffix) to value, between double quotes when quoted.
void SetActionVariable(const std::string& name, const std::string& suffix, const std::string& value,
                       bool quoted = false);
// The variables of one condition of a Compound trigger, with the suffix "1" (index 0) or "2" (index 1);
// levelIndex is the escalation level less one.
void SetConditionEnvironment(std::int32_t kind, const TRIGGER_CONDITION* condition, int index,
                             int levelIndex);
// Sets the builders of every kind where none is registered.
void RegisterActionEnvironment();
// The title of the firing's monitor database (its name when it has none).
std::string GetInstanceTitle(const trigger_info* trigger);
// The field, or the default when the field is empty.
void UseOrDefault(char* destination, std::size_t size, const char* field, const char* fallback);
// The text buffer: the value buffer, a blank, the message buffer and (when given) a blank and text; line
// feeds become blanks.
void BuildAlertText(const char* text);
// Waits the seconds in 5-second sleeps; returns early at a stop.
void WaitSeconds(std::uint32_t seconds);
