// HVAclChanger: adds or changes one access-list entry of a local database and saves the list.
#include "hvnrt/hvaclchanger.h"

#include <cstdio>

#include "hvnrt/IQuilloDb.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"

namespace {
using hvnrt_text::throwOnFailure;

struct EntryRequest {
  OQString name;
  OQString canonical;  // the form the access list stores names in
  OQACLLEVEL level = OQACL_NOACCESS;
  OQACLUSERTYPE type = OQACL_UNKNOWN;
  OQACL acl;
};

// The caller reads progress as it happens, so every piece is flushed at once.
void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// A native text as the object interface takes it; null is empty.
OQString platformText(const char* native) {
  return hvnrt_text::platformOf(native ? native : "");
}

// Runs one step of the change; its failure leaves as HVException under the step's name, with the platform's
// status and text where the step may pass them on, else -1 and "Unknown".
template <class Work>
void inStep(const char* step, bool passStatus, Work&& work) {
  try {
    work();
  } catch (OQSTATUS status) {
    HV_LOG_EXCEPTION();
    if (!passStatus) throw HVException(step, -1, "Unknown");
    throw HVException(step, static_cast<std::int32_t>(status), hvnrt_text::statusText(status));
  } catch (...) {
    HV_LOG_EXCEPTION();
    throw HVException(step, -1, "Unknown");
  }
}

void GetCorrectACLEntry(EntryRequest& request, const char* name, OQACLLEVEL level, OQACLUSERTYPE type) {
  inStep("GetCorrectACLEntry", false, [&] {
    request.name = platformText(name);
    request.level = level;
    request.type = type;
  });
}

void AddACLEntry(EntryRequest& request) {
  inStep("AddACLEntry", true, [&] {
    OQACLEntry entry;
    throwOnFailure(request.acl.CreateEntry(request.name, request.level, &entry));
    throwOnFailure(entry.SetUserType(request.type));
    throwOnFailure(request.acl.Save());
  });
}

void ChangeACLEntry(EntryRequest& request) {
  inStep("ChangeACLEntry", true, [&] {
    OQACLEntry entry;
    throwOnFailure(request.acl.GetEntry(request.name, entry));
    throwOnFailure(entry.SetAccessLevel(request.level));
    throwOnFailure(entry.SetUserType(request.type));
    throwOnFailure(request.acl.Save());
  });
}
}  // namespace

HVNRT_API std::uint32_t HVAclChanger(OQQuilloSession& session, const char* dbPath, const char* entryName,
                                     OQACLUSERTYPE userType, OQACLLEVEL level) {
  HV_GUARD_BEGIN
  try {
    say("\n\nWorking");
    say(".");
    EntryRequest request;
    GetCorrectACLEntry(request, entryName, level, userType);
    say(".");
    OQDatabase db;
    throwOnFailure(session.GetDatabase(db, platformText(dbPath), OQString("")));
    say(".");
    throwOnFailure(db.Open());
    say(".");
    throwOnFailure(db.GetACL(request.acl));
    say(".");
    OQACLEntryArray entries;
    throwOnFailure(request.acl.GetEntries(OQACL_NOACCESS, entries));
    say(".");
    // The list stores canonical names: an abbreviated name of an existing entry must find it, or the
    // entry would be added a second time, which the list refuses.
    // A name without a canonical form (the empty one) is compared as given.
    try {
      if (session.CanonicalizeName(request.name, request.canonical) != 0) request.canonical = request.name;
    } catch (OQSTATUS) {
      request.canonical = request.name;
    }
    bool found = false;
    for (DWORD i = 0; i < entries.GetCount() && !found; ++i) {
      say(".");
      OQString name;
      throwOnFailure(entries[i].GetName(name));
      found = OQStringCompare(name, request.name, 0) == 0 || OQStringCompare(name, request.canonical, 0) == 0;
    }
    say(".\n");
    if (found)
      ChangeACLEntry(request);
    else
      AddACLEntry(request);
    say("\nACL Changed successfully\n");
    if (db.IsOpen()) throwOnFailure(db.Close());
    return 0;
  } catch (OQSTATUS status) {
    // The database object releases its handle on the way out.
    return status;
  }
  HV_GUARD_END
}
