// Message properties and event kinds.
#include "hvrt/hvevent.h"

#include <cstring>

#include "hvrt/hvunit.h"

namespace {
// UnMarshall compares exactly three bytes against this and starts reading at offset 4, so a
// version of another length means changing both numbers there.
constexpr char kVersion[] = "001";
constexpr char kRS = 0x1E;  // ends an entry (and follows the version)
constexpr char kGS = 0x1D;  // separates key and value

const std::string kTagType = "<TYPE>", kTagMessage = "<MESSAGE>", kTagFrom = "<FROM>";

// A missing tag reads as the empty text.
std::string valueOr(const MessageProperties& p, const std::string& key) {
  std::string v;
  if (p.GetValue(key, v) != MP_OK) v.clear();
  return v;
}
// Empty values are left out. Since valueOr reads a missing tag as empty, an event still comes back
// the same.
void putIf(MessageProperties& p, const std::string& key, const std::string& value) {
  if (!value.empty()) p.SetValue(key, value);
}
}  // namespace

// Orders by unsigned byte value without regard to locale; when one text is a prefix of the other,
// the shorter comes first, so "ab" precedes "abc".
bool MessageProperties::ByteLess::operator()(const std::string& a, const std::string& b) const {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

MessageProperties::MessageProperties() = default;
MessageProperties::MessageProperties(const MessageProperties& other) = default;
MessageProperties::~MessageProperties() = default;

MessageProperties& MessageProperties::operator=(const MessageProperties& other) {
  HV_GUARD_BEGIN
  if (this != &other) properties = other.properties;
  return *this;
  HV_GUARD_END_PASS_INT
}

void MessageProperties::ClearProperties() {
  properties.clear();
}

mp_status MessageProperties::GetValue(const std::string& key, std::string& value) const {
  HV_GUARD_BEGIN
  auto it = properties.find(key);
  if (it == properties.end()) return MP_NOT_FOUND;
  value = it->second;
  return MP_OK;
  HV_GUARD_END_PASS_INT
}

// emplace does not replace: the first value stored under a key stays, and a second call with that
// key still returns MP_OK. Call ClearProperties before reusing an object for new values.
mp_status MessageProperties::SetValue(const std::string& key, const std::string& value) {
  HV_GUARD_BEGIN
  properties.emplace(key, value);
  return MP_OK;
  HV_GUARD_END_PASS_INT
}

// Counts the text of keys and values only. For <TYPE> with <VRX> that is 6 + 5 = 11, while the
// marshalled body adds 4 bytes of header and 2 separators, 17 in all.
std::size_t MessageProperties::ByteSize() const {
  std::size_t n = 0;
  for (const auto& [key, value] : properties) n += key.size() + value.size();
  return n;
}

// Writes the version and RS, then key, GS, value and RS for each entry. Nothing is escaped, so
// keys must be free of GS and values free of RS to be read back. An empty map still yields the
// four header bytes, though the status is MP_EMPTY.
mp_status MessageProperties::Marshall(std::string& body) {
  HV_GUARD_BEGIN
  body.assign(kVersion);
  body.push_back(kRS);
  for (const auto& [k, v] : properties) {
    body += k;
    body.push_back(kGS);
    body += v;
    body.push_back(kRS);
  }
  return properties.empty() ? MP_EMPTY : MP_OK;
  HV_GUARD_END_PASS_INT
}

// Adds to whatever the object already holds, and existing keys keep their values. Entries read
// before a format error stay in place, so MP_BAD_FORMAT can leave a partly filled object.
mp_status MessageProperties::UnMarshall(const std::string& body) {
  HV_GUARD_BEGIN
  if (body.size() < 3) return MP_BAD_FORMAT;
  if (body.compare(0, 3, kVersion) != 0) return MP_BAD_VERSION;
  if (body.size() == 3) return MP_EMPTY;
  // The byte after the version is skipped unexamined.
  std::size_t pos = 4;
  // For "001", RS, "k", GS, "v", RS the body is 8 bytes long: gs is 5, rs is 7, and pos becomes 8,
  // which ends the loop. The final RS is required.
  while (pos < body.size()) {
    std::size_t gs = body.find(kGS, pos);
    if (gs == std::string::npos) return MP_BAD_FORMAT;
    std::size_t rs = body.find(kRS, gs + 1);
    if (rs == std::string::npos) return MP_BAD_FORMAT;
    SetValue(body.substr(pos, gs - pos), body.substr(gs + 1, rs - gs - 1));
    pos = rs + 1;
  }
  return MP_OK;
  HV_GUARD_END_PASS_INT
}

// ---- BaseEvent

BaseEvent::BaseEvent() = default;
BaseEvent::BaseEvent(const BaseEvent&) = default;
BaseEvent& BaseEvent::operator=(const BaseEvent&) = default;
BaseEvent::~BaseEvent() = default;

void BaseEvent::GetType(std::string& out) const {
  out = type;
}
void BaseEvent::GetMessageA(std::string& out) const {
  out = message;
}
void BaseEvent::GetFrom(std::string& out) const {
  out = from;
}
void BaseEvent::SetType(const std::string& v) {
  HV_GUARD_BEGIN
  type = v;
  HV_GUARD_END_PASS_INT
}
void BaseEvent::SetMessage(const std::string& v) {
  HV_GUARD_BEGIN
  message = v;
  HV_GUARD_END_PASS_INT
}
void BaseEvent::SetFrom(const std::string& v) {
  HV_GUARD_BEGIN
  from = v;
  HV_GUARD_END_PASS_INT
}

// Replaces all three fields; a tag absent from p clears its field instead of keeping the old
// value.
bool BaseEvent::SetProperties(const MessageProperties& p) {
  HV_GUARD_BEGIN
  type = valueOr(p, kTagType);
  message = valueOr(p, kTagMessage);
  from = valueOr(p, kTagFrom);
  return true;
  HV_GUARD_END_PASS_INT
}

// Adds to p without clearing it. Because SetValue keeps the first value, tags already in p win
// over this event's fields.
bool BaseEvent::GetProperties(MessageProperties& p) const {
  HV_GUARD_BEGIN
  putIf(p, kTagType, type);
  putIf(p, kTagMessage, message);
  putIf(p, kTagFrom, from);
  return true;
  HV_GUARD_END_PASS_INT
}

// ---- VRXEvent

VRXEvent::VRXEvent() {
  // SetProperties accepts only this exact text, so the two literals must change together.
  type = "<VRX>";
}
VRXEvent::VRXEvent(const VRXEvent&) = default;
VRXEvent& VRXEvent::operator=(const VRXEvent&) = default;
VRXEvent::~VRXEvent() = default;

void VRXEvent::GetEventClass(std::string& out) const {
  out = eventClass;
}
void VRXEvent::GetSeverity(std::string& out) const {
  out = severity;
}
void VRXEvent::GetStatus(std::string& out) const {
  out = status;
}
void VRXEvent::GetSubSource(std::string& out) const {
  out = subSource;
}
void VRXEvent::GetAdapterHostName(std::string& out) const {
  out = adapterHostName;
}
void VRXEvent::GetHostName(std::string& out) const {
  out = hostName;
}
bool VRXEvent::GetSlots(std::string& out) const {
  out = slots;
  return true;
}
void VRXEvent::SetEventClass(const std::string& v) {
  eventClass = v;
}
void VRXEvent::SetSeverity(const std::string& v) {
  severity = v;
}
void VRXEvent::SetStatus(const std::string& v) {
  status = v;
}
void VRXEvent::SetSubSource(const std::string& v) {
  subSource = v;
}
void VRXEvent::SetAdapterHostName(const std::string& v) {
  adapterHostName = v;
}
void VRXEvent::SetHostName(const std::string& v) {
  hostName = v;
}

// Appends name='value'; and a newline to the slot text. Quotes are added only where missing: 1 and
// '1' both come out as '1', and an empty value becomes ''.
bool VRXEvent::AddSlot(const std::string& name, const std::string& value) {
  HV_GUARD_BEGIN
  slots += name;
  slots += '=';
  if (value.empty() || value.front() != '\'') slots += '\'';
  slots += value;
  if (value.empty() || value.back() != '\'') slots += '\'';
  slots += ";\n";
  return true;
  HV_GUARD_END_PASS_INT
}

// Splits name=value pairs at semicolons and hands each to AddSlot, so "a=1;b=2" adds a='1' and
// b='2'. The last pair needs no semicolon, and a tail without an equals sign is ignored. The
// result is true either way.
bool VRXEvent::AddSlots(const std::string& list) {
  HV_GUARD_BEGIN
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t eq = list.find('=', pos);
    if (eq == std::string::npos) break;
    std::size_t semi = list.find(';', eq + 1);
    std::size_t end = semi == std::string::npos ? list.size() : semi;
    AddSlot(list.substr(pos, eq - pos), list.substr(eq + 1, end - eq - 1));
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return true;
  HV_GUARD_END_PASS_INT
}

bool VRXEvent::SetProperties(const MessageProperties& p) {
  HV_GUARD_BEGIN
  BaseEvent::SetProperties(p);
  // The base call has just overwritten type, so this tests the incoming kind. On false the three
  // base fields already hold the new values, while the fields below keep their old ones.
  if (type != "<VRX>") return false;
  eventClass = valueOr(p, "<EVENTCLASS>");
  severity = valueOr(p, "<SEVERITY>");
  status = valueOr(p, "<STATUS>");
  subSource = valueOr(p, "<SUBSOURCE>");
  adapterHostName = valueOr(p, "<ADAPTERHOSTNAME>");
  hostName = valueOr(p, "<HOSTNAME>");
  // Takes the slot text as it stands, without another pass through AddSlot, so quotes are not
  // added twice.
  slots = valueOr(p, "<SLOTS>");
  return true;
  HV_GUARD_END_PASS_INT
}

bool VRXEvent::GetProperties(MessageProperties& p) const {
  HV_GUARD_BEGIN
  BaseEvent::GetProperties(p);
  putIf(p, "<EVENTCLASS>", eventClass);
  putIf(p, "<SEVERITY>", severity);
  putIf(p, "<STATUS>", status);
  putIf(p, "<SUBSOURCE>", subSource);
  putIf(p, "<ADAPTERHOSTNAME>", adapterHostName);
  putIf(p, "<HOSTNAME>", hostName);
  putIf(p, "<SLOTS>", slots);
  return true;
  HV_GUARD_END_PASS_INT
}

// ---- SNMPEvent

SNMPEvent::SNMPEvent() {
  // The same spelling is tested in SetProperties and travels in marshalled messages, so both ends
  // must agree on it.
  type = "<SMNP>";
}
SNMPEvent::SNMPEvent(const SNMPEvent&) = default;
SNMPEvent& SNMPEvent::operator=(const SNMPEvent&) = default;
SNMPEvent::~SNMPEvent() = default;

void SNMPEvent::GetPriority(std::string& out) const {
  out = priority;
}
void SNMPEvent::GetEnterpriseID(std::string& out) const {
  out = enterpriseId;
}
void SNMPEvent::SetPriority(const std::string& v) {
  priority = v;
}
void SNMPEvent::SetEnterpriseID(const std::string& v) {
  enterpriseId = v;
}

bool SNMPEvent::SetProperties(const MessageProperties& p) {
  HV_GUARD_BEGIN
  BaseEvent::SetProperties(p);
  // As in VRXEvent, a wrong kind is noticed only after the base fields have been replaced; the two
  // fields below are then left alone.
  if (type != "<SMNP>") return false;
  priority = valueOr(p, "<SNMPPRIORITY>");
  enterpriseId = valueOr(p, "<ENTERPRISEID>");
  return true;
  HV_GUARD_END_PASS_INT
}

bool SNMPEvent::GetProperties(MessageProperties& p) const {
  // The base part goes in first and includes the type tag, without which SetProperties on the
  // receiving side would return false.
  HV_GUARD_BEGIN
  BaseEvent::GetProperties(p);
  putIf(p, "<SNMPPRIORITY>", priority);
  putIf(p, "<ENTERPRISEID>", enterpriseId);
  return true;
  HV_GUARD_END_PASS_INT
}

// ---- NTLogEvent

NTLogEvent::NTLogEvent() {
  // This is the kind that SetProperties checks for; SetType can still change it, and the event is
  // then sent under the other kind.
  type = "<NTLOG>";
}
NTLogEvent::NTLogEvent(const NTLogEvent&) = default;
NTLogEvent& NTLogEvent::operator=(const NTLogEvent&) = default;
NTLogEvent::~NTLogEvent() = default;

void NTLogEvent::GetNTEventType(std::string& out) const {
  out = ntEventType;
}
void NTLogEvent::GetComputer(std::string& out) const {
  out = computer;
}
void NTLogEvent::GetCategory(std::string& out) const {
  out = category;
}
void NTLogEvent::SetNTEventType(const std::string& v) {
  ntEventType = v;
}
void NTLogEvent::SetComputer(const std::string& v) {
  computer = v;
}
void NTLogEvent::SetCategory(const std::string& v) {
  category = v;
}

bool NTLogEvent::SetProperties(const MessageProperties& p) {
  HV_GUARD_BEGIN
  BaseEvent::SetProperties(p);
  // A missing type tag reads as empty and so fails here too, just like a foreign kind.
  if (type != "<NTLOG>") return false;
  ntEventType = valueOr(p, "<NTEVENTTYPE>");
  computer = valueOr(p, "<COMPUTER>");
  category = valueOr(p, "<CATEGORY>");
  return true;
  HV_GUARD_END_PASS_INT
}

bool NTLogEvent::GetProperties(MessageProperties& p) const {
  HV_GUARD_BEGIN
  BaseEvent::GetProperties(p);
  // Empty fields add no entry, so a reader sees only the tags that were filled in.
  putIf(p, "<NTEVENTTYPE>", ntEventType);
  putIf(p, "<COMPUTER>", computer);
  putIf(p, "<CATEGORY>", category);
  return true;
  HV_GUARD_END_PASS_INT
}
