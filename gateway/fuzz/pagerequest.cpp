// The paging server's reader of page requests (every version, the two layouts of version 3) and the token
// reader of modem and central replies. Whatever the input, a request read whole has a version from 1 to 5,
// every text field ends inside its size, the password is "~" and a modem command as termination string is
// marked with "~"; a reply's tokens are never empty and hold no delimiter.
//
// Input: one byte that chooses the size of the pieces the sender sends (1 to 256) and whether it closes or
// falls silent at the end, then the bytes of the request; the same bytes are read as a modem reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "gateway/hvsvpage.h"
#include "pageserver.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

struct Memory : hvmcg::RequestSource {
  std::string_view data;
  std::size_t piece = 1;
  bool closeAtEnd = false;
  std::size_t at = 0;
  long receive(char* buffer, std::uint32_t size) override {
    if (at == data.size()) return closeAtEnd ? 0 : -2;
    const std::size_t n = std::min({static_cast<std::size_t>(size), piece, data.size() - at});
    std::memcpy(buffer, data.data() + at, n);
    at += n;
    return static_cast<long>(n);
  }
  void pause(std::uint32_t) override {}
};

template <std::size_t N>
bool ends(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Memory source;
  source.piece = 1 + (data[0] & 0xFF);
  source.closeAtEnd = (data[0] & 1) != 0;
  source.data = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
  PageRequest r{};
  const hvmcg::ReadOutcome o = hvmcg::readPageRequest(
      source, r, 3, [](const std::string&) {}, ~static_cast<std::uint64_t>(0));
  if (o.kind == hvmcg::ReadOutcome::Read) {
    check(o.version >= 1 && o.version <= 5 && r.protocolVersion == o.version);
    check(ends(r.commPort) && ends(r.portSpeedText) && ends(r.pagingNumber) && ends(r.pagerId) &&
          ends(r.initString) && ends(r.dialType) && ends(r.message) && ends(r.password) &&
          ends(r.dialAttempts) && ends(r.termination));
    check(std::strcmp(r.password, "~") == 0);
    check(!(r.termination[0] == 'a' || r.termination[0] == 'A') ||
          !(r.termination[1] == 't' || r.termination[1] == 'T'));
  }
  std::string rest;
  for (const std::string& t : hvsvpage::replyTokens(source.data, &rest)) {
    check(!t.empty());
    check(t.find_first_of("\r\n ") == std::string::npos);
  }
  check(rest.find_first_of("\r\n ") == std::string::npos);
  return 0;
}
