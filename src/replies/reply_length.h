// The user prompt of a reply request and the reply length cap: the most
// characters (Unicode scalar values) a reply of a main type may have, raised
// per main type by the `length_overrides` setting, and the chat token limit
// derived from it. Pure functions, except `read_length_override`, which runs
// on the connection of a DbState guard the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace velmora {

// Returns the user prompt: stars line (when given), platform line (unless
// empty or 其他), the review text, and the closing instruction.
std::string build_reply_user_prompt(std::optional<double> stars, std::string_view platform,
                                    std::string_view review_text);

// Returns the override of a main type from a `length_overrides` value: the
// member's value when it is a non-negative integer, else none.
std::optional<std::uint64_t> parse_length_override(std::string_view setting, std::string_view main_type);

// Returns the override of a main type from the stored setting, or none.
std::optional<std::uint64_t> read_length_override(Database& db, std::string_view main_type);

// Returns the default cap (差 150, 中 100, else 60), or a larger override.
std::uint64_t reply_length_cap(std::string_view main_type, std::optional<std::uint64_t> length_override);

// Returns ceil(cap × 2.5), clamped to the signed 32-bit range.
std::int32_t reply_token_limit(std::uint64_t cap);

}  // namespace velmora
