// The machine's SNMP trap agent. Settings live in the hive under
//   HKEY_LOCAL_MACHINE\Software\Tarnwell\Halvern\SNMP Agent
//     "Trap Destinations"  text: destinations separated by ';', each "host" or "host:port" (port 162 when
//                          omitted); none configured means traps are read and dropped with a log line
//     "Community"          text: community of the sent traps, "public" when missing
//     "Default Enterprise" text: numeric OID used when a record names none or an invalid one,
//                          "1.3.6.1.4.1.55555" when missing
// Each trap is an SNMPv1 enterprise-specific trap whose specific type is the record's priority, with the
// trap text at <enterprise>.1 and the origin at <enterprise>.2 (both octet strings).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "hvrt/hvsnmp.h"
#include "os/sync.h"

namespace snmpagent {
inline constexpr char kSettingsKey[] = "Software\\Tarnwell\\Halvern\\SNMP Agent";

struct Destination {
  std::string host;
  std::uint16_t port = 162;
};
struct Settings {
  std::vector<Destination> destinations;
  std::string community = "public";
  std::string defaultEnterprise = "1.3.6.1.4.1.55555";
};

Settings loadSettings();
// "a;b:1162" into destinations; malformed entries are skipped.
std::vector<Destination> parseDestinations(const std::string& list);
// A record from the file's bytes: exactly one record, every text slot ends within its slot.
bool parseRecord(const std::string& bytes, SnmpTrapRecord& out, std::string& why);
// Numeric dotted OID into its arcs; false for anything else.
bool parseOid(const std::string& text, std::vector<unsigned long>& out);
// Sends the record to every destination; the number it was sent to.
int sendTrap(const Settings& settings, const SnmpTrapRecord& record, std::string& error);

class Agent {
 public:
  // Creates the agent's event; false when it cannot.
  bool start();
  // Waits up to waitMs for a signal; on one, reads the trap file and sends the record. 1 sent, 0 no signal,
  // -1 a signal whose record could not be read or sent.
  int runOnce(std::uint32_t waitMs);
  void run(const std::atomic<bool>& stop);
  const std::string& lastError() const { return error_; }

 private:
  os::sync::Event event_;
  std::string error_;
};
}  // namespace snmpagent
