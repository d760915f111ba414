// A small address book for tests: people with passwords, servers (two of them in a cluster), nested groups.
// Build it into any database path; the names are constants so tests can look them up.
#pragma once
#include <quillo/nquillo.h>

#include <string>

namespace hvtest::addressbook {

inline constexpr const char* kAnn = "CN=Ann Archer/O=Acme";
inline constexpr const char* kAnnPassword = "ann-secret";
inline constexpr const char* kBob = "CN=Bob Baker/OU=Sales/O=Acme";
inline constexpr const char* kBobPassword = "bob-secret";
inline constexpr const char* kCid = "CN=Cid Cole/O=Acme";  // no password
inline constexpr const char* kAlpha = "CN=Alpha/O=Acme";
inline constexpr const char* kBeta = "CN=Beta/O=Acme";
inline constexpr const char* kGamma = "CN=Gamma/O=Acme";
inline constexpr const char* kCluster = "East";                // Alpha and Beta
inline constexpr const char* kAdmins = "Admins";               // Ann
inline constexpr const char* kStaff = "Staff";                 // Admins (nested), Bob
inline constexpr const char* kEveryone = "Everyone";           // Staff (nested twice), Cid
inline constexpr const char* kServers = "LocalDomainServers";  // Alpha, Beta, Gamma

// Creates the database at `path` from the platform's address-book design and fills it. 0 on success.
QSTATUS Build(const std::string& path);

}  // namespace hvtest::addressbook
