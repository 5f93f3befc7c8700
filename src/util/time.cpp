/*
 * Reads the wall clock in whole seconds behind a process-wide atomic override, whose smallest
 * 64-bit value marks that nothing is pinned.
 */
#include "util/time.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace velmora {

namespace {
constexpr std::int64_t kUnpinned = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> pinned{kUnpinned};
}  // namespace

std::int64_t unix_now() {
  std::int64_t p = pinned.load(std::memory_order_relaxed);
  // A pinned negative instant reads as 0, just as a system clock set before the epoch does.
  if (p != kUnpinned) return p < 0 ? 0 : p;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

void set_clock_for_tests(std::optional<std::int64_t> seconds) {
  pinned.store(seconds ? *seconds : kUnpinned, std::memory_order_relaxed);
}

}  // namespace velmora
