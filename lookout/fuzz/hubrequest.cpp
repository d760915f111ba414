// The hub's parsing of a request: the header's command, the credentials prefix and the data of the commands
// that carry lists (2 and 9 ids, 8 the message query, 13 server entries). Whatever the bytes, the password
// leaves the buffer as 'W' bytes only, the cursor stays inside it, ids are 32-bit note ids written as they
// were read, and a server entry is taken only with its three fields within its size.
//
// Input: 14 header bytes, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hub/hubauth.h"
#include "hub/hublists.h"
#include "hub/hubserver.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

void fuzzCredentials(std::string body) {
  static OQQuilloSession session;
  static HubLogin login(session, OQDatabase());
  const std::size_t size = body.size();
  std::size_t pos = std::min<std::size_t>(2, size);
  login.ReadUserName(body, pos, kCredentialSeparator);
  check(pos <= size && body.size() == size);
  const std::size_t start = pos;
  login.ReadPassword(body, pos, kCredentialSeparator);
  check(pos >= start && pos <= size && body.size() == size);
  for (std::size_t i = start; i < pos; ++i) check(body[i] == 'W');
  check(login.passwordDigest().size() == 96);
  check(!login.userName().empty() || start == std::min<std::size_t>(2, size));
}

void fuzzIds(const std::string& data) {
  std::string again;
  for (std::uint32_t id : ParseIdList(data)) {
    if (!again.empty()) again += kHubFieldSeparator;
    again += std::to_string(id);
  }
  const std::string once = again;
  std::string twice;
  for (std::uint32_t id : ParseIdList(once)) {
    if (!twice.empty()) twice += kHubFieldSeparator;
    twice += std::to_string(id);
  }
  check(once == twice);
}

void fuzzServers(const std::string& data) {
  for (const ServerEntry& e : ParseServerEntries(data)) {
    check(!e.record.empty() && e.record.find(kHubRecordSeparator) == std::string::npos);
    if (e.fields == 3)
      check(e.record.size() <= 255 && !e.name.empty() && e.record.find(e.name) != std::string::npos);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 14) return 0;
  MsgHeader header(data);
  const std::uint8_t command = HubCommandOf(header);
  check(command <= 127 || command == 16 || command == 17);
  std::string body(reinterpret_cast<const char*>(data + 14), size - 14);
  if (header.getCommand() & 0x80) fuzzCredentials(body);
  const std::string text = body.substr(0, body.find('\0'));
  switch (command) {
    case 2:
    case 9:
      fuzzIds(text);
      break;
    case 8: {
      const MessageQuery q = ParseMessageQuery(text);
      check(q.server.size() <= 499);
      break;
    }
    case 13:
      fuzzServers(text);
      break;
    default:
      fuzzIds(text);
      fuzzServers(text);
      break;
  }
  return 0;
}
