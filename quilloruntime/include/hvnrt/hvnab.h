// The local address books: an owning list of their database objects, the items of a server's document, and
// searches of one view of every book.
#pragma once
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hvnrt/export.h"

// An owning list of database objects: each is created on the heap by whoever adds it and destroyed with the
// list, last first.
class HVNRT_API OQDbList {
 public:
  OQDbList();
  ~OQDbList();
  OQDbList(const OQDbList&) = delete;
  OQDbList& operator=(const OQDbList&) = delete;
  void push_back(OQDatabase* db);
  OQDatabase& operator[](std::uint32_t index);
  std::uint32_t GetCount() const;

 private:
  std::vector<OQDatabase*> m_dbs;
};

// Appends one unopened database object per address book of server (empty: the local server); 0 or the error
// number of the platform's list.
HVNRT_API std::uint32_t hvGetAddressBooks(OQQuilloSession& session, OQDbList& list, const OQString& server);

// The first text of an item of a server's document, looked up in the view "$ServersLookup" of each local
// address book in turn; 1 when found.
HVNRT_API std::int32_t hvGetTextItemFromServerDoc(OQQuilloSession& session, const std::string& server,
                                                  const OQString& item, OQString& value);
// The "ServerName" of a server's document; full is left alone when none is found.
HVNRT_API std::int32_t hvLookupFullServerName(OQQuilloSession& session, const std::string& server,
                                              std::string& full);

// Searches one view of every local address book for a key and hands what was found to processSelection.
class HVNRT_API hvProcessNABView {
 public:
  hvProcessNABView() = default;
  hvProcessNABView(const hvProcessNABView&) = default;
  hvProcessNABView& operator=(const hvProcessNABView&) = default;
  virtual ~hvProcessNABView() = default;
  virtual bool processSelection(OQQuilloSession& session, OQVFNavigator& found, OQViewFolder& view) = 0;
  bool processView(OQQuilloSession& session, const std::string& viewName, const std::string& key,
                   const OQVFFindOptions* options);
};

// Hands every document below the found category to processChildEntry.
class HVNRT_API hvProcessNABViewChildren : public hvProcessNABView {
 public:
  bool processSelection(OQQuilloSession& session, OQVFNavigator& found, OQViewFolder& view) override;
  virtual bool processChildEntry(OQQuilloSession& session, OQVFEntry& entry) = 0;
};

// Collects the servers of a cluster from the view "$Clusters".
class HVNRT_API hvProcessNABViewCluster : public hvProcessNABViewChildren {
 public:
  bool processChildEntry(OQQuilloSession& session, OQVFEntry& entry) override;
  bool processView(OQQuilloSession& session, const std::string& cluster);
  void getServerNames(std::vector<std::string>& out) const;

 private:
  std::vector<std::string> m_serverNames;
};
