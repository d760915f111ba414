// The process's time zone for one scope: TZ set and the C library told (tzset); the previous zone back at
// the end of the scope.
#pragma once
#include <optional>
#include <string>

namespace hvtest {
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  // Another zone within the same scope.
  void set(const char* tz);

 private:
  std::optional<std::string> saved_;
};
}  // namespace hvtest
