// Lists for the remote console: the database paths of a server, the views of one database, and the groups of
// the local address books.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hvnrt/export.h"

// Plain byte order, letter case counting: "B.qsf" sorts before "a.qsf".
struct HVNRT_API FileDirCompare {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Collects one list, sorted and without duplicates, before it is handed out; the values are always null.
typedef std::map<std::string, char*, FileDirCompare> hvNameMap;

class HVNRT_API hvDbUtil {
 public:
  // server: null or empty for the local server; at most 255 characters are kept.
  hvDbUtil(OQQuilloSession& session, const char* server);

  // Every database of the server: paths without a directory first, then the others, each group in byte
  // order. 0, or 1 with two texts put in front of errors when the platform fails.
  std::int32_t getDatabaseList(std::vector<std::string>& paths, std::vector<std::string>& errors);
  // The names of the views of one database in the platform's order. 0, or 2 with two texts put in front of
  // errors when the database or its views cannot be read.
  std::int32_t getViewList(std::string path, std::vector<std::string>& names,
                           std::vector<std::string>& errors);
  // The groups of every local address book, sorted and each once; names is left alone on a failure.
  std::int32_t getGroupList(std::vector<std::string>& names, std::vector<std::string>& errors);

 private:
  friend struct hvDbUtilProbe;  // lets the tests see the server name kept

  std::int32_t processAllNABs(std::vector<std::string>& errors, hvNameMap& names);
  std::int32_t BuildGroupList(OQDatabase& book, std::vector<std::string>& errors, hvNameMap& names);

  OQQuilloSession& m_session;
  std::string m_server;
};
