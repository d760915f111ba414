// statefile: the state file of a data directory (<data>/.qserver/state.db), shared by every process that
// works on that data directory, and the one owner of its tables: statistics, status lines, tasks. Created on
// first use.
#pragma once
#include <quillo/qtypes.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/private.h"

namespace quillo::admin {

std::string stateDirectory();

struct StatRow {
  std::string facility, name;
  uint16_t type = 0;
  std::vector<uint8_t> value;  // as StatUpdate stored it
};

struct StatusRow {
  int64_t id = 0;
  uint32_t pid = 0;
  std::string task;
  std::string text;
};

// A connection to the state file of the current data directory, lent for the life of this object from the
// process's pool: connections stay open between uses (a forked child opens its own, never its parent's, and
// a file replaced on disk is opened anew). Writes of the process's threads go through one writer, grouped
// into one transaction per burst. Every call on a file that did not open does nothing (or finds nothing).
class StateFile {
 public:
  StateFile();
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;
  explicit operator bool() const { return conn_ != nullptr; }

  // Statistics, ordered by facility and name, read in one snapshot.
  std::vector<StatRow> stats();
  // Sets a statistic's type and value; a missing one is added when `create`, else it is QERR_ITEM_NOT_FOUND.
  QSTATUS putStat(std::string_view facility, std::string_view name, uint16_t type,
                  const std::vector<uint8_t>& value, bool create, int64_t updatedMs);
  void deleteStat(std::string_view facility, std::string_view name);

  // Status lines belong to a process: only the calls naming their pid change them. The first line of a
  // process is its default one.
  QHANDLE addStatusLine(int64_t pid, std::string_view task);  // 0 on failure
  void setStatusText(QHANDLE line, int64_t pid, std::string_view text);
  QHANDLE defaultStatusLine(int64_t pid);  // 0 when the process has none
  // Makes `line` the process's default; false when it is not a line of that process.
  bool makeDefault(QHANDLE line, int64_t pid);
  void deleteStatusLine(QHANDLE line, int64_t pid);
  void deleteStatusLines(int64_t pid);   // every line of the process
  std::vector<StatusRow> statusLines();  // in creation order

  void recordTask(uint32_t pid, const std::string& name, const std::string& program, int64_t started);
  // The task row and every status line of the process.
  void forgetProcess(int64_t pid);
  // Every row of every table, in one transaction.
  void reset();

  struct Conn;

 private:
  // Runs `write` in the process's next burst of writes to this file.
  QSTATUS write(const std::function<QSTATUS(Conn&)>& fn);
  std::unique_ptr<Conn> conn_;
};

// The server's view: a fresh state file when it starts; status lines of live processes only (rows of
// processes that no longer exist are removed first).
QUILLO_PRIVATE void resetState();
QUILLO_PRIVATE void recordTask(uint32_t pid, const std::string& name, const std::string& program,
                               int64_t started);
QUILLO_PRIVATE void forgetProcess(uint32_t pid);
QUILLO_PRIVATE std::vector<StatusRow> liveStatusLines();

}  // namespace quillo::admin
