// The one wall clock of the program. Everything that stamps or compares
// instants reads unix_now(); tests pin it with set_clock_for_tests().
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

// Returns the current time in whole seconds since 1970-01-01 UTC; 0 for any
// instant at or before the epoch.
std::int64_t unix_now();

// Pins unix_now() to a fixed value (none releases it). Test use only.
void set_clock_for_tests(std::optional<std::int64_t> seconds);

}  // namespace velmora
