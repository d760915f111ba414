// The add-in task names of the statistic-definition database, which the "Process" performance object of the
// console lists as instances, also for a task that is not running, under the task's own name.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hvinfo {

class AddinTaskNames {
 public:
  // Reads the names once; later calls return 0 at once. 0, -1 when the store cannot be created, else the
  // store's code with its texts in errors (the names stay unread).
  std::int32_t load(OQQuilloSession& session, std::vector<std::string>& errors);
  bool loaded() const { return loaded_; }
  const std::vector<std::string>& names() const { return names_; }
  // True when name (its first 63 characters) equals one of the names without regard to case; with
  // stripPrefix the name must begin with the platform's program letter, which is not compared.
  bool isAddinTask(const std::string& name, bool stripPrefix) const;

 private:
  std::vector<std::string> names_;
  bool loaded_ = false;
};

}  // namespace hvinfo
