// The Lookout's date and duration values: days since 30 December 1899 as a double (the fraction is the time
// of day), with a status. Maintenance windows and displayed times are computed with them.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

class CDateTimeSpan;

class CDateTime {
 public:
  enum Status { valid = 0, invalid = 1, null = 2 };

  CDateTime() = default;
  CDateTime(double value) : value_(value) {}  // NOLINT: a date value converts as it stands
  explicit CDateTime(std::time_t seconds);
  CDateTime(int year, int month, int day, int hour, int minute, int second);
  static CDateTime GetCurrentDateTime();

  CDateTime& operator=(double value);
  Status GetStatus() const { return status_; }
  void SetStatus(Status s) { status_ = s; }
  double Value() const { return value_; }

  bool operator==(const CDateTime& o) const { return status_ == o.status_ && value_ == o.value_; }
  bool operator!=(const CDateTime& o) const { return !(*this == o); }
  bool operator<(const CDateTime& o) const;
  bool operator>(const CDateTime& o) const;
  bool operator<=(const CDateTime& o) const;
  bool operator>=(const CDateTime& o) const;

  Status SetDateTime(int year, int month, int day, int hour, int minute, int second);
  Status SetDate(int year, int month, int day) { return SetDateTime(year, month, day, 0, 0, 0); }
  Status SetTime(int hour, int minute, int second) { return SetDateTime(1899, 12, 30, hour, minute, second); }

  // -1 when the status is not valid or the value lies outside the years 100 to 9999.
  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetDayOfWeek() const;  // 1 Sunday to 7 Saturday
  int GetDayOfYear() const;
  int GetMinuteOfDay() const;
  bool IsLastDayOfMonth() const;

  CDateTime operator+(const CDateTimeSpan& span) const;
  CDateTime operator-(const CDateTimeSpan& span) const;
  CDateTime& operator+=(const CDateTimeSpan& span);
  CDateTime& operator-=(const CDateTimeSpan& span);
  CDateTimeSpan operator-(const CDateTime& other) const;

  // strftime of the parts into out (at most size - 1 characters); " %H:%M " without a format. Nothing is
  // written (out becomes "") when the value is not a valid date.
  void Format(char* out, std::size_t size, const char* format = nullptr) const;
  std::string Format(const char* format = nullptr) const;
  // A time of day: "h:mm", "h:mm:ss" or digits hhmm, with an 'a' (am) or a 'p' (pm) anywhere.
  bool ParseTime(const char* text);

 private:
  // Calendar parts of a value in range; false when not valid or out of range.
  bool parts(std::tm& out) const;
  double value_ = 0;
  Status status_ = valid;
};

class CDateTimeSpan {
 public:
  CDateTimeSpan() = default;
  CDateTimeSpan(double days) : value_(days) {}  // NOLINT: a span in days converts as it stands
  CDateTimeSpan(int days, int hours, int minutes, int seconds);

  CDateTimeSpan& operator=(double days);
  CDateTime::Status GetStatus() const { return status_; }
  void SetStatus(CDateTime::Status s) { status_ = s; }
  double Value() const { return value_; }

  double GetTotalDays() const { return value_; }
  double GetTotalHours() const { return value_ * 24; }
  double GetTotalMinutes() const { return value_ * 1440; }
  double GetTotalSeconds() const { return value_ * 86400; }
  int GetDays() const;
  int GetHours() const;
  int GetMinutes() const;
  int GetSeconds() const;

  bool operator==(const CDateTimeSpan& o) const { return status_ == o.status_ && value_ == o.value_; }
  bool operator!=(const CDateTimeSpan& o) const { return !(*this == o); }
  bool operator<(const CDateTimeSpan& o) const { return value_ < o.value_; }
  bool operator>(const CDateTimeSpan& o) const { return value_ > o.value_; }
  bool operator<=(const CDateTimeSpan& o) const { return value_ <= o.value_; }
  bool operator>=(const CDateTimeSpan& o) const { return value_ >= o.value_; }
  CDateTimeSpan operator-() const { return CDateTimeSpan(-value_); }
  CDateTimeSpan operator+(const CDateTimeSpan& o) const;
  CDateTimeSpan operator-(const CDateTimeSpan& o) const;
  CDateTimeSpan& operator+=(const CDateTimeSpan& o) { return *this = *this + o; }
  CDateTimeSpan& operator-=(const CDateTimeSpan& o) { return *this = *this - o; }

  void Format(char* out, std::size_t size, const char* format = nullptr) const;
  bool ParseTime(const char* text);

 private:
  double value_ = 0;
  CDateTime::Status status_ = CDateTime::valid;
};

// 23:59:59 after rounding to the second: the last moment of a day for the maintenance windows.
extern const CDateTime kEndOfDay;
