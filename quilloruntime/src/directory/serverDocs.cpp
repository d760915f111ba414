// Server documents of the address books and the host names they hold.
#include "hvnrt/serverDocs.h"

#include <cstdio>
#include <string>
#include <vector>

#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

using hvnrt_text::nativeOf;
using hvnrt_text::platformOf;
using hvnrt_text::throwOnFailure;

namespace {
// Every server document, whatever the caller asked for: the name is compared afterwards, never put into the
// formula.
constexpr const char* kServerSelection = "SELECT Form = \"Server\"";

void printError(OQSTATUS status) {
  std::printf("Error: %s \n", hvnrt_text::statusText(status).c_str());
  std::fflush(stdout);
}

// Closes the document on every way out of a host name reader.
struct ClosedAfter {
  OQDocument& doc;
  ~ClosedAfter() {
    HV_GUARD_BEGIN
    if (doc.IsOpen()) doc.Close();
    HV_GUARD_END_NOTHROW
  }
};

// A host name read from the document opened for it; the document is closed on every way out, and a platform
// failure is printed and gives the empty name.
template <class Read>
std::string hostName(OQDocument& doc, Read read) {
  ClosedAfter closing{doc};
  try {
    if (!doc.IsOpen()) throwOnFailure(doc.Open());
    return read();
  } catch (OQSTATUS status) {
    printError(status);
    return "";
  }
}
}  // namespace

HVNRT_API std::int32_t GetServerDocument(OQQuilloSession& session, std::vector<std::string> addressBooks,
                                         OQDatabase& db, std::string server, OQDocument& doc) {
  HV_GUARD_BEGIN
  try {
    OQString canonical;
    throwOnFailure(session.CanonicalizeName(platformOf(server), canonical));
    for (const std::string& path : addressBooks) {
      throwOnFailure(session.GetDatabase(db, platformOf(path), OQString("")));
      throwOnFailure(db.Open());
      OQNoteArray found;
      throwOnFailure(db.Search(OQString(kServerSelection), found));
      for (DWORD i = 0; i < found.GetCount(); ++i) {
        static_cast<OQNote&>(doc) = found[i];
        throwOnFailure(doc.Open());
        // A stray document without a name is no match; it must not hide the servers after it.
        OQString name;
        bool same = doc.HasItem(OQString("ServerName")) &&
                    doc.GetItemText(OQString("ServerName"), name) == 0 &&
                    os::text::asciiEqual(name.str(), canonical.str());
        doc.Close();
        if (same) return 0;
      }
      db.Close();
    }
    return -1;
  } catch (OQSTATUS status) {
    printError(status);
    return -1;
  }
  HV_GUARD_END
}

HVNRT_API std::string GetHTTPHostName(OQDocument& doc) {
  HV_GUARD_BEGIN
  return hostName(doc, [&doc] {
    if (doc.HasItem(OQString("HTTP_BindToHostName"))) {
      OQString bind;
      throwOnFailure(doc.GetItemText(OQString("HTTP_BindToHostName"), bind));
      if (bind.str() != "0") {
        OQString host;
        throwOnFailure(doc.GetItemText(OQString("HTTP_HostName"), host));
        return nativeOf(host);
      }
    }
    return std::string("localhost");
  });
  HV_GUARD_END
}

HVNRT_API std::string GetSMTPHostName(OQDocument& doc) {
  HV_GUARD_BEGIN
  return hostName(doc, [&doc] {
    if (!doc.HasItem(OQString("SMTPFullHostDomain"))) return std::string("localhost");
    OQItem item;
    throwOnFailure(doc.GetItem(OQString("SMTPFullHostDomain"), item));
    OQString first;
    throwOnFailure(item.GetFirstText(first));
    return nativeOf(first);
  });
  HV_GUARD_END
}
