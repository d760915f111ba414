// The local address books: their database objects, server documents and view searches.
#include "hvnrt/hvnab.h"
#include <quillo/qhandles.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"

OQDbList::OQDbList() = default;

// The list owns its databases and deletes them here, so references taken from it end with it.
OQDbList::~OQDbList() {
  HV_GUARD_BEGIN
  while (!m_dbs.empty()) {
    delete m_dbs.back();
    m_dbs.pop_back();
  }
  HV_GUARD_END_NOTHROW
}

// Ownership passes at the call: if the vector cannot grow, the unique_ptr deletes the database,
// and it lets go only once the pointer is stored.
void OQDbList::push_back(OQDatabase* db) {
  HV_GUARD_BEGIN
  std::unique_ptr<OQDatabase> owned(db);
  m_dbs.push_back(owned.get());
  owned.release();
  HV_GUARD_END
}

// An index at or past GetCount makes at() throw instead of giving a bad reference. The vector
// holds pointers, so earlier references survive later additions.
OQDatabase& OQDbList::operator[](std::uint32_t index) {
  HV_GUARD_BEGIN
  return *m_dbs.at(index);
  HV_GUARD_END
}

std::uint32_t OQDbList::GetCount() const {
  return static_cast<std::uint32_t>(m_dbs.size());
}

// Appends to the list without clearing it. A failed listing comes back as an error code, while a
// failed GetDatabase is thrown, so the lookups below both test the result and catch OQSTATUS.
HVNRT_API std::uint32_t hvGetAddressBooks(OQQuilloSession& session, OQDbList& list, const OQString& server) {
  HV_GUARD_BEGIN
  quillo::MemHandle block;
  std::uint16_t count = 0;
  std::uint32_t length = 0;
  QSTATUS st =
      qcAddressBookList(server.IsEmpty() ? nullptr : server.GetText(), 0, block.put(), &count, &length);
  if (st) return QERR(st);
  if (count == 0 || !block) return 0;
  const quillo::MemLock lock(block.get());
  const char* paths = lock.as<char>();
  if (!paths) return 0;
  // The paths lie one after another, each ended by a NUL. For "a.qsf" and "b.qsf" the length is 12
  // and the offset goes 0, 6, 12. Bounding strnlen by the bytes left keeps a missing NUL from
  // reading past the block.
  std::uint32_t offset = 0;
  for (std::uint16_t i = 0; i < count && offset < length; ++i) {
    std::size_t n = strnlen(paths + offset, length - offset);
    // The object interface takes the platform's own text, so the path is handed over as the list gives it.
    OQString path(std::string(paths + offset, n));
    offset += static_cast<std::uint32_t>(n) + 1;
    auto db = std::make_unique<OQDatabase>();
    OQSTATUS status = session.GetDatabase(*db, path, "");
    if (status) throw status;
    list.push_back(db.release());
  }
  return 0;
  HV_GUARD_END
}

// Gives 1 with the item's text from the first book where the whole lookup succeeds, else 0. A book
// whose view, document or item cannot be read counts as one that does not know the server.
HVNRT_API std::int32_t hvGetTextItemFromServerDoc(OQQuilloSession& session, const std::string& server,
                                                  const OQString& item, OQString& value) {
  HV_GUARD_BEGIN
  try {
    OQDbList books;
    if (hvGetAddressBooks(session, books, OQString("")) != 0) return 0;
    OQString key = hvnrt_text::platformOf(server);
    for (std::uint32_t i = 0; i < books.GetCount(); ++i) {
      OQDatabase& book = books[i];
      // Declared outside the inner try so that the closing steps after it can still reach them
      // when a step throws halfway.
      OQViewFolder view;
      OQDocument doc;
      try {
        hvnrt_text::throwOnStatus(book.Open());
        hvnrt_text::throwOnStatus(book.GetViewFolder("$ServersLookup", view));
        hvnrt_text::throwOnStatus(view.Open());
        OQVFNavigator found;
        // A key that is not there is a warning, not a failure.
        if (view.Find(key, found) == 0 && found.GetEntryCount() > 0) {
          OQVFEntry entry;
          hvnrt_text::throwOnStatus(found.GetEntry(0, entry));
          hvnrt_text::throwOnStatus(entry.GetDocument(doc));
          hvnrt_text::throwOnStatus(doc.Open());
          OQItem it;
          hvnrt_text::throwOnStatus(doc.GetItem(item, it));
          OQString text;
          hvnrt_text::throwOnStatus(it.GetFirstText(text));
          // Set only after every read has succeeded, so a failing book leaves no partial text with
          // the caller.
          value = text;
          doc.Close();
          view.Close();
          book.Close();
          return 1;
        }
      } catch (OQSTATUS) {
        // this book fails: the next one may know the server
      }
      // Reached both when the key was not found and when a step threw, so the document and view
      // may never have been opened.
      if (doc.IsOpen()) doc.Close();
      if (view.IsOpen()) view.Close();
      book.Close();
    }
  } catch (OQSTATUS) {
    return 0;
  }
  return 0;
  HV_GUARD_END
}

// On 0 the caller's string is left as it was.
HVNRT_API std::int32_t hvLookupFullServerName(OQQuilloSession& session, const std::string& server,
                                              std::string& full) {
  HV_GUARD_BEGIN
  OQString value;
  if (!hvGetTextItemFromServerDoc(session, server, OQString("ServerName"), value)) return 0;
  full = hvnrt_text::nativeOf(value);
  return 1;
  HV_GUARD_END
}

// Unlike the server document lookup, it does not stop at the first hit: each book with a match is
// handed to processSelection, so results can add up over several books. True means the books were
// gone through, not that anything was found, and processSelection's own result is not looked at.
bool hvProcessNABView::processView(OQQuilloSession& session, const std::string& viewName,
                                   const std::string& key, const OQVFFindOptions* options) {
  HV_GUARD_BEGIN
  try {
    OQDbList books;
    if (hvGetAddressBooks(session, books, OQString("")) != 0) return false;
    OQString platformKey = hvnrt_text::platformOf(key), platformView = hvnrt_text::platformOf(viewName);
    for (std::uint32_t i = 0; i < books.GetCount(); ++i) {
      OQDatabase& book = books[i];
      OQViewFolder view;
      try {
        hvnrt_text::throwOnStatus(book.Open());
        hvnrt_text::throwOnStatus(book.GetViewFolder(platformView, view));
        hvnrt_text::throwOnStatus(view.Open());
        OQVFNavigator found;
        if (view.Find(platformKey, found, options) == 0 && found.GetEntryCount() > 0)
          processSelection(session, found, view);
      } catch (OQSTATUS) {
        // go on with the next book
      }
      if (view.IsOpen()) view.Close();
      book.Close();
    }
  } catch (OQSTATUS) {
    return false;
  }
  return true;
  HV_GUARD_END
}

// The navigator goes unused because the descendants are asked of the view, which processView keeps
// open during this call.
bool hvProcessNABViewChildren::processSelection(OQQuilloSession& session, OQVFNavigator&,
                                                OQViewFolder& view) {
  HV_GUARD_BEGIN
  try {
    OQVFNavigator children;
    hvnrt_text::throwOnStatus(view.GetDescendants(1, children));
    for (DWORD i = 0; i < children.GetEntryCount(); ++i) {
      OQVFEntry entry;
      hvnrt_text::throwOnStatus(children.GetEntry(i, entry));
      // The result is ignored, so one unreadable child does not stop the others; a failing
      // GetEntry does end the walk with false.
      processChildEntry(session, entry);
    }
    return true;
  } catch (OQSTATUS) {
    return false;
  }
  HV_GUARD_END
}

bool hvProcessNABViewCluster::processChildEntry(OQQuilloSession&, OQVFEntry& entry) {
  HV_GUARD_BEGIN
  try {
    // An entry that is no main topic is passed over as a success.
    if (!entry.IsMainTopic()) return true;
    OQItem column;
    hvnrt_text::throwOnStatus(entry.GetColumnItem(1, column));
    OQString text;
    hvnrt_text::throwOnStatus(column.GetFirstText(text));
    // Names are kept in the order met and not checked for duplicates, so a server listed in two
    // books appears twice.
    m_serverNames.push_back(hvnrt_text::nativeOf(text));
    return true;
  } catch (OQSTATUS) {
    return false;
  }
  HV_GUARD_END
}

// Clearing first lets one object serve several clusters without mixing their names. The base walk
// then calls back through processSelection into processChildEntry, which fills the list.
bool hvProcessNABViewCluster::processView(OQQuilloSession& session, const std::string& cluster) {
  HV_GUARD_BEGIN
  m_serverNames.clear();
  OQVFFindOptions options;
  options.SetFlag(1, 0);
  return hvProcessNABView::processView(session, "$Clusters", cluster, &options);
  HV_GUARD_END
}

// Replaces the caller's vector with a copy of the names from the latest processView.
void hvProcessNABViewCluster::getServerNames(std::vector<std::string>& out) const {
  HV_GUARD_BEGIN
  out = m_serverNames;
  HV_GUARD_END
}
