// What setup asks of the groupware side of the machine: the server's name and name forms, the platform's
// version, whether the server runs, the servers of the domain, and the removal of one suite setting.
#include <quillo/nquillo.h>
#include <quillo/qhandles.h>
#include <quillo/qnames.h>
#include <quillo/qnet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "hvnsetup/setupcore.h"
#include "hvrt/killpc.h"
#include "os/reg.h"
#include "os/text.h"
#include "os/ui.h"

using namespace hvnsetup;
using quillo::DbHandle;
using quillo::MemHandle;
using quillo::NoteHandle;

namespace {

// These three codes are returned to callers in the same int as other results, so they must stay
// distinct from the 0 and 1 of IsQuillo41.
constexpr int kNoIdName = 101;
constexpr int kNoAnswer = 102;
constexpr int kNoAddressBook = 100;
constexpr std::size_t kServerNameMax = 511;

// The platform id name in abbreviated form into `out` (256 bytes); the status of reading the name.
QSTATUS idName(char* out) {
  char name[256] = "";
  // On failure the function returns before out is written, so a caller that needs a defined text
  // must blank it itself, as GetQuilloUserName does.
  QSTATUS st = SECKFMUserInfo(SECKFM_USERINFO_NAME, name, nullptr);
  if (st) return st;
  DNAbbreviate(0, nullptr, name, out, 256, nullptr);
  return 0;
}

// The abbreviated members of the "LocalDomainServers" groups of the address book.
QSTATUS domainServers(QDBHANDLE book, std::set<std::string>& servers, int& result) {
  // Searches for notes with a Members field, then keeps the groups with the right name. On
  // failure, result receives the code that CallGetServerList hands on, while the return value just
  // tells it to stop.
  MemHandle table, formula;
  if (QSTATUS st = IDCreateTable(4, table.put())) {
    result = QERR(st);
    return st;
  }
  static const char kFormula[] = "@IsAvailable(Members)";
  if (QSTATUS st = QSFFormulaCompile(nullptr, 0, kFormula, sizeof kFormula - 1, formula.put(), nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr)) {
    result = QERR(st);
    return st;
  }
  // insertSelected needs the address of a handle, so a plain copy is passed while table remains
  // the owner.
  QHANDLE t = table.get();
  if (QSTATUS st = QSFSearch(book, formula.get(), nullptr, 0, 0, nullptr, insertSelected, &t, nullptr)) {
    result = QERR(st);
    return st;
  }
  std::string text(10001, '\0');
  QNOTEID id = 0;
  for (QBOOL more = qcIdTableNext(t, 1, &id); more; more = qcIdTableNext(t, 0, &id)) {
    NoteHandle note;
    if (QSTATUS st = QSFNoteOpen(book, id, 0, note.put())) {
      result = st;
      return st;
    }
    std::uint16_t n =
        QSFItemGetText(note.get(), "ListName", text.data(), static_cast<std::uint16_t>(text.size()));
    // The comparison is exact, including case. The buffer is reused for the members next, so the
    // name has to be checked first.
    if (std::string(text.data(), n) != "LocalDomainServers") continue;
    n = QSFItemGetText(note.get(), "Members", text.data(), static_cast<std::uint16_t>(text.size()));
    // "A/Org; B/Org" splits into "A/Org" and " B/Org", and the one leading space is removed. The
    // set then drops servers listed in more than one group.
    for (std::string entry : os::text::split(std::string_view(text.data(), n), ';')) {
      if (!entry.empty() && entry[0] == ' ') entry.erase(0, 1);
      char abbreviated[kServerNameMax + 1] = "";
      DNAbbreviate(0, nullptr, entry.c_str(), abbreviated, sizeof abbreviated, nullptr);
      servers.insert(abbreviated);
    }
  }
  return 0;
}

}  // namespace

// Returns the code of the first range whose upper end is not below the build, so the rows must
// stay in ascending order. Build 100 is above 93 and within 118, giving 30; 150 falls in the row
// ending at 160, giving 0; 173 is past the last row, giving 60.
int QuilloVersionOfBuild(std::uint16_t build) {
  struct Range {
    std::uint16_t last;
    int code;
  };
  static constexpr Range kRanges[] = {{0, 0},    {81, 10},  {93, 20}, {118, 30}, {138, 40},
                                      {146, 45}, {147, 46}, {160, 0}, {172, 50}};
  for (const Range& r : kRanges)
    if (build <= r.last) return r.code;
  return 60;
}

// Any failure to read the name becomes 101, whatever the status was. The buffer must hold 256
// bytes.
int GetServerName(const char*, char* out) {
  return guarded<int>(kNoIdName, [&] { return idName(out) ? kNoIdName : 0; });
}

// Reads the same name as GetServerName but returns the library's error code. The buffer is blanked
// before the call and again on failure, so no earlier or partial name remains in it.
int GetQuilloUserName(const char*, char* out) {
  return guarded<int>(-1, [&] {
    if (out) out[0] = 0;
    QSTATUS st = idName(out);
    if (st && out) out[0] = 0;
    return static_cast<int>(QERR(st));
  });
}

// The output buffer must hold 256 bytes, as that size is passed on and the caller's is not known.
// The same holds for ExpandQuilloName.
int AbbrevQuilloName(const char*, const char* name, char* out) {
  return guarded<int>(
      -1, [&] { return static_cast<int>(QERR(DNAbbreviate(0, nullptr, orEmpty(name), out, 256, nullptr))); });
}

int ExpandQuilloName(const char*, const char* name, char* out) {
  return guarded<int>(-1, [&] {
    return static_cast<int>(QERR(DNCanonicalize(0, nullptr, orEmpty(name), out, 256, nullptr)));
  });
}

// An unopened database and an unreadable build number both give 0, the same value that some build
// ranges map to, so 0 means that no version is known.
int GetQuilloVersion(const char*) {
  return guarded<int>(0, [&] {
    DbHandle server;
    if (QSFDbOpen("", server.put())) return 0;
    std::uint16_t build = 0;
    if (qcDbBuildNumber(server.get(), &build)) build = 0;
    return QuilloVersionOfBuild(build);
  });
}

// Besides 1 and 0 this can return 101 (no id name) or 102 (no answer from the server), so callers
// must compare with 1 instead of testing for nonzero. Version 143 gives 1 and 144 gives 0.
int IsQuillo41(void) {
  return guarded<int>(kNoAnswer, [&] {
    char name[256] = "";
    if (idName(name)) return kNoIdName;
    std::uint16_t version = 0;
    if (QSFGetServerLatency(name, 0, nullptr, nullptr, &version)) return kNoAnswer;
    return version < 144 ? 1 : 0;
  });
}

int IsServerRunning(void) {
  return guarded<int>(-1, [&] {
    std::uintptr_t pid = 0;
    // Only the low 16 bits of the result decide, so 0x10000 would count as not running. The
    // process id itself is discarded.
    return (GetAppPID("qserver", &pid) & 0xFFFF) ? 1 : 0;
  });
}

int CallGetServerList(const char*, const char* outputPath) {
  return guarded<int>(-1, [&] {
    DbHandle book;
    if (QSFDbOpen("names.qsf", book.put())) return kNoAddressBook;
    std::set<std::string> servers;  // byte order: upper case before lower case
    int result = 0;
    // This returns before the output file is opened, so a failed search leaves an earlier list
    // untouched.
    if (domainServers(book.get(), servers, result)) return result;
    std::ofstream out(orEmpty(outputPath), std::ios::trunc);
    for (const std::string& s : servers) out << s << '\n';
    // Closing before the test flushes the buffered lines, so a write that fails at that point is
    // noticed too.
    out.close();
    if (!out) return errno ? errno : 1;
    return 0;
  });
}

int DelParam(const char* valueName, const char* section, const char* component) {
  return guarded<int>(-1, [&]() -> int {
    // The component comes before the section in the key path, although the parameters are the
    // other way round: section "S" and component "C" give a path ending in "\C\S". Null or empty
    // parts are skipped without leaving a double backslash.
    std::string path = "Software\\Tarnwell\\Halvern";
    for (const char* part : {component, section})
      if (part && *part) path += std::string("\\") + part;
    const std::string text = "Key: " + path + "\\" + orEmpty(valueName);
    // logged by the layer; nobody to answer in an unattended setup reads as Ok
    os::ui::messageBox(text, "Branch Location", os::ui::Buttons::Ok, os::ui::Icon::Information,
                       os::ui::Answer::Ok);
    os::reg::Key key;
    if (os::Result r = os::reg::Key::open(os::reg::Root::LocalMachine, path, os::reg::AllAccess, key))
      return static_cast<int>(r);
    const os::Result r = key.deleteValue(orEmpty(valueName));
    key.close();
    // A value that is already gone counts as removed and gives 0. A key that cannot be opened was
    // returned above as an error.
    return r == os::err::kNotFound ? 0 : static_cast<int>(r);
  });
}
