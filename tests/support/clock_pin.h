// Test support: pins the clock that unix_now() reads for the life of the
// object and releases it after. One pin at a time: the clock is global.
#pragma once

#include <cstdint>
#include <optional>

#include "util/time.h"

namespace velmora::testing {

struct ClockPin {
  explicit ClockPin(std::int64_t t) { set_clock_for_tests(t); }
  ~ClockPin() { set_clock_for_tests(std::nullopt); }
  ClockPin(const ClockPin&) = delete;
  ClockPin& operator=(const ClockPin&) = delete;
};

}  // namespace velmora::testing
