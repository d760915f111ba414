// The servers of every local address book for the remote console: abbreviated, sorted, each once.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hvnrt/export.h"
#include "hvnrt/hvDbUtil.h"

class HVNRT_API hvServerList {
 public:
  explicit hvServerList(OQQuilloSession& session);
  hvServerList(const hvServerList& other);
  hvServerList& operator=(const hvServerList&) = delete;
  virtual ~hvServerList();

  // The names found by this call and every earlier one on the object; names is left alone on a failure.
  std::int32_t GetServerList(std::vector<std::string>& names, std::vector<std::string>& errors);

 private:
  std::int32_t processAllNABs(std::vector<std::string>& errors);
  std::int32_t BuildServerList(OQDatabase& book, std::vector<std::string>& errors);
  void DeleteAll();

  OQQuilloSession& m_session;
  hvNameMap m_servers;
};
