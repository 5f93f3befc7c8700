// Saturating signed 64-bit arithmetic for instants and spans that come from
// the page (a day count times 86400, an hour count times 3600, the distance
// of two timestamps): the result is clamped to the int64 range instead of
// overflowing, so any input gives an answer and never undefined behaviour.
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <limits>

namespace velmora {

// Returns a + b, clamped to [INT64_MIN, INT64_MAX].
constexpr std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Returns a - b, clamped to [INT64_MIN, INT64_MAX].
constexpr std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Returns a * b, clamped to [INT64_MIN, INT64_MAX].
constexpr std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

}  // namespace velmora
