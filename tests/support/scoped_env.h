// Test support: an environment variable set for the life of the object and
// put back after (unset when it was unset). The time zone is re-read on
// both sides, so a ScopedTz changes what local time means at once. The
// environment is the process's: not for tests that run threads meanwhile.
#pragma once

#include <optional>
#include <string>

namespace velmora::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;  // the value before; none when it was unset
};

// TZ set to `tz` for the life of the object.
class ScopedTz : public ScopedEnv {
 public:
  explicit ScopedTz(const char* tz) : ScopedEnv("TZ", tz) {}
};

}  // namespace velmora::testing
