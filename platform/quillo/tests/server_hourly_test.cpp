// The hourly task lists of a server, against a clock the test sets.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>

#include "server/hourly.h"

namespace {

// Unix seconds of a local wall-clock time (a date far from any daylight-saving change).
std::int64_t local(int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 1;  // February
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

class HourlyTasksTest : public ::testing::Test {
 protected:
  std::int64_t now_ = local(10, 10, 30, 0);
  std::map<std::string, std::string> settings_{
      {"ServerTasksAt10", "early"}, {"ServerTasksAt11", "hvagent, HVINFO"}, {"ServerTasksAt24", "nightly"}};
  quillo::server::HourlyTasks hourly_{[this] { return now_; },
                                      [this](std::string_view name) -> std::optional<std::string> {
                                        auto it = settings_.find(std::string(name));
                                        if (it == settings_.end()) return std::nullopt;
                                        return it->second;
                                      }};
};

TEST_F(HourlyTasksTest, AListStartsOnceWhenTheClockEntersItsHour) {
  hourly_.start();
  EXPECT_EQ(hourly_.due(), "");  // the hour the server started in is not loaded late
  now_ = local(10, 10, 59, 59);
  EXPECT_EQ(hourly_.due(), "");
  now_ = local(10, 11, 0, 0);
  EXPECT_EQ(hourly_.due(), "hvagent, HVINFO");
  EXPECT_EQ(hourly_.due(), "");
  now_ = local(10, 11, 30, 0);
  EXPECT_EQ(hourly_.due(), "");
  now_ = local(10, 11, 59, 59);
  EXPECT_EQ(hourly_.due(), "");
  now_ = local(10, 12, 0, 1);
  EXPECT_EQ(hourly_.due(), "");  // no list for noon
}

TEST_F(HourlyTasksTest, MidnightIsHour24AndListsAreReadWhenTheirHourComes) {
  now_ = local(10, 23, 59, 58);
  hourly_.start();
  settings_["ServerTasksAt24"] = "compact";  // changed while the server runs
  now_ = local(11, 0, 0, 0);
  EXPECT_EQ(hourly_.due(), "compact");
  EXPECT_EQ(hourly_.due(), "");
  now_ = local(11, 10, 0, 0);  // hours skipped by a clock jump: only the hour reached loads
  EXPECT_EQ(hourly_.due(), "early");
}

}  // namespace
