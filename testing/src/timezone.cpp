/*
 * Sets TZ for an object's lifetime, then restores the former value or its absence, calling tzset
 * after each change.
 */
#include "testing/timezone.h"

#include <cstdlib>
#include <ctime>

namespace hvtest {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  // Copied, because the setenv that follows may invalidate the pointer from getenv.
  if (const char* old = std::getenv("TZ")) saved_ = old;
  set(tz);
}

ScopedTimeZone::~ScopedTimeZone() {
  if (saved_)
    ::setenv("TZ", saved_->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

void ScopedTimeZone::set(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

}  // namespace hvtest
