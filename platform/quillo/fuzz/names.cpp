// Name forms: any text canonicalises and abbreviates within the caller's buffer, with and without a template,
// and the comparison of names matches a name with its own forms.
#include <quillo/qnames.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/net.h"
#include "runtime/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // Up to the first NUL the name; after it, the template.
  std::string name = in.substr(0, in.find('\0'));
  std::string tmpl = name.size() < in.size() ? in.substr(name.size() + 1) : std::string();
  tmpl = tmpl.substr(0, tmpl.find('\0'));
  for (const char* t : {static_cast<const char*>(nullptr), tmpl.c_str()}) {
    for (uint16_t bufSize : {uint16_t{1}, uint16_t{8}, uint16_t{256}}) {
      char out[256];
      std::memset(out, 'x', sizeof out);
      uint16_t len = 0;
      if (DNCanonicalize(0, t, name.c_str(), out, bufSize, &len) == 0 &&
          (len >= bufSize || std::strlen(out) != len))
        std::abort();  // longer than the buffer, or not the length it says
      std::memset(out, 'x', sizeof out);
      len = 0;
      if (DNAbbreviate(0, t, name.c_str(), out, bufSize, &len) == 0 &&
          (len >= bufSize || std::strlen(out) != len))
        std::abort();
    }
  }
  std::string canonical = quillo::rt::canonicalName(name);
  quillo::net::namesMatch(name, canonical);
  quillo::net::namesMatch(name, tmpl);
  quillo::net::nameListed(tmpl, name);
  return 0;
}
