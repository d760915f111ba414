// hourly: the ServerTasksAt<n> lists. The server asks once a second; a list is due when the clock has entered
// hour n since the last ask (24 stands for midnight), so its tasks load once in their hour, and the hour the
// server starts in loads nothing. Clock and settings come in as functions so that tests can set the time.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillo::server {

class HourlyTasks {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds
  using Settings = std::function<std::optional<std::string>(std::string_view)>;

  HourlyTasks(Clock clock, Settings settings) : clock_(std::move(clock)), settings_(std::move(settings)) {}

  // The hour the server starts in counts as seen.
  void start() { lastHour_ = localHour(); }

  // The task list (comma-separated) of the hour entered since the last call; "" while the hour stays.
  std::string due() {
    const int hour = localHour();
    if (hour == lastHour_) return {};
    lastHour_ = hour;
    return settings_("ServerTasksAt" + std::to_string(hour == 0 ? 24 : hour)).value_or("");
  }

 private:
  int localHour() const {
    const std::time_t t = static_cast<std::time_t>(clock_());
    std::tm lt{};
    localtime_r(&t, &lt);
    return lt.tm_hour;
  }

  Clock clock_;
  Settings settings_;
  int lastHour_ = -1;
};

}  // namespace quillo::server
