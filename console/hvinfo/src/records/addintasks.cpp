/*
 * Fetches the add-in task names once and answers lookups from that copy in memory, so a lookup
 * before a successful load finds nothing.
 */
#include "records/addintasks.h"

#include <cctype>
#include <memory>
#include <new>

#include "hvnrt/hvpmstat.h"
#include "hvrt/hvfunc.h"
#include "os/text.h"

namespace hvinfo {

std::int32_t AddinTaskNames::load(OQQuilloSession& session, std::vector<std::string>& errors) {
  if (loaded_) return 0;
  std::unique_ptr<CHvpmstat> store;
  try {
    store = std::make_unique<CHvpmstat>(session);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // The store fills a local list, so a failing call leaves names_ and loaded_ as they were and the
  // next load tries again.
  std::vector<std::string> names;
  const std::int32_t code = store->getAddinTaskNames(names, errors);
  if (code != 0) return code;
  names_ = std::move(names);
  loaded_ = true;
  return 0;
}

bool AddinTaskNames::isAddinTask(const std::string& name, bool stripPrefix) const {
  // The cut precedes the prefix test: with stripPrefix at most 62 characters are compared.
  std::string copy = name.substr(0, 63);
  if (stripPrefix) {
    // The program letter of add-in tasks: "a" on the one architecture that had its own, "n" elsewhere.
    const char letter = GetOSPlatform() == 2 ? 'a' : 'n';
    if (copy.empty() || std::tolower(static_cast<unsigned char>(copy[0])) != letter) return false;
    copy.erase(0, 1);
  }
  for (const std::string& task : names_)
    if (os::text::iequal(task, copy)) return true;
  return false;
}

}  // namespace hvinfo
