// Test support: lower bounds on elapsed time. A timer (a wait of the chat
// loop, libcurl's time-out, the fake server's delay) can end a hair before
// its full duration as the test's own clock measures it, so a test that
// checks that at least a duration passed allows kTimerSlack less.
#pragma once

#include <chrono>

namespace velmora::testing {

inline constexpr std::chrono::milliseconds kTimerSlack{5};

// Returns the least elapsed time that counts as `d` having passed.
constexpr std::chrono::nanoseconds at_least(std::chrono::nanoseconds d) { return d - kTimerSlack; }

}  // namespace velmora::testing
