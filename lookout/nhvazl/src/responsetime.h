// Response times of the watched servers, averaged per period and published as server statistics
// "ResponseTime.from.<this server>.to.<watched server>" with a sample in the statistics database.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class ResponseTimeAverage {
 public:
  static constexpr std::int32_t kNoSample = -2;
  static constexpr std::int32_t kMissingResponse = -1;

  // The missing-response value marks a failed poll; any other value is a time in milliseconds.
  void Add(std::int32_t value);
  // The period's mean; kNoSample without a sample, kMissingResponse once one poll failed.
  double GetAverage();
  void Reset();
  std::uint32_t Count() const { return count_; }

 private:
  double average_ = 0;
  double sum_ = 0;
  std::uint32_t count_ = 0;
  bool failed_ = false;
};

class ResponseTimeLogger {
 public:
  static constexpr std::int32_t kNoSample = ResponseTimeAverage::kNoSample;
  static constexpr std::int32_t kMissingResponse = ResponseTimeAverage::kMissingResponse;

  void AddResponseTime(const std::string& server, std::int32_t value);
  // Publishes and stores every entry's average and starts a new period; 1 when every entry was handled (also
  // when there is none), 0 when a sample could not be stored. A database that cannot be opened throws.
  int WriteToDb(OQQuilloSession& session);
  void DeleteStatistics();
  void Clear();
  std::size_t GetCount() const;
  bool IsEmpty() const { return GetCount() == 0; }

  static std::string StatisticName(const std::string& own, const std::string& watched);
  // The facility the statistics are published under ("hvStats").
  static std::string Facility();

 private:
  mutable std::mutex lock_;
  std::map<std::string, ResponseTimeAverage> averages_;  // byte order of the names
};

// The one logger of the task.
ResponseTimeLogger& responseTimeLogger();
