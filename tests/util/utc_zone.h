// Runs a test in the UTC time zone and puts the caller's zone back after.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace voln::testing {

class utc_zone {
 public:
  utc_zone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  utc_zone(const utc_zone&) = delete;
  utc_zone& operator=(const utc_zone&) = delete;
  ~utc_zone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace voln::testing
