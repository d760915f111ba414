// Facts about a server from its server document in the address books: the document itself, the host names
// of its web and mail services, and the network address of its TCP/IP port.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hvnrt/export.h"

// Size of the address buffer that GetTCPHostAdd writes.
inline constexpr std::size_t HV_TCP_ADDRESS_SIZE = 512;

// Finds the server document of server in the first of the address books (local paths, in the order given)
// that holds one. 0 found: db stays bound to that book and open, doc refers to the document (closed);
// -1 when no book holds it or the platform failed (its message printed).
HVNRT_API std::int32_t GetServerDocument(OQQuilloSession& session, std::vector<std::string> addressBooks,
                                         OQDatabase& db, std::string server, OQDocument& doc);
// The web server's host name of a server document: "localhost" unless it binds to a host name; empty when
// the platform failed. The document is closed afterwards.
HVNRT_API std::string GetHTTPHostName(OQDocument& doc);
// The first mail host and domain name of a server document, "localhost" without one; empty when the
// platform failed. The document is closed afterwards.
HVNRT_API std::string GetSMTPHostName(OQDocument& doc);
// The network address of the server's first port whose name begins with "TCPIP", through the directory's
// lookup; written to out (HV_TCP_ADDRESS_SIZE bytes at least). Its length, or 0 (out untouched) when none.
HVNRT_API std::int32_t GetTCPHostAdd(OQQuilloSession& session, const char* server, char* out);
