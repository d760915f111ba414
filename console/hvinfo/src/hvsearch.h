// Which documents of one database that a formula selects changed since the last look: the first search
// returns every selected document as modified, each later one also the ids of all documents still selected.
#pragma once
#include <quillo/ocppq801.h>

#include <string>
#include <vector>

namespace hvinfo {

class HVSearch {
 public:
  // server empty: the local server.
  HVSearch(OQQuilloSession& session, const std::string& server, const std::string& path,
           const std::string& formula);
  ~HVSearch();
  HVSearch(const HVSearch&) = delete;
  HVSearch& operator=(const HVSearch&) = delete;

  // 0, or the platform status that ended the searches (the database is closed either way).
  OQSTATUS getModifiedDocList(std::vector<QNOTEID>& modified, std::vector<QNOTEID>& all);
  // The next search covers the same period again.
  void RestoreSearchTime();
  void CloseDatabase();
  // The last search listed every selected document too (all searches but the first).
  bool madeFullSearch() const { return fullSearch_; }
  const std::string& path() const { return path_; }

 private:
  OQQuilloSession& session_;
  OQDatabase database_;
  std::string path_, server_, formula_;
  OQDatetime last_, current_;  // unset until a search was made
  bool fullSearch_ = false;
};

}  // namespace hvinfo
