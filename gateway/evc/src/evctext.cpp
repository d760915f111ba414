// The console's event text and evcsend's words, built from one set of fields and read back from the words.
#include "gateway/evctext.h"

#include <string_view>

#include "os/text.h"

namespace evc {
namespace {
// The fields that travel as name=value words in the secure mode, in their order there and in the event text;
// `quoted`: the text puts the value between double quotes; `always`: the text has the part when it is empty.
struct WordField {
  // Both directions use this one table: eventText() and senderArguments() go through it to write,
  // and readSenderArguments() looks names up in it.
  const char* name;
  // A pointer to member, so the same row can read the field of one EventFields and set it in
  // another.
  std::string EventFields::*field;
  // Both flags matter to eventText() alone; a word carries the bare value and exists only when the
  // value is not empty.
  bool quoted, always;
};
// The order of the rows is the order of the parts in the event text and of the words. With an
// empty host name the text still has "hostname=;", while an empty status leaves no part.
constexpr WordField kWordFields[] = {{"sub_source", &EventFields::subSource, true, false},
                                     {"hostname", &EventFields::hostName, false, true},
                                     {"adapter_host", &EventFields::adapterHost, false, false},
                                     {"status", &EventFields::status, false, false}};

// Appends one part; the name "msg" with the value "disk full" and `quoted` set gives msg="disk
// full"; and a line feed. The value goes in unchanged.
void part(std::string& text, const char* name, const std::string& value, bool quoted) {
  text += name;
  text += '=';
  if (quoted) text += '"';
  text += value;
  if (quoted) text += '"';
  text += ";\n";
}

// The slots of a slot text, each without its ";\n".
std::vector<std::string> slotWords(std::string_view slots) {
  // Only ";\n" separates slots, so a semicolon inside a value does not split it:
  // "a='1;2';\nb='3';\n" gives the words a='1;2' and b='3'.
  std::vector<std::string> out;
  while (!slots.empty()) {
    const std::size_t end = slots.find(";\n");
    std::string_view slot = slots.substr(0, end);
    // The last slot may lack its line feed. Its semicolon must still go, since
    // readSenderArguments() puts ";\n" behind each slot word.
    if (end == std::string_view::npos && !slot.empty() && slot.back() == ';') slot.remove_suffix(1);
    if (!slot.empty()) out.emplace_back(slot);
    if (end == std::string_view::npos) break;
    slots.remove_prefix(end + 2);
  }
  return out;
}
}  // namespace

EventFields cleaned(EventFields f) {
  for (std::string* s :
       {&f.eventClass, &f.source, &f.subSource, &f.hostName, &f.adapterHost, &f.status, &f.severity})
    os::text::blankControls(*s);
  // The message and the slots keep their lines; the event's terminator 0x01 never stays inside.
  os::text::blankControls(f.message, "\t\r\n");
  // The line feeds must survive here, because slotWords() finds the slots by them.
  os::text::blankControls(f.slots, "\t\r\n");
  return f;
}

// The order is fixed: class, source, the table's fields, severity, message, slots, END and the
// terminator.
std::string eventText(const EventFields& f) {
  std::string text;
  text.reserve(96 + f.eventClass.size() + f.subSource.size() + f.hostName.size() + f.adapterHost.size() +
               f.status.size() + f.severity.size() + f.message.size() + f.slots.size());
  text += f.eventClass.empty() ? kGenericClass : f.eventClass;
  text += ";\n";
  part(text, "source", f.source, false);
  for (const WordField& w : kWordFields)
    if (w.always || !(f.*w.field).empty()) part(text, w.name, f.*w.field, w.quoted);
  if (!f.severity.empty()) part(text, "severity", f.severity, false);
  if (!f.message.empty()) part(text, "msg", f.message, true);
  // The slots are appended as they are, so they must bring their own ";\n"; otherwise END would
  // stand on the last slot's line.
  text += f.slots;
  text += "END\n\x01";
  return text;
}

// Options come first, then the name=value words, then class and source, which have no name and are
// known by their place at the end.
std::vector<std::string> senderArguments(const std::string& configFile, const EventFields& f) {
  std::vector<std::string> args{"-f", configFile};
  if (!f.message.empty()) args.insert(args.end(), {"-m", f.message});
  if (!f.severity.empty()) args.insert(args.end(), {"-r", f.severity});
  for (const WordField& w : kWordFields)
    if (!(f.*w.field).empty()) args.push_back(std::string(w.name) + "=" + f.*w.field);
  for (std::string& slot : slotWords(f.slots)) args.push_back(std::move(slot));
  args.push_back(f.eventClass.empty() ? kGenericClass : f.eventClass);
  args.push_back(f.source);
  return args;
}

// Takes apart what senderArguments() built. The first word that does not fit ends the reading with
// nullopt and a text in `error`.
std::optional<SenderCall> readSenderArguments(const std::vector<std::string>& args, std::string& error) {
  SenderCall call;
  call.fields.source.clear();
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f" || a == "-m" || a == "-r") {
      if (i + 1 == args.size()) {
        error = "option " + a + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken whatever it looks like, so a message that begins with '-' is
      // not mistaken for an option. When an option is repeated, its last value stays.
      const std::string& v = args[++i];
      if (a == "-f") call.configFile = v;
      if (a == "-m") call.fields.message = v;
      if (a == "-r") call.fields.severity = v;
    } else if (a.size() > 1 && a[0] == '-') {
      error = "unknown option " + a;
      return std::nullopt;
    } else {
      words.push_back(a);
    }
  }
  // Also guards the access to the last two words below.
  if (words.size() < 2) {
    error = "the event class and the source are missing";
    return std::nullopt;
  }
  call.fields.source = words.back();
  call.fields.eventClass = words[words.size() - 2];
  // The bound leaves out class and source: of five words, only 0 to 2 are read as name=value.
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    const std::string& w = words[i];
    const std::size_t eq = w.find('=');
    // An empty name is refused, but an empty value is allowed. Only the first '=' divides, so the
    // value may contain more of them.
    if (eq == std::string::npos || eq == 0) {
      error = "not a name=value word: " + w;
      return std::nullopt;
    }
    const std::string_view name(w.data(), eq);
    const std::string value = w.substr(eq + 1);
    // A value that begins with a single quote marks a slot even when its name is in the table:
    // status=OPEN sets the status field, status='OPEN' goes to the slots.
    const WordField* field = nullptr;
    for (const WordField& f : kWordFields)
      if (name == f.name && (value.empty() || value.front() != '\'')) field = &f;
    if (field) {
      call.fields.*field->field = value;
    } else {
      // Gives back the ";\n" that slotWords() took off, so that eventText() can append the slots
      // unchanged.
      call.fields.slots += w + ";\n";
    }
  }
  return call;
}

}  // namespace evc
