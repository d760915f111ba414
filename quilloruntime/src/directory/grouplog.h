// The group-lookup log: one time-stamped line per message, appended under a mutex so that lookups of several
// threads write whole lines. Only the name matching writes to it; nothing here is exported.
#pragma once
#include <cstdint>
#include <string>

// Builds the log's path (dir from the "Logs Directory" setting, base, the partition when there is one,
// ".log") into path (512 bytes) and keeps it; level -1 reads "Log Group Lookups" (written back as 0 when
// missing). Creates the log mutex. 1 when the logs directory setting was read, else 0.
int GroupLogInit(char* path, const char* base, std::int32_t level);
// One line when level is not above the log's level; always 1.
int GroupLogWrite(std::int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line whatever the level; always 1.
int GroupLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void GroupLogTerm();

namespace grouplog_detail {
// dir + "/" (none after an empty dir or one that ends in "/") + base + partition (when not 0) + ".log". An
// empty directory leaves a bare file name, so the log goes to the working directory rather than "/".
inline std::string fileName(const std::string& dir, const std::string& base, int partition) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += base;
  if (partition != 0) path += std::to_string(partition);
  return path + ".log";
}
}  // namespace grouplog_detail
