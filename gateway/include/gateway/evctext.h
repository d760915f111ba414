// The event text that the console client sends, and the words of the console's command-line sender evcsend:
// the gateway's handler builds the text (normal mode) or the words (secure mode) from one event's fields, and
// evcsend reads the words back into the same fields and builds the same text.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace evc {

inline constexpr char kGenericClass[] = "HV_GENERIC_EVENT";
inline constexpr char kSource[] = "Halvern";
inline constexpr char kSenderProgram[] = "evcsend";

struct EventFields {
  std::string eventClass, source = kSource, subSource, hostName, adapterHost, status, severity, message;
  // Slots "name='value';\n", one after the other.
  std::string slots;
};

// The fields as they may enter a text: every control byte (NUL and 0x01, the cache's terminator, among them)
// and DEL become blanks, except tabs, carriage returns and line feeds in the message and the slots, so that
// one event stays one event with the attributes it had.
EventFields cleaned(EventFields fields);

// The event text of the cleaned fields:
//   <class or HV_GENERIC_EVENT>;\n source=<source>;\n [sub_source="<sub-source>";\n] hostname=<host>;\n
//   [adapter_host=<adapter host>;\n] [status=<status>;\n] [severity=<severity>;\n] [msg="<message>";\n]
//   [<slots>] END\n\x01
std::string eventText(const EventFields& fields);

// evcsend's arguments for the cleaned fields (its name not included): "-f" and `configFile`, "-m" and the
// message, "-r" and the severity, "sub_source=", "hostname=", "adapter_host=" and "status=" words, each slot
// without its ";\n", then the class (or HV_GENERIC_EVENT) and the source. Empty fields give no arguments.
std::vector<std::string> senderArguments(const std::string& configFile, const EventFields& fields);

struct SenderCall {
  std::optional<std::string> configFile;  // "-f"
  EventFields fields;
};
// The fields that evcsend's arguments give: the options "-f", "-m" and "-r" (each with the next argument),
// name=value words (the four field names above, else a slot when its value is quoted, as the secure mode
// writes slots), and last the class and the source. Nullopt, with `error` set, when they do not fit.
std::optional<SenderCall> readSenderArguments(const std::vector<std::string>& args, std::string& error);

}  // namespace evc
