// The process's time zone for a scope, as TZ sets it for a sysop, so that
// expected local times can be written out with their offsets.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kxtest {

class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace kxtest
