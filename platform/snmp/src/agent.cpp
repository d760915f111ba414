/*
 * Turns a signal on a named event into SNMPv1 traps sent over UDP. Once start() has created the
 * event, run() calls runOnce() in a loop; a signalled wait reads the trap file, parseRecord()
 * checks its bytes, loadSettings() reads the hive and sendTrap() opens one net-snmp session per
 * destination. Settings are read again for each valid record, so a changed hive takes effect
 * without a restart. Failures come back as text in error_, which run() prints to stderr.
 */
#include "snmpagent/agent.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "os/reg.h"
#include "os/text.h"

namespace snmpagent {
namespace {
// A value that is present but empty counts as missing, so an empty "Community" still gives
// "public".
std::string textValue(const os::reg::Key& k, const char* name, const std::string& fallback) {
  os::reg::Value v;
  if (k.get(name, v) != 0) return fallback;
  std::string t = v.text();
  return t.empty() ? fallback : t;
}

// The options have to be set before init_snmp(), which would otherwise read configuration files.
// The once flag lets sendTrap() call this for every record.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The agent reads no configuration or MIB files: everything it sends is numeric.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 0);
    netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
    netsnmp_set_mib_directory("/dev/null");
    init_snmp("hvsnmpagent");
  });
}
}  // namespace

std::vector<Destination> parseDestinations(const std::string& list) {
  std::vector<Destination> out;
  for (std::string item : os::text::split(list, ';', true)) {
    if (!item.empty()) {
      Destination d;
      // The last colon splits off the port. In "a:b:1" the host becomes "a:b", which the character
      // check below then refuses.
      std::size_t colon = item.rfind(':');
      bool ok = true;
      if (colon != std::string::npos) {
        std::string p = item.substr(colon + 1);
        unsigned long v = 0;
        // At most five digits keep std::stoul in range, so it cannot throw; 65536 to 99999 are
        // left to the range check below.
        ok = !p.empty() && p.size() <= 5;
        for (char c : p) ok = ok && c >= '0' && c <= '9';
        if (ok) v = std::stoul(p);
        ok = ok && v > 0 && v <= 65535;
        d.port = static_cast<std::uint16_t>(v);
        item.resize(colon);
      }
      // Host names of letters, digits, dots and dashes only: the text ends up in a transport specifier.
      for (char c : item)
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-');
      if (ok && !item.empty()) {
        d.host = item;
        out.push_back(d);
      }
    }
  }
  return out;
}

Settings loadSettings() {
  Settings s;
  os::reg::Key k;
  // Without the key the defaults stand and the destination list is empty, which runOnce() reports
  // as an error.
  if (os::reg::Key::open(os::reg::Root::LocalMachine, kSettingsKey, os::reg::Read, k) != 0) return s;
  s.destinations = parseDestinations(textValue(k, "Trap Destinations", ""));
  s.community = textValue(k, "Community", s.community);
  s.defaultEnterprise = textValue(k, "Default Enterprise", s.defaultEnterprise);
  return s;
}

// When a slot check fails, out has already been overwritten, so its contents count only after
// true.
bool parseRecord(const std::string& bytes, SnmpTrapRecord& out, std::string& why) {
  if (bytes.size() != sizeof(SnmpTrapRecord)) {
    why = "trap file holds " + std::to_string(bytes.size()) + " bytes, not one record";
    return false;
  }
  std::memcpy(&out, bytes.data(), sizeof out);
  struct Slot {
    char* p;
    std::size_t n;
    const char* name;
  } slots[] = {{out.text, sizeof out.text, "text"},
               {out.communityName, sizeof out.communityName, "community"},
               {out.hostName, sizeof out.hostName, "host name"},
               {out.enterpriseId, sizeof out.enterpriseId, "enterprise id"},
               {out.origin, sizeof out.origin, "origin"}};
  for (const Slot& s : slots) {
    // strnlen() returns the slot size when it finds no NUL. sendTrap() relies on this check: it
    // runs strlen() over text and origin and builds a string from enterpriseId.
    if (strnlen(s.p, s.n) == s.n) {
      why = std::string("trap record's ") + s.name + " is not terminated";
      return false;
    }
  }
  return true;
}

bool parseOid(const std::string& text, std::vector<unsigned long>& out) {
  out.clear();
  std::string t = text;
  if (!t.empty() && t.front() == '.') t.erase(0, 1);
  if (t.empty()) return false;
  std::size_t pos = 0;
  // The <= makes a trailing dot fail: for "1.3." pos reaches 4, the size, and finds an empty arc
  // there. For "1.3" pos ends at 4, past the size of 3, and the loop stops.
  while (pos <= t.size()) {
    std::size_t end = t.find('.', pos);
    if (end == std::string::npos) end = t.size();
    // Nine digits limit an arc to 999999999, which fits even a 32-bit unsigned long.
    if (end == pos || end - pos > 9) return false;
    unsigned long v = 0;
    for (std::size_t i = pos; i < end; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + static_cast<unsigned long>(t[i] - '0');
    }
    out.push_back(v);
    pos = end + 1;
  }
  // The upper bound leaves room for the arc that sendTrap() appends to the enterprise.
  return out.size() >= 2 && out.size() < MAX_OID_LEN - 1;
}

int sendTrap(const Settings& settings, const SnmpTrapRecord& r, std::string& error) {
  initLibrary();
  std::vector<unsigned long> ent;
  // parseOid() clears ent first, so arcs left over from a bad record id do not mix with the
  // default.
  if (!parseOid(r.enterpriseId, ent) && !parseOid(settings.defaultEnterprise, ent)) {
    error = "no valid enterprise id";
    return 0;
  }
  int sent = 0;
  // A destination that fails is passed over and the rest are still tried; error keeps the last
  // failure even when other sends succeeded.
  for (const Destination& d : settings.destinations) {
    std::string peer = "udp:" + d.host + ":" + std::to_string(d.port);
    netsnmp_session s;
    snmp_sess_init(&s);
    s.version = SNMP_VERSION_1;
    s.peername = peer.data();
    // The session holds plain pointers into peer and this copy, so both strings must live until
    // snmp_sess_open() returns.
    std::string community = settings.community;
    s.community = reinterpret_cast<u_char*>(community.data());
    s.community_len = community.size();
    void* handle = snmp_sess_open(&s);
    if (handle == nullptr) {
      error = "cannot open a session to " + peer;
      continue;
    }
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP);
    // snmp_free_pdu() releases the enterprise with free(), so it has to come from malloc().
    pdu->enterprise = static_cast<oid*>(std::malloc(ent.size() * sizeof(oid)));
    if (pdu->enterprise == nullptr) {
      snmp_free_pdu(pdu);
      snmp_sess_close(handle);
      error = "out of memory";
      continue;
    }
    for (std::size_t i = 0; i < ent.size(); ++i) pdu->enterprise[i] = ent[i];
    pdu->enterprise_length = ent.size();
    pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
    pdu->specific_type = r.priority;
    pdu->time = get_uptime();
    const unsigned char loopback[4] = {127, 0, 0, 1};
    std::memcpy(pdu->agent_addr, loopback, 4);
    std::vector<oid> name(ent.begin(), ent.end());
    name.push_back(1);
    snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR, r.text, std::strlen(r.text));
    name.back() = 2;
    snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR, r.origin, std::strlen(r.origin));
    // A successful send passes the pdu to the library, which frees it; after a 0 it is still ours
    // to free.
    if (snmp_sess_send(handle, pdu) == 0) {
      snmp_free_pdu(pdu);
      error = "cannot send the trap to " + peer;
    } else {
      ++sent;
    }
    snmp_sess_close(handle);
  }
  return sent;
}

bool Agent::start() {
  return os::sync::Event::create(kSnmpTrapEvent, false, false, event_) == 0;
}

int Agent::runOnce(std::uint32_t waitMs) {
  if (event_.wait(waitMs) != os::sync::Wait::Signaled) return 0;
  char path[512];
  if (!SnmpTrapFilePath(path, sizeof path)) {
    error_ = "no trap file path";
    return -1;
  }
  std::ifstream in(path, std::ios::binary);
  // Read at most one byte more than a record, so a huge file is refused without reading it all.
  std::string bytes(sizeof(SnmpTrapRecord) + 1, '\0');
  // A file that cannot be opened leaves gcount() at 0, so it is refused as holding 0 bytes.
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  SnmpTrapRecord r;
  if (!parseRecord(bytes, r, error_)) return -1;
  Settings s = loadSettings();
  if (s.destinations.empty()) {
    error_ = "no trap destinations configured";
    return -1;
  }
  // One destination reached is enough for 1, even if others failed.
  return sendTrap(s, r, error_) > 0 ? 1 : -1;
}

void Agent::run(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    // The 500 ms limit is also how long a stop request can go unnoticed while no signal comes.
    if (runOnce(500) < 0) std::fprintf(stderr, "hvsnmpagent: %s\n", error_.c_str());
  }
}
}  // namespace snmpagent
