// The SQL of the merchant's reply library: replies the merchant approved.
// Runs on the connection of a DbState guard the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// Adds one merchant-added reply to the library.
Result<void> insert_library_reply(Database& db, std::string_view id, const std::optional<std::string>& review_id,
                                  std::string_view text, const std::optional<std::string>& main_type,
                                  std::int64_t created_at);

}  // namespace velmora
