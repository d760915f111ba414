// Which documents of one database that a formula selects changed since the last look. The database stays
// open between searches, so a look costs one search of the changes alone; a file put in the place of the one
// searched before is noticed (its identity differs) and searched whole again.
#pragma once
#include <quillo/ocppq801.h>
#include <quillo/qhandles.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hvinfo {

// What one search found.
struct SearchChanges {
  // The selected documents changed since the previous search; every selected document when `whole`.
  std::vector<QNOTEID> modified;
  // The notes changed since the previous search that the formula does not select: deleted, changed out of
  // the selection, or of another class searched.
  std::vector<QNOTEID> removed;
  // The search covered the whole database: the first one, or the first on another file at the path.
  bool whole = false;
  // `all` lists every selected document (after a whole search, and at least hourly): whatever else a
  // caller holds has left the selection, also where no deletion stub tells of it any more.
  bool listed = false;
  std::vector<QNOTEID> all;
};

// The identity of the file an open database reads, to tell whether the file at its path is still that one
// (a database deleted and made anew, or another file moved there, is another). Another server's database has
// none: it counts as unchanged.
class OpenFile {
 public:
  // Takes the file that the open handle reads.
  void Take(QDBHANDLE db);
  // Whether the file at the path of the one taken is still it (true when none was taken).
  bool StillAtPath() const;
  // Whether both were taken from the same file (true when either has no identity).
  bool Same(const OpenFile& other) const;

 private:
  std::string file_;
  std::uint64_t device_ = 0, inode_ = 0;
  bool known_ = false;
};

class HVSearch {
 public:
  // server empty: the local server. classMask: the notes searched, documents unless given; a note of
  // another class is never selected, so its changes come as removed.
  HVSearch(OQQuilloSession& session, const std::string& server, const std::string& path,
           const std::string& formula, std::uint16_t classMask = QNOTE_CLASS_DOCUMENT);
  ~HVSearch();
  HVSearch(const HVSearch&) = delete;
  HVSearch& operator=(const HVSearch&) = delete;

  // 0, or the platform status that ended the search (the database is then closed and `out` says nothing).
  OQSTATUS getModifiedDocList(SearchChanges& out);
  // The next search covers the same period again.
  void RestoreSearchTime();
  void CloseDatabase();
  // The database as the last search left it open (0 when it is not): for reading what it found.
  QDBHANDLE handle() const { return database_.IsOpen() ? database_.GetHandle() : 0; }
  OQDatabase& database() { return database_; }
  const std::string& path() const { return path_; }

 private:
  // Opens the database unless it is open on the file that is at its path now; another file than the one
  // searched before starts the window over.
  void openCurrentFile();

  OQQuilloSession& session_;
  OQDatabase database_;
  std::string path_, server_, formula_;
  std::uint16_t classMask_;
  OpenFile file_;               // the file last opened
  quillo::MemHandle compiled_;  // the formula, compiled at the first search
  OQDatetime last_, current_;   // unset until a search was made
  std::uint64_t listedAt_ = 0;  // steady milliseconds of the last search that listed every document
};

}  // namespace hvinfo
