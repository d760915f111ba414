// hvpage /m:text [/c:comm port] [/p:pager id] [/b:port speed] [/n:paging number] [/i:init string]
//        [/t:dial type]: hands one page to the paging server named by the paging settings. A switch with an
// empty value leaves its setting; words after the message that belong to no switch continue it.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "hvrt/hvmain.h"
#include "hvrt/hvpage.h"
#include "hvrt/hvparam.h"
#include "os/text.h"

namespace {
void usage() {
  std::puts(
      "usage: hvpage /m:message [/c:comm port] [/p:pager id] [/b:port speed] [/n:paging number]\n"
      "              [/i:init string] [/t:dial type]");
}

// A value handed on with its quotes (as a command line that keeps quoted runs whole gives it) loses them.
std::string unquoted(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (hvMainInit() != 0) std::printf("%s\n", getHVMainErrorMessage());
    PageRequest rq;
    std::memset(&rq, 0, sizeof rq);
    GetPagerParams(&rq);
    int attempts = 0;
    GetParamInt("Dial Attempts", &attempts, "Paging");
    os::text::copyPadded(rq.dialAttempts, attempts ? std::to_string(attempts) : std::string("~"));

    bool haveMessage = false;
    std::string message;
    bool inMessage = false;
    for (int i = 1; i < argc; ++i) {
      std::string_view a = argv[i] ? argv[i] : "";
      const bool isSwitch = a.size() >= 3 && a[0] == '/' && a[2] == ':';
      if (!isSwitch) {
        if (!inMessage) {
          usage();
          return 1;
        }
        message += " " + unquoted(a);
        continue;
      }
      inMessage = false;
      const char key = static_cast<char>(os::text::asciiLower(a.substr(1, 1))[0]);
      const std::string value = unquoted(a.substr(3));
      struct Slot {
        char key;
        char* field;
        std::size_t width;
      } const slots[] = {
          {'c', rq.commPort, sizeof rq.commPort},           {'p', rq.pagerId, sizeof rq.pagerId},
          {'b', rq.portSpeedText, sizeof rq.portSpeedText}, {'n', rq.pagingNumber, sizeof rq.pagingNumber},
          {'i', rq.initString, sizeof rq.initString},       {'t', rq.dialType, sizeof rq.dialType}};
      if (key == 'm') {
        haveMessage = true;
        inMessage = true;
        message = value;
        continue;
      }
      bool known = false;
      for (const Slot& s : slots)
        if (s.key == key) {
          known = true;
          if (!value.empty()) os::text::copyPadded(s.field, s.width, value);
        }
      if (!known) {
        usage();
        return 1;
      }
    }
    if (!haveMessage || message.empty()) {
      usage();
      return 1;
    }
    // The page length of the settings, else what the request's message holds.
    std::size_t limit =
        rq.maxPageLength >= 1 ? static_cast<std::size_t>(rq.maxPageLength) : sizeof rq.message - 1;
    if (message.size() > limit) message.resize(limit);
    os::text::copyPadded(rq.message, message);

    char error[kCallPagerErrorSize] = "";
    std::int32_t rc = CallPager(&rq, error);
    if (rc == 0) {
      std::printf("Page routed to %s.\n", rq.hostName);
    } else {
      std::printf("Paging failed (%d): %s\n", rc, error);
    }
    return rc;
  } catch (const HV_BAD_ALLOC&) {
    std::puts("hvpage: out of memory");
  } catch (...) {
    std::puts("hvpage: the page ended with an error; see hvexcept.log");
  }
  return 2;
}
