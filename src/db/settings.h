// The app_config key/value store. Both functions run inside the caller's
// locked section and take the already-locked connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// Returns the stored text value, or none when there is no row, the value is
// NULL or not text, or the query fails.
std::optional<std::string> get_config(Database& db, std::string_view key);

// Upserts the value and stamps updated_at with the current time.
Result<void> set_config(Database& db, std::string_view key, std::string_view value);

}  // namespace velmora
