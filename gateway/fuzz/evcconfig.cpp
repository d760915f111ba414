// The console client's readers of outside input: the configuration file (key lines, send and cache filters)
// and the attribute reader of event texts, with the filter decision over both; and the event text built from
// any fields. Whatever the input, a key has a name and a value without blanks, a filter has pairs with named
// attributes, the attributes of a text are views into it whose names begin with no blank or line break, and
// a built event text holds exactly one terminator, at its end, and no NUL.
//
// Input: the configuration text, a NUL byte, then an event text (without the NUL the event is a fixed one);
// the event text's lines also serve as the fields of a built text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/evcconfig.h"
#include "gateway/evctext.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool startsBlank(std::string_view s) {
  return !s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r');
}

void checkConfiguration(const evc::Configuration& c) {
  for (const evc::Pair& p : c.keys()) {
    check(!p.name.empty() && p.name.find('=') == std::string::npos && p.name.size() <= evc::kLineMax);
    check(!p.value.empty() && p.value.find_first_of(" \t\n") == std::string::npos);
  }
  for (const auto* list : {&c.sendFilters(), &c.cacheFilters()})
    for (const evc::Filter& f : *list) {
      check(!f.empty());
      for (const evc::Pair& p : f)
        check(!p.name.empty() && !startsBlank(p.name) && p.name.find('=') == std::string::npos);
    }
  check(c.list("ServerLocation").size() <= evc::kMaxServers);
}

void checkAttributes(std::string_view text) {
  std::vector<evc::Attribute> a;
  const bool any = evc::readAttributes(text, a);
  check(any == (text.find(';') != std::string_view::npos));
  check(any == !a.empty());
  if (!any) return;
  check(a[0].name == "Class" && a[0].value == text.substr(0, text.find(';')));
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 1; i < a.size(); ++i) {
    check(!startsBlank(a[i].name));
    for (std::string_view v : {a[i].name, a[i].value})
      check(v.empty() || (v.data() >= begin && v.data() + v.size() <= end));
  }
}

void checkBuiltText(std::string_view lines) {
  std::vector<std::string> f;
  while (f.size() < 8) {
    const std::size_t nl = lines.find('\n');
    f.emplace_back(lines.substr(0, nl));
    if (nl == std::string_view::npos) break;
    lines.remove_prefix(nl + 1);
  }
  f.resize(8);
  evc::EventFields fields;
  fields.eventClass = f[0];
  fields.severity = f[1];
  fields.status = f[2];
  fields.subSource = f[3];
  fields.hostName = f[4];
  fields.adapterHost = f[5];
  fields.message = f[6];
  fields.slots = f[7];
  const std::string text = evc::eventText(evc::cleaned(fields));
  check(text.find('\0') == std::string::npos);
  check(text.find('\x01') == text.size() - 1);
  checkAttributes(text);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view config = input.substr(0, nul);
  const std::string_view event =
      nul == std::string_view::npos
          ? std::string_view("HV_FILE_EVENT;\nsource=Halvern;\nhostname=;\nEND\n\x01")
          : input.substr(nul + 1);
  evc::Configuration c;
  c.readText(config, nullptr);
  checkConfiguration(c);
  checkAttributes(event);
  c.discards(c.sendFilters(), event);
  c.discards(c.cacheFilters(), event);
  checkBuiltText(event);
  return 0;
}
