// HVAclChanger: adds or changes one access-list entry of a local database and saves the list.
#include "hvnrt/hvaclchanger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hvnrt/IQuilloDb.h"
#include "hvnrt/hvquillo.h"
#include "hvrt/hvlogs.h"

namespace {
// Builds a request from the caller's native texts, opens the database, loads its access list and
// scans it for the name, then changes the matching entry or adds a new one. The request carries
// the loaded list, so both writers work on the list that was scanned. A platform status from
// opening or scanning is returned to the caller, while a failure in building the request or in
// writing the entry is thrown as an HVException.
struct EntryRequest {
  OQString name;
  OQACLLEVEL level = OQACL_NOACCESS;
  OQACLUSERTYPE type = OQACL_UNKNOWN;
  OQACL acl;
};

// The caller reads progress as it happens, so every piece is flushed at once.
void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The object interface throws failures only when throw-all is on; this makes both modes alike.
void check(OQSTATUS status) {
  if (status != 0) throw status;
}

OQString platformText(const char* native) {
  // Null counts as empty text. The cap of 32767 bytes keeps the doubled buffer, 2 * 32767 + 1 =
  // 65535 bytes, within the 16-bit size passed to the translation.
  const std::size_t n = std::min<std::size_t>(native ? std::strlen(native) : 0, 0x7FFF);
  std::vector<char> buf(2 * n + 1, '\0');
  const std::uint16_t len = n ? hvOSTranslate(OS_TRANSLATE_NATIVE_TO_QUILLO, native, std::uint16_t(n),
                                              buf.data(), std::uint16_t(buf.size()))
                              : 0;
  return OQString(buf.data(), len);
}

HVException platformFailure(const char* step, OQSTATUS status) {
  // Starts as an empty string, so the exception gets a terminated text even when no message is
  // written.
  char text[512] = "";
  OQGetErrorMessageText(status, text, sizeof text, 0);
  return HVException(step, static_cast<std::int32_t>(status), text);
}

void GetCorrectACLEntry(EntryRequest& request, const char* name, OQACLLEVEL level, OQACLUSERTYPE type) {
  try {
    request.name = platformText(name);
    request.level = level;
    request.type = type;
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw HVException("GetCorrectACLEntry", -1, "Unknown");
  }
}

void AddACLEntry(EntryRequest& request) {
  try {
    OQACLEntry entry;
    check(request.acl.CreateEntry(request.name, request.level, &entry));
    check(entry.SetUserType(request.type));
    check(request.acl.Save());
  } catch (OQSTATUS status) {
    HV_LOG_EXCEPTION();
    throw platformFailure("AddACLEntry", status);
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw HVException("AddACLEntry", -1, "Unknown");
  }
}

void ChangeACLEntry(EntryRequest& request) {
  try {
    OQACLEntry entry;
    check(request.acl.GetEntry(request.name, entry));
    check(entry.SetAccessLevel(request.level));
    check(entry.SetUserType(request.type));
    // One save carries both the level and the user type, so it has to follow both setters.
    check(request.acl.Save());
  } catch (OQSTATUS status) {
    HV_LOG_EXCEPTION();
    throw platformFailure("ChangeACLEntry", status);
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw HVException("ChangeACLEntry", -1, "Unknown");
  }
}
}  // namespace

HVNRT_API std::uint32_t HVAclChanger(OQQuilloSession& session, const char* dbPath, const char* entryName,
                                     OQACLUSERTYPE userType, OQACLLEVEL level) {
  try {
    // The inner handler turns a thrown status into the return value. Other exceptions, such as the
    // HVException of the helpers, skip it and reach the outer handler, which logs and rethrows.
    try {
      say("\n\nWorking");
      say(".");
      EntryRequest request;
      GetCorrectACLEntry(request, entryName, level, userType);
      say(".");
      OQDatabase db;
      check(session.GetDatabase(db, platformText(dbPath), OQString("")));
      say(".");
      check(db.Open());
      say(".");
      check(db.GetACL(request.acl));
      say(".");
      OQACLEntryArray entries;
      check(request.acl.GetEntries(OQACL_NOACCESS, entries));
      say(".");
      bool found = false;
      for (DWORD i = 0; i < entries.GetCount() && !found; ++i) {
        say(".");
        OQString name;
        check(entries[i].GetName(name));
        found = OQStringCompare(name, request.name, 0) == 0;
      }
      say(".\n");
      if (found)
        ChangeACLEntry(request);
      else
        AddACLEntry(request);
      say("\nACL Changed successfully\n");
      // The list is already saved here, so a status returned because of Close does not mean that
      // the change was lost.
      if (db.IsOpen()) check(db.Close());
      return 0;
    } catch (OQSTATUS status) {
      // The database object releases its handle on the way out.
      return status;
    }
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw;
  }
}
