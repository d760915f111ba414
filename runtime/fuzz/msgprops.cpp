// Event properties: any body unmarshals or is refused; what unmarshals marshals to a body that reads back to
// the same set, and every event kind takes the set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hvrt/hvevent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  MessageProperties props;
  if (props.UnMarshall(body) != MP_OK) return 0;
  std::string once;
  if (props.Marshall(once) != MP_OK) return 0;  // an empty set has no body
  MessageProperties again;
  if (again.UnMarshall(once) != MP_OK) std::abort();  // a marshalled body that does not read back
  std::string twice;
  if (again.Marshall(twice) != MP_OK || twice != once) std::abort();
  VRXEvent vrx;
  SNMPEvent snmp;
  NTLogEvent nt;
  BaseEvent* events[] = {&vrx, &snmp, &nt};
  vrx.SetProperties(props);
  snmp.SetProperties(props);
  nt.SetProperties(props);
  for (BaseEvent* e : events) {
    MessageProperties out;
    e->GetProperties(out);
    std::string text;
    out.Marshall(text);
  }
  std::string slots;
  vrx.GetSlots(slots);
  vrx.AddSlots(body);
  return 0;
}
